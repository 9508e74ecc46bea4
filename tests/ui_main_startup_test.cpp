// Start-up of the main window, the plane display and the grid.

#include "ui_main_fixture.hpp"
#include "sanitizer.hpp"

#include "PlaneGrid.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QStatusBar>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QToolTip>
#include <QHelpEvent>

#include <clocale>
#include <cmath>
#include <cstdio>

namespace {

// Checks the main window from its start-up through the plane buttons to the grid's layout,
// selection and redraw time. Many tests call StartUp with a size, write values straight into the
// record, and then click a plane button or call RedrawPlane so that the window reads them again.
// Two ways of counting meet here: CellText includes the headers as row and column 0, while the
// grid's model holds only neurons and counts from 0. Neuron (i, j) is therefore model index (i, j)
// but CellText(i + 1, j + 1).
struct Size {
    int rows;
    int cols;
};

// Google Test uses this for the parameter in its messages, for example "2 x 100".
void PrintTo(const Size &s, std::ostream *os) { *os << s.rows << " x " << s.cols; }

class StartUpSizes : public MainWindowTest, public testing::WithParamInterface<Size> {};

TEST_P(StartUpSizes, ShowsTheRequestPlaneWithHeadersAndIdleControls)
{
    const Size size = GetParam();
    // These texts can be checked only before StartUp, which replaces them.
    EXPECT_EQ(main->TableTitle->text(), "Waiting...");
    EXPECT_EQ(main->StatusText(0), "Iteration N/A");
    EXPECT_EQ(main->StatusText(2), "Initialising system...");
    EXPECT_EQ(main->StateGrid->model()->rowCount(), 2);   // 3 x 3 with the headers

    ASSERT_TRUE(StartUp(size.rows, size.cols));
    ASSERT_EQ(Record().Rows, size.rows);
    ASSERT_EQ(Record().Cols, size.cols);
    EXPECT_EQ(main->StateGrid->model()->rowCount(), size.rows);
    EXPECT_EQ(main->StateGrid->model()->columnCount(), size.cols);

    EXPECT_EQ(main->TableTitle->text(), "Currently showing the neural request plane: 0.0 to 10.0 at 11 stage(s).");
    EXPECT_EQ(main->StatusText(0), "Iteration: 0");
    EXPECT_EQ(main->StatusText(1), "No file open.");
    EXPECT_EQ(main->StatusText(2), "Complete.");
    // Planes are numbered 0 input, 1 output, 2 memory and 3 request; start-up leaves the request
    // plane showing.
    EXPECT_EQ(main->ShownPlane, 3);
    EXPECT_EQ(main->Sim.Iteration(), 0);
    EXPECT_FALSE(main->Sim.Converged());
    EXPECT_FALSE(main->Sim.LogOpen());
    EXPECT_FALSE(main->ResetAll->isEnabled());
    EXPECT_TRUE(main->LogCheckBox->isChecked());
    EXPECT_TRUE(messages.empty());

    EXPECT_EQ(main->CellText(0, 0), "Neurons");
    // An assertion stops at the first wrong header instead of reporting up to a hundred of them.
    for (int k = 1; k <= size.cols; ++k)
        ASSERT_EQ(main->CellText(0, k), QString::number(k)) << "column " << k;
    for (int k = 1; k <= size.rows; ++k)
        ASSERT_EQ(main->CellText(k, 0), QString::number(k)) << "row " << k;
    // The matches are counted and checked once, so a broken 100 x 100 grid gives one failure with
    // a number and not ten thousand.
    int zeros = 0;
    for (int r = 1; r <= size.rows; ++r)
        for (int c = 1; c <= size.cols; ++c)
            zeros += main->CellText(r, c) == "0.000";
    EXPECT_EQ(zeros, size.rows * size.cols);
    // A row past the last one reads as an empty text.
    EXPECT_EQ(main->CellText(size.rows + 1, 1), QString());
}

INSTANTIATE_TEST_SUITE_P(Sizes, StartUpSizes, testing::Values(Size{8, 8}, Size{2, 100}, Size{100, 100}),
                         [](const testing::TestParamInfo<Size> &info) {
                             // Test names may hold only letters, digits and underscores, so this
                             // gives "2x100" where PrintTo puts spaces around the x.
                             return std::to_string(info.param.rows) + "x" + std::to_string(info.param.cols);
                         });

TEST_F(MainWindowTest, StartUpRunsOnceWhateverActivatesTheWindowLater)
{
    ASSERT_TRUE(StartUp(3, 4));
    // Start-up leaves the iteration at 0 and the request plane at zero, so the 5 and the 7.0 would
    // vanish if it ran again.
    main->Sim.State().Iteration = 5;
    Record().ReqPlane[0][0] = 7.0;

    // Neither a second activation nor the showing of the window brings the
    // size dialog back or resets anything.
    bool sawModal = false;
    // Closing an unexpected dialog lets the test go on to its checks instead of blocking inside
    // the dialog.
    WhenModalOpens([&](QWidget *modal) {
        if (modal) {
            sawModal = true;
            modal->close();
        }
    });
    // Tries the handler directly, then the real showing and activation. The wait runs the event
    // loop, so that a start-up queued by any of them would happen before the checks.
    main->FormActivate();
    main->show();
    QApplication::setActiveWindow(main.get());
    QTest::qWait(50);
    EXPECT_FALSE(sawModal);
    EXPECT_EQ(main->Sim.Iteration(), 5);
    EXPECT_EQ(Record().ReqPlane[0][0], 7.0);
    EXPECT_EQ(Record().Rows, 3);
}

TEST_F(MainWindowTest, FirstShowingRunsTheStartUpWithoutAnActivation)
{
    main->show();   // queues the start-up before the answer below
    bool sawDialog = false;
    WhenModalOpens([&](QWidget *modal) {
        // Comparing pointers shows that the modal window is the size dialog itself and not a
        // message box.
        sawDialog = modal == ctx.nnData;
        if (modal)
            ctx.nnData->OKBtn->click();
    });
    // The start-up runs from the event loop, which this wait keeps turning for at most two
    // seconds. OK is clicked with the edits untouched, hence the 8 rows below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return main->StartUpDone(); }, 2000));
    EXPECT_TRUE(sawDialog);
    EXPECT_EQ(Record().Rows, 8);
    EXPECT_EQ(main->StatusText(2), "Complete.");
}

TEST_F(MainWindowTest, ExitInTheSizeDialogClosesTheWindowWithoutANetwork)
{
    main->show();
    bool sawDialog = false;
    WhenModalOpens([&](QWidget *modal) {
        sawDialog = modal == ctx.nnData;
        if (modal)
            ctx.nnData->CancelBtn->click();
    });
    // StartUpDone() turns true after a cancel as well: it says that the start-up is over, not that
    // a network exists.
    ASSERT_TRUE(QTest::qWaitFor([&] { return main->StartUpDone(); }, 2000));
    EXPECT_TRUE(sawDialog);
    EXPECT_FALSE(main->isVisible());
    // An empty output plane and the unchanged title show that no network was built or drawn.
    EXPECT_TRUE(Record().OutPlane.empty());
    EXPECT_EQ(main->TableTitle->text(), "Waiting...");
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowTest, PlaneButtonsShowEachPlaneWithItsTitle)
{
    ASSERT_TRUE(StartUp(2, 3));
    NetworkRecord &r = Record();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            // Every neuron gets its own value in each plane, so swapped indices or a wrong plane
            // show up. Neuron (1, 2) has 1 + 3 + 2 = 6 in the input plane, -2.25 - 3 - 2 = -7.25
            // in the output plane, 2469.13578 + 2 = 2471.13578 in the memory plane and 0.0005 * 5
            // = 0.0025 in the request plane.
            r.InPlane[i][j] = 1.0 + i * 3 + j;
            r.OutPlane[i][j] = -2.25 - i * 3 - j;
            r.MemPlane[i][j] = 1234.56789 * (i + 1) + j;
            r.ReqPlane[i][j] = 0.0005 * (i * 3 + j);
        }
    // Set by hand so that the loop can show two things: the status line follows the counter, and
    // changing planes does not advance it.
    main->Sim.State().Iteration = 12;

    struct Case {
        QPushButton *button;
        int plane;
        const char *title;
        const char *cell01;   // neuron (0, 1)
        const char *cell12;   // neuron (1, 2)
    };
    const Case cases[] = {
        {main->InputPlane, 0, "Currently showing the neural input plane: 0.0 to 5.0 Volts at 8 bit(s).", "2.000",
         "6.000"},
        {main->OutputPlane, 1, "Currently showing the neural output plane: 0.0 to 5.0 Volts at 8 bit(s).",
         "-3.250", "-7.250"},
        {main->MemoryPlane, 2, "Currently showing the neural memory plane at double resolution (64 bits).",
         "1235.568", "2471.136"},
        // Rounded from the exact binary values: 0.0005 and 0.0025 lie above
        // their halfway points.
        {main->RequestPlane, 3, "Currently showing the neural request plane: 0.0 to 10.0 at 11 stage(s).",
         "0.001", "0.003"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plane);
        c.button->click();
        EXPECT_EQ(main->ShownPlane, c.plane);
        EXPECT_EQ(main->TableTitle->text(), c.title);
        // Neuron (0, 1) stands one row and one column further on because of the headers.
        EXPECT_EQ(main->CellText(1, 2), c.cell01);
        EXPECT_EQ(main->CellText(2, 3), c.cell12);
        EXPECT_EQ(main->CellText(0, 3), "3");
        EXPECT_EQ(main->StatusText(0), "Iteration: 12");
        EXPECT_EQ(main->StatusText(2), "Complete.");
        EXPECT_EQ(main->Sim.Iteration(), 12);
    }
    EXPECT_FALSE(main->ResetAll->isEnabled());
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowTest, CellTooltipsGiveTheNeuronTheFullValueAndTheUnit)
{
    ASSERT_TRUE(StartUp(3, 2));
    NetworkRecord &r = Record();
    // Values that three decimals would hide: one third needs 17 significant digits to be read back
    // exactly, and the tiny negative power of two would look like zero in its cell. 123456789.125
    // is exact in binary, so it prints without extra digits.
    r.InPlane[2][1] = 1.0 / 3.0;
    r.OutPlane[2][1] = 4.4313725490195965;
    r.MemPlane[2][1] = -std::ldexp(1.0, -70);
    r.ReqPlane[2][1] = 123456789.125;

    // Input and output values carry the unit V; memory and request values have none.
    const struct {
        QPushButton *button;
        const char *tip;   // neuron (2, 1): grid row 3, column 2
    } cases[] = {
        {main->InputPlane, "Row 3, column 2: 0.33333333333333331 V"},
        {main->OutputPlane, "Row 3, column 2: 4.4313725490195965 V"},
        {main->MemoryPlane, "Row 3, column 2: -8.4703294725430034e-22"},
        {main->RequestPlane, "Row 3, column 2: 123456789.125"},
    };
    auto *model = main->StateGrid->model();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tip);
        c.button->click();
        // The model is asked directly, so this part needs no visible window.
        EXPECT_EQ(model->data(model->index(2, 1), Qt::ToolTipRole).toString(), c.tip);
    }

    // The view shows it when the pointer rests on the cell.
    main->show();
    // The cell's rectangle and its global position are used next, so the window has to be on
    // screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get()));
    const QPoint at = main->StateGrid->visualRect(model->index(2, 1)).center();
    // Stands in for a resting pointer. An item view handles tooltips on its viewport, so the event
    // goes there with the position both in the viewport and on the screen. The request plane was
    // clicked last, which decides the expected text.
    QHelpEvent help(QEvent::ToolTip, at, main->StateGrid->viewport()->mapToGlobal(at));
    QApplication::sendEvent(main->StateGrid->viewport(), &help);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "Row 3, column 2: 123456789.125");
    // The tooltip belongs to the whole application and would otherwise still be showing when the
    // next test starts.
    QToolTip::hideText();
}

TEST_F(MainWindowTest, NumbersKeepTheirPointUnderACommaLocale)
{
    // A null argument only asks for the current locale. The test sets none itself, so it runs only
    // where the process already uses a decimal comma.
    if (!std::setlocale(LC_NUMERIC, nullptr) || std::string(std::localeconv()->decimal_point) != ",")
        GTEST_SKIP() << "no decimal-comma locale on this machine";
    char printed[16];
    std::snprintf(printed, sizeof printed, "%0.1f", 2.5);
    ASSERT_STREQ(printed, "2,5");   // the locale is really in force

    ASSERT_TRUE(StartUp(8, 8));
    // Written directly into the record, these values appear only after the click below rebuilds
    // the title and the cells.
    Record().ReqPlane[7][7] = 2.5;
    Record().rq_Max = 12.25;   // one decimal: 12.2, the tie goes to even
    main->RequestPlaneClick();
    EXPECT_EQ(main->CellText(8, 8), "2.500");
    EXPECT_EQ(main->TableTitle->text(), "Currently showing the neural request plane: 0.0 to 12.2 at 11 stage(s).");
}

TEST_F(MainWindowTest, NeuronsStandInTheirGridCells)
{
    // A shape far from square: with rows and columns swapped, neuron (0, 99) would have no cell at
    // all.
    ASSERT_TRUE(StartUp(2, 100));
    Record().ReqPlane[0][99] = 9.0;
    Record().ReqPlane[1][0] = 4.0;
    main->RedrawPlane();
    EXPECT_EQ(main->CellText(1, 100), "9.000");
    EXPECT_EQ(main->CellText(2, 1), "4.000");
    // The neighbour must stay zero, which catches a shift by one column.
    EXPECT_EQ(main->CellText(1, 99), "0.000");
    auto *model = main->StateGrid->model();
    EXPECT_EQ(model->data(model->index(0, 99)).toString(), "9.000");
}

TEST_F(MainWindowTest, GridHasFixedCellsAndScrollsBothWaysAtFullSize)
{
    ASSERT_TRUE(StartUp(100, 100));
    main->show();
    QTest::qWait(20);
    QTableView *grid = main->StateGrid;
    // The cells need 100 * 64 = 6400 by 100 * 20 = 2000 pixels, far more than this frame, so both
    // scroll bars must have a range.
    EXPECT_EQ(grid->geometry(), QRect(8, 32, 588, 273));
    EXPECT_EQ(grid->columnWidth(99), 64);
    EXPECT_EQ(grid->rowHeight(99), 20);
    // The headers have the size of a cell, 64 wide and 20 high, so they line up as row and column
    // 0 of the grid.
    EXPECT_EQ(grid->verticalHeader()->width(), 64);
    EXPECT_EQ(grid->horizontalHeader()->height(), 20);
    EXPECT_GT(grid->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(grid->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(grid->model()->flags(grid->model()->index(3, 3)) & Qt::ItemIsEditable);

    // The headers stay where they are while the cells scroll under them.
    const QPoint headerAt = grid->horizontalHeader()->mapTo(main.get(), QPoint(0, 0));
    // Scrolls to the far corner, the largest move possible in both directions.
    grid->scrollTo(grid->model()->index(99, 99));
    EXPECT_EQ(grid->horizontalHeader()->mapTo(main.get(), QPoint(0, 0)), headerAt);
    // The header has to scroll sideways together with the cells: at the left edge both must name
    // the same column.
    EXPECT_EQ(grid->columnAt(0), grid->horizontalHeader()->logicalIndexAt(0));
}

// Clicks select value cells only: a click selects one cell, Shift extends it
// to a rectangle, and a click or double click on a header or the corner
// keeps the selection. Every double click on the grid is reported.
TEST_F(MainWindowTest, GridSelectionAndDoubleClicks)
{
    ASSERT_TRUE(StartUp(8, 8));
    main->OutputPlaneClick();   // a double click then only shows a warning
    main->show();
    QTest::qWait(20);
    auto *grid = static_cast<PlaneGridView *>(main->StateGrid);
    // The spy counts only signals emitted after it is connected, so it comes before the first
    // click.
    QSignalSpy doubleClicks(grid, &PlaneGridView::gridDoubleClicked);
    // Takes positions as CellText does, with the headers as 0, and subtracts 1 for the model.
    // Centres are worked out at each call, so they follow the current scroll position.
    auto cellCentre = [&](int gridRow, int gridCol) {
        return grid->visualRect(grid->model()->index(gridRow - 1, gridCol - 1)).center();
    };

    EXPECT_EQ(main->GridSelection(), QRect(QPoint(1, 1), QPoint(1, 1)));   // first cell at start

    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cellCentre(4, 2));
    // The anchor is row 4, column 2 and the second click row 2, column 5. The selection comes back
    // in order, as columns 2 to 5 and rows 2 to 4, although the drag went upwards. In the QRect, x
    // is the column and y the row.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ShiftModifier, cellCentre(2, 5));
    const QRect range = main->GridSelection();
    EXPECT_EQ(range.left(), 2);
    EXPECT_EQ(range.top(), 2);
    EXPECT_EQ(range.right(), 5);
    EXPECT_EQ(range.bottom(), 4);

    QHeaderView *top = grid->horizontalHeader();
    // Section 6 counts from 0, so this is column 7, outside the selected range; a header click
    // that selected anything would change the range. The added 10 pixels put the pointer inside
    // the section.
    const QPoint onHeader(top->sectionViewportPosition(6) + 10, 10);
    QTest::mouseClick(top->viewport(), Qt::LeftButton, {}, onHeader);
    QTest::mouseDClick(top->viewport(), Qt::LeftButton, {}, onHeader);
    QHeaderView *side = grid->verticalHeader();
    QTest::mouseClick(side->viewport(), Qt::LeftButton, {}, QPoint(10, side->sectionViewportPosition(6) + 5));
    EXPECT_EQ(main->GridSelection(), range);
    // Three header clicks were made, but only the double one counts.
    EXPECT_EQ(doubleClicks.count(), 1);

    // QTableView gives no access to its corner button, so it is looked up by type among the grid's
    // children.
    auto *corner = grid->findChild<QAbstractButton *>();
    ASSERT_NE(corner, nullptr);
    QTest::mouseClick(corner, Qt::LeftButton);
    QTest::mouseDClick(corner, Qt::LeftButton);
    EXPECT_EQ(main->GridSelection(), range);
    EXPECT_EQ(doubleClicks.count(), 2);

    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cellCentre(3, 5));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cellCentre(3, 5));
    // A plain click drops the rectangle and leaves a single cell: column 5, row 3.
    EXPECT_EQ(main->GridSelection(), QRect(QPoint(5, 3), QPoint(5, 3)));
    EXPECT_EQ(doubleClicks.count(), 3);
    EXPECT_EQ(messages.size(), 3u);   // each reached the main window's handler
}

TEST_F(MainWindowTest, RedrawOfTenThousandCellsTakesUnderTwentyMilliseconds)
{
    ASSERT_TRUE(StartUp(100, 100));
    main->show();
    QTest::qWait(20);
    // Each row and column changes the value, so the redraw has to format many different numbers.
    // The last cell gets -1234.5678 + 99 * 17.125 + 99 * 0.001 = 460.9062, which the check below
    // expects as "460.906".
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j)
            Record().MemPlane[i][j] = -1234.5678 + i * 17.125 + j * 0.001;
    // Chooses the memory plane without its button, so no redraw happens before the timed ones.
    main->ShownPlane = 2;
    // -1 means that nothing has been measured yet. The best of five runs is kept, since other load
    // on the machine can only make a run slower.
    qint64 best = -1;
    for (int k = 0; k < 5; ++k) {
        QElapsedTimer clock;
        clock.start();
        main->RedrawPlane();
        // Read before the events are processed, so the time covers the command and not the
        // painting.
        const qint64 ns = clock.nsecsElapsed();
        best = best < 0 ? ns : std::min(best, ns);
        QApplication::processEvents();   // the grid paints after the command
    }
    std::printf("RedrawPlane, 100 x 100: best of 5 %.2f ms\n", best / 1e6);
    // Stands before the skip, so the content is checked even where the timing is not.
    EXPECT_EQ(main->CellText(100, 100), "460.906");
    if (kSanitizer)
        GTEST_SKIP() << kTimingUnderSanitizer;
    // The limit is in nanoseconds: 20 million are 20 ms.
    EXPECT_LT(best, 20'000'000);
}

TEST_F(MainWindowTest, ControlsCarryTheirCaptionsPlacesAndFocusOrder)
{
    ASSERT_TRUE(StartUp(2, 2));
    main->show();
    QTest::qWait(20);
    EXPECT_EQ(main->windowTitle(), "Neural Network V2.0");
    EXPECT_EQ(main->size(), QSize(727, 366));
    // The status bar fills the bottom of the client area: 347 + 19 = 366.
    EXPECT_EQ(main->StatusBar->geometry(), QRect(0, 347, 727, 19));
    struct Expected {
        QWidget *widget;
        const char *name;
        QString caption;
        QRect geometry;   // within the client area or the group box
    };
    // The first two groups of three share the same offsets because each is placed within its own
    // group box.
    const Expected controls[] = {
        {main->Iterate, "Iterate", "&Iterate Once", {14, 24, 83, 25}},
        {main->Iterate10, "Iterate10", "I&terate 10x", {14, 64, 83, 25}},
        {main->Run, "Run", "&Run", {14, 104, 83, 25}},
        {main->LowerTriang, "LowerTriang", "T&est Triangle", {14, 24, 83, 25}},
        {main->SetupButton, "SetupButton", "&Setup...", {14, 64, 83, 25}},
        {main->ResetAll, "ResetAll", "Reset &Network", {14, 104, 83, 25}},
        {main->QuitButton, "QuitButton", "&Quit", {622, 312, 83, 25}},
        {main->OutputPlane, "OutputPlane", "&Output Plane", {6, 312, 107, 25}},
        {main->RequestPlane, "RequestPlane", "Request &Plane", {128, 312, 105, 25}},
        {main->MemoryPlane, "MemoryPlane", "&Memory Plane", {248, 312, 105, 25}},
        {main->InputPlane, "InputPlane", "Inp&ut Plane", {368, 312, 107, 25}},
        {main->LogCheckBox, "LogCheckBox", "&Create log file", {490, 316, 103, 17}},
    };
    for (const Expected &e : controls) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.widget->objectName(), e.name);
        // Push buttons and the check box are both held as QWidget here; the property reads the
        // caption from either without a cast.
        EXPECT_EQ(e.widget->property("text").toString(), e.caption);
        EXPECT_EQ(e.widget->geometry(), e.geometry);
    }
    EXPECT_EQ(main->NetGroupBox->geometry(), QRect(608, 8, 113, 145));
    EXPECT_EQ(main->ControlGroupBox->geometry(), QRect(608, 160, 113, 145));
    EXPECT_EQ(main->LogCheckBox->toolTip(), "Generates a log file.");
    EXPECT_EQ(main->QuitButton->toolTip(), "The quit button.");

    // Not the order of the table above: ResetAll comes before SetupButton although it stands below
    // it.
    QWidget *order[] = {main->LogCheckBox, main->Iterate,      main->Iterate10,   main->Run,
                        main->LowerTriang, main->ResetAll,     main->SetupButton, main->QuitButton,
                        main->OutputPlane, main->RequestPlane, main->MemoryPlane, main->InputPlane};
    // Stops one short of the end, as each step looks at the next entry; the link from the last
    // control back to the first is checked after the loop.
    for (std::size_t k = 0; k + 1 < std::size(order); ++k)
        EXPECT_EQ(NextTabStop(order[k]), order[k + 1]) << order[k]->objectName().toStdString();
    EXPECT_EQ(NextTabStop(main->InputPlane), main->LogCheckBox);   // the grid is no tab stop
}

} // namespace
