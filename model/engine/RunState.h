#pragma once

#include <cstddef>
#include <string>

class LevelTable;

// Where the output stage sends each iteration's outputs while a simulation
// is logged. The engine formats nothing itself: the log decides the text.
class IterationLog {
public:
    virtual ~IterationLog() = default;
    virtual bool IsOpen() const = 0;
    // Builds the line of `iteration` in `line` from the count DAC outputs,
    // each with its slot in dac (LevelTable::kNoSlot for a value that is
    // none of its levels), and writes it. False when the line did not reach
    // the log, which is then closed: what it holds stays, and a full disk is
    // not asked again at every iteration.
    virtual bool WriteOutputs(int iteration, const LevelTable &dac, const double *outputs, const int *slots,
                              std::size_t count, std::string &line) = 0;
};

// The run state the stages read and write; the main window carries it.
struct RunState {
    int Iteration = 0;              // iterations done in this simulation, 0 to the iteration limit
    bool Converged = false;
    IterationLog *Log = nullptr;    // the simulation's log, or none
    std::string LineText;           // scratch text for the log line

    bool Logging() const { return Log && Log->IsOpen(); }
};
