#include "Messages.h"

#include "NumberText.h"
#include "WindowPlacement.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QString>

#include <algorithm>
#include <exception>

namespace {

// The width a window manager's title bar needs for the title: the text in
// the desktop's title font, taken at no less than an 11-point bold sans
// (a common title-bar font, and wider than most), and beside it an icon and
// up to three buttons, each about as wide as the bar is high.
int TitleBarWidth(const QString &title)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    if (QFontInfo(font).pointSizeF() < 11.0)
        font.setPointSizeF(11.0);
    const QFontMetrics metrics(font);
    const int barHeight = metrics.height() + 12;
    return metrics.horizontalAdvance(title) + 4 * barHeight;
}

// A message box is as wide as its text and buttons; a short text leaves the
// title cut short in the title bar. A row across the box's whole layout keeps
// it wide enough for the title.
void WidenForTitle(QMessageBox &box)
{
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    if (!grid)
        return;
    const QMargins margins = grid->contentsMargins();
    const int width = std::max(0, TitleBarWidth(box.windowTitle()) - margins.left() - margins.right());
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

void Show(AppContext &ctx, QWidget *parent, const char *title, const std::string &text, MessageIcon icon)
{
    if (ctx.messageHook) {
        ctx.messageHook(ShownMessage{title, text, icon});
        return;
    }
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    switch (icon) {
    case MessageIcon::None: boxIcon = QMessageBox::NoIcon; break;
    case MessageIcon::Information: boxIcon = QMessageBox::Information; break;
    case MessageIcon::Warning: boxIcon = QMessageBox::Warning; break;
    case MessageIcon::Error: boxIcon = QMessageBox::Critical; break;
    }
    QMessageBox box(boxIcon, QString::fromLatin1(title), QString::fromStdString(text), QMessageBox::Ok, parent);
    WidenForTitle(box);
    box.exec();
    if (parent)
        HandFocusBack(parent->window());
}

} // namespace

void ShowMessage(AppContext &ctx, QWidget *parent, const std::string &text, MessageIcon icon)
{
    Show(ctx, parent, kProgramTitle, text, icon);
}

void ShowErrorReport(AppContext &ctx, QWidget *parent, const std::string &message)
{
    Show(ctx, parent, kApplicationTitle, ErrorReportText(message), MessageIcon::Error);
}

void RunGuarded(AppContext &ctx, QWidget *parent, const std::function<void()> &body)
{
    try {
        body();
    } catch (const std::exception &error) {
        ShowErrorReport(ctx, parent, error.what());
    } catch (...) {
        ShowErrorReport(ctx, parent, "Unknown error");
    }
}
