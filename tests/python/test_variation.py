"""Device variation from Python: the chip the module draws is the documented
one, nnsim.Network with variation is nn-batch with variation, and read_log
reports a log's variation from its side file, and only then."""

import decimal
import math

import numpy as np
import pytest

import nnsim
from conftest import dump_planes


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


# ------------------------------------------------------------ the generator
# The documented rule once more, in Python, with the logarithm from decimal
# arithmetic at 60 digits: the chip the module draws must be this one.

MASK = (1 << 64) - 1
KINDS = {"vcsel_gain": 1, "spot_efficiency": 2, "detector_gain": 3, "detector_offset": 4}


def mix(z):
    z = (z + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def normals(seed, kind, a, b, c=0, d=0):
    prefix = mix(seed)
    for part in (kind, a, b, c, d):
        prefix = mix(prefix ^ part)
    t = 0
    while True:
        v1 = ((mix(prefix ^ (2 * t)) >> 10) - (1 << 53)) * 2.0 ** -53
        v2 = ((mix(prefix ^ (2 * t + 1)) >> 10) - (1 << 53)) * 2.0 ** -53
        t += 1
        s = v1 * v1 + v2 * v2
        if s >= 1.0 or s == 0.0:
            continue
        with decimal.localcontext() as context:
            context.prec = 60
            log = float(decimal.Decimal(s).ln())
        yield v1 * math.sqrt(-2.0 * log / s)


def gain(sd, seed, kind, *where):
    if sd == 0.0:
        return 1.0
    for z in normals(seed, kind, *where):
        if 1.0 + sd * z >= 0.0:
            return 1.0 + sd * z


def test_the_chip_is_the_documented_draw():
    rows, cols, seed = 3, 4, 2024
    net = nnsim.Network(rows, cols)
    net.set_variation(vcsel_gain_sd=0.1, spot_sd=0.2, detector_gain_sd=0.0, detector_offset_sd=0.01, seed=seed)
    for i in range(rows):
        for j in range(cols):
            assert net.vcsel_gain[i, j] == gain(0.1, seed, KINDS["vcsel_gain"], i, j)
            assert net.detector_gain[i, j] == 1.0
            assert net.detector_offset[i, j] == 0.01 * next(normals(seed, KINDS["detector_offset"], i, j))
            targets = [(k, j) for k in range(rows) if k != i] + [(i, l) for l in range(cols) if l != j]
            # Spot efficiencies are the gains rounded to the nearest float.
            expected = [float(np.float32(gain(0.2, seed, KINDS["spot_efficiency"], i, j, k, l)))
                        for k, l in targets]
            assert list(net.spot_efficiency[i, j]) == expected


def test_factor_arrays_and_settings():
    net = nnsim.Network(4, 6)
    assert net.variation is None
    assert net.vcsel_gain.shape == (4, 6) and (net.vcsel_gain == 1.0).all()
    assert net.spot_efficiency.shape == (4, 6, 8) and (net.spot_efficiency == 1.0).all()
    assert (net.detector_offset == 0.0).all()

    net.set_variation(vcsel_gain_sd=0.05, spot_sd=0.05, noise_sd=0.01, seed=9)
    assert net.variation == {"vcsel_gain_sd": 0.05, "spot_sd": 0.05, "detector_gain_sd": 0.0,
                             "detector_offset_sd": 0.0, "noise_sd": 0.01, "seed": 9}
    first = net.spot_efficiency
    with pytest.raises(ValueError):
        first[0, 0, 0] = 2.0
    other = nnsim.Network(4, 6)
    other.set_variation(vcsel_gain_sd=0.05, spot_sd=0.05, noise_sd=0.01, seed=9)
    np.testing.assert_array_equal(other.spot_efficiency, first)
    other.set_variation(vcsel_gain_sd=0.05, spot_sd=0.05, noise_sd=0.01, seed=10)
    assert (other.spot_efficiency != first).all()

    for bad in ({"spot_sd": -0.1}, {"noise_sd": float("nan")}, {"seed": -1}, {"seed": 1 << 63}):
        with pytest.raises(ValueError):
            net.set_variation(**bad)
        assert net.variation["seed"] == 9, bad
    net.set_variation()
    assert net.variation is None and (net.vcsel_gain == 1.0).all()


@pytest.mark.parametrize("summation", ["ordered", "exact"])
def test_network_with_variation_is_nn_batch_with_variation(nn_batch, tmp_path, summation):
    rows, cols = 5, 7
    settings = {"vcsel_gain_sd": 0.1, "spot_sd": 0.1, "detector_gain_sd": 0.05, "detector_offset_sd": 0.02,
                "noise_sd": 0.01, "seed": 31}
    args = ["--rows", rows, "--cols", cols, "--request", 5, "--seed", 3, "--iterations", 12, "--dump",
            "--summation", summation]
    for name, value in settings.items():
        args += ["--variation", f"{name}={value}"]
    dumped = dump_planes(nn_batch(*args, "--log", "batch.out", cwd=tmp_path).stdout, rows, cols)

    net = nnsim.Network(rows, cols, summation=summation)
    net.request = 5.0
    net.seed(3)
    net.set_variation(**settings)
    net.open_log(str(tmp_path / "python.out"))
    with pytest.raises(RuntimeError):
        net.set_variation()
    net.iterate(12)
    net.close_log()
    for plane, values in (("out", net.output), ("in", net.input), ("mem", net.memory)):
        assert [float(v).hex() for v in values.ravel()] == [float(v).hex() for v in dumped[plane]], plane
    assert (tmp_path / "python.out").read_bytes() == (tmp_path / "batch.out").read_bytes()
    assert nnsim.read_log(tmp_path / "python.out").variation == settings
