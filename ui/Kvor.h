#pragma once

#include "AppContext.h"
#include "Iteration.h"
#include "NetworkRecord.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QRect>
#include <QString>

#include <array>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QStatusBar;
class QTableView;
class PlaneGridModel;

// The main window ("Neural Network V2.0"): the plane grid, the run and plane
// buttons and the status bar. It carries the run state the iteration stages
// read and write (Iteration, Converged, LogFile, LineText).
class TMain : public QMainWindow, public RunState {
    Q_OBJECT
public:
    explicit TMain(AppContext &ctx, QWidget *parent = nullptr);
    ~TMain() override;   // closes a log file that is still open

    AppContext &ctx;
    NetworkRecord &Record();   // the one record, held by the size dialog

    NoiseGenerator Noise;      // seeded from the clock in the constructor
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

private:
    void SetSimulationControls(bool active);
    void BuildControls();
    void StartUp();
    // One iteration; an arithmetic error ends the command through the
    // general error report.
    void IterateStep();
    // "Iteration: %d" in status panel 0, painted at most once per frame and
    // always after the last iteration of a command.
    void ShowProgress(bool last);
    void ShowPlaneButton(int plane);
    // Shared opening of the three iterate and run commands; false when the
    // parameter check refuses the record.
    bool BeginCommand();
    // After the first write that failed: the log of this simulation stops
    // (what reached the file stays), the status bar says so, and the message
    // is shown once.
    void LogStopped();

    std::array<QLabel *, 3> panels_{};
    bool startUpDone_ = false;
    bool startUpQueued_ = false;
    bool logStopped_ = false;   // status panel 1 says the log stopped
    QElapsedTimer statusClock_;
    qint64 lastStatusPaint_ = -1;
};
