// The program's message boxes as they are drawn.

#include "ui_edit_support.hpp"

#include "Messages.h"

#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// A window manager draws the title in its own font, commonly a bold sans of
// about 11 points, and beside it an icon and up to three buttons; a box
// narrower than that has its title cut short.
int TitleBarNeeds(const QString &title)
{
    QFont font(QStringLiteral("Sans Serif"));
    font.setPointSize(11);
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(title) + 4 * 24;
}

TEST(Messages, BoxesAreWideEnoughForTheirTitles)
{
    struct Case {
        const char *name;
        std::function<void(AppContext &)> show;
        const char *title;
    };
    const Case cases[] = {
        {"message", [](AppContext &ctx) { ShowMessage(ctx, nullptr, "x", MessageIcon::None); },
         "Neural Network V2.0"},
        {"error report", [](AppContext &ctx) { ShowErrorReport(ctx, nullptr, "x"); }, "Neural Network"},
    };
    AppContext ctx;   // no hook: the real boxes
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString title;
        int width = 0;
        ModalAction look([&](QWidget *box) {
            title = box->windowTitle();
            width = box->width();
            box->close();
        });
        c.show(ctx);
        ASSERT_TRUE(look.Opened());
        EXPECT_EQ(title, c.title);
        EXPECT_GE(width, TitleBarNeeds(title));
    }
}

} // namespace
