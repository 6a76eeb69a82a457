/*
 * Starts a Python proxy script as a child process, learns its port from the READY line on its
 * standard output, and sends control requests to that port over HTTP. The port stays 0 until that
 * line arrives, which is how a failed start shows in isRunning(). Reading and clearing the log
 * share one blocking request helper, which waits in a local event loop.
 */
#include "devproxy.h"
#include "testhelpers.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QTimer>

namespace KZM {
namespace Test {

namespace {
    const int StartTimeoutMs = 60000;
    const int ControlTimeoutMs = 30000;
    const QByteArray ReadyPrefix = "DEVPROXY READY ";
}

DevProxy::DevProxy(const QStringList &logins, const QStringList &aliases)
{
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Set explicitly, since an application-wide proxy, possibly this very one, would otherwise
    // carry the control requests too.
    _manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QStringList args{ sourceDir() + QStringLiteral("/devserver/devproxy.py") };
    for (const QString &login : logins)
        args << QStringLiteral("--user") << login;
    for (const QString &alias : aliases)
        args << QStringLiteral("--alias") << alias;
    _process.start(pythonProgram(), args, QIODevice::ReadOnly);
    if (!_process.waitForStarted(StartTimeoutMs)) {
        _error = QStringLiteral("cannot start the development proxy: ") + _process.errorString();
        return;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < StartTimeoutMs) {
        // Buffered lines are taken first, because waitForReadyRead() waits for new data. After
        // 20000 ms it may wait 40000 more; when it returns false, only a process that no longer
        // runs ends the loop early.
        if (!_process.canReadLine() && !_process.waitForReadyRead(int(StartTimeoutMs - timer.elapsed()))) {
            if (_process.state() != QProcess::Running)
                break;
            continue;
        }
        const QByteArray line = _process.readLine().trimmed();
        if (line.startsWith(ReadyPrefix)) {
            // "DEVPROXY READY 43111" gives 43111; text that is no number gives 0, so isRunning()
            // stays false.
            _port = quint16(line.mid(ReadyPrefix.size()).toUInt());
            return;
        }
    }
    _error = QStringLiteral("the development proxy did not report READY");
}

DevProxy::~DevProxy()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

bool DevProxy::isRunning() const
{
    return _port != 0 && _process.state() == QProcess::Running;
}

QString DevProxy::errorString() const
{
    return _error;
}

QNetworkProxy DevProxy::proxy(const QString &user, const QString &password) const
{
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), _port, user, password);
}

QByteArray DevProxy::controlRequest(const QByteArray &verb)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/_proxy/requests").arg(_port)));
    QNetworkReply *reply = _manager.sendCustomRequest(request, verb);
    QEventLoop loop;
    QTimer::singleShot(ControlTimeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    // Stays null on an error or a timeout, which clearRequestLog() takes as failure and
    // requestLog() turns into an empty array.
    QByteArray data;
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError)
        data = reply->readAll();
    else
        _error = QStringLiteral("proxy control request failed: ") + reply->errorString();
    delete reply;
    return data;
}

QJsonArray DevProxy::requestLog()
{
    return QJsonDocument::fromJson(controlRequest("GET")).array();
}

bool DevProxy::clearRequestLog()
{
    return !controlRequest("DELETE").isNull();
}

} // namespace Test
} // namespace KZM
