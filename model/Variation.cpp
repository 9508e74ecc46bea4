/*
 * Draws the device variation of a chip and Gaussian input noise so that a number depends only on
 * its seed, kind and position, not on the order of drawing. Mix chains these keys into the prefix
 * of a NormalStream, which hashes it with a running attempt number into uniform pairs and turns
 * them into normal values, using CorrectLog for a logarithm that is the same everywhere. DrawChip
 * gives each device its own stream through DrawGain and DrawOffset. The remaining functions check,
 * set and print the settings behind a chip.
 */
#include "Variation.h"

#include "NumberText.h"

#include <mpfr.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

// Each step can be undone modulo 2^64 (an addition, a xor with the word's own right shift, a
// multiplication by an odd number), so different inputs never give the same output. Changing a
// constant or a shift changes the chips and the noise that every seed stands for.
std::uint64_t Mix(std::uint64_t z)
{
    z += 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// Gives word n of the NormalStream with the same other arguments: the constructor there runs this
// chain up to d and Next adds the last step. The two must be changed together.
std::uint64_t VariationWord(std::uint64_t seed, DeviceKind kind, std::uint64_t a, std::uint64_t b,
                            std::uint64_t c, std::uint64_t d, std::uint64_t n)
{
    std::uint64_t z = Mix(seed);
    z = Mix(z ^ static_cast<std::uint64_t>(kind));
    z = Mix(z ^ a);
    z = Mix(z ^ b);
    z = Mix(z ^ c);
    z = Mix(z ^ d);
    return Mix(z ^ n);
}

// The result lies in [-1, 1): word 0 gives -1, word 2^63 gives 0, and a word of all ones gives 1 -
// 2^-53.
double SignedUnit(std::uint64_t word)
{
    // The top 54 bits as an integer in [-2^53, 2^53): converted and scaled exactly.
    const std::int64_t k = static_cast<std::int64_t>(word >> 10) - (std::int64_t(1) << 53);
    return static_cast<double>(k) * 0x1p-53;
}

namespace {

double MpfrLog(double x)
{
    // MPFR rounds its result correctly at the target precision; the argument
    // and the result are both exact at 53 bits.
    mpfr_t value;
    mpfr_init2(value, 53);
    mpfr_set_d(value, x, MPFR_RNDN);
    mpfr_log(value, value, MPFR_RNDN);
    const double result = mpfr_get_d(value, MPFR_RNDN);
    mpfr_clear(value);
    return result;
}

// Double-double helpers; each result pair is exact.
struct Pair {
    double hi, lo;
};

// Works whichever argument is larger. lo is the rounding error of s, so hi + lo equals a + b
// exactly; a compiler allowed to reorder floating point could cancel it to zero.
Pair TwoSum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

Pair FastTwoSum(double a, double b)   // |a| >= |b| or a == 0
{
    const double s = a + b;
    return {s, b - (s - a)};
}

// The factor is 2^27 + 1. Halves this short multiply without rounding, which TwoProduct relies on.
Pair Split(double a)   // Veltkamp: a = hi + lo, each of at most 26 bits
{
    const double c = 134217729.0 * a;
    const double hi = c - (c - a);
    return {hi, a - hi};
}

// Takes p from the largest partial product first and then adds the smaller ones in falling order,
// which leaves exactly the rounding error of a * b.
Pair TwoProduct(double a, double b)
{
    const double p = a * b;
    const Pair x = Split(a), y = Split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

// log(x) = e log 2 - log(inv_t) + log(1 + r), with x = m 2^e, m in
// [sqrt(1/2), sqrt(2)), t = round(1024 m), inv_t = 1024 / t rounded, and
// r = m inv_t - 1, had exactly as a pair, |r| < 2^-10.4.
constexpr int kFirstT = 724, kLastT = 1448;

// Indexed by t itself, so the entries below kFirstT are never filled and must not be read.
struct LogTable {
    double inv[kLastT + 1];
    Pair minusLogInv[kLastT + 1];
    Pair ln2;   // hi has at most 42 bits: e * hi is exact

    LogTable()
    {
        mpfr_t wide, rest;
        mpfr_inits2(256, wide, rest, static_cast<mpfr_ptr>(nullptr));
        for (int t = kFirstT; t <= kLastT; ++t) {
            // The logarithm is taken of this rounded quotient, not of 1024 / t, so its rounding
            // adds no error to the result.
            inv[t] = 1024.0 / t;
            mpfr_set_d(wide, inv[t], MPFR_RNDN);
            mpfr_log(wide, wide, MPFR_RNDN);
            mpfr_neg(wide, wide, MPFR_RNDN);
            minusLogInv[t].hi = mpfr_get_d(wide, MPFR_RNDN);
            mpfr_sub_d(rest, wide, minusLogInv[t].hi, MPFR_RNDN);
            minusLogInv[t].lo = mpfr_get_d(rest, MPFR_RNDN);
        }
        mpfr_const_log2(wide, MPFR_RNDN);
        mpfr_set(rest, wide, MPFR_RNDN);
        // 42 bits leave 11 for the exponent within the 53 of a double; ln2.lo takes up what is cut
        // off here.
        mpfr_prec_round(rest, 42, MPFR_RNDN);
        ln2.hi = mpfr_get_d(rest, MPFR_RNDN);
        mpfr_sub_d(rest, wide, ln2.hi, MPFR_RNDN);
        ln2.lo = mpfr_get_d(rest, MPFR_RNDN);
        mpfr_clears(wide, rest, static_cast<mpfr_ptr>(nullptr));
    }
};

// Built on the first call; C++ makes other threads calling at that moment wait until it is
// complete.
const LogTable &Table()
{
    static const LogTable table;
    return table;
}

} // namespace

// Ziv's strategy: an approximation good to about 2^-72 relative, accepted
// when every value within 2^-69 of it rounds to the same double; otherwise
// (a few times in a million) MPFR decides.
double CorrectLog(double x)
{
    // The negated comparisons also catch NaN. Zero, negative, subnormal and infinite arguments do
    // not fit the split into exponent and mantissa below, and at 1 the result is 0, where a
    // relative margin means nothing.
    if (!(x >= 0x1p-1022) || x == 1.0 || !(x <= 0x1.fffffffffffffp1023))
        return MpfrLog(x);

    // For x = 3 the exponent field gives e = 1 and m = 1.5; m is above sqrt(2), so it becomes 0.75
    // with e = 2, and t = int(768.5) = 768.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    int e = int(bits >> 52) - 1023;
    double m = std::bit_cast<double>((bits & 0x000fffffffffffffu) | 0x3ff0000000000000u);
    // Keeps e at 0 for x just below 1: 0.999 starts as e = -1, m = 1.998 and becomes e = 0, m =
    // 0.999. Otherwise two large terms would nearly cancel and take the accuracy with them.
    if (m > 1.4142135623730951) {
        m = m * 0.5;
        e = e + 1;
    }
    const LogTable &table = Table();
    const int t = int(m * 1024.0 + 0.5);
    const Pair p = TwoProduct(m, table.inv[t]);
    const Pair r = TwoSum(p.hi - 1.0, p.lo);   // p.hi is near 1: p.hi - 1 is exact

    // log(1 + r) = r - r^2/2 + (r^3/3 - r^4/4 + ... - r^10/10): the
    // bracket is below 2^-22 |r| and good to about 2^-74 |r| in plain
    // doubles; the terms left off are below 2^-100 |r|.
    const Pair square = TwoProduct(r.hi, r.hi);
    // Half of (r.hi + r.lo)^2 as a pair; the square of r.lo is too small to matter and is left
    // out.
    const double halfHi = 0.5 * square.hi;
    const double halfLo = 0.5 * (square.lo + 2.0 * r.hi * r.lo);
    const double h = r.hi;
    double tail = -1.0 / 10;
    tail = 1.0 / 9 + h * tail;
    tail = -1.0 / 8 + h * tail;
    tail = 1.0 / 7 + h * tail;
    tail = -1.0 / 6 + h * tail;
    tail = 1.0 / 5 + h * tail;
    tail = -1.0 / 4 + h * tail;
    tail = 1.0 / 3 + h * tail;
    tail = h * h * h * tail;
    const Pair a = TwoSum(r.hi, -halfHi);

    const double exponent = e;
    // The large parts are added with their rounding errors kept in s1.lo and s2.lo; low then
    // gathers these with all the small corrections in plain doubles.
    const Pair s1 = TwoSum(exponent * table.ln2.hi, table.minusLogInv[t].hi);
    const Pair s2 = TwoSum(s1.hi, a.hi);
    const double low = (((s1.lo + s2.lo) + exponent * table.ln2.lo) + table.minusLogInv[t].lo)
        + (((a.lo + r.lo) - halfLo) + tail);
    const Pair result = FastTwoSum(s2.hi, low);

    // If both ends of the margin round to result.hi, so does the true logarithm between them. Near
    // the midpoint of two doubles one end rounds away, and MPFR has to decide.
    const double margin = std::fabs(result.hi) * 0x1p-69;
    if (result.hi + (result.lo + margin) == result.hi && result.hi + (result.lo - margin) == result.hi)
        return result.hi;
    return MpfrLog(x);
}

NormalStream::NormalStream(std::uint64_t seed, DeviceKind kind, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                           std::uint64_t d)
{
    std::uint64_t z = Mix(seed);
    z = Mix(z ^ static_cast<std::uint64_t>(kind));
    z = Mix(z ^ a);
    z = Mix(z ^ b);
    z = Mix(z ^ c);
    prefix_ = Mix(z ^ d);
}

// Marsaglia's polar method: a point in the unit circle gives a normal value. Only the one from v1
// is used. Attempt t takes words 2t and 2t + 1, so a rejected pair is never used again.
double NormalStream::Next()
{
    for (;;) {
        const std::uint64_t t = attempt_++;
        const double v1 = SignedUnit(Mix(prefix_ ^ (2 * t)));
        const double v2 = SignedUnit(Mix(prefix_ ^ (2 * t + 1)));
        const double s = v1 * v1 + v2 * v2;
        // Points outside the circle would spoil the distribution, and s = 0 would put log(0) and a
        // division by zero into the formula.
        if (s >= 1.0 || s == 0.0)
            continue;
        return v1 * std::sqrt(-2.0 * CorrectLog(s) / s);
    }
}

double DrawGain(double sd, NormalStream stream)
{
    if (sd == 0.0)
        return 1.0;
    for (;;) {
        const double gain = 1.0 + sd * stream.Next();
        if (!(gain < 0.0))
            return gain;
    }
}

double DrawOffset(double sd, NormalStream stream)
{
    // Without this a negative draw would give -0.0 rather than 0.0.
    if (sd == 0.0)
        return 0.0;
    return sd * stream.Next();
}

namespace {

// Shortest text that reads back as the same double, locale-free.
std::string ShortestText(double value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The same with a point or an exponent, so that TOML reads a float.
std::string FloatText(double value)
{
    std::string text = ShortestText(value);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace

// Reports the first offending value in the order of the table; an unset noise_sd counts as 0 and
// passes.
std::optional<std::string> CheckVariation(const VariationSettings &s)
{
    const std::pair<const char *, double> values[] = {
        {"vcsel_gain_sd", s.vcsel_gain_sd},
        {"spot_sd", s.spot_sd},
        {"detector_gain_sd", s.detector_gain_sd},
        {"detector_offset_sd", s.detector_offset_sd},
        {"noise_sd", s.noise_sd.value_or(0.0)},
    };
    for (const auto &[name, value] : values)
        if (!std::isfinite(value) || value < 0.0)
            return "The variation setting " + std::string(name) + " is " + ShortestText(value)
                + "; a standard deviation must be finite and not negative.";
    if (s.seed > kMaxChipSeed)
        return "The chip seed " + std::to_string(s.seed) + " is above " + std::to_string(kMaxChipSeed) + ".";
    return std::nullopt;
}

// Returns an empty text on success; on an error the message is returned and settings stays
// unchanged.
std::string SetVariationSetting(VariationSettings &settings, std::string_view name, std::string_view text)
{
    if (name == "seed") {
        std::uint64_t seed = 0;
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
        // from_chars stops at the first character that is no digit, so "12x" would read as 12
        // without the tests on digits and end. A number too large for 64 bits shows up in error.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
        if (!digits || error != std::errc() || end != text.data() + text.size() || seed > kMaxChipSeed)
            return "the chip seed must be a whole number from 0 to " + std::to_string(kMaxChipSeed) + ", not '"
                + std::string(text) + "'";
        settings.seed = seed;
        return "";
    }
    // Stays null for noise_sd, which is an optional and is assigned as a whole below.
    double *field = nullptr;
    if (name == "vcsel_gain_sd")
        field = &settings.vcsel_gain_sd;
    else if (name == "spot_sd")
        field = &settings.spot_sd;
    else if (name == "detector_gain_sd")
        field = &settings.detector_gain_sd;
    else if (name == "detector_offset_sd")
        field = &settings.detector_offset_sd;
    else if (name != "noise_sd")
        return "unknown variation setting '" + std::string(name) + "'";
    const std::optional<double> value = ParseDecimal(text);
    if (!value)
        return InvalidDecimalText(text);
    if (*value < 0.0)
        return std::string(name) + " is a standard deviation: it cannot be negative, not '" + std::string(text) + "'";
    if (field)
        *field = *value;
    else
        settings.noise_sd = *value;
    return "";
}

std::string FormatVariationFile(const VariationSettings &s)
{
    return "# Device variation of the chip the log beside this file was made with.\n" + FormatVariationTable(s);
}

std::string FormatVariationTable(const VariationSettings &s)
{
    std::string text = "[variation]\n";
    auto line = [&](const char *name, const std::string &value) { text += std::string(name) + " = " + value + "\n"; };
    line("vcsel_gain_sd", FloatText(s.vcsel_gain_sd));
    line("spot_sd", FloatText(s.spot_sd));
    line("detector_gain_sd", FloatText(s.detector_gain_sd));
    line("detector_offset_sd", FloatText(s.detector_offset_sd));
    // Left out when unset, so that unset and 0 remain different in the text.
    if (s.noise_sd)
        line("noise_sd", FloatText(*s.noise_sd));
    line("seed", std::to_string(s.seed));
    return text;
}

// As each device is keyed by its own position, changing one standard deviation leaves the other
// kinds of device as they were.
Chip DrawChip(int rows, int cols, const VariationSettings &settings)
{
    Chip chip;
    chip.rows = rows;
    chip.cols = cols;
    chip.settings = settings;
    const std::uint64_t seed = settings.seed;
    const std::size_t neurons = std::size_t(rows) * std::size_t(cols);
    chip.vcsel_gain.resize(neurons);
    chip.detector_gain.resize(neurons);
    chip.detector_offset.resize(neurons);
    chip.spot_efficiency.resize(neurons * std::size_t(chip.SpotsPerNeuron()));

    // Runs through the whole array without an index: per neuron the column partners top to bottom,
    // then the row partners left to right, itself skipped. That is rows + cols - 2 spots, which
    // SpotsPerNeuron must match; 3 by 4 neurons have 5 each, 60 in all.
    double *spot = chip.spot_efficiency.data();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const std::size_t n = std::size_t(i) * cols + j;
            chip.vcsel_gain[n] = DrawGain(settings.vcsel_gain_sd, {seed, DeviceKind::VcselGain, std::uint64_t(i), std::uint64_t(j)});
            chip.detector_gain[n]
                = DrawGain(settings.detector_gain_sd, {seed, DeviceKind::DetectorGain, std::uint64_t(i), std::uint64_t(j)});
            chip.detector_offset[n] = DrawOffset(settings.detector_offset_sd,
                                                 {seed, DeviceKind::DetectorOffset, std::uint64_t(i), std::uint64_t(j)});
            auto spotGain = [&](int k, int l) {
                return DrawGain(settings.spot_sd, {seed, DeviceKind::SpotEfficiency, std::uint64_t(i),
                                                   std::uint64_t(j), std::uint64_t(k), std::uint64_t(l)});
            };
            for (int k = 0; k < rows; ++k)
                if (k != i)
                    *spot++ = spotGain(k, j);
            for (int l = 0; l < cols; ++l)
                if (l != j)
                    *spot++ = spotGain(i, l);
        }
    return chip;
}

// After k rounds multiplier and increment describe 2^k steps at once; count = 5 applies the maps
// for 1 and 4 steps. The constants must equal those of NoiseGenerator.
std::uint32_t NoiseStateAfter(std::uint32_t state, std::uint64_t count)
{
    // s' = a s + c (mod 2^32), applied `count` times by squaring the map.
    std::uint32_t multiplier = 1103515245u, increment = 12345u;
    while (count != 0) {
        if (count & 1)
            state = state * multiplier + increment;
        // Must come before the multiplier is squared: a(a s + c) + c = a^2 s + (a c + c) needs the
        // old a.
        increment = increment * multiplier + increment;
        multiplier = multiplier * multiplier;
        count >>= 1;
    }
    return state;
}

// The generator's state serves only as the seed of one stream per neuron, from which the first
// value is taken.
void GaussianNoisePass(double *input, int rows, int cols, double sd, NoiseGenerator &noise)
{
    const std::uint32_t seed = noise.State();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            double &value = input[std::size_t(i) * cols + j];
            value = sd * NormalStream(seed, DeviceKind::InputNoise, std::uint64_t(i), std::uint64_t(j)).Next() + value;
        }
    // Advances the generator by one step per neuron, as if each had called Next once, so the
    // following pass starts from a later state.
    noise.Seed(NoiseStateAfter(seed, std::uint64_t(rows) * std::uint64_t(cols)));
}
