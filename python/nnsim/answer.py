"""The answer a settled network gives: its winners and how good they are.

Each neuron inhibits the others of its row and column, so a settled array
picks winners. These functions read that answer from the planes as NumPy
arrays; they need no network and work on any plane of the right shape.
"""

import numpy as np

from . import _nnsim

__all__ = ["winners", "permutation", "request_sum", "assignment", "best_request_sum"]


def winners(output, op_MinV, op_MaxV):
    """Boolean plane: True where the output lies in the half of the output
    range nearer ``op_MaxV``.

    The range may be reversed (``op_MinV > op_MaxV``): nearness to ``op_MaxV``
    is what counts, not the larger voltage. A neuron exactly at the midpoint
    is as near one end as the other and is not a winner; so is a NaN output.
    """
    # Distances to either end, not a comparison with a computed midpoint:
    # (op_MinV + op_MaxV) / 2 can round to a level that is really nearer one end.
    return _nnsim.winners(np.asarray(output, dtype=np.float64), float(op_MinV), float(op_MaxV))


def permutation(won):
    """True when no row and no column holds more than one winner, and every
    row (when rows <= cols) or every column (otherwise) holds one."""
    return _nnsim.permutation(np.asarray(won, dtype=bool))


def request_sum(request, won):
    """Sum of the request values of the winners, added in row-major order."""
    return _nnsim.request_sum(np.asarray(request, dtype=np.float64), np.asarray(won, dtype=bool))


def assignment(won):
    """For a permutation, the winning column of each row, counted from 1 and
    separated by single spaces (``"2 3 1"``); a row without a winner, which
    only a network with more rows than columns has, shows ``0``. An empty
    text when the winners are no permutation."""
    return _nnsim.assignment(np.asarray(won, dtype=bool))


def best_request_sum(request):
    """The largest sum of request values one neuron per row and per column
    can collect: one per row when rows <= cols, else one per column (a
    maximum-weight assignment).

    The chosen values are added in row-major order, as ``request_sum`` adds
    the winners, so a network that picked the best assignment gets exactly
    the same double. The core finds the assignment SciPy's
    ``linear_sum_assignment(request, maximize=True)`` finds, also among
    several optimal ones; a plane with a value that is not finite goes to
    SciPy itself, which refuses NaN and +inf.
    """
    request = np.asarray(request, dtype=np.float64)
    best = _nnsim.best_request_sum(request)
    return _scipy_best_request_sum(request) if best is None else best


def _scipy_best_request_sum(request):
    from scipy.optimize import linear_sum_assignment   # SciPy only when needed
    row, col = linear_sum_assignment(request, maximize=True)
    order = np.lexsort((col, row))
    return _ordered_sum(request[row[order], col[order]])


def _ordered_sum(values):
    # A plain left-to-right sum: its rounding depends only on the values and
    # their order, never on how NumPy blocks a reduction.
    total = 0.0
    for value in values.tolist():
        total += value
    return total
