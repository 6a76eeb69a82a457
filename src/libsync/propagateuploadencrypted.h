#pragma once

#include "tallowmeresynclib.h"

#include "encryptedfoldercheck.h"
#include "encryptedfoldersession.h"
#include "foldermetadata.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class QNetworkReply;

namespace KZM {

class KestrumPropagator;
class PropagatorJob;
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
    /** What a folder's entry in its parent's metadata names as its type. */
    constexpr char folderMimeType[] = "inode/directory";
} // namespace EncryptedFolder

/**
 * The encrypted-upload step of one upload: asks whether the file's folder is encrypted; when it is, joins the
 * run's hold on the folder (EncryptedFolderSession: its lock and metadata, shared with the run's other changes of
 * the folder), gives the file its entry in the folder's metadata, encrypts the file into a temporary file, stores
 * the entry (for a file the server already holds: only after the upload, through storeMetadataAfterUpload()) and
 * hands the upload job the encrypted file and its remote name. A file the server holds goes up under a new name:
 * the metadata names it instead of the old one after the upload, then the old one is deleted, so that every
 * device reads the old or the new content at any time; the journal knows both names until then
 * (EncryptedFolderSession::Replacement). Emits at most one of folerNotEncrypted(),
 * finalized() or error(), and none after end(). The folder stays held for the file until end() or the step's
 * destruction; the temporary file is removed with the step. Owned by the upload job. Main thread.
 */
class TALLOWMERESYNC_EXPORT PropagateUploadEncrypted : public QObject
{
    Q_OBJECT
public:
    /** @p job: the upload job the step belongs to (may be null). */
    PropagateUploadEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item, PropagatorJob *job = nullptr);
    ~PropagateUploadEncrypted() override;

    void start();
    /**
     * Ends the step: no signal follows, and the file no longer holds its folder. The folder's lock goes back once
     * none of the run's changes of the folder is left (a store on its way is answered first).
     */
    void end();
    /**
     * When the upload replaced a file the server held, its metadata waits for the upload's success: stores it
     * now, under the lock, and deletes the old content; metadataStored() follows when the metadata names the new
     * content, metadataFailed() when it still names the old one (the new one is then deleted). False when
     * nothing waits.
     */
    bool storeMetadataAfterUpload();
    /** The lock token that writes into the locked folder carry; empty without a lock. */
    QByteArray folderToken() const;
    /** How the item ends after error(); an empty text leaves the upload job's own. */
    SyncFileItem::Status errorStatus() const { return _errorStatus; }
    QString errorString() const { return _errorString; }

Q_SIGNALS:
    /** @p path: the encrypted temporary file; @p filename: the remote path (relative to the sync folder). */
    void finalized(const QString &path, const QString &filename, qulonglong size);
    void folerNotEncrypted();
    void error();
    void metadataStored();
    /** The metadata still names the old content; the uploaded one is gone. */
    void metadataFailed();

private Q_SLOTS:
    void slotFolderChecked(KZM::EncryptedFolderCheck::Result result);
    void slotFolderEncryptedStatusError(int error);

private:
    void prepareFile();
    void finalize();
    void fail(const QString &why);

    KestrumPropagator *_propagator;
    SyncFileItemPtr _item;
    QPointer<PropagatorJob> _job;
    QPointer<EncryptedFolderSession> _session;
    std::unique_ptr<EncryptedFolderCheck> _folderCheck;
    EncryptedFile _encryptedFile;
    QString _completeFileName;
    QString _serverFolder; // relative to the sync folder
    QString _remoteFolder; // relative to the WebDAV root
    SyncFileItem::Status _errorStatus = SyncFileItem::NormalError;
    QString _errorString;
    bool _ended = false; // end() was called: answers still on their way are ignored
    bool _metadataAfterUpload = false; // the entry waits for the upload (storeMetadataAfterUpload())
    EncryptedFolderSession::Replacement _replacement; // of a file the server holds: its old and new name
    bool _replacementPending = false; // noted in the journal, not handed to the session to settle yet
};

} // namespace KZM
