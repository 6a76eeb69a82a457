#pragma once

#include <QAtomicInt>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QVariant>

class QNetworkReply;
class QThread;
class QTimer;

namespace KZM {

class HoneyFileHelper;

/** One decoy file: its template, its name in every sync folder and the size a good copy has. */
struct honeyfileinfo
{
    QString source;
    QString target;
    qint64 size = 0;
    bool hidden = false;
};

/** Lives in the helper's worker thread, so that its slot runs the check there. */
class HoneyFileMonitor : public QObject
{
    Q_OBJECT
public:
    explicit HoneyFileMonitor(HoneyFileHelper *helper);

public slots:
    void doThread();

private:
    Q_DISABLE_COPY(HoneyFileMonitor)
    HoneyFileHelper *_helper;
};

/**
 * The ransomware protection: places six decoy ("honey") files into every sync folder once the server's
 * ransomware application has switched detection on, checks them on a worker thread every check period, and
 * when one is missing or has another size puts them all back, reports the event to the server and emits
 * honeyNotify("notify", ...), on which the application pauses every folder.
 *
 * Threads: the helper lives on the main thread, where every public operation is called. The check, its
 * timer and the event report run on the worker thread. _mutex guards the folder list and the table and
 * serialises every placing and deleting of honey files; _credentialsMutex guards the server URL, the login
 * and the approved certificates, which the report reads on the worker thread. Signals from the worker reach
 * the main thread queued. The monitoring flag and the pending folder list are main-thread only.
 */
class HoneyFileHelper : public QObject
{
    Q_OBJECT
public:
    /** The process's helper, created on first use. */
    static HoneyFileHelper *instance();

    /** Normally made by instance(); the newest helper becomes the instance. */
    explicit HoneyFileHelper(QObject *parent = nullptr);
    /** Stops the worker and waits for it. */
    ~HoneyFileHelper() override;

    // ---- the honey-file set and its placement ----

    void setHoneyFileLanguage(const QString &language);
    QString honeyFileLanguage() const { return _language; }
    /** Deletes the honey files from every listed folder, then rebuilds the table for @p language. */
    void updateFileList(const QString &language);
    /** Names the sync must leave alone: per language and type the name, "h" variants and dotted variants. */
    QStringList honeyfileIgnoreList() const;
    /** A copy of the table. */
    QList<honeyfileinfo> honeyFiles() const;

    /** Absolute path of the template @p source in the program's shared data. */
    static QString getHoneyFilesSource(const QString &source);

    /**
     * Puts all six files into @p folderPath, replacing copies of the templates; false at the first file that
     * cannot be placed. A file of the same name with other content is the user's: it is left alone and the
     * folder counts as failed. The second argument is unused: the templates always come from the shared data.
     */
    bool copyHoneyFiles(const QString &folderPath, const QString &templateDir = QString());
    /** Copies only the missing files into @p folderPath; true when every copy tried succeeded. */
    bool copyHoneyFilesForce(const QString &folderPath);
    /** Deletes the six files from @p folderPath; false only for an empty path. */
    bool removeHoneyFiles(const QString &folderPath);
    /** Deletes the files from every listed folder and clears their placed flags; the list stays. */
    void removeAllHoneyFiles();
    /** Puts missing files back in every listed folder and sets the flag where that succeeded. */
    void replaceHoneyFiles();

    bool honeyFilesPlaced(const QString &alias) const;
    void setHoneyFilesPlaced(const QString &alias, bool placed);
    /** Clears every placed flag when the program file's last access time is not the stored one. */
    void checkHoneyFileConfigure();

    /**
     * Only with @p force or while monitoring: places files in new folders (not yet flagged), removes them from
     * folders no longer listed, and takes @p folders (maps with "localPath" and "alias") as the folder list.
     * Emits userFolderError once, for the first folder that could not take its files. False when it did nothing.
     */
    bool updateSyncFolderList(const QList<QVariant> &folders, bool force);
    /** Takes @p folders as the folder list only while the list is empty; places nothing. */
    void setSyncFolderList(const QList<QVariant> &folders);
    QList<QVariant> syncFolderList() const;

    // ---- the monitor and the server switch ----

    /** The check period in milliseconds; negative values are ignored. */
    void setPollingInterval(int msec);
    int pollingInterval() const { return _checkPeriod.loadRelaxed(); }
    /** The server's base URL (one trailing "/" dropped). */
    void setUrl(const QString &url);
    /**
     * The login for the ransomware application's requests, for the server set last with setUrl(); it is never
     * sent to another one. Never logged.
     */
    void setAccount(const QString &user, const QString &password);
    /**
     * Certificates the user approved for the account: a TLS error about them alone does not stop a request.
     * Every other certificate problem does.
     */
    void setApprovedCerts(const QList<QSslCertificate> &certs);
    QString settingsUrl() const;
    QString notifyUrl() const;

    /** Keeps @p folders until the server answers, switches monitoring off and asks the server. */
    void monitorFromSetting(const QList<QVariant> &folders);
    void setMoitorEnabled(bool on);
    bool isMonitorEnabled() const { return _monitorEnabled; }
    /** Asks the server whether detection is on; nothing without a user name and password. */
    void actionSettings();
    /** Reports an event to the server; nothing without a user name and password. */
    void actionNotify(const QString &type, const QString &msg);

signals:
    /**
     * "settings" with "true"/"false" (monitoring switched), "error" (no success) or "error" and the network
     * error; "notify" with the translated fault, the folder's alias and the faulty file's name.
     */
    void honeyNotify(const QString &type, const QString &message, const QString &sAlias, const QString &sFile);
    /** Monitoring went from off to on. */
    void ransomMonitor(bool bEnable);
    /** A folder could not take its honey files. */
    void userFolderError(const QString &sPath, const QString &sAlias, int ErrorCount);

public slots:
    void slotSettingArrived();

protected slots:
    /** One check of every listed folder; runs on the worker thread. */
    void doThread();

private slots:
    void slotWorkerFinished();

private:
    Q_DISABLE_COPY(HoneyFileHelper)
    friend class HoneyFileMonitor;

    enum class Existing {
        KeepForeign, // a same-named file that is no copy of the template belongs to the user
        Replace, // the folder carries our files: whatever lies there now is a damaged decoy
    };

    struct Login
    {
        QString baseUrl;
        QString user;
        QString password;
        QString loginUrl; // the base URL the login was given for
        QList<QSslCertificate> approvedCerts;
    };

    // Callers hold _mutex.
    bool placeFiles(const QString &folderPath, Existing existing);
    bool completeFiles(const QString &folderPath);
    void deleteFiles(const QString &folderPath);
    void removeAllLocked();
    void buildTable(const QString &language);
    QString baseName(const QString &type, const QString &language, bool englishDefault) const;
    void initIgnoreFileList();

    Login login() const;
    QNetworkReply *sendRequest(const QByteArray &verb, const QString &url, const QByteArray &body, QObject *owner);
    void notifyArrived(QNetworkReply *reply);

    mutable QMutex _mutex;
    QList<honeyfileinfo> _files;
    QList<QVariant> _folders;

    mutable QMutex _credentialsMutex;
    Login _login;

    QString _language;
    QStringList _ignoreList;
    QList<QVariant> _pendingFolders;
    bool _monitorEnabled = false;
    QAtomicInt _checkPeriod { 30000 };

    QThread *_thread = nullptr;
    QTimer *_timer = nullptr;
    HoneyFileMonitor *_monitor = nullptr;

    static HoneyFileHelper *_instance;
};

} // namespace KZM
