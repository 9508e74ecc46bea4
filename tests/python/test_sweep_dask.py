"""The same sweep on a real Dask scheduler with two workers on 127.0.0.1."""

import os
import signal
import socket
import subprocess
import sys
import time
import weakref
from collections import Counter
from pathlib import Path

import pytest

from sweep_support import NN_SWEEP, ExecutionLog, environment, nn_sweep, write_sweep

distributed = pytest.importorskip("distributed")
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

SWEEP = """
    rows = 16
    cols = 16
    iterations = 1200
    seeds = { first = 1, count = 40 }
    [request]
    random = { min = 0, max = 10, stages = 11, seed = 5 }
    [parameters]
    os_Spots = 60
    ip_MinusNoise = "-ip_PlusNoise"
    [vary]
    ip_PlusNoise = [0.01, 0.05]
    ip_Res = [6, 8]
    """


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(*command, log):
    # Started here, the workers import ExecutionLog from sweep_support.
    return subprocess.Popen([sys.executable, "-m", *command], env=environment(),
                            cwd=Path(__file__).parent, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


@pytest.fixture
def cluster(tmp_path):
    """A scheduler and two single-threaded workers, without nannies so that
    a killed worker stays dead: (address, workers, scheduler)."""
    address = f"tcp://127.0.0.1:{free_port()}"
    log = open(tmp_path / "cluster.log", "wb")
    processes = [start("distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                       "--port", address.rsplit(":", 1)[1], "--dashboard-address", ":0",
                       "--no-show", log=log)]
    try:
        for _ in range(2):
            processes.append(start("distributed.cli.dask_worker", address, "--host", "127.0.0.1",
                                   "--nthreads", "1", "--no-nanny", "--dashboard-address", ":0",
                                   log=log))
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(2, timeout=60)
        yield address, processes[1:], processes[0]
    finally:
        for process in reversed(processes):
            stop(process)
        log.close()


def executions(log):
    """{chunk start: times its task ran} from an ExecutionLog."""
    keys = log.read_text().split() if log.exists() else []
    return Counter(int(key.rsplit("-", 1)[1]) for key in keys if key.rsplit("-", 1)[1].isdigit())


def test_dask_gives_the_local_csv_and_reruns_only_unwritten_chunks_when_a_worker_dies(
        tmp_path, cluster):
    address, workers, _ = cluster
    path = write_sweep(tmp_path, SWEEP)
    local = tmp_path / "local.csv"
    assert nn_sweep(path, "-o", local, "--workers", "2").returncode == 0
    total = local.read_bytes().count(b"\n") - 1

    on_cluster = tmp_path / "dask.csv"
    done = nn_sweep(path, "-o", on_cluster, "--scheduler", address)
    assert done.returncode == 0, done.stderr
    assert on_cluster.read_bytes() == local.read_bytes()

    # Again, and one worker is killed while it runs its tasks: only the
    # chunks whose rows were not written yet may run again.
    log = tmp_path / "executions.log"
    with distributed.Client(address, timeout=30) as client:
        client.register_worker_plugin(ExecutionLog(log))
    again = tmp_path / "dask-kill.csv"
    command = [str(NN_SWEEP), str(path), "-o", str(again), "--scheduler", address]
    process = subprocess.Popen(command, env=environment(), stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while (not again.exists() or again.read_bytes().count(b"\n") < total // 3) \
            and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process.poll() is None, "the sweep ended before a worker could be killed"
    written = again.read_bytes().count(b"\n") - 1
    os.kill(workers[0].pid, signal.SIGKILL)
    workers[0].wait()
    _, errors = process.communicate(timeout=240)
    assert process.returncode == 0, errors
    assert again.read_bytes() == local.read_bytes()
    ran = executions(log)
    starts = sorted(ran) + [total]
    stops = dict(zip(starts, starts[1:]))
    # Every run ran (the probe's first runs in the client), ...
    assert starts[0] > 0 and all(stop > start for start, stop in stops.items())
    rerun = [start for start, count in ran.items() if count > 1]
    # ... and no chunk whose rows were in the file when the worker died ran again.
    assert all(stops[start] > written for start in rerun), (written, sorted(ran.items()))


def test_rows_held_back_by_a_slow_chunk_stay_within_the_window(tmp_path, monkeypatch):
    """What a killed command loses: the chunks out and the rows waiting for
    an earlier chunk, together at most the window."""
    import threading
    from distributed import LocalCluster
    import nnsim
    from nnsim import sweeps
    path = write_sweep(tmp_path, LONG_SWEEP)
    local = tmp_path / "local.csv"
    assert nn_sweep(path, "-o", local, "--workers", "2").returncode == 0

    monkeypatch.setattr(sweeps, "MAX_CHUNK", 5)
    real, lock, release = sweeps._timed_chunk, threading.Lock(), threading.Event()
    held, ran = [], []

    def timed(sweep, start, stop):
        with lock:
            hold = start >= 50 and not held
            if hold:
                held.append(start)
        if hold:
            release.wait(120)
        with lock:
            ran.append(start)
        return real(sweep, start, stop)

    monkeypatch.setattr(sweeps, "_timed_chunk", timed)
    # Two single-threaded workers in this process, so that they run the
    # patched chunk; they speak TCP on 127.0.0.1 all the same.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp://",
                      host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        done = []
        sweeping = threading.Thread(target=lambda: done.append(
            nnsim.sweep(path, output=tmp_path / "dask.csv", client=client, progress=False)))
        sweeping.start()
        try:
            # Until the other worker has nothing left to run.
            deadline, seen = time.monotonic() + 120, -1
            while time.monotonic() < deadline and (not held or len(ran) != seen):
                seen = len(ran)
                time.sleep(1.0)
            with lock:
                after = [start for start in ran if held and start > held[0]]
        finally:
            release.set()
            sweeping.join(240)
        assert done, "the sweep did not end"
    # The held chunk is one of the window's.
    assert held and len(after) <= sweeps.WINDOW_PER_WORKER * 2 - 1, (held, sorted(after))
    assert (tmp_path / "dask.csv").read_bytes() == local.read_bytes()


@pytest.mark.parametrize("max_chunk, seconds", [(1, 1.0), (7, 0.001), (50_000, 1.0)])
def test_every_chunking_gives_the_local_csv_with_a_bounded_window(
        tmp_path, cluster, monkeypatch, max_chunk, seconds):
    import nnsim
    from nnsim import sweeps
    address, _, _ = cluster
    path = write_sweep(tmp_path, SWEEP)
    local = tmp_path / "local.csv"
    assert nn_sweep(path, "-o", local, "--workers", "1").returncode == 0

    monkeypatch.setattr(sweeps, "MAX_CHUNK", max_chunk)
    monkeypatch.setattr(sweeps, "CLUSTER_CHUNK_SECONDS", seconds)
    monkeypatch.setattr(sweeps, "CHUNK_SECONDS", seconds)
    with distributed.Client(address, timeout=30) as client:
        # The futures alive in this process: each leaves when its last
        # reference goes, which is when the cluster is told to forget it.
        alive, peak = [0], [0]

        def count(future):
            alive[0] += 1
            peak[0] = max(peak[0], alive[0])
            weakref.finalize(future, lambda: alive.__setitem__(0, alive[0] - 1))

        def counted(call, each):
            def calling(*arguments, **options):
                made = call(*arguments, **options)
                for future in (made if each else [made]):
                    count(future)
                return made
            return calling

        monkeypatch.setattr(client, "submit", counted(client.submit, each=False))
        monkeypatch.setattr(client, "map", counted(client.map, each=True))
        nnsim.sweep(path, output=tmp_path / "dask.csv", client=client)
        # The chunks' tasks in the window, and the sweep's own.
        assert 2 <= peak[0] <= sweeps.WINDOW_PER_WORKER * 2 + 1
    assert (tmp_path / "dask.csv").read_bytes() == local.read_bytes()
    nnsim.sweep(path, output=tmp_path / "two.csv", workers=2)
    assert (tmp_path / "two.csv").read_bytes() == local.read_bytes()


def test_a_chunk_travels_as_one_text_unless_a_field_holds_a_line_break(monkeypatch):
    from nnsim import sweeps
    lines = ["1,2\n", "3,4\n", '5,"an error\nin two lines"\n']
    monkeypatch.setattr(sweeps, "_timed_chunk", lambda sweep, start, stop: (0.5, lines[start:stop]))
    _, text = sweeps._cluster_chunk(None, 0, 2)
    assert isinstance(text, sweeps._Lines) and len(text) == 2 and list(text) == lines[:2]
    # Split at its line breaks, the last row would count as two.
    assert sweeps._cluster_chunk(None, 0, 3) == (0.5, lines)


def test_python_client_argument(tmp_path, cluster):
    import nnsim
    address, _, _ = cluster
    content = dict(rows=6, cols=6, seeds=[1, 2, 3], request={"value": 5.0},
                   parameters={"os_Spots": 20}, vary={"ip_PlusNoise": [0.02, 0.05]})
    # Device variation and the summation mode reach the workers too.
    chips = dict(rows=5, cols=5, seeds=[1, 2], request={"random": {"min": 0, "max": 10}},
                 variation={"detector_gain_sd": 0.02},
                 vary={"spot_sd": [0.0, 0.05], "chip_seed": [4, 5], "summation": ["ordered", "exact"]})
    with distributed.Client(address, timeout=30) as client:
        on_cluster = nnsim.sweep(client=client, **content)
        chips_on_cluster = nnsim.sweep(client=client, **chips)
    assert on_cluster.equals(nnsim.sweep(workers=1, **content))
    assert chips_on_cluster.equals(nnsim.sweep(workers=1, **chips))
    # Every run ran, the exact sums of the chips' weighted spots as well.
    assert (chips_on_cluster.error == "").all() and (chips_on_cluster.iterations > 0).all()
    assert chips_on_cluster[chips_on_cluster.summation == "ordered"].converged.all()


def test_a_dry_run_on_a_cluster_divides_the_estimate_among_its_worker_threads(tmp_path, cluster):
    address, _, _ = cluster
    path = write_sweep(tmp_path, SWEEP)
    done = nn_sweep("--dry-run", path, "--scheduler", address)
    assert done.returncode == 0, done.stderr
    assert f"on the 2 worker threads of the Dask cluster at {address})" in done.stdout
    assert sorted(os.listdir(tmp_path)) == ["cluster.log", "sweep.toml"]
    done = nn_sweep("--dry-run", path, "--scheduler", f"tcp://127.0.0.1:{free_port()}")
    assert done.returncode == 2 and "cannot reach the Dask scheduler" in done.stderr


def test_a_scheduler_without_workers_is_an_error_not_a_wait(tmp_path):
    from nnsim.sweeps import SweepError, connect
    address = f"tcp://127.0.0.1:{free_port()}"
    with open(tmp_path / "scheduler.log", "wb") as log:
        scheduler = start("distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                          "--port", address.rsplit(":", 1)[1], "--dashboard-address", ":0",
                          "--no-show", log=log)
        try:
            with distributed.Client(address, timeout=30):
                pass   # the scheduler answers
            started = time.monotonic()
            with pytest.raises(SweepError, match="no worker has joined the Dask scheduler at "
                                                 + address + " within 2 s"):
                connect(address, worker_timeout=2)
            # Seconds, not for ever: the bound is loose so that a busy machine
            # cannot fail it.
            assert time.monotonic() - started < 60
        finally:
            stop(scheduler)


def test_a_worker_that_cannot_import_nnsim_is_found_before_any_task(tmp_path):
    address = f"tcp://127.0.0.1:{free_port()}"
    elsewhere = {key: value for key, value in environment().items() if key != "PYTHONPATH"}
    with open(tmp_path / "cluster.log", "wb") as log:
        processes = [start("distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                           "--port", address.rsplit(":", 1)[1], "--dashboard-address", ":0",
                           "--no-show", log=log)]
        try:
            # A worker without the package on its path (and in a directory without it).
            processes.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--host", "127.0.0.1",
                 "--nthreads", "1", "--no-nanny", "--dashboard-address", ":0"],
                env=elsewhere, cwd=tmp_path, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True))
            with distributed.Client(address, timeout=30) as client:
                client.wait_for_workers(1, timeout=60)
            path = write_sweep(tmp_path, "rows = 4\ncols = 4\nseeds = [1, 2]\n")
            output = tmp_path / "out.csv"
            done = nn_sweep(path, "-o", output, "--scheduler", address, timeout=240)
            assert done.returncode == 2, done.stderr
            assert "1 of 1 Dask workers cannot import nnsim" in done.stderr
            assert "No module named 'nnsim'" in done.stderr and "PYTHONPATH" in done.stderr
            assert "run the same command again" not in done.stderr
            assert not output.exists()
        finally:
            for process in reversed(processes):
                stop(process)


LONG_SWEEP = """
    rows = 16
    cols = 16
    iterations = 2000
    seeds = { first = 1, count = 2000 }
    [request]
    random = { min = 0, max = 10, stages = 11, seed = 5 }
    [parameters]
    os_Spots = 60
    """


def _sweep_until_rows(tmp_path, address, *options):
    """Starts a long sweep on the cluster; returns it once rows are written."""
    path = write_sweep(tmp_path, LONG_SWEEP)
    output = tmp_path / "out.csv"
    process = subprocess.Popen([str(NN_SWEEP), str(path), "-o", str(output), "--scheduler", address,
                                *options], env=environment(), stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while (not output.exists() or output.read_bytes().count(b"\n") < 3) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process.poll() is None, process.communicate()[1]
    return process, path, output


@pytest.mark.parametrize("lose", ["workers", "scheduler"])
def test_a_cluster_that_loses_its_workers_or_scheduler_stops_the_sweep(tmp_path, cluster, lose):
    address, workers, scheduler = cluster
    process, path, output = _sweep_until_rows(tmp_path, address, "--worker-timeout", "2")
    for victim in (workers if lose == "workers" else [scheduler]):
        stop(victim)
    lost = time.monotonic()
    # The sweep stops on its own in seconds (the worker timeout, or the
    # client's connection timeout for a lost scheduler): the bounds only
    # tell that from waiting for ever, loosely enough for a busy machine.
    _, errors = process.communicate(timeout=180)
    assert time.monotonic() - lost < 120, errors
    assert process.returncode == 1, errors
    expected = ("has had no worker for 2 s" if lose == "workers"
                else f"lost the connection to the Dask scheduler at {address}")
    assert expected in errors and f"the finished rows are in {output}" in errors, errors
    # The file holds the first runs, as a local sweep of as many seeds writes
    # them: the same command resumes it.
    written = output.read_bytes()
    finished = written.count(b"\n") - 1
    assert 0 < finished < 2000
    prefix = write_sweep(tmp_path, LONG_SWEEP.replace("count = 2000", f"count = {finished}"),
                         name="prefix.toml")
    assert nn_sweep(prefix, "-o", tmp_path / "prefix.csv", "--workers", "2").returncode == 0
    assert written == (tmp_path / "prefix.csv").read_bytes()
