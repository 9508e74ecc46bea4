"""Pictures of sweep results: a measure against one varied parameter, one
line per value of a second."""

__all__ = ["MEASURES", "summarise", "plot_sweep", "sweep_figures"]

#: The measures plot_sweep draws, by name, with their axis labels.
MEASURES = {
    "permutation": "permutation rate",
    "converged": "convergence rate",
    "iterations": "iterations to converge (mean)",
    "quality": "answer quality (mean of request_sum / best)",
}


def _results(results):
    if isinstance(results, (str, bytes)) or hasattr(results, "__fspath__"):
        import pandas as pd
        return pd.read_csv(results, keep_default_na=False, na_values={
            "winners": [""], "permutation": [""], "request_sum": [""]})
    return results


def summarise(results, by):
    """One row per combination of the columns `by`: the runs, and each of
    MEASURES over them. The quality is taken over the runs whose winners are
    a permutation, the only ones that are an assignment: more winners can
    collect more than the best assignment. Runs stopped by an arithmetic
    error count as no permutation."""
    frame = _results(results).copy()
    frame["permutation"] = frame["permutation"].astype("boolean").fillna(False).astype(bool)
    converged = frame["converged"].astype(bool)
    frame["_iterations"] = frame["iterations"].where(converged)
    best = frame["best_request_sum"].astype(float)
    frame["_quality"] = (frame["request_sum"].astype(float) / best).where(
        (best != 0) & frame["permutation"])
    groups = frame.groupby(list(by), sort=True)
    return groups.agg(runs=("seed", "size"),
                      permutation=("permutation", "mean"),
                      converged=("converged", "mean"),
                      iterations=("_iterations", "mean"),
                      quality=("_quality", "mean")).reset_index()


def plot_sweep(results, x, line=None, measure="permutation", ax=None):
    """Draws `measure` (a key of MEASURES) against the varied parameter `x`,
    one line per value of `line`; returns the axes. `results`: the DataFrame
    of ``nnsim.sweep`` or the path of an nn-sweep CSV file."""
    import matplotlib.pyplot as plt
    if measure not in MEASURES:
        raise ValueError(f"unknown measure '{measure}'; one of {', '.join(MEASURES)}")
    table = summarise(results, [x] if line is None else [line, x])
    if ax is None:
        _, ax = plt.subplots(figsize=(6, 4), layout="constrained")
    lines = [(None, table)] if line is None else table.groupby(line, sort=True)
    for value, part in lines:
        label = None if line is None else f"{line} = {value}"
        ax.plot(part[x], part[measure], marker="o", label=label)
    ax.set_xlabel(x)
    ax.set_ylabel(MEASURES[measure])
    if measure in ("permutation", "converged", "quality"):
        ax.set_ylim(-0.03, 1.03)
    if line is not None:
        ax.legend(fontsize="small")
    ax.grid(True, alpha=0.3)
    return ax


def sweep_figures(results, x, line=None, measures=("permutation", "iterations", "quality")):
    """A figure per measure: {measure: matplotlib Figure}."""
    import matplotlib.pyplot as plt
    results = _results(results)
    figures = {}
    for measure in measures:
        figure, ax = plt.subplots(figsize=(6, 4), layout="constrained")
        plot_sweep(results, x, line, measure, ax)
        figures[measure] = figure
    return figures
