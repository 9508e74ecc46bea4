"""Properties of the module under any input: parameter values and request
planes are either refused with a clear error, or a run leaves no NaN in a
plane (unless it raised the arithmetic error), and nothing crashes the
interpreter. Hypothesis draws the inputs; the number of examples is fixed and
the draws repeat from run to run."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import nnsim

NAMES = sorted(nnsim.Network(2, 2).parameters())
FP_TEXTS = {"Floating point overflow", "Invalid floating point operation", "Floating point division by zero"}

EDGES = [0.0, -0.0, 1e-300, -1e-300, 5e-324, 1e300, -1e300, 1.7976931348623157e308, math.nan, math.inf, -math.inf]
numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(min_value=-1e4, max_value=1e4),
    st.sampled_from(EDGES),
    st.integers(min_value=-(2**40), max_value=2**40),
    st.integers(min_value=-3, max_value=20),
)
values = st.one_of(numbers, st.text(max_size=8), st.sampled_from(["1e999", "nan", "inf", " 5", "1,5", "0x10"]),
                   st.none(), st.booleans())

PROPERTY = settings(max_examples=150, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow])


@PROPERTY
@given(rows=st.integers(2, 9), cols=st.integers(2, 9),
       changes=st.lists(st.tuples(st.sampled_from(NAMES), values), max_size=8),
       requests=st.lists(numbers, min_size=0, max_size=81),
       iterations=st.integers(1, 30), seed=st.integers(0, 2**32 - 1))
def test_refused_clearly_or_run_without_nan(rows, cols, changes, requests, iterations, seed):
    net = nnsim.Network(rows, cols)
    net.seed(seed)
    for name, value in changes:
        before = net.parameters()
        try:
            net.set(**{name: value})
        except (ValueError, TypeError) as error:
            # Named, and nothing changed.
            assert str(error)
            assert net.parameters() == before
        else:
            after = net.parameters()[name]
            assert isinstance(after, (int, float)) and math.isfinite(after)

    plane = net.request
    for k, value in enumerate(requests[: rows * cols]):
        plane[k // cols, k % cols] = float(value)

    message = net.check()
    if message is not None:
        assert message.strip()
        planes = [p.copy() for p in (net.output, net.input, net.memory)]
        with pytest.raises(nnsim.ParameterError) as error:
            net.iterate(iterations)
        assert str(error.value) == message
        assert net.iteration == 0
        for now, old in zip((net.output, net.input, net.memory), planes):
            assert np.array_equal(now, old, equal_nan=True)
        return

    try:
        net.iterate(iterations)
    except FloatingPointError as error:
        assert str(error) in FP_TEXTS
        return
    assert net.iteration == iterations
    for name, values_now in (("output", net.output), ("input", net.input), ("memory", net.memory)):
        assert not np.isnan(values_now).any(), f"NaN in the {name} plane without an error"


@PROPERTY
@given(requests=st.lists(st.sampled_from([math.nan, math.inf, -math.inf]), min_size=1, max_size=4),
       where=st.integers(0, 15))
def test_a_request_that_is_not_finite_is_refused_by_name(requests, where):
    net = nnsim.Network(4, 4)
    net.request[where // 4, where % 4] = requests[0]
    message = net.check()
    assert message is not None
    assert f"neuron ({where // 4 + 1}, {where % 4 + 1})" in message
    with pytest.raises(nnsim.ParameterError):
        net.run()


def scipy_best(request):
    """The assignment (column of each row, -1 for none) SciPy finds, and its
    values added in row-major order: what best_request_sum gave before the
    core had its own solver."""
    from scipy.optimize import linear_sum_assignment
    row, col = linear_sum_assignment(request, maximize=True)
    columns = np.full(request.shape[0], -1)
    columns[row] = col
    total = 0.0
    for i in range(request.shape[0]):
        if columns[i] >= 0:
            total += float(request[i, columns[i]])
    return columns, total


# Tie-heavy value sets: few levels, signed zeros, values whose sums round,
# doubles near the largest whose path costs overflow.
PLANE_LEVELS = [(0.0, 1.0), (0.0, -0.0, 0.1, 0.2, 0.3, 0.7, 1e16), (-2.0, -1.0, 0.0, 1.0, 2.0),
                tuple(float(k) for k in range(11)), (1e300, -1e300, 1.7e308, -1.7e308, 3.0, 5e-324)]


@PROPERTY
@given(shape=st.tuples(st.integers(1, 9), st.integers(1, 9)), data=st.data())
def test_best_request_sum_is_scipys_assignment_and_double(shape, data):
    # The levels of one set, sometimes mixed with any finite double.
    cells = st.sampled_from(data.draw(st.sampled_from(PLANE_LEVELS)))
    if data.draw(st.booleans()):
        cells = st.one_of(cells, st.floats(allow_nan=False, allow_infinity=False), st.floats(-10, 10))
    size = shape[0] * shape[1]
    request = np.array(data.draw(st.lists(cells, min_size=size, max_size=size)), dtype=np.float64).reshape(shape)
    columns, total = scipy_best(request)
    found = nnsim._nnsim.best_assignment(request)
    assert found is not None
    assert found.tolist() == columns.tolist()
    best = nnsim.answer.best_request_sum(request)
    assert np.float64(best).tobytes() == np.float64(total).tobytes()


# Pieces of sweep files, right and wrong, that the reader must take apart.
SWEEP_LINES = [
    "rows = 4", "cols = 3", "rows = 1000", "iterations = 50", "iterations = -1", "seeds = [1, 2]",
    "seeds = { first = 1, count = 3 }", "seeds = []", "[parameters]", "nn_Beta = 0.05", "nn_Beta = nan",
    "op_Res = 7.5", "[vary]", "nn_Beta = [0.01, 0.02]", "nn_A = { start = 0, stop = 0.3, step = 0.1 }",
    "nn_A = { start = 0, stop = 1, step = 0 }", "nn_dt = \"0.5 * nn_Tlpf\"", "nn_Tlpf = \"2 * nn_dt\"",
    "[request]", "value = 5", "random = { min = 0, max = 10, stages = 11, seed = 3 }", "triangle = true",
    "file = \"/dev/zero\"", "x = 1", "= 3", "[", "nn_Beta = [", "\x00", "\ufeff", "rows = 4\r",
]


@PROPERTY
@given(content=st.one_of(st.binary(max_size=120),
                         st.lists(st.sampled_from(SWEEP_LINES), max_size=12).map("\n".join).map(str.encode)))
def test_sweep_files_are_read_or_refused_with_a_sweep_error(tmp_path_factory, content):
    path = tmp_path_factory.mktemp("sweep") / "s.toml"
    path.write_bytes(content)
    try:
        nnsim.sweepfile.read_sweep(str(path))
    except nnsim.sweepfile.SweepError as error:
        assert str(error).strip()


decimal_texts = st.builds(lambda mantissa, exponent: f"{mantissa}e{exponent}",
                          st.integers(0, 10**7), st.integers(-14, 3))


@PROPERTY
@given(start=decimal_texts, step=decimal_texts.filter(lambda text: float(text) > 0),
       steps=st.integers(0, 40), past=st.sampled_from(["0", "0.5", "0.999"]))
def test_range_values_are_the_decimal_formula_rounded_once(tmp_path_factory, start, step, steps, past):
    """start + k * step computed exactly and rounded once to a double, k
    from 0 while the value does not pass stop, whatever the digits."""
    from fractions import Fraction
    stop = Fraction(start) + (steps + Fraction(past)) * Fraction(step)
    stop_text = f"{stop.numerator}e0" if stop.denominator == 1 else str(float(stop))
    if Fraction(stop_text) < Fraction(start) + steps * Fraction(step):
        return      # the float of stop fell short of the last value
    path = tmp_path_factory.mktemp("range") / "s.toml"
    path.write_text(f"rows = 2\ncols = 2\nseeds = [1]\n[vary]\n"
                    f"spot_sd = {{ start = {start}, stop = {stop_text}, step = {step} }}\n")
    sweep = nnsim.sweepfile.read_sweep(str(path))
    values = dict(sweep.vary)["spot_sd"]
    count = int((Fraction(stop_text) - Fraction(start)) / Fraction(step)) + 1
    expected = [float(Fraction(start) + k * Fraction(step)) for k in range(count)]
    assert list(values) == expected


KEY_TABLES = ["", "[parameters]\n", "[vary]\n", "[variation]\n", "[request]\n"]


@PROPERTY
@given(table=st.sampled_from(KEY_TABLES), key=st.text(min_size=1, max_size=300),
       value=st.sampled_from(["1", "[1, 2]", "'x'", "{ start = 0, stop = 1, step = 0.5 }"]))
def test_any_key_is_read_or_named_in_a_short_printable_message(tmp_path_factory, table, key, value):
    path = tmp_path_factory.mktemp("key") / "s.toml"
    quoted = '"' + "".join(f"\\U{ord(c):08x}" if 0xD800 > ord(c) or ord(c) > 0xDFFF else "?"
                           for c in key) + '"'
    path.write_text(f"rows = 2\ncols = 2\nseeds = [1]\n{table}{quoted} = {value}\n", encoding="utf-8")
    try:
        nnsim.sweepfile.read_sweep(str(path))
    except nnsim.sweepfile.SweepError as error:
        message = str(error)
        assert message.startswith(str(path))
        assert len(message) <= len(str(path)) + 250, message
        assert message.isprintable(), message
