// The extension module nnsim._nnsim: a thin binding over the model library.

#include "HeatColours.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace {

std::vector<std::uint32_t> MapEntries(const std::uint32_t (&map)[256])
{
    return std::vector<std::uint32_t>(std::begin(map), std::end(map));
}

} // namespace

PYBIND11_MODULE(_nnsim, m)
{
    m.doc() = "The optoelectronic neural network model (nnsim's extension).";

    // The plane grid's colours, 0xRRGGBB: the ranged planes on "sequential",
    // the memory plane on "diverging".
    py::dict maps;
    maps["sequential"] = MapEntries(kViridis);
    maps["diverging"] = MapEntries(kCoolWarm);
    m.attr("COLOUR_MAPS") = maps;
}
