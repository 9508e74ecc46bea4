#pragma once

#include "AppContext.h"
#include "NetworkRecord.h"
#include "Simulation.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QRect>
#include <QString>

#include <array>
#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QStatusBar;
class QTableView;
class PlaneGridModel;

// The main window ("Neural Network V2.0"): the plane grid, the run and plane
// buttons and the status bar. Its commands drive the one simulation, which
// holds the run state (Iteration, Converged, the log file, LineText); the
// window follows each command as its observer.
class TMain : public QMainWindow, private SimulationObserver {
    Q_OBJECT
public:
    TMain(AppContext &ctx, Simulation &simulation, QWidget *parent = nullptr);
    ~TMain() override;   // closes a log file that is still open

    AppContext &ctx;
    Simulation &Sim;
    NetworkRecord &Record() { return Sim.Record(); }

    int ShownPlane = 3;        // 0 input, 1 output, 2 memory, 3 request

    QLabel *TableTitle = nullptr;
    QTableView *StateGrid = nullptr;
    PlaneGridModel *GridModel = nullptr;   // the grid's cell values and texts
    QCheckBox *LogCheckBox = nullptr;
    QGroupBox *NetGroupBox = nullptr;
    QGroupBox *ControlGroupBox = nullptr;
    QPushButton *Iterate = nullptr;
    QPushButton *Iterate10 = nullptr;
    QPushButton *Run = nullptr;
    QPushButton *LowerTriang = nullptr;
    QPushButton *SetupButton = nullptr;
    QPushButton *ResetAll = nullptr;
    QPushButton *QuitButton = nullptr;
    QPushButton *OutputPlane = nullptr;
    QPushButton *RequestPlane = nullptr;
    QPushButton *MemoryPlane = nullptr;
    QPushButton *InputPlane = nullptr;
    QStatusBar *StatusBar = nullptr;

    // Status panels: 0 iteration count, 1 log file name, 2 current activity.
    void SetStatusText(int panel, const QString &text);
    QString StatusText(int panel) const;
    void RepaintStatusBar();   // paints at once, while the rest waits

    // Writes the shown plane into the grid, its title into TableTitle and the
    // iteration count into the status bar.
    void RedrawPlane();

    // Lock and unlock the controls that must not be used while a simulation
    // is active (test triangle, log choice, setup OK and defaults, reset).
    void BeginSimulation();
    void EndSimulation();

    void OpenLogFile();
    void CloseLogFile();

    // The selected cells in grid coordinates (row and column 0 are the
    // headers): left() the left column, top() the top row, right(), bottom().
    QRect GridSelection() const;
    // The text of a grid cell, headers included ("Neurons" at 0, 0).
    QString CellText(int gridRow, int gridCol) const;

    // True once the start-up sequence has run (it runs only once).
    bool StartUpDone() const { return startUpDone_; }

public slots:
    void FormActivate();
    void QuitButtonClick();
    void IterateClick();
    void Iterate10Click();
    void RunClick();
    void ResetAllClick();
    void OutputPlaneClick();
    void RequestPlaneClick();
    void MemoryPlaneClick();
    void InputPlaneClick();
    // Request plane editing and the setup dialog live in KvorEdit.cpp.
    void StateGridDblClick();
    void LowerTriangClick();
    void SetupButtonClick();

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // A close request while a command runs ends the command after its
    // current iteration; the window closes when the command is done.
    void closeEvent(QCloseEvent *event) override;

private:
    void SetSimulationControls(bool active);
    void BuildControls();
    void BuildPlaneView(QWidget *client);
    void BuildCommandButtons(QWidget *client);
    void BuildStatusBar();
    void ConnectButtons();
    // Runs a command handler through the general error report, unless
    // another one is under way: a command lets timer events through while it
    // runs (a mnemonic's delayed click, a queued call), and they must not
    // start a second command, a reset, a parameter change or a redraw inside
    // it, nor while its boxes are up.
    void RunAlone(const std::function<void()> &body);
    void StartUp();
    // Iterate Once and Iterate 10x: count iterations, with the iteration
    // count in the status bar after each when progress is set.
    void IterateCommand(int count, bool progress);
    // Shows why a command was refused; false when it was not.
    bool ShowRefusal(const CommandResult &result);
    // Runs a command of the simulation core; window requests (a close
    // request above all) are taken while it runs.
    CommandResult RunCommand(const std::function<CommandResult()> &command);
    // Handles what the window system asked for while a command runs, at most
    // once per frame, and always at its end.
    void TakeWindowRequests(bool last);
    // After a command during which a close was requested: closes the log
    // file and the window (which ends the program); false when none was.
    bool CloseIfRequested();
    // An arithmetic error ends the command through the general error report;
    // what the iterations changed stays changed and the grid keeps its old
    // contents. The status bar shows the iterations done, the failing one
    // included, and that the command stopped on an error.
    void EndOnError(const CommandResult &result);
    // "Iteration: %d" in status panel 0, painted at most once per frame and
    // always after the last iteration of a command.
    void ShowProgress(bool last);
    void ShowPlaneButton(int plane);
    // The message and status panel 1 after the log file was closed.
    void ShowLogClosed(LogCloseResult closed);
    // After the first write that failed: the core has stopped this
    // simulation's log (what reached the file stays); the status bar says
    // so, and the message is shown once.
    void ShowLogStopped();

    // SimulationObserver: the opening of a command that passed its checks,
    // and each of its iterations.
    void CommandStarted() override;
    void IterationDone(const IterationReport &report) override;

    std::string &LineText;   // the simulation's scratch text
    bool showProgress_ = false;

    std::array<QLabel *, 3> panels_{};
    bool startUpDone_ = false;
    bool startUpQueued_ = false;
    bool logStopped_ = false;   // status panel 1 says the log stopped
    QElapsedTimer statusClock_;
    qint64 lastStatusPaint_ = -1;
    qint64 lastWindowRequests_ = -1;
    bool commandRunning_ = false;
    bool closeRequested_ = false;
    bool handlerActive_ = false;   // a RunAlone handler is under way
};
