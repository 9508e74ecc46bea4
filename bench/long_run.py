#!/usr/bin/python3
"""One long run of a large exact network, timed end to end.

    PYTHONPATH=build/python /usr/bin/python3 bench/long_run.py [--size 1024] [--iterations 2000]
        [--threads 2]

Default parameters with nn_MinIter = 3000, so that every iteration runs, a
random request plane of the eleven request stages, seed 1; prints the wall
clock and the CPU time (user and system, both threads added) of the
iterations, set-up left out.
"""

import argparse
import resource
import time

import numpy as np

import nnsim


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    net = nnsim.Network(args.size, args.size, summation="exact")
    net.threads = args.threads
    net.set(nn_MinIter=3000)
    p = net.parameters()
    levels = np.linspace(p["rq_Min"], p["rq_Max"], p["rq_Stages"])
    net.request = np.random.default_rng(5).choice(levels, size=(args.size, args.size))
    net.seed(1)
    before, start = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    ran = net.iterate(args.iterations).ran
    wall, after = time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(f"{args.size} x {args.size}, exact, threads={net.threads}: {ran} iterations in {wall:.1f} s"
          f" ({1000 * wall / ran:.1f} ms each), {cpu:.1f} s of CPU ({1000 * cpu / ran:.1f} ms each)")


if __name__ == "__main__":
    main()
