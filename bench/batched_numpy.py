#!/usr/bin/python3
"""The network model as a batched NumPy script: many networks stepped together.

What a researcher would write for a sweep of small networks: the networks
of a batch as one array of shape (networks, rows, cols), every network
iterated by the same array operations, and a network that has converged
(or reached the iteration limit) dropped from the batch. Each detector's
incident power is its column sum + row sum minus twice its own spot,
O(rows * cols) per iteration; the quantisers round to the nearest level;
the noise is uniform. Not bit-exact: a yardstick for speed.

The networks are those of bench/sweep_vs_engine.py: default parameters,
os_Spots = 2 (rows + cols - 2), requests drawn over the 11 request stages,
ip_PlusNoise = -ip_MinusNoise = 0.05.

    /usr/bin/python3 bench/batched_numpy.py [--sizes 4 8 16 32] [--networks 4000] [--repeat 3]

Prints network-iterations per second of processor time (best of the repeats).
"""

import argparse
import time

import numpy as np

DEFAULTS = dict(
    nn_A=1250.0, nn_Bias=50.0, nn_Beta=0.02, nn_dt=0.1, nn_Tlpf=3.0, nn_MinIter=5,
    rq_Min=0.0, rq_Max=10.0, rq_Stages=11,
    op_MinV=0.0, op_MaxV=5.0, op_Conv=0.01, op_Res=8,
    os_MinOO=0.0001, os_MaxOO=0.0015, os_Trans=60.0, os_MinDet=0.00003, os_MaxDet=0.00045,
    ip_MinV=0.0, ip_MaxV=5.0, ip_MinusNoise=-0.05, ip_PlusNoise=0.05, ip_Res=8,
)
LIMIT = 2000


def quantise(values, minimum, maximum, bits):
    step = (maximum - minimum) / (2.0 ** bits - 1.0)
    return np.clip(np.rint((values - minimum) / step) * step + minimum, minimum, maximum)


def run_batch(networks, rows, cols, seed=11):
    """Runs `networks` networks until each converges or reaches the limit;
    returns (network-iterations, iterations of each network)."""
    p = dict(DEFAULTS, os_Spots=2.0 * (rows + cols - 2))
    rng = np.random.default_rng(seed)
    width = (p["rq_Max"] - p["rq_Min"]) / (p["rq_Stages"] - 1)
    request = p["rq_Min"] + rng.integers(0, p["rq_Stages"], size=(networks, rows, cols)) * width
    output = np.full(request.shape, p["op_MinV"])
    memory = np.zeros(request.shape)
    alive = np.arange(networks)         # index of each network still in the batch
    done_at = np.zeros(networks, dtype=np.int64)
    span = p["op_MaxV"] - p["op_MinV"]
    out_slope = (p["os_MaxOO"] - p["os_MinOO"]) / span
    out_intercept = p["os_MinOO"] - out_slope * p["op_MinV"]
    in_slope = (p["ip_MaxV"] - p["ip_MinV"]) / (p["os_MaxDet"] - p["os_MinDet"])
    in_intercept = p["ip_MinV"] - in_slope * p["os_MinDet"]
    noise_span = p["ip_PlusNoise"] - p["ip_MinusNoise"]
    leak = p["nn_dt"] / p["nn_Tlpf"]
    total = 0
    iteration = 0
    while alive.size and iteration < LIMIT:
        iteration += 1
        total += alive.size
        out = span * request / (1.0 + np.exp(-p["nn_Beta"] * memory))
        settled = ((out < p["op_MinV"] + p["op_Conv"]) | (out > p["op_MaxV"] - p["op_Conv"])).all(axis=(1, 2))
        output = quantise(out, p["op_MinV"], p["op_MaxV"], p["op_Res"])
        spot = (0.01 * p["os_Trans"]) * (out_slope * output + out_intercept) / p["os_Spots"]
        incident = spot.sum(axis=1)[:, None, :] + spot.sum(axis=2)[:, :, None] - 2.0 * spot
        noise = rng.random(incident.shape) * noise_span + p["ip_MinusNoise"]
        inputs = quantise(noise + (in_slope * incident + in_intercept), p["ip_MinV"], p["ip_MaxV"], p["ip_Res"])
        memory = leak * (p["nn_Bias"] - p["nn_A"] * inputs) + memory
        if iteration > p["nn_MinIter"] and settled.any():
            keep = ~settled
            done_at[alive[settled]] = iteration
            alive, request, output, memory = alive[keep], request[keep], output[keep], memory[keep]
    done_at[alive] = iteration
    return total, done_at


def rate(size, networks, repeat):
    """Best network-iterations per processor second, and the mean
    iterations of a network."""
    best, mean = 0.0, 0.0
    for _ in range(repeat):
        start = time.process_time()
        with np.errstate(over="ignore"):   # exp overflows to inf: the output is then 0
            total, done_at = run_batch(networks, size, size)
        elapsed = time.process_time() - start
        best = max(best, total / elapsed)
        mean = float(done_at.mean())
    return best, mean


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[4, 8, 16, 32])
    parser.add_argument("--networks", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"NumPy {np.__version__}; {args.networks} networks per batch, best of {args.repeat}")
    print("size      network-iterations per CPU second   mean iterations")
    for size in args.sizes:
        best, mean = rate(size, args.networks, args.repeat)
        print(f"{size:>3} x {size:<3} {best:20,.0f} {mean:24.1f}")


if __name__ == "__main__":
    main()
