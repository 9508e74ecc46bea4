// The request-file reader on any bytes, for networks of 1 x 1 to 12 x 12:
// it accepts only complete planes of finite values, refuses everything else
// with a printable message and an untouched plane, and reads the text the
// the same whether it comes whole or in pieces of 1 to 7 bytes.

#include "Check.h"
#include "NetworkRecord.h"
#include "RequestFile.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr double kUntouched = -7.25;

NetworkRecord Network(int rows, int cols)
{
    NetworkRecord record;
    record.Rows = rows;
    record.Cols = cols;
    if (!AllocatePlanes(record))
        std::abort();
    record.ReqPlane.Fill(kUntouched);
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int rows = 1 + data[0] % 12;
    const int cols = 1 + data[1] % 12;
    const std::size_t piece = 1 + data[2] % 7;
    const std::string_view text(reinterpret_cast<const char *>(data + 3), size - 3);

    NetworkRecord whole = Network(rows, cols);
    const auto error = ReadRequestText(text, "fuzz", whole);
    const Plane &plane = whole.ReqPlane;
    if (error) {
        FUZZ_CHECK(IsPrintableMessage(*error), "message: %s", error->c_str());
        FUZZ_CHECK(error->find("'fuzz'") != std::string::npos, "the message does not name the file");
        for (std::size_t k = 0; k < plane.size(); ++k)
            FUZZ_CHECK(plane.data()[k] == kUntouched, "a refused file changed the plane");
    } else {
        for (std::size_t k = 0; k < plane.size(); ++k)
            FUZZ_CHECK(std::isfinite(plane.data()[k]), "an accepted file gave %g", plane.data()[k]);
    }

    NetworkRecord pieces = Network(rows, cols);
    RequestReader reader("fuzz", pieces);
    for (std::size_t at = 0; at < text.size() && reader.Feed(text.substr(at, piece)); at += piece) {
    }
    const auto streamError = reader.Finish(pieces);
    FUZZ_CHECK(streamError == error, "whole: %s; in pieces of %zu: %s", error.value_or("ok").c_str(), piece,
               streamError.value_or("ok").c_str());
    FUZZ_CHECK(std::memcmp(pieces.ReqPlane.data(), plane.data(), plane.size() * sizeof(double)) == 0,
               "the planes read whole and in pieces differ");
    return 0;
}
