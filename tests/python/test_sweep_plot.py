"""Statistics, pictures and labelled arrays of sweep results."""

import math

import matplotlib
import numpy as np
import pandas as pd
import pytest

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.container import ErrorbarContainer  # noqa: E402

import nnsim  # noqa: E402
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


def as_csv(frame, path):
    """The frame as nn-sweep writes it: true/false, empty cells."""
    flags = {True: "true", False: "false"}
    frame.assign(**{name: frame[name].map(flags) for name in ("converged", "permutation", "optimal")
                    if name in frame.columns}).to_csv(path, index=False)
    return path


def wilson_by_hand(k, n, z=1.959963984540054):
    """The two p with (k/n - p)^2 = z^2 p (1 - p) / n: the roots of
    (1 + z^2/n) p^2 - (2 k/n + z^2/n) p + (k/n)^2."""
    roots = np.roots([1 + z * z / n, -(2 * k / n + z * z / n), (k / n) ** 2])
    return tuple(sorted(float(r.real) for r in roots))


# successes, runs, (low, high) to 4 decimals from published tables
WILSON = [(0, 20, (0.0, 0.1611)), (3, 20, (0.0524, 0.3604)), (20, 20, (0.8389, 1.0)),
          (1, 2, (0.0945, 0.9055)), (50, 100, (0.4038, 0.5962))]


@pytest.mark.parametrize("k,n,table", WILSON)
def test_wilson_intervals_match_hand_computed_ones(k, n, table):
    low, high = sweepplot.wilson(k, n)
    assert (round(float(low), 4), round(float(high), 4)) == table
    assert (float(low), float(high)) == pytest.approx(wilson_by_hand(k, n), abs=1e-12)
    assert math.isnan(sweepplot.wilson(0, 0)[0])


def test_summary_says_over_which_runs_each_figure_is_taken():
    table = sweepplot.summarise(results(), ["ip_PlusNoise", "ip_Res"]).set_index(["ip_PlusNoise", "ip_Res"])
    row = table.loc[(0.01, 6)]
    assert row["runs"] == 2 and row["converged"] == 1.0 and row["permutation"] == 0.5
    assert (row["permutation_low"], row["permutation_high"]) == pytest.approx(wilson_by_hand(1, 2))
    assert (row["converged_low"], row["converged_high"]) == pytest.approx((wilson_by_hand(2, 2)[0], 1.0))
    # Iterations: median and quartiles of the converged runs only.
    assert (row["iterations"], row["iterations_q1"], row["iterations_q3"]) == (200.0, 150.0, 250.0)
    assert math.isnan(table.loc[(0.01, 8), "iterations"])
    assert table.loc[(0.05, 8), "iterations"] == 400.0
    # Quality over the permutations only: the second run's 20 of 30 is no answer.
    assert (row["quality"], row["quality_runs"]) == (1.0, 1)
    assert math.isnan(row["quality_low"])           # one value has no interval
    two = table.loc[(0.05, 6)]
    assert (two["quality"], two["quality_runs"]) == (pytest.approx(0.95), 2)
    # t(0.975, 1) = 12.7062; the two values 1.0 and 0.9 have s = 0.0707.
    assert two["quality_high"] - two["quality"] == pytest.approx(12.7062 * math.sqrt(0.005) / math.sqrt(2), 1e-4)
    # The failed run: no permutation, no optimum, but a run.
    failed = table.loc[(0.05, 8)]
    assert (failed["runs"], failed["permutation"], failed["optimal"], failed["quality_runs"]) == (2, 0.5, 0.0, 1)
    # Optimal: a permutation with the best sum (derived without the column).
    assert table["optimal"].tolist() == [0.5, 0.0, 0.5, 0.0]


def test_the_optimal_column_is_used_where_the_results_have_one(tmp_path):
    frame = results()
    # Say the run of 27 of 30 was optimal after all: the column decides.
    frame["optimal"] = pd.Series([True, False, False, False, True, True, False, None], dtype="boolean")
    for source in (frame, as_csv(frame, tmp_path / "results.csv")):
        table = sweepplot.summarise(source, "ip_Res").set_index("ip_Res")
        assert table["optimal"].tolist() == [0.75, 0.0]
        assert table.loc[6, "optimal_high"] == pytest.approx(wilson_by_hand(3, 4)[1])
    # A cell that is neither true, false nor empty is no yes/no.
    bad = tmp_path / "bad.csv"
    bad.write_text(as_csv(frame, tmp_path / "results.csv").read_text().replace("false,", "maybe,", 1))
    with pytest.raises(ValueError, match=r"bad.csv: line 3, column permutation: 'maybe' is not true or false"):
        sweepplot.summarise(bad, "ip_Res")


def three_parameters():
    """The fixture's runs again at a second ADC range: three varied parameters."""
    frame = results()
    wide = frame.assign(ip_MaxV=10.0, permutation=pd.Series([False] * 8, dtype="boolean"))
    frame = pd.concat([frame.assign(ip_MaxV=5.0), wide], ignore_index=True)
    return frame[["ip_PlusNoise", "ip_Res", "ip_MaxV"] + list(results().columns[2:])]


def test_a_line_per_value_with_error_bars_units_and_the_legend_outside(tmp_path):
    frame = results()
    for source in (frame, as_csv(frame, tmp_path / "results.csv")):
        figures = sweepplot.sweep_figures(source, "ip_PlusNoise", "ip_Res")
        assert list(figures) == ["permutation", "iterations", "quality"]
        ax = figures["permutation"].axes[0]
        bars = [c for c in ax.containers if isinstance(c, ErrorbarContainer)]
        assert [c.get_label() for c in bars] == ["ip_Res = 6 bits", "ip_Res = 8 bits"]
        assert bars[1].lines[0].get_ydata().tolist() == [0.0, 0.5]
        # The Wilson interval of 1 in 2 as the error bar of the second point.
        segment = bars[1].lines[2][0].get_segments()[1]
        assert (segment[0][1], segment[1][1]) == pytest.approx(wilson_by_hand(1, 2))
        assert ax.get_xlabel() == "ip_PlusNoise (V)"
        figures["permutation"].canvas.draw()
        legend = ax.get_legend().get_window_extent()
        assert legend.x0 >= ax.get_window_extent().x1
    plt.close("all")
    ax = sweepplot.plot_sweep(frame, "ip_Res", measure="converged", pool=True, annotate=True)
    assert ax.containers[0].lines[0].get_ydata().tolist() == [1.0, 0.25]
    assert [t.get_text() for t in ax.texts] == ["n=4", "n=4"]
    with pytest.raises(ValueError, match="unknown measure"):
        sweepplot.plot_sweep(frame, "ip_Res", measure="speed")
    plt.close("all")


def test_no_varied_parameter_is_pooled_unasked():
    frame = three_parameters()
    # A panel per value of the third parameter, titled with it.
    axes = sweepplot.plot_sweep(frame, "ip_PlusNoise", "ip_Res")
    assert [ax.get_title() for ax in axes.flat] == ["ip_MaxV = 5 V", "ip_MaxV = 10 V"]
    assert axes.flat[1].containers[1].lines[0].get_ydata().tolist() == [0.0, 0.0]
    _, ax = plt.subplots()
    with pytest.raises(ValueError, match="pool the runs over the varied parameter ip_MaxV"):
        sweepplot.plot_sweep(frame, "ip_PlusNoise", "ip_Res", ax=ax)
    with pytest.raises(ValueError, match="parameters ip_Res, ip_MaxV"):
        sweepplot.sweep_heatmap(frame, "ip_PlusNoise", "seed", ax=ax)
    # pool=True takes all the runs of a point together: 1 permutation in 4.
    sweepplot.plot_sweep(frame, "ip_PlusNoise", "ip_Res", ax=ax, pool=True)
    assert ax.containers[0].lines[0].get_ydata().tolist() == [0.25, 0.5]
    # One value left of a varied parameter is no pooling.
    assert sweepplot.plot_sweep(frame[frame.ip_MaxV == 5.0], "ip_PlusNoise", "ip_Res", ax=ax) is ax
    figures = sweepplot.sweep_figures(frame, "ip_PlusNoise", "ip_Res", measures=["quality"])
    assert len(figures["quality"].axes) == 2
    plt.close("all")


def test_a_heat_map_shows_each_cell_with_its_count():
    frame = three_parameters()
    axes = sweepplot.sweep_heatmap(frame, "ip_PlusNoise", "ip_Res")
    assert axes.size == 2
    first = axes.flat[0]
    # Rows: ip_Res 6, 8 (upwards); columns: noise 0.01, 0.05.
    np.testing.assert_array_equal(np.asarray(first.images[0].get_array()), [[0.5, 1.0], [0.0, 0.5]])
    assert sorted(t.get_text() for t in first.texts) == ["0.00\nn=2", "0.50\nn=2", "0.50\nn=2", "1.00\nn=2"]
    ax = sweepplot.sweep_heatmap(frame, "ip_PlusNoise", "ip_Res", "quality", pool=True, ax=plt.subplots()[1])
    # Quality cells say how many permutations they are over.
    assert "1.00\nn=1" in [t.get_text() for t in ax.texts] and "—\nn=0" in [t.get_text() for t in ax.texts]
    assert ax.get_ylabel() == "ip_Res (bits)"
    plt.close("all")


def test_results_as_labelled_arrays(tmp_path):
    frame = results()
    path = as_csv(frame, tmp_path / "results.csv")
    for source in (frame, path):
        ds = nnsim.to_xarray(source)
        assert dict(ds.sizes) == {"ip_PlusNoise": 2, "ip_Res": 2, "seed": 2}
        assert ds["ip_Res"].values.tolist() == [6, 8] and ds["ip_PlusNoise"].attrs["units"] == "V"
        run = ds.sel(ip_PlusNoise=0.05, ip_Res=6, seed=2)
        assert (int(run.iterations), float(run.request_sum), bool(run.converged)) == (70, 27.0, True)
        # The failed run keeps its error; its empty cells are NaN.
        failed = ds.sel(ip_PlusNoise=0.05, ip_Res=8, seed=2)
        assert str(failed.error.values) == "Floating point overflow"
        assert math.isnan(failed.permutation) and math.isnan(failed.winners)
        assert float(ds.permutation.sel(ip_PlusNoise=0.01, ip_Res=6, seed=1)) == 1.0
    ds.to_netcdf(tmp_path / "results.nc")
    import xarray as xr
    with xr.open_dataset(tmp_path / "results.nc") as back:
        assert back.identical(ds) or back.equals(ds)
        assert back.iterations.sel(ip_PlusNoise=0.01, ip_Res=8).values.tolist() == [2000, 2000]
    # An unfinished sweep: the missing runs are NaN.
    ds = nnsim.to_xarray(frame.iloc[:7])
    assert math.isnan(ds.iterations.sel(ip_PlusNoise=0.05, ip_Res=8, seed=2))
    with pytest.raises(ValueError, match="more than one run for ip_PlusNoise = 0.01, ip_Res = 6, seed = 1"):
        nnsim.to_xarray(pd.concat([frame, frame.iloc[:1]]))


def test_a_history_as_labelled_arrays(tmp_path):
    net = nnsim.Network(3, 4)
    net.request[...] = 5
    history = net.iterate(6, history=True, history_every=2).history
    ds = history.to_xarray()
    assert dict(ds.output.sizes) == {"iteration": 3, "row": 3, "col": 4}
    assert ds.iteration.values.tolist() == [2, 4, 6] and ds.row.values.tolist() == [1, 2, 3]
    np.testing.assert_array_equal(ds.output.sel(iteration=4).values, history.outputs[1])
    np.testing.assert_array_equal(ds.settled.values, history.settled)
    assert ds.attrs["op_MaxV"] == 5.0 and ds.output.attrs["units"] == "V"
    ds.to_netcdf(tmp_path / "history.nc")
