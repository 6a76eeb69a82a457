#pragma once

#include "tallowmeresynclib.h"

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QVector>

namespace KZM {

class Account;
using AccountPtr = QSharedPointer<Account>;

/** One file entry of an encrypted folder's metadata. */
struct TALLOWMERESYNC_EXPORT EncryptedFile
{
    QByteArray encryptionKey;
    QByteArray mimetype;
    QByteArray initializationVector;
    QByteArray authenticationTag;
    QString encryptedFilename;
    QString filename;
    int fileVersion = 0;
    int metadataKey = 0;
};

/**
 * The decrypted metadata of one end-to-end-encrypted folder: its file entries and the metadata keys that
 * protect them. Built from the server's reply (untrusted: whatever cannot be read is left out or left empty,
 * never guessed), changed by adding and removing entries, and written back with encryptedMetadata(). Reads
 * the account's keys at each call. GUI thread only.
 */
class TALLOWMERESYNC_EXPORT FolderMetadata
{
public:
    /**
     * @p metadata is the whole OCS reply of the metadata request as JSON text; an empty text or the status
     * 404 make new metadata with one fresh key.
     */
    FolderMetadata(AccountPtr account, const QByteArray &metadata = QByteArray(), int statusCode = -1);

    /**
     * The document to store on the server, every entry encrypted under the last metadata key. Empty (and
     * logged) when it cannot be made whole: no metadata key, an RSA or AES failure, or entries read from the
     * server that this account could not decrypt, which writing back would destroy.
     */
    QByteArray encryptedMetadata() const;

    /** Replaces the entry with the same plain file name (moving it to the end) or appends. */
    void addEncryptedFile(const EncryptedFile &f);
    /** Removes the first entry with the plain file name of @p f; nothing else changes. */
    void removeEncryptedFile(const EncryptedFile &f);
    QVector<EncryptedFile> files() const;

    /** The plain metadata keys by index. */
    QMap<int, QByteArray> metadataKeys() const { return _metadataKeys; }
    /** Sharing entries read from the server or made for new metadata; never written back. */
    QVector<QPair<QString, QString>> sharing() const { return _sharing; }
    /** Entries read from the server whose record did not decrypt (kept, with empty plain fields). */
    int unreadableEntries() const { return _unreadableEntries; }

    QByteArray encryptJsonObject(const QByteArray &obj, const QByteArray &pass) const;
    QByteArray decryptJsonObject(const QByteArray &encryptedJson, const QByteArray &pass) const;

private:
    void setupEmptyMetadata();
    void setupExistingMetadata(const QByteArray &metadata);
    QByteArray encryptMetadataKey(const QByteArray &data) const;
    QByteArray decryptMetadataKey(const QByteArray &encryptedKey) const;

    QVector<EncryptedFile> _files;
    QMap<int, QByteArray> _metadataKeys;
    AccountPtr _account;
    QVector<QPair<QString, QString>> _sharing;
    int _unreadableEntries = 0;
};

} // namespace KZM
