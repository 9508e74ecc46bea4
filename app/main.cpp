// The program entry: the application object, the four windows in their
// order, and the event loop.

#include "AppContext.h"
#include "Kvor.h"
#include "Messages.h"
#include "Simulation.h"
#include "Windows.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

#include <clocale>
#include <memory>

int main(int argc, char *argv[])
{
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
    // general error report before the program ends. The simulation outlives
    // the windows, whose main window closes a log file still open.
    Simulation simulation;
    AppContext ctx;
    RunGuarded(ctx, nullptr, [&] {
        const std::unique_ptr<TMain> Main = CreateWindows(ctx, simulation);

        // Centred on the screen; without a window manager nobody else does it.
        Main->move(Main->screen()->availableGeometry().center() - Main->rect().center());
        Main->show();
        // Without a window manager nothing activates the window; the start-up
        // also runs from the first showing.
        Main->raise();
        Main->activateWindow();
        app.exec();
    });
    return 0;
}
