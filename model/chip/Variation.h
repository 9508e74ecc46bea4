#pragma once

// Device variation: one seeded draw of per-device factors (a "chip"), fixed
// for a whole simulation, and optional Gaussian input noise drawn afresh in
// every iteration.
//
// The generator is counter based, so a device's factor depends only on the
// seed and the device's own coordinates, never on which devices were drawn
// before it, and it uses integer arithmetic and correctly rounded operations
// only, so the same seed gives the same doubles on every machine:
//
//   Mix(z)      = SplitMix64's step: z += 0x9e3779b97f4a7c15;
//                 z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
//                 z = (z ^ (z >> 27)) * 0x94d049bb133111eb; z ^ (z >> 31)
//                 (all modulo 2^64).
//   Word(seed, kind, a, b, c, d, n)
//               = Mix(Mix(Mix(Mix(Mix(Mix(Mix(seed) ^ kind) ^ a) ^ b) ^ c) ^ d) ^ n):
//                 64 bits for device `kind` at coordinates (a, b, c, d),
//                 word number n.
//   Signed(w)   = ((w >> 10) - 2^53) * 2^-53, an exact double in [-1, 1).
//   Normal      (Marsaglia's polar method) for attempt t = 0, 1, 2, ...:
//                 v1 = Signed(Word(.., 2t)), v2 = Signed(Word(.., 2t + 1)),
//                 s = v1 * v1 + v2 * v2 (IEEE double, in this order);
//                 t is rejected when s >= 1 or s == 0; otherwise
//                 z = v1 * sqrt(-2 * log(s) / s), each step one IEEE double
//                 operation and log correctly rounded (CorrectLog).
//                 The device's normals z_0, z_1, ... are the accepted
//                 attempts in order of t.
//   Gain        = the first of 1 + sd * z_m (m = 0, 1, ...) that is not
//                 negative; sd == 0 gives exactly 1 and draws nothing.
//   Offset      = sd * z_0; sd == 0 gives exactly +0.0 and draws nothing.
//   Spot efficiency
//               = Gain rounded to the nearest float (24 significant bits,
//                 ties to even), held as the double of that float: every
//                 iteration reads two million of them at 100 x 100, as
//                 floats half the bytes of doubles. sd == 0 still gives
//                 exactly 1, and a gain that is not negative never rounds
//                 to a negative factor.
//
//   Ziggurat    (the input noise's normal, ten thousand of them an
//                 iteration at 100 x 100) on the 1024 layers of
//                 ZigguratTables.h, which scripts/ziggurat-tables wrote:
//                 layers of equal area that cover f(x) = exp(-x^2 / 2),
//                 x >= 0, with edges X[0 .. 1024] (X[0] the base layer's
//                 width, X[1] = r = 4.0388... where the tail begins,
//                 X[1024] = 0), limits K[i] = floor(2^52 X[i+1] / X[i]) and
//                 densities E[i] = exp(-X[i]^2 / 2) (E[1024] = 1), each the
//                 double nearest the exact value. The words w_n = Word(.., n)
//                 are read in turn, n = 0, 1, 2, ...; an attempt reads the
//                 next word w and takes
//                   its layer i = w & 1023 (bits 0 to 9), its sign s = bit 10,
//                   m = w >> 12 (bits 12 to 63), u = m * 2^-52 (exact) and
//                   x = u * X[i] (one IEEE product).
//                 If m < K[i], the normal is x: 99.57 draws in 100 end here,
//                 on their first word.
//                 Otherwise, in layer 0, the tail: the next two words w', w''
//                   give u1 = ((w' >> 11) + 1) * 2^-53 and u2 likewise from
//                   w'' (exact, in (0, 1]); a = -CorrectLog(u1) / r and
//                   b = -CorrectLog(u2); the normal is r + a when
//                   b + b > a * a, else the next two words are tried.
//                 In a layer i >= 1, the wedge: the next word w' gives
//                   v = (w' >> 11) * 2^-53 (exact, in [0, 1)); the normal is
//                   x when E[i] + v * (E[i+1] - E[i]) < CorrectExp(-0.5 * (x * x)),
//                   else the next attempt reads the next word.
//                 Each step is one IEEE double operation in the order
//                 written, CorrectExp and CorrectLog correctly rounded; the
//                 normal is negated when s is 1 (so +0.0 may give -0.0).
//
// Coordinates: a VCSEL gain, detector gain or detector offset of neuron
// (i, j) is at (i, j, 0, 0); the spot neuron (i, j) sends onto the detector
// of neuron (k, l) is at (i, j, k, l). So a device keeps its factor when the
// network grows. Gaussian input noise of neuron (i, j) in one iteration is
// the Ziggurat normal of the words at (i, j, 0, 0) under the seed that the
// noise generator holds at the start of that iteration's input stage (see
// GaussianNoisePass); the chip's factors keep the polar method.

#include "NoiseGenerator.h"
#include "NetworkRecord.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class DeviceKind : std::uint64_t {
    VcselGain = 1,
    SpotEfficiency = 2,
    DetectorGain = 3,
    DetectorOffset = 4,
    InputNoise = 5,
};

std::uint64_t Mix(std::uint64_t z);
std::uint64_t VariationWord(std::uint64_t seed, DeviceKind kind, std::uint64_t a, std::uint64_t b,
                            std::uint64_t c, std::uint64_t d, std::uint64_t n);
double SignedUnit(std::uint64_t word);

// The natural logarithm rounded to the nearest double (ties to even), the
// same on every machine.
double CorrectLog(double x);

// The Gaussian input noise's standard normal of neuron (i, j) under the
// noise generator's state `seed` (the Ziggurat normal above).
double InputNoiseNormal(std::uint32_t seed, int i, int j);

// Draws a device's standard normals z_0, z_1, ... in turn (polar method).
class NormalStream {
public:
    NormalStream(std::uint64_t seed, DeviceKind kind, std::uint64_t a, std::uint64_t b, std::uint64_t c = 0,
                 std::uint64_t d = 0);
    double Next();

private:
    std::uint64_t prefix_;   // the chain of Word up to and including d
    std::uint64_t attempt_ = 0;
};

double DrawGain(double sd, NormalStream stream);
double DrawOffset(double sd, NormalStream stream);
double DrawSpotEfficiency(double sd, NormalStream stream);

// Standard deviations of the factors (gains are dimensionless, offsets and
// the input noise in volts) and the chip seed.
struct VariationSettings {
    double vcsel_gain_sd = 0.0;
    double spot_sd = 0.0;
    double detector_gain_sd = 0.0;
    double detector_offset_sd = 0.0;
    std::optional<double> noise_sd;   // Gaussian input noise; none: the uniform noise
    std::uint64_t seed = 1;

    // Any part of the model changed; off, the plain model runs.
    bool On() const
    {
        return vcsel_gain_sd != 0.0 || spot_sd != 0.0 || detector_gain_sd != 0.0 || detector_offset_sd != 0.0
            || noise_sd.has_value();
    }

    bool operator==(const VariationSettings &) const = default;
};

// The largest chip seed: seeds are written as TOML integers (64-bit signed).
inline constexpr std::uint64_t kMaxChipSeed = 0x7fffffffffffffffu;

// A message naming the first setting that is negative or not finite, or a
// seed above kMaxChipSeed; nullopt when the settings may be drawn.
std::optional<std::string> CheckVariation(const VariationSettings &settings);

// The spot factors cost about kSpotFactorBytes per spot while a chip is
// drawn and kept: the drawn double, the float the stage reads and the
// three-byte packed copy (about 15 x rows x cols x (rows + cols) bytes,
// 30 MB at 100 x 100). Spot variation whose factors would pass
// kSpotFactorBudget is refused before anything is allocated.
inline constexpr std::uint64_t kSpotFactorBytes = 15;
inline constexpr std::uint64_t kSpotFactorBudget = std::uint64_t(2) << 30;   // 2 GiB

// The bytes the spot factors of a rows x cols chip take (0 without spot
// variation), and a message naming the size and those bytes when they pass
// kSpotFactorBudget.
std::uint64_t SpotFactorBytes(int rows, int cols, const VariationSettings &settings);
std::optional<std::string> CheckChipSize(int rows, int cols, const VariationSettings &settings);

// The factors of one chip, neuron by neuron, row after row.
struct Chip {
    int rows = 0;
    int cols = 0;
    VariationSettings settings;
    std::vector<double> vcsel_gain;       // rows * cols
    std::vector<double> detector_gain;    // rows * cols
    std::vector<double> detector_offset;  // rows * cols, volts
    // rows * cols * (rows + cols - 2): for neuron (i, j) its spots on the
    // other neurons of column j from the top row down, then on the other
    // neurons of row i from the left. Each is a float's value. Empty when
    // spot_sd is 0: every factor is then 1.
    std::vector<double> spot_efficiency;

    int SpotsPerNeuron() const { return rows + cols - 2; }
};

Chip DrawChip(int rows, int cols, const VariationSettings &settings);

// The Gaussian input noise of one input stage, in place of the uniform
// noise: input[i * cols + j] = sd * z + input[i * cols + j], with z the
// InputNoiseNormal of neuron (i, j) under the seed noise.State() at the call. The generator
// then advances by rows * cols numbers, as the uniform noise would draw.
// The neurons are drawn side by side in vectors of up to `lanes` doubles
// (2, 4 or 8, as far as this processor has them); every width gives the
// same doubles.
void GaussianNoisePass(double *input, int rows, int cols, double sd, NoiseGenerator &noise, int lanes = 2);
// The same noise for the rows firstRow .. endRow - 1 alone, under the seed
// the generator held at the start of the input stage; the generator is
// left to the caller. Two threads that each draw some rows give the plane
// one pass would.
void GaussianNoiseRows(double *input, int firstRow, int endRow, int cols, double sd, std::uint32_t seed,
                       int lanes = 2);
