"""nnsim.read_log on logs nn-batch writes, cut short, and on files that are
not logs."""

import warnings

import numpy as np
import pytest

import nnsim
from conftest import dump_planes, summary


def three_decimals(texts):
    """What "%0.3f" in the log makes of values nn-batch dumped in full."""
    return np.array([float(f"{float(t):.3f}") for t in texts])


# rows, cols, nn-batch arguments (besides --log, --dump, --seed)
LOGS = [
    ("2x2 untouched", 2, 2, ["--iterations", "3"]),
    ("3x4 competing", 3, 4, ["--request", "5"]),
    ("5x2 changed parameters", 5, 2,
     ["--request", "7.25", "--iterations", "40", "--set", "nn_Beta=0.0125", "--set", "os_MinOO=0.0001234",
      "--set", "rq_Max=12.5", "--set", "rq_Stages=26", "--set", "ip_Res=10", "--set", "op_MinV=-1",
      "--set", "ip_MinusNoise=-0.0375", "--set", "nn_MinIter=9"]),
]


@pytest.mark.parametrize("name,rows,cols,args", LOGS, ids=[case[0] for case in LOGS])
def test_reads_what_nn_batch_wrote(nn_batch, tmp_path, name, rows, cols, args):
    path = tmp_path / "run.out"
    result = nn_batch("--rows", rows, "--cols", cols, "--seed", 7, "--log", path, "--dump", *args)
    iterations, _ = summary(result.stdout)
    log = nnsim.read_log(path)

    assert (log.rows, log.cols) == (rows, cols)
    np.testing.assert_array_equal(log.iterations, np.arange(1, iterations + 1))
    assert log.outputs.shape == (iterations, rows, cols)
    assert log.request.shape == (rows, cols)
    # The last output line holds the dumped outputs with 3 decimals.
    dumped = dump_planes(result.stdout, rows, cols)["out"]
    np.testing.assert_array_equal(log.outputs[-1].ravel(), three_decimals(dumped))

    # Every parameter as set (or its default), rounded as the header writes it.
    assert list(log.parameters) == list(nnsim.PARAMETER_NAMES)
    settings = dict(a.split("=") for a in args[args.index("--set") + 1::2]) if "--set" in args else {}
    defaults = nnsim.read_log(_default_log(nn_batch, tmp_path)).parameters
    for field, value in log.parameters.items():
        if field in settings:
            text = settings[field]
            decimals = 6 if field in ("os_MinOO", "os_MaxOO", "os_MinDet", "os_MaxDet") else 3
            expected = int(text) if isinstance(value, int) else float(f"{float(text):.{decimals}f}")
            assert value == expected, field
        else:
            assert value == defaults[field], field
        assert isinstance(value, int) == (field in ("nn_MinIter", "rq_Stages", "op_Res", "ip_Res")), field
    if "--request" in args:
        assert np.all(log.request == float(args[args.index("--request") + 1]))


def _default_log(nn_batch, tmp_path):
    path = tmp_path / "defaults.out"
    if not path.exists():
        nn_batch("--rows", 2, "--cols", 2, "--iterations", 1, "--seed", 1, "--log", path)
    return path


def test_reads_a_request_file_and_a_large_log(nn_batch, tmp_path):
    rows, cols = 40, 60
    request = (np.arange(rows * cols).reshape(rows, cols) % 11).astype(float)
    request_file = tmp_path / "request.txt"
    request_file.write_text("\n".join(", ".join(f"{v:g}" for v in row) for row in request) + "\n")
    path = tmp_path / "big.out"
    result = nn_batch("--rows", rows, "--cols", cols, "--request-file", request_file, "--set", "os_Spots=196",
                      "--iterations", 25, "--seed", 3, "--log", path, "--dump")
    log = nnsim.read_log(path)
    np.testing.assert_array_equal(log.request, request)
    dumped = dump_planes(result.stdout, rows, cols)["out"]
    np.testing.assert_array_equal(log.outputs[-1].ravel(), three_decimals(dumped))
    assert len(log.iterations) == 25


@pytest.fixture
def complete_log(nn_batch, tmp_path):
    path = tmp_path / "complete.out"
    nn_batch("--rows", 3, "--cols", 3, "--request", 4, "--iterations", 12, "--seed", 5, "--log", path)
    return path


def line_start(data, number):
    """Offset of the first byte of line `number` (from 1)."""
    offset = 0
    for _ in range(number - 1):
        offset = data.index(b"\n", offset) + 1
    return offset


# Where the file is cut: (name, offset from the data, what remains readable)
CUTS = [
    ("in the middle of the last line", lambda d: len(d) - 9, 11),
    ("before the last line feed", lambda d: len(d) - 1, 11),
    ("after the first value of the last line", lambda d: line_start(d, 26) + 8, 11),
    ("after the last line's number", lambda d: line_start(d, 26) + 2, 11),
    ("in the middle of line 20", lambda d: line_start(d, 20) + 20, 5),
]


@pytest.mark.parametrize("name,cut,kept", CUTS, ids=[c[0] for c in CUTS])
def test_an_incomplete_last_line_is_left_out_with_a_warning(complete_log, tmp_path, name, cut, kept):
    data = complete_log.read_bytes()
    full = nnsim.read_log(complete_log)
    cut_path = tmp_path / "cut.out"
    cut_path.write_bytes(data[:cut(data)])
    with pytest.warns(nnsim.TruncatedLogWarning, match=r"cut\.out, line \d+: incomplete last line"):
        log = nnsim.read_log(cut_path)
    np.testing.assert_array_equal(log.iterations, full.iterations[:kept])
    np.testing.assert_array_equal(log.outputs, full.outputs[:kept])
    np.testing.assert_array_equal(log.request, full.request)
    assert log.parameters == full.parameters


def test_a_complete_log_reads_without_warning(complete_log, tmp_path):
    data = complete_log.read_bytes()
    # Cut after a line feed: a log with fewer lines, but whole ones.
    cut_path = tmp_path / "lines.out"
    cut_path.write_bytes(data[:line_start(data, 19)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(nnsim.read_log(complete_log).iterations) == 12
        assert list(nnsim.read_log(cut_path).iterations) == [1, 2, 3, 4]
        # Header and request line only: a simulation before its first iteration.
        cut_path.write_bytes(data[:line_start(data, 15)])
        log = nnsim.read_log(cut_path)
    assert log.outputs.shape == (0, 3, 3) and log.iterations.shape == (0,)


def damaged(data, number, replace):
    """data with line `number` (from 1) passed through replace."""
    lines = data.split(b"\n")
    lines[number - 1] = replace(lines[number - 1])
    return b"\n".join(lines)


# (name, bytes of the file from a complete log, the line the error names, words of the error)
NOT_LOGS = [
    ("an empty file", lambda d: b"", 1, "ends within the log header"),
    ("a text file", lambda d: b"rows,cols\n2,2\n", 1, "not a log file"),
    ("another program's version", lambda d: d.replace(b"V2.0", b"V1.0", 1), 1, "not a log file"),
    ("a size line in other words", lambda d: damaged(d, 3, lambda l: l.replace(b"rows", b"lines")), 3, "Network size"),
    ("a network too large", lambda d: damaged(d, 3, lambda l: l.replace(b"3 rows", b"4097 rows")), 3, "4097 rows"),
    ("a parameter that is not a number", lambda d: damaged(d, 4, lambda l: l.replace(b"1250.000", b"x")), 4,
     "Network parameters"),
    ("a missing noise line", lambda d: damaged(d, 12, lambda l: b""), 12, "noise"),
    ("a header only", lambda d: d[:line_start(d, 14)], 14, "ends before the request line"),
    ("a header cut short", lambda d: d[:line_start(d, 7) + 10], 7, "ends within the log header"),
    ("a request line cut short", lambda d: d[:line_start(d, 15) - 5], 14, "request line is incomplete"),
    ("a request value too few", lambda d: damaged(d, 14, lambda l: l.rsplit(b",", 1)[0]), 14,
     "8 values instead of 9"),
    ("no request line", lambda d: damaged(d, 14, lambda l: l.replace(b"R", b"1")), 14, "request line"),
    ("a short line inside", lambda d: damaged(d, 18, lambda l: l.rsplit(b",", 1)[0]), 18, "8 values instead of 9"),
    ("a value that is not a number", lambda d: damaged(d, 21, lambda l: l.replace(b", ", b", 1,5x", 1)), 21,
     "'1,5x"),
    ("a line without its number", lambda d: damaged(d, 17, lambda l: b"Q" + l), 17, "iteration line"),
    ("an empty line inside", lambda d: damaged(d, 16, lambda l: b""), 16, "iteration line"),
    ("a byte that is not ASCII", lambda d: damaged(d, 5, lambda l: l + b"\xe9"), 5, "ASCII"),
]


@pytest.mark.parametrize("name,make,line,words", NOT_LOGS, ids=[c[0] for c in NOT_LOGS])
def test_a_file_that_is_not_a_log_is_refused_naming_the_line(complete_log, tmp_path, name, make, line, words):
    path = tmp_path / "bad.out"
    path.write_bytes(make(complete_log.read_bytes()))
    with pytest.raises(ValueError, match=rf"bad\.out, line {line}: .*") as error:
        nnsim.read_log(path)
    assert words in str(error.value)


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        nnsim.read_log(tmp_path / "absent.out")


def test_files_that_are_no_log_are_refused_without_reading_them_whole(complete_log, tmp_path):
    """Devices, FIFOs and directories are refused without blocking, and
    files of gigabytes are refused at the first line too long for the log
    they claim to be, in a process whose address space cannot hold them."""
    import os
    import subprocess
    import sys
    data = complete_log.read_bytes()
    fifo = tmp_path / "fifo.out"
    os.mkfifo(fifo)
    cases = {
        "/dev/zero": "/dev/zero: not a log file (a character device)",
        str(fifo): "fifo.out: not a log file (a FIFO)",
        str(tmp_path): "not a log file (a directory)",
    }
    # 2 GB of NUL bytes; a log whose line 20 goes on for 2 GB; 2001 lines.
    for name, head, size, words in (("zeros.out", b"", 2**31, "line 1: not a log file (a line longer"),
                                    ("long.out", data[:line_start(data, 20)] + b"7, 1.000", 2**31,
                                     "line 20: not a log file (a line longer"),
                                    ("many.out", data + data[line_start(data, 26):] * 2000, None,
                                     "more than 2000 iteration lines")):
        path = tmp_path / name
        path.write_bytes(head)
        if size:
            os.truncate(path, size)
        cases[str(path)] = words
    script = (
        "import resource, sys, nnsim\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        "for path in sys.argv[1:]:\n"
        "    try:\n"
        "        nnsim.read_log(path)\n"
        "    except ValueError as error:\n"
        "        print(str(error)[:300])\n"
        "    except BaseException as error:\n"
        "        print(type(error).__name__, str(error)[:300])\n")
    done = subprocess.run([sys.executable, "-c", script, *cases], capture_output=True, text=True,
                          timeout=60)
    messages = done.stdout.splitlines()
    assert len(messages) == len(cases), done.stderr
    for (path, words), message in zip(cases.items(), messages):
        assert words in message and message.startswith(path), message


def test_a_log_longer_than_2000_iterations_reads_with_its_runs_limit(tmp_path):
    path = tmp_path / "long.out"
    net = nnsim.Network(4, 4, max_iterations=2600)
    net.set(nn_MinIter=2500)
    net.request[...] = 5.0
    net.open_log(str(path))
    iterations = net.run().iterations
    assert 2500 <= iterations <= 2600
    net.close_log()
    with pytest.raises(ValueError, match="more than 2000 iteration lines.*give it to read_log"):
        nnsim.read_log(path)
    log = nnsim.read_log(path, max_iterations=2600)
    assert log.iterations[-1] == iterations and (log.outputs[-1] == net.output).all()
    with pytest.raises(ValueError, match=f"more than {iterations - 1} iteration lines: not a log file$"):
        nnsim.read_log(path, max_iterations=iterations - 1)
    with pytest.raises(ValueError, match="max_iterations must be a whole number"):
        nnsim.read_log(path, max_iterations=0)

def test_logs_as_wide_as_the_largest_network_and_the_bounds_at_that_size(tmp_path):
    rows, cols = 2, nnsim._nnsim.MAX_SIZE
    request = np.random.default_rng(8).integers(0, 11, size=(rows, cols)).astype(float)
    net = nnsim.Network(rows, cols)
    net.request = request
    path = tmp_path / "wide.out"
    net.open_log(path)
    history = net.iterate(3, history=True).history
    net.close_log()
    log = nnsim.read_log(path)
    assert (log.rows, log.cols) == (rows, cols) and log.outputs.shape == (3, rows, cols)
    np.testing.assert_array_equal(log.request, request)
    np.testing.assert_allclose(log.outputs, history.outputs, rtol=0, atol=0.0005 + 1e-12)

    lines = path.read_text().splitlines(keepends=True)
    size_line = f"Network size: {rows} rows and {cols} columns.\n"
    assert lines[2] == size_line

    def with_lines(name, size, rest):
        out = tmp_path / name
        out.write_text("".join(lines[:2]) + size + "".join(lines[3:13]) + rest)
        return out

    # 4096 x 4096 is a size the reader takes (what ends this file is its
    # request line); 4097 is not.
    square = f"Network size: {cols} rows and {cols} columns.\n"
    with pytest.raises(ValueError, match="request line is incomplete"):
        nnsim.read_log(with_lines("square.out", square, "R, 0.000"))
    with pytest.raises(ValueError, match=f"{cols + 1} columns: a network has 2 to {cols}"):
        nnsim.read_log(with_lines("wider.out", size_line.replace(f"{cols} columns", f"{cols + 1} columns"),
                                  "".join(lines[13:])))
    # The line bound grows with the network but stays a bound: the request
    # line padded past what its values can take is no log.
    padded = lines[13].rstrip("\n") + " " * (16 * rows * cols) + "\n"
    with pytest.raises(ValueError, match="line 14.*longer than"):
        nnsim.read_log(with_lines("padded.out", size_line, padded + "".join(lines[14:])))
