#pragma once

#include "tallowmeresynclib.h"

#include "encryptedfolderlock.h"
#include "foldermetadata.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <memory>

namespace KZM {

class EncryptedFolderSession;
class KestrumPropagator;

/**
 * Makes a new folder inside an encrypted folder, encrypted itself: under the parent's lock (held with the run's
 * other changes of the parent, EncryptedFolderSession) the folder gets an entry with a random name in the parent's
 * metadata (first, so that nothing on the server lacks one) and is made under that name; then it is marked encrypted and, under its own lock, gets its first, empty metadata. A try
 * that stopped half way is taken up again: the entry of the folder's name, and what stands under its random
 * name, are used again. Emits finished() once, after every lock it took is back; on success the item carries the
 * folder's name on the server, file id and (when made here) ETag. In a plain folder (an encrypted folder made
 * again after it was deleted on the server) the folder keeps its plain name, and the steps of the parent are left
 * out. Owned by the remote-mkdir job; its destruction gives back what it holds. Main thread.
 */
class TALLOWMERESYNC_EXPORT PropagateRemoteMkdirEncrypted : public QObject
{
    Q_OBJECT
public:
    /** What the folder the new folder goes into is. */
    enum class Parent {
        Encrypted,
        Plain,
    };

    /**
     * @p serverParent: the folder the item goes into, relative to the sync folder as the server names it. With
     * @p replaceFile a file of the item's name in it (a local file became this folder) is deleted first.
     */
    PropagateRemoteMkdirEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item, const QString &serverParent,
        Parent parentKind, bool replaceFile, QObject *parent = nullptr);
    ~PropagateRemoteMkdirEncrypted() override;

    void start();
    /**
     * Stops the step (no finished() follows): the parent is no longer held for it, and the new folder's lock goes
     * back. True when the server has yet to answer: folderUnlocked() follows. False when nothing is held.
     */
    bool stop();

    SyncFileItem::Status errorStatus() const { return _errorStatus; }
    QString errorString() const { return _errorString; }

Q_SIGNALS:
    void finished(bool success);
    void folderUnlocked();

private:
    void parentReady();
    void addEntry();
    void deleteReplacedFile(const QString &name);
    void deletePlainFile();
    void makeFolder();
    void folderMade(int httpStatus, const QByteArray &etag);
    void leaveParent();
    void readFolder();
    void folderRead(const QVariantMap &values);
    void markEncrypted();
    void lockFolder();
    void folderMetadataReceived(int httpStatus);
    void releaseFolder();
    void fail(const QString &why, SyncFileItem::Status status = SyncFileItem::NormalError);
    void finish(bool success);
    /** Calls @p next once @p lock is back on the server (at once when nothing was held). */
    void afterRelease(EncryptedFolderLock &lock, void (PropagateRemoteMkdirEncrypted::*next)());

    KestrumPropagator *_propagator;
    SyncFileItemPtr _item;
    QString _serverParent; // relative to the sync folder
    QString _remoteParent; // relative to the WebDAV root
    QString _name; // the plain name of the folder
    Parent _parentKind;
    bool _replaceFile;
    QPointer<EncryptedFolderSession> _parent;
    EncryptedFolderLock _folderLock;
    QString _remoteName; // the folder's random name in the parent
    QByteArray _folderId;
    QByteArray _etag;
    bool _createdHere = false;
    bool _failed = false;
    bool _finished = false;
    bool _stopped = false;
    SyncFileItem::Status _errorStatus = SyncFileItem::NormalError;
    QString _errorString;
};

} // namespace KZM
