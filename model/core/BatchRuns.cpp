#include "BatchRuns.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

BatchRunner::BatchRunner()
{
    // A sweep runs one simulation per processor already.
    simulation_.SetThreads(1);
}

std::optional<BatchFailure> BatchRunner::Prepare(const BatchSetup &setup, const BatchRun &run)
{
    // Allocate brings back everything a new network has, the chip aside:
    // it keeps the chip of an unchanged size, which is set again below.
    if (auto error = simulation_.Allocate(setup.rows, setup.cols)) {
        const auto kind = *error == kNoMemoryText ? BatchFailure::Kind::Memory : BatchFailure::Kind::Value;
        return BatchFailure{kind, 0, *error};
    }
    simulation_.SetSummation(run.summation);
    for (const BatchSetting &setting : setup.settings[run.settings]) {
        const ParameterChange change = setting.text ? simulation_.SetParameter(setting.info->name, *setting.text)
                                                    : simulation_.SetParameter(setting.info->name, setting.value);
        if (!change.Ok())
            return BatchFailure{BatchFailure::Kind::Value, 0, change.error};
    }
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
        chip_.reset();
    } else if (!chip_ || !(*chip_ == *wanted) || !simulation_.Variation()) {
        // Spot factors past their budget are memory refused, not a bad value.
        const bool overBudget = CheckChipSize(setup.rows, setup.cols, *wanted).has_value();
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
    chip_.reset();
    const std::size_t plane = std::size_t(setup.rows) * std::size_t(setup.cols);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (auto failure = Prepare(setup, runs[k])) {
            failure->run = k;
            return failure;
        }
        const CommandResult result =
            setup.iterations ? simulation_.Iterate(*setup.iterations) : simulation_.Run();
        BatchOutcome &outcome = outcomes[k];
        if (result.refusal != Refusal::None && result.refusal != Refusal::Parameters) {
            const auto kind = result.refusal == Refusal::BadCount ? BatchFailure::Kind::Value
                                                                   : BatchFailure::Kind::Refused;
            return BatchFailure{kind, k, result.message};
        }
        outcome.iterations = simulation_.Iteration();
        outcome.converged = simulation_.Converged();
        const NetworkRecord &record = simulation_.Record();
        if (result.Ok())
            ReadAnswer(record.OutPlane.data(), record.ReqPlane.data(), setup.rows, setup.cols, record.op_MinV,
                       record.op_MaxV, outcome);
        else
            outcome.error = result.message;
        if (requests)
            std::memcpy(requests + k * plane, record.ReqPlane.data(), plane * sizeof(double));
    }
    return std::nullopt;
}

void ReadAnswer(const double *output, const double *request, int rows, int cols, double opMinV, double opMaxV,
                BatchOutcome &outcome)
{
    std::vector<int> perCol(std::size_t(cols), 0);
    bool repeated = false;      // a row or a column with two winners or more
    int fullRows = 0;           // rows with exactly one winner
    int winners = 0;
    double sum = 0.0;           // added in row-major order, from 0
    for (int i = 0; i < rows; ++i) {
        int inRow = 0;
        for (int j = 0; j < cols; ++j) {
            const double v = output[std::size_t(i) * std::size_t(cols) + std::size_t(j)];
            // Distances to either end, not a comparison with a computed
            // midpoint: the midpoint can round to a level nearer one end. A
            // NaN is no winner.
            if (std::fabs(v - opMaxV) < std::fabs(v - opMinV)) {
                ++inRow;
                ++perCol[std::size_t(j)];
                sum += request[std::size_t(i) * std::size_t(cols) + std::size_t(j)];
            }
        }
        winners += inRow;
        repeated = repeated || inRow > 1;
        fullRows += inRow == 1;
    }
    int fullCols = 0;
    for (const int n : perCol) {
        repeated = repeated || n > 1;
        fullCols += n == 1;
    }
    outcome.winners = winners;
    outcome.permutation = !repeated && (rows <= cols ? fullRows == rows : fullCols == cols);
    outcome.requestSum = sum;
}
