// The simulation core that every front end drives: its commands, limits and
// refusals, the parameters by name, the test triangle and the log file,
// compared with the literal stages where the numbers matter.

#include "Literal.h"
#include "Scenario.h"
#include "Simulation.h"
#include "example_log.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

// Drives Simulation through its commands and compares what they leave behind with tables of
// expected values, the literal stages, or the stage functions run on a copied record. Such a copy
// is taken, and a second noise generator seeded alike, before the iterations start, since a later
// copy would already hold their results. Recorder collects what a command tells its observer, and
// Prepare gives equal starts for equal arguments. The log tests read files back as bytes through
// FileText, and FileSizeCap makes writes fall short.
std::string FileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records what a command tells its observer; optionally asks it to stop.
class Recorder : public SimulationObserver {
public:
    void CommandStarted() override { ++started; }
    void IterationDone(const IterationReport &report) override
    {
        // The report is stored before the callback runs, so the iteration in which a callback asks
        // for a stop is recorded as well.
        reports.push_back(report);
        if (onIteration)
            onIteration(report);
    }

    // Stays 0 when a command is refused, which is how the tests tell a refusal from a command that
    // started and ran no iteration.
    int started = 0;
    std::vector<IterationReport> reports;
    // May stay empty; it is called only when set.
    std::function<void(const IterationReport &)> onIteration;
};

// A simulation of rows x cols with the scenario's random requests and memory.
void Prepare(Simulation &simulation, int rows, int cols, std::uint32_t seed)
{
    // A failed ASSERT here leaves only this helper, not the test that called it. Allocate has to
    // come first, because the planes that Randomise fills get their size from it.
    ASSERT_EQ(simulation.Allocate(rows, cols), std::nullopt);
    scenario::Randomise(simulation.Record(), seed, 20.0);
    simulation.Seed(seed);
}

// ------------------------------------------------------------- construction

TEST(SimulationCore, AllocatesOnlySizesFromTwoTo4096)
{
    // The rows sit on both sides of each bound: 2 and 4096 are accepted in either dimension, 1 and
    // 4097 are not.
    struct Case {
        int rows, cols;
        bool accepted;
    } cases[] = {{2, 2, true},    {100, 100, true}, {3, 101, true}, {4096, 2, true}, {2, 4096, true},
                 {1, 8, false},   {8, 4097, false}, {0, 0, false},  {-5, 8, false}};
    for (const Case &c : cases) {
        Simulation simulation;
        const auto error = simulation.Allocate(c.rows, c.cols);
        EXPECT_EQ(!error, c.accepted) << c.rows << " x " << c.cols;
        if (error) {
            // The message must name the refused size, such as "8 x 4097", and the simulation must
            // stay without rows.
            EXPECT_NE(error->find(std::to_string(c.rows) + " x " + std::to_string(c.cols)), std::string::npos)
                << *error;
            EXPECT_EQ(simulation.Rows(), 0);
        }
    }
}

TEST(SimulationCore, StartsAsTheProgramAfterStartUp)
{
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(3, 5), std::nullopt);
    const NetworkRecord &r = simulation.Record();
    NetworkRecord defaults;
    LoadDefaults(defaults);
    // Each table entry reaches its field through a pointer to member, whole for integers and real
    // otherwise, so a parameter added to the table is compared here without a change to the test.
    for (const ParameterInfo &info : kParameters) {
        if (info.kind == ParameterKind::Integer)
            EXPECT_EQ(r.*info.whole, defaults.*info.whole) << info.name;
        else
            EXPECT_EQ(r.*info.real, defaults.*info.real) << info.name;
    }
    EXPECT_EQ(simulation.Rows(), 3);
    EXPECT_EQ(simulation.Cols(), 5);
    EXPECT_EQ(simulation.Iteration(), 0);
    EXPECT_FALSE(simulation.Converged());
    EXPECT_FALSE(simulation.LogOpen());
    for (const Plane *plane : {&r.OutPlane, &r.InPlane, &r.ReqPlane, &r.MemPlane}) {
        ASSERT_EQ(plane->size(), 15u);
        for (std::size_t n = 0; n < plane->size(); ++n)
            EXPECT_EQ(plane->data()[n], 0.0);
    }
}

// ------------------------------------------------------------ parameters

TEST(SimulationCore, SetsParametersByNameFromTextAndFromNumbers)
{
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(2, 2), std::nullopt);
    // The rows share one simulation and depend on their order: a refused row expects the value an
    // earlier row stored. After "1e3" is accepted, "1,5" is refused and nn_A must still be 1000.
    struct Case {
        const char *name;
        std::optional<std::string> text;   // else the number
        // As a number, a value for an integer parameter must be whole and fit 32 bits: 10.0 is
        // stored as 10, while 2.5 and 2147483648 are refused and -2147483648 just fits. As text,
        // "12.0" is refused although its value is whole.
        double number;
        const char *error;                 // "" when stored
        double stored;
    } cases[] = {
        {"nn_A", "1e3", 0, "", 1000.0},
        {"nn_A", "1,5", 0, "'1,5' is not a valid floating point value", 1000.0},
        {"op_Conv", std::nullopt, 0.25, "", 0.25},
        {"op_Conv", std::nullopt, std::numeric_limits<double>::infinity(), "op_Conv needs a finite number, not inf",
         0.25},
        {"op_Conv", std::nullopt, std::nan(""), "op_Conv needs a finite number, not nan", 0.25},
        {"op_Res", "12", 0, "", 12},
        {"op_Res", "12.0", 0, "'12.0' is not a valid integer value", 12},
        {"op_Res", std::nullopt, 10.0, "", 10},
        {"op_Res", std::nullopt, 2.5,
         "op_Res needs a whole number from -2147483648 to 2147483647, not 2.5", 10},
        {"op_Res", std::nullopt, 2147483648.0,
         "op_Res needs a whole number from -2147483648 to 2147483647, not 2147483648", 10},
        {"op_Res", std::nullopt, -2147483648.0, "", -2147483648.0},
        {"nn_Gain", "1", 0, "unknown parameter 'nn_Gain'", 0},
        {"nn_Gain", std::nullopt, 1, "unknown parameter 'nn_Gain'", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.text ? " text " + *c.text : " number"));
        // The text and the number go to different overloads of SetParameter, each with its own
        // error messages.
        const ParameterChange change =
            c.text ? simulation.SetParameter(c.name, *c.text) : simulation.SetParameter(c.name, c.number);
        EXPECT_EQ(change.error, c.error);
        EXPECT_FALSE(change.requestPlaneReset);
        if (FindParameter(c.name))
            EXPECT_EQ(simulation.Parameter(c.name), c.stored);
        else
            EXPECT_EQ(simulation.Parameter(c.name), std::nullopt);
    }
    // The list of values must follow the order of kParameters, since index k is used for both.
    const auto values = simulation.ParameterValues();
    for (std::size_t k = 0; k < kParameters.size(); ++k)
        EXPECT_EQ(values[k], simulation.Parameter(kParameters[k].name)) << kParameters[k].name;
}

// A new request limit puts every request at the new rq_Min; the same value
// again, another field, or a refused value leaves the requests alone.
TEST(SimulationCore, ChangedRequestLimitsResetTheRequestPlane)
{
    // The rows without a reset rely on the defaults rq_Min 0, rq_Max 10 and rq_Stages 11. "10.000"
    // shows that values are compared, not their text.
    struct Case {
        const char *name;
        const char *text;
        bool reset;
    } cases[] = {
        {"rq_Min", "2", true},    {"rq_Min", "0", false},   {"rq_Max", "20", true},
        {"rq_Max", "10.000", false}, {"rq_Stages", "5", true}, {"rq_Stages", "11", false},
        {"rq_Min", "x", false},   {"op_MinV", "2", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.text);
        Simulation simulation;
        ASSERT_EQ(simulation.Allocate(2, 3), std::nullopt);
        // 7.5 differs from each rq_Min used here, so a plane that was reset cannot be mistaken for
        // one left alone.
        simulation.FillRequest(7.5);
        EXPECT_EQ(simulation.SetParameter(c.name, c.text).requestPlaneReset, c.reset);
        // Read after the change, so the row that sets rq_Min to 2 expects 2, and the other rows
        // with a reset expect the default 0.
        const double expected = c.reset ? simulation.Record().rq_Min : 7.5;
        for (std::size_t n = 0; n < simulation.Record().ReqPlane.size(); ++n)
            EXPECT_EQ(simulation.Record().ReqPlane.data()[n], expected);
        // The number path follows the same rule.
        simulation.FillRequest(7.5);
        // At this point rq_Min is 0 or 2, depending on the row, so 4.0 is a real change in each of
        // them. Cell [1][2] is the last one of the 2 x 3 plane.
        EXPECT_TRUE(simulation.SetParameter("rq_Min", 4.0).requestPlaneReset);
        EXPECT_EQ(simulation.Record().ReqPlane[1][2], 4.0);
    }
}

// ----------------------------------------------------------- request plane

TEST(SimulationCore, TestTriangleFillsOnAndBelowTheDiagonal)
{
    // The oblong sizes catch swapped rows and columns: in 2 x 4 the last two columns are left
    // alone, in 4 x 2 the last two rows are filled completely.
    struct Case {
        int rows, cols;
    } cases[] = {{3, 3}, {2, 4}, {4, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        Simulation simulation;
        ASSERT_EQ(simulation.Allocate(c.rows, c.cols), std::nullopt);
        // Each cell gets a value made from its own position, so a survivor that moved would show.
        // In 2 x 4, cell (0,3) keeps 4, while cell (1,0) goes from 11 to 1.
        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.cols; ++j)
                ASSERT_TRUE(simulation.SetRequest(i, j, 10 * i + j + 1));
        simulation.ApplyTestTriangle();
        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.cols; ++j)
                EXPECT_EQ(simulation.Record().ReqPlane[i][j], j <= i ? 1.0 : 10.0 * i + j + 1) << i << "," << j;
    }
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(2, 2), std::nullopt);
    // Row 2 is one past the end of a 2 x 2 plane. An index outside the plane is answered with
    // false.
    EXPECT_FALSE(simulation.SetRequest(2, 0, 1.0));
    EXPECT_FALSE(simulation.SetRequest(0, -1, 1.0));
}

// --------------------------------------------------------------- commands

// Iterate(n) is Iterate Once n times, and both are the literal stages.
TEST(SimulationCore, IterateMatchesTheLiteralStagesAndIterateOnceRepeated)
{
    Simulation batch, single;
    Prepare(batch, 7, 5, 11);
    Prepare(single, 7, 5, 11);
    // The copy is taken after Prepare and before the first iteration, and the generator below gets
    // the same seed 11, so the literal stages start from the same planes and draw the same noise.
    NetworkRecord oracle = batch.Record();
    NoiseGenerator noise(11);
    int iteration = 0;
    bool converged = false;

    Recorder recorder;
    const CommandResult result = batch.Iterate(12, &recorder);
    ASSERT_TRUE(result.Ok()) << result.message;
    EXPECT_EQ(result.iterations, 12);
    EXPECT_EQ(recorder.started, 1);
    ASSERT_EQ(recorder.reports.size(), 12u);
    for (int k = 0; k < 12; ++k) {
        ASSERT_TRUE(single.Iterate(1).Ok());
        // If the call left this at -1, the cast below would turn it into a huge number that no
        // count of neurons matches.
        int settled = -1;
        literal::Iterate(oracle, iteration, converged, noise, nullptr, &settled);
        const IterationReport &report = recorder.reports[std::size_t(k)];
        EXPECT_EQ(report.iteration, k + 1);
        EXPECT_EQ(report.last, k == 11);
        EXPECT_EQ(report.settled, std::size_t(settled)) << "iteration " << k + 1;
    }
    EXPECT_EQ(scenario::RecordDifference(batch.Record(), oracle), "");
    EXPECT_EQ(scenario::RecordDifference(single.Record(), oracle), "");
    EXPECT_EQ(batch.Iteration(), 12);
    EXPECT_EQ(single.Iteration(), 12);
    EXPECT_EQ(batch.Converged(), converged);
    // Equal planes alone would not show an extra draw at the end; equal generator states show that
    // further iterations would go on with the same noise.
    EXPECT_EQ(batch.NoiseState(), noise.State());
}

// The iteration limit: Iterate(n) is refused when Iteration + n passes
// 2000, and a refusal changes nothing and starts nothing.
TEST(SimulationCore, IterateIsRefusedPastTheLimit)
{
    // The sum may reach 2000 but not pass it: 1990 + 10 is accepted, 1991 + 10 = 2001 is refused.
    // A negative count is refused with a message of its own, even far below the limit.
    struct Case {
        int before, count;
        bool refused;
    } cases[] = {{1990, 10, false}, {1991, 10, true}, {1991, 1, false}, {1999, 1, false},
                 {2000, 1, true},   {0, 2000, false}, {0, 2001, true},  {5, -1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " + " << c.count);
        Simulation simulation;
        ASSERT_EQ(simulation.Allocate(2, 2), std::nullopt);
        // Writing the counter directly puts the simulation near the limit without running the
        // iterations before it.
        simulation.State().Iteration = c.before;
        // Taken after the counter is set, to show that a refusal leaves the record as it was.
        const NetworkRecord before = simulation.Record();
        Recorder recorder;
        const CommandResult result = simulation.Iterate(c.count, &recorder);
        EXPECT_EQ(result.Refused(), c.refused);
        if (c.refused) {
            EXPECT_EQ(result.message, c.count < 0 ? "The number of iterations cannot be negative."
                                                  : "Maximum number of iterations would be exceeded.");
            EXPECT_EQ(simulation.Iteration(), c.before);
            EXPECT_EQ(recorder.started, 0);
            EXPECT_EQ(scenario::RecordDifference(simulation.Record(), before), "");
        } else {
            EXPECT_EQ(simulation.Iteration(), c.before + c.count);
            // An accepted command reports the limit only when it lands exactly on 2000, so 1991 +
            // 1 does not.
            EXPECT_EQ(result.atLimit, c.before + c.count == 2000);
        }
    }
}

TEST(SimulationCore, RunStopsWhenConvergedAndIsThenRefused)
{
    // Every request 0: every neuron settles from the first iteration, and
    // Converged needs an iteration past nn_MinIter = 5.
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(8, 8), std::nullopt);
    Recorder recorder;
    CommandResult result = simulation.Run(&recorder);
    ASSERT_TRUE(result.Ok()) << result.message;
    EXPECT_EQ(result.iterations, 6);
    EXPECT_EQ(simulation.Iteration(), 6);
    EXPECT_TRUE(simulation.Converged());
    EXPECT_FALSE(result.atLimit);
    ASSERT_EQ(recorder.reports.size(), 6u);
    for (const IterationReport &report : recorder.reports) {
        // All 8 x 8 = 64 neurons count as settled, even in the iterations that are too early for
        // convergence.
        EXPECT_EQ(report.settled, 64u);
        EXPECT_EQ(report.converged, report.iteration == 6);
        EXPECT_EQ(report.last, report.iteration == 6);
    }

    // The same recorder is passed again, so its start count staying at 1 below proves that the
    // refused Run never announced itself.
    result = simulation.Run(&recorder);
    EXPECT_EQ(result.refusal, Refusal::Converged);
    EXPECT_EQ(result.message, "Network has been run and has converged.\nPlease use 'Reset Network' to continue.");
    EXPECT_EQ(recorder.started, 1);
    // Iterate does not look at Converged.
    EXPECT_TRUE(simulation.Iterate(10).Ok());
    // The 6 iterations of the run plus 10 more: the counter goes on from where convergence left
    // it.
    EXPECT_EQ(simulation.Iteration(), 16);
}

// A network that never converges runs to 2000; Run at the limit then starts
// but runs no iteration.
TEST(SimulationCore, RunEndsAtTheLimit)
{
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(2, 2), std::nullopt);
    // Convergence needs an iteration past nn_MinIter, and 5000 lies beyond the limit of 2000, so
    // only the limit can end this run.
    ASSERT_TRUE(simulation.SetParameter("nn_MinIter", "5000").Ok());
    CommandResult result = simulation.Run();
    ASSERT_TRUE(result.Ok());
    EXPECT_EQ(result.iterations, 2000);
    EXPECT_TRUE(result.atLimit);
    EXPECT_FALSE(simulation.Converged());

    Recorder recorder;
    result = simulation.Run(&recorder);
    // Being at the limit is no refusal for Run, unlike Iterate(1) at 2000: the result is Ok with
    // no iterations and atLimit set.
    EXPECT_TRUE(result.Ok());
    EXPECT_EQ(result.iterations, 0);
    EXPECT_TRUE(result.atLimit);
    EXPECT_EQ(recorder.started, 1);
    EXPECT_TRUE(recorder.reports.empty());
}

TEST(SimulationCore, RefusedParametersChangeNothing)
{
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(3, 3), std::nullopt);
    // Zero is a whole number in range, so SetParameter stores it. Whether the parameters can be
    // used is decided separately, by Check and at the start of a command.
    ASSERT_TRUE(simulation.SetParameter("op_Res", 0.0).Ok());
    const std::optional<std::string> refusal = simulation.Check();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal, CheckParameters(simulation.Record()));
    // Both commands must refuse with exactly the text that Check returned, before the observer
    // hears of a start.
    for (bool run : {false, true}) {
        Recorder recorder;
        const CommandResult result = run ? simulation.Run(&recorder) : simulation.Iterate(1, &recorder);
        EXPECT_EQ(result.refusal, Refusal::Parameters);
        EXPECT_EQ(result.message, *refusal);
        EXPECT_EQ(recorder.started, 0);
        EXPECT_EQ(simulation.Iteration(), 0);
    }
}

// An arithmetic error ends the command after the iteration it happened in,
// with Iteration already advanced and the planes as far as the failing
// stage left them: as the stages themselves do it. The observer hears of it
// as the last iteration.
TEST(SimulationCore, FloatingPointErrorEndsTheCommand)
{
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        for (bool run : {false, true}) {
            SCOPED_TRACE(testing::Message() << (run ? "Run" : "Iterate 10") << ", seed " << seed);
            Simulation simulation;
            ASSERT_EQ(simulation.Allocate(4, 4), std::nullopt);
            ASSERT_TRUE(simulation.SetParameter("nn_A", 1e308).Ok());
            simulation.FillRequest(10.0);
            simulation.Seed(seed);

            // These copies stand for the simulation just before the command: parameters, requests
            // and seed are already in place. Copying earlier would miss some of them.
            NetworkRecord record = simulation.Record();
            RunState state;
            NoiseGenerator noise(seed);
            StageResult stage;
            // Steps the stage functions until one reports an error, which leaves in record and
            // state what the command must reproduce. The bound of 10 keeps the loop finite, and
            // the ASSERT after it makes sure the overflow really came within the 10 iterations
            // that Iterate is given.
            while (stage.error == FpError::None && state.Iteration < 10)
                stage = Iterate(record, state, noise);
            ASSERT_EQ(stage.error, FpError::Overflow);

            Recorder recorder;
            const CommandResult result = run ? simulation.Run(&recorder) : simulation.Iterate(10, &recorder);
            EXPECT_EQ(result.error, FpError::Overflow);
            EXPECT_EQ(result.message, "Floating point overflow");
            EXPECT_EQ(result.iterations, state.Iteration);
            EXPECT_EQ(simulation.Iteration(), state.Iteration);
            EXPECT_EQ(scenario::RecordDifference(simulation.Record(), record), "");
            // The failing iteration counts: an overflow in iteration k gives k reports, and only
            // report k carries the error and the last flag.
            ASSERT_EQ(recorder.reports.size(), std::size_t(state.Iteration));
            for (const IterationReport &report : recorder.reports) {
                const bool failing = report.iteration == state.Iteration;
                EXPECT_EQ(report.error, failing ? FpError::Overflow : FpError::None);
                EXPECT_EQ(report.last, failing);
            }
        }
    }
}

TEST(SimulationCore, StopRequestEndsTheCommandAfterTheIteration)
{
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(3, 3), std::nullopt);
    // Keeps the run from converging, so that only the stop request can end it at iteration 4.
    ASSERT_TRUE(simulation.SetParameter("nn_MinIter", "5000").Ok());
    Recorder recorder;
    // The request comes from inside the observer call, while Run is still working. Iteration 4 is
    // already complete then, and no fifth one may start.
    recorder.onIteration = [&](const IterationReport &report) {
        if (report.iteration == 4)
            simulation.RequestStop();
    };
    CommandResult result = simulation.Run(&recorder);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.iterations, 4);
    EXPECT_EQ(simulation.Iteration(), 4);
    // A request left over from an ended command does not stop the next one.
    simulation.RequestStop();
    result = simulation.Iterate(3);
    EXPECT_FALSE(result.stopped);
    // The 4 iterations before the stop plus the full 3 of this command.
    EXPECT_EQ(simulation.Iteration(), 7);
}

TEST(SimulationCore, ResetKeepsTheRequestsAndClosesTheLog)
{
    TempDir directory("core-test");
    ASSERT_TRUE(directory.Valid());
    Simulation simulation;
    Prepare(simulation, 4, 3, 5);
    // With minimums other than zero, the planes after Reset show where their values come from:
    // OutPlane takes op_MinV, InPlane takes ip_MinV, and MemPlane goes to 0.
    ASSERT_TRUE(simulation.SetParameter("op_MinV", "0.5").Ok());
    ASSERT_TRUE(simulation.SetParameter("ip_MinV", "0.25").Ok());
    // A copy, not a reference, because it has to hold the requests from before the run and the
    // reset.
    const Plane requests = simulation.Record().ReqPlane;
    ASSERT_EQ(simulation.OpenLogInDirectory(directory.path()).status, LogOpenResult::Status::Opened);
    ASSERT_TRUE(simulation.Run().Ok());

    EXPECT_EQ(simulation.Reset(), LogCloseResult::Closed);
    EXPECT_EQ(simulation.Iteration(), 0);
    EXPECT_FALSE(simulation.Converged());
    EXPECT_FALSE(simulation.LogOpen());
    const NetworkRecord &r = simulation.Record();
    EXPECT_EQ(scenario::PlaneDifference("ReqPlane", r.ReqPlane, requests), "");
    for (std::size_t n = 0; n < r.OutPlane.size(); ++n) {
        EXPECT_EQ(r.OutPlane.data()[n], 0.5);
        EXPECT_EQ(r.InPlane.data()[n], 0.25);
        EXPECT_EQ(r.MemPlane.data()[n], 0.0);
    }
    // The first Reset closed the log, so a second one finds none to close.
    EXPECT_EQ(simulation.Reset(), LogCloseResult::NoneOpen);
}

// ------------------------------------------------------------------ log file

// The log of a run: the documented start, then each iteration's line as the
// literal stages write it.
TEST(SimulationCore, LogHoldsTheStartAndEveryIterationLine)
{
    TempDir directory("core-test");
    ASSERT_TRUE(directory.Valid());
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(2, 2), std::nullopt);
    const LogOpenResult log = simulation.OpenLogInDirectory(directory.path());
    ASSERT_EQ(log.status, LogOpenResult::Status::Opened);
    EXPECT_EQ(log.name, "Kvor0000.out");
    // The start of the log must be readable in the file as soon as it is opened, before any
    // iteration.
    EXPECT_EQ(FileText(directory.Path("Kvor0000.out")), kDefaultTwoByTwoLogStart);

    // The planes are changed only after the log was opened, so its start still describes the
    // default network.
    scenario::Randomise(simulation.Record(), 3, 30.0);
    simulation.Seed(3);
    NetworkRecord oracle = simulation.Record();
    NoiseGenerator noise(3);
    int iteration = 0;
    bool converged = false;
    std::string expected = kDefaultTwoByTwoLogStart, line;
    // Two commands, 3 and 10 iterations, are checked against 13 literal iterations in a row: a new
    // command must add its lines without repeating the start.
    ASSERT_TRUE(simulation.Iterate(3).Ok());
    ASSERT_TRUE(simulation.Iterate(10).Ok());
    for (int k = 0; k < 13; ++k) {
        literal::Iterate(oracle, iteration, converged, noise, &line);
        expected += line;
    }
    EXPECT_EQ(FileText(directory.Path("Kvor0000.out")), expected);

    // The next simulation takes the lowest free number.
    ASSERT_TRUE(std::filesystem::remove(directory.Path("Kvor0000.out")));
    std::ofstream(directory.Path("Kvor0001.out")) << "taken";
    // Reset closes the log so that another can be opened. Number 0 is free again after the removal
    // and is taken first; with 0 and 1 both present, the next log gets 2.
    EXPECT_EQ(simulation.Reset(), LogCloseResult::Closed);
    EXPECT_EQ(simulation.OpenLogInDirectory(directory.path()).name, "Kvor0000.out");
    simulation.Reset();
    EXPECT_EQ(simulation.OpenLogInDirectory(directory.path()).name, "Kvor0002.out");
    // The file that already had number 1 must be passed over, not overwritten.
    EXPECT_EQ(FileText(directory.Path("Kvor0001.out")), "taken");
}

TEST(SimulationCore, NamedLogIsCreatedExclusively)
{
    TempDir directory("core-test");
    ASSERT_TRUE(directory.Valid());
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(2, 2), std::nullopt);

    const std::string path = directory.Path("run.log");
    LogOpenResult log = simulation.OpenLog(path);
    ASSERT_EQ(log.status, LogOpenResult::Status::Opened);
    EXPECT_EQ(log.name, path);
    EXPECT_EQ(simulation.CloseLog(), LogCloseResult::Closed);
    EXPECT_EQ(FileText(path), kDefaultTwoByTwoLogStart);

    struct Case {
        // The first row names the log written above, which must not be opened again; the second
        // names a directory that does not exist. The system's error number is passed on in the
        // result.
        std::string path;
        LogOpenResult::Status status;
        int error;
    } cases[] = {
        {path, LogOpenResult::Status::Exists, EEXIST},
        {directory.Path("missing/run.log"), LogOpenResult::Status::CreateFailed, ENOENT},
    };
    for (const Case &c : cases) {
        log = simulation.OpenLog(c.path);
        EXPECT_EQ(log.status, c.status) << c.path;
        EXPECT_EQ(log.error, c.error) << c.path;
        EXPECT_FALSE(log.IsOpen());
        EXPECT_FALSE(simulation.LogOpen());
    }
    // The refused attempt must not have emptied or extended the existing file.
    EXPECT_EQ(FileText(path), kDefaultTwoByTwoLogStart);
    EXPECT_EQ(simulation.OpenLogInDirectory(directory.Path("missing")).status,
              LogOpenResult::Status::CreateFailed);
}

// Caps the size of every file the process writes, as a full disk would.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process when a write passes the limit. With the signal
        // ignored, the write falls short or fails with an error instead, which is the case under
        // test.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit cap = saved_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without special rights.
        cap.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap()
    {
        // The limit is restored before the handler; in the other order, a write in between could
        // still meet the cap and end the process.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

// A write that falls short is reported once: the log stops there, keeping
// what reached the file, and the command goes on with every iteration.
TEST(SimulationCore, FailedLogWritesAreReportedAndTheCommandGoesOn)
{
    TempDir directory("core-test");
    ASSERT_TRUE(directory.Valid());
    const std::size_t header = std::string(kDefaultTwoByTwoLogStart).size();
    {
        Simulation simulation;
        ASSERT_EQ(simulation.Allocate(2, 2), std::nullopt);
        // One byte too few for the start of the log, so opening it creates the file but cannot
        // finish writing.
        FileSizeCap cap(rlim_t(header - 1));
        const LogOpenResult log = simulation.OpenLogInDirectory(directory.path());
        EXPECT_EQ(log.status, LogOpenResult::Status::WriteFailed);
        EXPECT_FALSE(simulation.LogOpen());
        // The log is no longer open after the failed start, so the iterations have nothing to
        // write and report no failure.
        EXPECT_EQ(simulation.Iterate(2).logWriteFailed, false);   // nothing more is written
        EXPECT_EQ(FileText(directory.Path(log.name)).size(), header - 1);
    }
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(2, 2), std::nullopt);
    ASSERT_EQ(simulation.OpenLog(directory.Path("run.log")).status, LogOpenResult::Status::Opened);
    Recorder recorder;
    CommandResult result;
    {
        // Set only after the log start is in the file, leaving room for 10 more bytes. The first
        // iteration's line is longer than that, so its write is the one that falls short.
        FileSizeCap cap(rlim_t(header + 10));
        result = simulation.Iterate(3, &recorder);
    }
    EXPECT_TRUE(result.Ok());
    EXPECT_TRUE(result.logWriteFailed);
    EXPECT_EQ(result.iterations, 3);
    ASSERT_EQ(recorder.reports.size(), 3u);
    // Only the report of iteration 1 carries the failure, while the command's result keeps it to
    // the end.
    for (const IterationReport &report : recorder.reports)
        EXPECT_EQ(report.logWriteFailed, report.iteration == 1) << report.iteration;
    EXPECT_FALSE(simulation.LogOpen());
    // The 10 bytes of the cut line stay in the file.
    EXPECT_EQ(FileText(directory.Path("run.log")).size(), header + 10);
}


// Processor time of the process's threads other than the calling one.
double OtherThreadsSeconds()
{
    timespec process{}, thread{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread);
    // Seconds and nanoseconds are subtracted separately, and the nanosecond part may be negative:
    // 2 s 100 ns less 1 s 300 ns gives 1 - 0.0000002 s.
    return double(process.tv_sec - thread.tv_sec) + 1e-9 * double(process.tv_nsec - thread.tv_nsec);
}

// With a log file open, a 50 x 50 iteration (either mode) stays on the
// calling thread, and the worker must not be woken to poll for jobs that do
// not come: iterations tens of microseconds apart would keep it busy all
// the time.
TEST(SimulationCore, LoggedRunsLeaveTheWorkerAsleep)
{
    for (Summation summation : {Summation::Ordered, Summation::Exact}) {
        SCOPED_TRACE(SummationName(summation));
        TempDir directory("core-test");
        ASSERT_TRUE(directory.Valid());
        Simulation simulation;
        Prepare(simulation, 50, 50, 9);
        // Two threads means the calling one and a single worker.
        ASSERT_TRUE(simulation.SetThreads(2));
        simulation.SetSummation(summation);
        // 300 ms of iterations can pass 2000 on a quiet machine.
        ASSERT_TRUE(simulation.SetIterationLimit(kMaxIterationLimit));
        ASSERT_EQ(simulation.OpenLogInDirectory(directory.path()).status, LogOpenResult::Status::Opened);
        ASSERT_TRUE(simulation.Iterate(20).Ok());   // the worker started, if it will be
        // Measured after the first 20 iterations, so the cost of starting a worker does not count.
        const double before = OtherThreadsSeconds();
        const auto start = std::chrono::steady_clock::now();
        do
            ASSERT_TRUE(simulation.Iterate(50).Ok());
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Over 300 ms the other threads may use up to about 30 ms. A worker that kept polling
        // would use close to the whole time, so the margin allows for noise without hiding it.
        EXPECT_LT(OtherThreadsSeconds() - before, 0.1 * wall);
    }
}

} // namespace
