// The network size dialog on its own: commit, clamp, scroll bars, Min./Max.,
// and its errors.

#include "ui_main_fixture.hpp"

#include <QGroupBox>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

namespace {

// Drives the size dialog alone, through the fixture's context, and compares four things after each
// action: the texts in the edits, the scroll bar positions, the sizes in Record() and the
// collected messages. Scrolling and the Min./Max. buttons change only the edits, while Enter,
// leaving an edit or OK writes to the record. Rows and Cols start at 0, below the smallest size of
// 2, so 0 there means that nothing was committed. Tests that depend on focus call ShowDialog()
// first.
class SizeDialogTest : public MainWindowTest {
protected:
    TnnData &Dialog() { return *ctx.nnData; }

    // Focus changes reach the edits only in an active window, so this waits for activation instead
    // of assuming it. It returns void because ASSERT_TRUE leaves the function without a value.
    void ShowDialog()
    {
        Dialog().show();
        QApplication::setActiveWindow(&Dialog());
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Dialog()));
    }
};

TEST_F(SizeDialogTest, OpensWithEightByEightAndOkFocused)
{
    TnnData &d = Dialog();
    EXPECT_EQ(d.windowTitle(), "Neural Network size...");
    EXPECT_EQ(d.size(), QSize(340, 222));
    EXPECT_EQ(d.EditRows->text(), "8");
    EXPECT_EQ(d.EditCols->text(), "8");
    EXPECT_EQ(d.MinRows->text(), "Min. rows: 2");
    EXPECT_EQ(d.MaxRows->text(), "Max. rows: 100");
    EXPECT_EQ(d.MinCols->text(), "Min. cols.: 2");
    EXPECT_EQ(d.MaxCols->text(), "Max. cols.: 100");
    // Without a focus policy the bars and speed buttons cannot take the focus from an edit when
    // clicked, which would otherwise commit the edit as an exit.
    for (QScrollBar *bar : {d.ScrollRows, d.ScrollCols}) {
        EXPECT_EQ(bar->minimum(), 2);
        EXPECT_EQ(bar->maximum(), 100);
        EXPECT_EQ(bar->value(), 8);
        EXPECT_EQ(bar->focusPolicy(), Qt::NoFocus);
    }
    for (QToolButton *speed : {d.SpeedMinRows, d.SpeedMaxRows, d.SpeedMinCols, d.SpeedMaxCols})
        EXPECT_EQ(speed->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(d.SpeedMaxCols->toolTip(), "Set to maximum number of columns.");
    EXPECT_EQ(d.ScrollRows->toolTip(), "Drag to alter number of rows.");
    EXPECT_EQ(d.OKBtn->text(), "&OK");
    EXPECT_EQ(d.CancelBtn->text(), "&Exit");
    // A default button would be pressed by Enter in an edit, yet Enter there must only commit that
    // edit and leave the dialog open.
    EXPECT_FALSE(d.OKBtn->isDefault());
    // The four stops form a closed ring: OK, Exit, rows, columns and back to OK.
    EXPECT_EQ(NextTabStop(d.OKBtn), d.CancelBtn);
    EXPECT_EQ(NextTabStop(d.CancelBtn), d.EditRows);
    EXPECT_EQ(NextTabStop(d.EditRows), d.EditCols);
    EXPECT_EQ(NextTabStop(d.EditCols), d.OKBtn);
    EXPECT_EQ(Record().Rows, 0);   // nothing written before a commit

    // Enter on the focused OK accepts the sizes shown.
    QWidget *focused = nullptr;
    // The handler is set up before exec(), which blocks until the dialog closes. If nothing has
    // the focus it closes the dialog itself, so the test fails on its checks instead of hanging.
    WhenModalOpens([&](QWidget *modal) {
        focused = modal ? modal->focusWidget() : nullptr;
        if (focused)
            QTest::keyClick(focused, Qt::Key_Return);
        else if (modal)
            modal->close();
    });
    EXPECT_EQ(d.exec(), QDialog::Accepted);
    EXPECT_EQ(focused, d.OKBtn);
    EXPECT_EQ(Record().Rows, 8);
    EXPECT_EQ(Record().Cols, 8);
}

// One typed text with its expected outcome. The same number serves for the record and the scroll
// bar, except that 0 means the bar keeps its earlier 8.
struct CommitCase {
    const char *typed;
    const char *shown;   // the edit afterwards
    int stored;          // Rows afterwards; 0 = not written
    bool error;
};

// Google Test calls this to name the case in its output; the quotes make the space in " 12" or "12
// " visible.
void PrintTo(const CommitCase &c, std::ostream *os) { *os << '"' << c.typed << '"'; }

class SizeCommit : public SizeDialogTest, public testing::WithParamInterface<CommitCase> {};

// Enter and leaving the edit both commit: whole numbers are clamped into
// 2..100 and shown back in plain form; anything else is an error that
// changes nothing and keeps the dialog open.
TEST_P(SizeCommit, EnterAndExitCommitTheRowsEdit)
{
    const CommitCase c = GetParam();
    ShowDialog();
    TnnData &d = Dialog();
    for (bool byEnter : {true, false}) {
        SCOPED_TRACE(byEnter ? "Enter" : "exit");
        // The order matters: the focus has to be in the edit before it can leave it, and moving
        // the bar writes its own text into the edit. Messages and record are therefore cleared
        // after that, and the typed text goes in last. The second pass also needs the bar back at
        // 8, since the first may have left it elsewhere.
        d.EditRows->setFocus();
        d.ScrollRows->setValue(8);
        messages.clear();
        Record().Rows = 0;
        Record().Cols = 0;
        d.EditRows->setText(QString::fromLatin1(c.typed));
        if (byEnter)
            QTest::keyClick(d.EditRows, Qt::Key_Return);
        else
            d.EditCols->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(d.EditRows->text(), c.shown);
        EXPECT_EQ(Record().Rows, c.stored);
        // "150" is stored as 100 and moves the bar to 100; "12.5" stores nothing, so the bar stays
        // at 8.
        EXPECT_EQ(d.ScrollRows->value(), c.stored ? c.stored : 8);
        // Committing one edit must not write the other dimension, although the columns edit holds
        // a valid 8.
        EXPECT_EQ(Record().Cols, 0);
        if (c.error) {
            // Exactly one message per commit; the assertion also guards the reads of messages[0]
            // below.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, std::string("'").append(c.typed).append("' is not a valid integer value."));
            EXPECT_EQ(messages[0].title, "Neural Network");
            EXPECT_EQ(messages[0].icon, MessageIcon::Error);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

// Leading blanks, a sign and leading zeros are accepted, but a trailing blank is not, and "1e2" is
// not read as 100. "99999999" has eight characters, the most an edit takes, and is still clamped
// to 100 instead of being reported.
INSTANTIATE_TEST_SUITE_P(Texts, SizeCommit,
                         testing::Values(CommitCase{"150", "100", 100, false}, CommitCase{"0", "2", 2, false},
                                         CommitCase{"1", "2", 2, false}, CommitCase{"-3", "2", 2, false},
                                         CommitCase{" 12", "12", 12, false}, CommitCase{"+007", "7", 7, false},
                                         CommitCase{"99999999", "100", 100, false},
                                         CommitCase{"12 ", "12 ", 0, true}, CommitCase{"12.5", "12.5", 0, true},
                                         CommitCase{"1e2", "1e2", 0, true}, CommitCase{"", "", 0, true},
                                         CommitCase{"abc", "abc", 0, true}));

// 57 lies inside the range, so it passes unchanged, and it reaches only the column side.
TEST_F(SizeDialogTest, ColumnsEditCommitsIntoCols)
{
    ShowDialog();
    Dialog().EditCols->setText("57");
    QTest::keyClick(Dialog().EditCols, Qt::Key_Enter);   // the keypad's Enter too
    EXPECT_EQ(Record().Cols, 57);
    EXPECT_EQ(Dialog().ScrollCols->value(), 57);
    EXPECT_EQ(Record().Rows, 0);
    EXPECT_TRUE(Dialog().isVisible());
}

// The steps build on each other: the Min./Max. clicks leave the rows bar at 100 and the columns
// bar at 2, and the later checks count on those positions.
TEST_F(SizeDialogTest, ScrollBarsAndSpeedButtonsChangeOnlyTheEdits)
{
    TnnData &d = Dialog();
    // Marking the slider as held before moving it makes Qt treat the move as a drag; the edit has
    // to follow while the thumb is still down.
    d.ScrollCols->setSliderDown(true);
    d.ScrollCols->setSliderPosition(57);   // dragging the thumb
    EXPECT_EQ(d.EditCols->text(), "57");
    d.ScrollCols->setSliderDown(false);
    d.ScrollRows->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(d.EditRows->text(), "9");
    EXPECT_EQ(Record().Rows, 0);
    EXPECT_EQ(Record().Cols, 0);

    d.SpeedMinRows->click();
    EXPECT_EQ(d.ScrollRows->value(), 2);
    EXPECT_EQ(d.EditRows->text(), "2");
    d.SpeedMaxCols->click();
    EXPECT_EQ(d.ScrollCols->value(), 100);
    EXPECT_EQ(d.EditCols->text(), "100");
    d.SpeedMaxRows->click();
    EXPECT_EQ(d.EditRows->text(), "100");
    d.SpeedMinCols->click();
    EXPECT_EQ(d.EditCols->text(), "2");
    EXPECT_EQ(Record().Rows, 0);

    // A scroll that leaves the thumb where it was still shows its position
    // over whatever was typed.
    d.EditRows->setText("50");
    // The bar already stands at its maximum of 100, so its value does not change and Qt emits no
    // valueChanged. The edit must be refreshed all the same.
    d.ScrollRows->triggerAction(QAbstractSlider::SliderSingleStepAdd);   // the arrow at the end
    EXPECT_EQ(d.EditRows->text(), "100");
    d.EditCols->setText("50");
    d.ScrollCols->setSliderDown(true);   // the thumb taken and let go
    d.ScrollCols->setSliderDown(false);
    EXPECT_EQ(d.EditCols->text(), "2");
    EXPECT_EQ(Record().Rows, 0);
    EXPECT_EQ(Record().Cols, 0);

    // The columns edit now shows 57 and the rows edit still shows 100 from the step before, so OK
    // must store 100 and 57.
    d.ScrollCols->setSliderPosition(57);
    d.OKBtn->click();   // OK reads the edits: the size is what they show
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(Record().Rows, 100);
    EXPECT_EQ(Record().Cols, 57);
}

TEST_F(SizeDialogTest, OkClampsWhatTheEditsHold)
{
    Dialog().EditRows->setText("-5");
    Dialog().EditCols->setText("4000");
    // Neither edit was committed before, so OK has to do the clamping itself: -5 becomes 2 and
    // 4000 becomes 100.
    Dialog().OKBtn->click();
    EXPECT_EQ(Dialog().result(), QDialog::Accepted);
    EXPECT_EQ(Record().Rows, 2);
    EXPECT_EQ(Record().Cols, 100);
}

// OK with a text that is no whole number reports it and keeps the dialog open
// with that edit focused, so no network is built from it.
TEST_F(SizeDialogTest, OkWithABadTextKeepsTheDialogOpen)
{
    ShowDialog();
    TnnData &d = Dialog();
    // Starts from a known result, so that only a click on OK could turn it into Accepted.
    d.setResult(QDialog::Rejected);
    struct Case {
        const char *rows;
        const char *cols;
        const char *message;
        QLineEdit *focused;
    };
    // Each case has one bad edit beside a valid "20", which shows that the focus goes to the edit
    // at fault and not simply to the first one.
    const Case cases[] = {
        {"abc", "20", "'abc' is not a valid integer value.", d.EditRows},
        {"20", "x", "'x' is not a valid integer value.", d.EditCols},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        d.EditRows->setText(c.rows);
        d.EditCols->setText(c.cols);
        messages.clear();
        d.OKBtn->click();
        // Comparing the whole list also proves that one click gives a single message.
        ASSERT_EQ(MessageTexts(), std::vector<std::string>{c.message});
        EXPECT_EQ(messages[0].title, "Neural Network");
        EXPECT_TRUE(d.isVisible());
        EXPECT_NE(d.result(), QDialog::Accepted);
        EXPECT_EQ(QApplication::focusWidget(), c.focused);
    }
    messages.clear();
    // The rows edit still holds "20" from the last case, so correcting the columns is enough for
    // OK to succeed.
    d.EditCols->setText("5");
    d.OKBtn->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(Record().Rows, 20);
    EXPECT_EQ(Record().Cols, 5);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SizeDialogTest, EditsTakeAtMostEightCharacters)
{
    ShowDialog();
    // Emptied first, so that the count of typed characters starts at zero and the ninth is the one
    // dropped. Text set by code is cut to the same length.
    Dialog().EditRows->clear();
    QTest::keyClicks(Dialog().EditRows, "123456789");
    EXPECT_EQ(Dialog().EditRows->text(), "12345678");
    Dialog().EditCols->setText("abcdefghij");
    EXPECT_EQ(Dialog().EditCols->text(), "abcdefgh");
}

TEST_F(SizeDialogTest, EscapeAndExitCloseWithCancel)
{
    // The same dialog is run twice, which also shows that it can be opened again after a cancel.
    // Alt+E is the mnemonic of the "&Exit" caption.
    for (bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "Exit");
        WhenModalOpens([&](QWidget *modal) {
            if (!modal)
                return;
            if (escape)
                QTest::keyClick(modal, Qt::Key_Escape);
            else
                QTest::keyClick(modal, Qt::Key_E, Qt::AltModifier);
        });
        EXPECT_EQ(Dialog().exec(), QDialog::Rejected);
        EXPECT_FALSE(Dialog().isVisible());
    }
    EXPECT_EQ(Record().Rows, 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SizeDialogTest, StartUpBuildsTheNetworkFromTheEdits)
{
    // The planes must take the committed sizes, not the typed ones: " 3" and "150" give 3 x 100.
    // CellText counts the headers as row and column 0, so (3, 100) is the last neuron.
    ASSERT_TRUE(StartUp(" 3", "150"));
    EXPECT_EQ(Record().Rows, 3);
    EXPECT_EQ(Record().Cols, 100);
    EXPECT_EQ(Record().ReqPlane.rows(), 3);
    EXPECT_EQ(Record().ReqPlane.cols(), 100);
    EXPECT_EQ(main->CellText(3, 100), "0.000");
}

} // namespace
