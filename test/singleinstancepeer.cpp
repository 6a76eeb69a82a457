// A process for the single-instance tests. One line per event on standard output; ends (cleanly) when its
// standard input closes.
//   singleinstancepeer serve <id>            "pid <pid> running <0|1>", then "message <hex>" per message
//   singleinstancepeer send <id> <message>   "pid <pid> running <0|1>", "sent <0|1>"
//   singleinstancepeer lock <path>           waits for a write lock, "locked"
//   singleinstancepeer trylock <path>        "locked" or "busy"

#include "qtlockedfile.h"
#include "qtsingleapplication.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

using SharedTools::QtLockedFile;
using SharedTools::QtSingleApplication;

namespace {
void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs the event loop until standard input is closed.
int runUntilStdinCloses(QCoreApplication &app)
{
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}

int lockMode(const QString &path, bool block, int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QtLockedFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return 2;
    if (!file.lock(QtLockedFile::WriteLock, block)) {
        say("busy");
        return 0;
    }
    say("locked");
    if (!block)
        return 0;
    return runUntilStdinCloses(app);
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const QByteArray mode = argv[1];
    const QString arg = QString::fromLocal8Bit(argv[2]);
    if (mode == "lock" || mode == "trylock")
        return lockMode(arg, mode == "lock", argc, argv);

    QtSingleApplication app(arg, argc, argv);
    const bool running = app.isRunning();
    say("pid " + QByteArray::number(qint64(::getpid())) + " running " + (running ? "1" : "0"));
    if (mode == "send") {
        const QString message = argc > 3 ? QString::fromUtf8(argv[3]) : QString();
        say(QByteArray("sent ") + (app.sendMessage(message) ? "1" : "0"));
        return 0;
    }
    QObject::connect(&app, &QtSingleApplication::messageReceived, &app,
        [](const QString &message) { say("message " + message.toUtf8().toHex()); });
    return runUntilStdinCloses(app);
}
