"""Paths and small helpers shared by the sweep tests."""

import os
import subprocess
import textwrap
from pathlib import Path

BUILD = Path(os.environ.get("NN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
NN_BATCH = Path(os.environ.get("NN_BATCH", BUILD / "bin" / "nn-batch"))
NN_SWEEP = Path(os.environ.get("NN_SWEEP", BUILD / "bin" / "nn-sweep"))
PYTHONPATH = os.environ.get("PYTHONPATH", str(BUILD / "python"))


def environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHONPATH
    return env


def write_sweep(directory, text, name="sweep.toml"):
    path = Path(directory) / name
    path.write_text(textwrap.dedent(text))
    return path


def nn_sweep(*arguments, **options):
    return subprocess.run([str(NN_SWEEP), *map(str, arguments)], capture_output=True, text=True,
                          env=environment(), **options)


def run_nn_batch(rows, cols, settings, seed, request=None, request_file=None, triangle=False,
             iterations=None, dump=False, variation=None, summation=None, answers=False,
             max_iterations=None):
    """Runs nn-batch; returns (exit status, stdout lines, stderr)."""
    command = [str(NN_BATCH), "--rows", str(rows), "--cols", str(cols), "--seed", str(seed)]
    for name, value in settings.items():
        command += ["--set", f"{name}={value!r}"]
    for name, value in (variation or {}).items():
        command += ["--variation", f"{name}={value!r}"]
    if summation is not None:
        command += ["--summation", summation]
    if request is not None:
        command += ["--request", repr(request)]
    if request_file is not None:
        command += ["--request-file", str(request_file)]
    if triangle:
        command.append("--triangle")
    if iterations:
        command += ["--iterations", str(iterations)]
    if dump:
        command.append("--dump")
    if answers:
        command.append("--answers")
    if max_iterations is not None:
        command += ["--max-iterations", str(max_iterations)]
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines(), done.stderr


def batch_answers(lines):
    """{name: text} of the --answers lines before nn-batch's last line."""
    return dict(line.split("=", 1) for line in lines[-7:-1])


def batch_summary(lines):
    """(iterations, converged) of nn-batch's last line."""
    fields = dict(item.split("=") for item in lines[-1].split())
    return int(fields["iterations"]), fields["converged"] == "yes"


class ExecutionLog:
    """A Dask worker plugin that appends the key of every task its worker
    finishes to `path`, one line each: a key found twice ran twice. Workers
    import it from this directory."""

    name = "execution-log"

    def __init__(self, path):
        self.path = str(path)

    def transition(self, key, start, finish, *args, **kwargs):
        if start == "executing" and finish == "memory":
            with open(self.path, "a") as log:
                log.write(f"{key}\n")
