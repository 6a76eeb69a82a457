/*
 * Keeps the client's settings in an INI file in the user's settings directory, and its passwords
 * in the system keychain. Accessors open the file afresh through openUserFile(), which narrows its
 * mode again when it closes. Getters built on getValue() fall back to a system-wide file and then
 * to a built-in default, while those that open the user's file directly skip the system-wide one.
 * The paths are shared by the whole process under one non-recursive mutex, so no lock may be held
 * while calling configPath(). Secrets go through runKeychainJob() to the main thread, where a
 * nested event loop may run other code.
 */
#include "configfile.h"

#include "excludedfiles.h"
#include "filesystem.h"
#include "softassert.h"
#include "theme.h"
#include "version.h"

#include <qt5keychain/keychain.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QWidget>

using namespace std::chrono_literals;

namespace KZM {

Q_LOGGING_CATEGORY(lcConfigFile, "sync.configfile", QtInfoMsg)

namespace {
    // These names are the on-disk format: after a rename, values that users have already stored
    // are no longer found.
    const char optionalServerNotificationsC[] = "optionalServerNotifications";
    const char showInExplorerNavigationPaneC[] = "showInExplorerNavigationPane";
    const char timeoutC[] = "timeout";
    const char chunkSizeC[] = "chunkSize";
    const char minChunkSizeC[] = "minChunkSize";
    const char maxChunkSizeC[] = "maxChunkSize";
    const char targetChunkUploadDurationC[] = "targetChunkUploadDuration";
    const char maxLogLinesC[] = "Logging/maxLogLines";
    const char promptDeleteC[] = "promptDeleteAllFiles";
    const char monoIconsC[] = "monoIcons";
    const char crashReporterC[] = "crashReporter";
    const char automaticLogDirC[] = "logToTemporaryLogDir";
    const char languageC[] = "language";
    const char systemLanguageC[] = "systemlanguage";
    const char newBigFolderSizeLimitC[] = "newBigFolderSizeLimit";
    const char useNewBigFolderSizeLimitC[] = "useNewBigFolderSizeLimit";
    const char confirmExternalStorageC[] = "confirmExternalStorage";
    const char moveToTrashC[] = "moveToTrash";
    const char oauthClientIdC[] = "oauthClientId";
    const char oauthClientSecretC[] = "oauthClientSecret";

    // QSettings treats the part before "/" as a group, so "Proxy/host" ends up as "host" in the
    // section [Proxy].
    const char proxyTypeC[] = "Proxy/type";
    const char proxyHostC[] = "Proxy/host";
    const char proxyPortC[] = "Proxy/port";
    const char proxyNeedsAuthC[] = "Proxy/needsAuth";
    const char proxyUserC[] = "Proxy/user";
    // Legacy key: it is read and removed, but not written. New passwords go to the keychain.
    const char proxyPassC[] = "Proxy/pass";

    const char useUploadLimitC[] = "BWLimit/useUploadLimit";
    const char useDownloadLimitC[] = "BWLimit/useDownloadLimit";
    const char uploadLimitC[] = "BWLimit/uploadLimit";
    const char downloadLimitC[] = "BWLimit/downloadLimit";

    const char remotePollIntervalC[] = "remotePollInterval";
    const char forceSyncIntervalC[] = "forceSyncInterval";
    const char fullLocalDiscoveryIntervalC[] = "fullLocalDiscoveryInterval";
    const char notificationRefreshIntervalC[] = "notificationRefreshInterval";
    const char updateCheckIntervalC[] = "updateCheckInterval";
    const char skipUpdateCheckC[] = "skipUpdateCheck";

    const char apLastReadTimeC[] = "apLastReadTime";
    const char delaySyncIntervalC[] = "delaySyncInterval";
    const char disableShowDeclareRansomDetectionC[] = "disableShowDeclareRansomDetection";
    const char alertRansomAttackC[] = "alertransomwareattack";
    // A group rather than a key: its keys are the aliases given to setHoneyFilesPlaced().
    const char honeyFilesGroupC[] = "HoneyFilesSettings";

    const char certPathC[] = "http_certificatePath";
    // Names a keychain entry; the path above it is an ordinary key in the settings file.
    const char certPasswdC[] = "http_certificatePasswd";

    const char geometryC[] = "geometry";

    // firstReadable() tries each current name before its legacy one.
    const char excludeFileNameC[] = "sync-exclude.lst";
    const char legacyExcludeFileNameC[] = "exclude.lst";
    const char honeyExcludeFileNameC[] = "sync-h-exclude.lst";
    const char legacyHoneyExcludeFileNameC[] = "h-exclude.lst";

    // 595 s, or 9 minutes 55 seconds. It also replaces a stored interval that is below five
    // seconds.
    constexpr std::chrono::milliseconds defaultRemotePollInterval = 595000ms;

    // Process-wide paths; the mutex makes a first use from a worker thread safe.
    QMutex pathMutex;
    // Empty until setConfDir() names a directory or configPath() settles on the usual location;
    // both keep it under pathMutex.
    QString confDir;
    // The settings directory was named with setConfDir() and was there before: a folder of the user's.
    bool confDirFound = false;
    // The path that settingsWithGroup() worked out on its first call. Later changes of confDir do
    // not reach it.
    QString configFileName;
    QString systemConfigFileOverride;

    QString key(const char *name) { return QString::fromLatin1(name); }

    // The settings file is the user's alone. Qt creates it with the umask's mode but every later save keeps the
    // mode of the file it replaces, so narrowing it after the save that may have created it is enough; until
    // then the private settings directory hides it.
    class UserSettings : public QSettings
    {
    public:
        explicit UserSettings(const QString &path, QObject *parent = nullptr)
            : QSettings(path, QSettings::IniFormat, parent)
        {
        }
        ~UserSettings() override
        {
            // Pending changes must be written before the mode is narrowed: left to the base
            // destructor, the write would come afterwards and could create the file with the
            // umask's mode.
            sync();
            FileSystem::restrictToOwner(fileName());
        }
    };

    // The returned object writes its changes back when destroyed, so a temporary used for one
    // remove() needs no sync() of its own. An empty group means the top level of the file.
    std::unique_ptr<QSettings> openUserFile(const ConfigFile &cfg, const QString &group = QString())
    {
        std::unique_ptr<QSettings> settings = std::make_unique<UserSettings>(cfg.configFile());
        if (!group.isEmpty())
            settings->beginGroup(group);
        return settings;
    }

    // The keychain answers asynchronously and its job queue lives on the main thread, so a job runs there in a
    // local event loop (user input held back); a call from another thread waits for the main thread to run it.
    struct KeychainResult
    {
        // Starts as a failure, so the paths that return without an answer from the keychain need
        // only fill in errorString.
        QKeychain::Error error = QKeychain::OtherError;
        QString text;
        QString errorString;
    };

    enum class KeychainOp { Read, Write, Delete };

    // Must run on the main thread. The nested loop still delivers timers, network replies and
    // queued calls, so a caller cannot assume that shared state is unchanged when this returns.
    KeychainResult runKeychainJobHere(KeychainOp op, const QString &service, const QString &entryKey,
        const QString &text)
    {
        std::unique_ptr<QKeychain::Job> job;
        if (op == KeychainOp::Read)
            job = std::make_unique<QKeychain::ReadPasswordJob>(service);
        else if (op == KeychainOp::Write)
            job = std::make_unique<QKeychain::WritePasswordJob>(service);
        else
            job = std::make_unique<QKeychain::DeletePasswordJob>(service);
        // The unique_ptr owns the job and reads its result after finished(); a job that deleted
        // itself would leave that pointer dangling.
        job->setAutoDelete(false);
        // Without a usable keychain the job has to fail rather than write the secret to a plain
        // file.
        job->setInsecureFallback(false);
        job->setKey(entryKey);
        if (op == KeychainOp::Write)
            static_cast<QKeychain::WritePasswordJob *>(job.get())->setTextData(text);

        QEventLoop loop;
        // Tells a real answer from the timer, since both end the loop in the same way.
        bool finished = false;
        QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&] {
            finished = true;
            loop.quit();
        });
        // A keychain that asks the user to unlock it may take a while; one that never answers must not hang us.
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        job->start();
        // quit() has no effect on a loop that is not running yet. If the job finished inside
        // start(), entering the loop would therefore wait the full 120000 ms, two minutes, for the
        // timer.
        if (!finished)
            loop.exec(QEventLoop::ExcludeUserInputEvents);

        KeychainResult result;
        if (!finished) {
            qCWarning(lcConfigFile) << "The keychain did not answer for" << entryKey;
            result.errorString = QStringLiteral("time-out");
            return result;
        }
        result.error = job->error();
        result.errorString = job->errorString();
        if (op == KeychainOp::Read && job->error() == QKeychain::NoError)
            result.text = static_cast<QKeychain::ReadPasswordJob *>(job.get())->textData();
        return result;
    }

    // A caller on another thread blocks until the main thread gets to the job, so it must not hold
    // a lock the main thread may need, pathMutex included.
    KeychainResult runKeychainJob(KeychainOp op, const QString &service, const QString &entryKey,
        const QString &text = QString())
    {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) {
            KeychainResult result;
            result.errorString = QStringLiteral("no application object");
            qCWarning(lcConfigFile) << "The keychain cannot be reached without an application object";
            return result;
        }
        // A blocking queued call to the caller's own thread would deadlock, so the main thread
        // runs the job directly.
        if (QThread::currentThread() == app->thread())
            return runKeychainJobHere(op, service, entryKey, text);
        KeychainResult result;
        // Capturing by reference works because this frame stays alive until the lambda has
        // returned.
        QMetaObject::invokeMethod(
            app, [&] { result = runKeychainJobHere(op, service, entryKey, text); }, Qt::BlockingQueuedConnection);
        return result;
    }

    // Sets found to false both for a missing entry and for a keychain failure, and the text is
    // then empty. Only the failure is logged, because a missing entry is an ordinary state.
    QString readSecret(const QString &service, const QString &entryKey, bool *found)
    {
        const KeychainResult r = runKeychainJob(KeychainOp::Read, service, entryKey);
        *found = r.error == QKeychain::NoError;
        if (r.error != QKeychain::NoError && r.error != QKeychain::EntryNotFound)
            qCWarning(lcConfigFile) << "Reading" << entryKey << "from the keychain failed:" << r.errorString;
        return r.text;
    }

    bool writeSecret(const QString &service, const QString &entryKey, const QString &secret)
    {
        // An empty secret is stored as no entry: reading it back gives the same empty text.
        const KeychainResult r = secret.isEmpty() ? runKeychainJob(KeychainOp::Delete, service, entryKey)
                                                  : runKeychainJob(KeychainOp::Write, service, entryKey, secret);
        // Deleting an entry that is not there already gives the wanted result, so it counts as
        // success.
        if (r.error == QKeychain::NoError || (secret.isEmpty() && r.error == QKeychain::EntryNotFound))
            return true;
        qCWarning(lcConfigFile) << "Storing" << entryKey << "in the keychain failed:" << r.errorString;
        return false;
    }

    // Base64 of the UTF-8 bytes, read up to the first zero byte.
    QString decodeLegacyPassword(const QVariant &value)
    {
        // For example "YWJjAAA=" decodes to the five bytes a, b, c, 0, 0, and qstrnlen() stops at
        // 3, giving "abc". The size bounds the search when there is no zero byte.
        const QByteArray bytes = QByteArray::fromBase64(value.toByteArray());
        return QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
    }

    // The directory must end in "/". When neither file is readable the result is the path with the
    // current name, so a caller that then creates the file does not revive the legacy name.
    QString firstReadable(const QString &dir, const char *name, const char *legacyName)
    {
        QFileInfo info(dir + QLatin1String(name));
        if (!info.isReadable()) {
            const QFileInfo legacy(dir + QLatin1String(legacyName));
            if (legacy.isReadable())
                info = legacy;
        }
        return info.absoluteFilePath();
    }
} // namespace

// The application name has to be set before configPath() asks QStandardPaths for the usual
// location, because that location contains the name. As configPath() needs an instance, this
// constructor has always run by then.
ConfigFile::ConfigFile()
{
    // Compare first: after the first construction these are only read, so constructing on any thread is safe.
    const QString appName = Theme::instance()->appNameGUI();
    if (QCoreApplication::applicationName() != appName)
        QCoreApplication::setApplicationName(appName);
    if (QSettings::defaultFormat() != QSettings::IniFormat)
        QSettings::setDefaultFormat(QSettings::IniFormat);
}

// Settles the directory on first use and keeps it. The result always ends in exactly the separator
// that callers rely on when they append a file name.
QString ConfigFile::configPath() const
{
    QMutexLocker lock(&pathMutex);
    if (confDir.isEmpty())
        confDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QString dir = confDir;
    if (!dir.endsWith(QLatin1Char('/')))
        dir.append(QLatin1Char('/'));
    return dir;
}

QString ConfigFile::configFile() const
{
    return configPath() + Theme::instance()->configFileName();
}

// ownEntries() builds the same name by hand, so a new suffix has to be changed there too.
QString ConfigFile::instanceLockFile() const
{
    return configFile() + QLatin1String(".instance");
}

bool ConfigFile::exists()
{
    return QFile::exists(configFile());
}

// Narrows the directory first and then the program's own entries in it. False means the directory
// itself could not be kept private; the result for a single entry is not reported.
bool ConfigFile::protectConfigDir() const
{
    QString dir = configPath();
    // Drops the "/" that configPath() guarantees at the end.
    dir.chop(1);
    bool found = false;
    {
        QMutexLocker lock(&pathMutex);
        found = confDirFound;
    }
    // The usual location, or one made here, is the program's own; a folder the user named that was there
    // already may be shared for reasons of its own and keeps its mode.
    const bool ok = found ? FileSystem::isOwnDirectory(dir) : FileSystem::makePrivateDirectory(dir);
    if (!ok) {
        qCWarning(lcConfigFile) << "Cannot keep the settings directory" << dir << "to its owner";
        return false;
    }
    const QDir folder(dir);
    // Only names from ownEntries() are touched, so other files in a shared folder keep their mode.
    // The names act as filters, which means that entries not yet created are simply not listed.
    for (const QString &entry : folder.entryList(ownEntries(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::CaseSensitive))
        FileSystem::restrictToOwner(folder.filePath(entry));
    return true;
}

// Name filters for protectConfigDir(), so wildcards work: "cookies*.db" covers any text in the
// middle. Something new that is stored in the settings directory must be added here to have its
// mode narrowed.
QStringList ConfigFile::ownEntries()
{
    const QString settingsFile = Theme::instance()->configFileName();
    return { settingsFile, settingsFile + QLatin1String(".instance"), key(excludeFileNameC), key(legacyExcludeFileNameC),
        key(honeyExcludeFileNameC), key(legacyHoneyExcludeFileNameC), QStringLiteral("log"),
        QStringLiteral("folders"), QStringLiteral("cookies*.db") };
}

// Takes an existing directory or creates it. On false the directory used so far stays in force.
// Call it before the settings are first used, since settingsWithGroup() keeps the path it saw
// first.
bool ConfigFile::setConfDir(const QString &dir)
{
    if (dir.isEmpty())
        return false;
    QFileInfo info(dir);
    // Recorded before anything is created: afterwards a folder made here would look like one the
    // user already had, and protectConfigDir() would treat it as such.
    const bool found = info.exists();
    if (!found) {
        FileSystem::makePrivateDirectory(QDir::cleanPath(dir));
        // QFileInfo caches what it has looked up, so a new object is needed to see the directory
        // just created.
        info = QFileInfo(dir);
    }
    // Catches both a failed creation and a path that names an ordinary file.
    if (!info.exists() || !info.isDir())
        return false;
    // An absolute path keeps its meaning if the working directory changes later.
    const QString absolute = info.absoluteFilePath();
    qCInfo(lcConfigFile).nospace().noquote() << "Using custom config dir " << absolute;
    QMutexLocker lock(&pathMutex);
    confDir = absolute;
    confDirFound = found;
    return true;
}

// An override from setSystemConfigFile() wins. Otherwise the path is built from the theme as
// /etc/xdg/, the application name and the settings file's name.
QString ConfigFile::systemConfigFile()
{
    {
        QMutexLocker lock(&pathMutex);
        if (!systemConfigFileOverride.isEmpty())
            return systemConfigFileOverride;
    }
    const Theme *theme = Theme::instance();
    return QStringLiteral("/etc/xdg/%1/%2").arg(theme->appNameGUI(), theme->configFileName());
}

// An empty path removes the override and brings back the location under /etc/xdg.
void ConfigFile::setSystemConfigFile(const QString &path)
{
    QMutexLocker lock(&pathMutex);
    systemConfigFileOverride = path;
}

// Besides naming a connection, this is the group that storeData(), retrieveData(), removeData()
// and dataExists() use when they are given an empty one.
QString ConfigFile::defaultConnection() const
{
    return Theme::instance()->appName();
}

// The user's value wins over the system-wide one, and that over defaultValue. With
// downloadLimit(), whose default is 80, a system value of 50 and no user value give 50; a user
// value of 20 gives 20. An empty group means the top level here, unlike in retrieveData().
QVariant ConfigFile::getValue(const QString &param, const QString &group, const QVariant &defaultValue) const
{
    QVariant systemValue;
    {
        QSettings system(systemConfigFile(), QSettings::IniFormat);
        if (!group.isEmpty())
            system.beginGroup(group);
        systemValue = system.value(param, defaultValue);
    }
    auto settings = openUserFile(*this, group);
    return settings->value(param, systemValue);
}

// Writes at the top level, or in the group named before a "/" in the key. The parameter hides the
// helper key() inside this method.
void ConfigFile::setValue(const QString &key, const QVariant &value)
{
    auto settings = openUserFile(*this);
    settings->setValue(key, value);
    settings->sync();
}

QVariant ConfigFile::getPolicySetting(const QString &, const QVariant &defaultValue) const
{
    return defaultValue;
}

// An empty group becomes defaultConnection(), not the top level, so a value stored this way is not
// found by getValue() with an empty group.
void ConfigFile::storeData(const QString &group, const QString &key, const QVariant &value)
{
    auto settings = openUserFile(*this, group.isEmpty() ? defaultConnection() : group);
    settings->setValue(key, value);
    settings->sync();
}

QVariant ConfigFile::retrieveData(const QString &group, const QString &key) const
{
    return openUserFile(*this, group.isEmpty() ? defaultConnection() : group)->value(key);
}

void ConfigFile::removeData(const QString &group, const QString &key)
{
    // The temporary is destroyed at the end of this statement, and its destructor writes the
    // removal to disk.
    openUserFile(*this, group.isEmpty() ? defaultConnection() : group)->remove(key);
}

bool ConfigFile::dataExists(const QString &group, const QString &key) const
{
    return openUserFile(*this, group.isEmpty() ? defaultConnection() : group)->contains(key);
}

// The returned pointer owns the object even when a parent is given. It must be destroyed, or
// released, before the parent is, or the object would be deleted twice.
std::unique_ptr<QSettings> ConfigFile::settingsWithGroup(const QString &group, QObject *parent)
{
    QString path;
    {
        QMutexLocker lock(&pathMutex);
        path = configFileName;
    }
    if (path.isEmpty()) {
        // configFile() locks pathMutex itself, so this must run with the mutex released.
        path = ConfigFile().configFile();
        QMutexLocker lock(&pathMutex);
        // Two threads may both get this far; the first to lock fixes the path and the other adopts
        // it.
        if (configFileName.isEmpty())
            configFileName = path;
        path = configFileName;
    }
    std::unique_ptr<QSettings> settings = std::make_unique<UserSettings>(path, parent);
    settings->beginGroup(group);
    return settings;
}

// The widget's object name becomes the group, so widgets with the same name would overwrite each
// other's geometry.
void ConfigFile::saveGeometry(QWidget *widget)
{
    KZ_ASSERT(!widget->objectName().isNull());
    auto settings = openUserFile(*this);
    settings->beginGroup(widget->objectName());
    settings->setValue(key(geometryC), widget->saveGeometry());
    settings->sync();
}

// Goes through getValue(), so a system-wide file can supply a first geometry. With nothing stored
// the byte array is empty, and Qt then leaves the widget as it is.
void ConfigFile::restoreGeometry(QWidget *widget)
{
    widget->restoreGeometry(getValue(key(geometryC), widget->objectName()).toByteArray());
}

void ConfigFile::saveGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    KZ_ASSERT(!header->objectName().isEmpty());
    auto settings = openUserFile(*this);
    settings->beginGroup(header->objectName());
    settings->setValue(key(geometryC), header->saveState());
    settings->sync();
}

// Unlike restoreGeometry(), this looks in the user's file only. An empty state leaves the header
// unchanged.
void ConfigFile::restoreGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    KZ_ASSERT(!header->objectName().isNull());
    auto settings = openUserFile(*this);
    settings->beginGroup(header->objectName());
    header->restoreState(settings->value(key(geometryC)).toByteArray());
}

bool ConfigFile::optionalServerNotifications() const
{
    return openUserFile(*this)->value(key(optionalServerNotificationsC), true).toBool();
}

void ConfigFile::setOptionalServerNotifications(bool show)
{
    setValue(key(optionalServerNotificationsC), show);
}

bool ConfigFile::showInExplorerNavigationPane() const
{
    return openUserFile(*this)->value(key(showInExplorerNavigationPaneC), false).toBool();
}

void ConfigFile::setShowInExplorerNavigationPane(bool show)
{
    setValue(key(showInExplorerNavigationPaneC), show);
}

// The default of 300 stands in for a missing key only. Text that is not a number becomes 0, as it
// does for the other numeric settings read with toInt().
int ConfigFile::timeout() const
{
    return openUserFile(*this)->value(key(timeoutC), 300).toInt();
}

// The default is 10,000,000 in decimal units, not 10 MiB. The stored number is returned as it is,
// without comparing it with minChunkSize() or maxChunkSize().
qint64 ConfigFile::chunkSize() const
{
    return openUserFile(*this)->value(key(chunkSizeC), 10LL * 1000 * 1000).toLongLong();
}

qint64 ConfigFile::minChunkSize() const
{
    return openUserFile(*this)->value(key(minChunkSizeC), 1000LL * 1000).toLongLong();
}

qint64 ConfigFile::maxChunkSize() const
{
    return openUserFile(*this)->value(key(maxChunkSizeC), 100LL * 1000 * 1000).toLongLong();
}

std::chrono::milliseconds ConfigFile::targetChunkUploadDuration() const
{
    return millisecondsValue(*openUserFile(*this), targetChunkUploadDurationC, 60000ms);
}

int ConfigFile::maxLogLines() const
{
    return openUserFile(*this)->value(key(maxLogLinesC), 20000).toInt();
}

void ConfigFile::setMaxLogLines(int lines)
{
    setValue(key(maxLogLinesC), lines);
}

bool ConfigFile::promptDeleteFiles() const
{
    // Asked unless switched off: a server that lost its storage would otherwise take the only copy with it.
    return openUserFile(*this)->value(key(promptDeleteC), true).toBool();
}

void ConfigFile::setPromptDeleteFiles(bool prompt)
{
    setValue(key(promptDeleteC), prompt);
}

bool ConfigFile::monoIcons() const
{
    return openUserFile(*this)->value(key(monoIconsC), false).toBool();
}

void ConfigFile::setMonoIcons(bool mono)
{
    setValue(key(monoIconsC), mono);
}

bool ConfigFile::crashReporter() const
{
    return openUserFile(*this)->value(key(crashReporterC), true).toBool();
}

void ConfigFile::setCrashReporter(bool enabled)
{
    setValue(key(crashReporterC), enabled);
}

bool ConfigFile::automaticLogDir() const
{
    return openUserFile(*this)->value(key(automaticLogDirC), false).toBool();
}

void ConfigFile::setAutomaticLogDir(bool enabled)
{
    setValue(key(automaticLogDirC), enabled);
}

QString ConfigFile::language() const
{
    return openUserFile(*this)->value(key(languageC), QStringLiteral("system")).toString();
}

void ConfigFile::setLanguage(const QString &language)
{
    setValue(key(languageC), language);
}

QString ConfigFile::systemlanguage() const
{
    return openUserFile(*this)->value(key(systemLanguageC), QStringLiteral("en")).toString();
}

void ConfigFile::setSystemLanguage(const QString &language)
{
    setValue(key(systemLanguageC), language);
}

// First says whether the limit applies, second is the limit and is never negative. A value of -1
// gives (false, 0) whatever the flag says; 500 gives (true, 500) unless the flag is stored as
// false.
QPair<bool, qint64> ConfigFile::newBigFolderSizeLimit() const
{
    const qint64 value = getValue(key(newBigFolderSizeLimitC), QString(), Theme::instance()->newBigFolderSizeLimit())
                             .toLongLong();
    const bool use = value >= 0 && getValue(key(useNewBigFolderSizeLimitC), QString(), true).toBool();
    return qMakePair(use, qMax<qint64>(0, value));
}

// Stores the number even when use is false, so the limit is still there when it is switched on
// again.
void ConfigFile::setNewBigFolderSizeLimit(bool use, quint64 megabytes)
{
    setValue(key(newBigFolderSizeLimitC), megabytes);
    setValue(key(useNewBigFolderSizeLimitC), use);
}

bool ConfigFile::confirmExternalStorage() const
{
    return getValue(key(confirmExternalStorageC), QString(), true).toBool();
}

void ConfigFile::setConfirmExternalStorage(bool confirm)
{
    setValue(key(confirmExternalStorageC), confirm);
}

bool ConfigFile::moveToTrash() const
{
    return getValue(key(moveToTrashC), QString(), false).toBool();
}

void ConfigFile::setMoveToTrash(bool enabled)
{
    setValue(key(moveToTrashC), enabled);
}

QString ConfigFile::oauthClientId() const
{
    return getValue(key(oauthClientIdC), QString(), Theme::instance()->oauthClientId()).toString();
}

QString ConfigFile::oauthClientSecret() const
{
    return getValue(key(oauthClientSecretC), QString(), Theme::instance()->oauthClientSecret()).toString();
}

// Host "proxy" and port 3128 give "proxy:3128/password". setProxyType() and proxyPassword() must
// build the same text, and another host or port leads to another entry.
QString ConfigFile::proxyPasswordKeychainKey(const QString &host, int port)
{
    return QStringLiteral("%1:%2/password").arg(host).arg(port);
}

// A theme that forces the system proxy hides the stored type without changing it.
int ConfigFile::proxyType() const
{
    if (Theme::instance()->forceSystemNetworkProxy())
        return 0;
    return getValue(key(proxyTypeC)).toInt();
}

QString ConfigFile::proxyHostName() const
{
    return getValue(key(proxyHostC)).toString();
}

int ConfigFile::proxyPort() const
{
    return getValue(key(proxyPortC)).toInt();
}

bool ConfigFile::proxyNeedsAuth() const
{
    return getValue(key(proxyNeedsAuthC)).toBool();
}

QString ConfigFile::proxyUser() const
{
    return getValue(key(proxyUserC)).toString();
}

// Looks first for a legacy password in the user's file, then in the keychain, and last in the
// system-wide file. Reading can therefore write: a legacy entry is moved on the way, and the
// keychain may run an event loop.
QString ConfigFile::proxyPassword() const
{
    const QString entry = ConfigFile::proxyPasswordKeychainKey(proxyHostName(), proxyPort());

    // An older version kept the password Base64-encoded in the file: move it to the keychain once.
    QVariant legacy = openUserFile(*this)->value(key(proxyPassC));
    if (legacy.isValid()) {
        const QString password = decodeLegacyPassword(legacy);
        // Removed from the file only once the keychain has it. If storing fails, the password is
        // still returned and the next call tries the move again.
        if (writeSecret(keychainService(), entry, password)) {
            openUserFile(*this)->remove(key(proxyPassC));
            qCInfo(lcConfigFile) << "Moved the proxy password from the settings file to the keychain as" << entry;
        }
        return password;
    }

    bool found = false;
    // The entry is looked up by the host and port in force now, which may themselves come from the
    // system-wide file.
    const QString password = readSecret(keychainService(), entry, &found);
    if (found)
        return password;

    // A system-wide default is left where the administrator put it.
    QSettings system(systemConfigFile(), QSettings::IniFormat);
    legacy = system.value(key(proxyPassC));
    return legacy.isValid() ? decodeLegacyPassword(legacy) : QString();
}

// For types other than 1 and 3 only the type is written, so the host, port and user stay stored
// for a later switch back. Returns false only when a non-empty password could not be stored in the
// keychain.
bool ConfigFile::setProxyType(int proxyType, const QString &host, int port, bool needsAuth, const QString &user,
    const QString &pass)
{
    auto settings = openUserFile(*this);
    settings->setValue(key(proxyTypeC), proxyType);
    const bool manual = proxyType == 1 || proxyType == 3; // SOCKS5, HTTP
    if (manual) {
        settings->setValue(key(proxyHostC), host);
        settings->setValue(key(proxyPortC), port);
        settings->setValue(key(proxyNeedsAuthC), needsAuth);
        settings->setValue(key(proxyUserC), user);
    }
    // Puts host and port on disk before the keychain call, whose event loop may run code that
    // reads them.
    settings->sync();
    if (!manual)
        return true;
    if (!writeSecret(keychainService(), ConfigFile::proxyPasswordKeychainKey(host, port), pass))
        return pass.isEmpty();
    // proxyPassword() reads this key first, so a leftover would override the password just stored.
    settings->remove(key(proxyPassC));
    settings->sync();
    return true;
}

int ConfigFile::useUploadLimit() const
{
    return getValue(key(useUploadLimitC), QString(), 0).toInt();
}

int ConfigFile::useDownloadLimit() const
{
    return getValue(key(useDownloadLimitC), QString(), 0).toInt();
}

void ConfigFile::setUseUploadLimit(int value)
{
    setValue(key(useUploadLimitC), value);
}

void ConfigFile::setUseDownloadLimit(int value)
{
    setValue(key(useDownloadLimitC), value);
}

int ConfigFile::uploadLimit() const
{
    return getValue(key(uploadLimitC), QString(), 10).toInt();
}

int ConfigFile::downloadLimit() const
{
    return getValue(key(downloadLimitC), QString(), 80).toInt();
}

void ConfigFile::setUploadLimit(int kbytes)
{
    setValue(key(uploadLimitC), kbytes);
}

void ConfigFile::setDownloadLimit(int kbytes)
{
    setValue(key(downloadLimitC), kbytes);
}

// An empty connection means defaultConnection(). A stored value below five seconds gives the
// default, not five seconds: 3000 becomes 595000. Text that is not a number reads as 0 and ends
// the same way.
std::chrono::milliseconds ConfigFile::remotePollInterval(const QString &connection) const
{
    auto settings = openUserFile(*this, connection.isEmpty() ? defaultConnection() : connection);
    auto interval = millisecondsValue(*settings, remotePollIntervalC, defaultRemotePollInterval);
    if (interval < 5s) {
        qCWarning(lcConfigFile) << "Remote Interval is less than 5 seconds, reverting to"
                                << defaultRemotePollInterval.count();
        interval = defaultRemotePollInterval;
    }
    return interval;
}

// Uses the same limit as the getter. A shorter interval is refused and the stored one stays.
void ConfigFile::setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection)
{
    if (interval < 5s) {
        qCWarning(lcConfigFile).nospace() << "Remote Poll interval of " << interval.count()
                                          << " is below five seconds.";
        return;
    }
    auto settings = openUserFile(*this, connection.isEmpty() ? defaultConnection() : connection);
    // The integer type of count() depends on the platform; the cast gives QVariant a type it knows
    // and keeps 64 bits.
    settings->setValue(key(remotePollIntervalC), qlonglong(interval.count()));
    settings->sync();
}

// Never shorter than the poll interval. With nothing stored it is 7200000 ms against a poll
// interval of 595000 ms; with polling set to 10800000 ms the result rises to 10800000 ms.
std::chrono::milliseconds ConfigFile::forceSyncInterval(const QString &connection) const
{
    const auto pollInterval = remotePollInterval(connection);
    auto settings = openUserFile(*this, connection.isEmpty() ? defaultConnection() : connection);
    auto interval = millisecondsValue(*settings, forceSyncIntervalC, 2h);
    if (interval < pollInterval) {
        qCWarning(lcConfigFile) << "Force sync interval is less than the remote poll inteval, reverting to"
                                << pollInterval.count();
        interval = pollInterval;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::fullLocalDiscoveryInterval() const
{
    auto settings = openUserFile(*this, defaultConnection());
    return millisecondsValue(*settings, fullLocalDiscoveryIntervalC, 1h);
}

std::chrono::milliseconds ConfigFile::notificationRefreshInterval(const QString &connection) const
{
    auto settings = openUserFile(*this, connection.isEmpty() ? defaultConnection() : connection);
    auto interval = millisecondsValue(*settings, notificationRefreshIntervalC, 5min);
    // Raised to the minimum rather than reset to the default: 30000 becomes 60000, not the 300000
    // used when nothing is stored.
    if (interval < 1min) {
        qCWarning(lcConfigFile) << "Notification refresh interval smaller than one minute, setting to one minute";
        interval = 1min;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::updateCheckInterval(const QString &connection) const
{
    auto settings = openUserFile(*this, connection.isEmpty() ? defaultConnection() : connection);
    auto interval = millisecondsValue(*settings, updateCheckIntervalC, 10h);
    // Raised to the minimum here as well: a stored 60000 becomes 300000.
    if (interval < 5min) {
        qCWarning(lcConfigFile) << "Update check interval less than five minutes, resetting to 5 minutes";
        interval = 5min;
    }
    return interval;
}

bool ConfigFile::skipUpdateCheck(const QString &) const
{
    return true;
}

void ConfigFile::setSkipUpdateCheck(bool skip, const QString &connection)
{
    auto settings = openUserFile(*this, connection.isEmpty() ? defaultConnection() : connection);
    settings->setValue(key(skipUpdateCheckC), skip);
    settings->sync();
}

int ConfigFile::apLastReadTime() const
{
    return openUserFile(*this)->value(key(apLastReadTimeC), 0).toInt();
}

void ConfigFile::setApLastReadTime(int time)
{
    setValue(key(apLastReadTimeC), time);
}

int ConfigFile::delaySyncInterval() const
{
    // The cast turns negative numbers into very large ones, so a single comparison rejects both
    // ends: -1 becomes 4294967295 and gives 0, as does 61, while 60 is kept.
    const auto value = static_cast<uint>(openUserFile(*this)->value(key(delaySyncIntervalC), 15).toInt());
    return value > 60 ? 0 : int(value);
}

// Stored unchecked; the range is applied on reading, so a stored 90 comes back from
// delaySyncInterval() as 0.
void ConfigFile::setDelaySyncInterval(int interval)
{
    setValue(key(delaySyncIntervalC), interval);
}

bool ConfigFile::disableShowDeclareRansomDetection() const
{
    return openUserFile(*this)->value(key(disableShowDeclareRansomDetectionC), false).toBool();
}

void ConfigFile::setDisableShowDeclareRansomDetection(bool disable)
{
    setValue(key(disableShowDeclareRansomDetectionC), disable);
}

bool ConfigFile::alertRansomAttack() const
{
    return openUserFile(*this)->value(key(alertRansomAttackC), false).toBool();
}

void ConfigFile::setAlertRansomAttack(bool alert)
{
    setValue(key(alertRansomAttackC), alert);
}

// An alias that was never stored counts as not placed.
bool ConfigFile::honeyFilePlaced(const QString &alias) const
{
    return openUserFile(*this, key(honeyFilesGroupC))->value(alias, false).toBool();
}

void ConfigFile::setHoneyFilesPlaced(const QString &alias, bool placed)
{
    qCDebug(lcConfigFile) << "setHoneyFilesPlaced" << alias << "=" << (placed ? "true" : "false");
    auto settings = openUserFile(*this, key(honeyFilesGroupC));
    settings->setValue(alias, placed);
    settings->sync();
}

void ConfigFile::resetHoneyFilesGroup()
{
    auto settings = openUserFile(*this, key(honeyFilesGroupC));
    // The list of keys is taken before the loop starts to write. The aliases stay in the group
    // with the value false, which honeyFilePlaced() reports just like a missing one.
    const QStringList keys = settings->childKeys();
    for (const QString &alias : keys)
        settings->setValue(alias, false);
    settings->sync();
}

QString ConfigFile::certificatePath() const
{
    // The empty group selects defaultConnection(), the same group setCertificatePath() writes to.
    return retrieveData(QString(), key(certPathC)).toString();
}

void ConfigFile::setCertificatePath(const QString &path)
{
    storeData(QString(), key(certPathC), path);
}

// A missing entry and an unreachable keychain both give empty text; the difference shows only in
// the log.
QString ConfigFile::certificatePasswd() const
{
    bool found = false;
    return readSecret(keychainService(), key(certPasswdC), &found);
}

// An empty password deletes the entry. A failure is logged by writeSecret() but not reported to
// the caller.
void ConfigFile::setCertificatePasswd(const QString &passwd)
{
    writeSecret(keychainService(), key(certPasswdC), passwd);
}

QStringList ConfigFile::supportLanguage()
{
    return { QStringLiteral("en"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW") };
}

// Matches supportLanguage() by position, so "zh_CN" at index 1 belongs to "Simplified Chinese".
// Change both lists together and in the same order.
QStringList ConfigFile::supportLanguageItems()
{
    return { QStringLiteral("English"), QStringLiteral("Simplified Chinese"), QStringLiteral("Traditional Chinese") };
}

QString ConfigFile::excludeFile(Scope scope) const
{
    switch (scope) {
    case ScopeUser:
        return firstReadable(configPath(), excludeFileNameC, legacyExcludeFileNameC);
    case ScopeSystem:
        return excludeFileFromSystem();
    case ScopeHoneyFiles:
        return firstReadable(configPath(), honeyExcludeFileNameC, legacyHoneyExcludeFileNameC);
    }
    // Reached only with a value outside the three scopes. Having no default label lets the
    // compiler warn when a new scope is not handled above.
    KZ_ASSERT(false);
    return QString();
}

// Resolved from the executable's directory, so an installation that is moved as a whole still
// finds its list.
QString ConfigFile::excludeFileFromSystem()
{
    const QString dataDir = QCoreApplication::applicationDirPath() + QLatin1Char('/')
        + QLatin1String(TALLOWMERE_DATA_RELATIVE_PATH) + QLatin1Char('/');
    return QFileInfo(dataDir + QLatin1String(excludeFileNameC)).absoluteFilePath();
}

// Registers exactly one list: the user's, if it exists or can be created from the system one,
// otherwise the system list. An existing user list is not replaced, so later changes to the system
// list do not reach it.
void ConfigFile::setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles)
{
    const ConfigFile cfg;
    const QString systemList = cfg.excludeFile(ScopeSystem);
    const QString userList = cfg.excludeFile(ScopeUser);
    if (!QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "User defined ignore list does not exist:" << userList;
        if (!QFile::copy(systemList, userList))
            qCInfo(lcConfigFile) << "Could not copy over default list to:" << userList;
        // The copy takes the system list's mode. Nothing in it is the user's yet, so narrowing it afterwards
        // keeps it like the rest of the settings directory.
        FileSystem::restrictToOwner(userList);
    }
    // Checked again because the copy above may have just created the file, or failed to.
    if (QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "Adding user defined ignore list to trelk:" << userList;
        excludedFiles.addExcludeFilePath(userList);
    } else {
        qCInfo(lcConfigFile) << "Adding system ignore list to trelk:" << systemList;
        excludedFiles.addExcludeFilePath(systemList);
    }
}

// Secrets are filed under this name, so a change of the theme's appName() makes the ones already
// stored unreachable.
QString ConfigFile::keychainService() const
{
    return Theme::instance()->appName();
}

// Reads a plain number of milliseconds. Zero and negative numbers are passed on, so callers that
// need a lower limit apply it themselves.
std::chrono::milliseconds millisecondsValue(const QSettings &settings, const char *key,
    std::chrono::milliseconds defaultValue)
{
    return std::chrono::milliseconds(
        settings.value(QLatin1String(key), qlonglong(defaultValue.count())).toLongLong());
}

// Copies the contents of source into target, which must already exist if source holds files. It
// stops at the first failure and leaves what was copied so far. A missing source lists nothing and
// so returns true.
bool copy_dir_recursive(QString source, QString target)
{
    // The parameters are taken by value so that the separator can be appended without touching the
    // caller's strings.
    source += QDir::separator();
    target += QDir::separator();
    const QDir sourceDir(source);
    const QStringList files = sourceDir.entryList(QDir::Files, QDir::NoSort);
    for (const QString &name : files) {
        // QFile::copy() does not overwrite, so a file already present in the target ends the copy
        // with false.
        if (!QFile::copy(source + name, target + name))
            return false;
    }
    // Links to folders are skipped: following them can loop for ever.
    const QStringList dirs = sourceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::NoSort);
    for (const QString &name : dirs) {
        // mkpath() resolves a relative path against sourceDir, whereas QFile::copy() uses the
        // working directory, so target has to be absolute. The folder is created first because the
        // recursive call copies files straight into it.
        if (!sourceDir.mkpath(target + name))
            return false;
        if (!copy_dir_recursive(source + name, target + name))
            return false;
    }
    return true;
}

} // namespace KZM
