#pragma once

#include "NetworkRecord.h"
#include "NoiseGenerator.h"

namespace literal {

// The literal input stage with its cross coupling replaced: each detector's
// partners added exactly (in MPFR, wide enough for the plane's exponents and
// the carries), then rounded to a double once.
void ExactInputStage(NetworkRecord &record, NoiseGenerator &noise);

} // namespace literal
