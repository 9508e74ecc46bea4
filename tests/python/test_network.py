"""nnsim.Network against nn-batch: the same planes bit for bit, the same
logs byte for byte, the same refusals and errors; and the Python interface
itself (parameters, plane views, history, threads)."""

import gc
import math
import os
import threading
import time

import numpy as np
import pytest

import nnsim
from conftest import dump_planes, summary


def hex_values(values):
    return [float(v).hex() for v in np.asarray(values, dtype=float).ravel()]


def request_grid(rows, cols):
    """Request values that differ from neuron to neuron, 0 to 10."""
    return (np.arange(rows * cols).reshape(rows, cols) * 7 % 11).astype(float)


# name, rows, cols, settings, request ("file" for request_grid, a number, or
# None for rq_Min), triangle, seed (None: the default), iterations (None: run)
CASES = [
    ("2x2 defaults, run", 2, 2, {}, None, False, None, None),
    ("3x4 competing, run", 3, 4, {}, 5.0, False, 1, None),
    ("8x8 request file, run", 8, 8, {}, "file", False, 7, None),
    ("16x16 steeper sigmoid, 25 iterations", 16, 16, {"nn_Beta": "0.05"}, 10.0, False, 2, 25),
    ("9x5 loud noise, largest seed, run", 9, 5, {"ip_MinusNoise": "-0.05", "ip_PlusNoise": "0.05"}, 5.0, False,
     4294967295, None),
    ("6x7 converters and ranges changed, 60 iterations", 6, 7,
     {"op_Res": "12", "ip_Res": "5", "op_MinV": "-2", "op_MaxV": "4.5", "nn_Bias": "55.5", "os_Trans": "71.25"},
     "file", True, 11, 60),
    ("12x3 request limits changed, triangle, run", 12, 3, {"rq_Min": "1.5", "rq_Max": "7", "rq_Stages": "4"},
     None, True, 5, None),
    ("4x4 no noise, run to the limit", 4, 4, {"ip_MinusNoise": "0", "ip_PlusNoise": "0"}, 5.0, False, 1, None),
    ("100x100 balanced triangle, 12 iterations", 100, 100, {"os_Spots": "396"}, 10.0, True, 3, 12),
]


def batch_arguments(tmp_path, rows, cols, settings, request, triangle, seed, iterations):
    args = ["--rows", rows, "--cols", cols, "--seed", nnsim.DEFAULT_SEED if seed is None else seed]
    for name, value in settings.items():
        args += ["--set", f"{name}={value}"]
    if request == "file":
        path = tmp_path / "request.txt"
        path.write_text("\n".join(" ".join(f"{v:g}" for v in row) for row in request_grid(rows, cols)) + "\n")
        args += ["--request-file", path]
    elif request is not None:
        args += ["--request", request]
    if triangle:
        args.append("--triangle")
    if iterations is not None:
        args += ["--iterations", iterations]
    return args


def python_network(rows, cols, settings, request, triangle, seed):
    net = nnsim.Network(rows, cols)
    if seed is not None:
        net.seed(seed)
    for name, value in settings.items():
        setattr(net, name, float(value) if name not in ("op_Res", "ip_Res", "rq_Stages", "nn_MinIter") else int(value))
    if request == "file":
        net.request[:] = request_grid(rows, cols)
    elif request is not None:
        net.request[...] = request
    if triangle:
        net.triangle()
    return net


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_planes_equal_nn_batch_bit_for_bit(nn_batch, tmp_path, case):
    name, rows, cols, settings, request, triangle, seed, iterations = case
    result = nn_batch(*batch_arguments(tmp_path, rows, cols, settings, request, triangle, seed, iterations), "--dump")
    batch_iterations, batch_converged = summary(result.stdout)
    dumped = dump_planes(result.stdout, rows, cols)

    net = python_network(rows, cols, settings, request, triangle, seed)
    if iterations is None:
        done = net.run()
    else:
        # In two commands: the second goes on where the first stopped.
        first = net.iterate(iterations // 3)
        assert (first.iterations, first.ran) == (iterations // 3, iterations // 3)
        done = net.iterate(iterations - iterations // 3)
    assert (done.iterations, done.converged) == (batch_iterations, batch_converged)
    assert net.iteration == batch_iterations
    for plane, key in ((net.output, "out"), (net.input, "in"), (net.memory, "mem")):
        assert hex_values(plane) == [float(t).hex() for t in dumped[key]], key


def test_history_holds_every_iterations_outputs(nn_batch, tmp_path):
    result = nn_batch("--rows", 3, "--cols", 4, "--request", 5, "--seed", 1, "--dump")
    outputs = [line.split(" ")[2:] for line in result.stdout.splitlines() if line.split(" ")[1:2] == ["out"]]
    net = python_network(3, 4, {}, 5.0, False, 1)
    head = net.iterate(10, history=True).history
    tail = net.run(history=True)
    assert tail.iterations == len(outputs) and tail.converged
    iterations = np.concatenate([head.iterations, tail.history.iterations])
    np.testing.assert_array_equal(iterations, np.arange(1, len(outputs) + 1))
    recorded = np.concatenate([head.outputs, tail.history.outputs])
    assert recorded.shape == (len(outputs), 3, 4)
    assert [hex_values(plane) for plane in recorded] == [[float(t).hex() for t in line] for line in outputs]
    settled = np.concatenate([head.settled, tail.history.settled])
    assert settled.dtype.kind == "i" and settled.min() >= 0 and settled[-1] == 12
    # Converged at the first iteration past nn_MinIter with every neuron settled.
    assert all(count < 12 or k <= net.nn_MinIter for k, count in zip(iterations[:-1], settled[:-1]))
    assert tail.history.parameters == net.parameters()
    assert net.iterate(0).history is None


LOG_CASES = [
    ("3x4 competing, run", 3, 4, {}, 5.0, False, 1, None),
    ("20x30 triangle, changed parameters, 50 iterations", 20, 30,
     {"os_Spots": "96", "op_Conv": "0.125", "os_MinOO": "0.0002", "nn_MinIter": "3", "ip_Res": "10"},
     "file", True, 9, 50),
]


@pytest.mark.parametrize("case", LOG_CASES, ids=[c[0] for c in LOG_CASES])
def test_a_log_from_python_equals_nn_batchs_byte_for_byte(nn_batch, tmp_path, case):
    name, rows, cols, settings, request, triangle, seed, iterations = case
    batch_log = tmp_path / "batch.out"
    nn_batch(*batch_arguments(tmp_path, rows, cols, settings, request, triangle, seed, iterations), "--log", batch_log)

    net = python_network(rows, cols, settings, request, triangle, seed)
    python_log = tmp_path / "python.out"
    net.open_log(str(python_log))
    assert net.log_open
    net.run() if iterations is None else net.iterate(iterations)
    net.close_log()
    assert not net.log_open
    assert python_log.read_bytes() == batch_log.read_bytes()


HEADER_TOO_LARGE = """
import resource, signal, sys, nnsim
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
try:
    nnsim.Network(2, 2).open_log(sys.argv[1])
except OSError as error:
    print(error)
"""


def test_a_log_whose_header_cannot_be_written_names_the_path_and_the_reason(tmp_path):
    """The header is written past a file size limit of 100 bytes: the error
    says which file and why."""
    import subprocess
    import sys
    path = tmp_path / "small.out"
    done = subprocess.run([sys.executable, "-c", HEADER_TOO_LARGE, str(path)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert str(path) in done.stdout and "File too large" in done.stdout, done.stdout


def test_open_log_never_overwrites_and_reports_the_error(tmp_path):
    existing = tmp_path / "existing.out"
    existing.write_text("keep me\n")
    net = nnsim.Network(2, 2)
    with pytest.raises(FileExistsError) as error:
        net.open_log(str(existing))
    assert error.value.filename == str(existing)
    assert existing.read_text() == "keep me\n" and not net.log_open
    with pytest.raises(FileNotFoundError):
        net.open_log(str(tmp_path / "no such directory" / "x.out"))

    first = tmp_path / "first.out"
    net.open_log(first)               # a path object as well as a string
    with pytest.raises(RuntimeError, match="open already"):
        net.open_log(str(tmp_path / "second.out"))
    net.iterate(2)
    net.reset()                       # Reset Network closes the log, as in the program
    assert not net.log_open
    net.iterate(1)
    assert len(first.read_text().splitlines()) == 13 + 1 + 2
    net.close_log()                   # none open: nothing to do


# Refused as soon as they are set (the value alone decides), or by the run
# (the value with the others).
REFUSED_PARAMETERS = [
    ("no DAC bits", {"op_Res": "0"}, True),
    ("too many ADC bits", {"ip_Res": "17"}, True),
    ("no filter time constant", {"nn_Tlpf": "0"}, True),
    ("no spots", {"os_Spots": "0"}, True),
    ("an empty output range", {"op_MinV": "5"}, False),
]


@pytest.mark.parametrize("name,settings,when_set", REFUSED_PARAMETERS, ids=[c[0] for c in REFUSED_PARAMETERS])
def test_refused_parameters_raise_the_programs_message_and_change_nothing(nn_batch, name, settings, when_set):
    args = [a for k, v in settings.items() for a in ("--set", f"{k}={v}")]
    result = nn_batch("--rows", 3, "--cols", 3, "--request", 5, "--seed", 1, *args, check=False)
    assert result.returncode == 1
    message = result.stderr.strip().removeprefix("nn-batch: ")

    if when_set:
        net = nnsim.Network(3, 3)
        before = net.parameters()
        [(field, text)] = settings.items()
        for value in (text, float(text)):
            with pytest.raises(ValueError) as error:
                setattr(net, field, value)
            assert str(error.value) == message and not isinstance(error.value, nnsim.ParameterError)
            with pytest.raises(ValueError) as error:
                net.set(nn_A=99.0, **{field: value})
            assert str(error.value) == message
        assert net.parameters() == before and net.check() is None
        return

    net = python_network(3, 3, settings, 5.0, False, 1)
    assert net.check() == message
    before = [p.copy() for p in (net.request, net.output, net.input, net.memory)]
    for command in (net.iterate, net.run):
        with pytest.raises(nnsim.ParameterError) as error:
            command()
        assert str(error.value) == message and isinstance(error.value, ValueError)
    assert net.iteration == 0
    for plane, old in zip((net.request, net.output, net.input, net.memory), before):
        assert hex_values(plane) == hex_values(old)
    assert nnsim.Network(3, 3).check() is None


def test_a_value_out_of_range_is_refused_with_its_range_and_a_wrong_type_by_name():
    net = nnsim.Network(3, 3)
    before = net.parameters()
    for field, value, words in [("op_Res", 17, "from 1 to 16 bits"), ("ip_Res", 2 ** 40, "from 1 to 16 bits"),
                                ("op_Res", -2 ** 70, "from 1 to 16 bits"), ("nn_Beta", math.inf, "finite"),
                                ("nn_MinIter", 2 ** 40, "from -2147483648 to 2147483647")]:
        with pytest.raises(ValueError, match=words):
            setattr(net, field, value)
    assert net.parameters() == before
    net.op_Res = 16                   # the ends of the range pass
    net.op_Res = 1

    # Arguments of the wrong type: the argument and the type it needs.
    for call, words in [(lambda: net.iterate("5"), "n needs a whole number (int), not str"),
                        (lambda: net.iterate(2.0), "n needs a whole number (int), not float"),
                        (lambda: net.iterate(1, history="yes"), "history needs True or False (bool), not str"),
                        (lambda: net.run(history_every=None), "history_every needs a whole number (int), not NoneType"),
                        (lambda: nnsim.Network("8", 8), "rows needs a whole number (int), not str"),
                        (lambda: nnsim.Network(8, 8, summation=1), "summation needs text (str), not int"),
                        (lambda: net.seed(1.5), "seed needs a whole number (int), not float"),
                        (lambda: net.open_log(3), "path needs a path (str or os.PathLike), not int"),
                        (lambda: net.set_variation(spot_sd="0.1"), "spot_sd needs a number (float), not str"),
                        (lambda: nnsim._nnsim.read_request_file("r.txt", 2, None), "cols needs a whole number")]:
        with pytest.raises(TypeError) as error:
            call()
        assert str(error.value).startswith(words), str(error.value)
    assert net.iteration == 0 and net.variation is None
    assert net.iterate(np.int64(2)).iterations == 2      # NumPy's whole numbers and booleans are taken
    assert net.iterate(1, history=np.bool_(True)).history is not None


FP_ERRORS = [
    ("sigmoid overflow", {"op_MinV": "-1e308", "op_MaxV": "1e308"}),
    ("memory overflow", {"nn_A": "1e308", "nn_dt": "1e300"}),
]


@pytest.mark.parametrize("name,settings", FP_ERRORS, ids=[c[0] for c in FP_ERRORS])
def test_an_arithmetic_error_raises_floating_point_error_with_the_programs_text(nn_batch, name, settings):
    args = [a for k, v in settings.items() for a in ("--set", f"{k}={v}")]
    result = nn_batch("--request", 5, "--seed", 1, *args, check=False)
    assert result.returncode == 1
    batch_iterations, _ = summary(result.stdout)
    text = result.stderr.strip().removeprefix("nn-batch: ").rstrip(".")

    net = python_network(8, 8, settings, 5.0, False, 1)
    with pytest.raises(FloatingPointError) as error:
        net.run(history=True)
    assert str(error.value) == text == "Floating point overflow"
    assert net.iteration == batch_iterations
    # The iterations recorded up to the error, the failed one last.
    history = error.value.history
    assert list(history.iterations) == list(range(1, batch_iterations + 1))
    assert history.outputs.shape == (batch_iterations, 8, 8)
    np.testing.assert_array_equal(history.outputs[-1], net.output)


def test_the_iteration_limit_is_refused_as_the_program_refuses_it():
    net = python_network(4, 4, {"ip_MinusNoise": 0, "ip_PlusNoise": 0}, 5.0, False, 1)
    with pytest.raises(nnsim.RefusedError, match=r"^Maximum number of iterations would be exceeded\.$"):
        net.iterate(nnsim.ITERATION_LIMIT + 1)
    assert net.iteration == 0
    net.iterate(1990)
    with pytest.raises(nnsim.RefusedError):
        net.iterate(11)
    assert net.iteration == 1990
    done = net.iterate(10)
    assert (done.iterations, done.ran, done.converged) == (2000, 10, False)
    done = net.run()                  # at the limit: nothing more to run
    assert (done.iterations, done.ran, done.converged) == (2000, 0, False)
    with pytest.raises(ValueError, match="negative"):
        net.iterate(-1)

    net.reset()
    net.request[...] = 0              # converges after nn_MinIter
    assert net.run().converged
    with pytest.raises(nnsim.RefusedError, match=r"has converged: call reset\(\)"):
        net.run()
    assert net.iterate(3).iterations == 9    # Iterate goes on regardless


def test_a_new_network_is_the_program_after_start_up(nn_batch, tmp_path):
    net = nnsim.Network()
    assert (net.rows, net.cols) == (8, 8) and net.iteration == 0 and not net.converged
    p = net.parameters()
    assert list(p) == list(nnsim.PARAMETER_NAMES)
    assert np.all(net.request == p["rq_Min"]) and np.all(net.output == p["op_MinV"])
    assert np.all(net.input == p["ip_MinV"]) and np.all(net.memory == 0)
    # Its header is nn-batch's with the defaults.
    nn_batch("--iterations", 1, "--seed", 1, "--log", tmp_path / "batch.out")
    net.open_log(str(tmp_path / "python.out"))
    net.close_log()
    header = (tmp_path / "batch.out").read_text().splitlines()[:14]
    assert (tmp_path / "python.out").read_text().splitlines() == header
    for rows, cols in ((1, 8), (8, 4097), (0, 0), (-3, 5)):
        with pytest.raises(ValueError, match="2 to 4096"):
            nnsim.Network(rows, cols)
    with pytest.raises(AttributeError):
        net.rows = 4


def test_parameters_read_and_write_as_numbers():
    net = nnsim.Network(3, 3)
    net.nn_A = 1000
    net.nn_Beta = np.float64(0.03)
    net.op_Res = 10
    net.ip_Res = 12.0                 # whole, as a float
    net.nn_Bias = "45.5"              # text, converted as the setup dialog converts it
    p = net.parameters()
    assert (p["nn_A"], p["nn_Beta"], p["op_Res"], p["ip_Res"], p["nn_Bias"]) == (1000.0, 0.03, 10, 12, 45.5)
    assert isinstance(net.op_Res, int) and isinstance(net.nn_A, float)

    for field, value, error in [("op_Res", 2.5, ValueError), ("nn_MinIter", 2 ** 31, ValueError),
                                ("rq_Stages", "3.5", ValueError), ("nn_A", float("nan"), ValueError),
                                ("nn_dt", float("inf"), ValueError), ("nn_A", "1,5", ValueError),
                                ("nn_A", None, TypeError), ("op_Res", True, TypeError)]:
        before = getattr(net, field)
        with pytest.raises(error):
            setattr(net, field, value)
        assert getattr(net, field) == before, (field, value)


def test_request_limits_reset_the_request_plane_and_set_is_all_or_nothing():
    net = nnsim.Network(3, 3)
    net.request[:] = request_grid(3, 3)
    net.rq_Max = 10.0                 # unchanged value: the plane stays
    np.testing.assert_array_equal(net.request, request_grid(3, 3))
    for field, value in (("rq_Min", 2.0), ("rq_Max", 20.0), ("rq_Stages", 3)):
        net.request[:] = request_grid(3, 3)
        setattr(net, field, value)
        assert np.all(net.request == net.rq_Min), field

    net.request[:] = request_grid(3, 3)
    before = net.parameters()
    with pytest.raises(ValueError, match="op_Res"):
        net.set(rq_Min=1.0, nn_A=99.0, op_Res=2.5)
    assert net.parameters() == before
    np.testing.assert_array_equal(net.request, request_grid(3, 3))
    with pytest.raises(TypeError, match="'nn_X'"):
        net.set(nn_A=5.0, nn_X=1)
    assert net.nn_A == before["nn_A"]
    net.set(nn_A=5.0, rq_Min=1.0, ip_Res=9)
    assert (net.nn_A, net.rq_Min, net.ip_Res) == (5.0, 1.0, 9) and np.all(net.request == 1.0)


def test_planes_are_views_without_copies():
    net = nnsim.Network(4, 5)
    output = net.output
    assert output.shape == (4, 5) and output.dtype == np.float64
    assert output.ctypes.data == net.output.ctypes.data
    for plane in (net.output, net.input, net.memory):
        assert not plane.flags.writeable
        with pytest.raises(ValueError):
            plane[0, 0] = 1.0
    assert net.request.flags.writeable

    net.request[1, 2] = 10.0          # writes reach the network
    net.iterate(1)
    assert output[1, 2] == net.op_MaxV and output[0, 0] == net.op_MinV    # the old view sees the iteration
    net.request = 3.0                 # assignment fills the plane
    assert np.all(net.request == 3.0)

    # A view keeps its network alive.
    memory = net.memory
    expected = memory.copy()
    del net, output
    gc.collect()
    np.testing.assert_array_equal(memory, expected)


def test_seeds():
    def memory_after(seed):
        net = python_network(5, 5, {}, 5.0, False, seed)
        net.iterate(30)
        return hex_values(net.memory)

    assert memory_after(1) == memory_after(1)
    assert len({tuple(memory_after(seed)) for seed in (0, 1, 4294967295)}) == 3
    assert memory_after(None) == memory_after(nnsim.DEFAULT_SEED)
    fresh = nnsim.Network(2, 2)
    for bad in (-1, 2 ** 32):
        with pytest.raises(ValueError, match="0 to 4294967295"):
            fresh.seed(bad)


def test_iterating_releases_the_gil_and_guards_the_network():
    net = python_network(100, 100, {"os_Spots": 396}, 10.0, True, 1)
    span = {}

    def work():
        span["start"] = time.perf_counter()
        net.iterate(1000)
        span["end"] = time.perf_counter()

    thread = threading.Thread(target=work)
    ticks, refused = [], []
    thread.start()
    while thread.is_alive():
        ticks.append(time.perf_counter())
        for name, change in (("seed", lambda: net.seed(1)),  # what it has: harmless whenever it gets through
                             ("request", lambda: setattr(net, "request", net.request.copy()))):
            try:
                change()
            except RuntimeError as error:
                refused.append((name, str(error)))
        time.sleep(0.001)
    thread.join()
    inside = [t for t in ticks if span["start"] < t < span["end"]]
    assert len(inside) >= 3, "the main thread did not run while the network iterated"
    assert set(refused) == {(name, "the network is iterating in another thread")
                            for name in ("seed", "request")}
    assert net.iteration == 1000


def test_networks_on_python_threads_give_one_threads_results_with_two():
    # 100 x 100 is large enough for the second thread; two networks iterate
    # at once on Python threads, each with its own worker.
    def network(threads):
        net = python_network(100, 100, {"os_Spots": 396}, "file", False, 3)
        net.threads = threads
        assert net.threads == threads
        return net

    two = [network(2), network(2)]
    workers = [threading.Thread(target=net.iterate, args=(150,)) for net in two]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    one = network(1)
    one.iterate(150)
    for net in two:
        assert net.iteration == 150
        for plane in ("output", "input", "memory"):
            assert hex_values(getattr(net, plane)) == hex_values(getattr(one, plane)), plane

    for bad in (0, 3, 1.0, True, "2"):
        with pytest.raises(ValueError, match="threads is 1 or 2"):
            one.threads = bad
    assert one.threads == 1


def test_parameter_files_round_trip_and_match_nn_batch(tmp_path, nn_batch):
    net = nnsim.Network(6, 6)
    net.set(nn_Beta=0.1 / 3, op_Res=10, ip_PlusNoise=0.02, ip_MinusNoise=-0.02)
    net.set_variation(vcsel_gain_sd=0.05, spot_sd=0.02, seed=7)
    saved = tmp_path / "saved.toml"
    net.save_parameters(saved)
    with pytest.raises(FileExistsError):
        net.save_parameters(saved)
    assert saved.read_text().count("\n") > 24

    # nn-batch reads the file Python wrote, and writes the same text back.
    again = tmp_path / "again.toml"
    nn_batch("--rows", 6, "--cols", 6, "--parameters", saved, "--iterations", 1, "--save-parameters", again)
    assert again.read_text() == saved.read_text()

    other = nnsim.Network(6, 6)
    other.load_parameters(saved)
    assert other.parameters() == net.parameters()
    assert other.variation == net.variation
    np.testing.assert_array_equal(other.spot_efficiency, net.spot_efficiency)
    for network in (net, other):
        network.request[...] = 5.0
        network.seed(3)
    assert net.iterate(20).iterations == other.iterate(20).iterations
    np.testing.assert_array_equal(net.output, other.output)

    exact = tmp_path / "exact.toml"
    exact.write_text('nn_Beta = 0.06\nsummation = "exact"\n')
    plain = nnsim.Network(4, 4)
    plain.load_parameters(str(exact))
    assert plain.summation == "exact" and plain.nn_Beta == 0.06 and plain.variation is None


@pytest.mark.parametrize("text, message", [
    ("rq_Max = -5.0\nop_Res = 1.5\n", "line 2"),
    ("nn_Beta = 0.06\nnn_Beta = 0.07\n", "line 2"),
    ("nn_Beta = 1e999\n", "line 1"),
    ("nn_Beta = 0.06\n[variation]\nspot_sd = -1.0\n", "line 3"),
    ("max_iterations = 0\n", "line 1: max_iterations needs a whole number from 1 to 10000000"),
    ("max_iterations = 5000\nmax_iterations = 6000\n", "line 2"),
    ("max_iterations = 5000.0\n", "line 1"),
    ("max_iterations = 5000\nop_Res = 1.5\n", "line 2"),
    ("nn_Beta = 0.06\n[variation]\nmax_iterations = 5000\n", "line 3.*come before \\[variation\\]"),
])
def test_a_bad_parameter_file_changes_nothing(tmp_path, text, message):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    net = nnsim.Network(4, 4)
    net.request[...] = 2.5
    before = net.parameters()
    with pytest.raises(ValueError, match=message):
        net.load_parameters(path)
    assert net.parameters() == before and net.variation is None and net.summation == "ordered"
    assert (net.request == 2.5).all() and net.max_iterations == 2000
    with pytest.raises(FileNotFoundError):
        net.load_parameters(tmp_path / "missing.toml")


INTERRUPTED = """
import signal, sys, nnsim, warnings
# 20000 iterations: seconds of work even on a fast machine.
net = nnsim.Network(100, 100, max_iterations=20000)
net.threads = 1
net.request[...] = 5.0
net.open_log(sys.argv[1])
print("started", flush=True)
try:
    net.iterate(20000, history=True)
except KeyboardInterrupt as error:
    history = error.history
    net.close_log()
    log = nnsim.read_log(sys.argv[1], max_iterations=20000)
    print(net.iteration, len(history.iterations), history.iterations[-1], len(log.iterations),
          log.iterations[-1], abs(log.outputs[-1] - net.output).max() <= 0.0005,
          abs(history.outputs[-1] - net.output).max() == 0.0)
    more = net.iterate(1)
    print(more.iterations)
"""


def test_ctrl_c_stops_after_the_iteration_under_way_and_keeps_the_work(tmp_path):
    """SIGINT during iterate(20000) at 100 x 100 (seconds of work): the command
    stops after the iteration under way with KeyboardInterrupt, which carries
    the history; count, planes and log agree, and the network goes on."""
    import signal
    import subprocess
    import sys
    log = tmp_path / "run.out"
    process = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(log)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "started\n"
    # The signal once the log has grown past its start: an iteration has run,
    # however slow the machine is.
    start = log.stat().st_size
    while log.stat().st_size == start and process.poll() is None:
        time.sleep(0.01)
    time.sleep(0.1)
    process.send_signal(signal.SIGINT)
    out, errors = process.communicate(timeout=60)
    assert process.returncode == 0, errors
    state, more = out.splitlines()
    done, recorded, last, logged, last_logged, log_agrees, history_agrees = state.split()
    assert 0 < int(done) < 20000
    assert int(done) == int(recorded) == int(last) == int(logged) == int(last_logged)
    assert log_agrees == history_agrees == "True"
    assert int(more) == int(done) + 1


def test_history_every_keeps_every_kth_and_the_last():
    full = nnsim.Network(4, 5)
    thinned = nnsim.Network(4, 5)
    for net in (full, thinned):
        net.nn_MinIter = 30   # the run below goes on past iteration 30
        net.triangle()
    whole = full.iterate(10, history=True).history
    part = thinned.iterate(10, history=True, history_every=3).history
    assert list(part.iterations) == [3, 6, 9, 10]
    np.testing.assert_array_equal(part.outputs, whole.outputs[[2, 5, 8, 9]])
    np.testing.assert_array_equal(part.settled, whole.settled[[2, 5, 8, 9]])
    # A run: its iterations go on from 10; the last is kept once.
    ran = thinned.run(history=True, history_every=4)
    assert list(ran.history.iterations)[:2] == [12, 16]
    assert ran.history.iterations[-1] == ran.iterations
    assert len(set(ran.history.iterations)) == len(ran.history.iterations)
    with pytest.raises(ValueError, match="history_every"):
        thinned.iterate(1, history=True, history_every=0)


def test_histories_and_spot_factors_that_cannot_fit_are_refused_up_front():
    # 2000 planes of 2048 x 2048 are 64 GiB: refused before an iteration runs.
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") > 60 << 30:
        pytest.skip("this machine could hold a 64 GiB history")
    net = nnsim.Network(2048, 2048)
    with pytest.raises(MemoryError, match=r"2000 output plane\(s\) of 2048 x 2048 needs 67108896000 bytes"):
        net.run(history=True)
    assert net.iteration == 0
    small = nnsim.Network(416, 416)
    with pytest.raises(MemoryError, match="416 x 416 network needs 2060 MiB"):
        small.set_variation(spot_sd=0.1)
    assert small.variation is None
    small.set_variation(vcsel_gain_sd=0.1, detector_gain_sd=0.1, detector_offset_sd=0.01, noise_sd=0.01)
    small.iterate(1)


def test_request_file_log_and_read_log_at_1200_columns(tmp_path):
    rows, cols = 2, 1200
    request = np.random.default_rng(5).integers(0, 11, size=(rows, cols)).astype(float)
    path = tmp_path / "wide.txt"
    path.write_text("".join(", ".join(f"{v:g}" for v in row) + "\n" for row in request))
    net = nnsim.Network(rows, cols)
    net.request = nnsim._nnsim.read_request_file(str(path), rows, cols)
    net.open_log(tmp_path / "wide.out")
    history = net.iterate(3, history=True).history
    net.close_log()
    log = nnsim.read_log(tmp_path / "wide.out")
    assert (log.rows, log.cols) == (rows, cols)
    np.testing.assert_array_equal(log.request, request)
    np.testing.assert_allclose(log.outputs, history.outputs, rtol=0, atol=0.0005 + 1e-12)
    assert len(np.unique(log.outputs)) > 1
