"""Winners and assignment figures on hand-made planes."""

import itertools

import numpy as np
import pytest

from nnsim import answer

HIGH, LOW = 5.0, 0.0


def plane(text):
    """'x' a neuron at op_MaxV, '.' at op_MinV; rows separated by '/'."""
    return np.array([[HIGH if c == "x" else LOW for c in row] for row in text.split("/")])


@pytest.mark.parametrize("text, winners, is_permutation", [
    ("x../.x./..x", 3, True),            # a permutation
    (".x./x../..x", 3, True),
    ("xx./..x/...", 3, False),           # two winners in a row
    ("x../x../.x.", 3, False),           # two winners in a column
    ("x../.x./...", 2, False),           # a row without a winner
    (".../.../...", 0, False),           # no winner
    ("x.../.x..", 2, True),              # 2 x 4: one per row is enough
    ("x.../...x", 2, True),
    ("x.../x...", 2, False),
    ("..../.x..", 1, False),
    ("x./../.x/..", 2, True),            # 4 x 2: one per column
    ("x./.x/../x.", 3, False),
    ("xx/../../..", 2, False),
])
def test_winners_and_permutation(text, winners, is_permutation):
    won = answer.winners(plane(text), LOW, HIGH)
    assert won.sum() == winners
    assert answer.permutation(won) is is_permutation


def test_winners_are_the_half_nearer_op_MaxV():
    # Levels around the middle of 0..5 V and of the reversed range 5..0 V;
    # the midpoint itself is as near one end as the other: no winner.
    outputs = np.array([[0.0, 2.4, 2.5, 2.6, 5.0]])
    assert answer.winners(outputs, 0.0, 5.0).tolist() == [[False, False, False, True, True]]
    assert answer.winners(outputs, 5.0, 0.0).tolist() == [[True, True, False, False, False]]
    # Negative ranges, and outputs outside the range.
    outputs = np.array([[-6.0, -1.1, -0.9, 1.0, np.nan]])
    assert answer.winners(outputs, -2.0, 0.0).tolist() == [[False, False, True, True, False]]
    assert answer.winners(outputs, 0.0, -2.0).tolist() == [[True, True, False, False, False]]


def brute_force_best(request):
    rows, cols = request.shape
    if rows <= cols:
        return max(sum(request[i, j] for i, j in enumerate(choice))
                   for choice in itertools.permutations(range(cols), rows))
    return max(sum(request[i, j] for j, i in enumerate(choice))
               for choice in itertools.permutations(range(rows), cols))


@pytest.mark.parametrize("shape", [(2, 2), (3, 3), (2, 5), (5, 2), (4, 6), (6, 3)])
def test_best_request_sum_is_the_best_assignment(shape):
    generator = np.random.default_rng(sum(shape))
    for _ in range(5):
        request = generator.integers(0, 11, size=shape).astype(float)
        assert answer.best_request_sum(request) == brute_force_best(request)


def test_request_sum_of_the_best_assignment_is_the_same_double():
    # Values whose sum depends on the order of the additions.
    request = np.array([[0.1, 0.0, 0.0, 0.0],
                        [0.0, 0.0, 1e16, 0.0],
                        [0.0, 0.3, 0.0, 0.0],
                        [0.0, 0.0, 0.0, 0.7]])
    won = request > 0
    best = answer.best_request_sum(request)
    assert answer.request_sum(request, won) == best
    assert best == ((0.1 + 1e16) + 0.3) + 0.7


def test_request_sum_counts_only_winners():
    request = np.arange(12.0).reshape(3, 4)
    won = answer.winners(plane("x.../..x./x..x"), LOW, HIGH)
    assert answer.request_sum(request, won) == 0 + 6 + 8 + 11
    assert answer.request_sum(request, np.zeros_like(won)) == 0.0
