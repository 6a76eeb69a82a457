#pragma once

#include "tallowmeresynclib.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

class QFile;
struct evp_pkey_st;

namespace KZM {

TALLOWMERESYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcCse)
TALLOWMERESYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcCseDecryption)
TALLOWMERESYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcCseMetadata)

/** "ocs/v2.php/apps/end_to_end_encryption/api/v1/": the server's encryption API, relative to the account URL. */
TALLOWMERESYNC_EXPORT QString baseUrl();

/**
 * Stateless cryptography of end-to-end encryption and the text forms the server stores. Every function that
 * returns bytes returns an empty QByteArray on failure (wrong key size, malformed input, a failed OpenSSL
 * call); none of them ends the process. No key, plaintext or passphrase is ever logged. Any thread.
 */
namespace EncryptionHelper {

    /** 32 lower-case hexadecimal characters of a new random UUID. */
    TALLOWMERESYNC_EXPORT QByteArray generateRandomFilename();
    /** @p size random bytes; empty when the random source fails. */
    TALLOWMERESYNC_EXPORT QByteArray generateRandom(int size);
    /** 32 bytes from PBKDF2-HMAC-SHA1 (1024 iterations) of the passphrase's local 8-bit bytes; empty on failure. */
    TALLOWMERESYNC_EXPORT QByteArray generatePassword(const QString &passphrase, const QByteArray &salt);

    /**
     * The stored form of a private key: AES-256-GCM under the 32-byte @p key of the base64 text of @p privateKey,
     * as B64(cipher+tag) "fA==" B64(iv) "fA==" B64(salt).
     */
    TALLOWMERESYNC_EXPORT QByteArray encryptPrivateKey(const QByteArray &key, const QByteArray &privateKey,
        const QByteArray &salt);
    /**
     * Where the "fA==" separator of a text of base64 parts joined by "fA==" stands, after the first part or
     * before the last one; -1 when there is none. A base64 part may itself end in "fA==" (its last byte being
     * "|"), so only a place where a part of whole base64 groups ends and a well-formed one follows counts.
     */
    TALLOWMERESYNC_EXPORT int separatorAfterFirstPart(const QByteArray &text);
    TALLOWMERESYNC_EXPORT int separatorBeforeLastPart(const QByteArray &text);

    /** The PEM key from the first two parts of the stored form (the caller cuts off the salt part). */
    TALLOWMERESYNC_EXPORT QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data);

    /** AES-128-GCM under the 16-byte @p key of the base64 text of @p data: B64(cipher+tag) "fA==" B64(iv). */
    TALLOWMERESYNC_EXPORT QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data);
    /** The decrypted plaintext, which is still base64 text (callers decode it). */
    TALLOWMERESYNC_EXPORT QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data);

    /** The PEM private key @p key, in any form OpenSSL reads, as unencrypted PKCS#8 PEM. */
    TALLOWMERESYNC_EXPORT QByteArray privateKeyToPem(const QByteArray &key);

    /** RSA-OAEP (SHA-256, MGF1 SHA-256) of @p data, as base64 text. */
    TALLOWMERESYNC_EXPORT QByteArray encryptStringAsymmetric(evp_pkey_st *publicKey, const QByteArray &data);
    /** RSA-OAEP decryption of raw (not base64) @p data. */
    TALLOWMERESYNC_EXPORT QByteArray decryptStringAsymmetric(evp_pkey_st *privateKey, const QByteArray &data);

    /**
     * Encrypts @p input into @p output (both closed; the function opens and closes them) with AES-128-GCM,
     * 1024 bytes at a time: the ciphertext followed by the 16-byte tag, which also goes to @p returnTag. False
     * on any failure; @p returnTag is then unchanged.
     */
    TALLOWMERESYNC_EXPORT bool fileEncryption(const QByteArray &key, const QByteArray &iv, QFile *input,
        QFile *output, QByteArray &returnTag);
    /**
     * Decrypts a blob written by fileEncryption(). True only when the tag matched. On false, @p output may hold
     * unverified bytes, which the caller must discard.
     */
    TALLOWMERESYNC_EXPORT bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input,
        QFile *output);

} // namespace EncryptionHelper

/** The 12-word mnemonic's word list (BIP-39, English) and the random choice of words. */
namespace WordList {
    /** A random number below @p bound (unsigned modulo of 32 random bits). */
    TALLOWMERESYNC_EXPORT int getRandomNumber(int bound);
    /** @p count distinct words of the list, in the order drawn; empty when the random source fails. */
    TALLOWMERESYNC_EXPORT QStringList getRandomWords(int count);
    /** The strings concatenated without separator. */
    TALLOWMERESYNC_EXPORT QString getUnifiedString(const QStringList &list);
    /** The 2048 words in the standard's order. */
    TALLOWMERESYNC_EXPORT QStringList words();
} // namespace WordList

} // namespace KZM
