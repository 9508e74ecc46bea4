#pragma once

// Many runs of one network size in one call, for sweeps: each run made as a
// new network would make it (parameters set in order, the request plane,
// the test triangle, the noise seed, device variation, then Iterate or Run)
// on one simulation reused from run to run, and each run's answer read from
// its planes. A run gives the same doubles, draws, flags, errors and
// iteration count as the same run on a network of its own.
//
// Small networks run several at a time, one per lane (LaneIteration.h):
// the runs with the same settings list and summation, without device
// variation, that the parameter check lets run. A lane whose run ends takes
// the next such run, so the batch keeps its width while there are runs. The
// lanes share the floating-point flags: when a batched iteration raises a
// watched one, each lane's iteration is made again on its own, and a run
// whose iteration fails is made again from its start on the simulation
// alone, which gives its error, at its iteration, with its text.

#include "Answers.h"
#include "LaneIteration.h"
#include "Simulation.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One parameter assignment: a number, or text with the field's strict
// conversion.
struct BatchSetting {
    const ParameterInfo *info = nullptr;
    double value = 0.0;
    std::optional<std::string> text;
};

// What the runs of a call share, and the tables their runs pick from.
struct BatchSetup {
    int rows = 0;
    int cols = 0;
    std::optional<int> iterations;   // Iterate this many; none: Run until converged
    int maxIterations = kIterationLimit;   // each run's iteration limit
    bool triangle = false;           // Test Triangle after the request plane
    // Assignment lists, each made in order on the default parameters.
    std::vector<std::vector<BatchSetting>> settings;
    std::vector<VariationSettings> variations;
};

struct BatchRun {
    std::uint32_t seed = 0;                  // the noise seed
    Summation summation = Summation::Ordered;
    std::size_t settings = 0;                // index into BatchSetup::settings
    std::optional<std::size_t> variation;    // index into BatchSetup::variations; none: off
    const double *request = nullptr;         // rows x cols, row by row; none: the plane the parameters leave
};

struct BatchOutcome {
    int iterations = 0;      // Iteration after the run
    bool converged = false;
    // An arithmetic error, or the parameter check's refusal (which runs no
    // iteration): its text, as the command reports it. Empty otherwise.
    std::string error;
    RunOutcome outcome = RunOutcome::Error;
    // The answer as the core followed it through the run (Answers.h), when
    // it ended without an error.
    std::size_t winners = 0;
    bool permutation = false;
    double requestSum = 0.0;
    std::optional<int> answerIteration;
    std::string assignment;
};

// A run that could not be made at all: a refused setting or chip, or a
// command refused for another reason than the parameter check.
struct BatchFailure {
    enum class Kind { Value, Memory, Refused };
    Kind kind = Kind::Value;
    std::size_t run = 0;
    std::string message;
};

// Networks of more neurons than this run one at a time: measured with
// nn-bench --benchmark_filter=Lanes (64 runs), lanes make the runs of a
// 24 x 24 network about 30 % faster, of a 32 x 32 network 3 to 7 %, and
// of a 40 x 40 and a 48 x 48 network 2 to 10 % and 8 to 14 % slower.
inline constexpr std::size_t kMaxLaneNeurons = 1024;

class BatchRunner {
public:
    BatchRunner();

    // Networks of up to this many neurons go into lanes where they can
    // (kMaxLaneNeurons unless set; 0: every run alone, the reference the
    // lanes are tested against).
    void SetLaneLimit(std::size_t neurons) { laneLimit_ = neurons; }

    // Runs every run into outcomes (resized to runs.size()); the request
    // plane each run ended with goes to requests (rows x cols per run) when
    // given. Stops at the first run, in order, that cannot be made; the
    // outcomes are then not all made (runs in lanes run after the others
    // are prepared).
    std::optional<BatchFailure> Run(const BatchSetup &setup, const std::vector<BatchRun> &runs,
                                    std::vector<BatchOutcome> &outcomes, double *requests = nullptr);

private:
    // Runs that share their parameters and summation: their indices, and
    // each one's request plane as prepared, kept here when the call is not
    // given requests to hold them.
    struct LaneGroup {
        std::size_t settings = 0;
        Summation summation = Summation::Ordered;
        NetworkRecord start;   // the parameters, and the planes a run starts from
        std::vector<std::size_t> runs;
        std::vector<double> requests;

        const double *Request(std::size_t slot, const double *out, std::size_t plane) const
        {
            return out ? out + runs[slot] * plane : requests.data() + slot * plane;
        }
    };

    std::optional<BatchFailure> Prepare(const BatchSetup &setup, const BatchRun &run);
    // Prepares and makes run k on the simulation alone.
    std::optional<BatchFailure> RunAlone(const BatchSetup &setup, const std::vector<BatchRun> &runs, std::size_t k,
                                         std::vector<BatchOutcome> &outcomes, double *requests);
    // The runs of a group, in lanes.
    void RunLanes(const BatchSetup &setup, const std::vector<BatchRun> &runs, const LaneGroup &group,
                  std::vector<BatchOutcome> &outcomes, double *requests);

    Simulation simulation_;
    // The chip drawn last: a chip depends only on the size and its settings,
    // so runs with the same ones share it.
    std::optional<VariationSettings> chip_;
    std::size_t laneLimit_ = kMaxLaneNeurons;
    std::vector<LaneGroup> groups_;   // kept for their buffers
    LanePlanes planes_;
    // A batched iteration that failed, made again lane by lane: the lanes'
    // state before it, and one lane's planes.
    std::vector<double> savedMemory_;
    std::vector<NoiseGenerator> savedNoise_;
    LanePlanes one_;
};
