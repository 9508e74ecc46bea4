// exp-check: compares CorrectExp with MPFR on a long random sample.
//
//   exp-check [--count N] [--seed S]   N arguments (default 10^9), split over
//                                      the sigmoid's range (half), the whole
//                                      range, small magnitudes, subnormal
//                                      results and random bits
//   exp-check --hard N [--seed S]      searches N arguments of the sigmoid's
//                                      range and of small magnitudes for ones
//                                      the fast path cannot round, and prints
//                                      them
//
//   exp-check --vector N [--seed S]    checks the sigmoid's vector exp on
//                                      every Highway target this processor
//                                      has against CorrectExp: N arguments
//                                      per target, three fifths over the
//                                      sigmoid's range, a fifth over the
//                                      whole range, a fifth small magnitudes
//
// Progress goes to standard output every 10^7 arguments, so a run cut short
// still tells how far it got. Exit status 1 on any mismatch.

#include "CorrectExp.h"
#include "EngineSigmoid.h"
#include "exp_check.hpp"

#include <hwy/targets.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: exp-check [--count N] [--seed S] | --hard N [--seed S] | --vector N [--seed S]\n");
    return 2;
}

int Search(std::uint64_t count, std::uint64_t seed)
{
    std::uint64_t found = 0;
    for (expcheck::Region region : {expcheck::Region::Sigmoid, expcheck::Region::Small}) {
        std::mt19937_64 random(seed);
        for (std::uint64_t n = 0; n < count / 2; ++n) {
            const double x = expcheck::Draw(random, region);
            double result;
            if (!exp_detail::FastExp(x, &result)) {
                ++found;
                std::printf("%a  (%.17g)\n", x, x);
            }
        }
    }
    std::printf("%llu of %llu arguments need the slow path\n", (unsigned long long) found,
                (unsigned long long) count);
    return 0;
}

int CheckVector(std::uint64_t count, std::uint64_t seed)
{
    constexpr std::size_t kBlock = 1 << 20;
    std::vector<double> x(kBlock), e(kBlock);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t mismatched = 0;
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        std::mt19937_64 random(seed);
        std::uint64_t checked = 0, wrong = 0;
        while (checked < count) {
            const std::size_t size = count - checked < kBlock ? std::size_t(count - checked) : kBlock;
            for (std::size_t n = 0; n < size; ++n) {
                const std::uint64_t share = (checked + n) % 5;
                x[n] = expcheck::Draw(random, share < 3    ? expcheck::Region::Sigmoid
                                              : share == 3 ? expcheck::Region::Range
                                                           : expcheck::Region::Small);
            }
            HighwayExp(x.data(), e.data(), size);
            for (std::size_t n = 0; n < size; ++n) {
                const double expected = CorrectExp(x[n]);
                if (std::memcmp(&expected, &e[n], sizeof expected) != 0 && ++wrong <= 5)
                    std::printf("%s: exp(%a) = %a, correctly rounded %a\n", hwy::TargetName(target), x[n], e[n],
                                expected);
            }
            checked += size;
            if (checked % (64 * kBlock) == 0 || checked == count) {
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::printf("%-10s %12llu checked, %llu mismatches, %.0f s\n", hwy::TargetName(target),
                            (unsigned long long) checked, (unsigned long long) wrong, seconds);
                std::fflush(stdout);
            }
        }
        mismatched += wrong;
    }
    hwy::SetSupportedTargetsForTest(0);
    std::printf("vector exp: %llu mismatches against CorrectExp\n", (unsigned long long) mismatched);
    return mismatched == 0 ? 0 : 1;
}

// The full check: count arguments spread over the regions (parts of 20),
// in blocks of ten million with a line of progress after each.
int CheckRegions(std::uint64_t count, std::uint64_t seed)
{
    struct Share {
        expcheck::Region region;
        std::uint64_t parts;   // of 20
    } shares[] = {{expcheck::Region::Sigmoid, 10}, {expcheck::Region::Range, 4}, {expcheck::Region::Small, 3},
                  {expcheck::Region::Subnormal, 2}, {expcheck::Region::Bits, 1}};
    expcheck::Yardstick yardstick;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t total = 0, mismatched = 0;
    constexpr std::uint64_t kBlock = 10000000;
    for (const Share &share : shares) {
        const std::uint64_t regionCount = count / 20 * share.parts + (share.parts == 10 ? count % 20 : 0);
        expcheck::Tally tally;
        for (std::uint64_t done = 0, block = 0; done < regionCount; done += kBlock, ++block) {
            const std::uint64_t size = regionCount - done < kBlock ? regionCount - done : kBlock;
            expcheck::Check(share.region, seed + 1000003 * block + std::uint64_t(share.region), size, tally,
                            yardstick);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%-32s %12llu checked, %llu mismatches; %llu in all, %.0f s\n",
                        expcheck::RegionName(share.region), (unsigned long long) tally.checked,
                        (unsigned long long) tally.mismatched, (unsigned long long) (total + tally.checked),
                        seconds);
            std::fflush(stdout);
        }
        if (tally.mismatched)
            std::printf("first mismatch at %a\n", tally.firstMismatch);
        total += tally.checked;
        mismatched += tally.mismatched;
    }
    std::printf("%llu arguments checked against MPFR, %llu mismatches\n", (unsigned long long) total,
                (unsigned long long) mismatched);
    return mismatched == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::uint64_t count = 1000000000ull;
    std::uint64_t seed = 20261213;
    std::uint64_t hard = 0;
    std::uint64_t vector = 0;
    for (int n = 1; n < argc; ++n) {
        if (n + 1 >= argc)
            return Usage();
        char *end = nullptr;
        const unsigned long long value = std::strtoull(argv[n + 1], &end, 10);
        if (*end != '\0')
            return Usage();
        if (std::strcmp(argv[n], "--count") == 0)
            count = value;
        else if (std::strcmp(argv[n], "--seed") == 0)
            seed = value;
        else if (std::strcmp(argv[n], "--hard") == 0)
            hard = value;
        else if (std::strcmp(argv[n], "--vector") == 0)
            vector = value;
        else
            return Usage();
        ++n;
    }
    if (hard > 0)
        return Search(hard, seed);
    if (vector > 0)
        return CheckVector(vector, seed);
    return CheckRegions(count, seed);
}
