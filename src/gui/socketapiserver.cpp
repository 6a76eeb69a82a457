/*
 * Opens a Unix domain socket at an absolute path, once its place in the file system has been
 * checked. listen() goes from the outside in: prepareDirectory() settles the directory, then
 * whatever already occupies the path is examined, and only then does QLocalServer bind. The first
 * step that fails puts its reason in _failure and ends the attempt.
 */
#include "socketapiserver.h"

#include "theme.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace KZM {

Q_LOGGING_CATEGORY(lcSocketApiServer, "gui.socketapi", QtInfoMsg)

namespace {
    QString errnoText(int error)
    {
        return QString::fromLocal8Bit(std::strerror(error));
    }

    // True when something answers at the socket path @p name.
    bool serverAnswers(const QString &name)
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        // A local connect is decided at once: accepted, or refused because nobody listens.
        const bool answered = probe.state() == QLocalSocket::ConnectedState || probe.waitForConnected(1000);
        probe.abort();
        return answered;
    }
}

SocketApiServer::SocketApiServer(QObject *parent)
    : QLocalServer(parent)
{
}

SocketApiServer::~SocketApiServer() = default;

QString SocketApiServer::defaultServerName()
{
    const QString runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // listen() refuses an empty name, so a missing runtime directory ends there with a readable
    // reason.
    if (runtimeDir.isEmpty())
        return QString();
    return runtimeDir + QLatin1Char('/') + Theme::instance()->appName() + QLatin1String("/socket");
}

QString SocketApiServer::prepareDirectory(const QString &directory)
{
    const QByteArray encoded = QFile::encodeName(directory);
    struct stat info {};
    // lstat() looks at a symbolic link itself, so a link to a directory fails the S_ISDIR test
    // below.
    if (::lstat(encoded.constData(), &info) != 0) {
        if (errno != ENOENT)
            return tr("Cannot examine %1: %2").arg(directory, errnoText(errno));
        const QString parent = QFileInfo(directory).absolutePath();
        // Parents get default permissions; the last directory is created by mkdir() with its mode,
        // so it is never open to others, not even briefly.
        bool created = QDir().mkpath(parent) && ::mkdir(encoded.constData(), S_IRWXU) == 0;
        qCDebug(lcSocketApiServer) << "creating" << directory << created;
        if (!created)
            return tr("Cannot create %1: %2").arg(directory, errnoText(errno));
        // The failed call filled in nothing, so a new directory is read again and passes the same
        // checks as an old one.
        if (::lstat(encoded.constData(), &info) != 0)
            return tr("Cannot examine %1: %2").arg(directory, errnoText(errno));
    }
    // Whoever may enter the directory may connect: it must be the user's own and closed to everyone else.
    if (!S_ISDIR(info.st_mode))
        return tr("%1 is not a directory").arg(directory);
    if (info.st_uid != ::geteuid())
        return tr("%1 belongs to another user").arg(directory);
    // A mode of 0755 leaves 0055 under the mask and is tightened to 0700; 0700 leaves 0 and is not
    // touched.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(encoded.constData(), S_IRWXU) != 0)
        return tr("Cannot restrict the permissions of %1: %2").arg(directory, errnoText(errno));
    return QString();
}

bool SocketApiServer::listen(const QString &name)
{
    _failure.clear();
    if (name.isEmpty() || !QDir::isAbsolutePath(name)) {
        _failure = tr("No private runtime directory for the socket");
        return false;
    }
    _failure = prepareDirectory(QFileInfo(name).absolutePath());
    if (!_failure.isEmpty())
        return false;

    const QByteArray encoded = QFile::encodeName(name);
    struct stat info {};
    if (::lstat(encoded.constData(), &info) == 0) {
        // Checked before removeServer(), which would delete an ordinary file at this path.
        if (!S_ISSOCK(info.st_mode)) {
            _failure = tr("%1 exists and is not a socket").arg(name);
            return false;
        }
        if (serverAnswers(name)) {
            _failure = tr("Another program already listens at %1").arg(name);
            return false;
        }
        // Left behind by a program that ended without cleaning up.
        QLocalServer::removeServer(name);
    }

    setSocketOptions(QLocalServer::UserAccessOption);
    if (!QLocalServer::listen(name)) {
        _failure = errorString();
        return false;
    }
    return true;
}

} // namespace KZM
