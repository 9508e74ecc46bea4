#!/usr/bin/python3
"""Runs per second at 16 x 16: nn-sweep with 1 and 2 workers against one
nn-batch process per run, on the same runs (same settings, requests, seeds).

    /usr/bin/python3 bench/sweep_throughput.py [BUILD_DIR] [--runs N] [--process-runs P] [--repeat R]

The sweeps run N runs; one process per run is timed on the first P of the
same runs (its rate does not depend on how many there are, and 4,000
processes would take a minute per repeat).

Each repeat times the three ways back to back, so that a machine shared with
other work slows all three alike; the figures are the medians, and the load
average is printed beside them.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SWEEP = """\
rows = 16
cols = 16
seeds = {{ first = 1, count = {count} }}
[request]
random = {{ min = 0, max = 10, stages = 11 }}
[parameters]
os_Spots = 60
ip_MinusNoise = "-ip_PlusNoise"
[vary]
ip_PlusNoise = [0.02, 0.05]
"""


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=Path(__file__).resolve().parents[1] / "build")
    parser.add_argument("--runs", type=int, default=4000, help="runs of each sweep (even)")
    parser.add_argument("--process-runs", type=int, default=1000,
                        help="runs timed as one nn-batch process each")
    parser.add_argument("--repeat", type=int, default=3)
    return parser.parse_args()


def batch_commands(sweep, work, build, random_plane):
    """The nn-batch command of every run, with its request file written beforehand."""
    commands = []
    for index in range(len(sweep)):
        values, seed = sweep.run(index)
        request = work / f"request-{index}.txt"
        plane = random_plane(sweep.request["random"], seed, sweep.rows, sweep.cols)
        request.write_text("\n".join(" ".join(map(repr, row)) for row in plane.tolist()) + "\n")
        command = [str(build / "bin" / "nn-batch"), "--rows", "16", "--cols", "16",
                   "--seed", str(seed), "--request-file", str(request)]
        for name, value in sweep.settings(values).items():
            command += ["--set", f"{name}={value!r}"]
        commands.append(command)
    return commands


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measured(work, runs):
    """(runs per second of wall time, CPU milliseconds per run)."""
    cpu, start = children_cpu(), time.perf_counter()
    work()
    wall = time.perf_counter() - start
    return runs / wall, 1000 * (children_cpu() - cpu) / runs


def time_ways(ways, repeat):
    """Each way's rates and CPU times, the ways timed back to back in each repeat."""
    rates = {name: [] for name in ways}
    cpu = {name: [] for name in ways}
    for _ in range(repeat):
        for name, (way, runs) in ways.items():
            rate, milliseconds = measured(way, runs)
            rates[name].append(rate)
            cpu[name].append(milliseconds)
        print("load average:", " ".join(f"{v:.2f}" for v in os.getloadavg()), file=sys.stderr)
    return rates, cpu


def report(runs, process_runs, repeat, rates, cpu):
    print(f"{runs} runs of a 16 x 16 network until converged ({process_runs} of them "
          f"as separate processes), median of "
          f"{repeat}, cores available: {len(os.sched_getaffinity(0))}")
    median = {name: statistics.median(values) for name, values in rates.items()}
    for name, value in median.items():
        spread = ", ".join(f"{v:.0f}" for v in rates[name])
        print(f"  {name:22} {value:8.0f} runs/s   ({spread}); "
              f"CPU {statistics.median(cpu[name]):.1f} ms per run")
    base = median["nn-batch per run"]
    one, two = median["nn-sweep, 1 worker"], median["nn-sweep, 2 workers"]
    print(f"  1 worker / per process: {one / base:.2f}x; 2 workers / 1 worker: {two / one:.2f}x")


def main():
    arguments = parse_arguments()
    build = Path(arguments.build).resolve()
    sys.path.insert(0, str(build / "python"))
    from nnsim.sweepfile import random_plane, read_sweep

    work = Path(tempfile.mkdtemp(prefix="sweep-bench-"))
    sweep_file = work / "bench.toml"
    sweep_file.write_text(SWEEP.format(count=arguments.runs // 2))
    sweep = read_sweep(sweep_file)
    commands = batch_commands(sweep, work, build, random_plane)
    process_runs = min(arguments.process_runs, len(commands))

    def per_process():
        for command in commands[:process_runs]:
            subprocess.run(command, stdout=subprocess.DEVNULL, check=True)

    def nn_sweep(workers):
        output = work / f"out-{workers}.csv"
        for path in (output, Path(f"{output}.sweep")):
            path.unlink(missing_ok=True)
        subprocess.run([str(build / "bin" / "nn-sweep"), str(sweep_file), "-o", str(output),
                        "--workers", str(workers)], check=True)

    ways = {"nn-batch per run": (per_process, process_runs),
            "nn-sweep, 1 worker": (lambda: nn_sweep(1), len(sweep)),
            "nn-sweep, 2 workers": (lambda: nn_sweep(2), len(sweep))}
    rates, cpu = time_ways(ways, arguments.repeat)
    report(len(sweep), process_runs, arguments.repeat, rates, cpu)


if __name__ == "__main__":
    main()
