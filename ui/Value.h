#pragma once

#include "AppContext.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QSlider;

// Request value dialog ("New value..."): one request value from rq_Stages
// evenly spaced values, chosen with a track bar.
class TValueBox : public QDialog {
    Q_OBJECT
public:
    explicit TValueBox(AppContext &ctx, QWidget *parent = nullptr);

    QLabel *CurrentVal = nullptr;
    QSlider *TrackBar = nullptr;
    QPushButton *OKBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    double StepSize = 0.0;
    double ChosenValue = 0.0;

    void TrackBarChange();

private:
    AppContext &ctx_;
};
