#include <cstdio>

// The command-line driver is being written; until then it refuses to run.
int main()
{
    std::fputs("nn-batch: not available in this build\n", stderr);
    return 2;
}
