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
 * folder, or a key or IV of the wrong size, fails the item. Owned by the download job. Main thread.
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
    QString errorString() const { return _errorString; }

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
    KestrumPropagator *_propagator;
    SyncFileItemPtr _item;
    QFileInfo _info;
    EncryptedFile _encryptedInfo;
    QString _errorString;
};

} // namespace KZM
