#include "Value.h"
#include "WindowPlacement.h"
#include <QShowEvent>

#include "Iteration.h"
#include "NetworkRecord.h"
#include "NumberText.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSlider>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace {

// Tick marks are painted one by one; beyond this many the bar is solid black
// anyway and painting them all would stall the window.
constexpr int kMaxTicks = 1000;
// The style's tick loop steps past the maximum; near the top of the int range
// that step overflows and the loop never ends, so such bars get no ticks.
constexpr int kMaxTickedPosition = INT_MAX / 2;

} // namespace

TValueBox::TValueBox(const NetworkRecord &record, QWidget *parent) : QDialog(parent), record_(record)
{
    setObjectName("ValueBox");
    setWindowTitle("New value...");
    setFixedSize(313, 141);

    Bevel = new QFrame(this);
    Bevel->setObjectName("Bevel");
    Bevel->setGeometry(8, 8, 297, 89);
    Bevel->setFrameStyle(QFrame::Box | QFrame::Sunken);

    CurrentVal = new QLabel("Uninitialised", this);
    CurrentVal->setObjectName("CurrentVal");
    CurrentVal->move(24, 16);
    CurrentVal->adjustSize();

    TrackBar = new QSlider(Qt::Horizontal, this);
    TrackBar->setObjectName("TrackBar");
    TrackBar->setGeometry(16, 40, 281, 45);
    TrackBar->setRange(0, 100);
    TrackBar->setValue(0);
    TrackBar->setTickPosition(QSlider::TicksBelow);
    TrackBar->setTickInterval(5);
    TrackBar->setSingleStep(1);
    TrackBar->setPageStep(2);
    connect(TrackBar, &QSlider::valueChanged, this, [this] { TrackBarChange(); });

    OKBtn = new QPushButton("OK", this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setGeometry(79, 108, 75, 25);
    // Enter presses OK unless another button has the focus, which then
    // takes Enter itself.
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);

    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setGeometry(159, 108, 75, 25);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, TrackBar);

    TrackBarChange();
}

void TValueBox::TrackBarChange()
{
    LabelText.clear();
    ChosenValue = double(TrackBar->value()) * StepSize + record_.rq_Min;
    LabelText = "Use value: ";
    AppendFixed(LabelText, ChosenValue, 3);
    CurrentVal->setText(QString::fromStdString(LabelText));
    CurrentVal->adjustSize();
}

void TValueBox::Prime(const NetworkRecord &record)
{
    TrackBar->setMinimum(0);
    if (record.rq_Stages >= 2) {
        TrackBar->setMaximum(record.rq_Stages - 1);
        const double step = (record.rq_Max - record.rq_Min) / double(record.rq_Stages - 1);
        if (!std::isfinite(step))
            throw std::overflow_error(FpErrorText(FpError::Overflow));
        StepSize = step;
    } else {
        // One position, standing for rq_Min.
        TrackBar->setMaximum(0);
        StepSize = 0.0;
    }
    // A tick at every position, unless there are too many to paint.
    const int last = TrackBar->maximum();
    TrackBar->setTickInterval(std::max(1, int(std::ceil(last / double(kMaxTicks)))));
    TrackBar->setTickPosition(last <= kMaxTickedPosition ? QSlider::TicksBelow : QSlider::NoTicks);
    // The limits may have changed while the thumb stayed: the label must show
    // what OK hands over.
    TrackBarChange();
}

void TValueBox::ResetPosition()
{
    TrackBar->setValue(0);
}

void TValueBox::showEvent(QShowEvent *event)
{
    // Placed before the dialog's own showing, which then keeps the place.
    // Every showing opens on the track bar, whatever had the focus when the
    // dialog last closed: the arrow keys move the thumb at once, and Enter
    // still presses OK.
    if (!event->spontaneous()) {
        CentreOnScreen(*this);
        TrackBar->setFocus();
    }
    QDialog::showEvent(event);
}

void TValueBox::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    if (!event->spontaneous())
        HandFocusBack(parentWidget());
}
