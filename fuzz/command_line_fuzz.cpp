// nn-batch's command line: any arguments either give options within their
// ranges or a usage error with a message; nothing else escapes the parser.
// The arguments are the input split at its NUL bytes.

#include "Check.h"

#include <unistd.h>

// The driver's own parser, with its main renamed so that libFuzzer's is used.
#define main nn_batch_main
#include "nn-batch.cpp"
#undef main

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> args{"nn-batch"};
    std::string current;
    for (std::size_t k = 0; k < size && args.size() < 64; ++k) {
        if (data[k] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += char(data[k]);
        }
    }
    if (!current.empty())
        args.push_back(current);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    optind = 0;   // a fresh scan, should the parser use getopt
    opterr = 0;
    try {
        const Options options = ParseCommandLine(int(args.size()), argv.data());
        FUZZ_CHECK(options.rows >= kMinNetworkSize && options.rows <= kMaxToolNetworkSize);
        FUZZ_CHECK(options.cols >= kMinNetworkSize && options.cols <= kMaxToolNetworkSize);
        FUZZ_CHECK(options.maxIterations >= kMinIterationLimit && options.maxIterations <= kMaxIterationLimit);
        // --help and --version answer before the options are checked
        // against each other, so only those checks wait for a full parse.
        if (!options.help && !options.version) {
            FUZZ_CHECK(!options.iterations || (*options.iterations >= 1 && *options.iterations <= options.maxIterations));
            FUZZ_CHECK(!(options.request && options.requestFile));
        }
        // Every --set value was checked: storing it again succeeds.
        NetworkRecord record;
        for (const auto &[info, text] : options.settings)
            FUZZ_CHECK(StoreParameter(record, *info, text).empty(), "--set %s=%s", info->name, text.c_str());
    } catch (const UsageError &error) {
        FUZZ_CHECK(!error.message.empty());
    }
    return 0;
}
