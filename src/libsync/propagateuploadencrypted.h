#pragma once

#include "tallowmeresynclib.h"

#include "encryptedfoldercheck.h"
#include "encryptedfolderlock.h"
#include "foldermetadata.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class QNetworkReply;

namespace KZM {

class KestrumPropagator;
class RemotePermissions;
class SyncJournalDb;

/** Helpers the encrypted steps share. */
namespace EncryptedFolder {
    /**
     * The path on the server of @p path (both relative to the sync folder): inside encrypted folders the names
     * the journal records on the server for it or its folders stand for their plain ones.
     */
    TALLOWMERESYNC_EXPORT QString serverPathOf(SyncJournalDb *journal, const QString &path);
    /** serverPathOf() that also knows the names of the folders of the propagator's run. */
    TALLOWMERESYNC_EXPORT QString serverPathOf(const KestrumPropagator *propagator, const QString &path);
    /**
     * The folder on the server, relative to the sync folder, that holds @p item: the folder of its name on the
     * server when it has one and no folder above it got its name in the propagator's run, else the server path
     * of its local folder. Empty for the sync folder itself.
     */
    TALLOWMERESYNC_EXPORT QString serverFolderOf(const KestrumPropagator *propagator, const SyncFileItem &item);
    /** serverFolderOf() relative to the WebDAV root, without "/" at either end. */
    TALLOWMERESYNC_EXPORT QString remoteFolderOf(const KestrumPropagator *propagator, const SyncFileItem &item);
    /** @p folder (relative to the sync folder) relative to the WebDAV root, without "/" at either end. */
    TALLOWMERESYNC_EXPORT QString remoteFolderOf(const KestrumPropagator *propagator, const QString &folder);
    /** The folder part of a path relative to the sync folder: before its last "/", empty when there is none. */
    TALLOWMERESYNC_EXPORT QString parentOf(const QString &path);
    /** @p name inside @p folder (either may be empty). */
    TALLOWMERESYNC_EXPORT QString join(const QString &folder, const QString &name);
    /** A file id the server may have sent: letters and digits only. */
    TALLOWMERESYNC_EXPORT bool isUsableFileId(const QByteArray &fileId);
    /** A name from metadata that can only name one entry inside its folder. */
    TALLOWMERESYNC_EXPORT bool isSafeName(const QString &name);
} // namespace EncryptedFolder

/**
 * The encrypted-upload step of one upload: asks whether the file's folder is encrypted; when it is, locks the
 * folder, gives the file its entry in the folder's metadata, encrypts the file into a temporary file, stores the
 * metadata under the lock (for a file the server already holds: only after the upload, through
 * storeMetadataAfterUpload()) and hands the upload job the encrypted file and its remote name. Emits at most one of
 * folerNotEncrypted(), finalized() or error(), and none after unlockFolder(). The folder stays locked until
 * unlockFolder() or the step's destruction; the temporary file is removed with the step. Owned by the upload
 * job. Main thread.
 */
class TALLOWMERESYNC_EXPORT PropagateUploadEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateUploadEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item);
    ~PropagateUploadEncrypted() override;

    void start();
    /**
     * Ends the step: no signal of the three follows, and the folder's lock goes back to the server (a lock
     * request still under way gives back what it is granted). True when the server has yet to answer:
     * folderUnlocked() follows. False when the step holds no lock and will get none.
     */
    bool unlockFolder();
    /**
     * When the upload replaced a file the server held, its metadata waits for the upload's success: stores it
     * now, under the lock; metadataStored() or metadataFailed() follows. False when nothing waits.
     */
    bool storeMetadataAfterUpload();
    /** The lock token that writes into the locked folder carry; empty without a lock. */
    QByteArray folderToken() const { return _folderToken; }
    /** How the item ends after error(); an empty text leaves the upload job's own. */
    SyncFileItem::Status errorStatus() const { return _errorStatus; }
    QString errorString() const { return _errorString; }

Q_SIGNALS:
    /** @p path: the encrypted temporary file; @p filename: the remote path (relative to the sync folder). */
    void finalized(const QString &path, const QString &filename, qulonglong size);
    void folerNotEncrypted();
    void error();
    /** The server answered the unlock that unlockFolder() promised (or the lock request it waited for). */
    void folderUnlocked();
    void metadataStored();
    /** The server holds the uploaded content, without the key to it. */
    void metadataFailed();

private Q_SLOTS:
    void slotFolderChecked(KZM::EncryptedFolderCheck::Result result);
    void slotFolderEncryptedStatusError(int error);
    void slotFolderEncryptedIdReceived(const QStringList &list);
    void slotFolderEncryptedIdError(QNetworkReply *r);
    void slotFolderLockedSuccessfully(const QByteArray &fileId, const QByteArray &token);
    void slotFolderLockedError(const QByteArray &fileId, int httpErrorCode);
    void slotTryLock(const QByteArray &fileId);
    void slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode);
    void slotFolderEncryptedMetadataError(const QByteArray &fileId, int httpReturnCode);
    void slotUpdateMetadataSuccess(const QByteArray &fileId);
    void slotUpdateMetadataError(const QByteArray &fileId, int httpReturnCode);

private:
    void prepareFile();
    void fail(const QString &why);
    void metadataStoreEnded(bool stored);

    QByteArray _folderToken;
    QByteArray _folderId;
    KestrumPropagator *_propagator;
    SyncFileItemPtr _item;
    EncryptedFolderLock _folderLock;
    std::unique_ptr<EncryptedFolderCheck> _folderCheck;
    std::unique_ptr<FolderMetadata> _metadata;
    EncryptedFile _encryptedFile;
    QString _completeFileName;
    QString _serverFolder; // relative to the sync folder
    QString _remoteFolder; // relative to the WebDAV root
    QSet<QString> _remoteNames; // the names the folder listing holds
    SyncFileItem::Status _errorStatus = SyncFileItem::NormalError;
    QString _errorString;
    bool _ended = false; // unlockFolder() was called: replies still on their way are ignored
    QByteArray _metadataAfterUpload; // the document storeMetadataAfterUpload() sends
    bool _storingMetadata = false; // the lock stays until the store's answer
};

} // namespace KZM
