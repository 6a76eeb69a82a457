#pragma once

#include "tallowmeresynclib.h"

#include "foldermetadata.h"
#include "syncfileitem.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QObject>
#include <QString>

class QFile;

namespace KZM {

class KestrumPropagator;

/**
 * The encrypted-download step of one download: tells the download job whether the file's folder is encrypted
 * and, when it is, finds the file's entry in the folder's metadata (by its name on the server) and later
 * decrypts the downloaded file. Emits exactly one of folderStatusEncrypted(), folderStatusNotEncrypted() and
 * failed(). Everything the metadata says is checked before use: a plain name that is not one entry of the
 * folder, or a key or IV of the wrong size, fails the item; a plain name the folder's exclusion rules leave
 * out ends it as ignored, as such a name listed by the server would be. Owned by the download job. Main
 * thread.
 */
class TALLOWMERESYNC_EXPORT PropagateDownloadEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateDownloadEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item);

    void start();
    /**
     * Decrypts @p tmpFile (the downloaded blob) into a hidden file beside the target, removes the blob and
     * points @p tmpFile at the plain file; the item then carries its plain path and its remote name as the
     * encrypted name. False (see errorString()) when the tag does not match or a file operation fails; the
     * partial plain file is then removed.
     */
    bool decryptFile(QFile &tmpFile);
    /** Why the step failed or the decryption went wrong; empty when no reason is known. */
    QString errorString() const { return _errorString; }
    /** How the item ends after failed(). */
    SyncFileItem::Status errorStatus() const { return _errorStatus; }

public Q_SLOTS:
    void checkFolderEncryptedStatus();
    void checkFolderEncryptedMetadata(const QJsonDocument &json);
    void folderStatusReceived(const QString &folder, bool isEncrypted);
    void folderStatusError(int httpErrorCode);
    void folderIdError();
    void checkFolderId(const QStringList &list);

Q_SIGNALS:
    void folderStatusEncrypted();
    void folderStatusNotEncrypted();
    void failed();

private:
    void fail(const QString &text);

    KestrumPropagator *_propagator;
    SyncFileItemPtr _item;
    QFileInfo _info;
    QString _serverFolder; // the file's folder on the server, relative to the sync folder
    QString _remoteFolder; // relative to the WebDAV root
    EncryptedFile _encryptedInfo;
    QString _errorString;
    SyncFileItem::Status _errorStatus = SyncFileItem::NormalError;
};

} // namespace KZM
