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
    TSetupBox(AppContext &ctx, NetworkRecord &record, QWidget *parent = nullptr);

    // While a simulation is active the parameters can be looked at only: OK
    // is disabled, the notice NoAlter shown and the defaults button hidden.
    void SetSimulationActive(bool active);

    QPushButton *OKBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QPushButton *Default = nullptr;
    QLabel *NoAlter = nullptr;
    QTabWidget *Page = nullptr;

    bool RequestChanged = false;

    static constexpr int kFieldCount = 24;

    QFrame *Panel1 = nullptr;
    QFrame *Panel2 = nullptr;

    // The pages and their headings.
    QWidget *NetworkParams = nullptr, *Request = nullptr, *Output = nullptr, *Optical = nullptr, *Input = nullptr;
    QLabel *nn1 = nullptr, *rq1 = nullptr, *op_1 = nullptr, *os_1 = nullptr, *ip_1 = nullptr;
    // Each parameter's edit and the label beside it.
    QLineEdit *Edit_nn_A = nullptr, *Edit_nn_Bias = nullptr, *Edit_nn_Beta = nullptr, *Edit_nn_dt = nullptr,
              *Edit_nn_Tlpf = nullptr, *Edit_nn_MinIter = nullptr;
    QLabel *nn2 = nullptr, *nn3 = nullptr, *nn4 = nullptr, *nn5 = nullptr, *nn6 = nullptr, *Label1 = nullptr;
    QLineEdit *Edit_rq_Min = nullptr, *Edit_rq_Max = nullptr, *Edit_rq_Stages = nullptr;
    QLabel *rq_2 = nullptr, *rq_3 = nullptr, *rq_4 = nullptr;
    QLineEdit *Edit_op_MinV = nullptr, *Edit_op_MaxV = nullptr, *Edit_op_Res = nullptr, *Edit_op_Conv = nullptr;
    QLabel *op_2 = nullptr, *op_3 = nullptr, *op_4 = nullptr, *op_5 = nullptr;
    QLineEdit *Edit_os_MinOO = nullptr, *Edit_os_MaxOO = nullptr, *Edit_os_Spots = nullptr, *Edit_os_Trans = nullptr,
              *Edit_os_MinDet = nullptr, *Edit_os_MaxDet = nullptr;
    QLabel *os_2 = nullptr, *os_3 = nullptr, *os_4 = nullptr, *os_5 = nullptr, *os_6 = nullptr, *os_7 = nullptr;
    QLineEdit *Edit_ip_MinV = nullptr, *Edit_ip_MaxV = nullptr, *Edit_ip_Res = nullptr, *Edit_ip_MinusNoise = nullptr,
              *Edit_ip_PlusNoise = nullptr;
    QLabel *ip_2 = nullptr, *ip_3 = nullptr, *ip_4 = nullptr, *ip_5 = nullptr, *ip_6 = nullptr;

    // The same widgets in order: the pages from NetworkParams to Input, and
    // one edit and one label per parameter in the order of kParameters.
    std::array<QWidget *, 5> Pages{};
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
    void hideEvent(QHideEvent *event) override;

private:
    NetworkRecord &Record() { return record_; }
    void BuildPage(std::size_t p);
    void AddParameter(QWidget *page, int index, int line);
    void BuildButtons();
    void ChainFocus();
    void FitToFont();

    AppContext &ctx_;
    NetworkRecord &record_;
    std::string text_;   // scratch text for formatting one edit's value
};
