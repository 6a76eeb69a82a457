#include "application.h"
#include "commandline.h"
#include "theme.h"
#include "updater/updater.h"
#include "utility.h"
#include "wizard/webview.h"

#include <QLoggingCategory>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

using namespace KZM;

Q_LOGGING_CATEGORY(lcMain, "corbelle.gui.application", QtInfoMsg)

namespace {

void warnSystray()
{
    QMessageBox::critical(nullptr, QCoreApplication::translate("main.cpp", "System Tray not available"),
        QCoreApplication::translate("main.cpp",
            "%1 requires on a working system tray. If you are running XFCE, please follow "
            "<a href=\"https://docs.xfce.org/xfce/xfce4-panel/systray\">these instructions</a>. "
            "Otherwise, please install a system tray application such as 'trayer' and try again.")
            .arg(Theme::instance()->appNameGUI()));
}

// A tray may come up after the program at session start; without one, the settings window stands in.
void waitForSystemTray(Application &app)
{
    if (qgetenv("QT_QPA_PLATFORMTHEME") == "appmenu-qt5" || QSystemTrayIcon::isSystemTrayAvailable())
        return;
    Utility::sleep(1);
    QString desktopSession = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower();
    if (desktopSession.isEmpty())
        desktopSession = qEnvironmentVariable("DESKTOP_SESSION").toLower();
    if (desktopSession == QLatin1String("xfce")) {
        int attempts = 0;
        while (!QSystemTrayIcon::isSystemTrayAvailable()) {
            ++attempts;
            if (attempts >= 30)
                warnSystray();
            Utility::sleep(1);
        }
    }
    if (!app.backgroundMode() && !QSystemTrayIcon::isSystemTrayAvailable() && desktopSession != QLatin1String("ubuntu"))
        app.showSettingsDialog();
}

int quitSignalPipe[2] = { -1, -1 };

void onQuitSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(quitSignalPipe[1], &byte, 1);
}

// The session's end (or Ctrl-C in a terminal) asks the program to quit: it quits as through its Quit entry,
// saving the accounts and taking the folders down in order. The handler is in place before the application
// object exists; a signal that comes during start-up is acted on once the event loop runs.
bool catchQuitSignals()
{
    if (::pipe2(quitSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    return true;
}

void quitOnSignals(Application &app)
{
    auto notifier = new QSocketNotifier(quitSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (::read(quitSignalPipe[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::quit();
    });
}

// Starts that only print or hand over their options end as signals usually end a program.
void defaultQuitSignals()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
}

} // namespace

int main(int argc, char **argv)
{
    Q_INIT_RESOURCE(client);

    const bool quitSignalsCaught = catchQuitSignals();
    // The web engine takes new schemes only before the application object exists.
    WebView::registerLoginScheme();
    Application app(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);

    if (app.giveHelp() || app.versionOnly() || app.isRunning() || app.configurationInUse())
        defaultQuitSignals();

    if (app.giveHelp()) {
        app.showHelp();
        return 0;
    }
    if (app.versionOnly()) {
        app.showVersion();
        return 0;
    }

    if (app.configurationInUse())
        return 1;

    if (!qEnvironmentVariableIsEmpty("KESTRUM_CORE_DUMP")) {
        struct rlimit coreLimit;
        coreLimit.rlim_cur = RLIM_INFINITY;
        coreLimit.rlim_max = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_CORE, &coreLimit) < 0)
            std::fprintf(stderr, "Unable to set core dump limit\n");
        else
            qCInfo(lcMain) << "Core dumps enabled";
    }

    if (Updater *updater = Updater::instance()) {
        if (updater->handleStartup())
            return 1;
    }

    if (app.isRunning()) {
        qCInfo(lcMain) << "Already running, exiting...";
        if (app.isSessionRestored()) {
            qCInfo(lcMain) << "Session was restored, don't notify app!";
            return -1;
        }
        const QStringList args = forwardedArguments(app.arguments());
        if (args.size() > 1) {
            const QString msg = QLatin1String("MSG_PARSEOPTIONS:") + args.join(QLatin1Char('|'));
            if (!app.sendMessage(msg, 5000))
                return -1;
        }
        if (!app.backgroundMode())
            return app.sendMessage(QStringLiteral("MSG_SHOWSETTINGS"), 5000) ? 0 : -1;
        return 0;
    }

    if (quitSignalsCaught)
        quitOnSignals(app);
    waitForSystemTray(app);
    return app.exec();
}
