#include "Messages.h"

#include "NumberText.h"
#include "WindowPlacement.h"

#include <QMessageBox>
#include <QString>

#include <exception>

namespace {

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
