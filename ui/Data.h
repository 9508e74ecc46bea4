#pragma once

#include "AppContext.h"
#include "NetworkRecord.h"

#include <QDialog>

#include <string>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollBar;
class QToolButton;

// Network size dialog ("Neural Network size..."), shown once at start-up.
// It writes only the Rows and Cols of the one network record. The edit texts are what count: the scroll bars and the Min./Max.
// buttons change only an edit's text and its scroll bar.
class TnnData : public QDialog {
    Q_OBJECT
public:
    TnnData(AppContext &ctx, NetworkRecord &record, QWidget *parent = nullptr);
    ~TnnData() override;

    std::string LineText;   // scratch text for label and edit texts
    NetworkRecord &Record;   // the simulation's

    QLabel *Purpose = nullptr;
    QGroupBox *GroupBoxRows = nullptr;
    QLineEdit *EditRows = nullptr;
    QScrollBar *ScrollRows = nullptr;
    QLabel *Rows = nullptr;   // caption only, not the record's field
    QLabel *MinRows = nullptr;
    QLabel *MaxRows = nullptr;
    QToolButton *SpeedMinRows = nullptr;
    QToolButton *SpeedMaxRows = nullptr;
    QGroupBox *GroupBoxCols = nullptr;
    QLineEdit *EditCols = nullptr;
    QScrollBar *ScrollCols = nullptr;
    QLabel *Cols = nullptr;   // caption only, not the record's field
    QLabel *MinCols = nullptr;
    QLabel *MaxCols = nullptr;
    QToolButton *SpeedMinCols = nullptr;
    QToolButton *SpeedMaxCols = nullptr;
    QPushButton *OKBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    // Enter (carriage return) commits the edit and is replaced by 0, so it
    // does not reach the edit; any other character is left alone.
    void EditRowsKeyPress(char &key);
    void EditColsKeyPress(char &key);

public slots:
    void OKBtnClick();
    void CancelBtnClick();
    void EditRowsExit();
    void EditColsExit();
    void ScrollRowsScroll(int position);
    void ScrollColsScroll(int position);
    void SpeedMinRowsClick();
    void SpeedMaxRowsClick();
    void SpeedMinColsClick();
    void SpeedMaxColsClick();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BuildButtons();
    void ConnectControls();
    void ShowLimits();
    void ShowDefaultSize();
    void Commit(QLineEdit *edit, QScrollBar *bar, int &size);
    void SetSizeText(QLineEdit *edit, int size);
    void SetPosition(QScrollBar *bar, int position);
    void Refocus(QLineEdit *edit);

    AppContext &ctx_;
    bool settingPosition_ = false;   // a position set by the program is no scroll
};
