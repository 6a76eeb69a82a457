#pragma once

#include "tallowmeresynclib.h"

#include "encryptedfolderlock.h"
#include "foldermetadata.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>

#include <memory>

namespace KZM {

class KestrumPropagator;

/**
 * Prepares the DELETE of a file (or folder) of an encrypted folder and takes its entry out of the folder's
 * metadata after it: lists the folder for its id and the names it holds, locks it and reads the metadata. Emits
 * finished() exactly once, unless stopped; true when the folder is locked and its metadata read: the folder then
 * stays locked for the DELETE (which carries folderToken()) and for forgetFile(), until stop(). On failure the lock
 * goes back before finished(false); it goes back as well when the step is destroyed. A child of the remote-delete
 * job. Main thread.
 */
class TALLOWMERESYNC_EXPORT PropagateRemoteDeleteEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start();
    /**
     * Stops the step (no signal follows) and gives the lock back. True when the server has yet to answer:
     * folderUnlocked() follows. False when no lock is held or asked for.
     */
    bool stop();
    /** The token of the folder's lock while the step holds it; empty otherwise. */
    QByteArray folderToken() const { return _folderLock.isLocked() ? _folderLock.token() : QByteArray(); }
    /** After finished(true): the folder's metadata has an entry for the file's name on the server. */
    bool named() const { return _named; }
    /** After finished(true): the folder's metadata names the file, by its name on the server or its plain one. */
    bool stillNamed() const { return _named || _namedInPlain; }
    /** After finished(true): the folder on the server held an entry of the file's name when it was listed. */
    bool listed() const { return _listed; }
    /**
     * After finished(true) and the file's DELETE: stores the metadata without the file's entry, under the lock;
     * forgotten() follows, true when the metadata no longer names the file.
     */
    void forgetFile();

Q_SIGNALS:
    void finished(bool success);
    void forgotten(bool success);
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
    QString _remoteFolder; // relative to the WebDAV root
    QString _remoteName; // the file's name in it
    QByteArray _folderToken;
    QByteArray _folderId;
    EncryptedFolderLock _folderLock;
    std::unique_ptr<FolderMetadata> _metadata;
    EncryptedFile _entry;
    bool _named = false;
    bool _namedInPlain = false;
    bool _listed = false;
    bool _failed = false;
    bool _finished = false;
    bool _stopped = false;
};

} // namespace KZM
