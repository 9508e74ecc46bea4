#include "CrossSumThreads.h"

#include "EngineCross.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

// A waiting side polls a while before it sleeps in the kernel. Jobs come
// every 100 us or more at the sizes that split (the rest of an iteration),
// so the parked worker polls only briefly and then costs nothing; the
// caller, waiting for rows that are being summed, polls longer (a pause is
// some 10 to 140 cycles, depending on the processor).
constexpr int kWorkerPolls = 200;
constexpr int kCallerPolls = 4000;
// How long a woken worker polls for its job.
constexpr std::chrono::microseconds kAwake{500};

inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until counter differs from seen; returns its new value.
unsigned WaitForChange(const std::atomic<unsigned> &counter, unsigned seen, int polls)
{
    for (int n = 0; n < polls; ++n) {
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

// One job at a time: the caller fills job and advances posted, then sums the
// top rows. The rows below go to whichever side claims the job first (taken
// from count - 1 to count): the worker, which sums them, stores the flags it
// raised and sets finished to the same count, or the caller, when the worker
// has not woken by the time the caller's own rows are done. On a busy
// machine the worker may get no processor for a long while; then the caller
// does the whole job instead of waiting. posted, taken and finished order
// the job's memory between the two threads.
//
// The worker sleeps on wake, which the caller advances with every job and,
// ahead of one, from Prepare: the worker then polls for the job for up to
// kAwake, so that the time it takes to wake up passes while the caller is
// still busy with the rest of the iteration.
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
        Wake();
        thread.join();
    }

    void Wake()
    {
        wake.fetch_add(1, std::memory_order_release);
        wake.notify_one();
    }

    void Loop()
    {
        unsigned woken = 0, seen = 0;
        for (;;) {
            woken = WaitForChange(wake, woken, kWorkerPolls);
            const auto until = std::chrono::steady_clock::now() + kAwake;
            for (int polls = 0;; ++polls) {
                if (stop.load(std::memory_order_relaxed))
                    return;
                const unsigned count = posted.load(std::memory_order_acquire);
                if (count != seen) {
                    // The job's own wake-up came before it was posted: it
                    // is in wake now, and a later one is not used up here.
                    woken = wake.load(std::memory_order_acquire);
                    seen = count;
                    Take(count);
                    break;
                }
                if (polls % 64 == 63 && std::chrono::steady_clock::now() > until)
                    break;
                Relax();
            }
        }
    }

    void Take(unsigned count)
    {
        unsigned expected = count - 1;
        if (!taken.compare_exchange_strong(expected, count, std::memory_order_acq_rel))
            return;   // the caller summed these rows itself
        // The caller's rounding and exception settings, and only this job's
        // flags.
        std::fesetenv(&job.environment);
        std::feclearexcept(FE_ALL_EXCEPT);
        CrossSumRows(job.opt, job.rows, job.cols, job.sums, job.firstRow, job.rows);
        job.raised = std::fetestexcept(FE_ALL_EXCEPT);
        worked.fetch_add(1, std::memory_order_relaxed);
        finished.store(count, std::memory_order_release);
        finished.notify_one();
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
        Wake();
        posted.store(count, std::memory_order_release);

        CrossSumRows(opt, rows, cols, sums, 0, split);

        unsigned expected = count - 1;
        if (taken.compare_exchange_strong(expected, count, std::memory_order_acq_rel)) {
            CrossSumRows(opt, rows, cols, sums, split, rows);
            return;
        }
        unsigned done = finished.load(std::memory_order_acquire);
        while (done != count)
            done = WaitForChange(finished, done, kCallerPolls);
        if (job.raised)
            std::feraiseexcept(job.raised);
    }

    Job job;
    std::atomic<unsigned> wake{0};
    std::atomic<unsigned> posted{0};
    std::atomic<unsigned> taken{0};
    std::atomic<unsigned> finished{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> worked{0};   // jobs the worker summed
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

bool CrossSumThreads::Splits(int rows, int cols)
{
    if (threads_ != 2 || rows < 2 || Additions(rows, cols) < minimumAdditions_)
        return false;
    if (!worker_) {
        try {
            worker_ = std::make_unique<Worker>();
        } catch (const std::system_error &) {
            return false;   // no thread to be had: one thread gives the same sums
        }
    }
    return true;
}

void CrossSumThreads::Prepare(int rows, int cols)
{
    if (Splits(rows, cols))
        worker_->Wake();
}

std::size_t CrossSumThreads::WorkerSums() const
{
    return worker_ ? worker_->worked.load(std::memory_order_relaxed) : 0;
}

void CrossSumThreads::Sum(const double *opt, int rows, int cols, double *sums)
{
    if (Splits(rows, cols))
        worker_->Run(opt, rows, cols, sums, SplitRow(rows, cols));
    else
        CrossSums(opt, rows, cols, sums);
}
