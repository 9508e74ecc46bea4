#!/usr/bin/python3
"""best_request_sum: the core's assignment solver against SciPy's
linear_sum_assignment with the row-major sum, as a sweep calls them.

    /usr/bin/python3 bench/best_assignment.py [BUILD_DIR] [--sizes 4 8 16 32] [--planes 20000]
                                              [--runs 4000 2000 1000 200] [--large 1024 2048] [--repeat 5]

Per size, the same planes go through both: request planes drawn as a
sweep's random requests draw them (the 11 request stages, many ties) and
uniformly random doubles. Prints the processor time per call of each (the
best of the repeats, which alternate between the two, the steadiest on a
shared machine), the ratio, and whether every plane gave the same double.
Then the sweeps of bench/sweep_vs_engine.py (one worker, a new random plane
every run) with either solver: processor time per run, and whether their
CSV lines are the same. Then one plane of each kind per --large size, one
call each (the best of the repeats). Last, what a sweep's process no longer
imports: whether a fresh interpreter that runs a chunk imports SciPy, and
the wall time of importing scipy.optimize after NumPy in a fresh one.
"""

import argparse
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=HERE.parent / "build")
    parser.add_argument("--sizes", type=int, nargs="+", default=[4, 8, 16, 32])
    parser.add_argument("--planes", type=int, default=20000)
    parser.add_argument("--runs", type=int, nargs="+", default=[4000, 2000, 1000, 200],
                        help="sweep runs per size, in the order of --sizes")
    parser.add_argument("--large", type=int, nargs="*", default=[1024, 2048])
    parser.add_argument("--repeat", type=int, default=5)
    return parser.parse_args()


def seconds_per_call(function, planes):
    start = time.process_time()
    for plane in planes:
        function(plane)
    return (time.process_time() - start) / len(planes)


def main():
    arguments = parse_arguments()
    sys.path.insert(0, str(Path(arguments.build) / "python"))
    sys.path.insert(0, str(HERE))
    import numpy as np
    from nnsim import answer, sweeps
    from sweep_vs_engine import sweep_of
    from nnsim.sweepfile import random_plane

    core, scipy = answer.best_request_sum, answer._scipy_best_request_sum
    scipy(np.zeros((2, 2)))    # SciPy's import is not timed
    generator = np.random.default_rng(1)
    print(f"{'size':>7} {'planes':>8} {'SciPy us':>9} {'core us':>8} {'ratio':>6}  same double")
    for size in arguments.sizes:
        count = max(50, arguments.planes * 16 // (size * size))
        for kind, planes in (
                ("staged", [random_plane({"min": 0, "max": 10, "stages": 11, "seed": 1}, seed, size, size)
                            for seed in range(count)]),
                ("uniform", [generator.random((size, size)) for _ in range(count)])):
            best = {core: float("inf"), scipy: float("inf")}
            for _ in range(arguments.repeat):
                for function in (scipy, core):
                    best[function] = min(best[function], seconds_per_call(function, planes))
            same = all(np.float64(core(p)).tobytes() == np.float64(scipy(p)).tobytes() for p in planes)
            print(f"{size:>3}x{size:<3} {count:>8} {best[scipy] * 1e6:9.2f} {best[core] * 1e6:8.2f} "
                  f"{best[scipy] / best[core]:6.1f}  {'yes' if same else 'NO'} ({kind})")

    # The sweeps call answer.best_request_sum; it is swapped for SciPy's.
    print(f"\n{'sweep':>7} {'runs':>8} {'SciPy ms':>9} {'core ms':>8} {'ratio':>6}  same CSV lines")
    for size, runs in zip(arguments.sizes, arguments.runs):
        sweep = sweep_of(size, runs)
        best, lines = {core: float("inf"), scipy: float("inf")}, {}
        for _ in range(arguments.repeat):
            for function in (scipy, core):
                answer.best_request_sum = function
                start = time.process_time()
                lines[function] = sweeps.run_chunk(sweep, 0, runs)
                best[function] = min(best[function], (time.process_time() - start) / runs)
        answer.best_request_sum = core
        print(f"{size:>3}x{size:<3} {runs:>8} {best[scipy] * 1e3:9.4f} {best[core] * 1e3:8.4f} "
              f"{best[scipy] / best[core]:6.2f}  {'yes' if lines[core] == lines[scipy] else 'NO'}")

    print(f"\n{'size':>9} {'SciPy s':>8} {'core s':>8} {'ratio':>6}  same double")
    for size in arguments.large:
        for kind, plane in (
                ("staged", random_plane({"min": 0, "max": 10, "stages": 11, "seed": 1}, 1, size, size)),
                ("uniform", generator.random((size, size)))):
            best = {core: float("inf"), scipy: float("inf")}
            for _ in range(arguments.repeat):
                for function in (scipy, core):
                    best[function] = min(best[function], seconds_per_call(function, [plane]))
            same = np.float64(core(plane)).tobytes() == np.float64(scipy(plane)).tobytes()
            print(f"{size:>4}x{size:<4} {best[scipy]:8.3f} {best[core]:8.3f} {best[scipy] / best[core]:6.2f}  "
                  f"{'yes' if same else 'NO'} ({kind})")

    def fresh(code):
        environment = {"PYTHONPATH": str(Path(arguments.build) / "python"), "NN_THREADS": "1"}
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                              env=environment).stdout.strip()

    imported = fresh(f"import sys; sys.path.insert(0, {str(HERE)!r}); from sweep_vs_engine import sweep_of; "
                     "from nnsim import sweeps; sweeps.run_chunk(sweep_of(4, 20), 0, 20); "
                     "print('scipy' in sys.modules)")
    seconds = min(float(fresh("import time, numpy; start = time.perf_counter(); import scipy.optimize; "
                              "print(time.perf_counter() - start)")) for _ in range(arguments.repeat))
    print(f"\na chunk of a sweep imports SciPy: {imported}; importing scipy.optimize: {seconds:.3f} s")


if __name__ == "__main__":
    main()
