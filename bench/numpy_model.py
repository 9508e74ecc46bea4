#!/usr/bin/python3
"""The network model as a short NumPy script, timed per iteration.

The yardstick a researcher would write: each detector's incident power as
column sum + row sum minus twice the neuron's own spot (it is counted in
both), O(rows * cols) per iteration; the quantisers by rounding to the
nearest level; not bit-exact. The network is the one nn-bench and
exactsum-bench use: default parameters, os_Spots = 2 (rows + cols - 2),
requests spread over all request stages, zero noise (still drawn), the
state back at its start every 200 iterations.

    /usr/bin/python3 bench/numpy_model.py [--sizes 100 50 16] [--iterations 2000] [--repeat 5]

Prints the best of the repeats, wall-clock and processor time, in
microseconds per iteration (on a loaded machine the processor time is the
steadier figure).
"""

import argparse
import time

import numpy as np

DEFAULTS = dict(
    nn_A=1250.0, nn_Bias=50.0, nn_Beta=0.02, nn_dt=0.1, nn_Tlpf=3.0, nn_MinIter=5,
    rq_Min=0.0, rq_Max=10.0, rq_Stages=11,
    op_MinV=0.0, op_MaxV=5.0, op_Conv=0.01, op_Res=8,
    os_MinOO=0.0001, os_MaxOO=0.0015, os_Trans=60.0, os_MinDet=0.00003, os_MaxDet=0.00045,
    ip_MinV=0.0, ip_MaxV=5.0, ip_MinusNoise=0.0, ip_PlusNoise=0.0, ip_Res=8,
)
RESTART_EVERY = 200


def quantise(values, minimum, maximum, bits):
    step = (maximum - minimum) / (2.0 ** bits - 1.0)
    return np.clip(np.rint((values - minimum) / step) * step + minimum, minimum, maximum)


class Network:
    def __init__(self, rows, cols, seed=11):
        self.p = dict(DEFAULTS, os_Spots=2.0 * (rows + cols - 2))
        p = self.p
        rng = np.random.default_rng(seed)
        width = (p["rq_Max"] - p["rq_Min"]) / (p["rq_Stages"] - 1)
        self.request = p["rq_Min"] + rng.integers(0, p["rq_Stages"], size=(rows, cols)) * width
        self.noise = np.random.default_rng(1)
        self.restart()

    def restart(self):
        shape = self.request.shape
        self.output = np.full(shape, self.p["op_MinV"])
        self.input = np.full(shape, self.p["ip_MinV"])
        self.memory = np.zeros(shape)
        self.iteration = 0
        self.converged = False

    def iterate(self):
        p = self.p
        self.iteration += 1
        span = p["op_MaxV"] - p["op_MinV"]
        out = span * self.request / (1.0 + np.exp(-p["nn_Beta"] * self.memory))
        settled = np.count_nonzero((out < p["op_MinV"] + p["op_Conv"]) | (out > p["op_MaxV"] - p["op_Conv"]))
        self.output = quantise(out, p["op_MinV"], p["op_MaxV"], p["op_Res"])
        if settled == out.size and self.iteration > p["nn_MinIter"]:
            self.converged = True

        slope = (p["os_MaxOO"] - p["os_MinOO"]) / (p["op_MaxV"] - p["op_MinV"])
        intercept = p["os_MinOO"] - slope * p["op_MinV"]
        spot = (0.01 * p["os_Trans"]) * (slope * self.output + intercept) / p["os_Spots"]
        incident = spot.sum(axis=0)[None, :] + spot.sum(axis=1)[:, None] - 2.0 * spot

        slope = (p["ip_MaxV"] - p["ip_MinV"]) / (p["os_MaxDet"] - p["os_MinDet"])
        intercept = p["ip_MinV"] - slope * p["os_MinDet"]
        draws = self.noise.integers(0, 32768, size=incident.shape)
        noise = draws * (1.0 / 32767) * (p["ip_PlusNoise"] - p["ip_MinusNoise"]) + p["ip_MinusNoise"]
        self.input = quantise(noise + (slope * incident + intercept), p["ip_MinV"], p["ip_MaxV"], p["ip_Res"])

        self.memory = (p["nn_dt"] / p["nn_Tlpf"]) * (p["nn_Bias"] - p["nn_A"] * self.input) + self.memory


def per_iteration_us(size, iterations, repeat):
    """Best wall-clock and best processor time per iteration, in microseconds."""
    network = Network(size, size)
    wall = cpu = float("inf")
    for _ in range(repeat):
        network.restart()
        start, start_cpu = time.perf_counter(), time.process_time()
        for n in range(iterations):
            if n % RESTART_EVERY == 0:
                network.restart()
            network.iterate()
        wall = min(wall, (time.perf_counter() - start) / iterations * 1e6)
        cpu = min(cpu, (time.process_time() - start_cpu) / iterations * 1e6)
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 50, 32, 16, 8])
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"NumPy {np.__version__}; best of {args.repeat} runs of {args.iterations} iterations,"
          " microseconds per iteration")
    print("size        wall     CPU")
    for size in args.sizes:
        wall, cpu = per_iteration_us(size, args.iterations, args.repeat)
        print(f"{size:>3} x {size:<3} {wall:8.1f} {cpu:8.1f}")


if __name__ == "__main__":
    main()
