"""The command lines of nn-sweep and python3 -m nnsim: GNU messages for a bad
command line, the version, and --help or --version that cannot be written."""

import subprocess
import sys

import pytest

from sweep_support import NN_SWEEP, environment, nn_sweep, write_sweep

GOOD = """\
rows = 2
cols = 2
seeds = [1]
[vary]
ip_Res = [4]
"""

NNSIM = [sys.executable, "-m", "nnsim"]


@pytest.mark.parametrize("arguments, line", [
    (["--bogus"], "nn-sweep: unrecognized option '--bogus'"),
    (["SWEEP", "-o", "out.csv", "--bogus=1"], "nn-sweep: unrecognized option '--bogus=1'"),
    (["-x", "SWEEP", "-o", "out.csv"], "nn-sweep: invalid option -- 'x'"),
    (["SWEEP", "extra", "-o", "out.csv"], "nn-sweep: unexpected argument 'extra'"),
    ([], "nn-sweep: missing the sweep file"),
    (["SWEEP"], "nn-sweep: missing the output: -o FILE"),
    (["SWEEP", "-o", "out.csv", "--workers", "0"],
     "nn-sweep: argument --workers: needs a whole number of at least 1, not '0'"),
])
def test_nn_sweep_names_a_bad_command_line(tmp_path, arguments, line):
    sweep = write_sweep(tmp_path, GOOD)
    done = nn_sweep(*[sweep if word == "SWEEP" else word for word in arguments], cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"{line}\nTry 'nn-sweep --help' for more information.\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sweep.toml"]


def test_versions_are_the_build_version(nn_batch):
    import nnsim

    built = nn_batch("--version").stdout.splitlines()[0].rsplit(" ", 1)[1]
    assert nnsim.__version__ == built
    for command, name in [([str(NN_SWEEP)], "nn-sweep"), (NNSIM, "nnsim")]:
        done = subprocess.run([*command, "--version"], capture_output=True, text=True, env=environment())
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout.splitlines()[0] == f"{name} (Neural Network) {built}"

    usage = nn_sweep("--help")
    assert usage.stdout.startswith("Usage: nn-sweep [OPTION]... SWEEP.toml -o FILE\n")


@pytest.mark.parametrize("command, name", [([str(NN_SWEEP)], "nn-sweep"), (NNSIM, "python3 -m nnsim")])
@pytest.mark.parametrize("option", ["--help", "--version"])
def test_an_answer_that_cannot_be_written_fails(command, name, option):
    with open("/dev/full", "w") as full:
        done = subprocess.run([*command, option], stdout=full, stderr=subprocess.PIPE, text=True,
                              env=environment())
    assert done.returncode == 1
    assert done.stderr == f"{name}: cannot write to standard output: No space left on device\n"
