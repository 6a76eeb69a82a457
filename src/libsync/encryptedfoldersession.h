#pragma once

#include "tallowmeresynclib.h"

#include "encryptedfolderlock.h"
#include "foldermetadata.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class QJsonDocument;

namespace KZM {

class KestrumPropagator;
class PropagatorCompositeJob;
class PropagatorJob;
class SyncJournalDb;

/**
 * One run's hold on an encrypted folder on the server, shared by the steps of the run that change the folder
 * (uploads, deletes, new subfolders): the folder is listed for its id and names, locked, and its metadata read
 * once, and the steps go on under that one lock instead of queueing on it as if another device held it. Changes
 * of the metadata are stored one document at a time: a change made while a store is on its way goes with the
 * next one, which carries every change made until it is sent; after a failed store the metadata is read again,
 * so that what the server refused is not sent with the next one. The lock goes back once no step holds the
 * session, no store is on its way and none of the run's jobs that may still change the folder is left; at the
 * latest at the end of the run (releaseAll()) or with the session. A session that failed (listing, lock or
 * metadata) tells every holder and starts over for the next step that joins. It also settles the replacements of
 * files (a file's new content under a new name, see Replacement) under the lock. Owned by the propagator. Main
 * thread.
 */
class TALLOWMERESYNC_EXPORT EncryptedFolderSession : public QObject
{
    Q_OBJECT
public:
    /**
     * The session of the server folder @p remoteFolder (relative to the WebDAV root, no "/" at either end) in
     * @p propagator's run, made on first use; @p serverFolder is the same folder relative to the sync folder.
     */
    static EncryptedFolderSession *of(KestrumPropagator *propagator, const QString &remoteFolder, const QString &serverFolder);
    /**
     * Gives back the locks of all of @p propagator's sessions; @p done runs once the server answered each (at
     * once when none is held). True when something was still held or asked for.
     */
    static bool releaseAll(KestrumPropagator *propagator, const std::function<void()> &done);
    /** Lets idle sessions of @p propagator give their lock back when no job that may change their folder is left. */
    static void workEnded(KestrumPropagator *propagator);

    /**
     * A file's new content stored under a new name beside the old one, until the metadata names the new one and
     * the old one is gone: kept in the journal from before the upload until it is settled, so that a crash at any
     * point leaves the next run what to clear away. Names only: no key is kept.
     */
    struct Replacement
    {
        QString remoteFolder; ///< relative to the WebDAV root, no "/" at either end
        QString serverFolder; ///< the same folder relative to the sync folder, as the server names it
        QString oldName; ///< the name the file had on the server
        QString newName; ///< the name of its new content
    };
    /** Notes @p replacement in @p journal, committed at once. */
    static void noteReplacement(SyncJournalDb *journal, const Replacement &replacement);
    /** Forgets @p replacement in @p journal; committed with the journal's next commit. */
    static void forgetReplacement(SyncJournalDb *journal, const Replacement &replacement);
    /** The replacements @p journal knows that are not settled yet. */
    static QVector<Replacement> replacements(SyncJournalDb *journal);
    /**
     * Settles the replacements an earlier run left (it crashed, was stopped, or could not delete): each folder is
     * held, and of the two names what its metadata does not name goes. @p done runs once all are answered
     * (those that fail stay for the next run). False, and nothing is sent, when there are none.
     */
    static bool settleLeftovers(KestrumPropagator *propagator, const std::function<void()> &done);

    ~EncryptedFolderSession() override;

    /**
     * Joins the session for @p holder, a step of @p job (may be null): @p ready runs (queued, in @p holder's
     * context) once the folder is locked and its metadata read, or @p failed with the reason. Until leave()
     * or its destruction the holder keeps the lock. A holder joins once.
     */
    void join(QObject *holder, PropagatorJob *job, const std::function<void()> &ready,
        const std::function<void(const QString &why)> &failed);
    /** The holder no longer needs the lock (nothing happens when it does not hold the session). */
    void leave(QObject *holder);

    QString remoteFolder() const { return _remoteFolder; }
    QString serverFolder() const { return _serverFolder; }
    /** While ready: the folder's file id and the token writes into it carry. */
    QByteArray folderId() const { return _folderId; }
    QByteArray token() const { return _lock ? _lock->token() : QByteArray(); }
    /** While ready: the metadata as the server holds it, with the changes of this run made since. */
    const FolderMetadata &metadata() const { return *_metadata; }

    /** While ready: whether the folder holds @p name (listed, or put there by a step of this run). */
    bool holds(const QString &name) const { return _listed.contains(name); }
    bool holdsFolder(const QString &name) const { return _listed.value(name).folder; }
    /** The ETag @p name was listed with; empty for what a step of this run put there. */
    QByteArray listedEtag(const QString &name) const { return _listed.value(name).etag; }
    /** A step put @p name into the folder, or took it away. */
    void noteStored(const QString &name, bool folder = false);
    void noteGone(const QString &name);

    /**
     * Changes the metadata: @p added replace the entries of their plain names, entries of the server names
     * @p removed go. Stored with the next document; @p stored runs (in @p holder's context) with its outcome
     * and, on failure, the server's status (0 without an answer). The holder must hold the session.
     */
    void change(QObject *holder, const QVector<EncryptedFile> &added, const QStringList &removed,
        const std::function<void(bool ok, int httpStatus)> &stored);
    /**
     * Settles @p replacement once no store is on its way: of the two names, what the metadata, as the server
     * holds it, does not name is deleted (with the lock's token) and the replacement forgotten. @p settled (may be
     * empty) runs in @p holder's context (may be null) with whether the new content is the file's now; it does
     * not run when the deletion failed (the replacement then stays for the next run). Needs no holder: the
     * session keeps the lock until it is done.
     */
    void settle(const Replacement &replacement, QObject *holder = nullptr,
        const std::function<void(bool replaced)> &settled = {});

private:
    enum State { Idle, Listing, Locking, Fetching, Ready, Releasing };

    struct Listed
    {
        bool folder = false;
        QByteArray etag;
    };
    struct Change
    {
        QPointer<QObject> holder;
        QVector<EncryptedFile> added;
        QStringList removed;
        std::function<void(bool, int)> stored;
    };
    struct Holder
    {
        QPointer<QObject> object;
        std::function<void()> ready;
        std::function<void(const QString &)> failed;
        bool told = false;
    };

    EncryptedFolderSession(KestrumPropagator *propagator, const QString &remoteFolder, const QString &serverFolder);

    void begin();
    void lockFolder();
    void fetchMetadata();
    void storeFirstMetadata();
    void becomeReady();
    void fail(const QString &why);
    void tellHolders();
    void apply(const Change &change);
    void sendStore();
    void storeEnded(bool ok, int httpStatus);
    void refetchAfterFailedStore();
    /** After a store, its re-reading or a deletion ended: what waited for it (the lock's return, a store, a settling). */
    void carryOn();
    void dropChanges(int httpStatus);
    void settleNext();
    /** Deletes @p names one after the other while each goes; @p finish then runs with whether all went. */
    void deleteUnnamed(const QStringList &names, const std::function<void(bool deleted)> &finish);
    void dropSettlings();
    void releaseWhenIdle();
    bool jobsMayStillChangeFolder() const;
    void release(const std::function<void()> &done);
    void released();

    KestrumPropagator *_propagator;
    const QString _remoteFolder;
    const QString _serverFolder;
    State _state = Idle;
    int _attempt = 0; // answers of an earlier round are ignored
    std::unique_ptr<EncryptedFolderLock> _lock;
    QByteArray _folderId;
    QHash<QString, Listed> _listed;
    std::unique_ptr<FolderMetadata> _metadata;
    QVector<Holder> _holders;
    QVector<QPointer<PropagatorCompositeJob>> _composites; // where the jobs of the holders run
    QSet<QString> _plainFolders; // the local folders of the holders' items
    QVector<Change> _unsent;
    QVector<Change> _sending;
    bool _storing = false; // a store, or the reading after a failed one, is on its way
    bool _releaseAfterStore = false;
    struct Settling
    {
        Replacement replacement;
        QPointer<QObject> holder;
        bool hasHolder = false;
        std::function<void(bool)> settled;
    };
    QVector<Settling> _toSettle;
    bool _settling = false; // a deletion of settle() is on its way
    QVector<std::function<void()>> _whenReleased;
};

} // namespace KZM
