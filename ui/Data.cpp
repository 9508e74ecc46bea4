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

// One group box of the dialog: the rows' on the left, the columns' on the
// right. The controls' object names end in the suffix.
struct SizeBoxDesign {
    const char *suffix;
    QGroupBox *TnnData::*group;
    QLineEdit *TnnData::*edit;
    QScrollBar *TnnData::*bar;
    QLabel *TnnData::*caption;
    QLabel *TnnData::*minLabel;
    QLabel *TnnData::*maxLabel;
    QToolButton *TnnData::*minButton;
    QToolButton *TnnData::*maxButton;
    const char *minName;
    const char *maxName;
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

using D = TnnData;

constexpr SizeBoxDesign kSizeBoxes[] = {
    {"Rows", &D::GroupBoxRows, &D::EditRows, &D::ScrollRows, &D::Rows, &D::MinRows, &D::MaxRows, &D::SpeedMinRows,
     &D::SpeedMaxRows, "MinRows", "MaxRows",
     "Network Rows (m)", 8, 48, "Set number of rows (m).", 111, 44, 47,
     "Drag to alter number of rows.", "Set to minimum number of rows.", "Set to maximum number of rows."},
    {"Cols", &D::GroupBoxCols, &D::EditCols, &D::ScrollCols, &D::Cols, &D::MinCols, &D::MaxCols, &D::SpeedMinCols,
     &D::SpeedMaxCols, "MinCols", "MaxCols",
     "Network Columns (n)", 176, 47, "Set number of columns (n).", 126, 37, 40,
     "Drag to alter number of columns.", "Set to minimum number of columns.", "Set to maximum number of columns."},
};

QToolButton *MakeSpeedButton(QGroupBox *group, const QString &name, const char *text, int y, const char *tip)
{
    auto *button = new QToolButton(group);
    button->setObjectName(name);
    button->setText(QString::fromLatin1(text));
    button->setGeometry(112, y, 31, 17);
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolTip(QString::fromLatin1(tip));
    return button;
}

// A group box with its edit, scroll bar, caption, limit labels and Min./Max.
// buttons; the edit reports its keys and focus to the dialog.
void BuildSizeBox(TnnData &dialog, const SizeBoxDesign &design)
{
    const QString suffix = QString::fromLatin1(design.suffix);
    auto *group = dialog.*design.group = new QGroupBox(QString::fromLatin1(design.title), &dialog);
    group->setObjectName(QStringLiteral("GroupBox") + suffix);
    group->setGeometry(design.groupX, 40, 155, 137);

    auto *edit = dialog.*design.edit = new QLineEdit(group);
    edit->setObjectName(QStringLiteral("Edit") + suffix);
    edit->setGeometry(12, 24, 131, 21);
    edit->setMaxLength(kEditLength);
    edit->installEventFilter(&dialog);

    auto *bar = dialog.*design.bar = new QScrollBar(Qt::Horizontal, group);
    bar->setObjectName(QStringLiteral("Scroll") + suffix);
    bar->setGeometry(12, design.barY, 131, 15);
    bar->setSingleStep(1);
    bar->setPageStep(1);
    bar->setFocusPolicy(Qt::NoFocus);
    bar->setToolTip(QString::fromLatin1(design.scrollTip));

    dialog.*design.caption =
        MakeLabel(group, design.suffix, QString::fromLatin1(design.captionText), 12, 71, design.captionWidth, 13);
    dialog.*design.minLabel = MakeLabel(group, design.minName, QString(), 12, 91, design.minWidth, 13);
    dialog.*design.maxLabel = MakeLabel(group, design.maxName, QString(), 12, 111, design.maxWidth, 13);
    dialog.*design.minButton =
        MakeSpeedButton(group, QStringLiteral("SpeedMin") + suffix, "Min.", 90, design.minTip);
    dialog.*design.maxButton =
        MakeSpeedButton(group, QStringLiteral("SpeedMax") + suffix, "Max.", 109, design.maxTip);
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
    for (const SizeBoxDesign &design : kSizeBoxes)
        BuildSizeBox(*this, design);
    BuildButtons();
    ConnectControls();
    ShowLimits();
    ShowDefaultSize();
}

void TnnData::BuildButtons()
{
    OKBtn = new QPushButton(QStringLiteral("&OK"), this);
    OKBtn->setObjectName(QStringLiteral("OKBtn"));
    OKBtn->setGeometry(87, 188, 75, 25);
    CancelBtn = new QPushButton(QStringLiteral("&Exit"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setGeometry(175, 188, 75, 25);

    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, EditRows);
    setTabOrder(EditRows, EditCols);
}

void TnnData::ConnectControls()
{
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
}

// The labels under each scroll bar: the smallest and largest size allowed.
void TnnData::ShowLimits()
{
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
}

void TnnData::ShowDefaultSize()
{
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
