"""Sweep descriptions: reading, validating and expanding a sweep.

A sweep comes from a TOML file or from the keyword arguments of
``nnsim.sweep``. Either way it is checked completely before any run, and
every message names the place (file, table, key) that is wrong.

Numbers are read as the decimal text they were written in, so that a range
such as ``{ start = 0, stop = 0.3, step = 0.1 }`` gives 0, 0.1, 0.2 and 0.3
exactly as if they had been listed: each value start + k * step is computed
in decimal arithmetic and rounded once to the nearest double. Formulas
(os_Spots = "2 * (rows + cols - 2)") are worked out the same way: exactly,
from the numbers as written and the run's values, then rounded once.
"""

import decimal
import difflib
import fractions
import hashlib
import itertools
import json
import math
import os
import re
import stat
import tomllib
from dataclasses import dataclass

import numpy as np

from . import _nnsim
from ._log import file_kind
# The network's limits and names, as the core has them. VARIATION_KEYS are
# the [variation] table's keys, those of Network.set_variation.
from ._nnsim import (DEFAULT_SIZE, DEFAULT_SUMMATION, ITERATION_LIMIT, MAX_CHIP_SEED, MAX_ITERATION_LIMIT,
                     MAX_SIZE, MIN_SIZE, SEED_LIMIT, SUMMATIONS, VARIATION_KEYS)

# A larger sweep is almost certainly a mistake in a range (a step too small).
MAX_RUNS = 100_000_000
# A sweep file is a few lines; this leaves room for long lists of values and
# keeps a device or a huge file from being read whole.
MAX_SWEEP_BYTES = 16 * 1024 * 1024
# Bad text is quoted in messages up to this many characters.
EXCERPT = 40

TOP_KEYS = ("rows", "cols", "iterations", "max_iterations", "seeds", "summation", "request", "parameters",
            "variation", "vary")
REQUEST_KEYS = ("value", "file", "random", "triangle")
RANDOM_KEYS = ("min", "max", "stages", "seed")
RANGE_KEYS = ("start", "stop", "step")
SEED_RANGE_KEYS = ("first", "count")
# In [vary] (and as a CSV column) the chip seed is chip_seed: "seed" is the
# noise seed there.
CHIP_SEED = "chip_seed"

# The fixed columns of every result row, after the varied parameters. The
# first eight are those of outputs written before the answer columns were
# appended; such an output is resumed with its own columns.
FIRST_RESULT_COLUMNS = ("seed", "iterations", "converged", "error", "winners",
                        "permutation", "request_sum", "best_request_sum")
ANSWER_COLUMNS = ("outcome", "optimal", "answer_iteration", "assignment")
RESULT_COLUMNS = FIRST_RESULT_COLUMNS + ANSWER_COLUMNS
# The array's size, which [vary] may vary like a parameter and a formula may use.
SIZE_KEYS = ("rows", "cols")
# Up to this many seeds of a { first, count } range are fingerprinted as the
# list they make, as they always were; a longer range as its first and
# count, so that a huge range costs nothing to fingerprint.
LISTED_SEEDS = 100_000
# A formula longer than this is almost certainly not meant; the limit also
# bounds the size of the exact numbers it makes.
MAX_FORMULA = 1000
MAX_NESTING = 50

_DECIMAL = decimal.Context(prec=80, traps=[decimal.InvalidOperation, decimal.Overflow])
_LINK = re.compile(r"\s*(?:(?P<factor>[-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)\s*\*\s*)?"
                   r"(?P<minus>-)?\s*(?P<name>[A-Za-z_]\w*)\s*")


class SweepError(ValueError):
    """A sweep that cannot run: the message names the place."""


@dataclass(frozen=True)
class Link:
    """A parameter given by a formula over other parameters, rows and cols.

    `formula` is the parsed text (see _Formula). A text of the form links
    always had ("NAME", "-NAME", "FACTOR * NAME") also keeps `factor` and
    `source`: its value stays the double factor times the source's value, as
    before, so that an existing sweep gives the same values and fingerprint."""
    target: str
    text: str
    formula: tuple
    names: frozenset
    factor: float | None = None
    source: str | None = None

    def normalised(self):
        if self.factor is not None:
            return [self.target, self.factor, self.source]
        return [self.target, _canonical(self.formula)]

    def value(self, known, integer):
        """The value for the run whose values (parameters, rows, cols) are
        `known`; a whole number for an integer parameter."""
        if self.factor is not None:
            return _linked_value(self, known[self.source], integer)
        try:
            exact = _evaluate(self.formula, known)
        except _FormulaError as error:
            raise SweepError(f"{self.target} = '{excerpt(self.text)}': {error}") from None
        if integer:
            if exact.denominator != 1 or not -2**31 <= exact < 2**31:
                raise SweepError(f"{self.target} = '{excerpt(self.text)}' gives "
                                 f"{_fraction_text(exact)}, not a whole number in range")
            return int(exact)
        try:
            result = float(exact)      # the one rounding, to the nearest double
        except OverflowError:
            result = math.inf
        if math.isinf(result) or (result == 0 and exact != 0):
            raise SweepError(f"{self.target} = '{excerpt(self.text)}' gives "
                             f"{_fraction_text(exact)}, out of the range of a double")
        return result


@dataclass(frozen=True)
class Sweep:
    """A validated sweep. Runs are numbered in sweep order: the first
    varied parameter outermost, the seeds innermost."""
    source: str                  # the file, or "sweep()" for keyword arguments
    rows: int
    cols: int
    iterations: int | None       # None: until converged
    seeds: tuple | range         # a range for { first, count }: never made into a list
    parameters: tuple            # ((name, value), ...) set first, in order
    links: tuple                 # (Link, ...) set after the varied values
    vary: tuple                  # ((name, (value, ...)), ...): parameters, variation keys, summation
    request: dict                # see _request(); planes as tuples of tuples
    integer_names: frozenset     # the parameters that hold whole numbers
    defaults: dict               # the values of a new network, for links to them
    variation: tuple = ()        # ((key, value), ...) of the [variation] table
    summation: str | None = None  # the top-level summation, when given
    max_iterations: int = ITERATION_LIMIT   # the most iterations of each run
    link_order: tuple = ()       # indices into links: each after the links it uses

    @property
    def varied_names(self):
        """The [vary] keys, in the file's order."""
        return tuple(name for name, _ in self.vary)

    @property
    def columns(self):
        """The CSV columns: the varied keys, then the results."""
        return self.varied_names + RESULT_COLUMNS

    @property
    def combinations(self):
        """The number of combinations of the varied values."""
        return math.prod(len(values) for _, values in self.vary)

    def __len__(self):
        return self.combinations * len(self.seeds)

    def shape_of(self, values):
        """(rows, cols) of the runs of the combination `values`."""
        rows, cols = self.rows, self.cols
        for name, value in zip(self.varied_names, values):
            if name == "rows":
                rows = value
            elif name == "cols":
                cols = value
        return rows, cols

    @property
    def sizes_vary(self):
        """rows or cols is varied."""
        return any(name in SIZE_KEYS for name in self.varied_names)

    def combination(self, index):
        """The varied values of combination `index`, the last key fastest."""
        values = []
        for _, choices in reversed(self.vary):
            index, k = divmod(index, len(choices))
            values.append(choices[k])
        return tuple(reversed(values))

    def run(self, index):
        """(varied values, seed) of run `index`."""
        combination, k = divmod(index, len(self.seeds))
        return self.combination(combination), self.seeds[k]

    @property
    def has_variation(self):
        """The sweep sets device variation (in [variation] or [vary])."""
        return bool(self.variation) or any(name in _VARIED_VARIATION for name in self.varied_names)

    def settings(self, values):
        """Every parameter assignment of a run, in the order it is made:
        base values, varied values, then the linked ones."""
        settings = dict(self.parameters)
        settings.update((name, value) for name, value in zip(self.varied_names, values)
                        if name in self.defaults)
        if not self.links:
            return settings
        rows, cols = self.shape_of(values)
        known = {**self.defaults, **settings, "rows": rows, "cols": cols}
        for index in self.link_order or range(len(self.links)):
            link = self.links[index]
            known[link.target] = link.value(known, link.target in self.integer_names)
        # Set in the file's order, whatever order they were worked out in.
        settings.update((link.target, known[link.target]) for link in self.links)
        return settings

    def variation_settings(self, values):
        """The keyword arguments of Network.set_variation for a run, or None
        when the sweep leaves device variation alone."""
        if not self.has_variation:
            return None
        settings = dict(self.variation)
        for name, value in zip(self.varied_names, values):
            if name in _VARIED_VARIATION:
                settings[_VARIED_VARIATION[name]] = value
        return settings

    def summation_of(self, values):
        """The summation mode of a run."""
        for name, value in zip(self.varied_names, values):
            if name == "summation":
                return value
        return self.summation or DEFAULT_SUMMATION

    def normalised(self):
        """What decides the results, as plain JSON data: two sweeps with the
        same normalised form give the same rows."""
        normalised = {
            "rows": self.rows,
            "cols": self.cols,
            "iterations": self.iterations,
            "seeds": self._normalised_seeds(),
            "parameters": [[name, value] for name, value in self.parameters],
            "links": [link.normalised() for link in self.links],
            "vary": [[name, list(values)] for name, values in self.vary],
            "request": {key: (value if key != "plane" else [list(row) for row in value])
                        for key, value in sorted(self.request.items())},
            # The columns without the appended answer columns, which come
            # from the same runs: the fingerprint of a sweep stays the one
            # its older outputs hold.
            "columns": list(self.varied_names + FIRST_RESULT_COLUMNS),
        }
        # Only when given, so that a sweep without them keeps its fingerprint.
        if self.variation:
            normalised["variation"] = [[name, value] for name, value in self.variation]
        if self.summation is not None:
            normalised["summation"] = self.summation
        if self.max_iterations != ITERATION_LIMIT:
            normalised["max_iterations"] = self.max_iterations
        # Gaussian input noise comes from a ziggurat since the polar method's
        # draws were replaced: an output begun with those draws must not be
        # resumed with these.
        if any(name == "noise_sd" for name, _ in list(self.variation) + list(self.vary)):
            normalised["input_noise"] = "ziggurat"
        return normalised

    def _normalised_seeds(self):
        if isinstance(self.seeds, range) and len(self.seeds) > LISTED_SEEDS:
            return {"first": self.seeds.start, "count": len(self.seeds)}
        return list(self.seeds)

    def fingerprint(self, normalised=None):
        """A SHA-256 of everything that decides the results, in hex
        (`normalised`: this sweep's normalised(), when already made)."""
        # repr-exact floats: json writes the shortest text that reads back.
        text = json.dumps(normalised if normalised is not None else self.normalised(),
                          sort_keys=True, separators=(",", ":"))
        return hashlib.sha256(text.encode()).hexdigest()

    def listed_fingerprint(self):
        """The fingerprint with every seed listed, as outputs written before
        long seed ranges were fingerprinted by their first and count had it
        (the same as fingerprint() up to LISTED_SEEDS seeds). The seeds'
        text is hashed a block at a time, never held whole."""
        normalised = self.normalised()
        if not isinstance(normalised["seeds"], dict):
            return self.fingerprint()
        marker = "@seeds@"
        normalised["seeds"] = marker
        text = json.dumps(normalised, sort_keys=True, separators=(",", ":"))
        before, after = text.split(json.dumps(marker), 1)
        digest = hashlib.sha256(before.encode() + b"[")
        block = 1 << 16
        for start in range(0, len(self.seeds), block):
            part = self.seeds[start:start + block]
            digest.update(((b"," if start else b"") + ",".join(map(str, part)).encode()))
        digest.update(b"]" + after.encode())
        return digest.hexdigest()


def default_parameters():
    """{name: value} of the 24 parameters of a new network, from the module."""
    from . import Network
    return Network(MIN_SIZE, MIN_SIZE).parameters()


def read_sweep(path):
    """Reads and validates a sweep file; a request file is found relative to it."""
    path = os.fspath(path)
    try:
        regular_file(path)
        with open(path, "rb") as stream:
            data = stream.read(MAX_SWEEP_BYTES + 1)
    except OSError as error:
        raise SweepError(f"cannot read sweep file '{path}': {error.strerror}") from None
    if len(data) > MAX_SWEEP_BYTES:
        raise SweepError(f"{path}: larger than {MAX_SWEEP_BYTES // 2**20} MiB; not a sweep file")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise SweepError(f"{path}: not UTF-8 text ({error.reason} at byte {error.start})") from None
    text = text.removeprefix("\ufeff")     # the byte order mark some editors write
    try:
        content = tomllib.loads(text, parse_float=decimal.Decimal)
    except tomllib.TOMLDecodeError as error:
        raise SweepError(f"{path}: {error}") from None
    except RecursionError:
        raise SweepError(f"{path}: tables or lists nested too deeply") from None
    return build_sweep(content, source=path, base=os.path.dirname(path))


def regular_file(path):
    """Raises OSError (ENOENT, ...) or SweepError unless path is a regular
    file: a FIFO would block its reader, a device never end."""
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode):
        raise SweepError(f"'{path}' is {file_kind(info.st_mode)}, not a regular file")


def excerpt(text, limit=EXCERPT):
    """text for a message: escaped, and cut to `limit` characters."""
    shown = repr(text[:limit])[1:-1]
    return shown + ("..." if len(text) > limit else "")


def build_sweep(content, source="sweep()", base=""):
    """Validates sweep content (the TOML tables as dicts) and returns a Sweep."""
    defaults = default_parameters()
    kinds = {name: type(value) for name, value in defaults.items()}
    place = _Place(source)
    _known_keys(content, TOP_KEYS, place, "")
    rows, cols, iterations, max_iterations, seeds = _shape(content, place)

    tables = {name: _table(content.get(name, {}), place.table(name))
              for name in ("parameters", "variation", "vary")}
    # Counted before any value is made.
    runs = len(seeds)
    for name, entry in tables["vary"].items():
        runs *= _count(entry, place.key(name, "vary"))
        if runs > MAX_RUNS:
            raise SweepError(f"{source}: more than {MAX_RUNS} runs; a sweep that large is refused")
    summation = None
    if "summation" in content:
        summation = _summation(content["summation"], place.key("summation"))

    variation = _variation(tables["variation"], place)
    parameters, links = _parameters(tables["parameters"], kinds, place)
    vary = _vary(tables, summation, kinds, place, content)
    link_order = _link_order(links, place)
    sized = any(name in SIZE_KEYS for name, _ in vary)
    request = _request(content.get("request", {}), place, base, rows, cols, sized)

    # A range of seeds stays a range: a hundred million of them cost nothing.
    sweep = Sweep(source=source, rows=rows, cols=cols, iterations=iterations,
                  seeds=seeds if isinstance(seeds, range) else tuple(seeds),
                  parameters=tuple(parameters), links=tuple(links),
                  vary=tuple(vary), request=request,
                  integer_names=frozenset(name for name, kind in kinds.items() if kind is int),
                  defaults=defaults, variation=tuple(variation), summation=summation,
                  max_iterations=max_iterations, link_order=link_order)
    if len(sweep) > MAX_RUNS:
        raise SweepError(f"{source}: {len(sweep)} runs; more than {MAX_RUNS} is refused")
    _check_parameters(sweep, place)
    return sweep


def _shape(content, place):
    """rows, cols, iterations (None: until converged), the iteration limit
    and the noise seeds."""
    rows = _size(content, "rows", place)
    cols = _size(content, "cols", place)
    max_iterations = ITERATION_LIMIT
    if "max_iterations" in content:
        max_iterations = _whole(content["max_iterations"], place.key("max_iterations"), 1, MAX_ITERATION_LIMIT)
    iterations = None
    if "iterations" in content:
        iterations = _whole(content["iterations"], place.key("iterations"), 1, max_iterations)
    if "seeds" not in content:
        raise SweepError(f"{place.key('seeds')}: missing; list the noise seeds, "
                         "e.g. seeds = [1, 2, 3] or seeds = { first = 1, count = 100 }")
    return rows, cols, iterations, max_iterations, _seeds(content["seeds"], place.key("seeds"))


def _variation(table, place):
    """[(key, value), ...] of the [variation] table."""
    variation = []
    for name, value in table.items():
        where = place.key(name, "variation")
        if name not in VARIATION_KEYS:
            close = difflib.get_close_matches(name, VARIATION_KEYS, n=1)
            hint = (f" (did you mean '{close[0]}'?)" if close else
                    f" (known keys: {', '.join(VARIATION_KEYS)})")
            raise SweepError(f"{where}: unknown variation setting{hint}")
        variation.append((name, _variation_value(name, value, where)))
    return variation


def _parameters(table, kinds, place):
    """The [parameters] table: [(name, value), ...] and the links."""
    parameters, links = [], []
    for name, value in table.items():
        where = place.key(name, "parameters")
        _known_parameter(name, kinds, where)
        if isinstance(value, str):
            links.append(_link(name, value, kinds, where))
        else:
            parameters.append((name, _parameter_value(value, kinds[name], where)))
    return parameters, links


def _vary(tables, summation, kinds, place, content):
    """[(name, (value, ...)), ...] of the [vary] table."""
    vary = []
    for name, entry in tables["vary"].items():
        where = place.key(name, "vary")
        if name in SIZE_KEYS:
            if name in content:
                raise SweepError(f"{where}: also set at the top level; give it in one place")
            convert = _size_value
        else:
            convert = _varied_value(name, where, tables, summation, kinds)
        vary.append((name, tuple(_values(entry, convert, where))))
    return vary


def _varied_value(name, where, tables, summation, kinds):
    """convert(value, where) for the values of a varied name, once the name
    is known and set nowhere else."""
    if name == "summation":
        if summation is not None:
            raise SweepError(f"{where}: also set at the top level; give it in one place")
        return _summation
    if name in _VARIED_VARIATION:
        key = _VARIED_VARIATION[name]
        if key in tables["variation"]:
            raise SweepError(f"{where}: also set in [variation] as {key}; give it in one place")
        return lambda value, at: _variation_value(key, value, at)
    if name == "seed":
        raise SweepError(f"{where}: the noise seeds are the top-level seeds; "
                         f"the chip seed is varied as {CHIP_SEED}")
    _known_parameter(name, kinds, where)
    if name in tables["parameters"]:
        raise SweepError(f"{where}: also set in [parameters]; give it in one place")
    return lambda value, at: _parameter_value(value, kinds[name], at)


def _link_order(links, place):
    """The order to work the links out in: each after the links it uses.
    A cycle is refused, naming it."""
    index = {link.target: k for k, link in enumerate(links)}
    order, state = [], {}     # state: 1 being visited, 2 done

    def visit(k, path):
        state[k] = 1
        for name in sorted(links[k].names):
            j = index.get(name)
            if j is None or state.get(j) == 2:
                continue
            if state.get(j) == 1:
                cycle = path[path.index(name):] + [name]
                raise SweepError(f"{place.key(links[j].target, 'parameters')}: the formulas "
                                 f"go round in a circle ({' -> '.join(cycle)})")
            visit(j, path + [name])
        state[k] = 2
        order.append(k)

    for k, link in enumerate(links):
        if k not in state:
            visit(k, [link.target])
    return tuple(order)


def request_plane(sweep, seed, shape=None):
    """The request plane of a run of size `shape` (rows, cols; default the
    sweep's), or None to keep the network's own (every value at rq_Min)."""
    request = sweep.request
    rows, cols = shape or (sweep.rows, sweep.cols)
    if "value" in request:
        return np.full((rows, cols), request["value"])
    if "plane" in request:
        return np.array(request["plane"], dtype=np.float64)
    if "random" in request:
        return random_plane(request["random"], seed, rows, cols)
    return None


def random_plane(rule, seed, rows, cols):
    """Request values drawn for the run with noise seed `seed`.

    NumPy's PCG64 generator seeded with SeedSequence([rule seed, run seed])
    draws the plane row by row: with `stages`, whole numbers k in
    0..stages-1 giving min + (max - min) * k / (stages - 1); without, doubles
    u in [0, 1) giving min + (max - min) * u. The same run seed gives the same
    plane whatever the varied parameters, so runs that differ only in a
    parameter see the same request.

    The core draws it (nnsim.sweeps draws a chunk's planes in one call), to
    the bit as NumPy's generator does.
    """
    return _nnsim.random_requests(rule, [seed], rows, cols)[0]


def read_request_file(path, rows, cols):
    """`rows` lines of `cols` values separated by blanks and/or one comma,
    read by the reader nn-batch uses. Returns a list of row lists."""
    try:
        regular_file(path)
    except OSError:
        pass    # the reader says why it cannot open it
    try:
        return _nnsim.read_request_file(path, rows, cols).tolist()
    except ValueError as error:
        raise SweepError(str(error)) from None


class _Place:
    """Names a place in the sweep for messages: "study.toml: [vary] ip_Res"."""

    def __init__(self, source):
        self.source = source

    def key(self, key, table=None):
        key = excerpt(key)
        return f"{self.source}: [{table}] {key}" if table else f"{self.source}: {key}"

    def table(self, table):
        return f"{self.source}: [{table}]"


def _known_keys(table, allowed, place, table_name):
    for key in table:
        if key not in allowed:
            where = place.key(key, table_name) if table_name else place.key(key)
            close = difflib.get_close_matches(key, allowed, n=1)
            hint = f" (did you mean '{close[0]}'?)" if close else f" (known keys: {', '.join(allowed)})"
            raise SweepError(f"{where}: unknown key{hint}")


def _known_parameter(name, kinds, where):
    if name not in kinds:
        close = difflib.get_close_matches(name, list(kinds), n=1)
        hint = f" (did you mean '{close[0]}'?)" if close else ""
        raise SweepError(f"{where}: unknown parameter{hint}")


def _table(value, where):
    if not isinstance(value, dict):
        raise SweepError(f"{where}: must be a table")
    return value


def _decimal(value, where):
    """A finite number as the decimal it was written as."""
    if isinstance(value, bool) or not isinstance(value, (int, float, decimal.Decimal)):
        raise SweepError(f"{where}: {_show(value)} is not a number")
    if isinstance(value, float):
        value = decimal.Decimal(repr(value))    # the shortest text that reads back
    elif isinstance(value, int):
        value = decimal.Decimal(value)
    if not value.is_finite():
        raise SweepError(f"{where}: {_show(value)} is not a finite number")
    return value


def _real(value, where):
    exact = _decimal(value, where)
    number = float(exact)
    if math.isinf(number):
        raise SweepError(f"{where}: {_show(value)} is out of range")
    if number == 0 and exact != 0:
        raise SweepError(f"{where}: {_show(value)} is out of range (too close to 0 for a double)")
    return number


def _whole(value, where, low, high):
    if isinstance(value, bool) or not isinstance(value, int):
        raise SweepError(f"{where}: needs a whole number from {low} to {high}, not {_show(value)}")
    if not low <= value <= high:
        raise SweepError(f"{where}: {value} is out of range {low} to {high}")
    return value


def _size(content, key, place):
    if key not in content:
        return DEFAULT_SIZE
    return _whole(content[key], place.key(key), MIN_SIZE, MAX_SIZE)


def _size_value(value, where):
    """A varied rows or cols value (listed, or a range's decimal)."""
    number = _decimal(value, where)
    if number != number.to_integral_value():
        raise SweepError(f"{where}: {_show(value)} is not a whole number")
    size = int(number)
    if not MIN_SIZE <= size <= MAX_SIZE:
        raise SweepError(f"{where}: {size} is out of range {MIN_SIZE} to {MAX_SIZE}")
    return size


def _parameter_value(value, kind, where, given=None):
    if kind is int:
        number = _decimal(value, where)
        if number != number.to_integral_value():
            raise SweepError(f"{where}: {_show(given if given is not None else value)} "
                             "is not a whole number")
        whole = int(number)
        if not -2**31 <= whole < 2**31:
            raise SweepError(f"{where}: {whole} is out of range")
        return whole
    return _real(value, where)


def _seeds(entry, where):
    if isinstance(entry, list):
        if not entry:
            raise SweepError(f"{where}: the list is empty")
        return [_whole(seed, f"{where}[{k}]", 0, SEED_LIMIT) for k, seed in enumerate(entry)]
    if isinstance(entry, dict):
        _known_keys(entry, SEED_RANGE_KEYS, _Place(where), "")
        for key in SEED_RANGE_KEYS:
            if key not in entry:
                raise SweepError(f"{where}: {key} is missing")
        first = _whole(entry["first"], f"{where}.first", 0, SEED_LIMIT)
        count = _whole(entry["count"], f"{where}.count", 1, SEED_LIMIT + 1 - first)
        if count > MAX_RUNS:
            raise SweepError(f"{where}: {count} seeds; at most {MAX_RUNS}")
        return range(first, first + count)
    raise SweepError(f"{where}: a list of seeds or {{ first = ..., count = ... }}, not {_show(entry)}")


def _values(entry, convert, where):
    """The values of a varied key: a list, or a range table. `convert(value,
    where)` checks one value and gives what a run uses."""
    count = _count(entry, where)
    if isinstance(entry, list):
        return [convert(value, f"{where}[{k}]") for k, value in enumerate(entry)]
    start, step = (_decimal(entry[key], f"{where}.{key}") for key in ("start", "step"))
    values = []
    for k in range(count):
        # Exact in decimal; each value rounded once, as if written out.
        value = _DECIMAL.add(start, _DECIMAL.multiply(k, step))
        values.append(convert(value, where))
    return values


def _count(entry, where):
    """The number of values of a varied key (a list or a range table), found
    without making them."""
    if isinstance(entry, list):
        if not entry:
            raise SweepError(f"{where}: the list of values is empty")
        return len(entry)
    if not isinstance(entry, dict):
        raise SweepError(f"{where}: a list of values or {{ start = ..., stop = ..., step = ... }}, "
                         f"not {_show(entry)}")
    _known_keys(entry, RANGE_KEYS, _Place(where), "")
    for key in RANGE_KEYS:
        if key not in entry:
            raise SweepError(f"{where}: the range needs {key}")
    start, stop, step = (_decimal(entry[key], f"{where}.{key}") for key in RANGE_KEYS)
    if step == 0:
        raise SweepError(f"{where}: the step is 0")
    if (stop - start) * step < 0:
        raise SweepError(f"{where}: the range from {entry['start']} to {entry['stop']} "
                         f"with step {entry['step']} is empty")
    too_many = SweepError(f"{where}: the range has more than {MAX_RUNS} values")
    # Compared before dividing: a tiny step gives a quotient of more digits
    # than the context holds.
    if abs(stop - start) > abs(step) * MAX_RUNS:
        raise too_many
    count = int(_DECIMAL.divide_int(stop - start, step)) + 1
    if count > MAX_RUNS:
        raise too_many
    return count


def _summation(value, where):
    if value not in SUMMATIONS:
        raise SweepError(f"{where}: \"ordered\" or \"exact\", not {_show(value)}")
    return value


def _variation_value(key, value, where):
    """A [variation] setting: a standard deviation (a finite number, not
    negative) or the chip seed (a whole number from 0 to 2**63 - 1)."""
    if key == "seed":
        number = _decimal(value, where)
        if number != number.to_integral_value():
            raise SweepError(f"{where}: the chip seed {_show(value)} is not a whole number")
        seed = int(number)
        if not 0 <= seed <= MAX_CHIP_SEED:
            raise SweepError(f"{where}: the chip seed {seed} is out of range 0 to {MAX_CHIP_SEED}")
        return seed
    number = _real(value, where)
    if number < 0:
        raise SweepError(f"{where}: {_show(value)} is a standard deviation; it cannot be negative")
    return number


def _link(name, text, kinds, where):
    """The Link of a parameter given as a text (a formula)."""
    shown = f"{where} = '{excerpt(text)}'"
    if len(text) > MAX_FORMULA:
        raise SweepError(f"{shown}: longer than {MAX_FORMULA} characters")
    try:
        formula = _Formula(text).parse()
    except _FormulaError as error:
        raise SweepError(f"{shown}: {error}") from None
    names = {}
    _names(formula, names)
    for source, position in names.items():
        if source in SIZE_KEYS:
            continue
        if source not in kinds:
            close = difflib.get_close_matches(source, list(kinds) + list(SIZE_KEYS), n=1)
            hint = f" (did you mean '{close[0]}'?)" if close else ""
            raise SweepError(f"{shown}: unknown parameter '{excerpt(source)}' at character "
                             f"{position}{hint}")
        if source == name:
            raise SweepError(f"{shown}: the formula uses the parameter itself")
    match = _LINK.fullmatch(text)
    if match and not (match["factor"] and match["minus"]):
        # A link as written before formulas: its value stays factor * source in doubles.
        factor = -1.0 if match["minus"] else float(match["factor"] or 1)
        if math.isinf(factor) or (factor == 0 and decimal.Decimal(match["factor"]) != 0):
            raise SweepError(f"{where}: '{excerpt(text)}': the factor is out of range")
        if match["name"] not in SIZE_KEYS:
            return Link(target=name, text=text, formula=formula, names=frozenset(names),
                        factor=factor, source=match["name"])
    return Link(target=name, text=text, formula=formula, names=frozenset(names))


class _FormulaError(ValueError):
    """A formula that cannot be read or worked out; the text says where."""


# Numbers as written in TOML and nn-batch: digits with an optional point and
# exponent; a sign is an operator.
_TOKEN = re.compile(r"\s*(?:(?P<number>(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)"
                    r"|(?P<name>[A-Za-z_][A-Za-z0-9_]*)|(?P<operator>[-+*/()]))")
# A number beyond this power of ten is far outside a double; refusing it keeps
# the exact arithmetic small.
_LARGEST_EXPONENT = 400


class _Formula:
    """Reads a formula into a tree of tuples:

        formula := term (("+" | "-") term)*
        term    := factor (("*" | "/") factor)*
        factor  := ("-" | "+") factor | NUMBER | NAME | "(" formula ")"

    Nodes: ("number", Fraction, text), ("name", name), ("minus", node),
    ("+" | "-" | "*" | "/", left, right, position). Positions count
    characters from 1."""

    def __init__(self, text):
        self.text = text
        self.tokens = []
        position = 0
        while position < len(text):
            match = _TOKEN.match(text, position)
            if match is None or match.end() == position:
                rest = text[position:].lstrip()
                if not rest:
                    break
                at = len(text) - len(rest) + 1
                raise _FormulaError(f"'{excerpt(rest[0])}' at character {at} is not part of a "
                                    "formula (numbers, parameter names, rows, cols, + - * / "
                                    "and parentheses)")
            kind = match.lastgroup
            self.tokens.append((kind, match[kind], match.start(kind) + 1))
            position = match.end()
        self.next = 0
        self.depth = 0

    def parse(self):
        if not self.tokens:
            raise _FormulaError("empty; write a formula such as \"2 * (rows + cols - 2)\"")
        tree = self._sum()
        if self.next < len(self.tokens):
            _, token, position = self.tokens[self.next]
            raise _FormulaError(f"unexpected '{excerpt(token)}' at character {position}")
        return tree

    def _peek(self):
        return self.tokens[self.next] if self.next < len(self.tokens) else (None, None, len(self.text) + 1)

    def _sum(self):
        tree = self._product()
        while self._peek()[1] in ("+", "-"):
            _, operator, position = self.tokens[self.next]
            self.next += 1
            tree = (operator, tree, self._product(), position)
        return tree

    def _product(self):
        tree = self._factor()
        while self._peek()[1] in ("*", "/"):
            _, operator, position = self.tokens[self.next]
            self.next += 1
            tree = (operator, tree, self._factor(), position)
        return tree

    def _factor(self):
        kind, token, position = self._peek()
        if kind is None:
            raise _FormulaError(f"ends early: a number, a name or '(' is missing at character {position}")
        self.next += 1
        if token in ("-", "+"):
            self._enter(position)
            inner = self._factor()
            self.depth -= 1
            return ("minus", inner) if token == "-" else inner
        if kind == "number":
            number = decimal.Decimal(token)
            if number and abs(number.adjusted()) > _LARGEST_EXPONENT:
                raise _FormulaError(f"the number {excerpt(token)} at character {position} is out of range")
            return ("number", fractions.Fraction(number), token)
        if kind == "name":
            return ("name", token, position)
        if token == "(":
            self._enter(position)
            tree = self._sum()
            self.depth -= 1
            if self._peek()[1] != ")":
                raise _FormulaError(f"the '(' at character {position} is not closed")
            self.next += 1
            return tree
        raise _FormulaError(f"unexpected '{token}' at character {position}")

    def _enter(self, position):
        self.depth += 1
        if self.depth > MAX_NESTING:
            raise _FormulaError(f"nested more than {MAX_NESTING} deep at character {position}")


def _names(tree, found):
    """{name: position of its first use} of a formula tree."""
    kind = tree[0]
    if kind == "name":
        found.setdefault(tree[1], tree[2])
    elif kind == "minus":
        _names(tree[1], found)
    elif kind != "number":
        _names(tree[1], found)
        _names(tree[2], found)


def _evaluate(tree, known):
    """The exact value of a formula tree, as a Fraction: the values in
    `known` (doubles and whole numbers) and the numbers as written are exact
    rationals, so + - * / round nothing."""
    kind = tree[0]
    if kind == "number":
        return tree[1]
    if kind == "name":
        return fractions.Fraction(known[tree[1]])
    if kind == "minus":
        return -_evaluate(tree[1], known)
    left, right = _evaluate(tree[1], known), _evaluate(tree[2], known)
    if kind == "+":
        return left + right
    if kind == "-":
        return left - right
    if kind == "*":
        return left * right
    if right == 0:
        raise _FormulaError(f"division by zero at character {tree[3]}")
    return left / right


def _canonical(tree):
    """A formula tree as text, fully bracketed, its numbers in a standard
    form: the same formula, however spaced or bracketed, gives one text."""
    kind = tree[0]
    if kind == "number":
        value = tree[1]
        return str(value.numerator) if value.denominator == 1 else f"{value.numerator}/{value.denominator}"
    if kind == "name":
        return tree[1]
    if kind == "minus":
        return f"(-{_canonical(tree[1])})"
    return f"({_canonical(tree[1])}{kind}{_canonical(tree[2])})"


def _fraction_text(value):
    """An exact value for a message: a whole number as it is, else the
    shortest text of its double, or six digits when no double holds it."""
    if value.denominator == 1 and abs(value.numerator) < 10**17:
        return str(value.numerator)
    try:
        number = float(value)
        if number != 0 or value == 0:
            return repr(number)
    except OverflowError:
        pass
    approximate = decimal.Context(prec=6).divide(decimal.Decimal(value.numerator), value.denominator)
    return f"{approximate.normalize():g}"


def _linked_value(link, value, integer):
    result = link.factor * value
    if integer:
        if result != math.floor(result) or not -2**31 <= result < 2**31:
            raise SweepError(f"{link.target} = '{link.text}' gives {result!r}, "
                             "not a whole number in range")
        return int(result)
    return result


def _request(entry, place, base, rows, cols, sized=False):
    where = place.table("request")
    entry = _table(entry, where)
    _known_keys(entry, REQUEST_KEYS, place, "request")
    given = [key for key in ("value", "file", "random") if key in entry]
    if len(given) > 1:
        raise SweepError(f"{where}: {' and '.join(given)} exclude each other")
    request = {"triangle": False}
    if "triangle" in entry:
        if not isinstance(entry["triangle"], bool):
            raise SweepError(f"{place.key('triangle', 'request')}: true or false, "
                             f"not {_show(entry['triangle'])}")
        request["triangle"] = entry["triangle"]
    if "value" in entry:
        request["value"] = _real(entry["value"], place.key("value", "request"))
    elif "file" in entry:
        name = entry["file"]
        if not isinstance(name, str) or not name:
            raise SweepError(f"{place.key('file', 'request')}: needs a file name")
        if sized:
            raise SweepError(f"{place.key('file', 'request')}: a request file holds one size, "
                             "and [vary] varies rows or cols; use value or random instead")
        path = os.path.join(base, name)
        try:
            plane = read_request_file(path, rows, cols)
        except SweepError as error:
            raise SweepError(f"{place.key('file', 'request')}: {error}") from None
        request["plane"] = tuple(tuple(row) for row in plane)
    elif "random" in entry:
        request["random"] = _random_rule(entry["random"], place.key("random", "request"))
    return request


def _random_rule(entry, where):
    if not isinstance(entry, dict):
        raise SweepError(f"{where}: a table {{ min = ..., max = ..., stages = ..., seed = ... }}")
    _known_keys(entry, RANDOM_KEYS, _Place(where), "")
    for key in ("min", "max"):
        if key not in entry:
            raise SweepError(f"{where}: {key} is missing")
    rule = {"min": _real(entry["min"], f"{where}.min"), "max": _real(entry["max"], f"{where}.max"),
            "seed": 0}
    if rule["min"] > rule["max"]:
        raise SweepError(f"{where}: min {rule['min']!r} is above max {rule['max']!r}")
    if "stages" in entry:
        rule["stages"] = _whole(entry["stages"], f"{where}.stages", 1, 2**31 - 1)
    if "seed" in entry:
        rule["seed"] = _whole(entry["seed"], f"{where}.seed", 0, SEED_LIMIT)
    return rule


def _check_parameters(sweep, place):
    """Runs the network's own parameter check on every combination of values,
    so that a refused value stops the sweep before its first run."""
    from . import Network
    for index in range(sweep.combinations):
        values = sweep.combination(index)
        where = (place.table("parameters") if not sweep.vary else
                 f"{sweep.source}: [vary] " + ", ".join(
                     f"{name} = {value!r}" for name, value in zip(sweep.varied_names, values)))
        try:
            settings = sweep.settings(values)
            network = Network(*sweep.shape_of(values))
            network.set(**settings)
        except (SweepError, TypeError, ValueError) as error:
            raise SweepError(f"{where}: {error}") from None
        refusal = network.check()
        if refusal:
            raise SweepError(f"{where}: {refusal}")


# The varied name of each [variation] key, and back.
_VARIED_VARIATION = {(CHIP_SEED if key == "seed" else key): key for key in VARIATION_KEYS}


def _show(value):
    if isinstance(value, str):
        return f"'{excerpt(value)}'"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "a list"
    return str(value)


def expand(sweep):
    """Every run as (varied values, seed), in sweep order."""
    for values in itertools.product(*(choices for _, choices in sweep.vary)):
        for seed in sweep.seeds:
            yield values, seed
