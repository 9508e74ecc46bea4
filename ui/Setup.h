#pragma once

#include "AppContext.h"

#include <QDialog>

#include <array>
#include <optional>
#include <string>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;
struct NetworkRecord;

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

    static constexpr int kFieldCount = 24;

    QFrame *Panel1 = nullptr;
    QFrame *Panel2 = nullptr;
    // NetworkParams, Request, Output, Optical, Input.
    std::array<QWidget *, 5> Pages{};
    // One edit and one label per parameter, in the order of kParameters.
    std::array<QLineEdit *, kFieldCount> Edits{};
    std::array<QLabel *, kFieldCount> Labels{};

    // The edit of the parameter with that field name ("nn_A"), or nullptr.
    QLineEdit *EditFor(const char *field) const;

    // Writes the record's 24 values into the edits.
    void ShowParameters();
    // Reads the 24 edits into the record, in order. A text that does not
    // convert throws with its error text; the fields before it are stored.
    void ReadParameters();
    // The first edit whose text does not convert, with its error text.
    struct InvalidField {
        int index;
        std::string message;
    };
    std::optional<InvalidField> FindInvalidField() const;

    void DefaultClick();
    void RequestChange();

public slots:
    // OK closes the dialog only when every text converts; otherwise the
    // error is reported and the offending edit is shown and focused, and
    // nothing is stored.
    void accept() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    NetworkRecord &Record();
    void FitToFont();

    AppContext &ctx_;
    std::string text_;   // scratch text for formatting one edit's value
};
