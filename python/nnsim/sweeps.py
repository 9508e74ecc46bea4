"""Running sweeps: locally on every core or on a Dask cluster, into a CSV
file that can be resumed.

Runs are grouped in chunks of consecutive runs; a worker (a long-lived
process, or a Dask task) runs a whole chunk and returns its CSV lines. The
lines are written strictly in sweep order through a reorder buffer, so the
output is always a prefix of the finished file: resuming means counting the
complete lines, and the bytes do not depend on how many workers ran or in
which order they finished.
"""

import argparse
import asyncio
import concurrent.futures
import csv
import fcntl
import hashlib
import io
import json
import math
import multiprocessing
import multiprocessing.context
import os
import re
import signal
import socket
import stat
import sys
import time
import types
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor
from concurrent.futures import wait as futures_wait
from urllib.parse import urlsplit

from . import _command_line, _nnsim, answer
from .sweepfile import (CHIP_SEED, FIRST_RESULT_COLUMNS, RESULT_COLUMNS, SIZE_KEYS, SweepError,
                        build_sweep, excerpt, read_sweep, regular_file, request_plane)

__all__ = ["sweep", "run_sweep", "run_chunk", "main", "SweepError", "ClusterError"]

# A chunk's length is measured, not guessed: the first runs are timed here,
# and every chunk reports how long it took, so that its successors take about
# CHUNK_SECONDS locally (long enough that handing a chunk to a worker costs
# nothing, short enough that a lost worker costs little) and on a cluster at
# least CLUSTER_CHUNK_SECONDS, and longer with more workers: a task costs the
# scheduler and this process a few milliseconds each, so they should see no
# more than CLUSTER_TASKS_PER_SECOND of them.
CHUNK_SECONDS = 0.5
CLUSTER_CHUNK_SECONDS = 1.0
CLUSTER_TASKS_PER_SECOND = 100
PROBE_RUNS = 3          # runs timed one by one before the first chunk is sized
PROBE_SECONDS = 0.5     # ... or fewer when they take this long
# A chunk's rows are held in memory until they are written: this bounds them
# for runs of a few microseconds.
MAX_CHUNK = 50_000
# Chunks handed out per worker and not yet written: enough that a worker
# finds its next chunk waiting, few enough that the rows waiting for an
# earlier chunk, and the work lost with this process, stay small.
WINDOW_PER_WORKER = 3
FSYNC_INTERVAL = 1.0   # seconds between forced writes to the disk


# ---------------------------------------------------------------- one run

def _prepared_network(sweep, values, seed, settings=None):
    from . import Network
    shape = sweep.shape_of(values)
    network = Network(*shape, summation=sweep.summation_of(values))
    network.threads = 1   # the sweep already runs one worker per core
    network.set(**(settings if settings is not None else sweep.settings(values)))
    plane = request_plane(sweep, seed, shape)
    if plane is not None:
        network.request[...] = plane
    if sweep.request["triangle"]:
        network.triangle()
    network.seed(seed)
    variation = sweep.variation_settings(values)
    if variation is not None:
        network.set_variation(**variation)
    return network


class _BestCache:
    """best_request_sum of the last request plane: most sweeps give every
    run of a combination the same plane."""

    def __init__(self):
        self.key = None
        self.value = None

    def __call__(self, plane):
        key = (plane.shape, plane.tobytes())    # 4 x 6 and 6 x 4 can hold the same bytes
        if key != self.key:
            self.key, self.value = key, answer.best_request_sum(plane)
        return self.value


def run_one(sweep, values, seed, best=None, settings=None):
    """Runs one case on a new network; returns the result columns as a dict."""
    from . import ParameterError
    network = _prepared_network(sweep, values, seed, settings)
    network.max_iterations = sweep.max_iterations
    error = ""
    try:
        if sweep.iterations:
            result = network.iterate(sweep.iterations)
        else:
            result = network.run()
        iterations, converged = result.iterations, bool(result.converged)
    except (FloatingPointError, ParameterError) as failure:
        # The iteration that failed counts, and its output stage may have
        # found every neuron settled before a later stage failed. The
        # parameters were checked before the first run, so a refusal here is
        # one of the combination (exact summation with device variation): it
        # ran no iteration.
        error = " ".join(str(failure).split())   # one line in the CSV
        iterations, converged = network.iteration, bool(network.converged)
    best_sum = (best or answer.best_request_sum)(network.request)
    if error:
        return _result_row(seed, iterations, converged, error, best_sum)
    # The answer as the core followed it through the run.
    return _result_row(seed, iterations, converged, error, best_sum, result.winners, result.permutation,
                       result.request_sum, result.outcome, result.answer_iteration, result.assignment)


def _result_row(seed, iterations, converged, error, best_sum, winners=None, permutation=None,
                request_sum=None, outcome="error", answer_iteration=None, assignment=None):
    """The result columns of a run as a dict; a failed run (error) has no answer."""
    return {"seed": seed, "iterations": iterations, "converged": converged, "error": error,
            "winners": winners, "permutation": permutation, "request_sum": request_sum,
            "best_request_sum": best_sum, "outcome": outcome,
            "optimal": None if error else permutation and request_sum == best_sum,
            "answer_iteration": answer_iteration, "assignment": assignment}


def _text(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)    # the shortest text that reads back as the same double
    return str(value)


def format_row(values, row):
    """One CSV line: a run's varied values, then its results (a run_one row)."""
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow(
        [_text(value) for value in values] + [_text(row[column]) for column in RESULT_COLUMNS])
    return buffer.getvalue()


def header_line(sweep):
    """The CSV header line of sweep: its varied keys, then the result columns."""
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow(sweep.columns)
    return buffer.getvalue()


def run_chunk(sweep, start, stop):
    """Runs `start` to `stop` - 1 in sweep order; returns their CSV lines.

    The runs of one network size are one call into the core
    (nnsim.run_many), which gives each run the results run_one gives it;
    here only the settings of each combination, the request planes and the
    rows are made."""
    runs = [sweep.run(index) for index in range(start, stop)]
    lines = []
    best = {}    # best_request_sum by request plane: most runs share a few planes
    first = 0
    while first < len(runs):
        shape = sweep.shape_of(runs[first][0])
        last = first + 1
        while last < len(runs) and sweep.shape_of(runs[last][0]) == shape:
            last += 1
        lines += _run_group(sweep, runs[first:last], shape, best)
        first = last
    return lines


def _run_group(sweep, runs, shape, best):
    """The CSV lines of runs of one network size, from one run_many call."""
    from . import run_many
    seeds = [seed for _, seed in runs]
    settings, summations, variations = [], [], []
    last = None
    for values, _ in runs:
        if last is None or values != last[0]:
            last = (values, sweep.settings(values), sweep.summation_of(values),
                    sweep.variation_settings(values))
        settings.append(last[1])
        summations.append(last[2])
        variations.append(last[3])
    result = run_many(*shape, seeds, iterations=sweep.iterations or None,
                      max_iterations=sweep.max_iterations, parameters=settings, summation=summations,
                      request=_request_planes(sweep, seeds, shape),
                      triangle=bool(sweep.request["triangle"]),
                      variation=variations if sweep.has_variation else None)
    planes = result["request"]
    iterations = result["iterations"].tolist()
    converged = result["converged"].tolist()
    winners = result["winners"].tolist()
    permutation = result["permutation"].tolist()
    request_sum = result["request_sum"].tolist()
    outcome, answer_iteration, assignment = (result["outcome"], result["answer_iteration"],
                                             result["assignment"])
    lines = []
    for k, (values, seed) in enumerate(runs):
        key = (shape, planes[k].tobytes())
        if key not in best:
            best[key] = answer.best_request_sum(planes[k])
        error = result["error"][k]
        if error:
            row = _result_row(seed, iterations[k], converged[k], " ".join(error.split()), best[key])
        else:
            row = _result_row(seed, iterations[k], converged[k], error, best[key], winners[k], permutation[k],
                              request_sum[k], outcome[k], answer_iteration[k], assignment[k])
        lines.append(format_row(values, row))
    return lines


def _request_planes(sweep, seeds, shape):
    """The request planes of runs with these seeds for run_many: one plane
    for all, one per run, or None."""
    request = sweep.request
    if "random" not in request:
        return request_plane(sweep, seeds[0], shape)
    # All of them in one call into the core, each as random_plane draws it.
    return _nnsim.random_requests(request["random"], seeds, *shape)


def run_chunk_one_by_one(sweep, start, stop):
    """run_chunk with one network per run (run_one): the reference the
    batched chunk is tested against."""
    best = _BestCache()
    lines = []
    settings_of = (None, None)
    for index in range(start, stop):
        values, seed = sweep.run(index)
        if settings_of[0] != values:
            settings_of = (values, sweep.settings(values))
        row = run_one(sweep, values, seed, best, settings_of[1])
        lines.append(format_row(values, row))
    return lines


# ---------------------------------------------------------------- workers

_worker_sweep = None


def _worker_start(sweep, parent):
    global _worker_sweep
    _worker_sweep = sweep
    # Ctrl-C reaches the whole process group; the main process decides.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _end_with_parent(parent)


def _end_with_parent(parent):
    """Has the kernel kill this process when its parent dies, however it
    dies (SIGKILL included): a worker without its command only wastes a
    core, and keeps the resource tracker alive."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:     # the parent died before the signal was asked for
        os._exit(1)


def _timed_chunk(sweep, start, stop):
    """(seconds, CSV lines) of run_chunk: the time sizes the next chunks."""
    began = time.perf_counter()
    lines = run_chunk(sweep, start, stop)
    return time.perf_counter() - began, lines


def _worker_chunk(start, stop):
    return _timed_chunk(_worker_sweep, start, stop)


class _Plan:
    """Cuts the runs left into chunks of consecutive runs, each sized from
    the run times measured so far to take about `seconds`."""

    def __init__(self, first, total, slots, seconds):
        self.start = first
        self.total = total
        self.slots = slots
        self.seconds = seconds
        self.runs = 0.0       # runs and seconds measured, the older weighing less
        self.spent = 0.0
        self.probed = 0       # runs timed one by one, and their seconds
        self.probe_seconds = 0.0
        self.sized = False    # the probe is over

    @property
    def left(self):
        """Runs not handed out yet."""
        return self.total - self.start

    @property
    def probing(self):
        """Whether runs are still to be timed one by one before chunks are sized."""
        if not self.sized:
            self.sized = self.left <= 0 or self.probed >= PROBE_RUNS or \
                self.probe_seconds >= PROBE_SECONDS
        return not self.sized

    def timed(self, runs, seconds):
        # Runs differ (a run may stop at its first iteration or at the last):
        # a slowly fading memory keeps one odd chunk from swinging the sizes.
        self.runs = 0.9 * self.runs + runs
        self.spent = 0.9 * self.spent + seconds

    def per_run(self):
        return self.spent / self.runs if self.runs else math.inf

    def next(self):
        """(start, stop) of the next chunk, or None once every run is handed out."""
        if self.left <= 0:
            return None
        if self.probing:
            size = 1
        else:
            size = min(MAX_CHUNK, self.seconds / max(self.per_run(), 1e-9))
            # Several chunks per worker for the runs left, so that the last
            # ones finish together; but no shorter than a quarter of the
            # time aimed at, or the tail of a sweep on many workers would
            # flood the scheduler with tasks of a run each.
            tail = math.ceil(self.left / (4 * self.slots))
            size = max(1, int(min(size, max(tail, size / 4))))
        chunk = (self.start, min(self.start + size, self.total))
        self.start = chunk[1]
        return chunk


class _Lines:
    """CSV lines as one text, each line ending at its "\n" (no field holds
    one): its length is its number of lines, and it is written whole."""

    __slots__ = ("text", "count")

    def __init__(self, text, count):
        self.text = text
        self.count = count

    def __len__(self):
        return self.count

    def __iter__(self):
        return (line + "\n" for line in self.text.split("\n")[:-1])


class _InOrder:
    """Reorder buffer: hands chunks on in sweep order, whatever order they
    finish in. It holds only the chunks finished before an earlier one,
    which the window of chunks handed out bounds."""

    def __init__(self, first, write):
        self.next = first
        self.write = write
        self.waiting = {}

    @property
    def buffered(self):
        """Chunks finished and waiting for an earlier one."""
        return len(self.waiting)

    def add(self, start, lines):
        self.waiting[start] = lines
        while self.next in self.waiting:
            lines = self.waiting.pop(self.next)
            self.write(lines)
            self.next += len(lines)


def _run_timed(sweep, plan, order, start, stop):
    seconds, lines = _timed_chunk(sweep, start, stop)
    plan.timed(len(lines), seconds)
    order.add(start, lines)


def _probe(sweep, plan, order):
    """Times the first runs one by one here; their rows are the first ones
    written. The first run also pays for loading what runs need: it counts
    only when it is the only one timed."""
    first = None
    while plan.probing:
        start, stop = plan.next()
        seconds, lines = _timed_chunk(sweep, start, stop)
        if first is None:
            first = seconds
        else:
            plan.timed(len(lines), seconds)
        plan.probed += 1
        plan.probe_seconds += seconds
        order.add(start, lines)
    if plan.probed == 1:
        plan.timed(1, first)


def _run_here(sweep, plan, order):
    _probe(sweep, plan, order)
    while (chunk := plan.next()) is not None:
        _run_timed(sweep, plan, order, *chunk)


def _run_processes(sweep, plan, order, workers):
    """Runs the chunks on `workers` processes, this one included: it times
    the first runs while the others start up (a worker needs a few tenths
    of a second to import NumPy and the module), then runs chunks between
    handing on the workers' ones, so a sweep on N cores needs only N - 1
    extra processes. At most WINDOW_PER_WORKER chunks per
    process are handed out and not yet written."""
    _probe(sweep, plan, order)
    if plan.left * plan.per_run() <= plan.seconds:
        _run_here(sweep, plan, order)    # less than a chunk left: no pool to start
        return
    # spawn: a forked copy of a process with threads (the progress bar's,
    # Dask's) is not safe.
    context = _WorkerContext()
    pool = ProcessPoolExecutor(max_workers=workers - 1, mp_context=context,
                               initializer=_worker_start, initargs=(sweep, os.getpid()))
    window = WINDOW_PER_WORKER * workers
    running = {}     # future: (start, stop), in the order handed out

    def room():
        return window - len(running) - order.buffered

    def hand_on(finished):
        for future in sorted(finished, key=lambda future: running[future][0]):
            start, _ = running.pop(future)
            seconds, lines = future.result()
            plan.timed(len(lines), seconds)
            order.add(start, lines)

    try:
        while True:
            # One place is kept for this process's own chunk.
            while room() > 1 and (chunk := plan.next()) is not None:
                running[pool.submit(_worker_chunk, *chunk)] = chunk
            hand_on([future for future in running if future.done()])
            # No chunk is taken back from the pool: shutting down a
            # ProcessPoolExecutor after a cancel can hang (Python 3.11).
            if room() > 0 and (chunk := plan.next()) is not None:
                _run_timed(sweep, plan, order, *chunk)
            elif running:
                futures_wait(list(running), return_when=FIRST_COMPLETED)
            else:
                break
    except BaseException:
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)


class _WorkerProcess(multiprocessing.context.SpawnProcess):
    """A spawned worker that does not import the main module again. A
    spawned process normally runs the main script (or module) once more
    before its work, which fails in a script or notebook that calls sweep()
    at its top level without an `if __name__ == "__main__":` guard. The
    workers need only nnsim (the worker functions and the sweep are nnsim's),
    so the parent shows them no main module while it starts each one."""

    @staticmethod
    def _Popen(process_obj):
        main = sys.modules.get("__main__")
        sys.modules["__main__"] = types.ModuleType("__main__")
        try:
            return multiprocessing.context.SpawnProcess._Popen(process_obj)
        finally:
            if main is None:
                sys.modules.pop("__main__", None)
            else:
                sys.modules["__main__"] = main


class _WorkerContext(multiprocessing.context.SpawnContext):
    Process = _WorkerProcess


class ClusterError(RuntimeError):
    """The Dask cluster failed during a sweep: it lost its scheduler, or
    every worker for longer than the worker timeout."""


# How long a sweep on a Dask cluster waits with no worker at all (for the
# first to join, or for one to come back) before it stops.
WORKER_TIMEOUT = 60.0
_POLL = 0.5    # seconds between looks at the cluster while no chunk finishes
_RECOUNT = 5.0  # seconds between counts of the workers (a question to the scheduler)
# Seconds between fetches of finished results, unless a worker's worth is
# waiting: a fetch is a few messages whatever its number of results.
_FETCH_INTERVAL = 0.1


def _cluster_workers(client, address):
    """The number of workers the scheduler has now; a ClusterError when the
    scheduler cannot be asked."""
    if client.status not in ("running", "newly-created"):
        raise ClusterError(f"lost the connection to the Dask scheduler at {address}")
    try:
        return len(client.nthreads())
    except (OSError, RuntimeError) as error:   # CommClosedError is an OSError
        raise ClusterError(f"lost the connection to the Dask scheduler at {address} "
                           f"({type(error).__name__}: {error})") from None


def _the_sweep(sweep):
    return sweep


def _cluster_chunk(sweep, start, stop):
    """(seconds, lines) of a chunk run as a Dask task, its lines as one
    text: one string is pickled, sized and copied at C speed, where a list
    of lines costs the worker, the scheduler and the client per line."""
    seconds, lines = _timed_chunk(sweep, start, stop)
    text = "".join(lines)
    if text.count("\n") == len(lines):     # no line break within a field
        lines = _Lines(text, len(lines))
    return seconds, lines


def _no_caller_code():
    """A context in which Dask does not read and send the source code of
    the function that submits tasks (it does so with each call, for its
    dashboard's list of computations: several milliseconds, most of a
    call's cost in this process)."""
    import dask
    return dask.config.set({"distributed.diagnostics.computations.ignore-modules": [".*"]})


def _cluster_slots(client):
    """The worker threads of the cluster, at least 1."""
    workers = client.scheduler_info().get("workers", {})
    return max(1, sum(worker.get("nthreads", 1) for worker in workers.values()))


def _cluster_seconds(slots):
    return max(CLUSTER_CHUNK_SECONDS, slots / CLUSTER_TASKS_PER_SECOND)


def _run_dask(sweep, plan, order, client, worker_timeout=WORKER_TIMEOUT):
    """Runs the chunks as Dask tasks. The sweep goes to the cluster once, as
    the result of a task of its own that the scheduler can run again should
    every worker holding it die; a chunk's task carries only its range. At
    most WINDOW_PER_WORKER tasks per worker thread are out and not yet
    written, and each task is forgotten as soon as its rows are here, so a
    worker that dies costs only the chunks it was running or had not yet
    handed back, and this process holds no more than the window's rows."""
    from distributed import as_completed
    from distributed.client import CancelledError
    address = getattr(client.scheduler, "address", None) or "its address"

    def asking(call, *arguments, **options):
        """A call to the cluster; its failures are named as the cluster's."""
        try:
            return call(*arguments, **options)
        except CancelledError:
            # The scheduler forgot the tasks: it went away.
            _cluster_workers(client, address)
            raise ClusterError(f"the Dask scheduler at {address} cancelled the sweep's tasks") \
                from None
        except OSError as error:     # CommClosedError: the connection went
            _cluster_workers(client, address)
            raise ClusterError(f"lost the connection to the Dask scheduler at {address} "
                               f"({type(error).__name__}: {error})") from None

    _probe(sweep, plan, order)
    if plan.left <= 0:
        return
    name = f"nn-sweep-{os.getpid()}-{time.time_ns():x}"
    shared = asking(client.submit, _the_sweep, sweep, key=f"{name}-sweep", pure=False)
    running = {}     # future: start, from submitted to handed on
    finishing = as_completed(loop=client.loop)
    ready = []       # finished, not yet fetched
    fetching = None  # (concurrent future of the fetch, its futures)
    fetched = -math.inf   # when the last fetch began
    slots, counted = plan.slots, time.monotonic()

    def fetch(futures):
        """Starts fetching the results of `futures` in one request, on the
        client's own thread: a fetch that waits (its worker died, the task
        runs again) keeps this loop free to see a cluster left without
        workers, and can be dropped."""
        # Through the scheduler: fetched from the workers directly, a fetch
        # that meets a worker just killed waits for the client's connection
        # timeout (10 s) before the scheduler has the chunks run again.
        gathering = asking(client.gather, futures, asynchronous=True)
        return asyncio.run_coroutine_threadsafe(gathering, client.loop.asyncio_loop), futures

    def hand_on(futures, results):
        for future, (seconds, lines) in sorted(zip(futures, results),
                                               key=lambda pair: running[pair[0]]):
            start = running.pop(future)
            plan.timed(len(lines), seconds)
            order.add(start, lines)
        futures.clear()     # the last references: the cluster forgets the tasks

    def failed_or_not(futures):
        """`futures`, finished; raises the error of one that failed after its
        retries. A function: no name outlives the check, for a future that
        a name still holds would be kept by the cluster."""
        for future in futures:
            if future.status == "error":
                future.result()                # raises the task's exception
            if future.status == "cancelled":
                raise cancelled()
        return futures

    def cancelled():
        _cluster_workers(client, address)
        return ClusterError(f"the Dask scheduler at {address} cancelled the sweep's tasks")

    alone_since = None
    try:
        while True:
            if time.monotonic() - counted >= _RECOUNT:
                # Workers come and go: the window and the chunks' length follow.
                slots, counted = asking(_cluster_slots, client), time.monotonic()
                plan.slots, plan.seconds = slots, _cluster_seconds(slots)
            window = WINDOW_PER_WORKER * slots
            room = window - len(running) - order.buffered
            chunks = []
            # Refilled a worker's worth at a time (or with the last chunks):
            # each call costs the scheduler and this process about the same
            # whatever its number of tasks.
            if room >= min(slots, window - 1) or plan.left * plan.per_run() < plan.seconds:
                while len(chunks) < room and (chunk := plan.next()) is not None:
                    chunks.append(chunk)
            if chunks:
                # One message for them all. retries: a task whose worker
                # raised is run again; a task whose worker died is moved to
                # another worker by the scheduler itself.
                with _no_caller_code():
                    futures = asking(client.map, _cluster_chunk, [shared] * len(chunks),
                                     *zip(*chunks), key=[f"{name}-{start}" for start, _ in chunks],
                                     pure=False, retries=3)
                running.update(zip(futures, (start for start, _ in chunks)))
                finishing.update(futures)
                del futures
            if not running:
                break
            ready += failed_or_not(finishing.next_batch(block=False))
            due = fetched + _FETCH_INTERVAL
            if fetching is None and ready and (time.monotonic() >= due or len(ready) >= slots
                                               or len(ready) == len(running)):
                fetching, ready, fetched = fetch(ready), [], time.monotonic()
            if fetching is not None:
                try:
                    results = fetching[0].result(timeout=_POLL)
                except concurrent.futures.TimeoutError:
                    pass
                except CancelledError:
                    raise cancelled() from None
                except OSError as error:
                    _cluster_workers(client, address)
                    raise ClusterError(f"lost the connection to the Dask scheduler at {address} "
                                       f"({type(error).__name__}: {error})") from None
                else:
                    hand_on(fetching[1], results)
                    fetching, alone_since = None, None
                    continue
            else:
                # Polled: distributed.wait's timeout leaves its futures in a
                # reference cycle, alive until the garbage collector runs. The
                # workers have their next chunks already: a late look costs
                # them nothing, and a tight loop would cost this process.
                deadline, pause = due if ready else time.monotonic() + _POLL, 0.001
                while not finishing.has_ready() and time.monotonic() < deadline:
                    time.sleep(pause)
                    pause = min(2 * pause, 0.05)
            if (ready and fetching is None) or finishing.has_ready():
                continue
            # Tasks only wait on a cluster with no worker: they would wait for
            # ever, so a cluster that stays empty ends the sweep.
            if _cluster_workers(client, address):
                alone_since = None
            elif alone_since is None:
                alone_since = time.monotonic()
            elif time.monotonic() - alone_since >= worker_timeout:
                raise ClusterError(f"the Dask cluster at {address} has had no worker for "
                                   f"{worker_timeout:g} s")
    except BaseException:
        if fetching is not None:
            fetching[0].cancel()
        try:
            client.cancel(list(running) + [shared])
        except Exception:      # a lost scheduler cannot be told
            pass
        raise


# Sent to every Dask worker by value (it belongs to no module a worker
# could import) before any task: a worker that cannot import nnsim would
# fail every chunk it is given.
_PROBE = """
def probe():
    try:
        import nnsim
        return ("ok", nnsim.__version__)
    except BaseException as error:
        return ("failed", f"{type(error).__name__}: {error}")
"""


def check_workers(client):
    """Refuses (SweepError) a Dask cluster with a worker that cannot import
    nnsim, or imports another version of it, saying how to fix it."""
    from . import __version__
    namespace = {"__name__": "nnsim_worker_probe"}
    exec(_PROBE, namespace)
    try:
        answers = client.run(namespace["probe"])
    except Exception as error:      # the scheduler or a worker went away meanwhile
        raise SweepError(f"cannot ask the Dask workers whether they can import nnsim "
                         f"({type(error).__name__}: {excerpt(str(error), 200)}); nothing was run") \
            from None
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    failed = {worker: text for worker, (state, text) in answers.items() if state != "ok"}
    if failed:
        worker, text = sorted(failed.items())[0]
        raise SweepError(f"{len(failed)} of {len(answers)} Dask workers cannot import nnsim "
                         f"({worker}: {excerpt(text, 200)}); install nnsim on their machines, or "
                         f"start dask-worker with PYTHONPATH set to the directory that holds "
                         f"the nnsim package (here: {here}); nothing was run")
    other = {worker: version for worker, (_, version) in answers.items() if version != __version__}
    if other:
        worker, version = sorted(other.items())[0]
        raise SweepError(f"{len(other)} of {len(answers)} Dask workers import nnsim {version} "
                         f"({worker}), not {__version__} as here: its results could differ; "
                         "install the same version on every machine; nothing was run")


def scheduler_slots(client):
    """The worker threads of a Dask client's cluster, at least 1."""
    return max(1, sum(client.nthreads().values()))


def connect(address, timeout=10, worker_timeout=WORKER_TIMEOUT):
    """A Dask client for `address` (tcp://HOST:PORT); a clear SweepError
    when nothing answers there, or when no worker has joined the scheduler
    within `worker_timeout` seconds (its tasks would wait for ever)."""
    parts = urlsplit(address)
    try:
        port = parts.port
    except ValueError:      # not a number, or past 65535
        port = None
    if parts.scheme != "tcp" or not parts.hostname or port is None:
        raise SweepError(f"scheduler address '{excerpt(address)}': expected tcp://HOST:PORT "
                         "with PORT from 0 to 65535")
    try:
        socket.create_connection((parts.hostname, port), timeout=timeout).close()
    except OSError as error:
        reason = error.strerror or str(error) or type(error).__name__
        raise SweepError(f"cannot reach the Dask scheduler at {address}: {reason}") from None
    from distributed import Client
    try:
        client = Client(address, timeout=timeout)
    except (OSError, TimeoutError) as error:
        raise SweepError(f"cannot reach the Dask scheduler at {address}: {error}") from None
    try:
        client.wait_for_workers(1, timeout=worker_timeout)
    except TimeoutError:
        client.close()
        raise SweepError(f"no worker has joined the Dask scheduler at {address} "
                         f"within {worker_timeout:g} s") from None
    return client


# ---------------------------------------------------------------- output

class _Output:
    """The CSV file and its side file `<output>.sweep`, which holds the
    sweep's fingerprint so that a changed sweep is never mixed into an old
    output."""

    def __init__(self, path, sweep):
        self.path = os.fspath(path)
        self.side = self.path + ".sweep"
        self.sweep = sweep
        self.header = header_line(sweep)
        # The columns of the rows in the file: all of them, unless it is an
        # output begun before the answer columns were appended, whose header
        # decides; its new rows are then cut to its columns.
        self.columns = len(sweep.columns)
        self.fd = None
        self.lock_fd = None
        self.synced = time.monotonic()

    def open(self):
        """Locks the output and opens it for appending; returns the number of
        finished runs found in it."""
        self._refuse_special()
        self._lock()
        try:
            return self._open()
        except BaseException:
            self._unlock()
            raise

    def _refuse_special(self):
        try:
            info = os.lstat(self.path)
        except FileNotFoundError:
            return
        if stat.S_ISLNK(info.st_mode):
            try:
                info = os.stat(self.path)
            except FileNotFoundError:
                raise SweepError(f"{self.path} is a symbolic link to a missing file "
                                 f"('{excerpt(os.readlink(self.path), 200)}'); remove it or "
                                 "choose another output") from None
        try:
            regular_file(self.path)
        except SweepError as error:
            raise SweepError(f"{error}; choose another output") from None

    def _lock(self):
        """An advisory lock on `<output>.lock` for the whole sweep: a second
        sweep on the same output is refused while the first runs. The lock
        goes when the process ends, however it ends."""
        lock = self.path + ".lock"
        while True:
            fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = os.pread(fd, 200, 0).decode("ascii", errors="replace").strip()
                os.close(fd)
                raise SweepError(f"{self.path} is being written by another sweep "
                                 f"({holder or 'starting'}); wait for it to end or choose "
                                 "another output") from None
            # A sweep that ended between our open and our lock removed the
            # file: lock the one that is there now.
            try:
                if os.stat(lock).st_ino == os.fstat(fd).st_ino:
                    break
            except FileNotFoundError:
                pass
            os.close(fd)
        os.ftruncate(fd, 0)
        os.write(fd, f"nn-sweep process {os.getpid()} on {socket.gethostname()}\n".encode())
        self.lock_fd = fd

    def _unlock(self):
        if self.lock_fd is not None:
            # Removed while still locked, so that no one locks a removed file.
            try:
                os.unlink(self.path + ".lock")
            except OSError:
                pass
            os.close(self.lock_fd)
            self.lock_fd = None

    def _open(self):
        if not os.path.exists(self.path):
            self._write_side()
            self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            self._write(self.header)
            return 0
        self._check_side()
        with open(self.path, "rb") as stream:
            content = stream.read()
        self._take_older_header(content)
        finished, keep = self._finished_rows(content)
        self.fd = os.open(self.path, os.O_WRONLY)
        if keep != len(content):
            # A half-written last line (or header): cut it, its run is redone.
            os.ftruncate(self.fd, keep)
        os.lseek(self.fd, 0, os.SEEK_END)
        if keep == 0:
            self._write(self.header)
        return finished

    def _write_side(self):
        # Long lists (seeds, values, a request plane) as a count and digest:
        # the side file stays a few kilobytes whatever the sweep's size.
        normalised = self.sweep.normalised()
        text = json.dumps({"fingerprint": self.sweep.fingerprint(normalised),
                           "sweep": _compact(normalised)}, sort_keys=True) + "\n"
        temporary = self.side + ".new"
        try:
            with open(temporary, "w", encoding="ascii") as stream:
                stream.write(text)
                stream.flush()
                os.fsync(stream.fileno())
            os.replace(temporary, self.side)
        except OSError as error:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise OSError(error.errno, error.strerror, self.side) from None

    def _check_side(self):
        recorded = None
        try:
            with open(self.side, "rb") as stream:
                head = stream.read(SIDE_READ + 1)
            if len(head) <= SIDE_READ:
                recorded = json.loads(head.decode("ascii"))
                fingerprint = recorded["fingerprint"]
            else:
                # Written before side files were kept small, with every seed
                # listed: its fingerprint comes first (the keys are sorted).
                match = _SIDE_FINGERPRINT.match(head)
                if match is None:
                    raise ValueError("no fingerprint at its start")
                fingerprint = match[1].decode("ascii")
        except FileNotFoundError:
            raise SweepError(f"{self.path} exists but {self.side} does not: it was not written by "
                             "a sweep; remove it or choose another output") from None
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise SweepError(f"{self.side}: unreadable ({error}); remove {self.path} "
                             "and it to start again") from None
        if fingerprint == self.sweep.fingerprint():
            return
        if recorded is None and fingerprint == self.sweep.listed_fingerprint():
            return
        what = ""
        if recorded is not None:
            old, new = _compact(recorded.get("sweep") or {}), _compact(self.sweep.normalised())
            changed = [key for key in sorted(set(old) | set(new)) if old.get(key) != new.get(key)]
            what = f" (changed: {', '.join(changed)})" if changed else ""
        raise SweepError(f"{self.path} holds the results of a different sweep{what}; "
                         "remove it or choose another output")

    def _take_older_header(self, content):
        buffer = io.StringIO()
        older = list(self.sweep.varied_names + FIRST_RESULT_COLUMNS)
        csv.writer(buffer, lineterminator="\n").writerow(older)
        header = buffer.getvalue()
        if not content.startswith(self.header.encode()) and content.startswith(header.encode()):
            self.header, self.columns = header, len(older)

    def _finished_rows(self, content):
        """(finished runs, bytes to keep) of an existing output."""
        header = self.header.encode()
        if not content.startswith(header):
            if header.startswith(content):
                return 0, 0          # cut short while writing the header
            raise SweepError(f"{self.path}: line 1 is not the header of this sweep")
        position, finished = len(header), 0
        keys = len(self.sweep.varied_names) + 1
        while True:
            end = content.find(b"\n", position)
            if end < 0:
                return finished, position
            if finished >= len(self.sweep):
                raise SweepError(f"{self.path}, line {finished + 2}: more rows than the sweep has runs")
            line = content[position:end].decode("utf-8", errors="replace")
            fields = next(csv.reader([line]), [])
            values, seed = self.sweep.run(finished)
            expected = [_text(value) for value in values] + [str(seed)]
            if len(fields) != self.columns or fields[:keys] != expected:
                raise SweepError(f"{self.path}, line {finished + 2}: not the row of run "
                                 f"{finished + 1} of this sweep; remove the file to start again")
            finished += 1
            position = end + 1

    def _write(self, text):
        data = text.encode()
        try:
            while data:
                written = os.write(self.fd, data)
                data = data[written:]
        except OSError as error:
            raise OSError(error.errno, error.strerror, self.path) from None

    def write(self, lines):
        if self.columns != len(self.sweep.columns):
            lines = [_cut_row(line, self.columns) for line in lines]
        self._write(lines.text if isinstance(lines, _Lines) else "".join(lines))
        now = time.monotonic()
        if now - self.synced >= FSYNC_INTERVAL:
            try:
                os.fsync(self.fd)
            except OSError as error:
                raise OSError(error.errno, error.strerror, self.path) from None
            self.synced = now

    def close(self):
        try:
            if self.fd is not None:
                fd, self.fd = self.fd, None
                try:
                    os.fsync(fd)
                except OSError as error:
                    raise OSError(error.errno, error.strerror, self.path) from None
                finally:
                    os.close(fd)
        finally:
            self._unlock()


def _cut_row(line, columns):
    """A CSV line with its first `columns` fields only."""
    fields = next(csv.reader([line]))
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow(fields[:columns])
    return buffer.getvalue()

# A side file is read whole up to this size, far above what one holds now;
# a larger one is an old one that lists many seeds or values.
SIDE_READ = 256 << 10
_SIDE_FINGERPRINT = re.compile(rb'\{"fingerprint": "([0-9a-f]{64})"')
SIDE_LIST = 64


def _compact(data):
    """Normalised sweep data with every list longer than SIDE_LIST replaced
    by its length and the SHA-256 of its JSON text."""
    if isinstance(data, list):
        if len(data) > SIDE_LIST:
            text = json.dumps(data, sort_keys=True, separators=(",", ":"))
            return {"count": len(data), "sha256": hashlib.sha256(text.encode()).hexdigest()}
        return [_compact(item) for item in data]
    if isinstance(data, dict):
        return {key: _compact(value) for key, value in data.items()}
    return data


class _Memory:
    def __init__(self, sweep):
        self.lines = [header_line(sweep)]

    def open(self):
        return 0

    def write(self, lines):
        self.lines.extend(lines)

    def close(self):
        pass


# ---------------------------------------------------------------- driver

def run_sweep(sweep, output=None, workers=None, client=None, progress=False,
              worker_timeout=WORKER_TIMEOUT):
    """Runs what is left of `sweep` into the CSV file `output` (or into
    memory); returns the lines of the whole CSV when in memory, else None.

    `client`: a distributed.Client or a scheduler address; otherwise
    `workers` local processes (default: every core). A cluster without any
    worker for `worker_timeout` seconds stops the sweep (ClusterError)."""
    own_client = False
    if isinstance(client, str):
        client, own_client = connect(client, worker_timeout=worker_timeout), True
    sink = _Output(output, sweep) if output is not None else _Memory(sweep)
    bar = None
    try:
        if client is not None:
            check_workers(client)
        first = sink.open()
        total = len(sweep)
        if client is not None:
            address = getattr(client.scheduler, "address", None) or "its address"
            try:
                slots = scheduler_slots(client)
            except OSError as error:     # the scheduler went since the client connected
                raise ClusterError(f"lost the connection to the Dask scheduler at {address} "
                                   f"({type(error).__name__}: {error})") from None
            seconds = _cluster_seconds(slots)
        else:
            slots = workers or len(os.sched_getaffinity(0))
            seconds = CHUNK_SECONDS
        plan = _Plan(first, total, slots, seconds)
        if progress and first < total:
            import warnings
            with warnings.catch_warnings():
                # A notebook without ipywidgets gets the text bar: no need to say so.
                warnings.filterwarnings("ignore", message="IProgress not found")
                from tqdm.auto import tqdm     # a widget in a notebook, text on a terminal
            bar = tqdm(total=total, initial=first, unit="run", dynamic_ncols=True,
                       file=sys.stderr)

        def write(lines):
            sink.write(lines)
            if bar is not None:
                bar.update(len(lines))

        order = _InOrder(first, write)
        if client is not None:
            _run_dask(sweep, plan, order, client, worker_timeout)
        elif slots == 1:
            _run_here(sweep, plan, order)
        else:
            _run_processes(sweep, plan, order, slots)
    finally:
        if bar is not None:
            bar.close()
        sink.close()
        if own_client:
            client.close()
    return sink.lines if output is None else None


def _frame(sweep, lines):
    import pandas as pd
    rows = list(csv.reader(lines[1:]))
    data = {}
    for k, name in enumerate(sweep.varied_names):
        if name == "summation":
            data[name] = pd.Series([row[k] for row in rows], dtype="object")
            continue
        kind = int if name in sweep.integer_names or name in (CHIP_SEED, *SIZE_KEYS) else float
        data[name] = pd.Series([kind(row[k]) for row in rows],
                               dtype="int64" if kind is int else "float64")
    base = len(sweep.varied_names)

    def column(offset):
        return [row[base + offset] for row in rows]

    data["seed"] = pd.Series([int(v) for v in column(0)], dtype="int64")
    data["iterations"] = pd.Series([int(v) for v in column(1)], dtype="int64")
    data["converged"] = pd.Series([v == "true" for v in column(2)], dtype="bool")
    data["error"] = pd.Series(column(3), dtype="object")
    data["winners"] = pd.Series([int(v) if v else None for v in column(4)], dtype="Int64")
    data["permutation"] = pd.Series([(v == "true") if v else None for v in column(5)],
                                    dtype="boolean")
    data["request_sum"] = pd.Series([float(v) if v else math.nan for v in column(6)],
                                    dtype="float64")
    data["best_request_sum"] = pd.Series([float(v) for v in column(7)], dtype="float64")
    data["outcome"] = pd.Series(column(8), dtype="object")
    data["optimal"] = pd.Series([(v == "true") if v else None for v in column(9)], dtype="boolean")
    data["answer_iteration"] = pd.Series([int(v) if v else None for v in column(10)], dtype="Int64")
    data["assignment"] = pd.Series(column(11), dtype="object")
    return pd.DataFrame(data, columns=list(sweep.columns))


def sweep(path=None, /, *, output=None, workers=None, client=None, progress=None,
          worker_timeout=WORKER_TIMEOUT, **content):
    """Runs a sweep and returns its results as a pandas DataFrame, one row
    per run in sweep order.

    Give either the path of a sweep file or its content as keyword arguments
    (``rows=16, cols=16, seeds=[1, 2], request={"value": 5.0},
    parameters={...}, variation={"spot_sd": 0.02}, summation="ordered",
    vary={"ip_Res": {"start": 4, "stop": 8, "step": 1}, "chip_seed": [1, 2]}``);
    ``vary`` may hold ``rows`` and ``cols`` too, and a parameter may be a
    formula over the others, ``rows`` and ``cols``
    (``parameters={"os_Spots": "2 * (rows + cols - 2)"}``).
    With `output`, the rows also go to that CSV file, which is resumed when
    it holds an unfinished run of the same sweep. `workers`: local processes
    (default every core); `client`: a distributed.Client or a scheduler
    address to run on a Dask cluster instead, which stops the sweep with a
    ClusterError once it has had no worker for `worker_timeout` seconds (the
    finished rows stay in `output`). `progress`: a progress bar with the runs
    done and the time left (default: on a terminal or in a notebook).
    """
    if path is not None and content:
        raise TypeError("give a sweep file or keyword arguments, not both")
    description = read_sweep(path) if path is not None else build_sweep(content)
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)
                                or workers < 1):
        raise ValueError(f"workers must be a whole number of at least 1, not {workers!r}")
    if progress is None:
        progress = _interactive()
    lines = run_sweep(description, output, workers, client, progress, worker_timeout)
    if lines is None:
        with open(output, encoding="utf-8", newline="") as stream:
            lines = stream.read().splitlines(keepends=True)
    return _frame(description, lines)


def _interactive():
    """Standard error is a terminal, or this is a notebook's kernel."""
    try:
        if sys.stderr is not None and sys.stderr.isatty():
            return True
    except (AttributeError, ValueError):    # replaced, or closed
        pass
    shell = sys.modules.get("IPython")
    try:
        return "IPKernelApp" in shell.get_ipython().config
    except Exception:    # no IPython, or not in a kernel
        return False


# ---------------------------------------------------------------- dry run

# The dry run times at least DRY_RUN_SAMPLES runs, and more (up to
# DRY_RUN_MOST) while they have cost less than DRY_RUN_BUDGET seconds: runs
# until converged differ a lot in length, and a few more cost little.
DRY_RUN_SAMPLES = 3
DRY_RUN_MOST = 32
DRY_RUN_BUDGET = 2.0


def describe(sweep):
    """The lines nn-sweep --dry-run prints before its estimate: the runs,
    and each varied key with its number of values."""
    seeds = len(sweep.seeds)
    if sweep.vary:
        counts = f"{sweep.combinations:,} combinations x {seeds:,} seeds"
    else:
        counts = f"{seeds:,} seeds"
    lines = [f"{sweep.source}: {len(sweep):,} runs ({counts})"]
    for name, values in sweep.vary:
        span = _text(values[0]) if len(values) == 1 else f"{_text(values[0])} to {_text(values[-1])}"
        lines.append(f"  {name}: {len(values):,} value{'s' if len(values) > 1 else ''} ({span})")
    span = str(sweep.seeds[0]) if seeds == 1 else f"{sweep.seeds[0]} to {sweep.seeds[-1]}"
    lines.append(f"  seeds: {seeds:,} ({span})")
    return lines


def _spread(total):
    """Run indices spread over the sweep: the first, the last, the middle,
    then the middles of the halves, and so on."""
    yield 0
    if total > 1:
        yield total - 1
    step = 2
    while True:
        for k in range(1, step, 2):
            yield (k * (total - 1)) // step
        step *= 2


def estimate(sweep, least=DRY_RUN_SAMPLES, most=DRY_RUN_MOST, budget=DRY_RUN_BUDGET):
    """(runs timed, CPU seconds of the whole sweep): runs spread over the
    sweep are run and timed, and their mean is taken for every run."""
    total = len(sweep)
    # The first use of the module and of the answer's assignment solver
    # imports and sets up more than a small run costs: done before timing.
    from . import Network
    import numpy as np
    Network(2, 2).iterate(1)
    answer.best_request_sum(np.zeros((2, 2)))
    timed, spent = set(), 0.0
    for index in _spread(total):
        if len(timed) >= min(most, total) or (len(timed) >= least and spent >= budget):
            break
        if index in timed:
            continue
        values, seed = sweep.run(index)
        start = time.process_time()
        run_one(sweep, values, seed)
        spent += time.process_time() - start
        timed.add(index)
    return len(timed), spent / len(timed) * total


def _duration(seconds):
    if seconds < 60:
        return f"{seconds:.2g} s" if seconds < 10 else f"{seconds:.0f} s"
    if seconds < 3600:
        return f"{seconds // 60:.0f} min {seconds % 60:02.0f} s"
    if seconds < 48 * 3600:
        return f"{seconds // 3600:.0f} h {seconds % 3600 // 60:02.0f} min"
    return f"{seconds / 86400:,.1f} days"


def dry_run(sweep, write=print, client=None):
    """What nn-sweep --dry-run prints: the runs, the varied keys and an
    estimate of the CPU time from a few timed runs. Writes no file. With a
    Dask `client`, the time is divided among its cluster's worker threads
    (after the check that the workers can import nnsim) rather than the
    cores here."""
    for line in describe(sweep):
        write(line)
    if client is not None:
        check_workers(client)
        threads = scheduler_slots(client)
        address = getattr(client.scheduler, "address", None) or "its address"
        where = f"the {threads} worker thread{'s' if threads > 1 else ''} of the Dask cluster " \
                f"at {address}"
    else:
        threads = len(os.sched_getaffinity(0))
        where = f"the {threads} core{'s' if threads > 1 else ''} here"
    timed, seconds = estimate(sweep)
    write(f"estimated CPU time: {_duration(seconds)} (from {timed} timed run{'s' if timed > 1 else ''}; "
          f"about {_duration(seconds / threads)} on {where})")


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"needs a whole number of at least 1, not '{text}'")
    return value


def main(argv=None):
    """nn-sweep: runs the command line argv (default sys.argv[1:]) and returns
    the exit status."""
    parser = _command_line.Parser(
        prog="nn-sweep",
        usage="%(prog)s [OPTION]... SWEEP.toml -o FILE\n"
              "       %(prog)s --dry-run SWEEP.toml",
        formatter_class=_command_line.HelpFormatter,
        description="Runs every combination of a sweep file's parameter values and seeds\n"
                    "and writes one CSV row per run, in the order of the sweep file.\n"
                    "Running the same command again resumes an unfinished output.",
        epilog="Exit status: 0 done; 1 the sweep failed while it ran (the output could\n"
               "not be written, the cluster failed; the finished rows stay in the output,\n"
               "and the same command resumes it); 2 a bad command line or sweep file, an\n"
               "output of another sweep or in use by another, an unreachable scheduler or\n"
               "a Dask worker that cannot import nnsim (nothing written); 130 interrupted (Ctrl-C), 143 terminated (SIGTERM).")
    # The sweep file and -o are checked after the parse, so that a bad option
    # is named before a missing argument.
    parser.add_argument("sweep_file", metavar="SWEEP.toml", nargs="?", help="the sweep file")
    parser.add_argument("-o", "--output", metavar="FILE", help="the CSV file to write or resume (required, but with --dry-run)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_positive, metavar="N",
                       help="local worker processes (default: one per core)")
    where.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                       help="run on the Dask cluster of this scheduler")
    parser.add_argument("--worker-timeout", type=_seconds, default=WORKER_TIMEOUT, metavar="SECONDS",
                        help="with --scheduler: stop when the cluster has had no worker for this "
                             f"long (default {WORKER_TIMEOUT:g})")
    parser.add_argument("--dry-run", action="store_true",
                        help="print the number of runs, the varied keys and an estimate of the "
                             "CPU time from a few timed runs; write nothing")
    parser.add_argument("--version", action="version", version=_command_line.version_text("nn-sweep"),
                        help="print the version and exit")
    parsed = _command_line.parse(parser, argv, known_only=True)
    if isinstance(parsed, int):
        return parsed
    arguments, leftovers = parsed
    parser.refuse_leftovers(leftovers)
    if arguments.sweep_file is None:
        parser.error("missing the sweep file")
    if arguments.output is None and not arguments.dry_run:
        parser.error("missing the output: -o FILE")

    try:
        description = read_sweep(arguments.sweep_file)
    except SweepError as error:
        _say(f"nn-sweep: {error}")
        return 2
    except Exception as error:      # a sweep file the checks did not foresee: still refused
        _say(f"nn-sweep: {arguments.sweep_file}: refused ({type(error).__name__}: "
             f"{excerpt(str(error), 200)})")
        return 2
    if arguments.dry_run:
        client = None
        try:
            if arguments.scheduler:
                client = connect(arguments.scheduler, worker_timeout=arguments.worker_timeout)
            dry_run(description, client=client)
        except SweepError as error:
            _say(f"nn-sweep: {error}")
            return 2
        except KeyboardInterrupt:
            return 130
        finally:
            if client is not None:
                client.close()
        return 0
    output = arguments.output
    kept = f"the finished rows are in {output}; run the same command again to finish it"
    previous = signal.signal(signal.SIGTERM, _terminated)
    try:
        run_sweep(description, output, arguments.workers, arguments.scheduler,
                  progress=sys.stderr is not None and sys.stderr.isatty(),
                  worker_timeout=arguments.worker_timeout)
    except SweepError as error:     # refused before anything was written
        _say(f"nn-sweep: {error}")
        return 2
    except _Terminated:
        _say(f"nn-sweep: terminated; {kept}")
        return 143
    except KeyboardInterrupt:
        _say(f"nn-sweep: interrupted; {kept}")
        return 130
    except OSError as error:
        name = error.filename or output
        _say(f"nn-sweep: cannot write '{name}': {error.strerror or error}; {kept}")
        return 1
    except Exception as error:      # a failure on a cluster, a lost worker pool
        _say(f"nn-sweep: the sweep stopped: {type(error).__name__}: {error}; {kept}")
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)
    return 0


class _Terminated(BaseException):
    """SIGTERM, raised in the main thread so that the finished rows are
    written and the workers stopped as for Ctrl-C."""


def _terminated(number, frame):
    raise _Terminated()


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"needs a number of seconds above 0, not '{text}'")
    return value


def _say(text):
    """A line on standard error, which may be closed or full: the exit
    status still tells."""
    if sys.stderr is None:
        return
    try:
        print(text, file=sys.stderr, flush=True)
    except (AttributeError, OSError, ValueError):
        pass
