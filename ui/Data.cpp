#include "Data.h"

#include "Messages.h"
#include "NumberText.h"
#include "WindowPlacement.h"

#include <QApplication>
#include <QFocusEvent>
#include <QShowEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace {

constexpr int kEditLength = 8;

int ClampSize(std::int32_t size)
{
    return std::clamp<std::int32_t>(size, kMinNetworkSize, kMaxNetworkSize);
}

// The integer an edit holds, or nullopt with the edit's text in *text.
std::optional<std::int32_t> ReadEdit(const QLineEdit *edit, std::string *text)
{
    *text = edit->text().toStdString();
    return ParseInteger(*text);
}

QLabel *MakeLabel(QWidget *parent, const char *name, const QString &text, int x, int y, int w, int h)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(x, y, w, h);
    // Labels grow with their text, as the captions were designed to.
    label->resize(std::max(w, label->sizeHint().width()), h);
    return label;
}

} // namespace

TnnData::TnnData(AppContext &ctx, NetworkRecord &record, QWidget *parent)
    : QDialog(parent), Record(record), ctx_(ctx)
{
    setObjectName(QStringLiteral("nnData"));
    setWindowTitle(QStringLiteral("Neural Network size..."));
    setFixedSize(340, 222);
    setSizeGripEnabled(false);

    Purpose = MakeLabel(this, "Purpose", QStringLiteral("Please set neural network size (OK to use defaults)."),
                        8, 12, 242, 13);

    struct Side {
        QGroupBox *&group;
        QLineEdit *&edit;
        QScrollBar *&bar;
        QLabel *&caption;
        QLabel *&minLabel;
        QLabel *&maxLabel;
        QToolButton *&minButton;
        QToolButton *&maxButton;
        const char *suffix;   // "Rows" or "Cols"
        const char *title;
        int groupX;
        int barY;
        const char *captionText;
        int captionWidth;
        int minWidth;
        int maxWidth;
        const char *scrollTip;
        const char *minTip;
        const char *maxTip;
    };
    const Side sides[] = {
        {GroupBoxRows, EditRows, ScrollRows, Rows, MinRows, MaxRows, SpeedMinRows, SpeedMaxRows, "Rows",
         "Network Rows (m)", 8, 48, "Set number of rows (m).", 111, 44, 47, "Drag to alter number of rows.",
         "Set to minimum number of rows.", "Set to maximum number of rows."},
        {GroupBoxCols, EditCols, ScrollCols, Cols, MinCols, MaxCols, SpeedMinCols, SpeedMaxCols, "Cols",
         "Network Columns (n)", 176, 47, "Set number of columns (n).", 126, 37, 40,
         "Drag to alter number of columns.", "Set to minimum number of columns.",
         "Set to maximum number of columns."},
    };
    for (const Side &side : sides) {
        const QString suffix = QString::fromLatin1(side.suffix);
        side.group = new QGroupBox(QString::fromLatin1(side.title), this);
        side.group->setObjectName(QStringLiteral("GroupBox") + suffix);
        side.group->setGeometry(side.groupX, 40, 155, 137);

        side.edit = new QLineEdit(side.group);
        side.edit->setObjectName(QStringLiteral("Edit") + suffix);
        side.edit->setGeometry(12, 24, 131, 21);
        side.edit->setMaxLength(kEditLength);
        side.edit->installEventFilter(this);

        side.bar = new QScrollBar(Qt::Horizontal, side.group);
        side.bar->setObjectName(QStringLiteral("Scroll") + suffix);
        side.bar->setGeometry(12, side.barY, 131, 15);
        side.bar->setSingleStep(1);
        side.bar->setPageStep(1);
        side.bar->setFocusPolicy(Qt::NoFocus);
        side.bar->setToolTip(QString::fromLatin1(side.scrollTip));

        side.caption = MakeLabel(side.group, side.suffix, QString::fromLatin1(side.captionText), 12, 71,
                                 side.captionWidth, 13);
        side.minLabel = MakeLabel(side.group, side.suffix[0] == 'R' ? "MinRows" : "MinCols", QString(), 12, 91,
                                  side.minWidth, 13);
        side.maxLabel = MakeLabel(side.group, side.suffix[0] == 'R' ? "MaxRows" : "MaxCols", QString(), 12, 111,
                                  side.maxWidth, 13);

        side.minButton = new QToolButton(side.group);
        side.minButton->setObjectName(QStringLiteral("SpeedMin") + suffix);
        side.minButton->setText(QStringLiteral("Min."));
        side.minButton->setGeometry(112, 90, 31, 17);
        side.minButton->setFocusPolicy(Qt::NoFocus);
        side.minButton->setToolTip(QString::fromLatin1(side.minTip));

        side.maxButton = new QToolButton(side.group);
        side.maxButton->setObjectName(QStringLiteral("SpeedMax") + suffix);
        side.maxButton->setText(QStringLiteral("Max."));
        side.maxButton->setGeometry(112, 109, 31, 17);
        side.maxButton->setFocusPolicy(Qt::NoFocus);
        side.maxButton->setToolTip(QString::fromLatin1(side.maxTip));
    }

    OKBtn = new QPushButton(QStringLiteral("&OK"), this);
    OKBtn->setObjectName(QStringLiteral("OKBtn"));
    OKBtn->setGeometry(87, 188, 75, 25);
    CancelBtn = new QPushButton(QStringLiteral("&Exit"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setGeometry(175, 188, 75, 25);

    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, EditRows);
    setTabOrder(EditRows, EditCols);

    connect(OKBtn, &QPushButton::clicked, this, &TnnData::OKBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, [this] {
        reject();
        CancelBtnClick();
    });
    // Every scroll action counts, also one that leaves the thumb where it was
    // (an arrow at the end of the bar, a thumb let go where it was taken):
    // the edit then shows the position again. The new position is the
    // slider's position, which the value follows only afterwards.
    for (QScrollBar *bar : {ScrollRows, ScrollCols}) {
        auto scroll = [this, bar] {
            if (bar == ScrollRows)
                ScrollRowsScroll(bar->sliderPosition());
            else
                ScrollColsScroll(bar->sliderPosition());
        };
        connect(bar, &QScrollBar::actionTriggered, this, scroll);
        connect(bar, &QScrollBar::sliderReleased, this, scroll);
    }
    connect(SpeedMinRows, &QToolButton::clicked, this, &TnnData::SpeedMinRowsClick);
    connect(SpeedMaxRows, &QToolButton::clicked, this, &TnnData::SpeedMaxRowsClick);
    connect(SpeedMinCols, &QToolButton::clicked, this, &TnnData::SpeedMinColsClick);
    connect(SpeedMaxCols, &QToolButton::clicked, this, &TnnData::SpeedMaxColsClick);

    LineText.clear();
    LineText += "Min. rows: ";
    AppendInt(LineText, kMinNetworkSize);
    MinRows->setText(QString::fromStdString(LineText));
    LineText.clear();
    LineText += "Max. rows: ";
    AppendInt(LineText, kMaxNetworkSize);
    MaxRows->setText(QString::fromStdString(LineText));
    LineText.clear();
    LineText += "Min. cols.: ";
    AppendInt(LineText, kMinNetworkSize);
    MinCols->setText(QString::fromStdString(LineText));
    LineText.clear();
    LineText += "Max. cols.: ";
    AppendInt(LineText, kMaxNetworkSize);
    MaxCols->setText(QString::fromStdString(LineText));
    for (QLabel *label : {MinRows, MaxRows, MinCols, MaxCols})
        label->resize(std::max(label->width(), label->sizeHint().width()), label->height());

    SetSizeText(EditRows, kDefaultNetworkSize);
    SetSizeText(EditCols, kDefaultNetworkSize);
    for (QScrollBar *bar : {ScrollRows, ScrollCols}) {
        // Narrowing the range moves the position: no scroll of the user's.
        settingPosition_ = true;
        bar->setRange(kMinNetworkSize, kMaxNetworkSize);
        settingPosition_ = false;
        SetPosition(bar, kDefaultNetworkSize);
    }
}

TnnData::~TnnData() = default;

void TnnData::SetSizeText(QLineEdit *edit, int size)
{
    LineText.clear();
    AppendInt(LineText, size);
    edit->setText(QString::fromStdString(LineText));
}

void TnnData::SetPosition(QScrollBar *bar, int position)
{
    settingPosition_ = true;
    bar->setValue(position);
    settingPosition_ = false;
}

// Converts the edit, clamps it into 2..100, stores it and shows it back in
// plain form. Text that is not a whole number throws, leaving all unchanged.
void TnnData::Commit(QLineEdit *edit, QScrollBar *bar, int &size)
{
    std::string text;
    const auto value = ReadEdit(edit, &text);
    if (!value)
        throw std::runtime_error(InvalidIntegerText(text));
    size = ClampSize(*value);
    SetPosition(bar, size);
    SetSizeText(edit, size);
}

void TnnData::EditRowsKeyPress(char &key)
{
    if (key != '\r')
        return;
    key = 0;
    bool failed = true;
    RunGuarded(ctx_, this, [&] {
        Commit(EditRows, ScrollRows, Record.Rows);
        failed = false;
    });
    if (failed)
        Refocus(EditRows);
}

void TnnData::EditColsKeyPress(char &key)
{
    if (key != '\r')
        return;
    key = 0;
    bool failed = true;
    RunGuarded(ctx_, this, [&] {
        Commit(EditCols, ScrollCols, Record.Cols);
        failed = false;
    });
    if (failed)
        Refocus(EditCols);
}

void TnnData::EditRowsExit()
{
    RunGuarded(ctx_, this, [&] { Commit(EditRows, ScrollRows, Record.Rows); });
}

void TnnData::EditColsExit()
{
    RunGuarded(ctx_, this, [&] { Commit(EditCols, ScrollCols, Record.Cols); });
}

void TnnData::ScrollRowsScroll(int position)
{
    if (settingPosition_)
        return;
    RunGuarded(ctx_, this, [&] { SetSizeText(EditRows, position); });
}

void TnnData::ScrollColsScroll(int position)
{
    if (settingPosition_)
        return;
    RunGuarded(ctx_, this, [&] { SetSizeText(EditCols, position); });
}

void TnnData::SpeedMinRowsClick()
{
    RunGuarded(ctx_, this, [&] {
        SetPosition(ScrollRows, kMinNetworkSize);
        SetSizeText(EditRows, kMinNetworkSize);
    });
}

void TnnData::SpeedMaxRowsClick()
{
    RunGuarded(ctx_, this, [&] {
        SetPosition(ScrollRows, kMaxNetworkSize);
        SetSizeText(EditRows, kMaxNetworkSize);
    });
}

void TnnData::SpeedMinColsClick()
{
    RunGuarded(ctx_, this, [&] {
        SetPosition(ScrollCols, kMinNetworkSize);
        SetSizeText(EditCols, kMinNetworkSize);
    });
}

void TnnData::SpeedMaxColsClick()
{
    RunGuarded(ctx_, this, [&] {
        SetPosition(ScrollCols, kMaxNetworkSize);
        SetSizeText(EditCols, kMaxNetworkSize);
    });
}

// Reads both edits again; the network is built with what OK reads. Text
// that is not a whole number is reported and keeps the dialog open with that
// edit focused, so that no network is built from a size nobody chose.
void TnnData::OKBtnClick()
{
    QLineEdit *failed = nullptr;
    RunGuarded(ctx_, this, [&] {
        std::string rowsText;
        std::string colsText;
        const auto rows = ReadEdit(EditRows, &rowsText);
        if (!rows) {
            failed = EditRows;
            throw std::runtime_error(InvalidIntegerText(rowsText));
        }
        const auto cols = ReadEdit(EditCols, &colsText);
        if (!cols) {
            failed = EditCols;
            throw std::runtime_error(InvalidIntegerText(colsText));
        }
        Record.Rows = ClampSize(*rows);
        Record.Cols = ClampSize(*cols);
        accept();
    });
    if (failed)
        Refocus(failed);
}

// After an error report the focus goes back to the edit to mend; without a
// window manager the dialog must also ask to be active again.
void TnnData::Refocus(QLineEdit *edit)
{
    activateWindow();
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
}

// The dialog has already been closed with Cancel; the program ends.
void TnnData::CancelBtnClick()
{
    RunGuarded(ctx_, this, [&] { QCoreApplication::quit(); });
}

void TnnData::showEvent(QShowEvent *event)
{
    if (!event->spontaneous())
        CentreOnScreen(*this);
    QDialog::showEvent(event);
    OKBtn->setFocus(Qt::OtherFocusReason);
}

void TnnData::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    if (!event->spontaneous())
        HandFocusBack(parentWidget());
}

void TnnData::keyPressEvent(QKeyEvent *event)
{
    // Escape presses the Exit button, which also ends the program.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        CancelBtn->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TnnData::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != EditRows && watched != EditCols)
        return QDialog::eventFilter(watched, event);
    const bool rows = watched == EditRows;
    if (event->type() == QEvent::KeyPress) {
        const auto *keyEvent = static_cast<QKeyEvent *>(event);
        if (keyEvent->key() == Qt::Key_Return || keyEvent->key() == Qt::Key_Enter) {
            char key = '\r';
            if (rows)
                EditRowsKeyPress(key);
            else
                EditColsKeyPress(key);
            return key == 0;
        }
    } else if (event->type() == QEvent::FocusOut) {
        // Focus moving to another control commits; a window taking the focus
        // (a message box, another program, the dialog closing) does not.
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
            if (rows)
                EditRowsExit();
            else
                EditColsExit();
        }
    }
    return QDialog::eventFilter(watched, event);
}
