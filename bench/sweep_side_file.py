#!/usr/bin/python3
"""What a sweep of many seeds costs before its first run: reading the sweep
file, writing the fingerprint side file beside the output, and checking it
again as a resumed sweep does.

    PYTHONPATH=build/python /usr/bin/python3 bench/sweep_side_file.py [SEEDS ...]

Each count of seeds (default 10^6, 10^7 and 10^8) is a sweep file with
seeds = { first = 0, count = SEEDS }; the figures are wall-clock seconds
and the side file's size in bytes.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

from nnsim.sweepfile import read_sweep
from nnsim.sweeps import _Output


def measure(seeds, directory):
    path = Path(directory) / f"seeds-{seeds}.toml"
    path.write_text(f"rows = 4\ncols = 4\niterations = 10\nseeds = {{ first = 0, count = {seeds} }}\n")
    output = Path(directory) / f"seeds-{seeds}.csv"
    start = time.perf_counter()
    sweep = read_sweep(path)
    read = time.perf_counter()
    sink = _Output(output, sweep)
    sink._write_side()
    written = time.perf_counter()
    output.write_text("")
    sink._check_side()
    checked = time.perf_counter()
    size = os.path.getsize(sink.side)
    os.unlink(sink.side)
    os.unlink(output)
    return read - start, written - read, checked - written, size


def main():
    counts = [int(text) for text in sys.argv[1:]] or [10**6, 10**7, 10**8]
    print(f"{'seeds':>11} {'read s':>8} {'write s':>8} {'check s':>8} {'side bytes':>12}")
    with tempfile.TemporaryDirectory() as directory:
        for seeds in counts:
            read, write, check, size = measure(seeds, directory)
            print(f"{seeds:>11,} {read:>8.3f} {write:>8.3f} {check:>8.3f} {size:>12,}")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
