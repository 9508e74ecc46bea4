"""Sweep files: expansion, ranges, links, request files and the bad cases."""

import os
import socket
from pathlib import Path

import numpy as np
import pytest

import nnsim
from nnsim.sweepfile import SweepError, expand, random_plane, read_request_file, read_sweep

from sweep_support import nn_sweep, run_nn_batch, write_sweep


def sweep_of(tmp_path, text):
    return read_sweep(write_sweep(tmp_path, text))


def test_first_key_outermost_seeds_innermost(tmp_path):
    sweep = sweep_of(tmp_path, """
        rows = 3
        cols = 4
        seeds = [5, 9]
        [vary]
        ip_PlusNoise = [0.01, 0.02]
        ip_Res = { start = 6, stop = 7, step = 1 }
        """)
    expected = [((noise, res), seed) for noise in (0.01, 0.02) for res in (6, 7) for seed in (5, 9)]
    assert list(expand(sweep)) == expected
    assert [sweep.run(k) for k in range(len(sweep))] == expected
    assert sweep.columns[:3] == ("ip_PlusNoise", "ip_Res", "seed")
    assert (sweep.rows, sweep.cols, sweep.iterations) == (3, 4, None)


@pytest.mark.parametrize("name, written, values", [
    ("ip_PlusNoise", "{ start = 0, stop = 0.3, step = 0.1 }", [0.0, 0.1, 0.2, 0.3]),
    ("ip_PlusNoise", "{ start = 0.1, stop = 0.7, step = 0.2 }", [0.1, 0.3, 0.5, 0.7]),
    ("ip_PlusNoise", "{ start = 1e-3, stop = 3e-3, step = 1e-3 }", [0.001, 0.002, 0.003]),
    ("nn_Beta", "{ start = 1, stop = 0, step = -0.25 }", [1.0, 0.75, 0.5, 0.25, 0.0]),
    ("ip_Res", "{ start = 4, stop = 8, step = 3 }", [4, 7]),          # stop not reached
    ("ip_Res", "{ start = 4, stop = 4, step = 1 }", [4]),
    ("ip_Res", "[8, 4.0, 12]", [8, 4, 12]),
    ("os_Spots", "[60, 0.5e2]", [60.0, 50.0]),
])
def test_ranges_give_the_values_as_written(tmp_path, name, written, values):
    sweep = sweep_of(tmp_path, f"seeds = [1]\n[vary]\n{name} = {written}\n")
    got = [value for (value,), _ in expand(sweep)]
    assert got == values
    assert [type(value) for value in got] == [type(value) for value in values]


def test_linked_parameters_follow_their_source(tmp_path):
    sweep = sweep_of(tmp_path, """
        seeds = [1]
        [parameters]
        ip_MinusNoise = "-ip_PlusNoise"
        os_Spots = "2.5 * ip_Res"
        nn_MinIter = "ip_Res"
        [vary]
        ip_PlusNoise = [0.01, 0.05]
        ip_Res = [6, 8]
        """)
    for values, _ in expand(sweep):
        settings = sweep.settings(values)
        assert settings["ip_MinusNoise"] == -settings["ip_PlusNoise"]
        assert settings["os_Spots"] == 2.5 * settings["ip_Res"]
        assert settings["nn_MinIter"] == settings["ip_Res"] and type(settings["nn_MinIter"]) is int


@pytest.mark.parametrize("formula, base, expected", [
    ("2 * (rows + cols - 2)", "", 20.0),
    ("2*(rows+cols-2)/(1)", "", 20.0),
    ("0.1 * rows", "", 0.5),
    ("0.1 * 3", "", 0.3),                      # in doubles: 0.30000000000000004
    ("1 - 0.9", "", 0.1),                      # in doubles: 0.09999999999999998
    ("(0.1 + 0.2) * 10 / 3", "", 1.0),
    ("nn_Tlpf / 3", "nn_Tlpf = 1\n", 1 / 3),
    ("-ip_PlusNoise - -0.5e-1", "ip_PlusNoise = 0.25\n", -0.2),
    ("+ 1e2 * (cols - rows)", "", 200.0),
    # The links written before formulas keep their values: the double factor
    # times the value (the exact product would round to 0.03571428571428571).
    ("0.05 * nn_Tlpf", "nn_Tlpf = 0.7142857142857143\n", 0.05 * 0.7142857142857143),
    ("-nn_Tlpf", "nn_Tlpf = 0.5\n", -0.5),
])
def test_formulas_are_exact_and_rounded_once(tmp_path, formula, base, expected):
    sweep = sweep_of(tmp_path, f"rows = 5\ncols = 7\nseeds = [1]\n[parameters]\n{base}"
                               f"os_Spots = '{formula}'\n")
    value = sweep.settings(())["os_Spots"]
    assert value == expected and type(value) is float


def test_formulas_chain_in_any_order_and_integer_ones_stay_whole(tmp_path):
    sweep = sweep_of(tmp_path, """
        seeds = [1]
        [parameters]
        nn_MinIter = "op_Res * 2 + (rows + cols) / 2"
        op_Res = "ip_Res - 1"
        [vary]
        ip_Res = [6, 8]
        rows = [4, 10]
        """)
    settings = [sweep.settings(values) for values, _ in expand(sweep)]
    assert [(s["op_Res"], s["nn_MinIter"]) for s in settings] == [(5, 16), (5, 19), (7, 20), (7, 23)]
    assert all(type(s["nn_MinIter"]) is int for s in settings)
    assert list(settings[0]) == ["ip_Res", "nn_MinIter", "op_Res"]      # set in file order


def test_existing_sweeps_keep_their_fingerprints(tmp_path):
    # Fingerprints written before formulas and varied sizes existed.
    links = sweep_of(tmp_path, """
        rows = 5
        cols = 6
        seeds = { first = 3, count = 4 }
        [request]
        random = { min = 0, max = 10, stages = 11 }
        [parameters]
        ip_MinusNoise = "-ip_PlusNoise"
        nn_dt = "0.05 * nn_Tlpf"
        os_Spots = "2.5*ip_Res"
        nn_MinIter = "ip_Res"
        [vary]
        ip_PlusNoise = [0.01, 0.3]
        ip_Res = [6, 8]
        nn_Tlpf = [0.3, 0.7, 1.1]
        """)
    assert links.fingerprint() == "325228dd49f41fec3da762ce3663f3ef1b188d3c25d6910bba7113929eb7a880"
    assert read_sweep(EXAMPLES / "noise-study.toml").fingerprint() == \
        "f7844b46b8558e91dc2aab0de2948ea0bd0493d7afcb7b7a7e74396ea8d96337"
    # A formula is fingerprinted by its meaning, not its spelling.
    spelled = [sweep_of(tmp_path, f"seeds = [1]\n[parameters]\nos_Spots = '{text}'\n").fingerprint()
               for text in ("2*(rows+cols-2)", " 2 * ((rows + cols) - 2.0) ", "2 * (rows + cols - 3)")]
    assert spelled[0] == spelled[1] != spelled[2]


def test_keyword_content_is_the_same_sweep_as_the_file(tmp_path):
    from_file = sweep_of(tmp_path, """
        rows = 4
        cols = 5
        iterations = 30
        seeds = { first = 7, count = 3 }
        [request]
        value = 5.0
        triangle = true
        [parameters]
        os_Spots = 14
        [vary]
        ip_PlusNoise = { start = 0, stop = 0.3, step = 0.1 }
        """)
    from nnsim.sweepfile import build_sweep
    from_keywords = build_sweep(dict(
        rows=4, cols=5, iterations=30, seeds={"first": 7, "count": 3},
        request={"value": 5.0, "triangle": True}, parameters={"os_Spots": 14},
        vary={"ip_PlusNoise": {"start": 0, "stop": 0.3, "step": 0.1}}))
    assert from_keywords.fingerprint() == from_file.fingerprint()
    listed = build_sweep(dict(rows=4, cols=5, iterations=30, seeds=[7, 8, 9],
                              request={"value": 5.0, "triangle": True}, parameters={"os_Spots": 14},
                              vary={"ip_PlusNoise": {"start": 0, "stop": 0.3, "step": 0.1}}))
    assert listed.fingerprint() == from_file.fingerprint()
    assert [from_file.run(k) for k in range(12)] == [listed.run(k) for k in range(12)]


def test_a_seed_range_stays_small_however_many_seeds():
    """A sweep goes to every worker of a cluster: its seeds travel as a
    range, not as a million numbers."""
    import pickle
    from nnsim.sweepfile import build_sweep
    sweep = build_sweep(dict(rows=2, cols=2, iterations=1, seeds={"first": 5, "count": 10**7}))
    assert len(pickle.dumps(sweep)) < 20_000
    copy = pickle.loads(pickle.dumps(sweep))
    assert len(copy) == 10**7 and copy.run(10**7 - 1) == ((), 10**7 + 4)


def test_random_request_planes():
    rule = {"min": 2.0, "max": 6.0, "stages": 5, "seed": 3}
    first = random_plane(rule, 1, 6, 7)
    assert set(first.ravel()) <= {2.0, 3.0, 4.0, 5.0, 6.0}
    assert len(set(first.ravel())) > 1
    assert np.array_equal(first, random_plane(rule, 1, 6, 7))
    assert not np.array_equal(first, random_plane(rule, 2, 6, 7))
    assert not np.array_equal(first, random_plane(dict(rule, seed=4), 1, 6, 7))
    continuous = random_plane({"min": -1.0, "max": 1.0, "seed": 0}, 1, 6, 7)
    assert ((continuous >= -1.0) & (continuous < 1.0)).all()
    assert len(set(continuous.ravel())) == 42


def numpy_plane(rule, seed, rows, cols):
    """The plane as NumPy's own generator draws it: the reference the
    core's draws must equal to the bit."""
    generator = np.random.Generator(np.random.PCG64(np.random.SeedSequence([rule["seed"], seed])))
    low, high = rule["min"], rule["max"]
    stages = rule.get("stages")
    if stages is None:
        return low + (high - low) * generator.random((rows, cols))
    if stages == 1:
        return np.full((rows, cols), low)
    k = generator.integers(0, stages, size=(rows, cols)).astype(np.float64)
    return low + (high - low) * k / (stages - 1)


def test_random_planes_are_numpys_draws_to_the_bit():
    import random
    from nnsim import _nnsim
    rng = random.Random(5)
    for _ in range(400):
        low, high = sorted([rng.choice([0.0, -3.5, 1e-3, 2.0, 7.25]), rng.choice([10.0, 3.0, 1e6, 2.0])])
        rule = {"min": low, "max": high, "seed": rng.choice([0, 1, 2**32 - 1, rng.randrange(2**32)])}
        # Ranges of every size, up to the largest, where Lemire's method
        # rejects draws most often.
        stages = rng.choice([None, 1, 2, 3, 11, 1000, 2**31 - 1, rng.randint(2**30, 2**31 - 1)])
        if stages is not None:
            rule["stages"] = stages
        rows, cols = rng.randint(1, 9), rng.randint(1, 9)
        seeds = [rng.choice([0, 2**32 - 1, rng.randrange(2**32)]) for _ in range(3)]
        planes = _nnsim.random_requests(rule, seeds, rows, cols)
        for plane, seed in zip(planes, seeds):
            assert plane.tobytes() == numpy_plane(rule, seed, rows, cols).astype(np.float64).tobytes(), (rule, seed)
            assert random_plane(rule, seed, rows, cols).tobytes() == plane.tobytes()


@pytest.mark.parametrize("text", [
    "1 2 3\n4 5 6\n",
    "1,2,3\r\n4 ,5, 6",
    "1, 2 ,3\n\t4\t5\t6\n",
    "+1 -2 .5\n1e2 1E-2 7.\n",
    "\ufeff1 2 3\n4 5 6\n",                 # a byte-order mark
    "1 2 3\n4 5 6\n\n \t\n\r\n",        # blank lines after the last row
    "1 2 3\n4 5\n",                  # a value missing
    "1 2 3\n4 5 6 7\n",              # a value too many
    "1 2 3\n",                       # a line missing
    "1 2 3\n4 5 6\n7 8 9\n",         # a line too many
    "1,,2 3\n4 5 6\n",               # two commas
    ", 1 2 3\n4 5 6\n",              # a comma first
    "1 2 3,\n4 5 6\n",               # a comma last
    "1 2 x\n4 5 6\n",
    "1 2 inf\n4 5 6\n",
    "1 2 1e999\n4 5 6\n",
    "1 2 3\n\n4 5 6\n",              # an empty line
    "1 2 3\r4 5 6\r",                # a carriage return alone
    "1 2 3\n4 5 6\n" + "\n" * 10000,  # longer than any 2 x 3 plane needs
])
def test_request_files_are_read_as_nn_batch_reads_them(tmp_path, text):
    path = tmp_path / "request.txt"
    path.write_bytes(text.encode())
    status, _, message = run_nn_batch(2, 3, {}, 1, request_file=path, iterations=1)
    try:
        plane = read_request_file(path, 2, 3)
    except SweepError as error:
        assert status == 2, f"nn-batch accepts what the sweep refuses: {error}"
        assert message.strip() == f"nn-batch: {error}"
    else:
        assert status == 0, f"the sweep accepts what nn-batch refuses: {message}"
        assert len(plane) == 2 and all(len(row) == 3 for row in plane)


def refusal_of(**settings):
    network = nnsim.Network(8, 8)
    try:
        network.set(**settings)
    except ValueError as error:       # refused as it is set
        return str(error)
    return network.check()


GOOD = "seeds = [1]\n"


@pytest.mark.parametrize("text, place, problem", [
    (GOOD + "[parameters]\nip_Nois = 0.1\n", "[parameters] ip_Nois", "unknown parameter"),
    (GOOD + "[vary]\nnn_beta = [1, 2]\n", "[vary] nn_beta", "did you mean 'nn_Beta'"),
    (GOOD + "[vary]\nop_Res = [8, 0]\n", "[vary] op_Res = 0", refusal_of(op_Res=0)),
    (GOOD + "[parameters]\nos_Spots = 0\n", "[parameters]", refusal_of(os_Spots=0.0)),
    (GOOD + "[parameters]\nop_MaxV = 'op_MinV'\n", "[parameters]", refusal_of(op_MaxV=0.0)),
    (GOOD + "[vary]\nip_Res = { start = 8, stop = 4, step = 1 }\n", "[vary] ip_Res", "is empty"),
    (GOOD + "[vary]\nip_Res = { start = 4, stop = 8, step = 0 }\n", "[vary] ip_Res", "step is 0"),
    (GOOD + "[vary]\nip_Res = []\n", "[vary] ip_Res", "empty"),
    (GOOD + "[vary]\nip_Res = { start = 4, stop = 8 }\n", "[vary] ip_Res", "needs step"),
    (GOOD + "[vary]\nip_Res = [8, 7.5]\n", "[vary] ip_Res[1]", "not a whole number"),
    (GOOD + "[vary]\nip_Res = { start = 4, stop = 6, step = 0.5 }\n", "[vary] ip_Res",
     "4.5 is not a whole number"),
    (GOOD + "[vary]\nip_PlusNoise = [0.1, nan]\n", "[vary] ip_PlusNoise[1]", "not a finite"),
    (GOOD + "[vary]\nip_PlusNoise = 0.1\n", "[vary] ip_PlusNoise", "a list of values"),
    (GOOD + "[parameters]\nip_Res = 8\n[vary]\nip_Res = [4]\n", "[vary] ip_Res", "also set"),
    (GOOD + "[parameters]\nip_MinusNoise = '-ip_Noise'\n", "[parameters] ip_MinusNoise",
     "unknown parameter"),
    (GOOD + "[parameters]\nip_MinusNoise = 'half ip_PlusNoise'\n", "[parameters] ip_MinusNoise",
     "unexpected 'ip_PlusNoise' at character 6"),
    (GOOD + "[parameters]\nip_Res = '0.5 * op_Res'\n[vary]\nop_Res = [8, 7]\n",
     "[vary] op_Res = 7", "not a whole number"),
    (GOOD + "iteratons = 5\n", "iteratons", "did you mean 'iterations'"),
    (GOOD + "[request]\nvalu = 5\n", "[request] valu", "did you mean 'value'"),
    (GOOD + "[request]\nvalue = 5\nfile = 'r.txt'\n", "[request]", "exclude each other"),
    (GOOD + "[request]\nfile = 'missing.txt'\n", "[request] file", "cannot read request file"),
    (GOOD + "[request]\nfile = '.'\n", "[request] file", "is a directory"),
    (GOOD + "[request]\nrandom = { min = 1, max = 0 }\n", "[request] random", "above max"),
    (GOOD + "[request]\ntriangle = 1\n", "[request] triangle", "true or false"),
    (GOOD + "rows = 4097\n", "rows", "out of range 2 to 4096"),
    (GOOD + "cols = 1\n", "cols", "out of range 2 to 4096"),
    (GOOD + "rows = 8.0\n", "rows", "whole number"),
    (GOOD + "iterations = 2001\n", "iterations", "out of range 1 to 2000"),
    (GOOD + "max_iterations = 5000\niterations = 5001\n", "iterations", "out of range 1 to 5000"),
    (GOOD + "max_iterations = 0\n", "max_iterations", "out of range 1 to 10000000"),
    (GOOD + "max_iterations = 10000001\n", "max_iterations", "out of range 1 to 10000000"),
    (GOOD + "max_iterations = 5e3\n", "max_iterations", "whole number"),
    ("seeds = []\n", "seeds", "empty"),
    ("seeds = [1, -1]\n", "seeds[1]", "out of range 0 to 4294967295"),
    ("seeds = { first = 4294967295, count = 2 }\n", "seeds.count", "out of range"),
    ("rows = 8\n", "seeds",
     "missing; list the noise seeds, e.g. seeds = [1, 2, 3] or seeds = { first = 1, count = 100 }"),
    (GOOD + "[vary\nip_Res = [1]\n", "", "line 2"),     # not TOML
    (GOOD + "variation = 1\n", "[variation]", "must be a table"),
    (GOOD + "[variation]\nspot_s = 0.1\n", "[variation] spot_s", "did you mean 'spot_sd'"),
    (GOOD + "[variation]\nspot_sd = -0.1\n", "[variation] spot_sd", "cannot be negative"),
    (GOOD + "[variation]\nnoise_sd = 'x'\n", "[variation] noise_sd", "is not a number"),
    (GOOD + "[variation]\nseed = 1.5\n", "[variation] seed", "not a whole number"),
    (GOOD + "[variation]\nseed = 9223372036854775808\n", "[variation] seed", "out of range"),
    (GOOD + "[vary]\nvcsel_gain_sd = [0, -0.01]\n", "[vary] vcsel_gain_sd[1]", "cannot be negative"),
    (GOOD + "[vary]\nchip_seed = { start = 0, stop = 1, step = 0.5 }\n", "[vary] chip_seed",
     "0.5 is not a whole number"),
    (GOOD + "[vary]\nseed = [1, 2]\n", "[vary] seed", "varied as chip_seed"),
    (GOOD + "[variation]\nspot_sd = 0.1\n[vary]\nspot_sd = [0.2]\n", "[vary] spot_sd",
     "also set in [variation]"),
    (GOOD + "[variation]\nseed = 2\n[vary]\nchip_seed = [1]\n", "[vary] chip_seed",
     "also set in [variation] as seed"),
    (GOOD + "summation = 'fast'\n", "summation", '"ordered" or "exact", not \'fast\''),
    (GOOD + "summation = 'exact'\n[vary]\nsummation = ['ordered']\n", "[vary] summation",
     "also set at the top level"),
    (GOOD + "[vary]\nsummation = ['exact', 1]\n", "[vary] summation[1]", "not 1"),
    # Decimals that no double holds, as nn-batch refuses them.
    (GOOD + "[parameters]\nnn_A = 1e-400\n", "[parameters] nn_A", "1E-400 is out of range (too close to 0"),
    (GOOD + "[vary]\nnn_Beta = [0.5, -1e-400]\n", "[vary] nn_Beta[1]", "too close to 0"),
    (GOOD + "[parameters]\nnn_A = 1e400\n", "[parameters] nn_A", "out of range"),
    (GOOD + "[parameters]\nnn_A = '1e-400 * nn_Beta'\n", "[parameters] nn_A", "factor is out of range"),
    # Counted before anything is built: these would take gigabytes.
    ("seeds = { first = 0, count = 4294967296 }\n", "seeds", "at most 100000000"),
    (GOOD + "[vary]\nnn_A = { start = 0, stop = 1, step = 1e-300 }\n", "[vary] nn_A",
     "more than 100000000 values"),
    ("seeds = { first = 0, count = 1000 }\n[vary]\nop_Res = { start = 1, stop = 400000, step = 1 }\n",
     "", "more than 100000000 runs"),
    (GOOD + "x = " + "[" * 5000 + "]" * 5000 + "\n", "", "nested too deeply"),
    # Formulas: the message names the key and the character.
    (GOOD + "[parameters]\nos_Spots = '2 * (rows'\n", "[parameters] os_Spots = '2 * (rows'",
     "the '(' at character 5 is not closed"),
    (GOOD + "[parameters]\nos_Spots = '3 $ 4'\n", "[parameters] os_Spots", "'$' at character 3"),
    (GOOD + "[parameters]\nos_Spots = '2 * (rows + colls)'\n", "[parameters] os_Spots",
     "unknown parameter 'colls' at character 13 (did you mean 'cols'?)"),
    (GOOD + "[parameters]\nos_Spots = 'rows / (cols - 4)'\n[vary]\ncols = [3, 4]\n",
     "[vary] cols = 4: os_Spots = 'rows / (cols - 4)'", "division by zero at character 6"),
    (GOOD + "[parameters]\nnn_MinIter = 'rows / 3'\n", "[parameters]: nn_MinIter = 'rows / 3'",
     "gives 2.6666666666666665, not a whole number"),
    (GOOD + "[parameters]\nnn_A = 'nn_Beta'\nnn_Beta = '2 * nn_dt'\nnn_dt = 'nn_A + 1'\n",
     "[parameters] nn_A", "go round in a circle (nn_A -> nn_Beta -> nn_dt -> nn_A)"),
    (GOOD + "[parameters]\nos_Spots = '1 + os_Spots'\n", "[parameters] os_Spots", "uses the parameter itself"),
    (GOOD + "[parameters]\nos_Spots = '1e999 * rows'\n", "[parameters] os_Spots",
     "the number 1e999 at character 1 is out of range"),
    (GOOD + "[parameters]\nos_Spots = '1e300 * 1e300 * rows'\n", "[parameters]: os_Spots",
     "out of the range of a double"),
    (GOOD + "[parameters]\nos_Spots = '" + "(" * 60 + "1" + ")" * 60 + "'\n", "[parameters] os_Spots",
     "nested more than 50 deep"),
    (GOOD + "[parameters]\nos_Spots = ' '\n", "[parameters] os_Spots", "empty"),
    # Sizes in [vary].
    (GOOD + "rows = 4\n[vary]\nrows = [4, 6]\n", "[vary] rows", "also set at the top level"),
    (GOOD + "[vary]\ncols = [4, 1]\n", "[vary] cols[1]", "1 is out of range 2 to 4096"),
    (GOOD + "[vary]\nrows = { start = 4, stop = 5, step = 0.5 }\n", "[vary] rows", "4.5 is not a whole number"),
    (GOOD + "[request]\nfile = 'r.txt'\n[vary]\ncols = [4]\n", "[request] file", "holds one size"),
])
def test_bad_sweep_files_name_the_place(tmp_path, text, place, problem):
    path = write_sweep(tmp_path, text)
    with pytest.raises(SweepError) as caught:
        read_sweep(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: {place}"), message
    assert problem in message, message


def test_bad_text_is_quoted_short_and_escaped_and_a_bom_is_read(tmp_path):
    path = write_sweep(tmp_path, GOOD + "[parameters]\n\"\\u0007" + "k" * 10_000_000 + "\" = 1\n")
    with pytest.raises(SweepError) as caught:
        read_sweep(path)
    message = str(caught.value)
    assert len(message) < len(str(path)) + 200, message[:400]
    assert "[parameters] \\x07kkk" in message and "..." in message
    path.write_bytes(b"\xef\xbb\xbf" + GOOD.encode())
    assert read_sweep(path).seeds == (1,)


def test_special_files_are_refused_without_blocking(tmp_path):
    """FIFOs, devices and directories where a regular file is needed: the
    sweep file, its request file and the output (with a side file beside
    it, so that it would be resumed)."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    good = write_sweep(tmp_path, GOOD)
    request = write_sweep(tmp_path, GOOD + "rows = 2\ncols = 2\n[request]\nfile = 'fifo'\n",
                          name="request.toml")
    (tmp_path / "fifo.sweep").write_text("{}\n")
    dangling = tmp_path / "link.csv"
    dangling.symlink_to(tmp_path / "gone" / "out.csv")
    cases = [
        ((fifo, "-o", tmp_path / "a.csv"), "is a FIFO, not a regular file"),
        (("/dev/zero", "-o", tmp_path / "a.csv"), "is a character device"),
        ((tmp_path, "-o", tmp_path / "a.csv"), "is a directory"),
        ((request, "-o", tmp_path / "a.csv"), "[request] file: '" + str(fifo) + "' is a FIFO"),
        ((good, "-o", fifo), "is a FIFO, not a regular file; choose another output"),
        ((good, "-o", "/dev/null"), "is a character device"),
        ((good, "-o", dangling), "is a symbolic link to a missing file"),
    ]
    before = sorted(os.listdir(tmp_path))
    for arguments, words in cases:
        done = nn_sweep(*arguments, timeout=30)
        assert done.returncode == 2 and words in done.stderr, (arguments, done.stderr)
        assert "finished rows" not in done.stderr
    assert sorted(os.listdir(tmp_path)) == before


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("text, extra, problem", [
    (GOOD + "[vary]\nip_Nois = [0.1]\n", [], "[vary] ip_Nois: unknown parameter"),
    (GOOD + "[vary]\nop_Res = [8, 17]\n", [], "[vary] op_Res = 17: "),
    (GOOD, ["--scheduler", f"tcp://127.0.0.1:{free_port()}"], "cannot reach the Dask scheduler"),
    (GOOD, ["--scheduler", "127.0.0.1"], "expected tcp://HOST:PORT"),
    (GOOD, ["--scheduler", "tcp://127.0.0.1:99999"], "PORT from 0 to 65535"),
])
def test_nn_sweep_refuses_before_writing_anything(tmp_path, text, extra, problem):
    path = write_sweep(tmp_path, text)
    output = tmp_path / "out.csv"
    done = nn_sweep(path, "-o", output, *extra)
    assert done.returncode == 2
    assert problem in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sweep.toml"]


def test_variation_and_summation_keys(tmp_path):
    sweep = sweep_of(tmp_path, """
        seeds = [5, 6]
        summation = "exact"
        [variation]
        spot_sd = 0.02
        noise_sd = 0
        [vary]
        vcsel_gain_sd = { start = 0, stop = 0.1, step = 0.05 }
        ip_Res = [6]
        chip_seed = [3, 9223372036854775807]
        """)
    assert sweep.columns[:4] == ("vcsel_gain_sd", "ip_Res", "chip_seed", "seed")
    runs = list(expand(sweep))
    assert [values for values, _ in runs[::2]] == [(g, 6, c) for g in (0.0, 0.05, 0.1)
                                                   for c in (3, 2**63 - 1)]
    values = runs[-1][0]
    assert sweep.settings(values) == {"ip_Res": 6}
    assert sweep.variation_settings(values) == {"spot_sd": 0.02, "noise_sd": 0.0, "vcsel_gain_sd": 0.1,
                                                "seed": 2**63 - 1}
    assert sweep.summation_of(values) == "exact"

    varied = sweep_of(tmp_path, "seeds = [1]\n[vary]\nsummation = ['ordered', 'exact']\n")
    assert [varied.summation_of(values) for values, _ in expand(varied)] == ["ordered", "exact"]
    assert varied.variation_settings(("exact",)) is None

    # A sweep without the new keys keeps the fingerprint it always had.
    plain = sweep_of(tmp_path, "seeds = [1]\n[vary]\nip_Res = [6]\n")
    assert plain.summation_of((6,)) == "ordered" and plain.variation_settings((6,)) is None
    assert not {"variation", "summation"} & set(plain.normalised())
    assert {"variation", "summation"} <= set(sweep.normalised())


def test_max_iterations_changes_the_fingerprint_only_when_not_the_default(tmp_path):
    # The fingerprint this sweep had before max_iterations and the answer
    # columns existed: its older outputs still resume.
    before = "29d4b56868d053750c4f9b6e972e639d2aa4cee77868d9e7758186979ad90efb"
    text = "seeds = [1, 2]\n[vary]\nip_Res = [6, 7]\n"
    plain, default = sweep_of(tmp_path, text), sweep_of(tmp_path, "max_iterations = 2000\n" + text)
    longer = sweep_of(tmp_path, "max_iterations = 5000\n" + text)
    assert plain.fingerprint() == default.fingerprint() == before
    assert (plain.max_iterations, longer.max_iterations) == (2000, 5000)
    assert "max_iterations" not in plain.normalised() and longer.normalised()["max_iterations"] == 5000
    assert longer.fingerprint() != before


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize("name", ["noise-study.toml", "variation-study.toml", "scaling-study.toml"])
def test_the_example_sweeps_stay_valid(name):
    sweep = read_sweep(EXAMPLES / name)
    assert len(sweep) >= 1000


def test_the_size_study_files_keep_their_rule():
    # One file per size: square, os_Spots = 2 (rows + cols - 2), exact sums above 100.
    for path in sorted((EXAMPLES / "size-study").glob("size-*.toml")):
        sweep = read_sweep(path)
        size = int(path.stem.split("-")[1])
        assert (sweep.rows, sweep.cols) == (size, size), path.name
        assert dict(sweep.parameters) == {"os_Spots": 2 * (2 * size - 2)}, path.name
        assert sweep.summation_of(()) == ("exact" if size > 100 else "ordered"), path.name


def test_a_request_file_as_wide_as_the_largest_network_within_a_bound_that_grows_with_it(tmp_path):
    from nnsim.sweepfile import request_plane
    rows, cols = 2, nnsim._nnsim.MAX_SIZE
    plane = np.random.default_rng(3).integers(0, 11, size=(rows, cols)).astype(float)
    (tmp_path / "wide.txt").write_text("".join(" ".join(f"{v:g}" for v in row) + "\n" for row in plane))
    sweep = sweep_of(tmp_path, f"rows = {rows}\ncols = {cols}\nseeds = [1]\n[request]\nfile = 'wide.txt'\n")
    assert np.array_equal(request_plane(sweep, 1), plane)
    # 600 bytes a value, well past what any value's text needs.
    (tmp_path / "padded.txt").write_text("".join(" ".join(f"{v:g}".rjust(600) for v in row) + "\n"
                                                 for row in plane))
    with pytest.raises(SweepError, match="bytes, too long for a network of"):
        read_sweep(write_sweep(tmp_path, f"rows = {rows}\ncols = {cols}\nseeds = [1]\n"
                                         "[request]\nfile = 'padded.txt'\n"))
