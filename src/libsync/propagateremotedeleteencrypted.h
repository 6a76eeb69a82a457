#pragma once

#include "tallowmeresynclib.h"

#include "encryptedfolderlock.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>

namespace KZM {

class KestrumPropagator;

/**
 * Takes a file's entry out of its encrypted folder's metadata before the file is deleted on the server: lists
 * the folder for its id, locks it, removes the entry whose remote name is the item's and stores the metadata
 * under the lock. Emits finished() exactly once, unless stopped; true when the metadata no longer names the
 * file, and then the folder stays locked for the file's DELETE (which carries folderToken()) until stop(). On
 * failure the lock goes back before finished(false); it goes back as well when the step is destroyed. A child
 * of the remote-delete job. Main thread.
 */
class TALLOWMERESYNC_EXPORT PropagateRemoteDeleteEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start();
    /**
     * Stops the step (no finished() follows) and gives the lock back. True when the server has yet to answer:
     * folderUnlocked() follows. False when no lock is held or asked for.
     */
    bool stop();
    /** The token of the folder's lock while the step holds it; empty otherwise. */
    QByteArray folderToken() const { return _folderLock.isLocked() ? _folderLock.token() : QByteArray(); }

Q_SIGNALS:
    void finished(bool success);
    /** The server answered the unlock that stop() promised. */
    void folderUnlocked();

private Q_SLOTS:
    void slotFolderEncryptedIdReceived(const QStringList &list);
    void slotTryLock(const QByteArray &folderId);
    void slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token);
    void slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode);
    void taskFailed();
    void unlockFolder();

private:
    void finish(bool success);

    KestrumPropagator *_propagator;
    SyncFileItemPtr _item;
    QByteArray _folderToken;
    QByteArray _folderId;
    EncryptedFolderLock _folderLock;
    bool _failed = false;
    bool _finished = false;
    bool _stopped = false;
};

} // namespace KZM
