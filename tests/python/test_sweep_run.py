"""Sweeps run locally: workers, agreement with nn-batch, resume."""

import csv
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import nnsim
from nnsim import answer
from nnsim.sweepfile import random_plane, read_sweep

from sweep_support import (NN_SWEEP, batch_answers, batch_summary, environment, nn_sweep, run_nn_batch,
                           write_sweep)

SWEEPS = {
    "noise and resolution": """
        rows = 6
        cols = 6
        seeds = { first = 1, count = 3 }
        [request]
        value = 5.0
        [parameters]
        os_Spots = 20
        ip_MinusNoise = "-ip_PlusNoise"
        [vary]
        ip_PlusNoise = [0.0, 0.05]
        ip_Res = { start = 7, stop = 8, step = 1 }
        """,
    "request file, triangle, fixed iterations": """
        rows = 5
        cols = 3
        iterations = 40
        seeds = [3, 1]
        [request]
        file = "request.txt"
        triangle = true
        [vary]
        nn_Beta = { start = 0.01, stop = 0.05, step = 0.02 }
        """,
    "random requests, rectangular": """
        rows = 4
        cols = 7
        seeds = { first = 10, count = 4 }
        [request]
        random = { min = 1, max = 9, stages = 5, seed = 2 }
        [parameters]
        os_Spots = 18
        nn_Beta = 0.05
        [vary]
        ip_PlusNoise = [0.02, 0.1]
        """,
    "device variation and summation": """
        rows = 5
        cols = 4
        seeds = [2, 7]
        [request]
        random = { min = 0, max = 10, stages = 11 }
        [parameters]
        os_Spots = 14
        [variation]
        detector_gain_sd = 0.0
        [vary]
        vcsel_gain_sd = [0.0, 0.1]
        spot_sd = [0.0, 0.05]
        chip_seed = [3, 11]
        summation = ["ordered", "exact"]
        """,
    "sizes, with formulas": """
        seeds = [4, 9]
        [request]
        random = { min = 0, max = 10, stages = 11 }
        [parameters]
        os_Spots = "2 * (rows + cols - 2)"
        ip_MinusNoise = "-ip_PlusNoise / 2"
        nn_MinIter = "rows * cols / 2 - 1"
        [vary]
        rows = [3, 5]
        ip_PlusNoise = [0.02]
        cols = { start = 2, stop = 6, step = 4 }
        """,
}

def variation_on(variation):
    return variation is not None and ("noise_sd" in variation or any(
        value for key, value in variation.items() if key != "seed"))


def read_rows(path):
    with open(path, newline="") as stream:
        return list(csv.DictReader(stream))


@pytest.mark.parametrize("name", SWEEPS)
def test_one_and_two_workers_agree_with_nn_batch(tmp_path, name):
    (tmp_path / "request.txt").write_text("7 1 2\n3 8 1\n1 1 9\n4 4 4\n0 6 2\n")
    path = write_sweep(tmp_path, SWEEPS[name])
    for workers in (1, 2):
        done = nn_sweep(path, "-o", tmp_path / f"{workers}.csv", "--workers", workers)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "" and done.stderr == ""     # quiet off a terminal
    one, two = (tmp_path / "1.csv").read_bytes(), (tmp_path / "2.csv").read_bytes()
    assert one == two

    sweep = read_sweep(path)
    rows = read_rows(tmp_path / "1.csv")
    assert len(rows) == len(sweep)
    exact_with_chip = 0
    for index, row in enumerate(rows):
        values, seed = sweep.run(index)
        rows_, cols_ = sweep.shape_of(values)
        assert [row[name] for name in sweep.varied_names] == [repr(v) if isinstance(v, float)
                                                              else str(v) for v in values]
        assert int(row["seed"]) == seed
        request, request_file = sweep.request.get("value"), None
        if "plane" in sweep.request:
            request_file = tmp_path / "request.txt"
        if "random" in sweep.request:
            plane = random_plane(sweep.request["random"], seed, rows_, cols_)
            request_file = tmp_path / "random.txt"
            request_file.write_text("\n".join(" ".join(map(repr, line)) for line in plane.tolist()))
        variation, summation = sweep.variation_settings(values), sweep.summation_of(values)
        status, lines, message = run_nn_batch(rows_, cols_, sweep.settings(values), seed,
                                          request=request, request_file=request_file,
                                          triangle=sweep.request["triangle"],
                                          iterations=sweep.iterations, dump=True,
                                          variation=variation, summation=summation, answers=True)
        # The exact sums of a chip's weighted spots run like any other.
        exact_with_chip += summation == "exact" and variation_on(variation)
        assert status == 0, message
        iterations, converged = batch_summary(lines)
        assert (int(row["iterations"]), row["converged"]) == (iterations,
                                                               "true" if converged else "false")
        output = np.array([float(v) for v in lines[-10].split()[2:]]).reshape(rows_, cols_)
        won = answer.winners(output, 0.0, 5.0)
        assert int(row["winners"]) == won.sum()
        assert row["permutation"] == ("true" if answer.permutation(won) else "false")
        assert row["error"] == ""
        # The answers nn-batch follows through the same run.
        answers = batch_answers(lines)
        assert [row[key] for key in ("winners", "outcome", "answer_iteration", "assignment")] == [
            answers[key] for key in ("winners", "outcome", "answer_iteration", "assignment")]
        assert float(row["request_sum"]) == float(answers["request_sum"])
        assert row["assignment"] == answer.assignment(won)
        optimal = answer.permutation(won) and float(row["request_sum"]) == float(row["best_request_sum"])
        assert row["optimal"] == ("true" if optimal else "false")
        assert row["outcome"] == "converged" if converged else row["outcome"] in ("stuck", "moving")
    if sweep.has_variation:
        # Every chip differs from the plain model and from the other chips.
        assert exact_with_chip == len(sweep) * 6 // 16
        frame = nnsim.sweep(path, workers=1)
        assert str(frame.chip_seed.dtype) == "int64" and frame.summation.tolist()[:2] == ["ordered"] * 2
        plain = frame[(frame.vcsel_gain_sd == 0) & (frame.spot_sd == 0) & (frame.summation == "ordered")]
        varied = frame[(frame.vcsel_gain_sd != 0) & (frame.summation == "ordered")]
        assert (plain.iterations.to_numpy()[:2] == plain.iterations.to_numpy()[2:]).all()
        assert len(set(map(tuple, varied[["iterations", "request_sum"]].to_numpy()))) > len(varied) // 2
    if sweep.sizes_vary:
        # Every size ran, with the formula's values for it.
        assert {(int(row["rows"]), int(row["cols"])) for row in rows} == {(3, 2), (3, 6), (5, 2), (5, 6)}
        assert [sweep.settings(sweep.combination(k))["os_Spots"] for k in range(4)] == [6.0, 14.0, 10.0, 18.0]
        assert [sweep.settings(sweep.combination(k))["nn_MinIter"] for k in range(4)] == [2, 8, 4, 14]
        frame = nnsim.sweep(path, workers=1)
        assert str(frame.rows.dtype) == str(frame.cols.dtype) == "int64"


def test_the_noise_and_resolution_sweep_has_an_answer(tmp_path):
    # Without noise the uniform request never breaks its symmetry; with it
    # the array settles on a permutation worth the best sum.
    frame = nnsim.sweep(write_sweep(tmp_path, SWEEPS["noise and resolution"]), workers=1)
    quiet, noisy = frame[frame.ip_PlusNoise == 0.0], frame[frame.ip_PlusNoise == 0.05]
    assert not quiet.converged.any()
    assert noisy.converged.all() and noisy.permutation.all()
    assert (noisy.request_sum == noisy.best_request_sum).all()
    assert (frame.best_request_sum == 30.0).all()


def test_dataframe_holds_the_csv_values(tmp_path):
    content = dict(rows=4, cols=4, seeds=[4, 5], iterations=300,
                   request={"random": {"min": 0.0, "max": 1.0}},
                   parameters={"ip_MinusNoise": "-ip_PlusNoise", "os_Spots": 12},
                   vary={"ip_PlusNoise": [0.01, 0.03], "op_Res": [6, 8]})
    output = tmp_path / "out.csv"
    from_file = nnsim.sweep(output=output, workers=2, **content)
    in_memory = nnsim.sweep(workers=1, **content)
    assert from_file.equals(in_memory)
    assert list(from_file.columns) == ["ip_PlusNoise", "op_Res", "seed", "iterations", "converged",
                                       "error", "winners", "permutation", "request_sum",
                                       "best_request_sum", "outcome", "optimal", "answer_iteration",
                                       "assignment"]
    assert str(from_file.op_Res.dtype) == "int64" and str(from_file.converged.dtype) == "bool"
    for row, (_, frame_row) in zip(read_rows(output), from_file.iterrows()):
        for column in ("ip_PlusNoise", "request_sum", "best_request_sum"):
            assert float(row[column]) == frame_row[column]
            assert repr(frame_row[column]) == row[column]      # written so it reads back
    assert from_file.request_sum.map(lambda v: v != round(v, 6)).any()


def test_a_floating_point_error_is_a_row(tmp_path):
    path = write_sweep(tmp_path, """
        rows = 8
        cols = 8
        iterations = 100
        seeds = [1]
        [request]
        value = 5.0
        [parameters]
        nn_dt = 3.0
        [vary]
        nn_Bias = [1e307, 50.0]
        """)
    assert nn_sweep(path, "-o", tmp_path / "out.csv").returncode == 0
    failed, fine = read_rows(tmp_path / "out.csv")
    status, lines, message = run_nn_batch(8, 8, {"nn_dt": 3.0, "nn_Bias": 1e307}, 1, request=5.0,
                                      iterations=100)
    assert status == 1
    iterations, converged = batch_summary(lines)
    assert (int(failed["iterations"]), failed["converged"]) == (iterations,
                                                                "true" if converged else "false")
    assert message.strip() == f"nn-batch: {failed['error']}."
    assert failed["winners"] == failed["permutation"] == failed["request_sum"] == ""
    assert failed["optimal"] == failed["answer_iteration"] == failed["assignment"] == ""
    assert failed["outcome"] == "error"
    assert failed["best_request_sum"] == "40.0"
    assert fine["error"] == "" and fine["iterations"] == "100"
    assert fine["outcome"] == ("converged" if fine["converged"] == "true" else "moving")


SLOW = """
    rows = 16
    cols = 16
    iterations = 1000
    seeds = { first = 1, count = 200 }
    [request]
    random = { min = 0, max = 10, stages = 11 }
    [parameters]
    os_Spots = 60
    [vary]
    ip_PlusNoise = [0.01, 0.05]
    ip_Res = [6, 8]
    """


def rows_in(path):
    try:
        return path.read_bytes().count(b"\n") - 1
    except FileNotFoundError:
        return -1


@pytest.fixture(scope="module")
def slow_sweep(tmp_path_factory):
    """The sweep file and its output from one uninterrupted run."""
    directory = tmp_path_factory.mktemp("slow")
    path = write_sweep(directory, SLOW)
    reference = directory / "reference.csv"
    assert nn_sweep(path, "-o", reference, "--workers", "1").returncode == 0
    return path, reference


@pytest.mark.parametrize("workers", [1, 2])
def test_resume_after_a_kill(tmp_path, slow_sweep, workers):
    path, reference = slow_sweep
    total = len(read_sweep(path))

    output = tmp_path / "out.csv"
    process = subprocess.Popen([str(NN_SWEEP), str(path), "-o", str(output), "--workers",
                                str(workers)], env=environment(), start_new_session=True,
                               stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while rows_in(output) < total // 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    os.killpg(process.pid, signal.SIGKILL)      # the command and its workers
    process.wait()
    finished = rows_in(output)
    assert total // 4 <= finished < total
    written = output.read_bytes()
    assert reference.read_bytes().startswith(written)     # whole rows, in order

    # A line cut short by the kill, as a lost machine can leave it.
    with open(output, "ab") as stream:
        stream.write(reference.read_bytes()[len(written):][:17])
    done = nn_sweep(path, "-o", output, "--workers", workers)
    assert done.returncode == 0, done.stderr
    assert output.read_bytes() == reference.read_bytes()

    # Finished: running again changes nothing.
    assert nn_sweep(path, "-o", output).returncode == 0
    assert output.read_bytes() == reference.read_bytes()


def test_an_output_of_another_sweep_is_refused(tmp_path):
    path = write_sweep(tmp_path, "seeds = [1, 2]\n[vary]\nip_Res = [7, 8]\n")
    output = tmp_path / "out.csv"
    nnsim.sweep(path, output=output, workers=1)
    before = output.read_bytes()

    write_sweep(tmp_path, "seeds = [1, 2, 3]\n[vary]\nip_Res = [7, 8]\n")
    done = nn_sweep(path, "-o", output)
    assert done.returncode == 2
    assert "holds the results of a different sweep (changed: seeds)" in done.stderr
    assert output.read_bytes() == before

    stranger = tmp_path / "stranger.csv"
    stranger.write_text("a,b\n1,2\n")
    done = nn_sweep(path, "-o", stranger)
    assert done.returncode == 2 and "was not written by a sweep" in done.stderr
    assert stranger.read_text() == "a,b\n1,2\n"


def test_an_output_begun_before_the_answer_columns_resumes_with_its_columns(tmp_path):
    path = write_sweep(tmp_path, "rows = 4\ncols = 4\nseeds = [1, 2, 3]\n[request]\nvalue = 5.0\n"
                                 "[parameters]\nip_PlusNoise = 0.02\nip_MinusNoise = -0.02\n"
                                 "[vary]\nip_Res = [7, 8]\n")
    complete = tmp_path / "complete.csv"
    assert nn_sweep(path, "-o", complete).returncode == 0
    rows = list(csv.reader(complete.read_text().splitlines()))
    assert rows[0][-4:] == ["outcome", "optimal", "answer_iteration", "assignment"]
    assert all(row[-4] == "converged" and row[-3] == "true" for row in rows[1:])
    # The same output as an older sweep wrote it: the varied key and eight
    # result columns, cut short in the fourth row by a kill; its side file
    # is the same.
    older = "".join(",".join(row[:9]) + "\n" for row in rows)
    output = tmp_path / "older.csv"
    output.write_text(older[:older.index("\n", len(older) // 2) + 5])
    (tmp_path / "older.csv.sweep").write_bytes((tmp_path / "complete.csv.sweep").read_bytes())
    done = nn_sweep(path, "-o", output)
    assert done.returncode == 0, done.stderr
    assert output.read_text() == older

    # A header of neither column set is still refused.
    other = tmp_path / "other.csv"
    other.write_text(",".join(rows[0][:10]) + "\n")
    (tmp_path / "other.csv.sweep").write_bytes((tmp_path / "complete.csv.sweep").read_bytes())
    done = nn_sweep(path, "-o", other)
    assert done.returncode == 2 and "line 1 is not the header of this sweep" in done.stderr

# A side file as earlier versions wrote it, for the sweep of OLD_SWEEP.
OLD_SWEEP = """
    rows = 3
    cols = 3
    iterations = 5
    seeds = [1, 2, 3]
    [request]
    value = 5.0
    [parameters]
    ip_MinusNoise = "-ip_PlusNoise"
    """
OLD_SIDE = ('{"fingerprint": "1e1f4da9a8ba3d5023c39cd939a2feb4f5e12babd3617b606533a12fa8eb9776", '
            '"sweep": {"cols": 3, "columns": ["seed", "iterations", "converged", "error", "winners", '
            '"permutation", "request_sum", "best_request_sum"], "iterations": 5, "links": '
            '[["ip_MinusNoise", -1.0, "ip_PlusNoise"]], "parameters": [], "request": {"triangle": '
            'false, "value": 5.0}, "rows": 3, "seeds": [1, 2, 3], "vary": []}}\n')
# The fingerprint earlier versions gave the sweep of LONG_SWEEP, every seed listed.
LONG_SWEEP = "rows = 4\ncols = 4\niterations = 5\nseeds = { first = 0, count = 200000 }\n"
LONG_FINGERPRINT = "5abf02d983a2d651aeace802be3ddf27215c8d5a4b4a4a600807365a7f200247"


def test_side_files_stay_small_and_old_ones_are_resumed(tmp_path):
    from nnsim.sweeps import _Output
    # 10^8 seeds, or a long list of values: side files of a few hundred bytes.
    many_values = read_sweep(write_sweep(tmp_path, """
        seeds = { first = 0, count = 1000 }
        [vary]
        nn_Beta = { start = 0.01, stop = 0.9, step = 0.01 }
        """, name="values.toml"))
    _Output(tmp_path / "values.csv", many_values)._write_side()
    huge = read_sweep(write_sweep(tmp_path, "iterations = 10\nseeds = { first = 0, count = 100000000 }\n",
                                  name="huge.toml"))
    output = _Output(tmp_path / "huge.csv", huge)
    output._write_side()
    assert (tmp_path / "huge.csv.sweep").stat().st_size < 2048
    assert (tmp_path / "values.csv.sweep").stat().st_size < 2048
    (tmp_path / "huge.csv").write_text("")
    output._check_side()
    changed = read_sweep(write_sweep(tmp_path, LONG_SWEEP.replace("4\nit", "5\nit"), name="other.toml"))
    output.sweep = changed
    with pytest.raises(nnsim.SweepError, match=r"different sweep \(changed: .*seeds"):
        output._check_side()

    # An old side file of a short sweep resumes as before.
    path = write_sweep(tmp_path, OLD_SWEEP)
    fresh = tmp_path / "fresh.csv"
    assert nn_sweep(path, "-o", fresh, "--workers", 1).returncode == 0
    old = tmp_path / "old.csv"
    old.write_bytes(fresh.read_bytes().split(b"\n", 2)[0] + b"\n")    # the header only
    (tmp_path / "old.csv.sweep").write_text(OLD_SIDE)
    done = nn_sweep(path, "-o", old, "--workers", 1)
    assert done.returncode == 0, done.stderr
    assert old.read_bytes() == fresh.read_bytes()

    # An old side file listing 200,000 seeds: its fingerprint is read
    # from its start and matched against the listed seeds.
    long_sweep = read_sweep(write_sweep(tmp_path, LONG_SWEEP, name="long.toml"))
    assert long_sweep.listed_fingerprint() == LONG_FINGERPRINT != long_sweep.fingerprint()
    (tmp_path / "long.csv").write_text("")
    with open(tmp_path / "long.csv.sweep", "w") as stream:
        stream.write(f'{{"fingerprint": "{LONG_FINGERPRINT}", "sweep": {{"seeds": [')
        stream.write(", ".join(map(str, range(200_000))) + "]}}\n")
    _Output(tmp_path / "long.csv", long_sweep)._check_side()
    with pytest.raises(nnsim.SweepError, match="different sweep; remove it"):
        _Output(tmp_path / "long.csv", changed)._check_side()


NO_GUARD = """
import nnsim
print("top level")
frame = nnsim.sweep(rows=4, cols=4, iterations=20, seeds={"first": 1, "count": 40},
                    vary={"ip_Res": [6, 8]}, workers=2, progress=False)
print(len(frame), frame.iterations.sum())
"""


def test_workers_start_from_a_script_without_a_main_guard(tmp_path):
    script = tmp_path / "study.py"
    script.write_text(NO_GUARD)
    outputs = []
    for command in (["/usr/bin/python3", str(script)], ["/usr/bin/python3", "-c", NO_GUARD]):
        done = subprocess.run(command, capture_output=True, text=True, env=environment(),
                              cwd=tmp_path, timeout=300)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("top level\n80 ") and done.stdout.count("top level") == 1
        outputs.append(done.stdout)
    assert outputs[0] == outputs[1]


def test_dry_run_describes_times_and_writes_nothing(tmp_path):
    path = write_sweep(tmp_path, """
        seeds = { first = 5, count = 3 }
        iterations = 30
        [parameters]
        os_Spots = "2 * (rows + cols - 2)"
        [vary]
        rows = { start = 4, stop = 12, step = 4 }
        cols = [6, 3]
        """)
    before = sorted(os.listdir(tmp_path))
    for extra in ([], ["-o", tmp_path / "out.csv"]):
        done = nn_sweep("--dry-run", path, *extra)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert lines[:4] == [f"{path}: 18 runs (6 combinations x 3 seeds)", "  rows: 3 values (4 to 12)",
                             "  cols: 2 values (6 to 3)", "  seeds: 3 (5 to 7)"]
        assert lines[4].startswith("estimated CPU time: ") and "from 18 timed runs" in lines[4]
        assert sorted(os.listdir(tmp_path)) == before
    done = nn_sweep("--dry-run", tmp_path / "missing.toml")
    assert done.returncode == 2 and "cannot read sweep file" in done.stderr


def test_a_notebook_runs_workers_and_shows_progress(tmp_path, monkeypatch):
    nbclient = pytest.importorskip("nbclient")
    nbformat = pytest.importorskip("nbformat")
    pytest.importorskip("ipykernel")
    for name, value in environment().items():
        monkeypatch.setenv(name, value)     # the kernel finds the package as the tests do
    notebook = nbformat.v4.new_notebook()
    notebook.cells = [nbformat.v4.new_code_cell(
        "import nnsim\n"
        "frame = nnsim.sweep(cols=4, iterations=30, seeds={'first': 1, 'count': 30},\n"
        "                    vary={'rows': [4, 6]}, workers=2)\n"
        "print(len(frame), frame.rows.tolist()[::30])")]
    nbclient.NotebookClient(notebook, timeout=300, kernel_name="python3",
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
    streams = {}
    for output in notebook.cells[0].outputs:
        streams[output.get("name")] = streams.get(output.get("name"), "") + output.get("text", "")
    assert streams.get("stdout") == "60 [4, 6]\n", notebook.cells[0].outputs
    assert "60/60" in streams.get("stderr", "") and "Warning" not in streams["stderr"]


def test_progress_shows_in_a_notebook(monkeypatch):
    import types
    from nnsim.sweeps import _interactive
    kernel = types.SimpleNamespace(config={"IPKernelApp": {}})
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: kernel))
    assert _interactive()
    kernel.config = {}       # a terminal IPython: standard error decides, captured here
    assert not _interactive()
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: None))
    assert not _interactive()


def test_gaussian_noise_drawn_by_an_older_generator_is_not_resumed(tmp_path):
    """An output begun before the input noise came from the ziggurat holds
    other draws: resuming it would mix two generators in one table."""
    path = write_sweep(tmp_path, "seeds = [1, 2]\n[variation]\nnoise_sd = 0.01\n[vary]\nip_Res = [7, 8]\n")
    output = tmp_path / "out.csv"
    nnsim.sweep(path, output=output, workers=1)
    side = tmp_path / "out.csv.sweep"
    recorded = json.loads(side.read_text())
    assert recorded["sweep"]["input_noise"] == "ziggurat"

    # The side file as the older build wrote it: no generator named.
    del recorded["sweep"]["input_noise"]
    text = json.dumps(recorded["sweep"], sort_keys=True, separators=(",", ":"))
    recorded["fingerprint"] = hashlib.sha256(text.encode()).hexdigest()
    side.write_text(json.dumps(recorded, sort_keys=True) + "\n")
    before = output.read_bytes()
    done = nn_sweep(path, "-o", output)
    assert done.returncode == 2
    assert "holds the results of a different sweep (changed: input_noise)" in done.stderr
    assert output.read_bytes() == before


def test_a_variation_sweep_resumes_and_knows_its_chip(tmp_path):
    text = """
        rows = 4
        cols = 4
        seeds = [1, 2, 3]
        [request]
        random = { min = 0, max = 10, stages = 11 }
        [variation]
        detector_offset_sd = {offset}
        [vary]
        vcsel_gain_sd = [0.0, 0.05]
        chip_seed = [1, 2]
        summation = ["ordered", "exact"]
        """
    path = write_sweep(tmp_path, text.replace("{offset}", "0.0"))
    reference, output = tmp_path / "reference.csv", tmp_path / "out.csv"
    for name in (reference, output):
        assert nn_sweep(path, "-o", name, "--workers", "1").returncode == 0
    complete = reference.read_bytes()
    assert output.read_bytes() == complete
    header = complete.split(b"\n")[0]
    assert header == (b"vcsel_gain_sd,chip_seed,summation,seed,iterations,converged,error,winners,"
                      b"permutation,request_sum,best_request_sum,outcome,optimal,answer_iteration,assignment")

    # Cut in the middle of a row, as a kill leaves it: the rest is run again.
    with open(output, "r+b") as stream:
        stream.truncate(len(complete) * 3 // 5)
    done = nn_sweep(path, "-o", output, "--workers", "2")
    assert done.returncode == 0, done.stderr
    assert output.read_bytes() == complete

    # Another chip or another summation is another sweep.
    chip = text.replace("{offset}", "0.001")
    summation = text.replace("{offset}", "0.0").replace('summation = ["ordered", "exact"]',
                                                        'detector_gain_sd = [0.0]')
    for changed, what in ((chip, "variation"), ("summation = 'exact'\n" + summation, "summation")):
        write_sweep(tmp_path, changed)
        done = nn_sweep(path, "-o", output)
        assert done.returncode == 2
        assert "holds the results of a different sweep (changed: " in done.stderr, done.stderr
        assert what in done.stderr.split("(changed: ")[1].split(")")[0].split(", ")
        assert output.read_bytes() == complete


def _group(pgid):
    """The processes still alive in process group pgid."""
    alive = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stream:
                fields = stream.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            alive.append(int(entry))
    return alive


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM])
def test_workers_end_with_the_command(tmp_path, slow_sweep, how):
    """Killing the command alone leaves none of its processes (workers,
    resource tracker); SIGTERM is an interrupt that keeps the rows."""
    path, reference = slow_sweep
    output = tmp_path / "out.csv"
    process = subprocess.Popen([str(NN_SWEEP), str(path), "-o", str(output), "--workers", "2"],
                               env=environment(), start_new_session=True, stderr=subprocess.PIPE,
                               text=True)
    try:
        # The first rows come from the command itself while its worker starts.
        deadline = time.monotonic() + 60
        while (rows_in(output) < 1 or len(_group(process.pid)) < 3) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(_group(process.pid)) >= 3    # the command, a worker, the resource tracker
        process.send_signal(how)
        _, errors = process.communicate(timeout=30)
        deadline = time.monotonic() + 20
        while _group(process.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert _group(process.pid) == []
    finally:
        if _group(process.pid):
            os.killpg(process.pid, signal.SIGKILL)
    if how == signal.SIGTERM:
        assert process.returncode == 143, errors
        assert f"terminated; the finished rows are in {output}" in errors
        assert reference.read_bytes().startswith(output.read_bytes())


def test_a_second_sweep_on_a_running_output_is_refused(tmp_path, slow_sweep):
    path, reference = slow_sweep
    output = tmp_path / "out.csv"
    first = subprocess.Popen([str(NN_SWEEP), str(path), "-o", str(output), "--workers", "1"],
                             env=environment(), start_new_session=True, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while rows_in(output) < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        second = nn_sweep(path, "-o", output, "--workers", "1")
        assert second.returncode == 2, second.stderr
        assert (f"{output} is being written by another sweep (nn-sweep process {first.pid} "
                in second.stderr), second.stderr
    finally:
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
    # The lock went with the first sweep, and the file is resumed.
    done = nn_sweep(path, "-o", output, "--workers", "2")
    assert done.returncode == 0, done.stderr
    assert output.read_bytes() == reference.read_bytes()


@pytest.mark.parametrize("limit, named", [(200, "out.csv.sweep"), (4000, "out.csv")])
def test_a_full_disk_names_the_file_and_keeps_the_rows(tmp_path, limit, named):
    """The file size limit stands in for a full disk: the side file or the
    output cannot grow."""
    import resource
    path = write_sweep(tmp_path, "seeds = { first = 1, count = 200 }\n[vary]\nip_Res = [7, 8]\n")
    output = tmp_path / "out.csv"
    done = subprocess.run([str(NN_SWEEP), str(path), "-o", str(output), "--workers", "1"],
                          env=environment(), capture_output=True, text=True,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert done.returncode == 1, done.stderr
    assert f"cannot write '{tmp_path / named}': File too large" in done.stderr
    assert not [name for name in os.listdir(tmp_path) if name.endswith((".new", ".lock"))]
    assert nn_sweep(path, "-o", output, "--workers", "1").returncode == 0
    assert rows_in(output) == 400


def test_closed_standard_error_changes_only_the_messages(tmp_path):
    path = write_sweep(tmp_path, "seeds = [1, 2]\n[vary]\nip_Res = [7, 8]\n")
    bad = write_sweep(tmp_path, "seeds = [1]\n[vary]\nip_Nois = [1]\n", name="bad.toml")
    for sweep_file, status in ((path, 0), (bad, 2)):
        done = subprocess.run([str(NN_SWEEP), str(sweep_file), "-o", str(tmp_path / "out.csv")],
                              env=environment(), capture_output=False, stdout=subprocess.PIPE,
                              preexec_fn=lambda: os.close(2))
        assert done.returncode == status and done.stdout == b""
    assert rows_in(tmp_path / "out.csv") == 4


def test_a_sweep_runs_to_its_max_iterations():
    # nn_MinIter keeps these from converging before iteration 3000.
    content = dict(rows=6, cols=6, seeds=[1], request={"value": 10.0}, parameters={"nn_MinIter": 3000},
                   vary={"ip_Res": [8]})
    short, longer = nnsim.sweep(workers=1, **content), nnsim.sweep(workers=1, max_iterations=5000, **content)
    assert (short.iterations[0], short.converged[0], short.outcome[0]) == (2000, False, "stuck")
    assert (longer.iterations[0], longer.converged[0], longer.outcome[0]) == (3001, True, "converged")
    assert longer.optimal[0] and longer.assignment[0] == short.assignment[0]
