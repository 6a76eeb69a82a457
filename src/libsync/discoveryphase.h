#pragma once

#include "tallowmeresynclib.h"

#include "account.h"
#include "remotepermissions.h"
#include "syncoptions.h"
#include "trelk.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWaitCondition>

#include <deque>
#include <memory>

namespace KZM {

class LsColJob;

/**
 * The hand-over between the sync worker and the main thread: the worker posts one request at a time and
 * waits on requestDone; the main thread answers or aborts. Shared by both sides so that neither has to
 * touch the other's object to wake or stop it.
 */
struct DiscoveryRequestChannel
{
    QMutex requestMutex;
    QWaitCondition requestDone;
    bool pending = false; ///< a request waits for its answer
    bool aborted = false; ///< no request is answered any more; a waiting one returns at once

    /** Main thread: the pending request is answered. */
    void answer();
    /** Main thread: stop answering; wakes a waiting worker. */
    void abort();
};

/** One remote directory's listing, handed from the sync worker to the main thread and back. */
struct DiscoveryDirectoryResult
{
    QString path; ///< full remote path (set by the main thread)
    QString message; ///< error text when the listing failed
    int code = EIO; ///< 0 on success, else an errno-style code
    std::deque<std::unique_ptr<trelk_file_stat_s>> entries; ///< in reply order
};

/**
 * The errno-style code the sync core understands for a failed listing with HTTP status @p httpCode and
 * reason phrase @p httpReason.
 */
TALLOWMERESYNC_EXPORT int get_errno_from_http_errcode(int httpCode, const QString &httpReason);

/**
 * One listing entry (@p name, relative to the listed folder) with its properties, keyed by local name, as a
 * sync-core entry. A file entry misses data when its size, permissions, ETag or file id are absent.
 */
TALLOWMERESYNC_EXPORT std::unique_ptr<trelk_file_stat_s> propertyMapToFileStat(
    const QString &name, const QMap<QString, QString> &map);

/**
 * Lists one remote directory (depth-1 PROPFIND) on the main thread and converts the reply into sync-core
 * entries. Ends with exactly one of finishedWithResult() and finishedWithError(), then deletes itself.
 */
class TALLOWMERESYNC_EXPORT DiscoverySingleDirectoryJob : public QObject
{
    Q_OBJECT
public:
    /** @p path: the full remote path of the directory below the WebDAV root. */
    DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    /** The folder's root: its data fingerprint is asked for too. Call before start(). */
    void setIsRoot() { isRoot = true; }
    void start();
    void abort();

    /** The listed folder carries the encryption flag; known once the listing is in, whatever its end. */
    bool isEncrypted() const { return folderEncrypted; }

    /** Converted entries; the receiver of finishedWithResult() moves them out. */
    std::deque<std::unique_ptr<trelk_file_stat_s>> results;
    /** The root's data fingerprint, "[empty]" when the server sent an empty one. */
    QByteArray dataFingerprint;
    /**
     * Set with finishedWithError() when the folder is left out of the run on its own: why (its listing too
     * large for memory, or the metadata of an encrypted folder, which names its subfolders, unreadable).
     */
    QString leftOutText;

signals:
    void firstDirectoryPermissions(KZM::RemotePermissions);
    void etagConcatenation(const QString &);
    void etag(const QString &);
    void finishedWithResult();
    void finishedWithError(int trelkErrnoCode, const QString &msg);

private slots:
    void directoryListingIteratedSlot(const QString &file, const QMap<QString, QString> &map);
    void directoryListingUndecodableSlot(const QByteArray &href, bool isCollection);
    void lsJobFinishedWithoutErrorSlot();
    void lsJobFinishedWithErrorSlot(QNetworkReply *reply);

private:
    void finishWithResult();
    void nameFolders(const QJsonDocument &metadata, int statusCode);
    void failToNameFolders(const QString &why);

    QString path;
    bool folderEncrypted = false; ///< the listed folder is end-to-end encrypted
    QByteArray folderId; ///< of the listed folder
    QString concatenatedEtags;
    QString firstEtag; ///< as the server sent it
    AccountPtr account;
    bool firstEntrySeen = false;
    bool isRoot = false;
    bool insideExternalStorage = false;
    QString errorText; ///< set when an entry lacks required data
    QPointer<LsColJob> listingJob;
};

/**
 * The worker-thread side of remote discovery: runs the sync core's update step with hooks that answer the
 * selective-sync questions from its own lists and hand directory listings and folder sizes to the main
 * thread, waiting for each answer.
 */
class TALLOWMERESYNC_EXPORT DiscoveryJob : public QObject
{
    Q_OBJECT
public:
    explicit DiscoveryJob(trelk_s *context, QObject *parent = nullptr);

    /** Runs the update step; meant to be invoked by name, queued, on the worker thread. */
    Q_INVOKABLE void start();

    /** Folders the user left out, each ending in "/". */
    QStringList blackList;
    /** Folders known to be wanted, each ending in "/"; grows during the run. */
    QStringList whiteList;
    SyncOptions options;

    bool isInSelectiveSyncBlackList(const QByteArray &path) const;
    /** True: leave the new folder @p path out of the sync. */
    bool checkSelectiveSyncNewFolder(const QString &path, RemotePermissions perms, const QByteArray &owner);

    // The hooks handed to the sync core; @p data is the job.
    static bool isInSelectiveSyncBlackListCallback(void *data, const QByteArray &path);
    static bool checkSelectiveSyncNewFolderCallback(
        void *data, const QByteArray &path, RemotePermissions perms, const QByteArray &owner);
    static void update_job_update_callback(bool local, const char *dirUrl, void *data);
    static void *remote_vio_opendir_hook(const char *url, void *data);
    static trelk_file_stat_s *remote_vio_readdir_hook(void *handle, void *data);
    static void remote_vio_closedir_hook(void *handle, void *data);

signals:
    void finished(int result);
    void folderDiscovered(bool local, const QString &folderUrl);
    void newBigFolder(const QString &folder, bool isExternal);
    void newSystemShareFolder(const QString &folder);
    void newExternalFolder(const QString &folder);

    // Requests to the main thread; the worker waits for the answer.
    void doOpendirSignal(const QString &url, KZM::DiscoveryDirectoryResult *result);
    void doGetSizeSignal(const QString &path, qint64 *result);

private:
    friend class DiscoveryMainThread;

    // Posts a request through @p post and blocks until the main thread answers or discovery is aborted.
    // False when it was aborted before an answer came.
    template <typename Post>
    bool askMainThread(Post post);

    trelk_s *context;
    QElapsedTimer progressThrottle;
    // Shared with the main-thread object, which may outlive this job by a little.
    std::shared_ptr<DiscoveryRequestChannel> channel;
};

/**
 * The main-thread side of remote discovery, one per sync run: answers the worker's requests by starting a
 * directory listing or a folder-size query and wakes the worker when the answer is in.
 */
class TALLOWMERESYNC_EXPORT DiscoveryMainThread : public QObject
{
    Q_OBJECT
public:
    explicit DiscoveryMainThread(AccountPtr account, QObject *parent = nullptr);

    void setupHooks(DiscoveryJob *job, const QString &remotePath);
    void abort();

    /**
     * Starts listing the folder's root now, ahead of the worker's request for it, so that the round trip
     * overlaps the loading of the journal; the request is answered from this listing. Call after
     * setupHooks().
     */
    void listRootAhead();

    /** The data fingerprint the root listing of this run reported (empty before it). */
    QByteArray dataFingerprint;

    /**
     * Why the encrypted server folder @p serverPath (relative to the remote root, as the server names it) was
     * left out of this run: its subfolders' names could not be read. Empty when it was not.
     */
    QString folderError(const QString &serverPath) const { return folderErrors.value(serverPath); }

    /** The folders this run listed with the encryption flag, relative to the remote root as the server names them. */
    QSet<QString> encryptedFolders;
    /** The folders this run listed without the encryption flag, named as encryptedFolders are. */
    QSet<QString> plainFolders;

signals:
    void etag(const QString &);
    void etagConcatenation(const QString &);

public slots:
    void doOpendirSlot(const QString &url, KZM::DiscoveryDirectoryResult *r);
    void doGetSizeSlot(const QString &path, qint64 *result);
    void singleDirectoryJobResultSlot();
    void singleDirectoryJobFinishedWithErrorSlot(int trelkErrnoCode, const QString &msg);
    void singleDirectoryJobFirstDirectoryPermissionsSlot(KZM::RemotePermissions);
    void slotGetSizeFinishedWithError();
    void slotGetSizeResult(const QVariantMap &);

private slots:
    void rootAheadResultSlot();
    void rootAheadErrorSlot(int trelkErrnoCode, const QString &msg);
    void rootAheadPermissionsSlot(KZM::RemotePermissions perms);

private:
    QString fullRemotePath(const QString &url) const;
    void answerFromRootAhead();

    // The root listed ahead of the worker's request; its outcome waits here until the worker asks.
    struct RootAhead
    {
        QPointer<DiscoverySingleDirectoryJob> job;
        bool asked = false; ///< the worker waits for it in currentResult
        bool done = false;
        DiscoveryDirectoryResult result;
        RemotePermissions permissions;
        QByteArray dataFingerprint;
    };
    std::unique_ptr<RootAhead> rootAhead;

    QPointer<DiscoveryJob> discoveryJob;
    std::shared_ptr<DiscoveryRequestChannel> channel;
    QPointer<DiscoverySingleDirectoryJob> currentListingJob;
    QString remotePath;
    AccountPtr account;
    DiscoveryDirectoryResult *currentResult = nullptr; // the record the worker waits on
    QString currentUrl; // what the worker asked to list, relative to the remote root
    QHash<QString, QString> folderErrors; // see folderError()
    qint64 *currentSize = nullptr; // where the pending size answer goes
    bool rootListed = false;
    bool aborted = false;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::DiscoveryDirectoryResult *)
