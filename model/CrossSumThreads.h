#pragma once

// The ordered cross sums (EngineCross.h) of a large network on two threads:
// the calling thread sums the top rows, a worker thread the rows below, each
// neuron with its own additions in their order, so the doubles are those of
// one thread. The worker is started the first time a network is large
// enough, parked between calls, and ended by the destructor; an object is
// used by one thread at a time, and objects on different threads each have
// their own worker.
//
// How many threads: SetThreads(1) keeps everything on the calling thread
// (for sweeps, which run one process per core). The start value is 2, or 1
// when the environment variable NN_THREADS is "1" or the machine has one
// processor.

#include <cstddef>
#include <memory>

class CrossSumThreads {
public:
    // Below this many additions the hand-over costs more than the second
    // thread saves (measured with nn-bench --cross-threads).
    static constexpr std::size_t kMinimumAdditions = 100000;   // 38 x 38 and up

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

    // Additions of the cross sums of a rows x cols network.
    static std::size_t Additions(int rows, int cols);
    // The first row the worker sums: the two parts' additions as even as
    // they can be (rows >= 2).
    static int SplitRow(int rows, int cols);

    // CrossSums(opt, rows, cols, sums), with the same doubles. The
    // floating-point flags the worker's additions raise are raised on the
    // calling thread as well.
    void Sum(const double *opt, int rows, int cols, double *sums);
    // A sum of this size follows soon (within half a millisecond or so):
    // the worker, if it will take part, wakes up now.
    void Prepare(int rows, int cols);
    // How many sums the worker has taken part in since it was started (the
    // caller sums the whole network itself when the worker is late).
    std::size_t WorkerSums() const;

private:
    struct Worker;
    // Whether a sum of this size is split; starts the worker the first time.
    bool Splits(int rows, int cols);
    int threads_;
    std::size_t minimumAdditions_ = kMinimumAdditions;
    std::unique_ptr<Worker> worker_;   // null until a sum is split
};

// The start value of SetThreads: 1 when NN_THREADS is "1" or there is one
// processor, 2 otherwise.
int DefaultCrossSumThreads();
