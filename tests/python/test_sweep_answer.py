"""Winners and assignment figures on hand-made planes."""

import itertools

import numpy as np
import pytest

from nnsim import _nnsim, answer

HIGH, LOW = 5.0, 0.0


def plane(text):
    """'x' a neuron at op_MaxV, '.' at op_MinV; rows separated by '/'."""
    return np.array([[HIGH if c == "x" else LOW for c in row] for row in text.split("/")])


@pytest.mark.parametrize("text, winners, is_permutation, assignment", [
    ("x../.x./..x", 3, True, "1 2 3"),            # a permutation
    (".x./x../..x", 3, True, "2 1 3"),
    ("xx./..x/...", 3, False, ""),                # two winners in a row
    ("x../x../.x.", 3, False, ""),                # two winners in a column
    ("x../.x./...", 2, False, ""),                # a row without a winner
    (".../.../...", 0, False, ""),                # no winner
    ("x.../.x..", 2, True, "1 2"),                # 2 x 4: one per row is enough
    ("x.../...x", 2, True, "1 4"),
    ("x.../x...", 2, False, ""),
    ("..../.x..", 1, False, ""),
    ("x./../.x/..", 2, True, "1 0 2 0"),          # 4 x 2: one per column
    ("../.x/x./..", 2, True, "0 2 1 0"),
    ("x./.x/../x.", 3, False, ""),
    ("xx/../../..", 2, False, ""),
])
def test_winners_and_permutation(text, winners, is_permutation, assignment):
    won = answer.winners(plane(text), LOW, HIGH)
    assert won.sum() == winners
    assert answer.permutation(won) is is_permutation
    assert answer.assignment(won) == assignment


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


@pytest.mark.parametrize("shape", [(16, 16), (32, 32), (32, 20), (20, 32), (100, 70)])
def test_best_request_sum_is_scipys_on_larger_planes(shape):
    # Uniform doubles, the eleven levels of a staged request plane (many
    # ties), and levels a tenth apart whose sums round.
    from scipy.optimize import linear_sum_assignment
    generator = np.random.default_rng(shape[0] * 1000 + shape[1])
    for request in (generator.random(shape), generator.integers(0, 11, size=shape).astype(float),
                    generator.integers(-3, 4, size=shape) * 0.1):
        row, col = linear_sum_assignment(request, maximize=True)
        expected = 0.0
        for i, j in sorted(zip(row.tolist(), col.tolist())):
            expected += float(request[i, j])
        found = _nnsim.best_assignment(request)
        assert sorted(zip(row.tolist(), col.tolist())) == [(i, j) for i, j in enumerate(found.tolist()) if j >= 0]
        assert answer.best_request_sum(request) == expected


def test_best_request_sum_of_values_that_are_not_finite_is_scipys():
    # -inf is a pair never to choose; NaN and +inf are refused.
    request = np.array([[1.0, -np.inf], [3.0, 4.0]])
    assert answer.best_request_sum(request) == 5.0
    for bad in (np.nan, np.inf):
        with pytest.raises(ValueError, match="invalid numeric entries"):
            answer.best_request_sum(np.array([[1.0, bad], [3.0, 4.0]]))
    with pytest.raises(ValueError, match="infeasible"):
        answer.best_request_sum(np.array([[-np.inf, -np.inf], [3.0, 4.0]]))
    assert answer.best_request_sum(np.zeros((0, 3))) == 0.0


def test_request_sum_counts_only_winners():
    request = np.arange(12.0).reshape(3, 4)
    won = answer.winners(plane("x.../..x./x..x"), LOW, HIGH)
    assert answer.request_sum(request, won) == 0 + 6 + 8 + 11
    assert answer.request_sum(request, np.zeros_like(won)) == 0.0


def numpy_winners(output, op_MinV, op_MaxV):
    return np.abs(output - op_MaxV) < np.abs(output - op_MinV)


def numpy_permutation(won):
    per_row, per_col = won.sum(axis=1), won.sum(axis=0)
    if (per_row > 1).any() or (per_col > 1).any():
        return False
    return bool((per_row == 1).all() if won.shape[0] <= won.shape[1] else (per_col == 1).all())


def numpy_request_sum(request, won):
    total = 0.0
    for value in request[won].tolist():
        total += value
    return total


@pytest.mark.parametrize("shape", [(2, 2), (3, 7), (7, 3), (40, 40), (1, 9)])
def test_answers_agree_with_numpy_on_random_planes(shape):
    # Outputs drawn from a few levels (ties with the midpoint included) and
    # from any double, with NaN and infinities, over straight and reversed
    # ranges; sparse winner planes, so that some are permutations.
    generator = np.random.default_rng(shape[0] * 100 + shape[1])
    specials = np.array([np.nan, np.inf, -np.inf, 2.5, 0.0, 5.0, -0.0])
    for trial in range(60):
        low, high = [(0.0, 5.0), (5.0, 0.0), (-2.0, 3.0), (1e-300, -1e300)][trial % 4]
        if trial % 3 == 0:
            output = generator.choice(specials, size=shape)
        elif trial % 3 == 1:
            output = generator.normal(2.5, 3.0, size=shape)
        else:
            output = np.full(shape, low)
            picks = generator.permutation(max(shape))[:min(shape)]
            for k, p in enumerate(picks):
                output[(k, p) if shape[0] <= shape[1] else (p, k)] = high
        request = generator.normal(0.0, 1e3, size=shape) * 10.0 ** generator.integers(-20, 20, size=shape)
        won = answer.winners(output, low, high)
        assert won.dtype == bool and won.shape == shape
        assert (won == numpy_winners(output, low, high)).all()
        assert answer.permutation(won) is numpy_permutation(won)
        assert answer.request_sum(request, won) == numpy_request_sum(request, won)
        text = answer.assignment(won)
        if numpy_permutation(won):
            columns = [int(c) for c in text.split(" ")]
            assert columns == [int(np.argmax(row)) + 1 if row.any() else 0 for row in won]
        else:
            assert text == ""


def test_answer_functions_refuse_planes_of_the_wrong_shape():
    with pytest.raises(ValueError):
        answer.permutation(np.zeros(4, dtype=bool))
    with pytest.raises(ValueError):
        answer.request_sum(np.zeros((2, 3)), np.zeros((3, 2), dtype=bool))
