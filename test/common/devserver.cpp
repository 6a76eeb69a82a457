/*
 * Runs a Python server script as a child process and drives it over HTTP. start() builds the
 * command line from the stored options, then reads standard output until a READY line supplies the
 * base URL, on which the address helpers and control requests build. The fault, log, permission,
 * capability and account helpers all go through control(), which blocks in a local event loop and
 * returns a null document on failure. User files are read and written directly in the data
 * directory, with a rescan request after a write.
 */
#include "devserver.h"

#include "testhelpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace KZM {
namespace Test {

namespace {
    const int StartTimeoutMs = 60000;
    const int ControlTimeoutMs = 30000;
    const QByteArray ReadyPrefix = "DEVSERVER READY ";

    QString serverScript()
    {
        return sourceDir() + QStringLiteral("/devserver/devserver.py");
    }

    QJsonDocument object(std::initializer_list<QPair<QString, QJsonValue>> values)
    {
        return QJsonDocument(QJsonObject(values));
    }
} // namespace

DevServer::DevServer()
    : DevServer(Options())
{
}

DevServer::DevServer(const Options &options)
    : _options(options)
{
    if (_options.dataDir.isEmpty()) {
        _tempDir = std::make_unique<QTemporaryDir>();
        _dataDir = _tempDir->path();
    } else {
        _dataDir = QDir(_options.dataDir).absolutePath();
    }
    // The server's tracebacks belong in the test's output.
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Control requests go straight to the server, whatever proxy a test sets for the application.
    _manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    start();
}

DevServer::~DevServer()
{
    stop();
}

bool DevServer::start()
{
    // A start that fails must not leave the address of an earlier run behind, or control() would
    // send its requests there.
    _url.clear();
    // Port 0 asks for a free port, so the real one is known only from the READY line and can
    // change with a restart.
    QStringList args{serverScript(), QStringLiteral("--data"), _dataDir, QStringLiteral("--port"),
        QStringLiteral("0")};
    for (const QString &user : _options.users)
        args << QStringLiteral("--user") << user;
    if (_options.https)
        args << QStringLiteral("--https");
    if (_options.demo)
        args << QStringLiteral("--demo");
    if (!_options.version.isEmpty())
        args << QStringLiteral("--version") << _options.version;
    args << _options.extraArguments;

    _process.start(pythonProgram(), args, QIODevice::ReadOnly);
    if (!_process.waitForStarted(StartTimeoutMs)) {
        _error = QStringLiteral("cannot start the development server: ") + _process.errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray line;
    while (timer.elapsed() < StartTimeoutMs) {
        if (!_process.canReadLine() && !_process.waitForReadyRead(int(StartTimeoutMs - timer.elapsed()))) {
            if (_process.state() != QProcess::Running)
                break;
            continue;
        }
        line = _process.readLine().trimmed();
        if (line.startsWith(ReadyPrefix)) {
            _url = QUrl(QString::fromUtf8(line.mid(ReadyPrefix.size())));
            _error.clear();
            return true;
        }
    }
    // The last line read goes into the message as a hint to the cause; stop() then ends a child
    // that runs but never became ready.
    _error = QStringLiteral("the development server did not report READY (last line: %1)")
                 .arg(QString::fromUtf8(line));
    stop();
    return false;
}

void DevServer::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    // Up to 10 s are left for an orderly end, then come kill() and 5 s more, so a hanging child
    // holds up the test for about 15 s.
    _process.terminate();
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

bool DevServer::restart()
{
    // QProcess refuses to start while its process still runs, so the old one has to be gone first.
    // The stored options and data directory are reused.
    stop();
    return start();
}

bool DevServer::isRunning() const
{
    // The URL outlives stop(), so the process state is needed too.
    return _url.isValid() && _process.state() == QProcess::Running;
}

QString DevServer::errorString() const
{
    return _error;
}

QUrl DevServer::url() const
{
    return _url;
}

QUrl DevServer::davUrl(const QString &user) const
{
    QUrl dav = _url;
    dav.setPath(QStringLiteral("/remote.php/dav/files/%1/").arg(user.isEmpty() ? this->user() : user));
    return dav;
}

QString DevServer::dataDir() const
{
    return _dataDir;
}

QString DevServer::user() const
{
    return _options.users.value(0).section(QLatin1Char(':'), 0, 0);
}

QString DevServer::password() const
{
    // Everything after the first colon, so bob:a:b has the password a:b.
    return _options.users.value(0).section(QLatin1Char(':'), 1);
}

QByteArray DevServer::basicAuthorization() const
{
    return "Basic " + QStringLiteral("%1:%2").arg(user(), password()).toUtf8().toBase64();
}

QString DevServer::userFilePath(const QString &user, const QString &path) const
{
    // cleanPath() folds doubled slashes, so docs/a.txt and /docs/a.txt name the same file.
    return QDir::cleanPath(_dataDir + QStringLiteral("/files/") + user + QLatin1Char('/') + path);
}

QByteArray DevServer::userFile(const QString &user, const QString &path) const
{
    return readFile(userFilePath(user, path));
}

bool DevServer::writeUserFile(const QString &user, const QString &path, const QByteArray &contents)
{
    // The rescan is sent only after a successful write; true means that both worked.
    return writeFile(userFilePath(user, path), contents) && rescan(user);
}

QJsonDocument DevServer::control(const QByteArray &verb, const QString &what, const QJsonDocument &body)
{
    // Returns before touching _error, so the message of a failed start() stays readable.
    if (!_url.isValid())
        return QJsonDocument();
    // Resolving relies on the final slash of the base URL: _control/faults is then appended, while
    // without the slash it would replace the last path segment.
    QNetworkRequest request(_url.resolved(QUrl(QStringLiteral("_control/") + what)));
    const QByteArray data = body.isNull() ? QByteArray() : body.toJson(QJsonDocument::Compact);
    if (!data.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *reply = _manager.sendCustomRequest(request, verb, data);
    if (_options.https)
        reply->ignoreSslErrors(); // our own self-signed certificate

    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(ControlTimeoutMs);
    // A reply that finished before the connections were made would never quit the loop, which
    // would then run until the timeout.
    if (!reply->isFinished())
        loop.exec();
    QJsonDocument result;
    if (!reply->isFinished()) {
        reply->abort();
        _error = QStringLiteral("control request %1 timed out").arg(what);
    } else if (reply->error() != QNetworkReply::NoError) {
        _error = QStringLiteral("control request %1 failed: %2 %3")
                     .arg(what, reply->errorString(), QString::fromUtf8(reply->readAll()));
    } else {
        // A body that is not JSON also gives a null document, so the helpers testing isNull() need
        // a JSON answer even to a DELETE. Success does not clear _error, so judge a request by its
        // result and not by that text.
        result = QJsonDocument::fromJson(reply->readAll());
    }
    delete reply;
    return result;
}

int DevServer::addFault(const QJsonObject &rule)
{
    const QJsonDocument reply = control("POST", QStringLiteral("faults"), QJsonDocument(rule));
    // {"ids": [7]} gives 7; a missing key or an empty list ends in -1, as at(0) yields an
    // undefined value there.
    return reply.isObject() ? reply.object().value(QStringLiteral("ids")).toArray().at(0).toInt(-1) : -1;
}

bool DevServer::clearFaults()
{
    return !control("DELETE", QStringLiteral("faults")).isNull();
}

QJsonArray DevServer::requestLog()
{
    return control("GET", QStringLiteral("requests")).array();
}

bool DevServer::clearRequestLog()
{
    return !control("DELETE", QStringLiteral("requests")).isNull();
}

bool DevServer::setPermissions(const QString &user, const QString &path, const QString &permissions)
{
    // A null string is sent as JSON null and an empty one as "", so the two stay distinct
    // requests.
    return !control("POST", QStringLiteral("permissions"),
        object({{QStringLiteral("user"), user}, {QStringLiteral("path"), path},
            {QStringLiteral("permissions"), permissions.isNull() ? QJsonValue() : QJsonValue(permissions)}}))
                .isNull();
}

bool DevServer::setProperties(const QString &user, const QString &path, const QJsonObject &properties)
{
    QJsonObject body = properties;
    // Inserted after the copy so that the arguments win over user or path keys in the properties.
    body.insert(QStringLiteral("user"), user);
    body.insert(QStringLiteral("path"), path);
    return !control("POST", QStringLiteral("props"), QJsonDocument(body)).isNull();
}

bool DevServer::setCapabilities(const QJsonObject &capabilities)
{
    return !control("POST", QStringLiteral("capabilities"), QJsonDocument(capabilities)).isNull();
}

bool DevServer::mergeCapabilities(const QJsonObject &capabilities)
{
    return !control("PATCH", QStringLiteral("capabilities"), QJsonDocument(capabilities)).isNull();
}

bool DevServer::setVersion(const QString &version)
{
    // _options.version is left as it is, so restart() builds its command line from the earlier
    // value.
    return setStatus(QJsonObject{{QStringLiteral("version"), version}});
}

bool DevServer::setStatus(const QJsonObject &status)
{
    return !control("POST", QStringLiteral("status"), QJsonDocument(status)).isNull();
}

bool DevServer::setSettings(const QJsonObject &settings)
{
    return !control("POST", QStringLiteral("settings"), QJsonDocument(settings)).isNull();
}

bool DevServer::addUser(const QString &name, const QString &password)
{
    return !control("POST", QStringLiteral("users"),
        object({{QStringLiteral("name"), name}, {QStringLiteral("password"), password}}))
                .isNull();
}

bool DevServer::addAppPassword(const QString &user, const QString &appPassword)
{
    return !control("POST", QStringLiteral("app-passwords"),
        object({{QStringLiteral("user"), user}, {QStringLiteral("password"), appPassword}}))
                .isNull();
}

bool DevServer::addToken(const QString &user, const QString &token)
{
    return !control("POST", QStringLiteral("tokens"),
        object({{QStringLiteral("user"), user}, {QStringLiteral("token"), token}}))
                .isNull();
}

bool DevServer::rescan(const QString &user)
{
    // Without a user the body is {}, so the server sees a missing key and not an empty name.
    QJsonObject body;
    if (!user.isEmpty())
        body.insert(QStringLiteral("user"), user);
    return !control("POST", QStringLiteral("rescan"), QJsonDocument(body)).isNull();
}

} // namespace Test
} // namespace KZM
