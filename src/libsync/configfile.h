#pragma once

#include "tallowmeresynclib.h"

#include <QLoggingCategory>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <memory>

class ExcludedFiles;
class QHeaderView;
class QSettings;
class QWidget;

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcConfigFile)

/**
 * The user's settings file "Tallowmere.cfg": a light value object made wherever a setting is read or written.
 *
 * Every getter opens the file anew and every setter has written the file when it returns, so objects may be made
 * on any thread and nothing is cached. A few keys fall back to the system-wide settings file (see getValue()).
 * Secrets are not kept in the file: the proxy password and the client-certificate password live in the keychain.
 * Reading or writing them waits for the keychain: on the main thread in a local event loop that holds back user
 * input, on other threads by letting the main thread run the keychain job.
 */
class TALLOWMERESYNC_EXPORT ConfigFile
{
public:
    /** Which exclude list excludeFile() names. */
    enum Scope {
        ScopeUser = 0,
        ScopeSystem = 1,
        ScopeHoneyFiles = 2,
    };

    /** Sets the process's application name to the theme's display name and makes INI QSettings' default. */
    ConfigFile();

    /** The settings directory, always ending in "/". */
    QString configPath() const;
    /** configPath() followed by the theme's settings file name. */
    QString configFile() const;
    /** The file whose lock the program holds while it uses the settings directory. */
    QString instanceLockFile() const;
    bool exists();

    /**
     * Makes @p dir (created when missing) the settings directory for the rest of the process.
     * False, and nothing changes, for an empty path or one that is not a directory afterwards.
     */
    static bool setConfDir(const QString &dir);

    /**
     * Keeps what the program keeps in the settings directory (servers, accounts, logs of synced files) to the
     * user: takes every group and other permission from the entries ownEntries() names, and from all in them
     * that is the user's (see FileSystem::restrictToOwner); nothing else in the directory is touched. The
     * directory itself is created with mode 0700 when it is missing and narrowed to 0700 when it is the
     * platform's location; one named with setConfDir() that existed already keeps its mode. False, with a
     * warning, when the directory is a link or not the user's; it is then left as it is.
     */
    bool protectConfigDir() const;
    /** Names (patterns) of what the program creates in the settings directory. */
    static QStringList ownEntries();

    /**
     * The read-only system-wide settings file whose values are defaults for some keys
     * ("/etc/xdg/Tallowmere/Tallowmere.cfg" unless setSystemConfigFile() chose another).
     */
    static QString systemConfigFile();
    static void setSystemConfigFile(const QString &path);

    /** The name of the per-connection group: the theme's appName(). */
    QString defaultConnection() const;

    /** The value of @p param in @p group: the user file first, then the system-wide file, then @p defaultValue. */
    QVariant getValue(const QString &param, const QString &group = QString(),
        const QVariant &defaultValue = QVariant()) const;
    /** Writes @p key at the top level of the user file. */
    void setValue(const QString &key, const QVariant &value);
    /** There is no policy store on this platform: returns @p defaultValue. */
    QVariant getPolicySetting(const QString &setting, const QVariant &defaultValue = QVariant()) const;

    // Small per-connection store; an empty group means defaultConnection().
    void storeData(const QString &group, const QString &key, const QVariant &value);
    QVariant retrieveData(const QString &group, const QString &key) const;
    void removeData(const QString &group, const QString &key);
    bool dataExists(const QString &group, const QString &key) const;

    /**
     * A new settings object on the settings file, positioned in @p group; the caller owns it. A settings file
     * it creates is the user's alone. The file path is fixed by the first call in the process.
     */
    static std::unique_ptr<QSettings> settingsWithGroup(const QString &group, QObject *parent = nullptr);

    // Window geometry, in a group named after the widget's object name.
    void saveGeometry(QWidget *widget);
    void restoreGeometry(QWidget *widget);
    void saveGeometryHeader(QHeaderView *header);
    void restoreGeometryHeader(QHeaderView *header);

    // General keys.
    bool optionalServerNotifications() const;
    void setOptionalServerNotifications(bool show);
    bool showInExplorerNavigationPane() const;
    void setShowInExplorerNavigationPane(bool show);
    int timeout() const;
    qint64 chunkSize() const;
    qint64 minChunkSize() const;
    qint64 maxChunkSize() const;
    std::chrono::milliseconds targetChunkUploadDuration() const;
    int maxLogLines() const;
    void setMaxLogLines(int lines);
    /** Whether a run that would remove every file of a folder asks first; true unless set off. */
    bool promptDeleteFiles() const;
    void setPromptDeleteFiles(bool prompt);
    bool monoIcons() const;
    void setMonoIcons(bool mono);
    bool crashReporter() const;
    void setCrashReporter(bool enabled);
    bool automaticLogDir() const;
    void setAutomaticLogDir(bool enabled);
    QString language() const;
    void setLanguage(const QString &language);
    QString systemlanguage() const;
    void setSystemLanguage(const QString &language);
    /** (use the limit, megabytes); (false, 0) when the stored limit is negative. */
    QPair<bool, qint64> newBigFolderSizeLimit() const;
    void setNewBigFolderSizeLimit(bool use, quint64 megabytes);
    bool confirmExternalStorage() const;
    void setConfirmExternalStorage(bool confirm);
    bool moveToTrash() const;
    void setMoveToTrash(bool enabled);

    // OAuth client credentials: the theme's values unless the settings override them. Never log them.
    QString oauthClientId() const;
    QString oauthClientSecret() const;

    // Proxy. The password is kept in the keychain under "<host>:<port>/password" of the configured proxy.
    /** The keychain key of the password for the proxy at @p host and @p port (service: the theme's appName()). */
    static QString proxyPasswordKeychainKey(const QString &host, int port);
    int proxyType() const;
    QString proxyHostName() const;
    int proxyPort() const;
    bool proxyNeedsAuth() const;
    QString proxyUser() const;
    QString proxyPassword() const;
    /**
     * Stores the proxy settings, the password in the keychain. False when @p pass is not empty and the keychain
     * could not take it: it is then kept nowhere.
     */
    bool setProxyType(int proxyType, const QString &host = QString(), int port = 0, bool needsAuth = false,
        const QString &user = QString(), const QString &pass = QString());

    // Bandwidth limits.
    int useUploadLimit() const;
    int useDownloadLimit() const;
    void setUseUploadLimit(int value);
    void setUseDownloadLimit(int value);
    int uploadLimit() const;
    int downloadLimit() const;
    void setUploadLimit(int kbytes);
    void setDownloadLimit(int kbytes);

    // Per-connection intervals; an empty connection means defaultConnection().
    std::chrono::milliseconds remotePollInterval(const QString &connection = QString()) const;
    void setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection = QString());
    std::chrono::milliseconds forceSyncInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds fullLocalDiscoveryInterval() const;
    std::chrono::milliseconds notificationRefreshInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds updateCheckInterval(const QString &connection = QString()) const;
    /** Always true: this product runs no periodic update check. */
    bool skipUpdateCheck(const QString &connection = QString()) const;
    void setSkipUpdateCheck(bool skip, const QString &connection = QString());

    // Ransomware protection.
    int apLastReadTime() const;
    void setApLastReadTime(int time);
    /** 0 when the stored value lies outside 0 to 60. */
    int delaySyncInterval() const;
    void setDelaySyncInterval(int interval);
    bool disableShowDeclareRansomDetection() const;
    void setDisableShowDeclareRansomDetection(bool disable);
    bool alertRansomAttack() const;
    void setAlertRansomAttack(bool alert);
    bool honeyFilePlaced(const QString &alias) const;
    void setHoneyFilesPlaced(const QString &alias, bool placed);
    /** Writes false to every flag of the honey-file group; keys stay. */
    void resetHoneyFilesGroup();

    // Client certificate (no user yet); the password is kept in the keychain.
    QString certificatePath() const;
    void setCertificatePath(const QString &path);
    QString certificatePasswd() const;
    void setCertificatePasswd(const QString &passwd);

    static QStringList supportLanguage();
    static QStringList supportLanguageItems();

    // Exclude lists.
    /** Absolute path of the list of @p scope; empty for an unknown scope. */
    QString excludeFile(Scope scope) const;
    /** Absolute path of the system list shipped in the program's share directory, whether it exists or not. */
    static QString excludeFileFromSystem();
    /**
     * Copies the system list to the user list when the user has none, then adds exactly one of them to
     * @p excludedFiles: the user list when it exists, else the system list. The caller then reloads the matcher.
     */
    static void setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles);

private:
    QString keychainService() const;
};

/** @p key of the open @p settings as milliseconds; @p defaultValue when absent, 0 when not a number. */
TALLOWMERESYNC_EXPORT std::chrono::milliseconds millisecondsValue(
    const QSettings &settings, const char *key, std::chrono::milliseconds defaultValue);

/**
 * Copies the files and then the sub-folders of @p source into @p target, creating folders as needed.
 * False at the first failure (an existing target file is one). Links to folders are not followed.
 */
TALLOWMERESYNC_EXPORT bool copy_dir_recursive(QString source, QString target);

} // namespace KZM
