"""The optoelectronic neural network model, from Python.

>>> import nnsim
>>> net = nnsim.Network(16, 16)
>>> net.request[:] = 10
>>> result = net.run()
>>> result.iterations, result.converged, net.output.shape
(10, True, (16, 16))

Parameter sweeps: nnsim.sweep. Log files: nnsim.read_log. Pictures and
statistics: nnsim.plot (imported on first use), and
``python3 -m nnsim plot LOGFILE -o FILE.png`` from the command line.
Labelled arrays: nnsim.to_xarray and History.to_xarray().
"""

import importlib

from . import _nnsim
from ._version import __version__
from ._log import PARAMETER_NAMES, Log, TruncatedLogWarning, read_log
from ._nnsim import (DEFAULT_SEED, ITERATION_LIMIT, History, Network, ParameterError, RefusedError,
                     RunResult, run_many)
from .labelled import history_to_xarray as _history_to_xarray
from .labelled import to_xarray
from .sweeps import ClusterError, SweepError, sweep

History.to_xarray = _history_to_xarray

__all__ = ["__version__", "ClusterError", "DEFAULT_SEED", "ITERATION_LIMIT", "History", "Log", "Network",
           "PARAMETER_NAMES", "ParameterError", "RefusedError", "RunResult", "SweepError", "TruncatedLogWarning",
           "read_log", "run_many", "sweep", "to_xarray"]


def __getattr__(name):
    # nnsim.plot brings in matplotlib, which takes longer to import than the
    # rest of the package: it is loaded when first asked for.
    if name == "plot":
        return importlib.import_module(".plot", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
