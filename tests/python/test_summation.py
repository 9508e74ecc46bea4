"""The summation mode from Python: nnsim.Network(..., summation=...) and the
attribute summation, against nn-batch --summation."""

import math

import numpy as np
import pytest

import nnsim
from conftest import dump_planes, summary


def centred_settings():
    """Settings under which the two modes give different input planes: every
    request 10 makes every output op_MaxV and every spot alike, so each exact
    sum is 14 times one spot, which the ordered sum misses by an ulp or two;
    the detector range is eight ulps of that sum wide with a power-of-two
    slope, so an ulp of the sum moves the voltage by half a volt."""
    p = nnsim.Network(8, 8).parameters()
    slope = (p["os_MaxOO"] - p["os_MinOO"]) / (p["op_MaxV"] - p["op_MinV"])
    spot = (0.01 * p["os_Trans"]) * (slope * p["op_MaxV"] + (p["os_MinOO"] - slope * p["op_MinV"])) / p["os_Spots"]
    centre = 14.0 * spot  # one rounding: the correctly rounded exact sum
    ulp = math.nextafter(centre, 1.0) - centre
    return dict(ip_MinusNoise=0.0, ip_PlusNoise=0.0, ip_MinV=0.0, ip_MaxV=4.0,
                os_MinDet=centre - 4 * ulp, os_MaxDet=centre + 4 * ulp)


def test_each_mode_equals_nn_batch_and_the_modes_differ(nn_batch):
    settings = centred_settings()
    sets = [arg for name, value in settings.items() for arg in ("--set", f"{name}={value!r}")]
    first_inputs = {}
    for mode in ("ordered", "exact"):
        net = nnsim.Network(8, 8, summation=mode)
        net.set(**settings)
        net.request[...] = 10.0
        net.seed(1)
        net.iterate(1)
        first_inputs[mode] = np.array(net.input)   # later the sums leave the narrow range
        net.iterate(5)
        result = nn_batch("--request", "10", *sets, "--iterations", 6, "--seed", 1, "--dump", "--summation", mode)
        assert summary(result.stdout) == (net.iteration, net.converged)
        dumped = dump_planes(result.stdout, 8, 8)
        for plane, key in ((net.output, "out"), (net.input, "in"), (net.memory, "mem")):
            assert [v.hex() for v in plane.ravel().tolist()] == [float(t).hex() for t in dumped[key]], (mode, key)
    assert not np.array_equal(first_inputs["ordered"], first_inputs["exact"])


def test_the_attribute_defaults_to_ordered_and_refuses_other_names():
    net = nnsim.Network(3, 4)
    assert net.summation == "ordered"
    net.summation = "exact"
    assert net.summation == "exact"
    with pytest.raises(ValueError, match="'fast'"):
        net.summation = "fast"
    assert net.summation == "exact"
    net.reset()
    assert net.summation == "exact"
    assert nnsim.Network(2, 2, summation="exact").summation == "exact"
    with pytest.raises(ValueError, match="'Exact'"):
        nnsim.Network(2, 2, summation="Exact")
