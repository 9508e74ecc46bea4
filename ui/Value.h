#pragma once

#include <QDialog>

#include <string>

class QFrame;
class QLabel;
class QPushButton;
class QSlider;
struct NetworkRecord;

// Request value dialog ("New value..."): one request value from rq_Stages
// evenly spaced values, chosen with a track bar.
class TValueBox : public QDialog {
    Q_OBJECT
public:
    explicit TValueBox(const NetworkRecord &record, QWidget *parent = nullptr);

    QFrame *Bevel = nullptr;
    QLabel *CurrentVal = nullptr;
    QSlider *TrackBar = nullptr;
    QPushButton *OKBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    double StepSize = 0.0;
    double ChosenValue = 0.0;

    // Recomputes ChosenValue from the thumb's position and shows it.
    void TrackBarChange();

    // Readies the track bar for the record's request limits before a
    // showing; the thumb stays where it is unless it lies beyond the new last
    // position. Fewer than two stages leave a single position standing for
    // rq_Min. A step too large for a double throws "Floating point overflow".
    void Prime(const NetworkRecord &record);

    // The thumb back at the first position (rq_Min), after the request
    // limits changed.
    void ResetPosition();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    const NetworkRecord &record_;
    std::string LabelText;
};
