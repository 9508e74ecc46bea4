#!/usr/bin/python3
"""How much the Python module costs over the engine.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--nn-batch build/bin/nn-batch]

1. net.run() on a 100 x 100 network (os_Spots 396, every request 10,
   seed 1: 2000 iterations, never converged) against the same run
   in nn-batch, whose process start and allocation are measured with one
   iteration and taken off. CPU time (this process, or the child's) is the
   figure: it does not count the time other programs take the cores; wall
   time is shown beside it.
2. 1,000 runs of a 16 x 16 network (request 10, seeds 1..1000) from this
   process, against 1,000 nn-batch processes doing the same: throughput in
   runs per second of wall time, and of CPU time.

Each measurement is repeated and the quickest taken, measurements of the two
sides interleaved so that both see the same load.
"""

import argparse
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import nnsim

BIG = dict(rows=100, cols=100, spots=396, request=10.0)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_batch(program, args):
    """(wall, cpu) seconds of one nn-batch process."""
    cpu0, wall0 = children_cpu(), time.perf_counter()
    subprocess.run([program, *args], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - wall0, children_cpu() - cpu0


def big_network():
    net = nnsim.Network(BIG["rows"], BIG["cols"])
    net.os_Spots = BIG["spots"]
    net.request[...] = BIG["request"]
    net.seed(1)
    return net


def timed_python_run():
    net = big_network()
    cpu0, wall0 = time.process_time(), time.perf_counter()
    result = net.run()
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    assert result.iterations == nnsim.ITERATION_LIMIT and not result.converged
    return wall, cpu


def big_run(program, repeats):
    base = ["--rows", str(BIG["rows"]), "--cols", str(BIG["cols"]), "--set", f"os_Spots={BIG['spots']:g}",
            "--request", f"{BIG['request']:g}", "--seed", "1"]
    full, start, python = [], [], []
    for _ in range(repeats):
        full.append(timed_batch(program, base + ["--run"]))
        start.append(timed_batch(program, base + ["--iterations", "1"]))
        python.append(timed_python_run())
    best = lambda samples, k: min(s[k] for s in samples)   # noqa: E731
    rows = []
    for k, what in ((1, "CPU"), (0, "wall")):
        engine = best(full, k) - best(start, k)
        rows.append((what, engine, best(python, k), best(python, k) / engine))
    return rows


def many_runs(program, runs, repeats):
    """Runs per second of wall time and of CPU time (the nn-batch side counts
    its processes and this process starting them), quickest of repeats."""
    python, batch = [], []
    for _ in range(repeats):
        cpu0, wall0 = time.process_time(), time.perf_counter()
        for seed in range(1, runs + 1):
            net = nnsim.Network(16, 16)
            net.request[...] = 10.0
            net.seed(seed)
            net.run()
        python.append((time.perf_counter() - wall0, time.process_time() - cpu0))

        cpu0, wall0 = time.process_time() + children_cpu(), time.perf_counter()
        for seed in range(1, runs + 1):
            subprocess.run([program, "--rows", "16", "--cols", "16", "--request", "10", "--seed", str(seed)],
                           check=True, stdout=subprocess.DEVNULL)
        batch.append((time.perf_counter() - wall0, time.process_time() + children_cpu() - cpu0))
    return [(what, runs / min(s[k] for s in python), runs / min(s[k] for s in batch))
            for k, what in ((0, "wall"), (1, "CPU"))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default = Path(__file__).resolve().parents[1] / "build" / "bin" / "nn-batch"
    parser.add_argument("--nn-batch", default=str(default), help="nn-batch to compare with")
    parser.add_argument("--repeats", type=int, default=5, help="repetitions of the 100 x 100 run (default 5)")
    parser.add_argument("--runs", type=int, default=1000, help="runs of the 16 x 16 network (default 1000)")
    parser.add_argument("--run-repeats", type=int, default=2, help="repetitions of those runs (default 2)")
    args = parser.parse_args()

    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}, "
          f"{os.cpu_count()} cores")
    print(f"\n100 x 100 run of {nnsim.ITERATION_LIMIT} iterations, quickest of {args.repeats}:")
    print(f"  {'time':<5} {'engine (nn-batch)':>18} {'net.run()':>10} {'ratio':>7}")
    for what, engine, python, ratio in big_run(args.nn_batch, args.repeats):
        print(f"  {what:<5} {engine:>16.3f} s {python:>8.3f} s {ratio:>7.3f}")

    print(f"\n{args.runs} runs of a 16 x 16 network, runs per second, quickest of {args.run_repeats}:")
    print(f"  {'time':<5} {'one Python process':>19} {'nn-batch processes':>19} {'ratio':>7}")
    for what, python, batch in many_runs(args.nn_batch, args.runs, args.run_repeats):
        print(f"  {what:<5} {python:>19.0f} {batch:>19.0f} {python / batch:>7.1f}")
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
