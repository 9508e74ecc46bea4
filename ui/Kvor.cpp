#include "Kvor.h"

#include "Data.h"
#include "Messages.h"
#include "NumberText.h"
#include "PlaneGrid.h"
#include "Setup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int kBatchSize = 10;
// The status bar is repainted at most once per screen frame while a command
// iterates; more would only slow the iterations down.
constexpr qint64 kFrameMilliseconds = 16;

constexpr int kPanelWidths[3] = {100, 200, 350};

QPushButton *MakeButton(QWidget *parent, const char *name, const char *caption, int x, int y, int w, int h)
{
    auto *button = new QPushButton(QString::fromLatin1(caption), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(x, y, w, h);
    // Enter presses the focused button, as Space does. Outside a dialog
    // there is no default button for Enter to reach instead.
    button->setAutoDefault(true);
    return button;
}

QString Latin1(const std::string &text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// "Currently showing the neural <plane>: <min> to <max><middle><count><end>",
// the range with one decimal.
void AppendRangeTitle(std::string &text, const char *plane, double minimum, double maximum, const char *middle,
                      int count, const char *end)
{
    text += "Currently showing the neural ";
    text += plane;
    text += ": ";
    AppendFixed(text, minimum, 1);
    text += " to ";
    AppendFixed(text, maximum, 1);
    text += middle;
    AppendInt(text, count);
    text += end;
}

} // namespace

TMain::TMain(AppContext &context, Simulation &simulation, QWidget *parent)
    : QMainWindow(parent), ctx(context), Sim(simulation), LineText(simulation.State().LineText)
{
    BuildControls();
    Sim.Seed(ClockSeed());
    LineText.clear();
}

TMain::~TMain()
{
    CloseLogFile();
}

void TMain::BuildControls()
{
    setObjectName(QStringLiteral("Main"));
    setWindowTitle(QStringLiteral("Neural Network V2.0"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(727, 366);

    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("Client"));
    setCentralWidget(client);

    BuildPlaneView(client);
    BuildCommandButtons(client);
    BuildStatusBar();

    QWidget *focusOrder[] = {LogCheckBox, Iterate,    Iterate10,    Run,         LowerTriang, ResetAll,
                             SetupButton, QuitButton, OutputPlane, RequestPlane, MemoryPlane, InputPlane};
    for (std::size_t k = 0; k + 1 < std::size(focusOrder); ++k)
        setTabOrder(focusOrder[k], focusOrder[k + 1]);
    ConnectButtons();
}

// The title above the grid and the grid that shows one plane.
void TMain::BuildPlaneView(QWidget *client)
{
    TableTitle = new QLabel(QStringLiteral("Waiting..."), client);
    TableTitle->setObjectName(QStringLiteral("TableTitle"));
    TableTitle->move(8, 8);
    TableTitle->setMinimumSize(45, 13);
    TableTitle->adjustSize();

    auto *grid = new PlaneGridView(client);
    grid->setObjectName(QStringLiteral("StateGrid"));
    grid->setGeometry(8, 32, 588, 273);
    GridModel = new PlaneGridModel(grid);
    GridModel->setObjectName(QStringLiteral("GridModel"));
    GridModel->SetSize(2, 2);   // an empty 3 x 3 grid until the start-up sizes it
    grid->setModel(GridModel);
    StateGrid = grid;
    connect(grid, &PlaneGridView::gridDoubleClicked, this, &TMain::StateGridDblClick);
}

// The log check box, the run and control group boxes, Quit and the four
// plane buttons.
void TMain::BuildCommandButtons(QWidget *client)
{
    LogCheckBox = new QCheckBox(QStringLiteral("&Create log file"), client);
    LogCheckBox->setObjectName(QStringLiteral("LogCheckBox"));
    LogCheckBox->setGeometry(490, 316, 103, 17);
    LogCheckBox->setChecked(true);
    LogCheckBox->setToolTip(QStringLiteral("Generates a log file."));

    NetGroupBox = new QGroupBox(QStringLiteral("Run Neural Network"), client);
    NetGroupBox->setObjectName(QStringLiteral("NetGroupBox"));
    NetGroupBox->setGeometry(608, 8, 113, 145);
    Iterate = MakeButton(NetGroupBox, "Iterate", "&Iterate Once", 14, 24, 83, 25);
    Iterate10 = MakeButton(NetGroupBox, "Iterate10", "I&terate 10x", 14, 64, 83, 25);
    Run = MakeButton(NetGroupBox, "Run", "&Run", 14, 104, 83, 25);

    ControlGroupBox = new QGroupBox(QStringLiteral("Controls"), client);
    ControlGroupBox->setObjectName(QStringLiteral("ControlGroupBox"));
    ControlGroupBox->setGeometry(608, 160, 113, 145);
    LowerTriang = MakeButton(ControlGroupBox, "LowerTriang", "T&est Triangle", 14, 24, 83, 25);
    SetupButton = MakeButton(ControlGroupBox, "SetupButton", "&Setup...", 14, 64, 83, 25);
    ResetAll = MakeButton(ControlGroupBox, "ResetAll", "Reset &Network", 14, 104, 83, 25);
    ResetAll->setEnabled(false);

    QuitButton = MakeButton(client, "QuitButton", "&Quit", 622, 312, 83, 25);
    QuitButton->setToolTip(QStringLiteral("The quit button."));
    OutputPlane = MakeButton(client, "OutputPlane", "&Output Plane", 6, 312, 107, 25);
    RequestPlane = MakeButton(client, "RequestPlane", "Request &Plane", 128, 312, 105, 25);
    MemoryPlane = MakeButton(client, "MemoryPlane", "&Memory Plane", 248, 312, 105, 25);
    InputPlane = MakeButton(client, "InputPlane", "Inp&ut Plane", 368, 312, 107, 25);
}

void TMain::BuildStatusBar()
{
    StatusBar = statusBar();
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(false);
    StatusBar->setFixedHeight(19);
    const char *initial[3] = {"Iteration N/A", "No file open.", "Initialising system..."};
    for (int k = 0; k < 3; ++k) {
        auto *panel = new QLabel(QString::fromLatin1(initial[k]), StatusBar);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(k));
        panel->setFixedWidth(kPanelWidths[k]);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        StatusBar->addWidget(panel);
        panels_[k] = panel;
    }
}

void TMain::ConnectButtons()
{
    connect(Iterate, &QPushButton::clicked, this, &TMain::IterateClick);
    connect(Iterate10, &QPushButton::clicked, this, &TMain::Iterate10Click);
    connect(Run, &QPushButton::clicked, this, &TMain::RunClick);
    connect(LowerTriang, &QPushButton::clicked, this, &TMain::LowerTriangClick);
    connect(SetupButton, &QPushButton::clicked, this, &TMain::SetupButtonClick);
    connect(ResetAll, &QPushButton::clicked, this, &TMain::ResetAllClick);
    connect(QuitButton, &QPushButton::clicked, this, &TMain::QuitButtonClick);
    connect(OutputPlane, &QPushButton::clicked, this, &TMain::OutputPlaneClick);
    connect(RequestPlane, &QPushButton::clicked, this, &TMain::RequestPlaneClick);
    connect(MemoryPlane, &QPushButton::clicked, this, &TMain::MemoryPlaneClick);
    connect(InputPlane, &QPushButton::clicked, this, &TMain::InputPlaneClick);
}

// ---------------------------------------------------------------- status bar

void TMain::SetStatusText(int panel, const QString &text)
{
    panels_.at(std::size_t(panel))->setText(text);
}

QString TMain::StatusText(int panel) const
{
    return panels_.at(std::size_t(panel))->text();
}

void TMain::RepaintStatusBar()
{
    StatusBar->repaint();
}

// ------------------------------------------------------------------ start-up

// The start-up runs on the first activation. A session without a window
// manager may never activate the window, so the first showing asks for it
// too; whichever comes first runs it, once.
bool TMain::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate && !startUpDone_ && !startUpQueued_) {
        startUpQueued_ = true;
        QTimer::singleShot(0, this, &TMain::FormActivate);
    }
    return QMainWindow::event(event);
}

void TMain::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!startUpDone_ && !startUpQueued_) {
        startUpQueued_ = true;
        QTimer::singleShot(0, this, &TMain::FormActivate);
    }
}

void TMain::FormActivate()
{
    if (startUpDone_)
        return;
    startUpDone_ = true;
    RunGuarded(ctx, this, [&] { StartUp(); });
}

void TMain::StartUp()
{
    if (ctx.nnData->exec() != QDialog::Accepted) {
        // Nothing was chosen, so nothing is allocated: the program ends.
        close();
        return;
    }
    // The planes, the defaults, the run state and the neuron states and
    // requests as a new simulation has them.
    NetworkRecord &record = Record();
    if (const auto error = Sim.Allocate(record.Rows, record.Cols)) {
        ShowMessage(ctx, this, *error, MessageIcon::None);
        QCoreApplication::quit();
        return;
    }
    GridModel->SetSize(record.Rows, record.Cols);

    QStringList columnHeaders;
    for (int k = 1; k <= record.Cols; ++k) {
        LineText.clear();
        AppendInt(LineText, k);
        columnHeaders.append(Latin1(LineText));
    }
    QStringList rowHeaders;
    for (int k = 1; k <= record.Rows; ++k) {
        LineText.clear();
        AppendInt(LineText, k);
        rowHeaders.append(Latin1(LineText));
    }
    GridModel->SetHeaders(columnHeaders, rowHeaders, QStringLiteral("Neurons"));
    // Like any grid, it starts with its first value cell selected.
    StateGrid->setCurrentIndex(GridModel->index(0, 0));

    ShownPlane = 3;
    RedrawPlane();
}

void TMain::RunAlone(const std::function<void()> &body)
{
    if (handlerActive_)
        return;
    handlerActive_ = true;
    RunGuarded(ctx, this, body);
    handlerActive_ = false;
}

void TMain::QuitButtonClick()
{
    RunGuarded(ctx, this, [&] { close(); });
}

// ------------------------------------------------------------- plane display

void TMain::RedrawPlane()
{
    SetStatusText(2, QStringLiteral("Redrawing window..."));
    RepaintStatusBar();

    NetworkRecord &record = Record();
    const Plane *plane = nullptr;
    PlaneScale scale;   // the cell colours: fixed per plane, the memory's follows its values
    QString unit;       // in the cells' tooltips: volts, or none for request and memory
    LineText.clear();
    switch (ShownPlane) {
    case 0:
        plane = &record.InPlane;
        scale = PlaneScale::Ranged(record.ip_MinV, record.ip_MaxV);
        unit = QStringLiteral("V");
        AppendRangeTitle(LineText, "input plane", record.ip_MinV, record.ip_MaxV, " Volts at ", record.ip_Res,
                         " bit(s).");
        break;
    case 1:
        plane = &record.OutPlane;
        scale = PlaneScale::Ranged(record.op_MinV, record.op_MaxV);
        unit = QStringLiteral("V");
        AppendRangeTitle(LineText, "output plane", record.op_MinV, record.op_MaxV, " Volts at ", record.op_Res,
                         " bit(s).");
        break;
    case 2:
        plane = &record.MemPlane;
        scale = PlaneScale::Centred();
        LineText += "Currently showing the neural memory plane at double resolution (64 bits).";
        break;
    default:
        plane = &record.ReqPlane;
        scale = PlaneScale::Ranged(record.rq_Min, record.rq_Max);
        AppendRangeTitle(LineText, "request plane", record.rq_Min, record.rq_Max, " at ", record.rq_Stages,
                         " stage(s).");
        break;
    }
    TableTitle->setText(Latin1(LineText));
    TableTitle->adjustSize();

    if (plane->rows() == GridModel->rowCount() && plane->cols() == GridModel->columnCount())
        GridModel->SetPlane(*plane, scale, unit);

    LineText.clear();
    LineText += "Iteration: ";
    AppendInt(LineText, Sim.Iteration());
    SetStatusText(0, Latin1(LineText));
    SetStatusText(2, QStringLiteral("Complete."));
    RepaintStatusBar();
}

void TMain::ShowPlaneButton(int plane)
{
    RunAlone([&] {
        ShownPlane = plane;
        RedrawPlane();
    });
}

void TMain::InputPlaneClick() { ShowPlaneButton(0); }
void TMain::OutputPlaneClick() { ShowPlaneButton(1); }
void TMain::MemoryPlaneClick() { ShowPlaneButton(2); }
void TMain::RequestPlaneClick() { ShowPlaneButton(3); }

QRect TMain::GridSelection() const
{
    const QItemSelectionModel *selection = StateGrid->selectionModel();
    int top = -1, left = -1, bottom = -1, right = -1;
    for (const QItemSelectionRange &range : selection->selection()) {
        if (!range.isValid())
            continue;
        if (top < 0) {
            top = range.top();
            left = range.left();
            bottom = range.bottom();
            right = range.right();
        } else {
            top = std::min(top, range.top());
            left = std::min(left, range.left());
            bottom = std::max(bottom, range.bottom());
            right = std::max(right, range.right());
        }
    }
    if (top < 0) {
        const QModelIndex current = selection->currentIndex();
        top = bottom = current.isValid() ? current.row() : 0;
        left = right = current.isValid() ? current.column() : 0;
    }
    // Model row r is grid row r + 1, below the header row.
    return QRect(QPoint(left + 1, top + 1), QPoint(right + 1, bottom + 1));
}

QString TMain::CellText(int gridRow, int gridCol) const
{
    if (gridRow < 0 || gridCol < 0 || gridRow > GridModel->rowCount() || gridCol > GridModel->columnCount())
        return {};
    if (gridRow == 0 && gridCol == 0)
        return GridModel->Corner();
    if (gridRow == 0)
        return GridModel->headerData(gridCol - 1, Qt::Horizontal).toString();
    if (gridCol == 0)
        return GridModel->headerData(gridRow - 1, Qt::Vertical).toString();
    return GridModel->Text(gridRow - 1, gridCol - 1);
}

// --------------------------------------------------------------- run control

void TMain::BeginSimulation()
{
    SetSimulationControls(true);
}

void TMain::EndSimulation()
{
    SetSimulationControls(false);
}

// The six controls that lock while a simulation is active, in their order;
// the setup dialog's three are its OK button, its notice and its defaults
// button.
void TMain::SetSimulationControls(bool active)
{
    LowerTriang->setEnabled(!active);
    ctx.SetupBox->SetSimulationActive(active);
    LogCheckBox->setEnabled(!active);
    ResetAll->setEnabled(active);
}

bool TMain::ShowRefusal(const CommandResult &result)
{
    switch (result.refusal) {
    case Refusal::None:
        return false;
    case Refusal::LimitExceeded:
        ShowMessage(ctx, this, result.message, MessageIcon::None);
        break;
    case Refusal::Converged:
        ShowMessage(ctx, this, result.message, MessageIcon::Information);
        break;
    case Refusal::Parameters:
    case Refusal::BadCount:
        // A record whose arithmetic is undefined is refused before anything
        // changes: no status text, no log file, no locked controls.
        ShowMessage(ctx, this, result.message, MessageIcon::Warning);
        break;
    }
    return true;
}

void TMain::EndOnError(const CommandResult &result)
{
    if (result.error == FpError::None)
        return;
    LineText.clear();
    LineText += "Iteration: ";
    AppendInt(LineText, Sim.Iteration());
    SetStatusText(0, Latin1(LineText));
    SetStatusText(2, QString::fromStdString("Stopped on an error: " + ErrorReportText(result.message)));
    RepaintStatusBar();
    throw std::runtime_error(result.message);
}

CommandResult TMain::RunCommand(const std::function<CommandResult()> &command)
{
    commandRunning_ = true;
    lastWindowRequests_ = -1;
    CommandResult result;
    try {
        result = command();
        // A close request that came during the last iterations.
        if (!result.Refused())
            TakeWindowRequests(true);
    } catch (...) {
        commandRunning_ = false;
        throw;
    }
    commandRunning_ = false;
    return result;
}

void TMain::TakeWindowRequests(bool last)
{
    const qint64 now = statusClock_.isValid() ? statusClock_.elapsed() : 0;
    if (!last && lastWindowRequests_ >= 0 && now - lastWindowRequests_ < kFrameMilliseconds)
        return;
    lastWindowRequests_ = now;
    // All events: under X11 the window manager's close request counts as
    // user input, and holding input back would hold it back too, until the
    // command has ended and its end-of-command box has swallowed it. What
    // the user clicks or types meanwhile reaches handlers that start nothing
    // while this command runs (RunAlone); Quit asks to close like the
    // window's close button.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool TMain::CloseIfRequested()
{
    if (!closeRequested_)
        return false;
    closeRequested_ = false;
    CloseLogFile();
    close();
    return true;
}

void TMain::closeEvent(QCloseEvent *event)
{
    if (commandRunning_) {
        closeRequested_ = true;
        Sim.RequestStop();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void TMain::CommandStarted()
{
    SetStatusText(2, QStringLiteral("Calculating..."));
    RepaintStatusBar();
    BeginSimulation();
    if (Sim.Iteration() == 0 && LogCheckBox->isChecked())
        OpenLogFile();
    statusClock_.start();
    lastStatusPaint_ = -1;
}

void TMain::IterationDone(const IterationReport &report)
{
    if (report.logWriteFailed)
        ShowLogStopped();
    if (report.error == FpError::None && showProgress_)
        ShowProgress(report.last);
    else if (!report.last)
        TakeWindowRequests(false);
}

void TMain::ShowProgress(bool last)
{
    LineText.clear();
    LineText += "Iteration: ";
    AppendInt(LineText, Sim.Iteration());
    SetStatusText(0, Latin1(LineText));
    const qint64 now = statusClock_.elapsed();
    if (last || lastStatusPaint_ < 0 || now - lastStatusPaint_ >= kFrameMilliseconds) {
        // Within a command the event loop paints the new text, together with
        // what the window system asked for meanwhile (a close request).
        if (last)
            RepaintStatusBar();
        else
            TakeWindowRequests(true);
        lastStatusPaint_ = now;
    }
}

void TMain::IterateCommand(int count, bool progress)
{
    RunAlone([&] {
        showProgress_ = progress;
        // Converged is not looked at: all count iterations run.
        const CommandResult result = RunCommand([&] { return Sim.Iterate(count, this); });
        if (ShowRefusal(result) || CloseIfRequested())
            return;
        EndOnError(result);
        RedrawPlane();
    });
}

void TMain::IterateClick()
{
    IterateCommand(1, false);
}

void TMain::Iterate10Click()
{
    IterateCommand(kBatchSize, true);
}

void TMain::RunClick()
{
    RunAlone([&] {
        showProgress_ = true;
        const CommandResult result = RunCommand([&] { return Sim.Run(this); });
        if (ShowRefusal(result) || CloseIfRequested())
            return;
        EndOnError(result);
        RedrawPlane();
        if (result.atLimit)
            ShowMessage(ctx, this, kLimitReachedText, MessageIcon::None);
        SetStatusText(2, QStringLiteral("Complete."));
        RepaintStatusBar();
    });
}

void TMain::ResetAllClick()
{
    RunAlone([&] {
        ShowLogClosed(Sim.Reset());
        RedrawPlane();
        EndSimulation();
    });
}

// ------------------------------------------------------------------ log file

void TMain::OpenLogFile()
{
    CloseLogFile();
    const LogOpenResult log = Sim.OpenLogInDirectory(std::string());
    switch (log.status) {
    case LogOpenResult::Status::NoFreeName:
        ShowMessage(ctx, this, kNoFreeLogNameText, MessageIcon::Error);
        return;
    case LogOpenResult::Status::Exists:
    case LogOpenResult::Status::CreateFailed:
        ShowMessage(ctx, this, kLogCreateFailedText, MessageIcon::Error);
        return;
    case LogOpenResult::Status::Opened:
    case LogOpenResult::Status::WriteFailed:
        break;
    }
    SetStatusText(1, QString::fromStdString(log.name));
    RepaintStatusBar();
    if (log.status == LogOpenResult::Status::WriteFailed)
        ShowLogStopped();
}

void TMain::ShowLogStopped()
{
    const QString name = StatusText(1);
    const QString reason = QString::fromLocal8Bit(std::strerror(Sim.LogFile().LastError()));
    logStopped_ = true;
    // The panel is narrow; the file and the system's reason are in its tip.
    SetStatusText(1, QStringLiteral("Log stopped."));
    panels_[1]->setToolTip(name + QStringLiteral(": ") + reason
                           + QStringLiteral(". The file keeps what was written before."));
    RepaintStatusBar();
    ShowMessage(ctx, this, kLogWriteFailedText, MessageIcon::Error);
}

void TMain::CloseLogFile()
{
    ShowLogClosed(Sim.CloseLog());
}

void TMain::ShowLogClosed(LogCloseResult closed)
{
    if (closed == LogCloseResult::NoneOpen && logStopped_) {
        // The stopped log's simulation ends: the panel says so no more.
        logStopped_ = false;
        panels_[1]->setToolTip(QString());
        SetStatusText(1, QStringLiteral("No file open."));
        RepaintStatusBar();
        return;
    }
    if (closed == LogCloseResult::NoneOpen)
        return;
    if (closed == LogCloseResult::Failed)
        ShowMessage(ctx, this, kLogCloseFailedText, MessageIcon::Error);
    SetStatusText(1, QStringLiteral("No file open."));
    RepaintStatusBar();
}
