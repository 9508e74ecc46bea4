"""The optoelectronic neural network model, from Python.

>>> import nnsim
>>> net = nnsim.Network(16, 16)
>>> net.request[:] = 10
>>> result = net.run()
>>> result.iterations, result.converged, net.output.shape
(10, True, (16, 16))

Parameter sweeps: nnsim.sweep. Log files: nnsim.read_log. Pictures: nnsim.plot, and
``python3 -m nnsim plot LOGFILE -o FILE.png`` from the command line.
"""

from . import _nnsim
from ._version import __version__
from ._log import PARAMETER_NAMES, Log, TruncatedLogWarning, read_log
from ._nnsim import (DEFAULT_SEED, ITERATION_LIMIT, History, Network, ParameterError, RefusedError,
                     RunResult, run_many)
from .sweeps import ClusterError, SweepError, sweep

__all__ = ["__version__", "ClusterError", "DEFAULT_SEED", "ITERATION_LIMIT", "History", "Log", "Network",
           "PARAMETER_NAMES", "ParameterError", "RefusedError", "RunResult", "SweepError", "TruncatedLogWarning",
           "read_log", "run_many", "sweep"]
