#pragma once

#include "tallowmeresynclib.h"

#include "syncfileitem.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QObject>

namespace KZM {

class KestrumPropagator;

/**
 * Takes a file's entry out of its encrypted folder's metadata before the file is deleted on the server: lists
 * the folder for its id, locks it, removes the entry whose remote name is the item's, stores the metadata under
 * the lock and unlocks. Emits finished() exactly once; true when the metadata no longer names the file. A
 * child of the remote-delete job. Main thread.
 */
class TALLOWMERESYNC_EXPORT PropagateRemoteDeleteEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start();

Q_SIGNALS:
    void finished(bool success);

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
    bool _folderLocked = false;
    bool _failed = false;
    bool _finished = false;
    QElapsedTimer _lockFirstTry;
};

} // namespace KZM
