"""nnsim.plot: the grid's colours and range per plane, axes numbered from 1,
the evolution of a log, and the command line."""

import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
import pytest

import nnsim
from nnsim import plot

# Well-known entries of the grid's two maps: viridis' ends, the cool-warm
# map's blue and red ends and its light grey middle.
VIRIDIS_START, VIRIDIS_END = (0x44, 0x01, 0x54), (0xFD, 0xE7, 0x25)
COOL_START, COOL_MIDDLE, COOL_END = (0x3B, 0x4C, 0xC0), (0xDD, 0xDC, 0xDC), (0xB4, 0x04, 0x26)
NONE = None   # no colour: the cell stays transparent

PARAMETERS = {"rq_Min": 2.0, "rq_Max": 12.0, "op_MinV": -1.0, "op_MaxV": 4.0, "ip_MinV": 0.0, "ip_MaxV": 5.0}


def cell_colours(ax):
    """RGB of each cell of the heat map on ax (None for a transparent cell)."""
    image = np.asarray(ax.images[0].get_array())
    return [[tuple(int(c) for c in px[:3]) if px[3] else None for px in row] for row in image]


# plane, values in row 1 (left to right), the colours the grid gives them
PLANES = [
    ("request at the ends of its own range", "request", [2.0, 12.0, 7.0], [VIRIDIS_START, VIRIDIS_END, None]),
    ("request beyond its range", "request", [-5.0, 1e300, np.nan], [VIRIDIS_START, VIRIDIS_END, NONE]),
    ("output on op_MinV..op_MaxV", "output", [-1.0, 4.0, -np.inf], [VIRIDIS_START, VIRIDIS_END, VIRIDIS_START]),
    ("input on ip_MinV..ip_MaxV", "input", [0.0, 5.0, 12.0], [VIRIDIS_START, VIRIDIS_END, VIRIDIS_END]),
    ("memory centred on 0", "memory", [-3.0, 0.0, 1.5], [COOL_START, COOL_MIDDLE, None]),
    ("memory all positive", "memory", [0.25, 0.0, 0.5], [None, COOL_MIDDLE, COOL_END]),
    ("memory all 0", "memory", [0.0, 0.0, 0.0], [COOL_MIDDLE, COOL_MIDDLE, COOL_MIDDLE]),
]


@pytest.mark.parametrize("name,which,values,colours", PLANES, ids=[p[0] for p in PLANES])
def test_a_plane_takes_the_grids_colours_and_range(name, which, values, colours):
    ax = plot.plane(np.array([values]), which, parameters=PARAMETERS)
    first_row = cell_colours(ax)[0]
    for value, expected, got in zip(values, colours, first_row):
        if expected is not None or np.isnan(value):
            assert got == expected, f"{which} value {value}"
    plt.close("all")


def test_a_value_between_the_ends_takes_its_share_of_the_map():
    # 7 is halfway from rq_Min 2 to rq_Max 12: entry 128 of 256, rounded as
    # the grid rounds; a reversed range runs from its first bound.
    ax = plot.plane(np.array([[7.0, 4.5], [2.0, 12.0]]), "request", parameters=PARAMETERS)
    table = plot._colour_table(nnsim._nnsim.COLOUR_MAPS["sequential"])
    assert cell_colours(ax)[0] == [tuple(table[128]), tuple(table[64])]
    reversed_range = dict(PARAMETERS, rq_Min=12.0, rq_Max=2.0)
    ax = plot.plane(np.array([[12.0, 2.0]]), "request", parameters=reversed_range)
    assert cell_colours(ax)[0] == [VIRIDIS_START, VIRIDIS_END]
    plt.close("all")


def test_axes_are_numbered_from_1_with_row_1_on_top():
    rows, cols = 3, 70
    data = np.zeros((rows, cols))
    data[0, 0] = 1.0
    ax = plot.plane(data, "memory")
    assert list(ax.get_yticks()) == [1, 2, 3]
    assert ax.get_xticks()[0] == 1 and ax.get_xticks()[-1] <= cols
    bottom, top = ax.get_ylim()
    assert top < bottom                       # row 1 at the top, as in the grid
    left, right = ax.get_xlim()
    assert (left, right) == (0.5, cols + 0.5) and (top, bottom) == (0.5, rows + 0.5)
    # Neuron (1, 1) is the cell drawn at x = 1, y = 1: the red end of the map.
    assert cell_colours(ax)[0][0] == COOL_END
    plt.close("all")


def test_small_planes_show_their_values_with_three_decimals():
    ax = plot.plane(np.array([[2.0, 12.0], [7.12345, np.nan]]), "request", parameters=PARAMETERS)
    texts = {t.get_position(): (t.get_text(), t.get_color()) for t in ax.texts}
    assert {position: text for position, (text, _) in texts.items()} == {
        (1, 1): "2.000", (2, 1): "12.000", (1, 2): "7.123", (2, 2): "nan"}
    # Readable on its cell: white on dark violet, black on yellow.
    assert texts[(1, 1)][1] == "white" and texts[(2, 1)][1] == "black"
    assert not plot.plane(np.zeros((13, 13)), "memory").texts
    plt.close("all")


def test_a_range_is_needed_and_planes_are_named():
    with pytest.raises(ValueError, match="parameters="):
        plot.plane(np.zeros((2, 2)), "output")
    with pytest.raises(ValueError, match="unknown plane 'outputs'"):
        plot.plane(np.zeros((2, 2)), "outputs", parameters=PARAMETERS)


@pytest.fixture(scope="module")
def competing_log(nn_batch, tmp_path_factory):
    path = tmp_path_factory.mktemp("plot") / "run.out"
    nn_batch("--rows", 3, "--cols", 4, "--request", 5, "--seed", 1, "--log", path)
    return path


def test_a_log_draws_its_planes_and_its_evolution(competing_log):
    log = nnsim.read_log(competing_log)
    ax = plot.plane(log, "output")
    table = plot._colour_table(nnsim._nnsim.COLOUR_MAPS["sequential"])
    # The last output line, each value on op_MinV..op_MaxV of the log's header.
    expected = table[plot.ranged_shades(log.outputs[-1], 0.0, 5.0)]
    assert cell_colours(ax) == [[tuple(c) for c in row] for row in expected]
    with pytest.raises(ValueError, match="not the memory plane"):
        plot.plane(log, "memory")

    count_ax, image_ax = plot.evolution(competing_log)
    x, y = count_ax.lines[0].get_data()
    np.testing.assert_array_equal(x, log.iterations)
    near = (log.outputs < 0.01) | (log.outputs > 4.99)
    np.testing.assert_array_equal(y, near.sum(axis=(1, 2)))
    # One image row per iteration, one column per neuron, row by row.
    image = np.asarray(image_ax.images[0].get_array())
    assert image.shape[:2] == (len(log.iterations), 12)
    assert tuple(image[-1, 1, :3]) == tuple(table[plot.ranged_shades(log.outputs[-1, 0, 1], 0.0, 5.0)])
    plt.close("all")


SIGNATURES = {".png": b"\x89PNG\r\n\x1a\n", ".svg": b"<?xml", ".pdf": b"%PDF"}


def run_cli(*args):
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", "nnsim", *map(str, args)], capture_output=True, text=True,
                          env=env)


def test_the_command_line_draws_a_log_by_the_pictures_suffix(competing_log, tmp_path):
    result = run_cli("plot", competing_log, "-o", tmp_path / "run.png")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "run.png").read_bytes().startswith(SIGNATURES[".png"])
    for suffix in (".svg", ".PDF"):
        plot.save_log_figure(competing_log, tmp_path / f"run{suffix}")
        assert (tmp_path / f"run{suffix}").read_bytes().startswith(SIGNATURES[suffix.lower()])


def test_the_command_line_refuses_bad_input_without_writing(competing_log, tmp_path, capsys):
    from nnsim.__main__ import main

    picture = tmp_path / "run.jpg"
    assert main(["plot", str(competing_log), "-o", str(picture)]) == 1
    assert ".png, .svg or .pdf" in capsys.readouterr().err and not picture.exists()

    not_a_log = tmp_path / "notes.txt"
    not_a_log.write_text("hello\n")
    picture = tmp_path / "notes.png"
    assert main(["plot", str(not_a_log), "-o", str(picture)]) == 1
    assert "notes.txt, line 1: not a log file" in capsys.readouterr().err and not picture.exists()

    with pytest.raises(SystemExit) as exit_status:
        main(["plot", str(competing_log)])
    assert exit_status.value.code == 2 and "-o" in capsys.readouterr().err


def test_a_network_and_its_history_draw_in_the_same_way():
    net = nnsim.Network(3, 4)
    net.request[...] = 5
    history = net.run(history=True).history
    count_ax, image_ax = plot.evolution(history)
    x, y = count_ax.lines[0].get_data()
    np.testing.assert_array_equal(x, history.iterations)
    np.testing.assert_array_equal(y, history.settled)
    assert np.asarray(image_ax.images[0].get_array()).shape[:2] == (len(history.iterations), 12)

    # The memory plane of the network: its most negative value at the blue end.
    ax = plot.plane(net, "memory")
    i, j = np.unravel_index(np.argmax(np.abs(net.memory)), net.memory.shape)
    expected = COOL_START if net.memory[i, j] < 0 else COOL_END
    assert cell_colours(ax)[i][j] == expected
    ax = plot.plane(net, "input")
    assert ax.get_title() == "Input plane"
    plt.close("all")


def test_evolution_draws_on_the_axes_given_in_the_colours_asked():
    net = nnsim.Network(3, 4)
    net.request[...] = 5
    history = net.run(history=True).history
    _, (count_ax, image_ax) = plt.subplots(1, 2)
    assert plot.evolution(history, ax=(count_ax, image_ax)) == (count_ax, image_ax)
    assert len(count_ax.lines) == 1
    # One Axes: the outputs alone, here on a symmetric-log scale of the
    # height above op_MinV, which keeps the values themselves.
    _, alone = plt.subplots()
    assert plot.evolution(history, ax=alone, colours="symlog", linthresh=0.02) is alone
    image = alone.images[0]
    np.testing.assert_array_equal(np.asarray(image.get_array()), history.outputs.reshape(len(history.outputs), -1))
    assert type(image.norm).__name__ == "SymLogNorm" and image.norm.linthresh == 0.02 and image.norm.vmax == 5.0
    _, log_ax = plt.subplots()
    plot.evolution(history, ax=log_ax, colours="log")
    norm = log_ax.images[0].norm
    positive = history.outputs[history.outputs > 0]
    assert (norm.vmin, norm.vmax) == (positive.min(), 5.0)
    with pytest.raises(ValueError, match="unknown colours 'cubic'"):
        plot.evolution(history, colours="cubic")
    plt.close("all")


def test_import_nnsim_loads_the_pictures_on_first_use():
    script = ("import sys, nnsim; assert 'matplotlib' not in sys.modules, 'loaded at import';"
              "nnsim.plot.plane; assert 'matplotlib' in sys.modules; print(nnsim.plot.__name__)")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=dict(os.environ, MPLBACKEND="Agg"))
    assert result.returncode == 0 and result.stdout == "nnsim.plot\n", result.stderr
