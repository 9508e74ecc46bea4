#!/usr/bin/python3
"""How often the summation mode changes a run's outcome.

Runs nn-batch to convergence (--run) in both summation modes over a sweep of
sizes and seeds, each seed with its own random request plane, and counts
the runs whose outcome differs: the number of iterations, the converged
flag, or the final output plane (which neurons end at which output level).
Both modes draw the same noise, so any difference comes from the sums.

    /usr/bin/python3 bench/summation_outcomes.py build/bin/nn-batch [--sizes 4 8 16 32] [--seeds 50]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile


def run(nn_batch, directory, size, seed, summation, extra):
    log = os.path.join(directory, f"{summation}.out")
    if os.path.exists(log):
        os.remove(log)
    result = subprocess.run(
        [nn_batch, "--rows", str(size), "--cols", str(size), "--request-file", os.path.join(directory, "req.txt"),
         "--run", "--seed", str(seed), "--summation", summation, "--log", log, *extra],
        capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"nn-batch failed ({result.returncode}): {result.stderr}")
    summary = result.stdout.strip().splitlines()[-1]
    with open(log, encoding="ascii") as f:
        last = f.read().rstrip("\n").splitlines()[-1]
    return summary, last


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("nn_batch")
    parser.add_argument("--sizes", type=int, nargs="+", default=[4, 8, 16, 32])
    parser.add_argument("--seeds", type=int, default=50)
    parser.add_argument("--zero-noise", action="store_true", help="ip_MinusNoise = ip_PlusNoise = 0")
    args = parser.parse_args()
    extra = ["--set", "ip_MinusNoise=0", "--set", "ip_PlusNoise=0"] if args.zero_noise else []

    print("size  runs  iterations differ  converged differs  final outputs differ")
    with tempfile.TemporaryDirectory() as directory:
        for size in args.sizes:
            counts = [0, 0, 0]
            for seed in range(1, args.seeds + 1):
                rng = random.Random(seed * 1000 + size)
                with open(os.path.join(directory, "req.txt"), "w", encoding="ascii") as f:
                    for _ in range(size):
                        f.write(" ".join(str(rng.randint(0, 10)) for _ in range(size)) + "\n")
                ordered = run(args.nn_batch, directory, size, seed, "ordered", extra)
                exact = run(args.nn_batch, directory, size, seed, "exact", extra)
                o_iter, o_conv = ordered[0].split()
                e_iter, e_conv = exact[0].split()
                counts[0] += o_iter != e_iter
                counts[1] += o_conv != e_conv
                counts[2] += ordered[1].split()[1:] != exact[1].split()[1:]
            print(f"{size:>4}  {args.seeds:>4}  {counts[0]:>17}  {counts[1]:>17}  {counts[2]:>20}")


if __name__ == "__main__":
    main()
