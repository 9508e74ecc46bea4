/*
 * Carries a list of runs through one reused Simulation and collects what each produced. For each
 * entry, Run has Prepare rebuild the starting state, lets the simulation iterate with a fresh
 * AnswerObserver attached, then turns the tracked winners into a BatchOutcome. Trouble splits two
 * ways: a run that cannot be made ends the call with a BatchFailure, while a parameter-check
 * refusal or an arithmetic error is stored as that run's text and the list goes on. chip_ mirrors
 * the settings of the chip held by the simulation, so the two have to change together.
 */
#include "BatchRuns.h"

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

std::optional<BatchFailure> BatchRunner::Run(const BatchSetup &setup, const std::vector<BatchRun> &runs,
                                             std::vector<BatchOutcome> &outcomes, double *requests)
{
    outcomes.assign(runs.size(), BatchOutcome{});
    // The chip of an earlier call may be of another size.
    simulation_.SetVariation(std::nullopt);
    // Cleared along with the simulation's chip, which also keeps Allocate from checking or
    // redrawing an old chip for the new size.
    chip_.reset();
    const std::size_t plane = std::size_t(setup.rows) * std::size_t(setup.cols);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (auto failure = Prepare(setup, runs[k])) {
            failure->run = k;
            return failure;
        }
        AnswerObserver answers(simulation_);
        const CommandResult result =
            setup.iterations ? simulation_.Iterate(*setup.iterations, &answers) : simulation_.Run(&answers);
        BatchOutcome &outcome = outcomes[k];
        // A count of -1 fails as Value; a count of 3000 under a limit of 2000 fails as Refused.
        if (result.refusal != Refusal::None && result.refusal != Refusal::Parameters) {
            const auto kind = result.refusal == Refusal::BadCount ? BatchFailure::Kind::Value
                                                                   : BatchFailure::Kind::Refused;
            return BatchFailure{kind, k, result.message};
        }
        outcome.iterations = simulation_.Iteration();
        outcome.converged = simulation_.Converged();
        const NetworkRecord &record = simulation_.Record();
        if (result.Ok()) {
            const AnswerTracker &tracker = answers.Tracker();
            Answer answer = AnswerOf(tracker.CurrentWinners(), record);
            outcome.outcome = tracker.Outcome(outcome.converged);
            outcome.winners = answer.winners;
            outcome.permutation = answer.permutation;
            outcome.requestSum = answer.requestSum;
            outcome.answerIteration = tracker.AnswerIteration();
            outcome.assignment = std::move(answer.assignment);
        } else {
            // The outcome field keeps its default, RunOutcome::Error, and the answer fields stay
            // at their defaults.
            outcome.error = result.message;
        }
        // Runs lie end to end: with 3 x 4 networks a plane is 12 doubles, so run 2 starts at
        // double 24. Runs that ended in an error are copied too.
        if (requests)
            std::memcpy(requests + k * plane, record.ReqPlane.data(), plane * sizeof(double));
    }
    return std::nullopt;
}
