#pragma once

// The passes of one iteration of a large network on two threads: jobs of
// two parts, the first on the calling thread and the second on a worker
// thread. The ordered cross sums (EngineCross.h) are split by rows, the
// calling thread summing the top rows and the worker the rows below, each
// neuron with its own additions in their order; the stages' other passes
// (Iteration.cpp) by neurons, no neuron reading another's values there; a
// whole iteration is one job of two phases in chunks of rows, each thread
// keeping much the same rows through every stage. So the doubles are those
// of one thread. The worker is started the first time a network is large
// enough, parked between jobs, and ended by the destructor; an object is used by one thread at a time, and objects on
// different threads each have their own worker.
//
// How many threads: SetThreads(1) keeps everything on the calling thread
// (for sweeps, which run one process per core). The start value is 2, or 1
// when the environment variable NN_THREADS is "1" or the machine has one
// processor.

#include <chrono>
#include <cstddef>
#include <memory>

class CrossSumThreads {
public:
    // Below this many additions the hand-over costs more than the second
    // thread saves (measured with nn-bench --cross-threads, whole
    // iterations on a shared machine).
    static constexpr std::size_t kMinimumAdditions = 500000;   // 64 x 64 and up
    // The same for the passes over the neurons, in neurons: the output
    // stage's (sigmoid, DAC), and the input stage's (detectors, noise, ADC)
    // where the cross sums are not split (with split sums each thread does
    // these for its own rows, at no further hand-over); and the whole
    // iteration in one job (SharedIteration.h), which keeps each thread on
    // its own rows from stage to stage.
    enum class Passes { Output, Input, Iteration };
    static constexpr std::size_t kMinimumOutputNeurons = 6400;   // 80 x 80 and up
    static constexpr std::size_t kMinimumInputNeurons = 10000;   // 100 x 100 and up
    static constexpr std::size_t kMinimumIterationNeurons = 2500;   // 50 x 50 and up
    // The whole iteration in one job holds two spare planes (the spots and
    // the memory plane until each stage is known to have passed), which pay
    // while a chunk's rows stay in a processor's cache from stage to stage.
    // Above this many neurons they do not (a chunk's rows are several MiB),
    // and the stages' passes are shared one stage at a time, with no spare
    // plane: a 4096 x 4096 network holds its five planes and nothing more.
    static constexpr std::size_t kMaximumIterationNeurons = 2048 * 2048;

    CrossSumThreads();
    ~CrossSumThreads();
    CrossSumThreads(const CrossSumThreads &) = delete;
    CrossSumThreads &operator=(const CrossSumThreads &) = delete;

    // 1 or 2; false (and no change) for any other count.
    bool SetThreads(int threads);
    int Threads() const { return threads_; }
    // The size from which two threads share the sums, in additions
    // (kMinimumAdditions unless set; 0 splits every network of two rows or
    // more, as tests and the crossover benchmark do).
    void SetMinimumAdditions(std::size_t additions) { minimumAdditions_ = additions; }
    // The same for the passes over the neurons (the constants above unless
    // set; 0 splits every network of two neurons or more): one kind, or both.
    void SetMinimumNeurons(Passes passes, std::size_t neurons) { minimumNeurons_[int(passes)] = neurons; }
    void SetMinimumNeurons(std::size_t neurons) { minimumNeurons_[0] = minimumNeurons_[1] = minimumNeurons_[2] = neurons; }
    // The largest network whose iteration is one job (kMaximumIterationNeurons
    // unless set).
    void SetMaximumIterationNeurons(std::size_t neurons) { maximumIterationNeurons_ = neurons; }

    // Additions of the cross sums of a rows x cols network.
    static std::size_t Additions(int rows, int cols);
    // The first row the worker sums: the two parts' additions as even as
    // they can be (rows >= 2).
    static int SplitRow(int rows, int cols);
    // The same when each part also passes over its rows' neurons, at
    // neuronCost additions per neuron.
    static int SplitRow(int rows, int cols, double neuronCost);

    // CrossSums(opt, rows, cols, sums), with the same doubles. The
    // floating-point flags the worker's additions raise are raised on the
    // calling thread as well.
    void Sum(const double *opt, int rows, int cols, double *sums);
    // Whether the cross sums of this size are split, and whether the passes
    // over this many neurons are; each starts the worker the first time it
    // answers yes.
    bool SplitsSums(int rows, int cols);
    bool SplitsNeurons(Passes passes, std::size_t neurons);

    // A job of two parts: part(job, 0) on the calling thread, part(job, 1)
    // on the worker, or on the calling thread as well when the worker has
    // not taken it by the time part 0 is done (a busy machine never makes
    // the caller wait for the worker to wake). Returns when both are done.
    // Part 1 runs under the caller's floating-point environment, and the
    // flags it raises are raised on the calling thread, so the caller's
    // flags are those of the two parts run one after the other. Only after
    // SplitsSums or SplitsNeurons said yes.
    using Part = void (*)(void *job, int part);
    void RunParts(Part part, void *job);
    template <typename Work>   // work(0), work(1)
    void RunParts(Work &work)
    {
        RunParts([](void *job, int part) { (*static_cast<Work *>(job))(part); }, &work);
    }

    // A job of two phases in chunks: first chunk(job, 0, k, thread) for
    // k = 0 .. firstChunks - 1; once all have ended, secondChunks(job) on the
    // calling thread gives the second phase's count (0 ends the job), and
    // chunk(job, 1, k, thread) for those. Within a phase the calling thread
    // (thread 0) claims chunks from the first up and the worker (thread 1)
    // from the last down, one at a time, so a worker that is late, or loses
    // its processor between chunks, leaves the chunks it has not begun to
    // the caller; the caller waits only for chunks under way on the worker.
    // Every chunk of a phase ends before any of the next begins (the memory
    // of the first phase is ordered before the second). Chunks run under the
    // caller's floating-point environment, but the flags the worker's chunks
    // raise stay on the worker: chunks that need them keep their own
    // account. At most kMaxChunks a phase.
    static constexpr int kMaxChunks = 64;
    using Chunk = void (*)(void *job, int phase, int chunk, int thread);
    using SecondChunks = int (*)(void *job);
    void RunChunks(Chunk chunk, int firstChunks, SecondChunks secondChunks, void *job);
    template <typename Work>   // work(phase, chunk, thread), work.SecondChunks()
    void RunChunks(Work &work, int firstChunks)
    {
        RunChunks([](void *job, int phase, int chunk, int thread) { (*static_cast<Work *>(job))(phase, chunk, thread); },
                  firstChunks, [](void *job) { return static_cast<Work *>(job)->SecondChunks(); }, &work);
    }

    // Whether the worker is worth its hand-overs. On a machine whose other
    // processor is busy with other programs, the worker loses it in the
    // middle of a chunk now and then, and the caller waits for it longer
    // than it saved. After each job of chunks, WeighWorker takes the seconds
    // the worker saved the caller less the seconds the caller waited for
    // it; once their smoothed sum is below nothing, the next iterations
    // (Prepare) run on the calling thread alone and nothing is split, twice
    // as many each time the worker is found wanting again, up to
    // kAloneMost; then the worker is tried again. The results are the same
    // either way. SetWeighing(false) keeps the worker whatever it is worth
    // (tests that must see hand-overs at sizes too small to pay for them).
    static constexpr int kAloneMost = 1024;
    void WeighWorker(double seconds);
    int AloneIterations() const { return alone_; }
    void SetWeighing(bool on) { weighs_ = on; }

    // Jobs of this size follow soon (within half a millisecond or so): the
    // worker, if it will take part, wakes up now. orderedSums: whether the
    // iteration's cross sums are the ordered ones, which split by size
    // where the iteration is not one job; logFileOpen: whether the
    // iteration writes a log line, which keeps the output stage and the
    // whole iteration on the calling thread.
    // While the worker is found wanting (WeighWorker), Prepare counts the
    // iterations the caller does alone.
    void Prepare(int rows, int cols, bool orderedSums = true, bool logFileOpen = false);
    // How many parts and chunks the worker has done since it was started
    // (the caller does them itself when the worker is late).
    std::size_t WorkerParts() const;

    // Where a job over `rows` rows that each cost the same splits them
    // (the first row of part 1), for jobs long enough to time (the chip's
    // weighted sums): at first half of them each; then after each job
    // whose part 1 ran on the worker (PartsTook), a row closer to where
    // both parts take as long by their times per row, smoothed over jobs,
    // within the middle half of the rows. So a processor that runs slower
    // than the other for a while (another program on it) gets fewer rows.
    // The split decides which thread does a row, never its doubles.
    int BalancedSplit(int rows);
    void PartsTook(int rows, int split, double seconds0, double seconds1, bool workerRan);
    // Starts the balance of jobs over `rows` rows at `split` (tests).
    void StartBalanceAt(int rows, int split);

    // One such job: its split, each part's time as it runs, and the
    // balance moved by them once both parts have run (Done).
    class BalancedJob {
    public:
        BalancedJob(CrossSumThreads &threads, int rows)
            : threads_(threads), rows_(rows), split_(threads.BalancedSplit(rows)), workerParts_(threads.WorkerParts())
        {
        }
        int Split() const { return split_; }
        template <typename Work>   // work() is part n's
        void Time(int n, Work &&work)
        {
            const auto start = std::chrono::steady_clock::now();
            work();
            seconds_[n] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        void Done()
        {
            if (seconds_[0] > 0.0 && seconds_[1] > 0.0)
                threads_.PartsTook(rows_, split_, seconds_[0], seconds_[1], threads_.WorkerParts() != workerParts_);
        }

    private:
        CrossSumThreads &threads_;
        int rows_, split_;
        std::size_t workerParts_;
        double seconds_[2] = {0.0, 0.0};
    };

private:
    struct Worker;
    bool StartWorker();
    int threads_;
    std::size_t minimumAdditions_ = kMinimumAdditions;
    std::size_t minimumNeurons_[3] = {kMinimumOutputNeurons, kMinimumInputNeurons, kMinimumIterationNeurons};
    std::size_t maximumIterationNeurons_ = kMaximumIterationNeurons;
    std::unique_ptr<Worker> worker_;   // null until a sum is split
    struct Balance {
        int rows = 0, split = 0;
        double perRow[2] = {0.0, 0.0};   // seconds, smoothed; 0: not timed yet
    } balance_;
    double averageWorth_ = 0.0;   // seconds a job, smoothed
    int alone_ = 0, aloneNext_ = 1;
    bool weighs_ = true;
};

// The start value of SetThreads: 1 when NN_THREADS is "1" or there is one
// processor, 2 otherwise.
int DefaultCrossSumThreads();
