#!/usr/bin/python3
"""The engine against the NumPy script of the model, side by side in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/exact_vs_numpy.py [--sizes 100 50 32 16 8]
        [--modes exact ordered] [--rounds 21] [--stretch 200]

The same network on both sides (numpy_model.py's: default parameters,
os_Spots = 2 (rows + cols - 2), the script's random request plane, zero
noise), each side from its start again every 200 iterations (--stretch;
fewer for the largest sizes, whose iterations take a second or more on
the script's side). A round times
each side for at least --round-ms milliseconds of whole 200-iteration
stretches (the restart included), the engine through nnsim with the
threads it has by default, the two sides in turn, the first side
alternating from round to round; so both see the same load on a shared
machine, and each round gives a ratio of the two per-iteration times. The
median of the rounds' ratios is the figure; the spread of the middle half
of them beside it, and the medians of the times themselves.
"""

import argparse
import statistics
import time
from pathlib import Path
import sys

import nnsim

sys.path.insert(0, str(Path(__file__).resolve().parent))
import numpy_model  # noqa: E402

STRETCH = numpy_model.RESTART_EVERY


class Engine:
    """The same network in nnsim, restarted as the script restarts it."""

    def __init__(self, script, summation):
        rows, cols = script.request.shape
        self.net = nnsim.Network(rows, cols, summation=summation)
        self.net.set(**{name: script.p[name] for name in self.net.parameters()})
        self.net.request[...] = script.request

    def stretch(self):
        self.net.reset()
        self.net.iterate(STRETCH)


class Script:
    def __init__(self, script):
        self.network = script

    def stretch(self):
        self.network.restart()
        for _ in range(STRETCH):
            self.network.iterate()


def timed(side, minimum_seconds):
    """Microseconds per iteration over whole stretches lasting at least minimum_seconds."""
    stretches = 0
    start = time.perf_counter()
    while True:
        side.stretch()
        stretches += 1
        elapsed = time.perf_counter() - start
        if elapsed >= minimum_seconds:
            return elapsed / (stretches * STRETCH) * 1e6


def quartiles(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 4], statistics.median(ordered), ordered[(3 * n) // 4]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 50, 32, 16, 8])
    parser.add_argument("--modes", nargs="+", choices=["exact", "ordered"], default=["exact", "ordered"])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--round-ms", type=float, default=40.0)
    parser.add_argument("--stretch", type=int, default=numpy_model.RESTART_EVERY,
                        help="iterations from each start (default %(default)s)")
    args = parser.parse_args()
    global STRETCH
    STRETCH = args.stretch
    seconds = args.round_ms / 1000.0
    print(f"{args.rounds} rounds per size, each side at least {args.round_ms:g} ms of {STRETCH}-iteration"
          f" stretches per round; microseconds per iteration (wall clock), medians over the rounds;"
          f" ratio = script / engine, per round: median [middle half]")
    print(f"{'size':>9} {'mode':>8} {'threads':>7} {'engine':>9} {'script':>9} {'ratio':>7}   middle half")
    for size in args.sizes:
        for mode in args.modes:
            script = Script(numpy_model.Network(size, size))
            engine = Engine(script.network, mode)
            sides = [engine, script]
            for side in sides:
                side.stretch()  # warm: tables, caches, the worker thread
            times = {engine: [], script: []}
            ratios = []
            for round_number in range(args.rounds):
                order = sides if round_number % 2 == 0 else sides[::-1]
                for side in order:
                    times[side].append(timed(side, seconds))
                ratios.append(times[script][-1] / times[engine][-1])
            low, ratio, high = quartiles(ratios)
            print(f"{size:>3} x {size:<3} {mode:>8} {engine.net.threads:>7} {statistics.median(times[engine]):9.2f}"
                  f" {statistics.median(times[script]):9.1f} {ratio:7.2f}   {low:.2f} .. {high:.2f}", flush=True)


if __name__ == "__main__":
    main()
