"""Statistics and pictures of sweep results.

Every figure says over which runs it is taken:

- ``converged``, ``permutation``, ``optimal``: the share of all the runs of
  a group, with its 95 % Wilson score interval (``converged_low``,
  ``converged_high``, ...). A run stopped by an arithmetic error counts as
  neither a permutation nor an optimal answer.
- ``iterations``: the median and quartiles (``iterations_q1``,
  ``iterations_q3``) over the runs that converged.
- ``quality``: the mean of ``request_sum / best_request_sum`` over the runs
  that ended on a permutation (the only answers that are an assignment: more
  winners can collect more than the best assignment), with the 95 % Student
  t interval of that mean and the number of runs it is over
  (``quality_runs``).

The varied parameters of a results table are its columns before ``seed``.
A picture never averages over one of them unasked: each varied parameter
that is not drawn along an axis or as a line gets its own panel.
"""

import math
import os

import numpy as np

__all__ = ["MEASURES", "UNITS", "summarise", "plot_sweep", "sweep_figures", "sweep_heatmap", "varied"]

#: The measures plot_sweep draws, by name, with their axis labels.
MEASURES = {
    "permutation": "permutation rate",
    "converged": "convergence rate",
    "optimal": "optimal-answer rate",
    "iterations": "iterations to converge (median)",
    "quality": "answer quality (mean of request_sum / best)",
}

#: The unit of each parameter that has one, for axis labels. The core keeps
#: no units of its own; these are the units its formulas work in (nn_dt and
#: nn_Tlpf share a time unit the model leaves open, so they have none here).
UNITS = {
    "op_MinV": "V", "op_MaxV": "V", "op_Conv": "V", "op_Res": "bits",
    "os_MinOO": "W", "os_MaxOO": "W", "os_MinDet": "W", "os_MaxDet": "W", "os_Trans": "%",
    "ip_MinV": "V", "ip_MaxV": "V", "ip_Res": "bits", "ip_MinusNoise": "V", "ip_PlusNoise": "V",
}

# What the error bars of plot_sweep show, by measure.
_BARS = {"iterations": "bars: quartiles", "quality": "bars: 95 % t interval"}

_RATES = ("converged", "permutation", "optimal")
# The standard normal distribution's 97.5 % point: a two-sided 95 % interval.
_Z = 1.959963984540054
# Columns that a failed run leaves empty.
_NULLABLE = ("winners", "permutation", "request_sum", "optimal", "answer_iteration")


def _results(results):
    """The DataFrame of results, or the one an nn-sweep CSV file holds, with
    the column types of ``nnsim.sweep``'s."""
    if not (isinstance(results, (str, bytes)) or hasattr(results, "__fspath__")):
        return results
    import pandas as pd
    frame = pd.read_csv(results, keep_default_na=False, float_precision="round_trip",
                        na_values={name: [""] for name in _NULLABLE})
    for name in ("converged", "permutation", "optimal"):
        if name in frame.columns and frame[name].dtype != bool:
            column = frame[name]
            flags = column.map({"true": True, "false": False, True: True, False: False})
            wrong = flags.isna() & (column.notna() if name != "converged" else True)
            if wrong.any():
                raise ValueError(f"{os.fspath(results)}: line {int(wrong.idxmax()) + 2}, column {name}: "
                                 f"{column[wrong].iloc[0]!r} is not true or false")
            frame[name] = flags.astype("boolean" if name != "converged" else bool)
    for name in ("winners", "answer_iteration"):
        if name in frame.columns:
            frame[name] = frame[name].astype("Int64")
    return frame


def varied(results):
    """The varied parameters of a results table: its columns before ``seed``."""
    columns = list(_results(results).columns)
    if "seed" not in columns:
        raise ValueError("not sweep results: no 'seed' column")
    return columns[:columns.index("seed")]


def _label(name):
    unit = UNITS.get(name)
    return f"{name} ({unit})" if unit else name


def _value_text(name, value):
    unit = UNITS.get(name)
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    return f"{name} = {value} {unit}" if unit else f"{name} = {value}"


def _flag(column):
    """A yes/no column as booleans, an empty cell (a failed run) as False."""
    if column.dtype == object:
        column = column.map(lambda v: v if isinstance(v, (bool, np.bool_)) or v is None or v != v
                            else {"true": True, "false": False, "": None}[str(v)])
    return column.astype("boolean").fillna(False).astype(bool)


def wilson(successes, runs):
    """The 95 % Wilson score interval (low, high) of successes out of runs,
    elementwise; NaN where there are no runs."""
    k = np.asarray(successes, dtype=float)
    n = np.asarray(runs, dtype=float)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = k / n
        z2 = _Z * _Z
        centre = (p + z2 / (2 * n)) / (1 + z2 / n)
        half = _Z * np.sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / (1 + z2 / n)
        # At 0 or all successes the bound is exactly 0 or 1; rounding of the
        # centre and half-width would leave a few units in the last place.
        low = np.where(k == 0, 0.0, np.clip(centre - half, 0.0, 1.0))
        high = np.where(k == n, 1.0, np.clip(centre + half, 0.0, 1.0))
    empty = n == 0
    return np.where(empty, np.nan, low), np.where(empty, np.nan, high)


def _mean_interval(values):
    """(mean, low, high, count) of the finite values: the 95 % Student t
    interval of the mean; NaN bounds under two values."""
    from scipy.stats import t
    values = values[np.isfinite(values)]
    n = len(values)
    if n == 0:
        return math.nan, math.nan, math.nan, 0
    mean = float(values.mean())
    if n == 1:
        return mean, math.nan, math.nan, 1
    half = float(t.ppf(0.975, n - 1)) * float(values.std(ddof=1)) / math.sqrt(n)
    return mean, mean - half, mean + half, n


def summarise(results, by):
    """One row per combination of the columns `by` (sorted), with:

    ``runs``
        the runs of the group;
    ``converged``, ``permutation``, ``optimal`` and each one's ``_low`` and ``_high``
        the share of the runs, with its 95 % Wilson score interval. A run is
        optimal when its winners are a permutation collecting the best
        request sum (the ``optimal`` column where the results have one);
    ``iterations``, ``iterations_q1``, ``iterations_q3``
        the median and quartiles of the iterations of the runs that
        converged (NaN without any);
    ``quality``, ``quality_low``, ``quality_high``, ``quality_runs``
        the mean of ``request_sum / best_request_sum`` over the runs that
        ended on a permutation, its 95 % Student t interval and the number
        of those runs.

    A run stopped by an arithmetic error counts as neither a permutation
    nor optimal. `results`: the DataFrame of ``nnsim.sweep`` or the path of
    an nn-sweep CSV file.
    """
    import pandas as pd
    frame = _results(results)
    by = [by] if isinstance(by, str) else list(by)
    missing = [name for name in by if name not in frame.columns]
    if missing:
        raise ValueError(f"no column {', '.join(map(repr, missing))} in the results")
    permutation = _flag(frame["permutation"])
    if "optimal" in frame.columns:
        optimal = _flag(frame["optimal"])
    else:
        optimal = permutation & (frame["request_sum"].astype(float) == frame["best_request_sum"].astype(float))
    work = pd.DataFrame({name: frame[name] for name in by})
    work["converged"] = _flag(frame["converged"])
    work["permutation"] = permutation
    work["optimal"] = optimal
    work["iterations"] = frame["iterations"].astype(float).where(work["converged"])
    best = frame["best_request_sum"].astype(float)
    work["quality"] = (frame["request_sum"].astype(float) / best).where((best != 0) & permutation)

    rows = []
    for key, group in work.groupby(by[0] if len(by) == 1 else by, sort=True):
        key = key if isinstance(key, tuple) else (key,)
        row = dict(zip(by, key))
        runs = len(group)
        row["runs"] = runs
        for rate in _RATES:
            successes = int(group[rate].sum())
            low, high = wilson(successes, runs)
            row[rate], row[rate + "_low"], row[rate + "_high"] = successes / runs, float(low), float(high)
        done = group["iterations"].dropna()
        if len(done):
            q1, median, q3 = done.quantile([0.25, 0.5, 0.75]).tolist()
        else:
            q1 = median = q3 = math.nan
        row["iterations"], row["iterations_q1"], row["iterations_q3"] = median, q1, q3
        (row["quality"], row["quality_low"], row["quality_high"],
         row["quality_runs"]) = _mean_interval(group["quality"].to_numpy(dtype=float))
        rows.append(row)
    columns = by + ["runs"] + [f"{r}{s}" for r in _RATES for s in ("", "_low", "_high")] + [
        "iterations", "iterations_q1", "iterations_q3", "quality", "quality_low", "quality_high", "quality_runs"]
    return pd.DataFrame(rows, columns=columns)


def _bounds(measure):
    if measure == "iterations":
        return "iterations_q1", "iterations_q3"
    return measure + "_low", measure + "_high"


def _count(table, measure):
    """The runs each point of a measure is over."""
    if measure == "iterations":
        return (table["runs"] * table["converged"]).round().astype(int)
    if measure == "quality":
        return table["quality_runs"]
    return table["runs"]


def _panels(frame, drawn, pool):
    """The varied parameters that get a panel each, and their value
    combinations; refuses to pool them when the caller gave one Axes."""
    rest = [name for name in varied(frame) if name not in drawn and frame[name].nunique() > 1]
    return ([], [()]) if pool or not rest else (
        rest, sorted(frame.groupby(rest[0] if len(rest) == 1 else rest, sort=True).groups.keys(),
                     key=lambda k: k if isinstance(k, tuple) else (k,)))


def _refuse_pooling(rest, what):
    raise ValueError(f"{what} would pool the runs over the varied {'parameter' if len(rest) == 1 else 'parameters'} "
                     f"{', '.join(rest)}: leave out ax= to get a panel per value, select the rows of one value, "
                     f"or give pool=True")


def _grid(count, panel_size):
    import matplotlib.pyplot as plt
    columns = 2 if count == 4 else min(count, 3)
    rows = math.ceil(count / columns)
    figure, axes = plt.subplots(rows, columns, figsize=(panel_size[0] * columns, panel_size[1] * rows),
                                layout="constrained", squeeze=False, sharex=True, sharey=True)
    for extra in axes.flat[count:]:
        extra.set_axis_off()
    return figure, axes


def _label_outer(axes, count):
    """Tick labels and axis labels on the outer panels only; a panel with
    no panel below it keeps its x labels."""
    columns = axes.shape[1]
    for number, panel in enumerate(axes.flat[:count]):
        xlabel = panel.get_xlabel()
        panel.label_outer()
        if number + columns >= count:
            panel.xaxis.set_tick_params(labelbottom=True)
            panel.set_xlabel(xlabel)


def _panel_title(rest, key):
    key = key if isinstance(key, tuple) else (key,)
    return ", ".join(_value_text(name, value) for name, value in zip(rest, key))


def _select(frame, rest, key):
    key = key if isinstance(key, tuple) else (key,)
    mask = np.ones(len(frame), dtype=bool)
    for name, value in zip(rest, key):
        mask &= (frame[name] == value).to_numpy()
    return frame[mask]


def _draw_lines(ax, frame, x, line, measure, annotate, legend):
    table = summarise(frame, [x] if line is None else [line, x])
    low_name, high_name = _bounds(measure)
    lines = [(None, table)] if line is None else table.groupby(line, sort=True)
    for value, part in lines:
        label = None if line is None else _value_text(line, value)
        y = part[measure].to_numpy(dtype=float)
        error = np.array([y - part[low_name].to_numpy(dtype=float), part[high_name].to_numpy(dtype=float) - y])
        bars = ax.errorbar(part[x].tolist(), y, yerr=np.nan_to_num(error), marker="o", capsize=3, label=label)
        if annotate:
            colour = bars.lines[0].get_color()
            for px, py, n in zip(part[x].tolist(), y, _count(part, measure)):
                if not math.isnan(py):
                    ax.annotate(f"n={n}", (px, py), textcoords="offset points", xytext=(4, 4),
                                fontsize="x-small", color=colour)
    ax.set_xlabel(_label(x))
    ax.set_ylabel(f"{MEASURES[measure]}\n({_BARS.get(measure, 'bars: 95 % Wilson interval')})")
    if measure != "iterations":
        ax.set_ylim(-0.03, 1.03)
    if line is not None and legend:
        # Beside the panel, never over its points.
        ax.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0)
    ax.grid(True, alpha=0.3)


def plot_sweep(results, x, line=None, measure="permutation", ax=None, *, pool=False, annotate=False):
    """Draws `measure` (a key of MEASURES) against the varied parameter `x`,
    one line per value of `line`, each point with its interval as an error
    bar (see summarise: Wilson intervals for rates, quartiles for the
    iterations, the t interval of the mean for the quality).

    Every other varied parameter with more than one value gets a panel of
    its own (a grid of small multiples on a new figure). Given `ax`, such
    parameters are refused with a ValueError naming them, unless
    ``pool=True`` pools their runs. ``annotate=True`` writes beside each
    point the number of runs it is over. `results`: the DataFrame of
    ``nnsim.sweep`` or the path of an nn-sweep CSV file.

    Returns the Axes, or the array of Axes of the grid when there is more
    than one panel.
    """
    import matplotlib.pyplot as plt
    if measure not in MEASURES:
        raise ValueError(f"unknown measure '{measure}'; one of {', '.join(MEASURES)}")
    frame = _results(results)
    for name in (x,) if line is None else (x, line):
        if name not in frame.columns:
            raise ValueError(f"no column '{name}' in the results")
    rest, keys = _panels(frame, (x, line), pool)
    if not rest:
        if ax is None:
            _, ax = plt.subplots(figsize=(7, 4), layout="constrained")
        _draw_lines(ax, frame, x, line, measure, annotate, legend=True)
        return ax
    if ax is not None:
        _refuse_pooling(rest, "plot_sweep on one Axes")
    _, axes = _grid(len(keys), (4.2, 3.2))
    for number, (panel, key) in enumerate(zip(axes.flat, keys)):
        _draw_lines(panel, _select(frame, rest, key), x, line, measure, annotate,
                    legend=number == min(len(keys), axes.shape[1]) - 1)
        panel.set_title(_panel_title(rest, key), fontsize="small")
    _label_outer(axes, len(keys))
    return axes


def sweep_figures(results, x, line=None, measures=("permutation", "iterations", "quality"), *, pool=False,
                  annotate=False):
    """A figure per measure, drawn by plot_sweep: {measure: matplotlib Figure}."""
    import matplotlib.pyplot as plt
    results = _results(results)
    figures = {}
    for measure in measures:
        if pool or not _panels(results, (x, line), False)[0]:
            figure, ax = plt.subplots(figsize=(7, 4), layout="constrained")
            plot_sweep(results, x, line, measure, ax, pool=pool, annotate=annotate)
        else:
            figure = plot_sweep(results, x, line, measure, annotate=annotate).flat[0].figure
        figures[measure] = figure
    return figures


def _heat_panel(ax, frame, x, y, measure, annotate, norm, cmap):
    table = summarise(frame, [y, x])
    xs = sorted(frame[x].unique().tolist())
    ys = sorted(frame[y].unique().tolist())
    grid = np.full((len(ys), len(xs)), np.nan)
    counts = np.zeros((len(ys), len(xs)), dtype=int)
    for (_, row), n in zip(table.iterrows(), _count(table, measure)):
        i, j = ys.index(row[y]), xs.index(row[x])
        grid[i, j], counts[i, j] = row[measure], n
    image = ax.imshow(grid, origin="lower", aspect="auto", cmap=cmap, norm=norm, interpolation="nearest")
    ax.set_xticks(range(len(xs)), [f"{v:g}" if isinstance(v, float) else str(v) for v in xs])
    ax.set_yticks(range(len(ys)), [f"{v:g}" if isinstance(v, float) else str(v) for v in ys])
    ax.set_xlabel(_label(x))
    ax.set_ylabel(_label(y))
    if annotate:
        for i in range(len(ys)):
            for j in range(len(xs)):
                value = grid[i, j]
                text = "—" if math.isnan(value) else (f"{value:.0f}" if measure == "iterations" else f"{value:.2f}")
                shade = image.cmap(image.norm(value)) if not math.isnan(value) else (1, 1, 1, 1)
                luminance = 0.2126 * shade[0] + 0.7152 * shade[1] + 0.0722 * shade[2]
                ax.text(j, i, f"{text}\nn={counts[i, j]}", ha="center", va="center", fontsize="x-small",
                        color="black" if luminance > 0.45 else "white")
    return image


def sweep_heatmap(results, x, y, measure="permutation", ax=None, *, pool=False, annotate=True):
    """A heat map of `measure` (a key of MEASURES) over two varied
    parameters, `x` across and `y` up, a cell per pair of values with the
    value and the number of runs it is over written in it (``annotate``).

    Every other varied parameter with more than one value gets a panel of
    its own, all on one colour scale (0 to 1 for rates and quality); given
    `ax`, they are refused unless ``pool=True``, as in plot_sweep.

    Returns the Axes, or the array of Axes of the grid.
    """
    import matplotlib.pyplot as plt
    from matplotlib.colors import Normalize
    if measure not in MEASURES:
        raise ValueError(f"unknown measure '{measure}'; one of {', '.join(MEASURES)}")
    frame = _results(results)
    for name in (x, y):
        if name not in frame.columns:
            raise ValueError(f"no column '{name}' in the results")
    if measure == "iterations":
        values = summarise(frame, varied(frame))["iterations"]
        norm = Normalize(0, max(float(np.nanmax(values)) if values.notna().any() else 1.0, 1.0))
    else:
        norm = Normalize(0.0, 1.0)
    cmap = "viridis"
    rest, keys = _panels(frame, (x, y), pool)
    if not rest:
        if ax is None:
            _, ax = plt.subplots(figsize=(6, 4.5), layout="constrained")
        image = _heat_panel(ax, frame, x, y, measure, annotate, norm, cmap)
        ax.figure.colorbar(image, ax=ax, label=MEASURES[measure])
        return ax
    if ax is not None:
        _refuse_pooling(rest, "sweep_heatmap on one Axes")
    figure, axes = _grid(len(keys), (4.2, 3.4))
    for panel, key in zip(axes.flat, keys):
        image = _heat_panel(panel, _select(frame, rest, key), x, y, measure, annotate, norm, cmap)
        panel.set_title(_panel_title(rest, key), fontsize="small")
    _label_outer(axes, len(keys))
    figure.colorbar(image, ax=axes, label=MEASURES[measure], shrink=0.8)
    return axes
