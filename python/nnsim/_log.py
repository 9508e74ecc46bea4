"""Reading the log files that the program, nn-batch and Network.open_log write."""

import os
import re
import stat
import tomllib
import warnings
from dataclasses import dataclass

import numpy as np

# The 24 parameters in the order of the setup dialog, and those that hold
# whole numbers.
from ._nnsim import INTEGER_PARAMETERS, ITERATION_LIMIT, MAX_ITERATION_LIMIT, PARAMETER_NAMES
from ._nnsim import MAX_SIZE as _MAX_SIZE
from ._nnsim import MIN_SIZE as _MIN_SIZE

_HEADER_LINES = 13
# The longest header line the program writes is about 120 characters; the
# bound only keeps a file that is no log (a device, a binary file without a
# newline) from being read whole.
_HEADER_LINE_LIMIT = 4096

_N = r"(-?[0-9]+\.[0-9]+)"   # a decimal as the header writes it ("%0.3f", "%0.6f")
_I = r"(-?[0-9]+)"

# Each header line: what it looks like in words, its pattern, and the names
# of the numbers it holds, in order.
_HEADER = (
    ("Neural Network V2.0 Log File", r"Neural Network V2\.0 Log File", ()),
    ("an empty line", r"", ()),
    ("Network size: <rows> rows and <cols> columns.",
     rf"Network size: {_I} rows and {_I} columns\.", ("rows", "cols")),
    ("Network parameters: A=..., Bias=..., Beta=..., dt=..., Tlpf=... with a minimum of <n> iterations.",
     rf"Network parameters: A={_N}, Bias={_N}, Beta={_N}, dt={_N}, Tlpf={_N} "
     rf"with a minimum of {_I} iterations\.",
     ("nn_A", "nn_Bias", "nn_Beta", "nn_dt", "nn_Tlpf", "nn_MinIter")),
    ("Request values from ... to ... using <n> stages.",
     rf"Request values from {_N} to {_N} using {_I} stages\.", ("rq_Min", "rq_Max", "rq_Stages")),
    ("Output from ... to ... Volts using <n> bit(s) resolution.",
     rf"Output from {_N} to {_N} Volts using {_I} bit\(s\) resolution\.", ("op_MinV", "op_MaxV", "op_Res")),
    ("Neural system has a convergence margin of ....",
     rf"Neural system has a convergence margin of {_N}\.", ("op_Conv",)),
    ("VCSEL output ranges between ... and ... Watts of optical power.",
     rf"VCSEL output ranges between {_N} and {_N} Watts of optical power\.", ("os_MinOO", "os_MaxOO")),
    ("DOE creates a symmetrical cross with ... spots with ...% transmission.",
     rf"DOE creates a symmetrical cross with {_N} spots with {_N}% transmission\.", ("os_Spots", "os_Trans")),
    ("The detector has a response from ... to ... Watts of incident optical power.",
     rf"The detector has a response from {_N} to {_N} Watts of incident optical power\.",
     ("os_MinDet", "os_MaxDet")),
    ("Detector input from ... to ... Volts using <n> bit(s) resolution.",
     rf"Detector input from {_N} to {_N} Volts using {_I} bit\(s\) resolution\.", ("ip_MinV", "ip_MaxV", "ip_Res")),
    ("Maximum input voltage noise from ... to ... Volts.",
     rf"Maximum input voltage noise from {_N} to {_N} Volts\.", ("ip_MinusNoise", "ip_PlusNoise")),
    ("an empty line", r"", ()),
)
_HEADER_PATTERNS = tuple(re.compile(pattern) for _, pattern, _ in _HEADER)


class TruncatedLogWarning(UserWarning):
    """The log's last line was incomplete and has been left out."""


@dataclass(eq=False)
class Log:
    """The contents of one log file.

    rows, cols
        the network's size.
    parameters
        the 24 parameters at the start of the simulation, by field name, as
        the header writes them (3 or 6 decimals; int for the four integer
        fields).
    request
        the request plane, shape (rows, cols).
    iterations
        the iteration numbers of the lines, shape (K,).
    outputs
        the output plane after each of them, shape (K, rows, cols), in volts
        with the log's 3 decimals.
    variation
        None for the plain model; for a log made with device variation, the
        settings of its side file LOG.variation.toml by name (vcsel_gain_sd,
        spot_sd, detector_gain_sd, detector_offset_sd, noise_sd when the
        noise was Gaussian, and the chip seed).
    """

    path: str
    rows: int
    cols: int
    parameters: dict
    request: np.ndarray
    iterations: np.ndarray
    outputs: np.ndarray
    variation: dict | None = None

    def __repr__(self):
        return (f"<nnsim.Log {self.path!r}: {self.rows} x {self.cols}, "
                f"{len(self.iterations)} iteration line(s)>")


def _shown(line, limit=60):
    return repr(line if len(line) <= limit else line[:limit] + "...")


class _Reader:
    def __init__(self, path):
        self.path = os.fspath(path)

    def fail(self, number, message):
        raise ValueError(f"{self.path}, line {number}: {message}")

    def open(self):
        """The file, opened for reading; a ValueError for anything that is
        not a regular file (a FIFO would block, a device never ends)."""
        try:
            info = os.stat(self.path)
        except OSError as error:
            raise OSError(error.errno, error.strerror, self.path) from None
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"{self.path}: not a log file ({file_kind(info.st_mode)})")
        return open(self.path, "rb")

    def line(self, stream, number, limit):
        """Line `number` without its newline, and whether it had one; None at
        the end of the file. Longer than `limit` is no line of a log."""
        data = stream.readline(limit + 1)
        if not data:
            return None
        complete = data.endswith(b"\n")
        if len(data) > limit and not (complete and len(data) == limit + 1):
            self.fail(number, f"not a log file (a line longer than the {limit} characters "
                              "a line of this log can have)")
        try:
            text = data.decode("ascii")
        except UnicodeDecodeError:
            self.fail(number, "not a log file (a byte that is not ASCII)")
        return (text[:-1] if complete else text), complete

    def lines(self, stream, first, count, limit):
        """Up to `count` lines from line number `first`: (lines, complete),
        complete False when the last of them has no newline."""
        lines = []
        for number in range(first, first + count):
            read = self.line(stream, number, limit)
            if read is None:
                return lines, True
            lines.append(read[0])
            if not read[1]:
                return lines, False
        return lines, True

    def header(self, lines, complete):
        values = {}
        for index, (words, _, names) in enumerate(_HEADER):
            number = index + 1
            if index >= len(lines):
                self.fail(number, f"the file ends within the log header; expected {words}")
            match = _HEADER_PATTERNS[index].fullmatch(lines[index])
            if index == len(lines) - 1 and not complete:
                self.fail(number, "the file ends within the log header")
            if not match:
                self.fail(number, f"not a log file: expected {words}, found {_shown(lines[index])}")
            for name, item in zip(names, match.groups()):
                values[name] = int(item) if name in INTEGER_PARAMETERS or name in ("rows", "cols") else float(item)
        rows, cols = values.pop("rows"), values.pop("cols")
        for name, size in (("rows", rows), ("columns", cols)):
            if not _MIN_SIZE <= size <= _MAX_SIZE:
                self.fail(3, f"{size} {name}: a network has {_MIN_SIZE} to {_MAX_SIZE}")
        return rows, cols, {name: values[name] for name in PARAMETER_NAMES}

    def items(self, number, line, head, count):
        """The values after head on one line, or a ValueError naming it."""
        fields = line.split(", ")
        if fields[0] != head:
            expected = "the request line 'R, ...'" if head == "R" else "an iteration line 'K, ...'"
            self.fail(number, f"not a log file: expected {expected}, found {_shown(line)}")
        if len(fields) - 1 != count:
            self.fail(number, f"{len(fields) - 1} values instead of {count}")
        try:
            return np.array(fields[1:], dtype=float)
        except ValueError:
            bad = next(f for f in fields[1:] if not _is_number(f))
            self.fail(number, f"{bad!r} is not a number")

    def iteration_lines(self, lines, first_number, count):
        """Iteration numbers and outputs of complete lines, shape (K,), (K, count)."""
        if not lines:
            return np.zeros(0, dtype=np.int64), np.zeros((0, count))
        try:
            table = np.loadtxt(lines, delimiter=",", comments=None, dtype=float, ndmin=2)
            if table.shape != (len(lines), count + 1) or not np.all(np.isfinite(table[:, 0])):
                raise ValueError
            iterations = table[:, 0].astype(np.int64)
            if not np.array_equal(iterations, table[:, 0]):
                raise ValueError
            # loadtxt takes any spelling of a number; a line of the program
            # starts with its number in digits alone.
            if not all(line.split(",", 1)[0].isdigit() for line in lines):
                raise ValueError
            return iterations, table[:, 1:]
        except ValueError:
            pass
        # Something is wrong: find the first line at fault, and say so.
        for offset, line in enumerate(lines):
            number = first_number + offset
            head = line.split(", ", 1)[0]
            if not head.isdigit():
                self.fail(number, f"not a log file: expected an iteration line 'K, ...', found {_shown(line)}")
            self.items(number, line, head, count)
        raise AssertionError("loadtxt refused lines that read one by one")


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def read_log(path, max_iterations=ITERATION_LIMIT):
    """Reads a log file written by the program, nn-batch or Network.open_log.

    Returns a Log. An incomplete last iteration line (a log still being
    written, or a writer that stopped) is left out with a
    TruncatedLogWarning; anything else that does not read as a log raises
    ValueError naming the line. A log holds at most one line per iteration:
    the log of a run allowed more than 2000 iterations reads with that run's
    ``max_iterations``.
    """
    if (isinstance(max_iterations, bool) or not isinstance(max_iterations, int)
            or not 1 <= max_iterations <= MAX_ITERATION_LIMIT):
        raise ValueError(f"max_iterations must be a whole number from 1 to {MAX_ITERATION_LIMIT}, "
                         f"not {max_iterations!r}")
    reader = _Reader(path)
    with reader.open() as stream:
        lines, complete = reader.lines(stream, 1, _HEADER_LINES, _HEADER_LINE_LIMIT)
        rows, cols, parameters = reader.header(lines, complete)
        neurons = rows * cols
        # Every value is written with 3 decimals and lies between the limits
        # the header gives (requests and outputs); a few characters spare
        # for the sign and for an iteration that ended in an error.
        widest = max(len(f"{abs(parameters[name]):.3f}")
                     for name in ("rq_Min", "rq_Max", "op_MinV", "op_MaxV"))
        limit = 16 + neurons * (max(widest, 8) + 8)

        request_number = _HEADER_LINES + 1
        read = reader.line(stream, request_number, limit)
        if read is None:
            reader.fail(request_number, "the file ends before the request line")
        if not read[1]:
            reader.fail(request_number, "the request line is incomplete")
        request = reader.items(request_number, read[0], "R", neurons)

        # A log holds at most one line per iteration up to the limit.
        body, complete = reader.lines(stream, request_number + 1, max_iterations + 1, limit)
        too_many = f"more than {max_iterations} iteration lines: not a log file"
        if max_iterations == ITERATION_LIMIT:
            too_many += " (or the log of a run with a larger max_iterations: give it to read_log)"
        if complete and len(body) > max_iterations:
            reader.fail(request_number + len(body), too_many)
        if complete and stream.read(1):
            reader.fail(request_number + len(body) + 1, too_many)

    if body:
        last = body[-1]
        if not complete or len(last.split(", ")) != neurons + 1:
            number = request_number + len(body)
            warnings.warn(f"{reader.path}, line {number}: incomplete last line left out "
                          "(the log is being written, or its writer stopped)",
                          TruncatedLogWarning, stacklevel=2)
            body.pop()
    iterations, outputs = reader.iteration_lines(body, request_number + 1, neurons)
    return Log(path=reader.path, rows=rows, cols=cols, parameters=parameters,
               request=request.reshape(rows, cols), iterations=iterations,
               outputs=outputs.reshape(len(iterations), rows, cols),
               variation=_read_variation(reader.path + ".variation.toml"))


def file_kind(mode):
    """What a file that is not a regular file is, in words."""
    for test, kind in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "a special file"


_VARIATION_NAMES = ("vcsel_gain_sd", "spot_sd", "detector_gain_sd", "detector_offset_sd", "noise_sd", "seed")


def _read_variation(path):
    """The [variation] table of a log's side file, or None when there is none."""
    try:
        with open(path, "rb") as file:
            table = tomllib.load(file)
    except FileNotFoundError:
        return None
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise ValueError(f"{path}: not a variation file ({error})") from None
    variation = table.get("variation")
    if not isinstance(variation, dict):
        raise ValueError(f"{path}: no [variation] table")
    for name, value in variation.items():
        if name not in _VARIATION_NAMES:
            raise ValueError(f"{path}: unknown variation setting {name!r}")
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
            raise ValueError(f"{path}: {name} = {value!r} is not a setting of 0 or more")
    if "seed" in variation and not isinstance(variation["seed"], int):
        raise ValueError(f"{path}: the seed must be a whole number")
    return dict(variation)
