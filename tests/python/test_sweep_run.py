"""Sweeps run locally: workers, agreement with nn-batch, resume."""

import csv
import hashlib
import json
import os
import signal
import subprocess
import time

import numpy as np
import pytest

import nnsim
from nnsim import answer
from nnsim.sweepfile import random_plane, read_sweep

from sweep_support import (NN_SWEEP, batch_summary, environment, nn_sweep, run_nn_batch,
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
        assert [row[name] for name in sweep.varied_names] == [repr(v) if isinstance(v, float)
                                                              else str(v) for v in values]
        assert int(row["seed"]) == seed
        request, request_file = sweep.request.get("value"), None
        if "plane" in sweep.request:
            request_file = tmp_path / "request.txt"
        if "random" in sweep.request:
            plane = random_plane(sweep.request["random"], seed, sweep.rows, sweep.cols)
            request_file = tmp_path / "random.txt"
            request_file.write_text("\n".join(" ".join(map(repr, line)) for line in plane.tolist()))
        variation, summation = sweep.variation_settings(values), sweep.summation_of(values)
        status, lines, message = run_nn_batch(sweep.rows, sweep.cols, sweep.settings(values), seed,
                                          request=request, request_file=request_file,
                                          triangle=sweep.request["triangle"],
                                          iterations=sweep.iterations, dump=True,
                                          variation=variation, summation=summation)
        # The exact sums of a chip's weighted spots run like any other.
        exact_with_chip += summation == "exact" and variation_on(variation)
        assert status == 0, message
        iterations, converged = batch_summary(lines)
        assert (int(row["iterations"]), row["converged"]) == (iterations,
                                                               "true" if converged else "false")
        output = np.array([float(v) for v in lines[-4].split()[2:]]).reshape(sweep.rows, sweep.cols)
        won = answer.winners(output, 0.0, 5.0)
        assert int(row["winners"]) == won.sum()
        assert row["permutation"] == ("true" if answer.permutation(won) else "false")
        assert row["error"] == ""
    if sweep.has_variation:
        # Every chip differs from the plain model and from the other chips.
        assert exact_with_chip == len(sweep) * 6 // 16
        frame = nnsim.sweep(path, workers=1)
        assert str(frame.chip_seed.dtype) == "int64" and frame.summation.tolist()[:2] == ["ordered"] * 2
        plain = frame[(frame.vcsel_gain_sd == 0) & (frame.spot_sd == 0) & (frame.summation == "ordered")]
        varied = frame[(frame.vcsel_gain_sd != 0) & (frame.summation == "ordered")]
        assert (plain.iterations.to_numpy()[:2] == plain.iterations.to_numpy()[2:]).all()
        assert len(set(map(tuple, varied[["iterations", "request_sum"]].to_numpy()))) > len(varied) // 2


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
                                       "best_request_sum"]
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
    assert failed["best_request_sum"] == "40.0"
    assert fine["error"] == "" and fine["iterations"] == "100"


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
                      b"permutation,request_sum,best_request_sum")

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
