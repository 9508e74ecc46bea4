#include "CrossSumThreads.h"

#include "EngineCross.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cfenv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

// A waiting side polls a while before it sleeps in the kernel. A woken
// worker polls for jobs as long as they keep coming (kAwake), so once it
// sleeps it polls only briefly and then costs nothing; the caller, waiting
// for a part that is under way, polls longer (a pause is some 10 to 140
// cycles, depending on the processor).
constexpr int kWorkerPolls = 200;
constexpr int kCallerPolls = 4000;
// The caller waiting for a chunk under way on the worker: chunks are short,
// so a longer wait means the worker has lost its processor, and the caller
// soon sleeps, which leaves its own processor to the worker.
constexpr int kChunkPolls = 1000;
// How long a woken worker polls for its next job.
constexpr std::chrono::microseconds kAwake{500};
// The size of a cache line, or more.
constexpr std::size_t kLine = 128;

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

// One job at a time: the caller fills job and advances posted, then does
// part 0. Part 1 goes to whichever side claims the job first (taken from
// count - 1 to count): the worker, which does it, stores the flags it raised
// and sets finished to the same count, or the caller, when the worker has
// not woken by the time part 0 is done. On a busy machine the worker may get
// no processor for a long while; then the caller does the whole job instead
// of waiting. posted, taken and finished order the job's memory between the
// two threads. A job of chunks has no owner: both sides claim its chunks
// from claims (the job's count and the open range of a phase's chunks), the
// caller from the front and the worker from the back, and the worker counts
// the chunks it ends in done; the caller opens the second phase (opened)
// once the first has ended. The caller sets taken itself, so that the next
// job of parts is claimed from this count.
//
// The worker sleeps on wake, which the caller advances with every job and,
// ahead of one, from Prepare: the worker then polls for jobs until none has
// come for kAwake, so that the time it takes to wake up passes while the
// caller is still busy with the rest of the iteration, and the jobs of an
// iteration, a few microseconds apart, find it awake.
struct CrossSumThreads::Worker {
    struct Job {
        Part part = nullptr;     // a job of parts, or
        Chunk chunk = nullptr;   // one of chunks
        void *context = nullptr;
        std::fenv_t environment{};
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
            auto until = std::chrono::steady_clock::now() + kAwake;
            for (int polls = 0;; ++polls) {
                if (stop.load(std::memory_order_relaxed))
                    return;
                const unsigned count = posted.load(std::memory_order_acquire);
                if (count != seen) {
                    seen = count;
                    // A job of chunks stores its count in the claims
                    // before it is posted (the job itself may be another's
                    // by now).
                    if (unsigned(claims[0].load(std::memory_order_acquire) >> 32) == count)
                        TakeChunks(count);
                    else
                        Take(count);
                    // The job's own wake-up came before it was posted: it
                    // is in wake now, and is used up here.
                    woken = wake.load(std::memory_order_acquire);
                    until = std::chrono::steady_clock::now() + kAwake;
                    polls = 0;
                    continue;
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
            return;   // the caller did this part itself
        // The caller's rounding and exception settings, and only this job's
        // flags.
        std::fesetenv(&job.environment);
        std::feclearexcept(FE_ALL_EXCEPT);
        job.part(job.context, 1);
        raised = std::fetestexcept(FE_ALL_EXCEPT);
        worked.fetch_add(1, std::memory_order_relaxed);
        finished.store(count, std::memory_order_release);
        finished.notify_one();
    }

    // Fills in the job and posts it; returns its count.
    unsigned Post(Part part, Chunk chunk, void *context)
    {
        job.part = part;
        job.chunk = chunk;
        job.context = context;
        std::fegetenv(&job.environment);
        const unsigned count = posted.load(std::memory_order_relaxed) + 1;
        Wake();
        posted.store(count, std::memory_order_release);
        return count;
    }

    // Whether the caller claimed the job (count) before the worker did.
    bool ClaimedByCaller(unsigned count)
    {
        unsigned expected = count - 1;
        return taken.compare_exchange_strong(expected, count, std::memory_order_acq_rel);
    }

    void WaitUntilFinished(unsigned count)
    {
        unsigned done = finished.load(std::memory_order_acquire);
        while (done != count)
            done = WaitForChange(finished, done, kCallerPolls);
    }

    void Run(Part part, void *context)
    {
        const unsigned count = Post(part, nullptr, context);
        part(context, 0);
        if (ClaimedByCaller(count)) {
            part(context, 1);
            return;
        }
        WaitUntilFinished(count);
        if (raised)
            std::feraiseexcept(raised);
    }

    // A phase's open chunks: the job's count, the first chunk not claimed
    // from the front and the end of those not claimed from the back.
    static std::uint64_t Range(unsigned count, int front, int back)
    {
        return std::uint64_t(count) << 32 | std::uint64_t(front) << 16 | std::uint64_t(back);
    }

    // The next chunk of job count's phase, from the front or the back; -1
    // when none is left (or the job is over).
    int Claim(int phase, unsigned count, bool fromFront)
    {
        std::uint64_t range = claims[phase].load(std::memory_order_acquire);
        for (;;) {
            const int front = int(range >> 16 & 0xffff), back = int(range & 0xffff);
            if (unsigned(range >> 32) != count || front >= back)
                return -1;
            const std::uint64_t rest = fromFront ? Range(count, front + 1, back) : Range(count, front, back - 1);
            if (claims[phase].compare_exchange_weak(range, rest, std::memory_order_acq_rel))
                return fromFront ? front : back - 1;
        }
    }

    // The worker's chunks of job count. The job is read only while the
    // worker holds a chunk, for which the caller waits.
    void TakeChunks(unsigned count)
    {
        bool environment = false;
        for (int phase = 0; phase < 2; ++phase) {
            if (phase == 1) {
                unsigned open = opened.load(std::memory_order_acquire);
                while (int(open - count) < 0)
                    open = WaitForChange(opened, open, kCallerPolls);
            }
            for (int chunk; (chunk = Claim(phase, count, false)) >= 0;) {
                if (!environment) {
                    std::fesetenv(&job.environment);
                    environment = true;
                }
                job.chunk(job.context, phase, chunk, 1);
                worked.fetch_add(1, std::memory_order_relaxed);
                done[phase].fetch_add(1, std::memory_order_release);
                done[phase].notify_one();
            }
        }
    }

    // The caller's chunks of a phase from the front, then the wait for the
    // worker's. Returns the worker's chunks' worth to the caller: the time
    // they would have taken it, less the time it waited for them.
    double CallerChunks(Chunk chunk, void *context, int phase, unsigned count, int chunks)
    {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        int own = 0;
        for (int k; (k = Claim(phase, count, true)) >= 0; ++own)
            chunk(context, phase, k, 0);
        const auto waiting = Clock::now();
        const unsigned workers = unsigned(chunks - own);
        unsigned ended = done[phase].load(std::memory_order_acquire);
        while (ended != workers)
            ended = WaitForChange(done[phase], ended, kChunkPolls);
        const double busy = std::chrono::duration<double>(waiting - start).count();
        const double waited = std::chrono::duration<double>(Clock::now() - waiting).count();
        return (own > 0 ? busy / own * workers : 0.0) - waited;
    }

    // Returns the worker's worth to this job (CallerChunks).
    double RunChunks(Chunk chunk, int firstChunks, SecondChunks secondChunks, void *context)
    {
        const unsigned count = posted.load(std::memory_order_relaxed) + 1;
        done[0].store(0, std::memory_order_relaxed);
        done[1].store(0, std::memory_order_relaxed);
        claims[0].store(Range(count, 0, firstChunks), std::memory_order_relaxed);
        claims[1].store(Range(count, 0, 0), std::memory_order_relaxed);
        taken.store(count, std::memory_order_relaxed);
        Post(nullptr, chunk, context);
        double worth = CallerChunks(chunk, context, 0, count, firstChunks);
        const int second = secondChunks(context);
        claims[1].store(Range(count, 0, second), std::memory_order_release);
        opened.store(count, std::memory_order_release);
        opened.notify_one();
        return worth + CallerChunks(chunk, context, 1, count, second);
    }

    // Each side's writes on cache lines of their own, so that the other
    // side polling one line does not pull the line being written away
    // between the writes: the job, its post and the opening of a second
    // phase (caller), the claims (both), the part's end, the chunks ended,
    // the flags and the count of parts (worker), the wake-ups and the stop
    // (caller).
    alignas(kLine) Job job;
    alignas(kLine) std::atomic<unsigned> posted{0};
    std::atomic<unsigned> opened{0};   // the second phase of job posted is open
    alignas(kLine) std::atomic<unsigned> taken{0};
    std::atomic<std::uint64_t> claims[2] = {0, 0};
    alignas(kLine) std::atomic<unsigned> finished{0};
    std::atomic<unsigned> done[2] = {0, 0};   // chunks of the job's phases the worker ended
    int raised = 0;
    std::atomic<std::size_t> worked{0};   // parts and chunks the worker did
    alignas(kLine) std::atomic<unsigned> wake{0};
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
    return SplitRow(rows, cols, 0.0);
}

int CrossSumThreads::SplitRow(int rows, int cols, double neuronCost)
{
    // Per vector of a row: its column below it and its whole row, and the
    // passes over its neurons; the worker also forms the column sums above
    // its first row, one addition per row.
    auto rowCost = [&](int row) { return double(rows - 1 - row) + cols + neuronCost; };
    double total = 0;
    for (int row = 0; row < rows; ++row)
        total += rowCost(row);
    double top = 0;
    int best = 1;
    double bestCost = -1;
    for (int split = 1; split < rows; ++split) {
        top += rowCost(split - 1);
        const double cost = std::max(top, total - top + split);
        if (bestCost < 0 || cost < bestCost) {
            bestCost = cost;
            best = split;
        }
    }
    return best;
}

bool CrossSumThreads::StartWorker()
{
    if (!worker_) {
        try {
            worker_ = std::make_unique<Worker>();
        } catch (const std::system_error &) {
            return false;   // no thread to be had: one thread gives the same results
        }
    }
    return true;
}

bool CrossSumThreads::SplitsSums(int rows, int cols)
{
    if (threads_ != 2 || alone_ > 0 || rows < 2 || Additions(rows, cols) < minimumAdditions_)
        return false;
    return StartWorker();
}

bool CrossSumThreads::SplitsNeurons(Passes passes, std::size_t neurons)
{
    if (threads_ != 2 || alone_ > 0 || neurons < 2 || neurons < minimumNeurons_[int(passes)])
        return false;
    if (passes == Passes::Iteration && neurons > maximumIterationNeurons_)
        return false;
    return StartWorker();
}

void CrossSumThreads::Prepare(int rows, int cols, bool orderedSums, bool logFileOpen)
{
    // A worker polling for jobs that do not come only takes a processor
    // from the rest of the machine (iterations a few tens of microseconds
    // apart keep it polling all the time).
    const std::size_t neurons = std::size_t(rows) * std::size_t(cols);
    if (alone_ > 0) {
        --alone_;
        return;
    }
    if ((orderedSums && SplitsSums(rows, cols)) || (!logFileOpen && SplitsNeurons(Passes::Output, neurons))
        || SplitsNeurons(Passes::Input, neurons)
        || (!logFileOpen && rows >= 2 && SplitsNeurons(Passes::Iteration, neurons)))
        worker_->Wake();
}

std::size_t CrossSumThreads::WorkerParts() const
{
    return worker_ ? worker_->worked.load(std::memory_order_relaxed) : 0;
}

int CrossSumThreads::BalancedSplit(int rows)
{
    if (balance_.rows != rows)
        StartBalanceAt(rows, rows / 2);
    return balance_.split;
}

void CrossSumThreads::StartBalanceAt(int rows, int split)
{
    balance_ = Balance{};
    balance_.rows = rows;
    balance_.split = std::clamp(split, 1, std::max(1, rows - 1));
}

void CrossSumThreads::PartsTook(int rows, int split, double seconds0, double seconds1, bool workerRan)
{
    // A job the caller did alone, or one of another split, says nothing of
    // the two processors' speeds.
    if (!workerRan || balance_.rows != rows || balance_.split != split || split <= 0 || split >= rows)
        return;
    const double perRow[2] = {seconds0 / split, seconds1 / (rows - split)};
    // A quarter of each new time: a slow spell moves the split within a few
    // jobs, one late wake-up hardly at all.
    for (int n = 0; n < 2; ++n) {
        double &smoothed = balance_.perRow[n];
        smoothed = smoothed == 0.0 ? perRow[n] : smoothed + 0.25 * (perRow[n] - smoothed);
    }
    const double sum = balance_.perRow[0] + balance_.perRow[1];
    if (!(sum > 0.0))
        return;
    // Part 0's rows when both take as long; a row at a time towards it, and
    // not for less than most of a row, so that the split does not flutter.
    const double even = rows * balance_.perRow[1] / sum;
    const int lowest = std::max(1, rows / 4), highest = std::min(rows - 1, rows - rows / 4);
    if (even > split + 0.75 && split < highest)
        ++balance_.split;
    else if (even < split - 0.75 && split > lowest)
        --balance_.split;
}

void CrossSumThreads::RunParts(Part part, void *job)
{
    worker_->Run(part, job);
}

void CrossSumThreads::RunChunks(Chunk chunk, int firstChunks, SecondChunks secondChunks, void *job)
{
    const double worth = worker_->RunChunks(chunk, firstChunks, secondChunks, job);
    if (weighs_)
        WeighWorker(worth);
}

void CrossSumThreads::WeighWorker(double worth)
{
    // An eighth of each job's worth: one late wake-up is not enough.
    averageWorth_ += 0.125 * (worth - averageWorth_);
    if (averageWorth_ >= 0.0) {
        aloneNext_ = 1;
        return;
    }
    alone_ = aloneNext_;
    aloneNext_ = std::min(2 * aloneNext_, kAloneMost);
    averageWorth_ = 0.0;
}

void CrossSumThreads::Sum(const double *opt, int rows, int cols, double *sums)
{
    if (!SplitsSums(rows, cols)) {
        CrossSums(opt, rows, cols, sums);
        return;
    }
    const int split = SplitRow(rows, cols);
    auto part = [&](int n) {
        if (n == 0)
            CrossSumRows(opt, rows, cols, sums, 0, split);
        else
            CrossSumRows(opt, rows, cols, sums, split, rows);
    };
    RunParts(part);
}
