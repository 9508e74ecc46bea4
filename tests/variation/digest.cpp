// Prints, as hexadecimal doubles, what the variation generator gives for a
// fixed table of chips, logarithms and noise stages: the same text must come
// out on every machine.

#include "Variation.h"

#include <cstdio>
#include <vector>

namespace {

void Print(const char *name, const std::vector<double> &values)
{
    std::printf("%s", name);
    for (double v : values)
        std::printf(" %a", v);
    std::printf("\n");
}

} // namespace

int main()
{
    const struct {
        int rows, cols;
        VariationSettings settings;
    } chips[] = {
        {2, 2, {0.1, 0.2, 0.3, 0.01, std::nullopt, 1}},
        {7, 5, {0.05, 0.05, 0.05, 0.02, std::nullopt, 123456789}},
        {12, 9, {1.5, 2.0, 3.0, 0.5, std::nullopt, kMaxChipSeed}},
    };
    for (const auto &c : chips) {
        const Chip chip = DrawChip(c.rows, c.cols, c.settings);
        std::printf("chip %dx%d seed %llu\n", c.rows, c.cols, static_cast<unsigned long long>(c.settings.seed));
        Print("vcsel_gain", chip.vcsel_gain);
        Print("detector_gain", chip.detector_gain);
        Print("detector_offset", chip.detector_offset);
        Print("spot_efficiency", chip.spot_efficiency);
    }

    // Logarithms of arguments spread over the whole range and close to 1.
    std::vector<double> logs;
    std::uint64_t state = 42;
    for (int n = 0; n < 20000; ++n) {
        state = Mix(state);
        const double x = n % 2 ? SignedUnit(state) * 0.5 + 0.5 : 1.0 + SignedUnit(state) * 0x1p-12;
        if (x > 0.0)
            logs.push_back(CorrectLog(x));
    }
    Print("log", logs);

    // The noise in vectors of every width this processor has: the same text.
    for (int lanes : {2, 4, 8}) {
        NoiseGenerator noise(2024);
        std::vector<double> input(9 * 11, 0.0);
        for (int stage = 0; stage < 5; ++stage)
            GaussianNoisePass(input.data(), 9, 11, 0.01, noise, lanes);
        Print("noise", input);
    }
    return 0;
}
