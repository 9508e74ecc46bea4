"""Shared fixtures of the nnsim tests: nn-batch, whose output the module must
match, and logs it writes."""

import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def nn_batch():
    """Runs nn-batch with the given arguments; returns its completed process."""
    program = Path(os.environ.get("NN_BATCH", REPO / "build" / "bin" / "nn-batch"))
    if not program.is_file():
        pytest.fail(f"nn-batch not found at {program} (build it, or set NN_BATCH)")

    def run(*args, cwd=None, check=True):
        result = subprocess.run([str(program), *map(str, args)], cwd=cwd, capture_output=True, text=True)
        if check and result.returncode != 0:
            raise AssertionError(f"nn-batch {' '.join(map(str, args))} failed ({result.returncode}):\n"
                                 f"{result.stderr}")
        return result

    return run


def summary(stdout):
    """(iterations, converged) from nn-batch's last line."""
    fields = dict(item.split("=") for item in stdout.rstrip("\n").rsplit("\n", 1)[-1].split())
    return int(fields["iterations"]), fields["converged"] == "yes"


def dump_planes(stdout, rows, cols):
    """{'out': [...], 'in': [...], 'mem': [...]} of the last iteration of
    nn-batch --dump, each value the text nn-batch printed (%.17g)."""
    last = {}
    for line in stdout.splitlines():
        fields = line.split(" ")
        if len(fields) == rows * cols + 2 and fields[1] in ("out", "in", "mem"):
            last[fields[1]] = fields[2:]
    return last
