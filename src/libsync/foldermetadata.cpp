/*
 * Converts the metadata of an encrypted folder between the server's JSON and a list of
 * EncryptedFile records. The constructor either starts with one fresh metadata key or parses a
 * reply: the account's private key opens the metadata keys, and these open the sharing section and
 * the file records. Callers then change the list by plaintext file name, and encryptedMetadata()
 * wraps the keys with the account's public key and the records with the newest metadata key.
 * Records that could not be read are counted while parsing, and a single one blocks writing.
 */
#include "foldermetadata.h"

#include "account.h"
#include "clientsideencryption.h"
#include "encryptionhelper.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace KZM {

namespace {

    // The key size AES-128 needs; a metadata key of another length is not stored.
    const int metadataKeyLength = 16;

    // Owns an OpenSSL key parsed from PEM text for the length of a scope. The key stays null when
    // the text cannot be parsed, and EVP_PKEY_free() accepts null. Copying is disabled because two
    // copies would free the same key.
    struct KeyFromPem
    {
        explicit KeyFromPem(const QByteArray &pem, bool isPrivate)
        {
            // The BIO reads the caller's bytes in place without copying them, so they need to live
            // only until the constructor ends; a temporary will do.
            BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
            if (!bio)
                return;
            key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
            BIO_free_all(bio);
        }
        ~KeyFromPem() { EVP_PKEY_free(key); }
        Q_DISABLE_COPY(KeyFromPem)

        EVP_PKEY *key = nullptr;
    };

    // A metadata key index as the document names it: a plain non-negative decimal number.
    bool parseIndex(const QString &name, int *index)
    {
        // Nine digits at most, since 999999999 still fits an int and the conversion below cannot
        // overflow.
        if (name.isEmpty() || name.size() > 9)
            return false;
        // toInt() alone would also take a sign, as in "-1" or "+1"; this loop refuses both.
        for (const QChar c : name) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        *index = name.toInt();
        return true;
    }

} // namespace

FolderMetadata::FolderMetadata(AccountPtr account, const QByteArray &metadata, int statusCode)
    : _account(std::move(account))
{
    // A 404 means the folder has no metadata yet, even if the reply carries a body.
    if (statusCode == 404 || metadata.isEmpty()) {
        qCInfo(lcCseMetadata) << "Setupping Empty Metadata";
        setupEmptyMetadata();
    } else {
        qCInfo(lcCseMetadata) << "Setting up existing metadata";
        setupExistingMetadata(metadata);
    }
}

void FolderMetadata::setupEmptyMetadata()
{
    qCDebug(lcCse) << "Settint up empty metadata";
    const QByteArray key = EncryptionHelper::generateRandom(metadataKeyLength);
    // When the random source fails, the map stays empty and encryptedMetadata() later refuses to
    // write.
    if (key.size() == metadataKeyLength)
        _metadataKeys.insert(0, key);
    if (_account) {
        _sharing.append(qMakePair(_account->displayName(),
            QString::fromLatin1(_account->e2e()->publicKey().toPem().toBase64())));
    }
}

void FolderMetadata::setupExistingMetadata(const QByteArray &metadata)
{
    const QJsonDocument reply = QJsonDocument::fromJson(metadata);
    qCInfo(lcCseMetadata) << "Metadata reply of" << metadata.size() << "bytes";

    // The metadata is a JSON document held as a string inside the JSON reply, hence the second
    // parse. A missing level yields an empty object, so a malformed reply ends with no keys and no
    // files.
    const QString text = reply.object()
                             .value(QLatin1String("ocs"))
                             .toObject()
                             .value(QLatin1String("data"))
                             .toObject()
                             .value(QLatin1String("meta-data"))
                             .toString();
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    const QJsonObject metadataObj = doc.object().value(QLatin1String("metadata")).toObject();
    const QJsonObject keysObj = metadataObj.value(QLatin1String("metadataKeys")).toObject();
    const QByteArray sharing = metadataObj.value(QLatin1String("sharing")).toString().toLatin1();
    const QJsonObject filesObj = doc.object().value(QLatin1String("files")).toObject();

    qCDebug(lcCse) << "Keys: " << keysObj.keys();
    for (auto it = keysObj.constBegin(); it != keysObj.constEnd(); ++it) {
        int index = 0;
        if (!parseIndex(it.key(), &index)) {
            qCDebug(lcCse) << "Could not decrypt metadata for key" << it.key() << "(not an index)";
            continue;
        }
        const QByteArray decrypted = decryptMetadataKey(it.value().toString().toLatin1());
        // Undoes the second of two base64 layers; decryptMetadataKey() has removed the first. A
        // failed decryption arrives here empty and is caught by the length check.
        const QByteArray key = QByteArray::fromBase64(decrypted);
        if (key.size() != metadataKeyLength) {
            qCDebug(lcCse) << "Could not decrypt metadata for key" << it.key();
            continue;
        }
        // Integer indexes keep the map in numeric order, so key 10 comes after key 9 and last() is
        // the newest. As text, "10" would sort before "9".
        _metadataKeys.insert(index, key);
    }

    // last() must not be called on an empty map, so the sharing section is skipped when no key
    // could be decrypted.
    if (!sharing.isEmpty() && !_metadataKeys.isEmpty()) {
        const QByteArray decrypted =
            QByteArray::fromBase64(EncryptionHelper::decryptStringSymmetric(_metadataKeys.last(), sharing));
        const QJsonObject sharingObj = QJsonDocument::fromJson(decrypted).object();
        qCDebug(lcCse) << "Sharing Decrypted with" << sharingObj.size() << "entries";
        for (auto it = sharingObj.constBegin(); it != sharingObj.constEnd(); ++it)
            _sharing.append(qMakePair(it.key(), it.value().toString()));
    } else {
        qCDebug(lcCse) << "Skipping sharing section since it is empty";
    }

    for (auto it = filesObj.constBegin(); it != filesObj.constEnd(); ++it) {
        EncryptedFile file;
        file.encryptedFilename = it.key();
        const QJsonObject entry = it.value().toObject();
        // A missing or non-numeric value gives 0, so such a record is tried with key 0.
        file.metadataKey = entry.value(QLatin1String("metadataKey")).toInt();
        file.authenticationTag = QByteArray::fromBase64(entry.value(QLatin1String("authenticationTag")).toString().toLatin1());
        file.initializationVector =
            QByteArray::fromBase64(entry.value(QLatin1String("initializationVector")).toString().toLatin1());

        const auto key = _metadataKeys.constFind(file.metadataKey);
        QJsonObject inner;
        // An unknown key, a failed decryption and broken JSON all leave inner empty, and so end in
        // the empty file name tested below.
        if (key != _metadataKeys.constEnd()) {
            const QByteArray decrypted = EncryptionHelper::decryptStringSymmetric(
                key.value(), entry.value(QLatin1String("encrypted")).toString().toLatin1());
            inner = QJsonDocument::fromJson(QByteArray::fromBase64(decrypted)).object();
        }
        file.filename = inner.value(QLatin1String("filename")).toString();
        file.encryptionKey = QByteArray::fromBase64(inner.value(QLatin1String("key")).toString().toLatin1());
        file.mimetype = inner.value(QLatin1String("mimetype")).toString().toUtf8();
        file.fileVersion = inner.value(QLatin1String("version")).toInt();
        if (file.filename.isEmpty()) {
            qCInfo(lcCse) << "The record of" << file.encryptedFilename << "could not be read";
            ++_unreadableEntries;
        }
        // Unreadable records are listed too, with their encrypted name but an empty file name.
        _files.append(file);
    }
}

// Returns the metadata key still in base64, with one of its two layers removed, or nothing without
// an account or on failure.
QByteArray FolderMetadata::decryptMetadataKey(const QByteArray &encryptedKey) const
{
    if (!_account)
        return QByteArray();
    const KeyFromPem privateKey(_account->e2e()->privateKey(), true);
    const QByteArray decrypted =
        EncryptionHelper::decryptStringAsymmetric(privateKey.key, QByteArray::fromBase64(encryptedKey));
    if (decrypted.isEmpty()) {
        qCDebug(lcCse) << "ERROR. Could not decrypt the metadata key";
        return QByteArray();
    }
    return QByteArray::fromBase64(decrypted);
}

// Adds the outer base64 layer to data the caller has encoded once already: a 16-byte key comes as
// 24 characters and is encrypted as 32. decryptMetadataKey() and its caller rely on both layers.
QByteArray FolderMetadata::encryptMetadataKey(const QByteArray &data) const
{
    if (!_account)
        return QByteArray();
    const KeyFromPem publicKey(_account->e2e()->publicKey().toPem(), false);
    return EncryptionHelper::encryptStringAsymmetric(publicKey.key, data.toBase64());
}

// Builds the complete document or returns an empty array; one failed encryption gives up the whole
// result. The output is the bare document, without the "ocs" envelope that setupExistingMetadata()
// expects around it.
QByteArray FolderMetadata::encryptedMetadata() const
{
    qCDebug(lcCse) << "Generating metadata";
    if (_metadataKeys.isEmpty()) {
        qCWarning(lcCse) << "Metadata generation failed!" << "There is no metadata key";
        return QByteArray();
    }
    if (_unreadableEntries > 0) {
        // Writing them back would replace records that other devices may still read by empty ones.
        qCWarning(lcCse) << "Metadata generation failed!" << _unreadableEntries << "entries could not be read";
        return QByteArray();
    }

    QJsonObject keysObj;
    for (auto it = _metadataKeys.constBegin(); it != _metadataKeys.constEnd(); ++it) {
        const QByteArray encrypted = encryptMetadataKey(it.value().toBase64());
        if (encrypted.isEmpty()) {
            qCWarning(lcCse) << "Metadata generation failed!" << "A metadata key could not be encrypted";
            return QByteArray();
        }
        keysObj.insert(QString::number(it.key()), QString::fromLatin1(encrypted));
    }
    QJsonObject metadataObj;
    metadataObj.insert(QStringLiteral("metadataKeys"), keysObj);
    metadataObj.insert(QStringLiteral("version"), 1);

    // Each record is encrypted anew under the highest index, whichever key it was read with. With
    // keys 0 and 1, a record read under key 0 is written with metadataKey 1. The index and the key
    // must come from the same map entry, or readers would pick the wrong key.
    const int lastIndex = _metadataKeys.lastKey();
    const QByteArray lastKey = _metadataKeys.last();
    QJsonObject filesObj;
    for (const EncryptedFile &file : _files) {
        QJsonObject inner;
        inner.insert(QStringLiteral("key"), QString::fromLatin1(file.encryptionKey.toBase64()));
        inner.insert(QStringLiteral("filename"), file.filename);
        inner.insert(QStringLiteral("mimetype"), QString::fromUtf8(file.mimetype));
        inner.insert(QStringLiteral("version"), file.fileVersion);
        const QByteArray encrypted =
            EncryptionHelper::encryptStringSymmetric(lastKey, QJsonDocument(inner).toJson(QJsonDocument::Compact));
        if (encrypted.isEmpty()) {
            qCWarning(lcCse) << "Metadata generation failed!";
            return QByteArray();
        }
        QJsonObject entry;
        entry.insert(QStringLiteral("encrypted"), QString::fromLatin1(encrypted));
        entry.insert(QStringLiteral("initializationVector"), QString::fromLatin1(file.initializationVector.toBase64()));
        entry.insert(QStringLiteral("authenticationTag"), QString::fromLatin1(file.authenticationTag.toBase64()));
        entry.insert(QStringLiteral("metadataKey"), lastIndex);
        // The encrypted name is the JSON key, so it must be unique in the list; a second record
        // with the same name would replace the first.
        filesObj.insert(file.encryptedFilename, entry);
    }

    QJsonObject document;
    document.insert(QStringLiteral("metadata"), metadataObj);
    document.insert(QStringLiteral("files"), filesObj);
    return QJsonDocument(document).toJson();
}

void FolderMetadata::addEncryptedFile(const EncryptedFile &f)
{
    // The plaintext name identifies a record. A replaced one moves to the end of the list.
    for (int i = 0; i < _files.size(); ++i) {
        if (_files.at(i).filename == f.filename) {
            _files.removeAt(i);
            break;
        }
    }
    _files.append(f);
}

// Only the file name of f is looked at; without a match the list stays as it is.
void FolderMetadata::removeEncryptedFile(const EncryptedFile &f)
{
    for (int i = 0; i < _files.size(); ++i) {
        if (_files.at(i).filename == f.filename) {
            _files.removeAt(i);
            return;
        }
    }
}

QVector<EncryptedFile> FolderMetadata::files() const
{
    return _files;
}

// Takes plain bytes, as the base64 step happens inside the helper.
QByteArray FolderMetadata::encryptJsonObject(const QByteArray &obj, const QByteArray &pass) const
{
    return EncryptionHelper::encryptStringSymmetric(pass, obj);
}

// Not the exact reverse of encryptJsonObject(): the result is still base64 text, which the caller
// has to decode.
QByteArray FolderMetadata::decryptJsonObject(const QByteArray &encryptedJson, const QByteArray &pass) const
{
    return EncryptionHelper::decryptStringSymmetric(pass, encryptedJson);
}

} // namespace KZM
