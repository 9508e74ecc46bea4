#include "BatchRuns.h"

#include <algorithm>
#include <cstring>
#include <utility>

BatchRunner::BatchRunner()
{
    // A sweep runs one simulation per processor already.
    simulation_.SetThreads(1);
}

// The order of steps matters: a setting that changes a request limit wipes the request plane, so
// settings come before the run's own requests, and the triangle spreads whatever value (0, 0)
// holds after both.
std::optional<BatchFailure> BatchRunner::Prepare(const BatchSetup &setup, const BatchRun &run)
{
    // Allocate brings back everything a new network has, the chip aside:
    // it keeps the chip of an unchanged size, which is set again below.
    if (auto error = simulation_.Allocate(setup.rows, setup.cols)) {
        const auto kind = *error == kNoMemoryText ? BatchFailure::Kind::Memory : BatchFailure::Kind::Value;
        return BatchFailure{kind, 0, *error};
    }
    // Allocate leaves summation, iteration limit and noise state alone, so all three are set again
    // for each run; otherwise a run would inherit them from the one before.
    simulation_.SetSummation(run.summation);
    if (!simulation_.SetIterationLimit(setup.maxIterations))
        return BatchFailure{BatchFailure::Kind::Value, 0,
                            "The iteration limit must be from " + std::to_string(kMinIterationLimit) + " to "
                                + std::to_string(kMaxIterationLimit) + ", not " + std::to_string(setup.maxIterations)
                                + "."};
    for (const BatchSetting &setting : setup.settings[run.settings]) {
        const ParameterChange change = setting.text ? simulation_.SetParameter(setting.info->name, *setting.text)
                                                    : simulation_.SetParameter(setting.info->name, setting.value);
        if (!change.Ok())
            return BatchFailure{BatchFailure::Kind::Value, 0, change.error};
    }
    // The caller's array must hold rows x cols doubles, since the copy length comes from the plane
    // and not from the array.
    if (run.request)
        std::memcpy(simulation_.Record().ReqPlane.data(), run.request,
                    simulation_.Record().ReqPlane.size() * sizeof(double));
    if (setup.triangle)
        simulation_.ApplyTestTriangle();
    simulation_.Seed(run.seed);

    std::optional<VariationSettings> wanted;
    if (run.variation)
        wanted = setup.variations[*run.variation];
    if (!wanted || !wanted->On()) {
        // Settings with every part off are still checked, as a network checks them.
        if (auto error = simulation_.SetVariation(wanted))
            return BatchFailure{BatchFailure::Kind::Value, 0, *error};
        // The simulation has no chip now, so forgetting the settings makes the next run with
        // variation draw again.
        chip_.reset();
    } else if (!chip_ || !(*chip_ == *wanted) || !simulation_.Variation()) {
        // Spot factors past their budget are memory refused, not a bad value.
        const bool overBudget = CheckChipSize(setup.rows, setup.cols, *wanted).has_value();
        // Reached when no chip is remembered, the settings differ or the simulation holds none.
        // Otherwise the chip that Allocate kept is used without a new draw.
        if (auto error = simulation_.SetVariation(*wanted)) {
            chip_.reset();
            return BatchFailure{overBudget ? BatchFailure::Kind::Memory : BatchFailure::Kind::Value, 0, *error};
        }
        chip_ = wanted;
    }
    return std::nullopt;
}

namespace {

// A run that ended without an error: how, and its answer from the winners
// the tracker followed and the run's request plane.
void SetAnswer(BatchOutcome &outcome, const AnswerTracker &tracker, const double *request, int rows, int cols)
{
    Answer answer = AnswerOf(tracker.CurrentWinners(), request, rows, cols);
    outcome.outcome = tracker.Outcome(outcome.converged);
    outcome.winners = answer.winners;
    outcome.permutation = answer.permutation;
    outcome.requestSum = answer.requestSum;
    outcome.answerIteration = tracker.AnswerIteration();
    outcome.assignment = std::move(answer.assignment);
}

} // namespace

std::optional<BatchFailure> BatchRunner::RunAlone(const BatchSetup &setup, const std::vector<BatchRun> &runs,
                                                  std::size_t k, std::vector<BatchOutcome> &outcomes, double *requests)
{
    if (auto failure = Prepare(setup, runs[k])) {
        failure->run = k;
        return failure;
    }
    AnswerObserver answers(simulation_);
    const CommandResult result =
        setup.iterations ? simulation_.Iterate(*setup.iterations, &answers) : simulation_.Run(&answers);
    BatchOutcome &outcome = outcomes[k];
    if (result.refusal != Refusal::None && result.refusal != Refusal::Parameters) {
        const auto kind = result.refusal == Refusal::BadCount ? BatchFailure::Kind::Value : BatchFailure::Kind::Refused;
        return BatchFailure{kind, k, result.message};
    }
    outcome.iterations = simulation_.Iteration();
    outcome.converged = simulation_.Converged();
    const NetworkRecord &record = simulation_.Record();
    if (result.Ok()) {
        SetAnswer(outcome, answers.Tracker(), record.ReqPlane.data(), record.Rows, record.Cols);
    } else {
        outcome.outcome = RunOutcome::Error;
        outcome.error = result.message;
    }
    if (requests) {
        const std::size_t plane = record.ReqPlane.size();
        std::memcpy(requests + k * plane, record.ReqPlane.data(), plane * sizeof(double));
    }
    return std::nullopt;
}

namespace {

// Neurons of all lanes together a batch aims at (measured at 4 x 4 and
// 8 x 8: from 128 to 1024 neurons each iteration gets faster, past that
// slower), and at least a vector of the widest path's lanes (8) for the
// cross sums.
constexpr std::size_t kBatchNeurons = 1024;
constexpr std::size_t kLeastLanes = 8;
constexpr std::size_t kMaxLanes = 64;

std::size_t LaneWidth(std::size_t neurons)
{
    return std::clamp<std::size_t>(kBatchNeurons / neurons, kLeastLanes, kMaxLanes);
}

} // namespace

void BatchRunner::RunLanes(const BatchSetup &setup, const std::vector<BatchRun> &runs, const LaneGroup &group,
                           std::vector<BatchOutcome> &outcomes, double *requests)
{
    const NetworkRecord &start = group.start;
    const std::size_t neurons = std::size_t(setup.rows) * std::size_t(setup.cols);
    enum class State { Running, Finished, Redone };
    struct Lane {
        std::size_t slot = 0;   // index into group.runs
        int iteration = 0;
        bool converged = false;
        State state = State::Running;
        AnswerTracker tracker;
    };
    std::size_t width = std::min(group.runs.size(), LaneWidth(neurons));
    std::vector<Lane> lanes(width);
    planes_.Resize(setup.rows, setup.cols, width);
    std::size_t next = 0;
    auto load = [&](std::size_t l) {
        Lane &lane = lanes[l];
        lane.slot = next++;
        lane.iteration = 0;
        lane.converged = false;
        lane.state = State::Running;
        std::copy_n(group.Request(lane.slot, requests, neurons), neurons, planes_.request.data() + l * neurons);
        std::copy_n(start.MemPlane.data(), neurons, planes_.memory.data() + l * neurons);
        planes_.noise[l].Seed(runs[group.runs[lane.slot]].seed);
        lane.tracker.Start(start.OutPlane.data(), neurons, start.op_MinV, start.op_MaxV, 0);
    };
    for (std::size_t l = 0; l < width; ++l)
        load(l);

    const bool fixed = setup.iterations.has_value();
    const int count = fixed ? *setup.iterations : 0;
    while (width > 0) {
        // The lanes' state before the iteration: the memory plane and the
        // noise are all an iteration carries on (the other planes are made
        // again from them).
        savedMemory_.assign(planes_.memory.begin(), planes_.memory.end());
        savedNoise_.assign(planes_.noise.begin(), planes_.noise.end());
        if (!IterateLanes(start, group.summation, planes_)) {
            // Which lanes raised the flag: each lane's iteration again on
            // its own from the saved state, where the flags are its own. A
            // lane whose iteration passes goes on with it (the doubles it
            // had in the batch); a run whose iteration fails is made again
            // alone from its start, which gives its error at its iteration.
            one_.Resize(setup.rows, setup.cols, 1);
            for (std::size_t l = 0; l < width; ++l) {
                const std::size_t first = l * neurons;
                std::copy_n(planes_.request.data() + first, neurons, one_.request.data());
                std::copy_n(savedMemory_.data() + first, neurons, one_.memory.data());
                one_.noise[0] = savedNoise_[l];
                if (IterateLanes(start, group.summation, one_)) {
                    std::copy_n(one_.memory.data(), neurons, planes_.memory.data() + first);
                    std::copy_n(one_.output.data(), neurons, planes_.output.data() + first);
                    planes_.noise[l] = one_.noise[0];
                    planes_.settled[l] = one_.settled[0];
                } else {
                    // Prepared once already: it can be made again.
                    RunAlone(setup, runs, group.runs[lanes[l].slot], outcomes, requests);
                    lanes[l].state = State::Redone;
                }
            }
        }
        for (std::size_t l = 0; l < width; ++l) {
            Lane &lane = lanes[l];
            if (lane.state == State::Redone)
                continue;
            ++lane.iteration;
            if (planes_.settled[l] && lane.iteration > start.nn_MinIter)
                lane.converged = true;
            lane.tracker.Step(planes_.output.data() + l * neurons, start.op_MinV, start.op_MaxV, lane.iteration);
            const bool finished =
                fixed ? lane.iteration >= count : lane.converged || lane.iteration >= setup.maxIterations;
            if (finished)
                lane.state = State::Finished;
        }
        // Ended runs give their rows; their lanes take the next runs, or
        // the last lane's, and the batch narrows.
        for (std::size_t l = 0; l < width;) {
            Lane &lane = lanes[l];
            if (lane.state == State::Running) {
                ++l;
                continue;
            }
            if (lane.state == State::Finished) {
                const std::size_t k = group.runs[lane.slot];
                BatchOutcome &outcome = outcomes[k];
                outcome.iterations = lane.iteration;
                outcome.converged = lane.converged;
                SetAnswer(outcome, lane.tracker, group.Request(lane.slot, requests, neurons), setup.rows,
                          setup.cols);
            }
            if (next < group.runs.size()) {
                load(l++);
                continue;
            }
            --width;
            if (l != width) {
                planes_.MoveLane(width, l);
                std::swap(lanes[l], lanes[width]);
            }
            planes_.Resize(setup.rows, setup.cols, width);
        }
    }
}

std::optional<BatchFailure> BatchRunner::Run(const BatchSetup &setup, const std::vector<BatchRun> &runs,
                                             std::vector<BatchOutcome> &outcomes, double *requests)
{
    outcomes.assign(runs.size(), BatchOutcome{});
    // The chip of an earlier call may be of another size.
    simulation_.SetVariation(std::nullopt);
    chip_.reset();
    const std::size_t plane = std::size_t(setup.rows) * std::size_t(setup.cols);
    // A count of iterations the limit refuses, or none, is left to the
    // command's own checks.
    const bool countRuns = !setup.iterations || (*setup.iterations > 0 && *setup.iterations <= setup.maxIterations);
    const bool lanes = runs.size() > 1 && plane <= laneLimit_ && countRuns;
    std::size_t groups = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (!lanes) {
            if (auto failure = RunAlone(setup, runs, k, outcomes, requests))
                return failure;
            continue;
        }
        // Prepared here to know whether it can go into a lane, and again
        // when it runs alone.
        if (auto failure = Prepare(setup, runs[k])) {
            failure->run = k;
            return failure;
        }
        if (simulation_.Variation() || simulation_.Check()) {
            if (auto failure = RunAlone(setup, runs, k, outcomes, requests))
                return failure;
            continue;
        }
        std::size_t g = 0;
        while (g < groups && !(groups_[g].settings == runs[k].settings && groups_[g].summation == runs[k].summation))
            ++g;
        if (g == groups) {
            if (groups_.size() == groups)
                groups_.emplace_back();
            LaneGroup &group = groups_[groups++];
            group.settings = runs[k].settings;
            group.summation = runs[k].summation;
            group.start = simulation_.Record();
            group.runs.clear();
            group.requests.clear();
        }
        // Each run's request plane as prepared: in requests, where the run
        // leaves it, or kept with its group.
        const double *request = simulation_.Record().ReqPlane.data();
        groups_[g].runs.push_back(k);
        if (requests)
            std::memcpy(requests + k * plane, request, plane * sizeof(double));
        else
            groups_[g].requests.insert(groups_[g].requests.end(), request, request + plane);
    }
    for (std::size_t g = 0; g < groups; ++g)
        RunLanes(setup, runs, groups_[g], outcomes, requests);
    return std::nullopt;
}
