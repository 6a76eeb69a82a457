/*
 * Gives a test program its own home, runtime and settings directories, and supplies accounts and
 * files for sync tests. FolderTestEnvironment's constructor points environment variables and
 * ConfigFile into one temporary directory, so it must run before other code reads them.
 * folderAccount() builds on serverAccount(), and connectAccount() runs the event loop until the
 * account state reports a connection or time is up.
 */
#include "foldertest.h"

#include "configfile.h"
#include "wiretest.h"

#include "testhelpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace KZM {
namespace Test {

// _valid turns true in the last step alone, so each early return leaves the environment invalid.
FolderTestEnvironment::FolderTestEnvironment()
{
    if (!_tmp.isValid())
        return;
    qputenv("HOME", QFile::encodeName(_tmp.filePath(QStringLiteral("home"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(_tmp.filePath(QStringLiteral("home/.local/share"))));
    QDir().mkpath(_tmp.filePath(QStringLiteral("home")));
    // The file-manager channel listens below the runtime directory, which must be the user's alone.
    const QString runtimeDir = _tmp.filePath(QStringLiteral("runtime"));
    // mkpath() leaves the mode to the umask, so it is set to 0700 explicitly.
    if (!QDir().mkpath(runtimeDir) || !QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir));
    QDir().mkpath(_tmp.filePath(QStringLiteral("scratch")));
    if (!ConfigFile::setConfDir(configDir()))
        return;
    // The program finds the system list beside itself; the tests are elsewhere, so it comes in as the user's.
    const QString systemList = Test::buildDataDir() + QStringLiteral("/sync-exclude.lst");
    const QString userList = ConfigFile().excludeFile(ConfigFile::ScopeUser);
    _valid = QFile::copy(systemList, userList);
}

QString FolderTestEnvironment::path(const QString &relative) const
{
    return _tmp.filePath(QStringLiteral("scratch/") + relative);
}

QString FolderTestEnvironment::configDir() const
{
    return _tmp.filePath(QStringLiteral("config"));
}

void FolderTestEnvironment::clearSettings()
{
    std::unique_ptr<QSettings> settings = ConfigFile::settingsWithGroup(QString());
    settings->clear();
    settings->sync();
}

AccountPtr folderAccount(const DevServer &server, const QString &user, const QString &password)
{
    AccountPtr account = serverAccount(server);
    const QString name = user.isEmpty() ? server.user() : user;
    // Replaces the credentials that serverAccount() set for the server's own user.
    if (!user.isEmpty())
        account->setCredentials(new PlainHttpCredentials(user, password));
    // The credentials take their user from the account's settings when they are fetched.
    account->setSettingsMap({ { QStringLiteral("http_user"), name } });
    return account;
}

bool writeOldFile(const QString &path, const QByteArray &data)
{
    if (!writeFile(path, data))
        return false;
    // Set after the write, which would stamp the file with the current time. Access and
    // modification time both get the value.
    const qint64 past = QDateTime::currentSecsSinceEpoch() - 60;
    const struct timespec times[2] = { { time_t(past), 0 }, { time_t(past), 0 } };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

bool connectAccount(AccountState *state)
{
    if (state->isConnected())
        return true;
    state->checkConnectivity();
    // At most 200 * 50 ms = 10 s; qWait() runs the event loop, without which the check could not
    // proceed.
    for (int i = 0; i < 200 && !state->isConnected(); ++i)
        QTest::qWait(50);
    return state->isConnected();
}

} // namespace Test
} // namespace KZM
