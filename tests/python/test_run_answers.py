"""The iteration limit of the headless tools, how each run ended and the
answers the core follows through it, in nnsim and in nn-batch."""

import numpy as np
import pytest

import nnsim
from nnsim import answer
from conftest import summary


def answer_lines(stdout):
    """{name: text} of nn-batch --answers, the lines before the last."""
    return dict(line.split("=", 1) for line in stdout.splitlines()[-7:-1])


def late_network(max_iterations):
    """6 x 6 with a uniform request: it settles long before iteration 3000,
    but nn_MinIter keeps it from converging until then."""
    net = nnsim.Network(6, 6, max_iterations=max_iterations)
    net.request[...] = 10.0
    net.nn_MinIter = 3000
    return net


@pytest.mark.parametrize("limit, iterations, outcome", [
    (2000, 2000, "stuck"),        # settled, not converged, the limit reached
    (5000, 3001, "converged"),
])
def test_a_longer_limit_runs_on_as_nn_batch_does(tmp_path, nn_batch, limit, iterations, outcome):
    net = late_network(limit)
    done = net.run()
    assert (done.iterations, done.ran, done.outcome) == (iterations, iterations, outcome)
    assert net.max_iterations == limit

    arguments = ["--rows", 6, "--cols", 6, "--request", 10, "--set", "nn_MinIter=3000", "--seed", 1]
    if limit != 2000:
        arguments += ["--max-iterations", limit]
    batch = nn_batch(*arguments, "--answers", "--log", tmp_path / "batch.out")
    assert summary(batch.stdout) == (done.iterations, done.converged)
    lines = answer_lines(batch.stdout)
    assert lines == {"outcome": done.outcome, "winners": str(done.winners),
                     "permutation": "yes" if done.permutation else "no",
                     "request_sum": "%.17g" % done.request_sum,
                     "answer_iteration": str(done.answer_iteration), "assignment": done.assignment}
    # The same planes: the logs agree byte for byte.
    again = late_network(limit)
    again.open_log(tmp_path / "nnsim.out")
    again.run()
    again.close_log()
    assert (tmp_path / "nnsim.out").read_bytes() == (tmp_path / "batch.out").read_bytes()

    # The answer is the one the planes show, and settled well before the end.
    won = answer.winners(net.output, net.op_MinV, net.op_MaxV)
    assert done.winners == won.sum() == 6 and done.permutation
    assert done.assignment == answer.assignment(won) and done.request_sum == 60.0
    assert 0 < done.answer_iteration < 2000 - 100


def test_the_limit_is_a_setting_of_the_network(tmp_path, nn_batch):
    net = nnsim.Network(4, 4, max_iterations=30)
    net.request[...] = 5.0
    assert net.run().iterations == 30
    with pytest.raises(nnsim.RefusedError, match="Maximum number of iterations would be exceeded"):
        net.iterate(1)
    net.max_iterations = 40
    assert net.iterate(10).iterations == 40
    net.reset()
    assert net.max_iterations == 40
    for bad in (0, 10_000_001, 2.5, True, "50"):
        with pytest.raises(ValueError, match="max_iterations is a whole number from 1 to 10000000"):
            net.max_iterations = bad
        with pytest.raises(ValueError):
            nnsim.Network(4, 4, max_iterations=bad)
    assert net.max_iterations == 40

    # A parameter file holds the limit only when it is not the default.
    saved = tmp_path / "limit.toml"
    net.save_parameters(saved)
    assert saved.read_text().endswith("\nmax_iterations = 40\n")
    plain = tmp_path / "plain.toml"
    nnsim.Network(4, 4).save_parameters(plain)
    assert "max_iterations" not in plain.read_text()
    other = nnsim.Network(4, 4)
    other.load_parameters(saved)
    assert other.max_iterations == 40
    # nn-batch takes the file's limit, and writes it back.
    again = tmp_path / "again.toml"
    batch = nn_batch("--rows", 4, "--cols", 4, "--parameters", saved, "--request", 5, "--save-parameters", again)
    assert summary(batch.stdout) == (40, False)
    assert again.read_text() == saved.read_text()
    refused = nn_batch("--parameters", saved, "--iterations", 41, check=False)
    assert refused.returncode == 2
    assert "--iterations needs a whole number from 1 to 40, not '41'" in refused.stderr


def test_outcome_and_answers_of_hand_made_runs():
    # Requests at rq_Min: nothing lights up, the network converges without
    # a winner, so without an answer.
    dark = nnsim.Network(4, 4)
    done = dark.run()
    assert (done.outcome, done.winners, done.permutation) == ("converged", 0, False)
    assert done.answer_iteration is None and done.assignment == "" and done.request_sum == 0.0

    # No noise and a uniform request: the symmetry never breaks and the
    # outputs keep swinging below the middle, without a winner, to the limit.
    swinging = nnsim.Network(4, 4)
    swinging.set(ip_MinusNoise=0, ip_PlusNoise=0)
    swinging.request[...] = 5.0
    done = swinging.run()
    assert (done.iterations, done.converged, done.outcome, done.winners) == (2000, False, "moving", 0)
    assert done.answer_iteration is None

    # With noise it picks a permutation; a later command that changes
    # nothing answers from the iteration it started at.
    picked = nnsim.Network(4, 4)
    picked.set(ip_MinusNoise=-0.02, ip_PlusNoise=0.02)
    picked.request[...] = 5.0
    first = picked.run()
    won = answer.winners(picked.output, 0.0, 5.0)
    assert first.outcome == "converged" and first.permutation and first.winners == 4
    assert first.assignment == answer.assignment(won)
    assert sorted(map(int, first.assignment.split())) == [1, 2, 3, 4]
    assert 0 < first.answer_iteration <= first.iterations
    later = picked.iterate(3)
    assert later.outcome == "converged" and later.assignment == first.assignment
    assert later.answer_iteration == first.iterations
