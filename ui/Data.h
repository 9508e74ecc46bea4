#pragma once

#include "AppContext.h"
#include "NetworkRecord.h"

#include <QDialog>

// Network size dialog ("Neural Network size..."), shown once at start-up.
// It holds the one network record of the run.
class TnnData : public QDialog {
    Q_OBJECT
public:
    explicit TnnData(AppContext &ctx, QWidget *parent = nullptr);

    NetworkRecord Record;

private:
    AppContext &ctx_;
};
