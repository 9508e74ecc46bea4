#!/usr/bin/python3
"""Side by side, per network size: the engine alone, nn-sweep, and a batched
NumPy script of the model (bench/batched_numpy.py).

    /usr/bin/python3 bench/sweep_vs_engine.py [BUILD_DIR] [--sizes 4 8 16 32] [--runs N ...] [--repeat R]

The runs are those of a sweep: default parameters, os_Spots = 2 (rows +
cols - 2), random requests over the 11 request stages, ip_PlusNoise =
-ip_MinusNoise = 0.05, until converged, one run per seed.

- engine: processor time of network.run() alone, on networks prepared
  beforehand (the same runs the sweep makes, one thread);
- nn-sweep: processor time of the whole sweep in this process (one worker,
  the rows kept in memory), per run and as network-iterations per second;
  "single" is the same sweep with one network made per run (run_one);
- NumPy: network-iterations per processor second of the batched script.

Every figure is the best of the repeats (the steadiest on a shared machine).
"""

import argparse
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=HERE.parent / "build")
    parser.add_argument("--sizes", type=int, nargs="+", default=[4, 8, 16, 32])
    parser.add_argument("--runs", type=int, nargs="+", default=[4000, 2000, 1000, 200],
                        help="runs per size, in the order of --sizes")
    parser.add_argument("--repeat", type=int, default=3)
    return parser.parse_args()


def sweep_of(size, runs):
    from nnsim.sweepfile import build_sweep
    return build_sweep({
        "rows": size, "cols": size, "seeds": {"first": 1, "count": runs},
        "request": {"random": {"min": 0, "max": 10, "stages": 11}},
        "parameters": {"os_Spots": 2 * (2 * size - 2), "ip_PlusNoise": 0.05, "ip_MinusNoise": -0.05},
    })


def engine_seconds(sweep):
    """Processor seconds of run() over every run of sweep, and the iterations."""
    from nnsim import sweeps
    cpu, iterations = 0.0, 0
    for index in range(len(sweep)):
        values, seed = sweep.run(index)
        network = sweeps._prepared_network(sweep, values, seed)
        start = time.thread_time()
        result = network.run()
        cpu += time.thread_time() - start
        iterations += result.iterations
    return cpu, iterations


def sweep_seconds(sweep, one_by_one=False):
    """Processor seconds of the sweep in this process; with one_by_one, its
    chunks made one network per run (run_one), as before run_many."""
    from nnsim import sweeps
    batched = sweeps.run_chunk
    if one_by_one:
        sweeps.run_chunk = sweeps.run_chunk_one_by_one
    try:
        start = time.process_time()
        sweeps.run_sweep(sweep, workers=1)
        return time.process_time() - start
    finally:
        sweeps.run_chunk = batched


def main():
    args = parse_arguments()
    sys.path.insert(0, str(Path(args.build) / "python"))
    sys.path.insert(0, str(HERE))
    os.environ.setdefault("NN_THREADS", "1")
    import numpy as np
    import batched_numpy
    from nnsim import sweeps
    sweeps.run_sweep(sweep_of(4, 4), workers=1)    # imports SciPy before the clock runs
    print(f"best of {args.repeat}; CPU per run in ms; network-iterations per CPU second")
    print(f"{'size':>9} {'runs':>6} {'iter/run':>8} {'engine':>8} {'single':>8} {'nn-sweep':>9} {'ratio':>6}"
          f" {'nn-sweep it/s':>14} {'NumPy it/s':>12} {'x NumPy':>8}")
    for size, runs in zip(args.sizes, args.runs):
        sweep = sweep_of(size, runs)
        engine = sweep_cpu = single = float("inf")
        numpy_rate = 0.0
        for _ in range(args.repeat):
            cpu, iterations = engine_seconds(sweep)
            engine = min(engine, cpu)
            sweep_cpu = min(sweep_cpu, sweep_seconds(sweep))
            single = min(single, sweep_seconds(sweep, one_by_one=True))
            start = time.process_time()
            with np.errstate(over="ignore"):
                total, _ = batched_numpy.run_batch(runs, size, size)
            numpy_rate = max(numpy_rate, total / (time.process_time() - start))
        sweep_rate = iterations / sweep_cpu
        print(f"{size:>3} x {size:<3} {runs:>6} {iterations / runs:8.1f} {1000 * engine / runs:8.4f}"
              f" {1000 * single / runs:8.4f} {1000 * sweep_cpu / runs:9.4f} {sweep_cpu / engine:6.2f} {sweep_rate:14,.0f}"
              f" {numpy_rate:12,.0f} {sweep_rate / numpy_rate:8.2f}", flush=True)


if __name__ == "__main__":
    main()
