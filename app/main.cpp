// The program entry: the application object, the four windows in their
// order, and the event loop.

#include "AppContext.h"
#include "Data.h"
#include "Kvor.h"
#include "Messages.h"
#include "Setup.h"
#include "Value.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

#include <clocale>
#include <csignal>

int main(int argc, char *argv[])
{
    // A log write past the file size limit (ulimit -f) then fails with EFBIG
    // and is reported like any other failed write, instead of killing the
    // program.
    std::signal(SIGXFSZ, SIG_IGN);

    QApplication app(argc, argv);
    // QApplication has taken the user's locale; numbers in titles, cells,
    // edits and log files always use "." whatever it is.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Neural Network"));
    // The icon is built into the program; the desktop file name ties the
    // windows to the installed desktop entry of the same id.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/neural-network-256.png")));
    QGuiApplication::setDesktopFileName(QStringLiteral("neural-network"));

    // A small sans font, so that every caption fits the fixed layout.
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans Narrow"),
                      QStringLiteral("Arial"), QStringLiteral("Sans Serif")});
    font.setPixelSize(11);
    QApplication::setFont(font);

    // An error escaping the windows or the event loop is shown in the
    // general error report before the program ends.
    AppContext ctx;
    RunGuarded(ctx, nullptr, [&] {
        // The dialogs belong to the main window: they are destroyed after its
        // destructor has closed a log file that is still open.
        TMain Main(ctx);
        ctx.Main = &Main;
        ctx.SetupBox = new TSetupBox(ctx, &Main);
        ctx.ValueBox = new TValueBox(ctx, &Main);
        ctx.nnData = new TnnData(ctx, &Main);

        // Centred on the screen; without a window manager nobody else does it.
        Main.move(Main.screen()->availableGeometry().center() - Main.rect().center());
        Main.show();
        // Without a window manager nothing activates the window; the start-up
        // also runs from the first showing.
        Main.raise();
        Main.activateWindow();
        app.exec();
    });
    return 0;
}
