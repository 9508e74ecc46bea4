#pragma once

#include "AppContext.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

// Parameter setup dialog ("Neural Network Setup"): the 24 parameters on five
// pages. For looking only while a simulation is active.
class TSetupBox : public QDialog {
    Q_OBJECT
public:
    explicit TSetupBox(AppContext &ctx, QWidget *parent = nullptr);

    // Switched by the main window's BeginSimulation / EndSimulation.
    QPushButton *OKBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QPushButton *Default = nullptr;
    QLabel *NoAlter = nullptr;
    QTabWidget *Page = nullptr;

    bool RequestChanged = false;

private:
    AppContext &ctx_;
};
