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
#include <QString>
#include <QtGlobal>

#include <getopt.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *kHelp =
    "Usage: neural-network [OPTION]\n"
    "Simulate an optoelectronic neural network in a window: an array of 2 to 100\n"
    "by 2 to 100 neurons, each driving a light source whose light a diffractive\n"
    "element spreads as a cross onto the detectors of its row and column.\n"
    "\n"
    "The program first asks for the size of the array, then shows its request,\n"
    "output, memory and input planes in a grid. Setup... sets the 24 parameters;\n"
    "Iterate Once, Iterate 10x and Run move the network in time. With 'Create log\n"
    "file' checked, each simulation is recorded in Kvor0000.out (then\n"
    "Kvor0001.out, ...) in the current directory.\n"
    "\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Without an option the window opens; the program takes no other argument.\n"
    "nn-batch runs the same model without windows.\n"
    "\n"
    "Exit status: 0 the window was closed; 1 no display could be opened;\n"
    "2 a bad option or argument.\n";

constexpr const char *kVersion =
    "neural-network (Neural Network) " NN_VERSION "\n"
    "Copyright (C) 2026 the Neural Network simulator developers.\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Writes the answer to --help or --version. Output that cannot be written
// (a full disk, a closed pipe) is a failure to report, not a silent success.
int PrintAnswer(const char *text)
{
    if (std::fputs(text, stdout) != EOF && std::fflush(stdout) == 0)
        return 0;
    const int error = errno;
    std::fprintf(stderr, "neural-network: cannot write to standard output: %s\n", std::strerror(error));
    return 1;
}

// Handles --help and --version before any window system is needed. Returns
// the exit status when the program is to end here, -1 to go on.
int HandleCommandLine(int argc, char *argv[])
{
    enum { kHelpOption = 256, kVersionOption };
    const option options[] = {
        {"help", no_argument, nullptr, kHelpOption},
        {"version", no_argument, nullptr, kVersionOption},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;   // the messages name the program the same way however it was started
    while (true) {
        const int result = getopt_long(argc, argv, "+h", options, nullptr);
        if (result == -1)
            break;
        // --help and --version answer at once, whatever follows them.
        if (result == 'h' || result == kHelpOption)
            return PrintAnswer(kHelp);
        if (result == kVersionOption)
            return PrintAnswer(kVersion);
        if (optopt == kHelpOption || optopt == kVersionOption)
            std::fprintf(stderr, "neural-network: option '%s' doesn't allow an argument\n",
                         optopt == kHelpOption ? "--help" : "--version");
        else if (optopt > 0)
            std::fprintf(stderr, "neural-network: invalid option -- '%c'\n", optopt);
        else
            std::fprintf(stderr, "neural-network: unrecognized option '%s'\n", argv[optind - 1]);
        std::fputs("Try 'neural-network --help' for more information.\n", stderr);
        return 2;
    }
    if (optind < argc) {
        std::fprintf(stderr, "neural-network: unexpected argument '%s'\n", argv[optind]);
        std::fputs("Try 'neural-network --help' for more information.\n", stderr);
        return 2;
    }
    return -1;
}

// Qt's messages while QApplication opens the window system are held back:
// a platform that cannot be opened would otherwise end in several lines of
// Qt's own and an abort, where one line and status 1 say all a user needs.
// When the platform opens, the held messages go out unchanged.
struct HeldMessage {
    QtMsgType type;
    QByteArray category, file, function;
    int line;
    QString text;
};
std::vector<HeldMessage> heldMessages;
QtMessageHandler passOn = nullptr;

// A context's missing names stay missing (Qt prints no empty category).
const char *NameOrNull(const QByteArray &name)
{
    return name.isNull() ? nullptr : name.constData();
}

void ReleaseHeldMessages()
{
    for (const HeldMessage &held : heldMessages) {
        const QMessageLogContext context(NameOrNull(held.file), held.line, NameOrNull(held.function),
                                         NameOrNull(held.category));
        passOn(held.type, context, held.text);
    }
    heldMessages.clear();
}

// The one line for a window system that cannot be opened, naming what was
// asked for.
std::string NoDisplayLine()
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    const char *display = std::getenv("DISPLAY");
    std::string line = "neural-network: ";
    if (platform && *platform && !std::strstr(platform, "xcb") && !std::strstr(platform, "wayland"))
        line += std::string("cannot open the window system '") + platform + "' (QT_QPA_PLATFORM)";
    else if (display && *display)
        line += std::string("cannot open the display ") + display;
    else
        line += "cannot open a display (DISPLAY is not set)";
    return line;
}

void HoldWhileOpening(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type != QtFatalMsg) {
        heldMessages.push_back({type, context.category, context.file, context.function, context.line, text});
        return;
    }
    // Qt aborts as soon as this returns; no platform plugin could be
    // initialised is the one fatal error of opening the window system.
    if (text.contains(QLatin1String("platform plugin"))) {
        std::fprintf(stderr, "%s\n", NoDisplayLine().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    ReleaseHeldMessages();
    passOn(type, context, text);
}

} // namespace

int main(int argc, char *argv[])
{
    if (const int status = HandleCommandLine(argc, argv); status >= 0)
        return status;
    // A log write past the file size limit (ulimit -f) then fails with EFBIG
    // and is reported like any other failed write, instead of killing the
    // program.
    std::signal(SIGXFSZ, SIG_IGN);

    passOn = qInstallMessageHandler(HoldWhileOpening);
    QApplication app(argc, argv);
    qInstallMessageHandler(passOn);
    ReleaseHeldMessages();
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
