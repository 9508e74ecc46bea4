"""read_log reports the device variation a log was made with, from its side
file, and only then."""

import pytest

import nnsim


def test_read_log_reports_the_side_file(nn_batch, tmp_path):
    common = ("--rows", "3", "--cols", "4", "--request", "0.5", "--iterations", "4", "--seed", "5")
    nn_batch(*common, "--log", "plain.out", cwd=tmp_path)
    nn_batch(*common, "--variation", "vcsel_gain_sd=0.05", "--variation", "noise_sd=2.5e-3",
             "--variation", "seed=123", "--log", "varied.out", cwd=tmp_path)

    plain = nnsim.read_log(tmp_path / "plain.out")
    varied = nnsim.read_log(tmp_path / "varied.out")
    assert plain.variation is None
    assert varied.variation == {"vcsel_gain_sd": 0.05, "spot_sd": 0.0, "detector_gain_sd": 0.0,
                                "detector_offset_sd": 0.0, "noise_sd": 0.0025, "seed": 123}
    # The log itself keeps its format: the same header, other outputs.
    assert varied.parameters == plain.parameters
    assert varied.outputs.shape == plain.outputs.shape


@pytest.mark.parametrize("content, message", [
    ("[variation\n", "not a variation file"),
    ("seed = 1\n", "no [variation] table"),
    ("[variation]\ngain = 0.1\n", "unknown variation setting 'gain'"),
    ("[variation]\nspot_sd = -0.1\n", "spot_sd = -0.1"),
    ("[variation]\nspot_sd = '0.1'\n", "spot_sd = '0.1'"),
    ("[variation]\nseed = 1.5\n", "the seed must be a whole number"),
])
def test_a_bad_side_file_is_an_error(nn_batch, tmp_path, content, message):
    nn_batch("--rows", "2", "--cols", "2", "--iterations", "1", "--seed", "1", "--log", "run.out", cwd=tmp_path)
    (tmp_path / "run.out.variation.toml").write_text(content)
    with pytest.raises(ValueError, match=message.replace("[", r"\[").replace("]", r"\]")):
        nnsim.read_log(tmp_path / "run.out")
