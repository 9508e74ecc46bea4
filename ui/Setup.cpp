#include "Setup.h"

#include "Data.h"
#include "Messages.h"
#include "NetworkRecord.h"
#include "NumberText.h"
#include "ParameterText.h"
#include "Parameters.h"
#include "WindowPlacement.h"

#include <QFrame>
#include <QShowEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr int kClientWidth = 407;
constexpr int kClientHeight = 302;
constexpr int kButtonPanelHeight = 34;
constexpr int kPanelBorder = 5;

struct PageDesign {
    const char *name;
    QWidget *TSetupBox::*page;
    const char *caption;
    const char *headingName;
    QLabel *TSetupBox::*headingLabel;
    const char *heading;
    int firstField;   // index into kParameters
    int fieldCount;
};

using S = TSetupBox;

constexpr PageDesign kPageDesigns[] = {
    {"NetworkParams", &S::NetworkParams, "&Neural Network", "nn1", &S::nn1,
     "Allows the neural network parameters to be adjusted.", 0, 6},
    {"Request", &S::Request, "&Request", "rq1", &S::rq1, "Allows the request plane parameters to be adjusted.", 6, 3},
    {"Output", &S::Output, "O&utput (VCSEL)", "op_1", &S::op_1,
     "Allows adjustment of optical output parameters and considered convergence.", 9, 4},
    {"Optical", &S::Optical, "O&ptical System", "os_1", &S::os_1, "Allows adjustment of optical system parameters.",
     13, 6},
    {"Input", &S::Input, "&Input (Detector)", "ip_1", &S::ip_1,
     "Allows adjustment of electrical input characteristics.", 19, 5},
};

// The edits, in the order of kParameters; each one's object name is "Edit_"
// and the field name.
constexpr QLineEdit *S::*kEditMembers[S::kFieldCount] = {
    &S::Edit_nn_A, &S::Edit_nn_Bias, &S::Edit_nn_Beta, &S::Edit_nn_dt, &S::Edit_nn_Tlpf, &S::Edit_nn_MinIter,
    &S::Edit_rq_Min, &S::Edit_rq_Max, &S::Edit_rq_Stages,
    &S::Edit_op_MinV, &S::Edit_op_MaxV, &S::Edit_op_Res, &S::Edit_op_Conv,
    &S::Edit_os_MinOO, &S::Edit_os_MaxOO, &S::Edit_os_Spots, &S::Edit_os_Trans, &S::Edit_os_MinDet, &S::Edit_os_MaxDet,
    &S::Edit_ip_MinV, &S::Edit_ip_MaxV, &S::Edit_ip_Res, &S::Edit_ip_MinusNoise, &S::Edit_ip_PlusNoise,
};

// The labels beside the edits, in the order of kParameters.
struct LabelDesign {
    const char *name;
    QLabel *TSetupBox::*member;
};
constexpr LabelDesign kLabelDesigns[S::kFieldCount] = {
    {"nn2", &S::nn2}, {"nn3", &S::nn3}, {"nn4", &S::nn4}, {"nn5", &S::nn5}, {"nn6", &S::nn6}, {"Label1", &S::Label1},
    {"rq_2", &S::rq_2}, {"rq_3", &S::rq_3}, {"rq_4", &S::rq_4},
    {"op_2", &S::op_2}, {"op_3", &S::op_3}, {"op_4", &S::op_4}, {"op_5", &S::op_5},
    {"os_2", &S::os_2}, {"os_3", &S::os_3}, {"os_4", &S::os_4}, {"os_5", &S::os_5},
    {"os_6", &S::os_6}, {"os_7", &S::os_7},
    {"ip_2", &S::ip_2}, {"ip_3", &S::ip_3}, {"ip_4", &S::ip_4}, {"ip_5", &S::ip_5}, {"ip_6", &S::ip_6},
};

bool IsRequestField(const ParameterInfo &info)
{
    return std::strncmp(info.name, "rq_", 3) == 0;
}

// A page asks for room for everything on it, so that the page control can be
// sized to the widest label in the font in use.
class SetupPage : public QWidget {
public:
    QSize sizeHint() const override
    {
        const QRect used = childrenRect();
        return QSize(used.right() + 1 + kPageMargin, used.bottom() + 1 + kPageMargin);
    }

private:
    static constexpr int kPageMargin = 8;
};

} // namespace

TSetupBox::TSetupBox(AppContext &ctx, NetworkRecord &record, QWidget *parent)
    : QDialog(parent), ctx_(ctx), record_(record)
{
    setObjectName("SetupBox");
    setWindowTitle("Neural Network Setup");
    setFixedSize(kClientWidth, kClientHeight);

    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(0, 0, kClientWidth, kClientHeight - kButtonPanelHeight);
    Panel2 = new QFrame(this);
    Panel2->setObjectName("Panel2");
    Panel2->setGeometry(0, kClientHeight - kButtonPanelHeight, kClientWidth, kButtonPanelHeight);

    Page = new QTabWidget(Panel1);
    Page->setObjectName("Page");
    Page->setUsesScrollButtons(false);   // every tab caption stays whole
    for (std::size_t p = 0; p < Pages.size(); ++p)
        BuildPage(p);

    BuildButtons();
    ChainFocus();
    FitToFont();
}

// One page: its heading, then an edit and a label for each of its parameters.
void TSetupBox::BuildPage(std::size_t p)
{
    const PageDesign &design = kPageDesigns[p];
    auto *page = new SetupPage;
    page->setObjectName(design.name);
    this->*design.page = page;
    auto *heading = new QLabel(QString::fromLatin1(design.heading), page);
    heading->setObjectName(design.headingName);
    heading->move(8, 10);
    heading->adjustSize();
    this->*design.headingLabel = heading;
    for (int k = 0; k < design.fieldCount; ++k)
        AddParameter(page, design.firstField + k, k);
    Pages[p] = page;
    Page->addTab(page, QString::fromLatin1(design.caption));
}

// The edit and label of parameter `index` (into kParameters), on line `line`
// of its page.
void TSetupBox::AddParameter(QWidget *page, int index, int line)
{
    const ParameterInfo &info = kParameters[std::size_t(index)];
    auto *edit = new QLineEdit(page);
    edit->setObjectName(QString::fromLatin1("Edit_") + QString::fromLatin1(info.name));
    edit->setGeometry(8, 40 + 32 * line, 121, 21);
    // No limit on the length of what is typed.
    edit->setMaxLength(std::numeric_limits<int>::max());
    edit->setText(edit->objectName());   // design text, overwritten at every opening
    auto *label = new QLabel(QString::fromUtf8(info.label), page);
    label->setObjectName(kLabelDesigns[index].name);
    label->move(151, 43 + 32 * line);
    label->adjustSize();
    label->setBuddy(edit);
    Edits[std::size_t(index)] = edit;
    Labels[std::size_t(index)] = label;
    this->*kEditMembers[index] = edit;
    this->*kLabelDesigns[index].member = label;
    if (IsRequestField(info)) {
        // A write by the program counts as well as typing, even when
        // the text stays the same: textChanged misses that case, so
        // ShowParameters reports its writes itself.
        connect(edit, &QLineEdit::textChanged, this, [this] { RequestChange(); });
        connect(edit, &QLineEdit::textEdited, this, [this] { RequestChange(); });
    }
}

void TSetupBox::BuildButtons()
{
    Default = new QPushButton("Set All &Defaults", Panel2);
    Default->setObjectName("Default");
    Default->setGeometry(6, 2, 83, 25);
    connect(Default, &QPushButton::clicked, this, [this] {
        RunGuarded(ctx_, this, [this] { DefaultClick(); });
    });

    NoAlter = new QLabel("Cannot alter values while simulation is active.", Panel2);
    NoAlter->setObjectName("NoAlter");
    NoAlter->move(8, 8);
    NoAlter->adjustSize();
    NoAlter->hide();

    OKBtn = new QPushButton("&OK", Panel2);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setGeometry(243, 2, 75, 25);
    // Enter presses OK unless another button has the focus, which then
    // takes Enter itself.
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &TSetupBox::accept);

    CancelBtn = new QPushButton("&Cancel", Panel2);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setGeometry(327, 2, 75, 25);
    connect(CancelBtn, &QPushButton::clicked, this, &TSetupBox::reject);
}

// Focus: the page tabs, the shown page's edits (edits on hidden pages are
// skipped), then the buttons. On the request page the stage count comes
// between the minimum and the maximum.
void TSetupBox::ChainFocus()
{
    QWidget *previous = Page;
    auto chain = [&previous](QWidget *next) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    };
    for (const ParameterInfo &info : kParameters) {
        if (std::strcmp(info.name, "rq_Max") == 0)
            continue;
        chain(EditFor(info.name));
        if (std::strcmp(info.name, "rq_Stages") == 0)
            chain(EditFor("rq_Max"));
    }
    chain(OKBtn);
    chain(CancelBtn);
    chain(Default);
}

void TSetupBox::FitToFont()
{
    // The design sizes hold for a font as narrow as the design font; a wider
    // one widens the dialog (the buttons keep their distance from the right
    // edge) instead of clipping captions and labels.
    for (QLabel *label : findChildren<QLabel *>())
        label->adjustSize();
    Default->resize(std::max(83, Default->sizeHint().width()), 25);

    const QSize pageNeed = Page->sizeHint();
    const int buttonsWidth = kClientWidth - 243;   // OK's left edge to the right edge
    const int bottomLeftNeed = std::max(Default->geometry().right(), NoAlter->geometry().right()) + 1 + 8;
    const int width = std::max({kClientWidth, pageNeed.width() + 2 * kPanelBorder, bottomLeftNeed + buttonsWidth});
    const int height = std::max(kClientHeight, pageNeed.height() + 2 * kPanelBorder + kButtonPanelHeight);

    setFixedSize(width, height);
    Panel1->setGeometry(0, 0, width, height - kButtonPanelHeight);
    Panel2->setGeometry(0, height - kButtonPanelHeight, width, kButtonPanelHeight);
    Page->setGeometry(kPanelBorder, kPanelBorder, Panel1->width() - 2 * kPanelBorder,
                      Panel1->height() - 2 * kPanelBorder);
    OKBtn->move(width - buttonsWidth, 2);
    CancelBtn->move(width - (kClientWidth - 327), 2);
}

QLineEdit *TSetupBox::EditFor(const char *field) const
{
    for (std::size_t i = 0; i < kParameters.size(); ++i)
        if (std::strcmp(kParameters[i].name, field) == 0)
            return Edits[i];
    return nullptr;
}

void TSetupBox::SetSimulationActive(bool active)
{
    OKBtn->setEnabled(!active);
    NoAlter->setVisible(active);
    Default->setVisible(!active);
}

void TSetupBox::ShowParameters()
{
    NetworkRecord &record = Record();
    bool requestWritten = false;
    for (std::size_t i = 0; i < kParameters.size(); ++i) {
        text_ = FormatParameter(record, kParameters[i]);
        Edits[i]->setText(QString::fromStdString(text_));
        requestWritten = requestWritten || IsRequestField(kParameters[i]);
    }
    if (requestWritten)
        RequestChange();
}

std::optional<TSetupBox::InvalidField> TSetupBox::FindInvalidField() const
{
    for (std::size_t i = 0; i < kParameters.size(); ++i) {
        const std::string text = Edits[i]->text().toStdString();
        if (kParameters[i].kind == ParameterKind::Integer) {
            if (!ParseInteger(text))
                return InvalidField{int(i), InvalidIntegerText(text)};
        } else if (!ParseDecimal(text)) {
            return InvalidField{int(i), InvalidDecimalText(text)};
        }
    }
    return std::nullopt;
}

void TSetupBox::ReadParameters()
{
    NetworkRecord &record = Record();
    for (std::size_t i = 0; i < kParameters.size(); ++i) {
        const std::string error = StoreParameter(record, kParameters[i], Edits[i]->text().toStdString());
        if (!error.empty())
            throw std::runtime_error(error);
    }
}

void TSetupBox::DefaultClick()
{
    LoadDefaults(Record());
    ShowParameters();
}

void TSetupBox::RequestChange()
{
    RequestChanged = true;
}

void TSetupBox::accept()
{
    // While a simulation is active the dialog may be left with Cancel only.
    if (!OKBtn->isEnabled())
        return;
    bool valid = false;
    RunGuarded(ctx_, this, [this, &valid] {
        const std::optional<InvalidField> invalid = FindInvalidField();
        if (!invalid) {
            valid = true;
            return;
        }
        QLineEdit *edit = Edits[std::size_t(invalid->index)];
        Page->setCurrentWidget(edit->parentWidget());
        ShowErrorReport(ctx_, this, invalid->message);
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
    });
    if (valid)
        QDialog::accept();
}

void TSetupBox::showEvent(QShowEvent *event)
{
    FitToFont();
    // Placed before the dialog's own showing, which then keeps the place.
    if (!event->spontaneous())
        CentreOnScreen(*this);
    QDialog::showEvent(event);
}

void TSetupBox::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    if (!event->spontaneous())
        HandFocusBack(parentWidget());
}
