#include "CrossSumThreads.h"

#include "EngineCross.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

// A hand-over at 100 x 100 comes every 100 us or so: the waiting side
// polls for a few microseconds, which covers the other side finishing its
// half at about the same time, and then sleeps in the kernel, so that a
// parked worker costs nothing.
constexpr int kPolls = 4000;

inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until counter differs from seen; returns its new value.
unsigned WaitForChange(const std::atomic<unsigned> &counter, unsigned seen)
{
    for (int n = 0; n < kPolls; ++n) {
        const unsigned now = counter.load(std::memory_order_acquire);
        if (now != seen)
            return now;
        Relax();
    }
    for (;;) {
        counter.wait(seen, std::memory_order_acquire);
        const unsigned now = counter.load(std::memory_order_acquire);
        if (now != seen)
            return now;
    }
}

} // namespace

// One job at a time: the caller fills job, then advances posted; the worker
// sums, stores the flags it raised, and sets finished to the same count.
// posted and finished order the job's memory between the two threads.
struct CrossSumThreads::Worker {
    struct Job {
        const double *opt = nullptr;
        double *sums = nullptr;
        int rows = 0, cols = 0, firstRow = 0;
        std::fenv_t environment{};
        int raised = 0;
    };

    Worker() : thread([this] { Loop(); }) {}

    ~Worker()
    {
        stop.store(true, std::memory_order_relaxed);
        posted.fetch_add(1, std::memory_order_release);
        posted.notify_one();
        thread.join();
    }

    void Loop()
    {
        unsigned seen = 0;
        for (;;) {
            seen = WaitForChange(posted, seen);
            if (stop.load(std::memory_order_relaxed))
                return;
            // The caller's rounding and exception settings, and only this
            // job's flags.
            std::fesetenv(&job.environment);
            std::feclearexcept(FE_ALL_EXCEPT);
            CrossSumRows(job.opt, job.rows, job.cols, job.sums, job.firstRow, job.rows);
            job.raised = std::fetestexcept(FE_ALL_EXCEPT);
            finished.store(seen, std::memory_order_release);
            finished.notify_one();
        }
    }

    void Run(const double *opt, int rows, int cols, double *sums, int split)
    {
        job.opt = opt;
        job.sums = sums;
        job.rows = rows;
        job.cols = cols;
        job.firstRow = split;
        std::fegetenv(&job.environment);
        const unsigned count = posted.load(std::memory_order_relaxed) + 1;
        posted.store(count, std::memory_order_release);
        posted.notify_one();

        CrossSumRows(opt, rows, cols, sums, 0, split);

        unsigned done = finished.load(std::memory_order_acquire);
        while (done != count)
            done = WaitForChange(finished, done);
        if (job.raised)
            std::feraiseexcept(job.raised);
    }

    Job job;
    std::atomic<unsigned> posted{0};
    std::atomic<unsigned> finished{0};
    std::atomic<bool> stop{false};
    std::thread thread;   // last: started when the rest is ready
};

int DefaultCrossSumThreads()
{
    const char *setting = std::getenv("NN_THREADS");
    if (setting && std::strcmp(setting, "1") == 0)
        return 1;
    return std::thread::hardware_concurrency() == 1 ? 1 : 2;
}

CrossSumThreads::CrossSumThreads() : threads_(DefaultCrossSumThreads()) {}

CrossSumThreads::~CrossSumThreads() = default;

bool CrossSumThreads::SetThreads(int threads)
{
    if (threads != 1 && threads != 2)
        return false;
    threads_ = threads;
    return true;
}

std::size_t CrossSumThreads::Additions(int rows, int cols)
{
    return std::size_t(rows) * std::size_t(cols) * std::size_t(rows + cols - 2);
}

int CrossSumThreads::SplitRow(int rows, int cols)
{
    // Per vector of a row: its column below it and its whole row; the
    // worker also forms the column sums above its first row, one addition
    // per row.
    auto rowCost = [&](int row) { return long(rows - 1 - row) + cols; };
    long total = 0;
    for (int row = 0; row < rows; ++row)
        total += rowCost(row);
    long top = 0;
    int best = 1;
    long bestCost = -1;
    for (int split = 1; split < rows; ++split) {
        top += rowCost(split - 1);
        const long cost = std::max(top, total - top + split);
        if (bestCost < 0 || cost < bestCost) {
            bestCost = cost;
            best = split;
        }
    }
    return best;
}

void CrossSumThreads::Sum(const double *opt, int rows, int cols, double *sums)
{
    const bool two = threads_ == 2 && rows >= 2 && Additions(rows, cols) >= minimumAdditions_;
    if (two && !worker_) {
        try {
            worker_ = std::make_unique<Worker>();
        } catch (const std::system_error &) {
            // No thread to be had: one thread gives the same sums.
        }
    }
    if (!two || !worker_) {
        CrossSums(opt, rows, cols, sums);
        return;
    }
    worker_->Run(opt, rows, cols, sums, SplitRow(rows, cols));
}
