// The setup dialog and the request value dialog on their own, around one
// network record.

#include "ui_edit_support.hpp"

#include "Data.h"
#include "NetworkRecord.h"
#include "Parameters.h"
#include "Setup.h"
#include "Value.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Fixture shared by the setup and value dialog tests. SetUp builds both dialogs and the TnnData
// around one NetworkRecord and enters them in the AppContext. The tests then change the record
// through Record() and drive the dialogs by clicks and keys. A change to the record does not show
// in a dialog by itself: ShowParameters has to bring it into the setup edits, and Prime into the
// value dialog's track bar and label.
class EditDialogs : public testing::Test {
protected:
    // The message log is attached first, and each object goes into ctx as soon as it exists, so
    // TnnData is built when ctx already knows both dialogs. Record() works only from the point
    // where ctx.nnData is set.
    void SetUp() override
    {
        messages.Attach(ctx);
        setup = std::make_unique<TSetupBox>(ctx, record);
        ctx.SetupBox = setup.get();
        value = std::make_unique<TValueBox>(record);
        ctx.ValueBox = value.get();
        data = std::make_unique<TnnData>(ctx, record);
        ctx.nnData = data.get();
        Record().Rows = 3;
        Record().Cols = 3;
        // Rows and Cols have to be set before this call, which takes its sizes from the record. A
        // failed assertion here also keeps the test body from running.
        ASSERT_TRUE(AllocatePlanes(Record()));
    }

    NetworkRecord &Record() { return ctx.nnData->Record; }

    // Finds an edit by object name, so "rq_Max" looks up "Edit_rq_Max". The check is not fatal,
    // because an ASSERT cannot stand in a function that returns a value; an unknown name is
    // reported and null goes back to the caller.
    QLineEdit *Edit(const char *field)
    {
        QLineEdit *edit = setup->findChild<QLineEdit *>(QString("Edit_") + field);
        EXPECT_NE(edit, nullptr) << field;
        return edit;
    }

    // Writes the record only. The value dialog keeps its old range, step and label until the next
    // Prime.
    void SetLimits(double rqMin, double rqMax, int rqStages)
    {
        Record().rq_Min = rqMin;
        Record().rq_Max = rqMax;
        Record().rq_Stages = rqStages;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // dialogs and the TnnData go before the record, context and message log they were built on or
    // entered in.
    NetworkRecord record;
    AppContext ctx;
    MessageLog messages;
    std::unique_ptr<TSetupBox> setup;
    std::unique_ptr<TValueBox> value;
    std::unique_ptr<TnnData> data;
};

// ---------------------------------------------------------------- setup

using S = TSetupBox;

// One row per parameter. Each widget is named twice, by object name and by class member, so the
// test can prove that both lead to the same widget.
struct ShownField {
    const char *field;
    QLineEdit *S::*edit;
    const char *page;
    const char *label;
    QLabel *S::*labelMember;
    const char *text;
};

TEST_F(EditDialogs, SetupShowsEveryDefaultOnItsPage)
{
    // The rows stand in the order of setup->Edits, since the row number is used as the index into
    // it below. A new field has to go in at the matching place in both.
    const ShownField expected[] = {
        {"nn_A", &S::Edit_nn_A, "NetworkParams", "nn2", &S::nn2, "1250.000"},
        {"nn_Bias", &S::Edit_nn_Bias, "NetworkParams", "nn3", &S::nn3, "50.000"},
        {"nn_Beta", &S::Edit_nn_Beta, "NetworkParams", "nn4", &S::nn4, "0.020"},
        {"nn_dt", &S::Edit_nn_dt, "NetworkParams", "nn5", &S::nn5, "0.100"},
        {"nn_Tlpf", &S::Edit_nn_Tlpf, "NetworkParams", "nn6", &S::nn6, "3.000"},
        {"nn_MinIter", &S::Edit_nn_MinIter, "NetworkParams", "Label1", &S::Label1, "5"},
        {"rq_Min", &S::Edit_rq_Min, "Request", "rq_2", &S::rq_2, "0.000"},
        {"rq_Max", &S::Edit_rq_Max, "Request", "rq_3", &S::rq_3, "10.000"},
        {"rq_Stages", &S::Edit_rq_Stages, "Request", "rq_4", &S::rq_4, "11"},
        {"op_MinV", &S::Edit_op_MinV, "Output", "op_2", &S::op_2, "0.000"},
        {"op_MaxV", &S::Edit_op_MaxV, "Output", "op_3", &S::op_3, "5.000"},
        {"op_Res", &S::Edit_op_Res, "Output", "op_4", &S::op_4, "8"},
        {"op_Conv", &S::Edit_op_Conv, "Output", "op_5", &S::op_5, "0.010"},
        {"os_MinOO", &S::Edit_os_MinOO, "Optical", "os_2", &S::os_2, "0.000100"},
        {"os_MaxOO", &S::Edit_os_MaxOO, "Optical", "os_3", &S::os_3, "0.001500"},
        {"os_Spots", &S::Edit_os_Spots, "Optical", "os_4", &S::os_4, "28.000"},
        {"os_Trans", &S::Edit_os_Trans, "Optical", "os_5", &S::os_5, "60.000"},
        {"os_MinDet", &S::Edit_os_MinDet, "Optical", "os_6", &S::os_6, "0.000030"},
        {"os_MaxDet", &S::Edit_os_MaxDet, "Optical", "os_7", &S::os_7, "0.000450"},
        {"ip_MinV", &S::Edit_ip_MinV, "Input", "ip_2", &S::ip_2, "0.000"},
        {"ip_MaxV", &S::Edit_ip_MaxV, "Input", "ip_3", &S::ip_3, "5.000"},
        {"ip_Res", &S::Edit_ip_Res, "Input", "ip_4", &S::ip_4, "8"},
        {"ip_MinusNoise", &S::Edit_ip_MinusNoise, "Input", "ip_5", &S::ip_5, "-0.010"},
        {"ip_PlusNoise", &S::Edit_ip_PlusNoise, "Input", "ip_6", &S::ip_6, "0.010"},
    };
    setup->ShowParameters();
    int row = 0;
    for (const ShownField &f : expected) {
        SCOPED_TRACE(f.field);
        QLineEdit *edit = Edit(f.field);
        ASSERT_NE(edit, nullptr);
        // unique_ptr has no ->* operator, hence the get().
        EXPECT_EQ(setup.get()->*f.edit, edit);
        EXPECT_EQ(edit->text().toStdString(), f.text);
        EXPECT_EQ(edit->parentWidget()->objectName().toStdString(), f.page);
        auto *label = setup->findChild<QLabel *>(f.label);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(setup.get()->*f.labelMember, label);
        // The buddy is the widget that gets the focus when the label's shortcut key is pressed, so
        // a wrong one would send the user to another field.
        EXPECT_EQ(label->buddy(), edit);
        EXPECT_EQ(setup->Edits[std::size_t(row)], edit);
        ++row;
    }
    // The label holds a character outside ASCII, so the expected text is built from UTF-8
    // explicitly.
    EXPECT_EQ(setup->findChild<QLabel *>("nn4")->text(), QString::fromUtf8("Sigmoid function gradient \u00DF."));

    struct Page {
        QWidget *S::*page;
        const char *name;
        const char *caption;
        QLabel *S::*heading;
        const char *headingName;
        const char *headingText;
    };
    // Listed in tab order, as the index is compared with the tab's position. The & marks the
    // shortcut letter; Output uses u and Optical uses p because both begin with O.
    const Page pages[] = {
        {&S::NetworkParams, "NetworkParams", "&Neural Network", &S::nn1, "nn1",
         "Allows the neural network parameters to be adjusted."},
        {&S::Request, "Request", "&Request", &S::rq1, "rq1", "Allows the request plane parameters to be adjusted."},
        {&S::Output, "Output", "O&utput (VCSEL)", &S::op_1, "op_1",
         "Allows adjustment of optical output parameters and considered convergence."},
        {&S::Optical, "Optical", "O&ptical System", &S::os_1, "os_1", "Allows adjustment of optical system parameters."},
        {&S::Input, "Input", "&Input (Detector)", &S::ip_1, "ip_1",
         "Allows adjustment of electrical input characteristics."},
    };
    // Fatal, because the loop below asks for the pages 0 to 4 by index.
    ASSERT_EQ(setup->Page->count(), 5);
    for (int p = 0; p < 5; ++p) {
        SCOPED_TRACE(pages[p].name);
        QWidget *page = setup.get()->*pages[p].page;
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(setup->Page->widget(p), page);
        EXPECT_EQ(page->objectName().toStdString(), pages[p].name);
        EXPECT_EQ(setup->Page->tabText(p).toStdString(), pages[p].caption);
        QLabel *heading = setup.get()->*pages[p].heading;
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->parentWidget(), page);
        EXPECT_EQ(heading->objectName().toStdString(), pages[p].headingName);
        EXPECT_EQ(heading->text().toStdString(), pages[p].headingText);
        EXPECT_EQ(heading->pos(), QPoint(8, 10));
    }
    // ShowParameters was the last call that could choose a page, and the first one has to be in
    // front after it.
    EXPECT_EQ(setup->Page->currentIndex(), 0);
}

struct StoredText {
    // The text is a std::string rather than a literal so that one case can be built 40000 zeros
    // long. Whole-number fields are compared as double too, which holds any 32-bit int exactly.
    const char *field;
    std::string typed;
    double stored;
    const char *reshown;
};

// Each accepted text is stored exactly as converted; the next opening shows
// it in the field's format, and accepting that stores the shown value.
TEST_F(EditDialogs, SetupStoresTypedTextsAndReshowsThemInFormat)
{
    // The exact value is stored but the reshown text is rounded: 0.0004 in a field with three
    // decimals comes back as "0.000", while 1e-4 in one with six decimals keeps its digit as
    // "0.000100". Leading blanks, exponents and signs are accepted.
    const StoredText cases[] = {
        {"nn_dt", "0.0004", 0.0004, "0.000"},
        {"os_MinOO", "1e-4", 1e-4, "0.000100"},
        {"nn_A", "-2.5E+3", -2500.0, "-2500.000"},
        {"os_Trans", "  75", 75.0, "75.000"},
        {"op_Res", "8", 8.0, "8"},
        {"rq_Stages", "-3", -3.0, "-3"},
        // Nothing cuts a long text short: leading zeros far beyond 32767
        // characters still end in 12.5.
        {"nn_Bias", std::string(40000, '0') + "12.5", 12.5, "12.500"},
    };
    for (const StoredText &c : cases) {
        SCOPED_TRACE(c.field);
        // Starts each case from the defaults, so that a value stored by the case before cannot
        // show up in this one.
        LoadDefaults(Record());
        setup->ShowParameters();
        Edit(c.field)->setText(QString::fromStdString(c.typed));
        setup->OKBtn->click();
        ASSERT_EQ(setup->result(), QDialog::Accepted);
        // The dialog is clicked without exec, so the test itself does the reading that follows an
        // accepted OK.
        setup->ReadParameters();
        const ParameterInfo *info = FindParameter(c.field);
        ASSERT_NE(info, nullptr);
        // A parameter is described by one of two member pointers: real for a double field, whole
        // for an int field. A null real therefore means the value has to be read through whole.
        const double stored = info->real ? Record().*info->real : double(Record().*info->whole);
        EXPECT_EQ(stored, c.stored);

        setup->ShowParameters();
        EXPECT_EQ(Edit(c.field)->text().toStdString(), c.reshown);
    }
    // Untouched, 0.0004 shown as "0.000" goes back as 0.0.
    Record().nn_dt = 0.0004;
    setup->ShowParameters();
    setup->ReadParameters();
    EXPECT_EQ(Record().nn_dt, 0.0);
}

struct InvalidText {
    const char *field;
    const char *typed;
    const char *message;
    const char *page;
};

// A text that does not convert keeps the dialog open on that edit's page with
// the edit focused, and stores none of the 24 fields, not even those before
// it.
TEST_F(EditDialogs, SetupRefusesOkWhileATextDoesNotConvert)
{
    // The integer fields refuse "7.5" and "1e3" although both are valid floating point texts.
    // 2147483648 is one more than the largest 32-bit int, and 1e999 is beyond the double range,
    // whose top is near 1.8e308. A comma does not count as a decimal point.
    const InvalidText cases[] = {
        {"op_Res", "7.5", "'7.5' is not a valid integer value.", "Output"},
        {"op_MaxV", "abc", "'abc' is not a valid floating point value.", "Output"},
        {"nn_A", "", "'' is not a valid floating point value.", "NetworkParams"},
        {"ip_PlusNoise", "1,5", "'1,5' is not a valid floating point value.", "Input"},
        {"os_MaxDet", "1e999", "'1e999' is not a valid floating point value.", "Optical"},
        {"rq_Stages", "2147483648", "'2147483648' is not a valid integer value.", "Request"},
        {"nn_MinIter", "1e3", "'1e3' is not a valid integer value.", "NetworkParams"},
    };
    // Shown once for all cases: a refused OK must leave the dialog open, so the next case finds it
    // still visible.
    setup->show();
    for (const InvalidText &c : cases) {
        SCOPED_TRACE(c.field);
        LoadDefaults(Record());
        // Without this the count of one message below would include those of earlier cases.
        messages.shown.clear();
        setup->ShowParameters();
        // Puts the Output page in front, so for a field on another page the dialog has to change
        // the page itself.
        setup->Page->setCurrentIndex(2);
        Edit("rq_Max")->setText("20");          // stored first if anything were
        Edit("ip_MaxV")->setText("1.5");        // and one after every failing field
        Edit(c.field)->setText(c.typed);
        setup->OKBtn->click();

        EXPECT_TRUE(setup->isVisible());
        EXPECT_EQ(setup->Page->currentWidget()->objectName().toStdString(), c.page);
        // Asks the dialog, not the application, for its focus widget. That answer does not depend
        // on the window being active.
        EXPECT_EQ(setup->focusWidget(), Edit(c.field));
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].title, "Neural Network");
        EXPECT_EQ(messages.shown[0].text, c.message);
        EXPECT_EQ(messages.shown[0].icon, MessageIcon::Error);
        // The typed 20 and 1.5 were valid, yet the defaults 10 and 5 still stand: one bad text
        // holds back the good ones as well.
        EXPECT_EQ(Record().rq_Max, 10.0);
        EXPECT_EQ(Record().ip_MaxV, 5.0);
    }
    // Corrected, OK goes through.
    Edit("nn_MinIter")->setText("12");
    // The last case left only nn_MinIter unusable, because ShowParameters rewrote the other edits
    // at the start of that round.
    setup->OKBtn->click();
    EXPECT_FALSE(setup->isVisible());
    EXPECT_EQ(setup->result(), QDialog::Accepted);
}

TEST_F(EditDialogs, SetupOnlyCancelsWhileASimulationIsActive)
{
    setup->ShowParameters();
    setup->OKBtn->setEnabled(false);   // as BeginSimulation leaves it
    // Neither Accepted (1) nor Rejected (0), so a leftover start value cannot pass for a result.
    int result = -1;
    bool openAfterEnter = false;
    // Has to exist before exec, which does not return until the dialog closes. Enter must do
    // nothing while OK is disabled, and Escape then ends the dialog.
    ModalAction keys([&](QWidget *box) {
        QTest::keyClick(box, Qt::Key_Return);
        openAfterEnter = box->isVisible();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    result = setup->exec();
    EXPECT_TRUE(openAfterEnter);
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_TRUE(messages.shown.empty());
}

// RequestChanged records that a request edit was written to, not that its text differs from
// before. Nothing here expects the dialog to clear it, so the test resets it before each step.
TEST_F(EditDialogs, SetupCountsEveryWriteOfARequestEdit)
{
    setup->ShowParameters();
    setup->RequestChanged = false;
    setup->ShowParameters();   // same texts again still counts
    EXPECT_TRUE(setup->RequestChanged);

    setup->show();
    // One field from each of three other pages; typing there must leave the flag alone.
    for (const char *field : {"nn_A", "op_MaxV", "ip_Res"}) {
        setup->RequestChanged = false;
        QTest::keyClicks(Edit(field), "1");
        EXPECT_FALSE(setup->RequestChanged) << field;
    }
    for (const char *field : {"rq_Min", "rq_Max", "rq_Stages"}) {
        setup->RequestChanged = false;
        QTest::keyClick(Edit(field), Qt::Key_Backspace);
        EXPECT_TRUE(setup->RequestChanged) << field;
        // Typed back to the old text: still a change.
        setup->ShowParameters();
        // The ShowParameters above writes the request edits and so raises the flag itself. It must
        // be cleared again before the keys are tried.
        setup->RequestChanged = false;
        QLineEdit *edit = Edit(field);
        // Moves the cursor behind the last character without selecting anything, so Backspace
        // takes exactly that character. For rq_Stages "11" becomes "1" and then "11" again.
        edit->end(false);
        const QChar last = edit->text().back();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, QString(last));
        EXPECT_TRUE(setup->RequestChanged) << field;
    }
}

// The button writes to the record directly: neither OK nor ReadParameters comes between the click
// and the checks. The edits are refreshed in the same step, which counts as a request change.
TEST_F(EditDialogs, SetupDefaultsReachTheRecordAtOnce)
{
    Record().nn_A = 1.0;
    Record().rq_Max = 20.0;
    setup->ShowParameters();
    setup->RequestChanged = false;
    setup->Default->click();
    EXPECT_EQ(Record().nn_A, 1250.0);
    EXPECT_EQ(Record().rq_Max, 10.0);
    EXPECT_EQ(Edit("rq_Max")->text(), "10.000");
    EXPECT_TRUE(setup->RequestChanged);
}

// Focus runs from the tabs through the shown page's edits to the buttons; on
// the request page the stage count comes before the maximum.
TEST_F(EditDialogs, SetupFocusOrder)
{
    setup->ShowParameters();
    setup->show();
    setup->activateWindow();
    // Keyboard focus exists only in an active window. Without it QApplication::focusWidget() could
    // be null, and walk uses the result unchecked.
    ASSERT_TRUE(QTest::qWaitForWindowActive(setup.get()));

    // Starts at the tab bar of the given page and notes the name of the focused widget after each
    // Tab. The tab bar itself is not in the list.
    auto walk = [&](int page, int steps) {
        setup->Page->setCurrentIndex(page);
        setup->Page->tabBar()->setFocus();
        std::vector<std::string> names;
        for (int k = 0; k < steps; ++k) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            names.push_back(QApplication::focusWidget()->objectName().toStdString());
        }
        return names;
    };
    EXPECT_EQ(walk(1, 6), (std::vector<std::string>{"Edit_rq_Min", "Edit_rq_Stages", "Edit_rq_Max", "OKBtn",
                                                     "CancelBtn", "Default"}));
    // Seven steps cover the six edits of this page and the first button after them.
    EXPECT_EQ(walk(0, 7), (std::vector<std::string>{"Edit_nn_A", "Edit_nn_Bias", "Edit_nn_Beta", "Edit_nn_dt",
                                                     "Edit_nn_Tlpf", "Edit_nn_MinIter", "OKBtn"}));
    EXPECT_EQ(walk(4, 6), (std::vector<std::string>{"Edit_ip_MinV", "Edit_ip_MaxV", "Edit_ip_Res",
                                                     "Edit_ip_MinusNoise", "Edit_ip_PlusNoise", "OKBtn"}));
    setup->hide();
}

// Every text fits where it stands, in the font the dialog is shown with.
TEST_F(EditDialogs, DialogTextsAreNotClipped)
{
    setup->ShowParameters();
    setup->NoAlter->show();
    setup->show();
    for (int p = 0; p < setup->Page->count(); ++p) {
        setup->Page->setCurrentIndex(p);
        QWidget *page = setup->Page->currentWidget();
        for (QWidget *child : page->findChildren<QWidget *>()) {
            SCOPED_TRACE(child->objectName().toStdString());
            // A child's geometry is given in its parent's coordinates, so it is compared with the
            // page's own rect and not with its geometry.
            EXPECT_TRUE(page->rect().contains(child->geometry())) << "page " << page->objectName().toStdString();
            if (auto *label = qobject_cast<QLabel *>(child)) {
                // For a label the size hint is the room its text needs in the current font; a
                // narrower label would cut the text.
                EXPECT_GE(label->width(), label->sizeHint().width());
            }
        }
    }
    EXPECT_LE(setup->NoAlter->geometry().right(), setup->OKBtn->geometry().left());
    setup->hide();

    value->Prime(Record());
    value->TrackBar->setValue(10);
    Record().rq_Min = -12345.678;
    value->Prime(Record());
    value->show();
    EXPECT_TRUE(value->Bevel->geometry().contains(value->CurrentVal->geometry()));
    EXPECT_GE(value->CurrentVal->width(), value->CurrentVal->sizeHint().width());
    value->hide();
}

// Enter presses the focused button; OK only when no other button has the
// focus. Cancel must not store what it was meant to drop.
TEST_F(EditDialogs, EnterPressesTheFocusedButton)
{
    value->Prime(Record());
    struct Case {
        const char *name;
        QDialog *dialog;
        QWidget *focused;
        int result;
    };
    const Case cases[] = {
        {"value Cancel", value.get(), value->CancelBtn, QDialog::Rejected},
        {"value OK", value.get(), value->OKBtn, QDialog::Accepted},
        {"value track bar", value.get(), value->TrackBar, QDialog::Accepted},
        {"setup Cancel", setup.get(), setup->CancelBtn, QDialog::Rejected},
        {"setup edit", setup.get(), setup->Edit_nn_A, QDialog::Accepted},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Refills the edits each time, so the OK in the last case meets only texts that convert.
        setup->ShowParameters();
        ModalAction enter([&](QWidget *box) {
            (void)QTest::qWaitForWindowActive(box);
            c.focused->setFocus(Qt::TabFocusReason);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            // If Enter did not close the dialog, this does, so that exec returns and the test goes
            // on instead of blocking.
            if (box->isVisible())
                box->close();
        });
        EXPECT_EQ(c.dialog->exec(), c.result);
    }

    // Set All Defaults takes Enter itself and leaves the dialog open.
    setup->ShowParameters();
    // Set after the edits were filled, so the 1250 checked at the end can come only from the
    // defaults button.
    Record().nn_A = 1.0;
    bool openAfterEnter = false;
    ModalAction defaults([&](QWidget *box) {
        (void)QTest::qWaitForWindowActive(box);
        setup->Default->setFocus(Qt::TabFocusReason);
        QTest::keyClick(setup->Default, Qt::Key_Return);
        openAfterEnter = box->isVisible();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_EQ(setup->exec(), QDialog::Rejected);
    EXPECT_TRUE(openAfterEnter);
    // Escape rejected the dialog, but the defaults stay: cancelling does not undo what the button
    // has already written.
    EXPECT_EQ(Record().nn_A, 1250.0);
}

// ---------------------------------------------------------------- value

struct Position {
    double rqMin, rqMax;
    int stages;
    int position;
    // The value is rqMin + position * step, where step is (rqMax - rqMin) / (stages - 1). Limits 0
    // and 1 with 4 stages give a step of 1/3, so position 2 means 2/3, shown as "0.667".
    double chosen;
    const char *label;
};

TEST_F(EditDialogs, ValuePositionsGiveEvenlySpacedValues)
{
    // With 10 falling to 0 in 3 stages the step is -5, so position 1 gives 5. Two stages are the
    // smallest count with a step and offer just the two limits.
    const Position cases[] = {
        {0.0, 10.0, 11, 0, 0.0, "Use value: 0.000"},
        {0.0, 10.0, 11, 7, 7.0, "Use value: 7.000"},
        {0.0, 10.0, 11, 10, 10.0, "Use value: 10.000"},
        {0.0, 1.0, 4, 0, 0.0, "Use value: 0.000"},
        {0.0, 1.0, 4, 1, 1.0 / 3.0, "Use value: 0.333"},
        {0.0, 1.0, 4, 2, 2.0 / 3.0, "Use value: 0.667"},
        {0.0, 1.0, 4, 3, 1.0, "Use value: 1.000"},
        {10.0, 0.0, 3, 1, 5.0, "Use value: 5.000"},     // falling values
        {-1.0, 1.0, 2, 1, 1.0, "Use value: 1.000"},
    };
    for (const Position &c : cases) {
        SCOPED_TRACE(c.position);
        SetLimits(c.rqMin, c.rqMax, c.stages);
        value->Prime(Record());
        EXPECT_EQ(value->TrackBar->minimum(), 0);
        EXPECT_EQ(value->TrackBar->maximum(), c.stages - 1);
        EXPECT_EQ(value->TrackBar->tickInterval(), 1);
        value->TrackBar->setValue(c.position);
        EXPECT_EQ(value->TrackBar->value(), c.position);
        EXPECT_EQ(value->ChosenValue, c.chosen);
        EXPECT_EQ(value->CurrentVal->text().toStdString(), c.label);
    }
    // The keys move the thumb and the value with it.
    SetLimits(0.0, 10.0, 11);
    value->Prime(Record());
    value->TrackBar->setValue(4);
    QTest::keyClick(value->TrackBar, Qt::Key_Right);
    EXPECT_EQ(value->ChosenValue, 5.0);
    QTest::keyClick(value->TrackBar, Qt::Key_PageDown);
    // Page Down moves by two positions. The direction depends on how the slider is set up, so 3
    // and 7 are both accepted, and the label is checked against whichever it is.
    EXPECT_EQ(std::abs(value->TrackBar->value() - 5), 2);
    EXPECT_EQ(value->CurrentVal->text(), QString("Use value: %1.000").arg(value->TrackBar->value()));
}

// Huge stage counts keep every position reachable and the bar paintable.
TEST_F(EditDialogs, ValueWithHugeStageCountsStillPaints)
{
    // INT_MAX has to stay last, because the check after the loop looks at the state this count
    // leaves behind.
    for (int stages : {1001, 100001, INT_MAX / 2 + 2, INT_MAX}) {
        SCOPED_TRACE(stages);
        SetLimits(0.0, 1.0, stages);
        value->Prime(Record());
        EXPECT_EQ(value->TrackBar->maximum(), stages - 1);
        value->TrackBar->setValue(stages - 1);
        // Written as position times step, as the product may be rounded to something other than
        // exactly 1.0.
        EXPECT_EQ(value->ChosenValue, double(stages - 1) * (1.0 / double(stages - 1)));
        if (value->TrackBar->tickPosition() != QSlider::NoTicks) {
            // Limits the ticks to be drawn to about a thousand. For 100001 stages the maximum is
            // 100000, so the interval has to be at least 100.
            EXPECT_LE(value->TrackBar->maximum() / value->TrackBar->tickInterval(), 1000);
        }
        // Rendering into a pixmap forces a paint although the dialog is not shown.
        value->TrackBar->grab();   // returns: the tick loop ends
    }
    EXPECT_EQ(value->TrackBar->tickPosition(), QSlider::NoTicks);
}

// Covers the state after construction alone, with a record of its own and no call to Prime.
TEST_F(EditDialogs, ValueStartsAtZeroBeforeTheRecordExists)
{
    NetworkRecord bare;
    TValueBox box(bare);
    EXPECT_EQ(box.CurrentVal->text(), "Use value: 0.000");
    EXPECT_EQ(box.ChosenValue, 0.0);
    EXPECT_EQ(box.TrackBar->value(), 0);
}

TEST_F(EditDialogs, ValueLabelFollowsNewLimitsWhileTheThumbStays)
{
    SetLimits(0.0, 10.0, 11);
    value->Prime(Record());
    value->TrackBar->setValue(3);
    EXPECT_EQ(value->ChosenValue, 3.0);

    SetLimits(5.0, 15.0, 11);
    // The thumb stays at 3, so the slider reports no change of value. Prime itself has to work out
    // the new value, 5 + 3 * 1 = 8, and rewrite the label.
    value->Prime(Record());
    EXPECT_EQ(value->TrackBar->value(), 3);
    EXPECT_EQ(value->ChosenValue, 8.0);
    EXPECT_EQ(value->CurrentVal->text(), "Use value: 8.000");

    // Fewer positions than the thumb stood at: the thumb moves onto the last.
    SetLimits(0.0, 1.0, 3);
    // Three stages leave positions 0 to 2, so the thumb goes from 3 to 2, and with a step of 0.5
    // the value is 1.
    value->Prime(Record());
    EXPECT_EQ(value->TrackBar->value(), 2);
    EXPECT_EQ(value->ChosenValue, 1.0);
    EXPECT_EQ(value->CurrentVal->text(), "Use value: 1.000");
}

// Fewer than two stages: one position, standing for rq_Min.
TEST_F(EditDialogs, ValueWithFewerThanTwoStagesOffersOnlyTheMinimum)
{
    // These counts have no usable step: with 1, stages - 1 is a zero divisor, and INT_MIN - 1 does
    // not even fit an int.
    for (int stages : {1, 0, -3, INT_MIN}) {
        SCOPED_TRACE(stages);
        SetLimits(0.0, 10.0, 11);
        value->Prime(Record());
        // Moves the thumb away from 0 and leaves a step of 1, so the zeros checked below must come
        // from the second Prime.
        value->TrackBar->setValue(7);
        SetLimits(2.5, 10.0, stages);
        value->Prime(Record());
        EXPECT_EQ(value->TrackBar->minimum(), 0);
        EXPECT_EQ(value->TrackBar->maximum(), 0);
        EXPECT_EQ(value->TrackBar->value(), 0);
        EXPECT_EQ(value->StepSize, 0.0);
        EXPECT_EQ(value->ChosenValue, 2.5);
        EXPECT_EQ(value->CurrentVal->text(), "Use value: 2.500");
    }
}

TEST_F(EditDialogs, ValueRefusesAStepBeyondTheDoubleRange)
{
    SetLimits(0.0, 10.0, 11);
    value->Prime(Record());
    value->TrackBar->setValue(1);
    // Each limit fits a double, but their difference of 2e308 does not.
    SetLimits(-1e308, 1e308, 2);
    try {
        value->Prime(Record());
        ADD_FAILURE() << "no error";
    } catch (const std::overflow_error &error) {
        EXPECT_STREQ(error.what(), "Floating point overflow");
    }
    // Step and value are still those of the earlier limits, so a Prime that throws leaves both as
    // they were.
    EXPECT_EQ(value->StepSize, 1.0);
    EXPECT_EQ(value->ChosenValue, 1.0);
}

// Each showing opens with the keyboard on the track bar, also after the
// previous one closed with the focus on a button: the arrow keys move the
// thumb at once and Enter still presses OK.
TEST_F(EditDialogs, ValueOpensWithTheFocusOnTheTrackBar)
{
    SetLimits(0.0, 10.0, 11);
    value->Prime(Record());
    // Gives the three showings a known start: each presses Right once, so the chosen values run 1,
    // 2, 3.
    value->TrackBar->setValue(0);
    struct Showing {
        QWidget *leaveFrom;   // the focus when the dialog closes
        Qt::Key key;          // closes the dialog
        int result;
        double chosen;
    };
    // The order matters. Each showing leaves the focus where leaveFrom says, and the next one must
    // still open on the track bar. The values add up across the rejected showings because
    // cancelling does not move the thumb back.
    const Showing showings[] = {
        {value->CancelBtn, Qt::Key_Escape, QDialog::Rejected, 1.0},
        {value->OKBtn, Qt::Key_Escape, QDialog::Rejected, 2.0},
        {value->TrackBar, Qt::Key_Return, QDialog::Accepted, 3.0},
    };
    for (const Showing &s : showings) {
        SCOPED_TRACE(s.leaveFrom->objectName().toStdString());
        std::string opened;
        ModalAction act([&](QWidget *box) {
            // Without focus there is no widget to send keys to. Closing lets exec return, and the
            // name left empty then fails the check against "TrackBar".
            if (!WaitForFocusIn(box))
                return box->close(), void();
            opened = QApplication::focusWidget()->objectName().toStdString();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
            s.leaveFrom->setFocus(Qt::TabFocusReason);
            QTest::keyClick(QApplication::focusWidget(), s.key);
            if (box->isVisible())
                box->close();
        });
        EXPECT_EQ(value->exec(), s.result);
        EXPECT_EQ(opened, "TrackBar");
        EXPECT_EQ(value->ChosenValue, s.chosen);
    }
}

TEST_F(EditDialogs, ValueCancelKeepsTheMovedThumb)
{
    SetLimits(0.0, 10.0, 11);
    value->Prime(Record());
    std::vector<std::string> focusOrder;
    ModalAction moveAndCancel([&](QWidget *box) {
        auto *dialog = static_cast<TValueBox *>(box);
        (void)QTest::qWaitForWindowActive(box);
        // An empty name stands for no focus at all, so that case fails in the comparison below
        // rather than on a null pointer.
        focusOrder.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "");
        // Three steps are enough to go round: past OK and Cancel and back to the track bar.
        for (int k = 0; k < 3; ++k) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            focusOrder.push_back(QApplication::focusWidget()->objectName().toStdString());
        }
        dialog->TrackBar->setValue(5);
        QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_EQ(value->exec(), QDialog::Rejected);
    EXPECT_EQ(focusOrder, (std::vector<std::string>{"TrackBar", "OKBtn", "CancelBtn", "TrackBar"}));

    // The limits are unchanged, so priming again keeps the thumb at 5 although the dialog was
    // cancelled, and Enter then accepts that value.
    value->Prime(Record());
    EXPECT_EQ(value->TrackBar->value(), 5);
    EXPECT_EQ(value->CurrentVal->text(), "Use value: 5.000");
    ModalAction enter([](QWidget *box) { QTest::keyClick(box, Qt::Key_Return); });
    EXPECT_EQ(value->exec(), QDialog::Accepted);
    EXPECT_EQ(value->ChosenValue, 5.0);
}

} // namespace
