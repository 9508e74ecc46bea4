"""The optoelectronic neural network model, from Python.

    import nnsim
    log = nnsim.read_log("Kvor0000.out")

Pictures are in nnsim.plot; `python3 -m nnsim plot LOGFILE -o FILE.png`
draws a log file.
"""

from . import _nnsim
from ._log import PARAMETER_NAMES, Log, TruncatedLogWarning, read_log

__all__ = ["PARAMETER_NAMES", "Log", "TruncatedLogWarning", "read_log"]
