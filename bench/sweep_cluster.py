#!/usr/bin/python3
"""What a sweep costs the tool itself on a Dask cluster: a scheduler and
WORKERS single-threaded workers on 127.0.0.1 run a seed-only sweep of tiny
runs (2 x 2, one iteration), so that the scheduler's and the client's own
work shows.

    /usr/bin/python3 bench/sweep_cluster.py [BUILD_DIR] [--runs N] [--workers W] [--kill]
                                            [--chunk-runs N] [--no-local]

Prints the scheduler's and the client's peak memory (RSS, sampled every
0.1 s) and CPU time per task, the time to the first row in the CSV, the
tasks and their re-runs, and whether the CSV is byte for byte the one
`nn-sweep --workers 2` writes on this machine. With --kill a quarter of the
workers are killed (SIGKILL, no nanny to restart them) once 40 % of the rows
are written, and the re-runs of chunks whose rows were already written are
counted (there should be none). With --chunk-runs the command's chunks
hold at most N runs (its MAX_CHUNK, set before it starts): runs this cheap
otherwise make chunks of thousands of runs and a few dozen tasks, in which
the cost of each row hides the cost of each task.
"""

import argparse
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import psutil

TESTS = Path(__file__).resolve().parents[1] / "tests" / "python"
sys.path.insert(0, str(TESTS))
from sweep_support import ExecutionLog  # noqa: E402  (the workers import it too)

SWEEP = """\
rows = 2
cols = 2
iterations = 1
seeds = {{ first = 1, count = {count} }}
"""


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=Path(__file__).resolve().parents[1] / "build")
    parser.add_argument("--runs", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--kill", action="store_true",
                        help="kill a quarter of the workers at 40 %% of the rows")
    parser.add_argument("--chunk-runs", type=int, metavar="N",
                        help="at most N runs per chunk (default: as the command sizes them)")
    parser.add_argument("--no-local", action="store_true",
                        help="skip the local sweep the CSV is compared with")
    return parser.parse_args()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def lines_in(path):
    try:
        with open(path, "rb") as stream:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: stream.read(1 << 20), b""))
    except FileNotFoundError:
        return 0


def cpu(process):
    times = process.cpu_times()
    return times.user + times.system


def main():
    arguments = parse_arguments()
    build = Path(arguments.build).resolve()
    env = dict(os.environ, PYTHONPATH=f"{build / 'python'}{os.pathsep}{TESTS}")
    sys.path.insert(0, str(build / "python"))
    import distributed

    work = Path(tempfile.mkdtemp(prefix="sweep-cluster-"))
    sweep_file = work / "tiny.toml"
    sweep_file.write_text(SWEEP.format(count=arguments.runs))
    nn_sweep = [str(build / "bin" / "nn-sweep")]
    if arguments.chunk_runs:
        nn_sweep = [sys.executable, "-c", "import sys; from nnsim import sweeps; "
                    f"sweeps.MAX_CHUNK = {arguments.chunk_runs}; sys.exit(sweeps.main())"]
    log = open(work / "cluster.log", "wb")
    address = f"tcp://127.0.0.1:{free_port()}"

    def start(*command):
        return subprocess.Popen([sys.executable, "-m", *command], env=env, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)

    scheduler = start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port",
                      address.rsplit(":", 1)[1], "--dashboard-address", ":0", "--no-show")
    workers = []
    try:
        for _ in range(arguments.workers):
            workers.append(start("distributed.cli.dask_worker", address, "--host", "127.0.0.1",
                                 "--nthreads", "1", "--no-nanny", "--dashboard-address", ":0"))
        executions = work / "executions.log"
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(arguments.workers, timeout=300)
            client.register_worker_plugin(ExecutionLog(executions))
        scheduler_process = psutil.Process(scheduler.pid)
        # The client's fixed cost (starting Python, importing Dask, connecting,
        # the first runs timed here): a sweep of one run sends no task.
        one = work / "one.toml"
        one.write_text(SWEEP.format(count=1))
        subprocess.run([*nn_sweep, str(one), "-o", str(work / "one.csv"), "--scheduler", address],
                       env=env, check=True)
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        fixed_cpu = usage.ru_utime + usage.ru_stime
        # The scheduler's own upkeep (heartbeats, bookkeeping) with no task.
        idle_cpu = cpu(scheduler_process)
        time.sleep(10)
        idle_rate = (cpu(scheduler_process) - idle_cpu) / 10
        scheduler_cpu = cpu(scheduler_process)
        output = work / "cluster.csv"
        started = time.monotonic()
        client_process = subprocess.Popen([*nn_sweep, str(sweep_file), "-o", str(output),
                                           "--scheduler", address], env=env)
        watched = psutil.Process(client_process.pid)
        peak = {"scheduler": 0, "client": 0}
        first_row = killed_at = started_cpu = None
        while client_process.poll() is None:
            for name, process in (("scheduler", scheduler_process), ("client", watched)):
                try:
                    peak[name] = max(peak[name], process.memory_info().rss)
                except psutil.Error:
                    pass
            if first_row is None or (arguments.kill and killed_at is None):
                written = lines_in(output) - 1
                if first_row is None and written >= 1:
                    first_row = time.monotonic() - started
                    # Past its start: Python, Dask, the connection, the
                    # sweep's fingerprint (a million seeds' worth), the
                    # first runs timed one by one.
                    try:
                        started_cpu = cpu(watched)
                    except psutil.Error:
                        started_cpu = None
                if arguments.kill and killed_at is None and written >= 0.4 * arguments.runs:
                    killed_at = written
                    for worker in workers[:arguments.workers // 4]:
                        os.killpg(worker.pid, signal.SIGKILL)
            time.sleep(0.1)
        wall = time.monotonic() - started
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        client_cpu = usage.ru_utime + usage.ru_stime - fixed_cpu   # the sweep's command alone
        scheduler_cpu = cpu(scheduler_process) - scheduler_cpu
        if client_process.returncode != 0:
            sys.exit(f"nn-sweep failed with status {client_process.returncode}")
    finally:
        for process in [*workers, scheduler]:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        log.close()

    keys = [key.rsplit("-", 1)[1] for key in executions.read_text().split()]
    ran = Counter(int(key) for key in keys if key.isdigit())
    tasks = len(ran)
    reruns = sum(count - 1 for count in ran.values())
    starts = sorted(ran) + [arguments.runs]
    stops = dict(zip(starts, starts[1:]))
    written_rerun = (sum(1 for start, count in ran.items()
                         if count > 1 and stops[start] <= killed_at) if killed_at else 0)

    print(f"{arguments.runs} runs of 2 x 2, 1 iteration; {arguments.workers} workers on "
          f"127.0.0.1; chunks of {arguments.chunk_runs or 'any number of'} runs at most; "
          f"cores: {len(os.sched_getaffinity(0))}; load average before the end: "
          + " ".join(f"{v:.2f}" for v in os.getloadavg()))
    print(f"  wall {wall:.1f} s; first row after {first_row:.1f} s; {tasks} tasks "
          f"({arguments.runs / max(tasks, 1):.0f} runs each on average)")
    print(f"  scheduler: peak RSS {peak['scheduler'] / 2**20:.0f} MB, CPU {scheduler_cpu:.2f} s "
          f"= {1000 * scheduler_cpu / max(tasks, 1):.2f} ms per task; idle it spends "
          f"{1000 * idle_rate:.1f} ms/s, {1000 * idle_rate * wall / max(tasks, 1):.2f} ms per task "
          "of this sweep")
    print(f"  client:    peak RSS {peak['client'] / 2**20:.0f} MB, CPU {client_cpu:.2f} s "
          f"(a one-run sweep: {fixed_cpu:.2f} s) = {1000 * client_cpu / max(tasks, 1):.2f} ms "
          f"per task, {1e6 * client_cpu / arguments.runs:.1f} us per run")
    if started_cpu is not None:
        running_cpu = client_cpu - started_cpu
        print(f"             of which from the first row on {running_cpu:.2f} s "
              f"= {1000 * running_cpu / max(tasks, 1):.2f} ms per task")
    print(f"  tool's CPU per run (client + scheduler): "
          f"{1e6 * (client_cpu + scheduler_cpu) / arguments.runs:.1f} us")
    if arguments.kill:
        print(f"  killed {arguments.workers // 4} workers with {killed_at} rows written; "
              f"re-runs: {reruns} tasks, of which {written_rerun} had their rows written")
    if not arguments.no_local:
        local = work / "local.csv"
        subprocess.run([*nn_sweep, str(sweep_file), "-o", str(local), "--workers", "2"], env=env,
                       check=True)
        same = local.read_bytes() == output.read_bytes()
        print(f"  the CSV is {'byte for byte' if same else 'NOT'} the local one")


if __name__ == "__main__":
    main()
