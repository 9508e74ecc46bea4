"""A chunk of runs in one call into the core (nnsim.run_many) against the
same runs made one network at a time (run_one): the same CSV lines."""

import csv
import random
from pathlib import Path

import numpy as np
import pytest

import nnsim
from nnsim import answer, sweeps
from nnsim.sweepfile import build_sweep, read_sweep

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
# The example sweeps small enough to run a few chunks of here.
EXAMPLE_FILES = ["noise-study.toml", "variation-study.toml", "size-study/size-4.toml",
                 "size-study/size-8.toml", "size-study/size-16.toml"]


def agree(sweep, start, stop):
    batched = sweeps.run_chunk(sweep, start, stop)
    single = sweeps.run_chunk_one_by_one(sweep, start, stop)
    assert batched == single
    return batched


@pytest.mark.parametrize("name", EXAMPLE_FILES)
def test_example_sweeps_give_the_lines_of_single_runs(name):
    sweep = read_sweep(EXAMPLES / name)
    # The first runs, and a chunk that starts inside a combination.
    agree(sweep, 0, min(12, len(sweep)))
    middle = len(sweep) // 2 + 1
    agree(sweep, middle, min(middle + 9, len(sweep)))


def random_sweep(rng, directory, seeds=None):
    """A small sweep that mixes what can differ from run to run; `seeds`
    runs of each combination instead of one to four."""
    rows, cols = rng.randint(2, 9), rng.randint(2, 9)
    first, count = rng.randint(0, 10_000), rng.randint(1, 4)
    content = {"rows": rows, "cols": cols,
               "seeds": {"first": first, "count": seeds or count},
               "parameters": {"os_Spots": 2 * (rows + cols - 2) + rng.choice([0, 4])}}
    request = rng.choice(["value", "random", "plane", "none"])
    if request == "value":
        content["request"] = {"value": rng.choice([2.0, 5.0, 10.0])}
    elif request == "random":
        content["request"] = {"random": {"min": 0, "max": 10, "stages": rng.choice([3, 11]),
                                         "seed": rng.randint(0, 9)}}
    elif request == "plane":
        path = Path(directory) / f"request-{rng.random()}.txt"
        path.write_text("".join(" ".join(str(rng.randint(0, 10)) for _ in range(cols)) + "\n"
                                for _ in range(rows)))
        content["request"] = {"file": str(path)}
    if request != "none" and rng.random() < 0.3:
        content["request"]["triangle"] = True
    vary = {}
    # Noise from none to so much that a run never settles (it stops at the
    # iteration limit), and values that overflow after a few iterations.
    vary["ip_PlusNoise"] = rng.sample([0.0, 0.02, 0.1, 3.0], 2)
    content["parameters"]["ip_MinusNoise"] = "-ip_PlusNoise"
    if rng.random() < 0.5:
        vary["nn_Bias"] = [50.0, 1e307]
        content["parameters"]["nn_dt"] = 3.0
    if rng.random() < 0.3:
        # Settled but kept from converging: such a run ends stuck at the limit.
        vary["nn_MinIter"] = [5, 3000]
    if rng.random() < 0.5:
        vary["summation"] = ["ordered", "exact"]
    if rng.random() < 0.5:
        # Device variation, its chip varied; with exact summation the
        # parameter check refuses it, and that run is an error row.
        vary["vcsel_gain_sd"] = [0.0, 0.05]
        vary["chip_seed"] = [1, rng.randint(2, 99)]
        if rng.random() < 0.5:
            content["variation"] = {"noise_sd": 0.02}
    if rng.random() < 0.3:
        content["max_iterations"] = rng.choice([150, 2500])
    if rng.random() < 0.4:
        content["iterations"] = rng.choice([1, 7, 60])
    if request != "plane" and rng.random() < 0.3:
        # Sizes varied too: a chunk then spans several calls into the core.
        vary["rows"], vary["cols"] = [rows, rows + 3], [cols, 2]
        del content["rows"], content["cols"]
        content["parameters"]["os_Spots"] = "2 * (rows + cols - 2)"
    content["vary"] = vary
    return build_sweep(content)


def test_randomised_chunks_give_the_lines_of_single_runs(tmp_path):
    rng = random.Random(25)
    seen, limits = set(), set()
    for _ in range(24):
        sweep = random_sweep(rng, tmp_path)
        start = rng.randrange(len(sweep))
        lines = agree(sweep, start, rng.randint(start + 1, len(sweep)))
        for fields in csv.reader(lines):
            row = dict(zip(sweep.columns, fields))
            seen.add(row["outcome"] if row["outcome"] != "converged" or not sweep.iterations else "fixed")
            limits.add(int(row["iterations"]) == sweep.max_iterations)
    # The chunks met every way a run ends.
    assert seen == {"error", "converged", "fixed", "moving", "stuck"} and limits == {True, False}


def test_chunks_of_many_seeds_give_the_lines_of_single_runs(tmp_path):
    """Chunks in which the runs of one combination outnumber a batch's lanes
    (the core runs small networks several at a time), so that lanes take the
    next runs as theirs end, among runs that end in errors or at the limit."""
    rng = random.Random(27)
    seen = set()
    for _ in range(4):
        sweep = random_sweep(rng, tmp_path, seeds=90)
        start = rng.randrange(len(sweep))
        lines = agree(sweep, start, min(len(sweep), start + 120))
        seen.update(dict(zip(sweep.columns, fields))["outcome"] for fields in csv.reader(lines))
    assert {"error", "converged", "moving"} <= seen


def test_run_many_answers_as_a_network_of_its_own():
    rng = np.random.default_rng(4)
    planes = rng.integers(0, 11, size=(5, 4, 6)).astype(float)
    seeds = [3, 1, 4, 1, 5]
    settings = {"os_Spots": 16, "ip_PlusNoise": 0.05, "ip_MinusNoise": -0.05}
    result = nnsim.run_many(4, 6, seeds, parameters=settings, request=planes)
    for k, seed in enumerate(seeds):
        network = nnsim.Network(4, 6)
        network.set(**settings)
        network.request[...] = planes[k]
        network.seed(seed)
        done = network.run()
        won = answer.winners(network.output, network.op_MinV, network.op_MaxV)
        assert result["iterations"][k] == done.iterations
        assert result["converged"][k] == done.converged
        assert result["error"][k] == ""
        assert result["winners"][k] == won.sum()
        assert result["permutation"][k] == answer.permutation(won)
        assert result["request_sum"][k] == answer.request_sum(network.request, won)
        assert (result["request"][k] == planes[k]).all()
    # One plane for all runs is the same as that plane given to each.
    once = nnsim.run_many(4, 6, seeds, parameters=settings, request=planes[0])
    each = nnsim.run_many(4, 6, seeds, parameters=settings, request=np.stack([planes[0]] * 5))
    for key in ("iterations", "winners", "request_sum", "request"):
        assert np.array_equal(once[key], each[key])


@pytest.mark.parametrize("arguments, error, text", [
    ({"seeds": [1, 2], "parameters": [{}]}, ValueError, "one entry per seed"),
    ({"seeds": [1], "summation": "sorted"}, ValueError, "summation must be"),
    ({"seeds": [1], "request": np.zeros((3, 3))}, ValueError, "request needs the shape"),
    ({"seeds": [-1]}, ValueError, "the seed is a whole number"),
    ({"seeds": [1], "parameters": {"nn_Gamma": 1.0}}, TypeError, "unknown parameter"),
    ({"seeds": [1], "parameters": {"op_Res": 1.5}}, ValueError, "op_Res"),
    ({"seeds": [1], "variation": {"spot_sd": -1.0}}, ValueError, "spot_sd"),
    ({"seeds": [1], "iterations": 2001}, nnsim.RefusedError, "Maximum number of iterations"),
])
def test_run_many_refuses_bad_arguments(arguments, error, text):
    with pytest.raises(error, match=text):
        nnsim.run_many(4, 4, **arguments)


def test_a_refused_run_is_an_error_among_the_others():
    refused = {"op_MinV": 2.0, "op_MaxV": 2.0}   # refused by the check only when run
    fine = {"os_Spots": 12}
    result = nnsim.run_many(3, 5, [1, 1, 1], parameters=[fine, refused, fine], iterations=9)
    network = nnsim.Network(3, 5)
    network.set(**refused)
    with pytest.raises(nnsim.ParameterError) as error:
        network.iterate(9)
    assert result["error"] == ["", str(error.value), ""]
    assert result["iterations"].tolist() == [9, 0, 9]
    assert result["winners"][1] == -1 and np.isnan(result["request_sum"][1])
    # The run after the refused one is as the run before it.
    assert result["winners"][0] == result["winners"][2]
