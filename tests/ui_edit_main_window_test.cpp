// The main window's editing commands with all four windows: the setup
// dialog's opening and its effects, request value editing and the test
// triangle.

#include "ui_edit_support.hpp"

#include "Data.h"
#include "Kvor.h"
#include "NetworkRecord.h"
#include "Setup.h"
#include "Value.h"
#include "Windows.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *kLimitsChanged = "Request limits have changed.\nResetting all values in request plane.";

class EditCommands : public testing::Test {
protected:
    void SetUp() override
    {
        messages.Attach(ctx);
        simulation = std::make_unique<Simulation>();
        main = CreateWindows(ctx, *simulation);
        setup = ctx.SetupBox;
        value = ctx.ValueBox;
        data = ctx.nnData;
    }

    // The program's start-up, with the size typed into the size dialog.
    void StartUp(int rows, int cols)
    {
        ModalAction size([&](QWidget *) {
            data->EditRows->setText(QString::number(rows));
            data->EditCols->setText(QString::number(cols));
            data->OKBtn->click();
        });
        main->FormActivate();
        ASSERT_TRUE(size.Opened());
        ASSERT_EQ(Record().Rows, rows);
        ASSERT_EQ(Record().Cols, cols);
        main->LogCheckBox->setChecked(false);   // no log files from tests
        messages.shown.clear();
    }

    // A fresh program, windows destroyed in the reverse order of creation.
    // The context then forgets them: the new windows read it while they are
    // built, before the new size dialog exists.
    void Rebuild()
    {
        main.reset();
        ctx = AppContext{};
        SetUp();
    }

    NetworkRecord &Record() { return ctx.nnData->Record; }

    // A value written behind the grid's back: it reaches the grid only
    // through a redraw.
    void MarkUnredrawn() { Record().ReqPlane[1][1] = 6.25; }
    bool Redrawn() const { return main->CellText(2, 2) == "6.250"; }

    // Opens the setup dialog and runs action in it; the action closes it.
    void OpenSetup(const std::function<void(TSetupBox *)> &action)
    {
        ModalAction inDialog([&](QWidget *box) { action(static_cast<TSetupBox *>(box)); });
        main->SetupButtonClick();
        EXPECT_TRUE(inDialog.Opened());
    }

    // Double-clicks a value cell as a user does: a click selects it first.
    void DoubleClickCell(int neuronRow, int neuronCol)
    {
        QTableView *grid = main->StateGrid;
        const QPoint at = grid->visualRect(grid->model()->index(neuronRow, neuronCol)).center();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, at);
    }

    std::unique_ptr<Simulation> simulation;
    AppContext ctx;
    MessageLog messages;
    std::unique_ptr<TMain> main;   // owns the three dialogs
    TSetupBox *setup = nullptr;
    TValueBox *value = nullptr;
    TnnData *data = nullptr;
};

// ---------------------------------------------------------- setup dialog

TEST_F(EditCommands, SetupAcceptedUnchangedKeepsEverything)
{
    StartUp(3, 3);
    Record().ReqPlane[0][2] = 9.0;
    MarkUnredrawn();
    bool idleLook = false;
    int page = -1;
    OpenSetup([&](TSetupBox *box) {
        idleLook = box->OKBtn->isEnabled() && box->Default->isVisible() && !box->NoAlter->isVisible();
        page = box->Page->currentIndex();
        QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_TRUE(idleLook);
    EXPECT_EQ(page, 0);
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(Record().ReqPlane[0][2], 9.0);
    EXPECT_EQ(Record().nn_A, 1250.0);
    EXPECT_EQ(Record().rq_Stages, 11);
    EXPECT_TRUE(Redrawn());

    // The next opening starts on the page shown when it closed.
    OpenSetup([](TSetupBox *box) {
        box->Page->setCurrentIndex(3);
        box->reject();
    });
    OpenSetup([&](TSetupBox *box) {
        page = box->Page->currentIndex();
        box->reject();
    });
    EXPECT_EQ(page, 3);
}

struct LimitChange {
    const char *name;
    std::function<void(TSetupBox *)> edit;
    double newMin;
    const char *title;
};

// A change of the request limits, even a write of the same values, resets
// every request value to the new minimum and the value dialog's thumb to 0.
TEST_F(EditCommands, SetupRequestLimitChangeResetsThePlane)
{
    const LimitChange cases[] = {
        {"more stages",
         [](TSetupBox *box) {
             box->Page->setCurrentIndex(1);
             QLineEdit *stages = box->EditFor("rq_Stages");
             stages->selectAll();
             QTest::keyClicks(stages, "21");
         },
         0.0, "Currently showing the neural request plane: 0.0 to 10.0 at 21 stage(s)."},
        {"new minimum",
         [](TSetupBox *box) { box->EditFor("rq_Min")->setText("2.5"); },
         2.5, "Currently showing the neural request plane: 2.5 to 10.0 at 11 stage(s)."},
        {"defaults",
         [](TSetupBox *box) { box->Default->click(); },
         0.0, "Currently showing the neural request plane: 0.0 to 10.0 at 11 stage(s)."},
    };
    StartUp(3, 4);
    for (const LimitChange &c : cases) {
        SCOPED_TRACE(c.name);
        LoadDefaults(Record());
        Record().ReqPlane.Fill(7.0);
        value->Prime(Record());
        value->TrackBar->setValue(5);
        messages.shown.clear();

        OpenSetup([&](TSetupBox *box) {
            c.edit(box);
            box->OKBtn->click();
        });

        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].text, kLimitsChanged);
        EXPECT_EQ(messages.shown[0].title, "Neural Network V2.0");
        EXPECT_EQ(messages.shown[0].icon, MessageIcon::Information);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(Record().ReqPlane[i][j], c.newMin) << i << "," << j;
        EXPECT_EQ(value->TrackBar->value(), 0);
        EXPECT_EQ(value->ChosenValue, c.newMin);
        EXPECT_EQ(main->TableTitle->text().toStdString(), c.title);
        EXPECT_EQ(main->CellText(1, 1).toStdString(), c.newMin == 0.0 ? "0.000" : "2.500");
    }
}

TEST_F(EditCommands, SetupDefaultsStayAfterCancel)
{
    StartUp(3, 3);
    Record().nn_A = 1.0;
    Record().rq_Max = 20.0;
    Record().ip_PlusNoise = 0.5;
    Record().ReqPlane.Fill(3.0);
    MarkUnredrawn();
    OpenSetup([](TSetupBox *box) {
        box->Default->click();
        box->CancelBtn->click();
    });
    EXPECT_EQ(Record().nn_A, 1250.0);
    EXPECT_EQ(Record().rq_Max, 10.0);
    EXPECT_EQ(Record().ip_PlusNoise, 0.01);
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(Record().ReqPlane[2][2], 3.0);
    EXPECT_TRUE(Redrawn());
}

// OK with a text that does not convert: the error, the dialog still open;
// left with Cancel afterwards, nothing at all has been stored.
TEST_F(EditCommands, SetupInvalidTextStoresNothing)
{
    StartUp(3, 3);
    Record().ReqPlane.Fill(3.0);
    std::vector<ShownMessage> whileOpen;
    bool stillOpen = false;
    OpenSetup([&](TSetupBox *box) {
        box->EditFor("rq_Max")->setText("20");
        box->EditFor("op_MaxV")->setText("abc");
        box->OKBtn->click();
        stillOpen = box->isVisible();
        whileOpen = messages.shown;
        box->reject();
    });
    EXPECT_TRUE(stillOpen);
    ASSERT_EQ(whileOpen.size(), 1u);
    EXPECT_EQ(whileOpen[0].text, "'abc' is not a valid floating point value.");
    EXPECT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(Record().rq_Max, 10.0);
    EXPECT_EQ(Record().op_MaxV, 5.0);
    EXPECT_EQ(Record().ReqPlane[0][0], 3.0);
}

TEST_F(EditCommands, SetupIsForLookingOnlyWhileASimulationIsActive)
{
    StartUp(3, 3);
    main->IterateClick();
    ASSERT_EQ(main->Sim.Iteration(), 1);
    const double minIter = Record().nn_MinIter;
    bool activeLook = false;
    bool openAfterEnter = false;
    OpenSetup([&](TSetupBox *box) {
        activeLook = !box->OKBtn->isEnabled() && box->NoAlter->isVisible() && !box->Default->isVisible();
        box->EditFor("nn_MinIter")->setText("50");
        QTest::keyClick(box, Qt::Key_Return);
        openAfterEnter = box->isVisible();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_TRUE(activeLook);
    EXPECT_TRUE(openAfterEnter);
    EXPECT_EQ(Record().nn_MinIter, minIter);
    EXPECT_TRUE(messages.shown.empty());

    main->ResetAllClick();
    bool idleLook = false;
    OpenSetup([&](TSetupBox *box) {
        idleLook = box->OKBtn->isEnabled() && box->Default->isVisible() && !box->NoAlter->isVisible();
        box->reject();
    });
    EXPECT_TRUE(idleLook);
}

// ------------------------------------------------------- request editing

struct Refusal {
    int plane;
    bool running;
    const char *message;   // nullptr: the value dialog opens
};

TEST_F(EditCommands, EditingIsRefusedOutsideTheIdleRequestPlane)
{
    const Refusal cases[] = {
        {1, false, "Can only edit values in the request plane."},
        {2, false, "Can only edit values in the request plane."},
        {1, true, "Can only edit values in the request plane."},   // plane checked first
        {3, true, "Cannot edit values during simulation run-time."},
        {3, false, nullptr},   // after Reset Network editing works again
    };
    StartUp(3, 3);
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.plane);
        if (c.running && main->Sim.Iteration() == 0)
            main->IterateClick();
        if (!c.running && main->Sim.Iteration() != 0)
            main->ResetAllClick();
        for (Plane *plane : {&Record().InPlane, &Record().OutPlane, &Record().MemPlane, &Record().ReqPlane})
            (*plane)[1][1] = 0.5;
        main->ShownPlane = c.plane;
        main->RedrawPlane();
        Record().InPlane[1][1] = Record().OutPlane[1][1] = Record().MemPlane[1][1] = 6.25;
        MarkUnredrawn();
        messages.shown.clear();

        ModalAction cancel([](QWidget *box) { static_cast<QDialog *>(box)->reject(); });
        main->StateGridDblClick();

        EXPECT_EQ(cancel.Opened(), c.message == nullptr);
        if (c.message) {
            ASSERT_EQ(messages.shown.size(), 1u);
            EXPECT_EQ(messages.shown[0].text, c.message);
            EXPECT_EQ(messages.shown[0].icon, MessageIcon::Warning);
            EXPECT_EQ(messages.shown[0].title, "Neural Network V2.0");
            EXPECT_FALSE(Redrawn());
        } else {
            EXPECT_TRUE(messages.shown.empty());
            EXPECT_TRUE(Redrawn());   // also after Cancel
        }
        EXPECT_EQ(Record().ReqPlane[1][1], 6.25);
    }
}

TEST_F(EditCommands, DoubleClickEditsTheClickedNeuronOnly)
{
    StartUp(4, 6);
    main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get()));
    Record().ReqPlane.Fill(1.0);
    main->RedrawPlane();

    ModalAction chooseSeven([](QWidget *box) {
        static_cast<TValueBox *>(box)->TrackBar->setValue(7);
        static_cast<TValueBox *>(box)->OKBtn->click();
    });
    DoubleClickCell(2, 4);   // grid row 3, column 5
    ASSERT_TRUE(chooseSeven.Opened());
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j)
            EXPECT_EQ(Record().ReqPlane[i][j], i == 2 && j == 4 ? 7.0 : 1.0) << i << "," << j;
    EXPECT_EQ(main->CellText(3, 5), "7.000");

    // A range selected from grid cell (4,2) to (2,5): its top-left cell, grid
    // row 2, column 2, is the one edited.
    QItemSelectionModel *selection = main->StateGrid->selectionModel();
    selection->select(QItemSelection(main->StateGrid->model()->index(3, 1), main->StateGrid->model()->index(1, 4)),
                      QItemSelectionModel::ClearAndSelect);
    ModalAction chooseTwo([](QWidget *box) {
        static_cast<TValueBox *>(box)->TrackBar->setValue(2);
        static_cast<TValueBox *>(box)->OKBtn->click();
    });
    main->StateGridDblClick();
    EXPECT_EQ(Record().ReqPlane[1][1], 2.0);
    EXPECT_EQ(Record().ReqPlane[3][1], 1.0);
    EXPECT_EQ(Record().ReqPlane[1][4], 1.0);
    main->hide();
}

// The dialog opens at the previous choice, Cancel stores nothing, and the
// chosen value is stored as computed, not rounded to what the cell shows.
TEST_F(EditCommands, ValueDialogKeepsItsChoiceBetweenEdits)
{
    StartUp(3, 3);
    Record().rq_Min = 0.0;
    Record().rq_Max = 1.0;
    Record().rq_Stages = 4;

    // Each action waits for the dialog to take the focus, as it does on the
    // screen before a user can press anything.
    ModalAction moveAndCancel([](QWidget *box) {
        (void)WaitForFocusIn(box);
        static_cast<TValueBox *>(box)->TrackBar->setValue(1);
        static_cast<QDialog *>(box)->reject();
    });
    main->StateGridDblClick();
    EXPECT_EQ(Record().ReqPlane[0][0], 0.0);

    std::string shownLabel;
    ModalAction accept([&](QWidget *box) {
        (void)WaitForFocusIn(box);
        shownLabel = static_cast<TValueBox *>(box)->CurrentVal->text().toStdString();
        QTest::keyClick(box, Qt::Key_Return);
    });
    main->StateGridDblClick();
    EXPECT_EQ(shownLabel, "Use value: 0.333");
    EXPECT_EQ(Record().ReqPlane[0][0], 1.0 / 3.0);
    EXPECT_EQ(main->CellText(1, 1), "0.333");

    // One stage left: the only value is the minimum.
    Record().rq_Min = -2.0;
    Record().rq_Stages = 1;
    ModalAction acceptOnly([](QWidget *box) { static_cast<QDialog *>(box)->accept(); });
    main->StateGridDblClick();
    EXPECT_EQ(Record().ReqPlane[0][0], -2.0);
    EXPECT_TRUE(messages.shown.empty());
}

// ---------------------------------------------------------- test triangle

struct TriangleCase {
    int rows, cols;
};

TEST_F(EditCommands, TestTriangleFillsOnAndBelowTheDiagonal)
{
    for (TriangleCase c : {TriangleCase{3, 3}, TriangleCase{2, 4}, TriangleCase{4, 2}}) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        Rebuild();
        StartUp(c.rows, c.cols);
        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.cols; ++j)
                Record().ReqPlane[i][j] = 100.0 + 10 * i + j;
        Record().ReqPlane[0][0] = 4.0;
        main->MemoryPlaneClick();

        main->LowerTriangClick();

        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.cols; ++j)
                EXPECT_EQ(Record().ReqPlane[i][j], j <= i ? 4.0 : 100.0 + 10 * i + j) << i << "," << j;
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].text, "Lower triangular matrix created using request value in (1,1)");
        EXPECT_EQ(messages.shown[0].icon, MessageIcon::Information);
        EXPECT_EQ(main->ShownPlane, 2);
        EXPECT_EQ(main->StatusText(2), "Complete.");

        main->RequestPlaneClick();
        EXPECT_EQ(main->CellText(c.rows, 1), "4.000");
    }
}

} // namespace

TEST_F(EditCommands, SetupOpensWithItsClientAreaCentredEveryTime)
{
    StartUp(3, 3);
    // Moved away between the showings, as a user may drag it.
    std::vector<QRect> places;
    for (int k = 0; k < 3; ++k) {
        OpenSetup([&](TSetupBox *box) {
            places.push_back(box->geometry());
            box->move(box->pos() + QPoint(37, -23));
            box->reject();
        });
    }
    ASSERT_EQ(places.size(), 3u);
    const QRect screen = setup->screen()->availableGeometry();
    for (const QRect &place : places) {
        EXPECT_EQ(place, places.front());
        EXPECT_EQ(place.center(), screen.center());
        EXPECT_EQ(place.size(), setup->size());
    }
}
