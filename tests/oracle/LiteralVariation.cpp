#include "LiteralVariation.h"

#include "Literal.h"
#include "ZigguratTables.h"

#include <mpfr.h>

#include <cmath>

namespace literal {

namespace {

// Where the spot that neuron (k, l) sends onto neuron (i, j) sits in the
// list of (k, l)'s spots: column partners of (k, l) from the top, then its
// row partners from the left.
std::size_t SpotOf(const Chip &chip, int k, int l, int i, int j)
{
    std::size_t index;
    if (l == j)
        index = i < k ? i : i - 1;
    else
        index = (chip.rows - 1) + (j < l ? j : j - 1);
    return (std::size_t(k) * chip.cols + l) * chip.SpotsPerNeuron() + index;
}

double At(const std::vector<double> &factors, const Chip &chip, int i, int j)
{
    return factors[std::size_t(i) * chip.cols + j];
}

// SplitMix64's step and the chain of words at (i, j, 0, 0), word n.
std::uint64_t Step(std::uint64_t z)
{
    z = z + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::uint64_t NoiseWord(std::uint32_t seed, int i, int j, std::uint64_t n)
{
    std::uint64_t z = Step(seed);
    for (std::uint64_t part : {std::uint64_t(DeviceKind::InputNoise), std::uint64_t(i), std::uint64_t(j),
                               std::uint64_t(0), std::uint64_t(0), n})
        z = Step(z ^ part);
    return z;
}

// e^x and log x rounded to the nearest double by MPFR.
double Rounded(int (*function)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t), double x)
{
    mpfr_t value;
    mpfr_init2(value, 53);
    mpfr_set_d(value, x, MPFR_RNDN);
    function(value, value, MPFR_RNDN);
    const double result = mpfr_get_d(value, MPFR_RNDN);
    mpfr_clear(value);
    return result;
}

} // namespace

double InputNoiseNormal(std::uint32_t seed, int i, int j, ZigguratPaths *paths)
{
    ZigguratPaths ignored;
    ZigguratPaths &count = paths ? *paths : ignored;
    std::uint64_t n = 0;
    auto next = [&] { return NoiseWord(seed, i, j, n++); };
    for (int attempt = 0;; ++attempt) {
        if (attempt == 1)
            ++count.attempts;
        const std::uint64_t w = next();
        const std::uint64_t layer = w % kZigguratLayers;
        const bool negative = (w / kZigguratLayers) % 2 == 1;
        const std::uint64_t m = w >> 12;
        const double x = std::ldexp(double(m), -52) * kZigguratEdge[layer];
        auto sign = [&](double v) { return negative ? -v : v; };
        if (m < std::uint64_t(kZigguratLimit[layer])) {
            ++count.fast;
            return sign(x);
        }
        if (layer == 0) {
            const double r = kZigguratEdge[1];
            for (;;) {
                const double u1 = std::ldexp(double((next() >> 11) + 1), -53);
                const double u2 = std::ldexp(double((next() >> 11) + 1), -53);
                const double a = -Rounded(mpfr_log, u1) / r;
                const double b = -Rounded(mpfr_log, u2);
                if (b + b > a * a) {
                    ++count.tail;
                    return sign(r + a);
                }
                ++count.tailRejected;
            }
        }
        const double v = std::ldexp(double(next() >> 11), -53);
        const double below = kZigguratDensity[layer], above = kZigguratDensity[layer + 1];
        const double y = below + v * (above - below);
        const double density = Rounded(mpfr_exp, -0.5 * (x * x));
        if (y < density) {
            ++count.wedge;
            return sign(x);
        }
        ++count.wedgeRejected;
    }
}

namespace {

// The optical output: each neuron's VCSEL power from its output voltage, its
// gain, then the power of each of its spots.
void LightOutput(NetworkRecord &r, const Chip &chip)
{
    const VariationSettings &v = chip.settings;
    const double slope = (r.os_MaxOO - r.os_MinOO) / (r.op_MaxV - r.op_MinV);
    const double intercept = r.os_MinOO - slope * r.op_MinV;
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.OptPlane[i][j] = slope * r.OutPlane[i][j] + intercept;

    if (v.vcsel_gain_sd != 0.0)
        for (int i = 0; i < r.Rows; ++i)
            for (int j = 0; j < r.Cols; ++j)
                r.OptPlane[i][j] = r.OptPlane[i][j] * At(chip.vcsel_gain, chip, i, j);

    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.OptPlane[i][j] = (0.01 * r.os_Trans) * r.OptPlane[i][j] / r.os_Spots;
}

// Each detector's optical power: the spots of its column partners from the
// top, then of its row partners from the left.
void DetectorSums(NetworkRecord &r, const Chip &chip, Summation summation)
{
    const VariationSettings &v = chip.settings;
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.InPlane[i][j] = 0.0;

    // Each spot's power is the power per spot times that spot's efficiency.
    auto spot = [&](int k, int l, int i, int j) {
        if (v.spot_sd == 0.0)
            return r.OptPlane[k][l];
        return r.OptPlane[k][l] * chip.spot_efficiency[SpotOf(chip, k, l, i, j)];
    };
    if (summation == Summation::Exact) {
        // Any sum of a few thousand doubles, exactly: 2^-1074 to 2^1024 and
        // the carries.
        mpfr_t sum;
        mpfr_init2(sum, 2200);
        for (int i = 0; i < r.Rows; ++i)
            for (int j = 0; j < r.Cols; ++j) {
                mpfr_set_zero(sum, 1);
                for (int k = 0; k < r.Rows; ++k)
                    if (k != i)
                        mpfr_add_d(sum, sum, spot(k, j, i, j), MPFR_RNDN);
                for (int k = 0; k < r.Cols; ++k)
                    if (k != j)
                        mpfr_add_d(sum, sum, spot(i, k, i, j), MPFR_RNDN);
                r.InPlane[i][j] = mpfr_get_d(sum, MPFR_RNDN);
            }
        mpfr_clear(sum);
    } else {
        for (int i = 0; i < r.Rows; ++i)
            for (int j = 0; j < r.Cols; ++j) {
                for (int k = 0; k < r.Rows; ++k)
                    if (k != i)
                        r.InPlane[i][j] = r.InPlane[i][j] + spot(k, j, i, j);
                for (int k = 0; k < r.Cols; ++k)
                    if (k != j)
                        r.InPlane[i][j] = r.InPlane[i][j] + spot(i, k, i, j);
            }
    }
}

// The detectors' voltages: each detector's gain, the conversion from optical
// power, then its offset.
void DetectorVoltages(NetworkRecord &r, const Chip &chip)
{
    const VariationSettings &v = chip.settings;
    if (v.detector_gain_sd != 0.0)
        for (int i = 0; i < r.Rows; ++i)
            for (int j = 0; j < r.Cols; ++j)
                r.InPlane[i][j] = r.InPlane[i][j] * At(chip.detector_gain, chip, i, j);

    const double slope = (r.ip_MaxV - r.ip_MinV) / (r.os_MaxDet - r.os_MinDet);
    const double intercept = r.ip_MinV - slope * r.os_MinDet;
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.InPlane[i][j] = slope * r.InPlane[i][j] + intercept;

    if (v.detector_offset_sd != 0.0)
        for (int i = 0; i < r.Rows; ++i)
            for (int j = 0; j < r.Cols; ++j)
                r.InPlane[i][j] = r.InPlane[i][j] + At(chip.detector_offset, chip, i, j);
}

// Gaussian noise when noise_sd is set, else the uniform noise; one number of
// the generator per neuron either way.
void InputNoise(NetworkRecord &r, NoiseGenerator &noise, const Chip &chip)
{
    const VariationSettings &v = chip.settings;
    if (v.noise_sd) {
        const std::uint32_t seed = noise.State();
        for (int i = 0; i < r.Rows; ++i)
            for (int j = 0; j < r.Cols; ++j) {
                noise.Next();   // the generator moves on one number per neuron
                const double z = InputNoiseNormal(seed, i, j);
                r.InPlane[i][j] = *v.noise_sd * z + r.InPlane[i][j];
            }
    } else {
        for (int i = 0; i < r.Rows; ++i)
            for (int j = 0; j < r.Cols; ++j) {
                int random = noise.Next();
                r.InPlane[i][j] = (random * (1.0 / 32767) * (r.ip_PlusNoise - r.ip_MinusNoise) + r.ip_MinusNoise)
                    + r.InPlane[i][j];
            }
    }
}

} // namespace

void InputStage(NetworkRecord &r, NoiseGenerator &noise, const Chip &chip, Summation summation)
{
    LightOutput(r, chip);
    DetectorSums(r, chip, summation);
    DetectorVoltages(r, chip);
    InputNoise(r, noise, chip);
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.InPlane[i][j] = Quantise(r.ip_MinV, r.ip_MaxV, r.ip_Res, r.InPlane[i][j]);
}

void Iterate(NetworkRecord &record, int &iteration, bool &converged, NoiseGenerator &noise, const Chip &chip,
             std::string *line, Summation summation)
{
    ++iteration;
    literal::OutputStage(record, iteration, converged, line);
    literal::InputStage(record, noise, chip, summation);
    literal::MemoryStage(record);
}

} // namespace literal
