// Run control: the iteration limit, convergence, the locked controls, Reset
// Network, refused parameters, arithmetic errors, and the cost of the status
// bar during a long run.

#include "ui_main_fixture.hpp"
#include "sanitizer.hpp"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace {

const std::string kWouldExceed = "Maximum number of iterations would be exceeded.";
const std::string kReached = "Maximum number of iterations reached.";
const std::string kConverged = "Network has been run and has converged.\nPlease use 'Reset Network' to continue.";

bool AnyLogFile()
{
    for (const auto &entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().rfind("Kvor", 0) == 0)
            return true;
    return false;
}

class RunControlTest : public MainWindowTest {
protected:
    // A network that never settles: no output lies within a negative margin.
    void NeverConverge() { Record().op_Conv = -1.0; }

    // The six controls of a simulation, as (enabled or shown) flags in order:
    // test triangle, setup OK, setup notice shown, setup defaults shown,
    // log check box, reset.
    std::vector<bool> Controls() const
    {
        TSetupBox *setup = ctx.SetupBox;
        return {main->LowerTriang->isEnabled(), setup->OKBtn->isEnabled(), !setup->NoAlter->isHidden(),
                !setup->Default->isHidden(),    main->LogCheckBox->isEnabled(), main->ResetAll->isEnabled()};
    }
    const std::vector<bool> kIdle{true, true, false, true, true, false};
    const std::vector<bool> kActive{false, false, true, false, false, true};
};

struct LimitCase {
    const char *name;
    void (TMain::*command)();
    int before;
    int after;
    std::string message;   // empty: none
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << '"' << c.name << '"'; }

class IterationLimit : public RunControlTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(IterationLimit, CommandsStopAtTwoThousand)
{
    const LimitCase c = GetParam();
    ASSERT_TRUE(StartUp(2, 2));
    NeverConverge();
    main->Sim.State().Iteration = c.before;
    main->SetStatusText(0, "untouched 0");
    main->SetStatusText(2, "untouched 2");
    (main.get()->*c.command)();
    EXPECT_EQ(main->Sim.Iteration(), c.after);
    if (c.message.empty()) {
        EXPECT_TRUE(messages.empty());
    } else {
        ASSERT_EQ(MessageTexts(), std::vector<std::string>{c.message});
        EXPECT_EQ(messages[0].icon, MessageIcon::None);
        EXPECT_EQ(messages[0].title, "Neural Network V2.0");
    }
    const bool refused = c.message == kWouldExceed;
    EXPECT_EQ(main->StatusText(0), refused ? "untouched 0" : "Iteration: " + QString::number(c.after));
    EXPECT_EQ(main->StatusText(2), refused ? "untouched 2" : "Complete.");
    EXPECT_EQ(Controls(), refused ? kIdle : kActive);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, IterationLimit,
    testing::Values(LimitCase{"OnceAt2000", &TMain::IterateClick, 2000, 2000, kWouldExceed},
                    LimitCase{"OnceAt1999", &TMain::IterateClick, 1999, 2000, ""},
                    LimitCase{"OnceAt1991", &TMain::IterateClick, 1991, 1992, ""},
                    LimitCase{"TenAt1990", &TMain::Iterate10Click, 1990, 2000, ""},
                    LimitCase{"TenAt1991", &TMain::Iterate10Click, 1991, 1991, kWouldExceed},
                    LimitCase{"RunAt1995", &TMain::RunClick, 1995, 2000, kReached},
                    LimitCase{"RunAt2000", &TMain::RunClick, 2000, 2000, kReached}),
    [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

TEST_F(RunControlTest, RunThatNeverConvergesRedrawsThenReportsTheLimit)
{
    ASSERT_TRUE(StartUp(3, 2));
    NeverConverge();
    main->OutputPlaneClick();
    QString panel0AtMessage, panel2AtMessage, cellAtMessage;
    ctx.messageHook = [&](const ShownMessage &m) {
        messages.push_back(m);
        panel0AtMessage = main->StatusText(0);
        panel2AtMessage = main->StatusText(2);
        cellAtMessage = main->CellText(3, 2);
    };
    Record().OutPlane[2][1] = 123.0;   // overwritten by the run, then redrawn
    main->RunClick();
    EXPECT_EQ(main->Sim.Iteration(), 2000);
    EXPECT_FALSE(main->Sim.Converged());
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kReached});
    EXPECT_EQ(panel0AtMessage, "Iteration: 2000");
    EXPECT_EQ(panel2AtMessage, "Complete.");
    EXPECT_NE(cellAtMessage, "123.000");
    EXPECT_EQ(cellAtMessage, main->CellText(3, 2));
    EXPECT_EQ(main->StatusText(2), "Complete.");

    messages.clear();
    main->RunClick();
    EXPECT_EQ(main->Sim.Iteration(), 2000);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kReached});
}

TEST_F(RunControlTest, DefaultNetworkConvergesInIterationSixAndRunIsThenRefused)
{
    ASSERT_TRUE(StartUp(8, 8));
    main->RunClick();
    EXPECT_EQ(main->Sim.Iteration(), 6);
    EXPECT_TRUE(main->Sim.Converged());
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(main->StatusText(0), "Iteration: 6");

    main->SetStatusText(2, "untouched");
    main->RunClick();
    ASSERT_EQ(MessageTexts(), std::vector<std::string>{kConverged});
    EXPECT_EQ(messages[0].icon, MessageIcon::Information);
    EXPECT_EQ(main->Sim.Iteration(), 6);
    EXPECT_EQ(main->StatusText(2), "untouched");

    // One step at a time and ten at a time still go on; the flag stays.
    main->IterateClick();
    EXPECT_EQ(main->Sim.Iteration(), 7);
    main->Iterate10Click();
    EXPECT_EQ(main->Sim.Iteration(), 17);
    EXPECT_TRUE(main->Sim.Converged());
}

TEST_F(RunControlTest, TenIterationsRunToTheEndEvenWhenTheNetworkConverges)
{
    ASSERT_TRUE(StartUp(4, 4));
    main->Iterate10Click();
    EXPECT_EQ(main->Sim.Iteration(), 10);
    EXPECT_TRUE(main->Sim.Converged());
    EXPECT_EQ(main->StatusText(0), "Iteration: 10");
    main->RunClick();
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kConverged});
    EXPECT_EQ(main->Sim.Iteration(), 10);
}

TEST_F(RunControlTest, SimulationLocksSixControlsUntilResetNetwork)
{
    ASSERT_TRUE(StartUp(2, 2));
    EXPECT_EQ(Controls(), kIdle);
    main->IterateClick();
    EXPECT_EQ(Controls(), kActive);
    main->Iterate10Click();
    EXPECT_EQ(Controls(), kActive);
    main->ResetAllClick();
    EXPECT_EQ(Controls(), kIdle);
    main->RunClick();
    EXPECT_EQ(Controls(), kActive);
    main->ResetAllClick();
    EXPECT_EQ(Controls(), kIdle);
}

TEST_F(RunControlTest, ResetNetworkKeepsTheRequestPlaneAndRestartsTheRest)
{
    ASSERT_TRUE(StartUp(3, 3));
    NetworkRecord &r = Record();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.ReqPlane[i][j] = i * 3 + j;
    main->Iterate10Click();
    main->MemoryPlaneClick();
    ASSERT_NE(r.MemPlane[1][1], 0.0);
    // The starting values follow the parameters in force at the reset.
    r.op_MinV = 0.5;
    r.ip_MinV = 0.25;
    main->ResetAllClick();

    EXPECT_EQ(main->Sim.Iteration(), 0);
    EXPECT_FALSE(main->Sim.Converged());
    EXPECT_FALSE(main->Sim.LogOpen());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(r.ReqPlane[i][j], i * 3 + j);
            EXPECT_EQ(r.OutPlane[i][j], 0.5);
            EXPECT_EQ(r.InPlane[i][j], 0.25);
            EXPECT_EQ(r.MemPlane[i][j], 0.0);
        }
    EXPECT_EQ(main->ShownPlane, 2);
    EXPECT_EQ(main->CellText(2, 2), "0.000");
    EXPECT_EQ(main->StatusText(0), "Iteration: 0");
    EXPECT_EQ(main->StatusText(1), "No file open.");
    EXPECT_EQ(main->StatusText(2), "Complete.");
    EXPECT_TRUE(messages.empty());
}

// A record the iteration cannot work with is refused before anything moves.
TEST_F(RunControlTest, RefusedParametersChangeNothing)
{
    ASSERT_TRUE(StartUp(2, 2));
    Record().op_Res = 0;
    const std::string refusal = CheckParameters(Record()).value_or("");
    ASSERT_FALSE(refusal.empty());
    for (void (TMain::*command)() : {&TMain::IterateClick, &TMain::Iterate10Click, &TMain::RunClick}) {
        messages.clear();
        (main.get()->*command)();
        ASSERT_EQ(MessageTexts(), std::vector<std::string>{refusal});
        EXPECT_EQ(messages[0].icon, MessageIcon::Warning);
        EXPECT_EQ(main->Sim.Iteration(), 0);
        EXPECT_EQ(Controls(), kIdle);
        EXPECT_EQ(main->StatusText(0), "Iteration: 0");
        EXPECT_EQ(main->StatusText(1), "No file open.");
        EXPECT_EQ(main->StatusText(2), "Complete.");
        EXPECT_FALSE(AnyLogFile());
    }
}

// An arithmetic error ends the command through the general error report;
// what the iteration did stays done and the grid is not redrawn.
class ArithmeticError : public RunControlTest, public testing::WithParamInterface<void (TMain::*)()> {};

TEST_P(ArithmeticError, EndsTheCommandAfterTheFailingIteration)
{
    ASSERT_TRUE(StartUp(2, 2));
    Record().nn_dt = 1e308;
    Record().nn_Tlpf = 1e-308;   // the filter rate overflows
    (main.get()->*GetParam())();
    ASSERT_EQ(MessageTexts(), std::vector<std::string>{"Floating point overflow."});
    EXPECT_EQ(messages[0].title, "Neural Network");
    EXPECT_EQ(messages[0].icon, MessageIcon::Error);
    EXPECT_EQ(main->Sim.Iteration(), 1);
    EXPECT_EQ(Controls(), kActive);
    // The iteration that failed ran and was logged; the status says so.
    EXPECT_EQ(main->StatusText(2), "Stopped on an error: Floating point overflow.");
    EXPECT_EQ(main->StatusText(0), "Iteration: 1");
}

INSTANTIATE_TEST_SUITE_P(Commands, ArithmeticError,
                         testing::Values(&TMain::IterateClick, &TMain::Iterate10Click, &TMain::RunClick),
                         [](const testing::TestParamInfo<void (TMain::*)()> &info) {
                             return std::string(info.index == 0 ? "IterateOnce"
                                                : info.index == 1 ? "Iterate10x"
                                                                  : "Run");
                         });

// A close request (the window's close button) while a command runs ends
// the command after its current iteration and then the program, whichever
// way the command would have ended: no box is left to answer, and the log
// file holds every iteration done and is closed.
TEST_F(RunControlTest, CloseRequestDuringACommandEndsTheProgramAfterIt)
{
    const struct {
        const char *name;
        void (TMain::*command)();
        std::function<void(NetworkRecord &)> prepare;
        int iterations;
    } cases[] = {
        // Would run to the limit and show "Maximum number of iterations reached.".
        {"Run", &TMain::RunClick, [](NetworkRecord &r) { r.op_Conv = -1.0; }, 1},
        {"Iterate10x", &TMain::Iterate10Click, [](NetworkRecord &) {}, 1},
        // Would end with the error report.
        {"RunWithError", &TMain::RunClick,
         [](NetworkRecord &r) {
             r.nn_dt = 1e308;
             r.nn_Tlpf = 1e-308;
         },
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        messages.clear();
        ASSERT_TRUE(StartUp(2, 2));
        c.prepare(Record());
        main->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get()));
        bool closeSeenDuringCommand = false;
        // Delivered by the window system while the command runs.
        QTimer::singleShot(0, main.get(), [&] {
            closeSeenDuringCommand = main->ResetAll->isEnabled();
            main->close();
        });
        (main.get()->*c.command)();
        EXPECT_TRUE(closeSeenDuringCommand);
        EXPECT_FALSE(main->isVisible());
        EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages[0].text);
        EXPECT_EQ(main->Sim.Iteration(), c.iterations);
        EXPECT_EQ(main->StatusText(1), "No file open.");
        // Header, request line and one line per iteration, all on disk.
        std::FILE *file = std::fopen("Kvor0000.out", "rb");
        ASSERT_NE(file, nullptr);
        int lines = 0;
        for (int ch; (ch = std::fgetc(file)) != EOF;)
            lines += ch == '\n';
        std::fclose(file);
        EXPECT_EQ(lines, 14 + c.iterations);
        std::filesystem::remove("Kvor0000.out");
    }
}

// While a command runs, the window takes the events that arrive (a close
// request, a timer's click); none of them may start anything inside it. Ten
// iterations run alone, whatever handler a timer reaches after the first.
TEST_F(RunControlTest, HandlersCalledDuringACommandDoNothing)
{
    const struct {
        const char *name;
        void (TMain::*handler)();
    } cases[] = {
        {"IterateOnce", &TMain::IterateClick},   {"Iterate10x", &TMain::Iterate10Click},
        {"Run", &TMain::RunClick},               {"ResetNetwork", &TMain::ResetAllClick},
        {"TestTriangle", &TMain::LowerTriangClick}, {"Setup", &TMain::SetupButtonClick},
        {"EditValue", &TMain::StateGridDblClick}, {"OutputPlane", &TMain::OutputPlaneClick},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        messages.clear();
        ASSERT_TRUE(StartUp(2, 2));
        Record().ReqPlane[0][0] = 10.0;   // Test Triangle would copy it below
        QWidget *dialogSeen = nullptr;
        bool calledDuringCommand = false;
        QTimer::singleShot(0, main.get(), [&] {
            calledDuringCommand = main->ResetAll->isEnabled();
            // A dialog that opens anyway is closed again, so the test goes on.
            QTimer::singleShot(0, [&] {
                dialogSeen = QApplication::activeModalWidget();
                if (dialogSeen)
                    dialogSeen->close();
            });
            (main.get()->*c.handler)();
        });
        main->Iterate10Click();
        QTest::qWait(1);   // the dialog check, had it not come yet
        EXPECT_TRUE(calledDuringCommand);
        EXPECT_EQ(dialogSeen, nullptr);
        EXPECT_EQ(MessageTexts(), std::vector<std::string>{});
        EXPECT_EQ(main->Sim.Iteration(), 10);
        EXPECT_TRUE(main->Sim.LogOpen());
        EXPECT_EQ(main->ShownPlane, 3);
        EXPECT_EQ(Record().ReqPlane[1][0], 0.0);
        EXPECT_EQ(main->StatusText(0), "Iteration: 10");
        EXPECT_EQ(main->StatusText(2), "Complete.");
    }
}

// The same through the keyboard: Alt+N pressed just before Iterate 10x
// starts clicks Reset Network a moment later, while the command runs.
TEST_F(RunControlTest, AccessKeyPressedBeforeACommandDoesNotResetInsideIt)
{
    ASSERT_TRUE(StartUp(2, 2));
    main->IterateClick();   // Reset Network is enabled from here on
    main->show();
    QApplication::setActiveWindow(main.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
    QTest::keyClick(main.get(), Qt::Key_N, Qt::AltModifier);
    QTest::qSleep(200);   // the delayed click is due, but not yet delivered
    main->Iterate10Click();
    QTest::qWait(1);
    EXPECT_EQ(main->Sim.Iteration(), 11);
    EXPECT_TRUE(main->Sim.LogOpen());
    EXPECT_EQ(main->StatusText(1), "Kvor0000.out");
    EXPECT_TRUE(messages.empty());
}

// The status bar counts the iterations without slowing the run down: the
// command's wall time stays close to the engine's own time.
TEST_F(RunControlTest, LongRunCostsLittleMoreThanTheEngine)
{
    ASSERT_TRUE(StartUp(100, 100));
    NeverConverge();
    main->LogCheckBox->setChecked(false);
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j)
            Record().ReqPlane[i][j] = (i + j) % 11;
    main->show();
    QTest::qWait(20);

    auto engineTime = [&] {
        NetworkRecord record = Record();
        ResetNeuronStates(record);
        RunState state;
        NoiseGenerator noise(1);
        QElapsedTimer clock;
        clock.start();
        while (state.Iteration < kIterationLimit)
            Iterate(record, state, noise);
        return clock.nsecsElapsed() / 1e9;
    };
    // Counts the paintings of the iteration panel while the command runs.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    auto *panel = main->findChild<QLabel *>("StatusPanel0");
    ASSERT_NE(panel, nullptr);
    panel->installEventFilter(&counter);

    const double engineBefore = engineTime();
    QElapsedTimer clock;
    clock.start();
    main->RunClick();
    const double command = clock.nsecsElapsed() / 1e9;
    panel->removeEventFilter(&counter);
    const double engineAfter = engineTime();
    const double engine = (engineBefore + engineAfter) / 2;

    std::printf("Run of 2000 iterations at 100 x 100: command %.3f s, engine %.3f s and %.3f s, ratio %.3f, "
                "%d status paints\n",
                command, engineBefore, engineAfter, command / engine, counter.paints);
    // Counting is seen, but not painted 2000 times: about once per frame.
    EXPECT_GE(counter.paints, 3);
    EXPECT_LE(counter.paints, int(command * 1000 / 16) + 10);
    EXPECT_EQ(main->Sim.Iteration(), 2000);
    EXPECT_EQ(main->StatusText(0), "Iteration: 2000");
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kReached});
    // Wall times of a shared machine wander; the paint count above is the
    // sharp check, this one catches a command that does much more than iterate.
    if (kSanitizer)
        GTEST_SKIP() << kTimingUnderSanitizer;
    EXPECT_LT(command, 2.0 * engine);
}

TEST_F(RunControlTest, EnterPressesTheFocusedButton)
{
    ASSERT_TRUE(StartUp(2, 2));
    main->show();
    QApplication::setActiveWindow(main.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
    main->Iterate->setFocus();
    QTest::keyClick(main->Iterate, Qt::Key_Return);
    EXPECT_EQ(main->Sim.Iteration(), 1);
    main->Iterate10->setFocus();
    QTest::keyClick(main->Iterate10, Qt::Key_Enter);
    EXPECT_EQ(main->Sim.Iteration(), 11);
}

} // namespace
