#include "Quantiser.h"

#include "EngineLevels.h"

// The walk's levels are computed once per (minimum, maximum, bits) into a
// table; looking a value up in it gives the walk's result bit for bit.
double Quantise(double minimum, double maximum, double bits, double value)
{
    return Levels(minimum, maximum, bits).Quantise(value);
}
