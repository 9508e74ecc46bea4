"""Summaries and pictures of sweep results."""

import math

import matplotlib
import pandas as pd
import pytest

matplotlib.use("Agg")

from nnsim import sweepplot  # noqa: E402


def results():
    # Two noise values by two resolutions, two runs each; one run failed.
    rows = [
        # noise, res, converged, iterations, permutation, request_sum, best
        (0.01, 6, True, 100, True, 30.0, 30.0),
        (0.01, 6, True, 300, False, 20.0, 30.0),
        (0.01, 8, False, 2000, False, 10.0, 30.0),
        (0.01, 8, False, 2000, False, 0.0, 30.0),
        (0.05, 6, True, 50, True, 30.0, 30.0),
        (0.05, 6, True, 70, True, 27.0, 30.0),
        (0.05, 8, True, 400, True, 15.0, 30.0),
        (0.05, 8, False, 18, None, None, 30.0),
    ]
    return pd.DataFrame({
        "ip_PlusNoise": [r[0] for r in rows], "ip_Res": [r[1] for r in rows],
        "seed": [1, 2] * 4, "iterations": [r[3] for r in rows],
        "converged": [r[2] for r in rows],
        "error": [""] * 7 + ["Floating point overflow"],
        "winners": pd.Series([4] * 7 + [None], dtype="Int64"),
        "permutation": pd.Series([r[4] for r in rows], dtype="boolean"),
        "request_sum": [math.nan if r[5] is None else r[5] for r in rows],
        "best_request_sum": [r[6] for r in rows]})


def test_summary_measures():
    table = sweepplot.summarise(results(), ["ip_PlusNoise", "ip_Res"]).set_index(
        ["ip_PlusNoise", "ip_Res"])
    # Quality only over permutations: the second run's 20 of 30 is no answer.
    assert table.loc[(0.01, 6)].tolist() == [2, 0.5, 1.0, 200.0, 1.0]
    assert math.isnan(table.loc[(0.01, 8), "quality"])
    assert table.loc[(0.05, 6), "quality"] == (1.0 + 0.9) / 2
    assert table.loc[(0.05, 8), "permutation"] == 0.5
    assert table.loc[(0.05, 8), "iterations"] == 400.0
    assert table.loc[(0.05, 8), "quality"] == 0.5       # the failed run has none
    assert math.isnan(table.loc[(0.01, 8), "iterations"])


def test_a_line_per_value_of_the_second_parameter(tmp_path):
    frame = results()
    path = tmp_path / "results.csv"
    frame.assign(converged=frame.converged.map({True: "true", False: "false"}),
                 permutation=frame.permutation.map({True: "true", False: "false"})
                 ).to_csv(path, index=False)
    for source in (frame, path):
        figures = sweepplot.sweep_figures(source, "ip_PlusNoise", "ip_Res")
        assert list(figures) == ["permutation", "iterations", "quality"]
        ax = figures["permutation"].axes[0]
        assert [line.get_label() for line in ax.lines] == ["ip_Res = 6", "ip_Res = 8"]
        assert ax.lines[1].get_ydata().tolist() == [0.0, 0.5]
        assert ax.get_xlabel() == "ip_PlusNoise"
    ax = sweepplot.plot_sweep(frame, "ip_Res", measure="converged")
    assert len(ax.lines) == 1 and ax.lines[0].get_ydata().tolist() == [1.0, 0.25]
    with pytest.raises(ValueError, match="unknown measure"):
        sweepplot.plot_sweep(frame, "ip_Res", measure="speed")
