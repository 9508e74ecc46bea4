"""nnsim.read_log on the logs the real program wrote in the real-window tests
(kept by tests/realwindow/session.sh in NN_WINDOW_LOG_DIR)."""

import os
from pathlib import Path

import numpy as np
import pytest

import nnsim
from conftest import REPO

LOG_DIR = Path(os.environ.get("NN_WINDOW_LOG_DIR", REPO / "build" / "tests" / "window-logs"))

# case: rows, cols, iterations the window test runs (Run converges after 6 with
# the defaults; Iterate 10x runs 10), every request and output 0
WINDOW_CASES = {"run-default": (8, 8, 6), "size-2x3": (2, 3, 10)}


@pytest.mark.parametrize("case", WINDOW_CASES)
def test_reads_the_log_of_the_real_program(nn_batch, tmp_path, case):
    path = LOG_DIR / f"{case}.out"
    if not path.is_file():
        pytest.skip(f"{path} is absent: the real-window test realwindow.{case} did not pass here")
    rows, cols, iterations = WINDOW_CASES[case]
    log = nnsim.read_log(path)
    assert (log.rows, log.cols) == (rows, cols)
    np.testing.assert_array_equal(log.iterations, np.arange(1, iterations + 1))
    assert log.outputs.shape == (iterations, rows, cols)
    assert not log.outputs.any() and not log.request.any()

    # The window program starts from the same defaults as nn-batch.
    batch_log = tmp_path / "batch.out"
    nn_batch("--rows", rows, "--cols", cols, "--iterations", 1, "--seed", 1, "--log", batch_log)
    assert log.parameters == nnsim.read_log(batch_log).parameters
