/*
 * Encrypts and decrypts short texts, private keys and whole files with OpenSSL. Short texts pass
 * through gcmEncrypt() and gcmDecrypt(), which join and split base64 parts at a fixed separator;
 * small secrets go through RSA-OAEP under a key pair; files are streamed in blocks with the tag as
 * their last bytes. A passphrase becomes a key in generatePassword(), and that key wraps the
 * private key. The functions share no state except OpenSSL's error queue, and they report failure
 * with an empty array or false, so callers must check each result before using it.
 */
#include "encryptionhelper.h"

#include "utility.h"

#include <QFile>
#include <QUuid>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

namespace KZM {

// At the QtInfoMsg threshold the qCDebug lines below stay silent until a logging rule enables
// them.
Q_LOGGING_CATEGORY(lcCse, "corbelle.sync.clientsideencryption", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCseDecryption, "corbelle.e2e", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCseMetadata, "corbelle.metadata", QtInfoMsg)

QString baseUrl()
{
    // Relative and ending in "/", so a route can be appended directly.
    return QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/v1/");
}

namespace {

    // Part of the text format, so a change makes texts written earlier unreadable. It is one whole
    // base64 group with padding, which means a base64 part can itself end in these four
    // characters; separatorFits() exists to tell the two apart.
    const QByteArray separator = QByteArrayLiteral("fA==");
    const int tagLength = 16;
    // Does not show in the encrypted file: GCM carries its state from block to block, so another
    // size gives the same bytes.
    const int blockSize = 1024;
    // The two IV lengths matter for writing; gcmDecrypt() takes the length from the text it reads.
    const int privateKeyIvLength = 12;
    const int stringIvLength = 16;
    // No peer uses IVs anywhere near this; a longer one is a damaged or hostile text.
    const int maxIvLength = 256;

    // These deleters let the many early returns below free their OpenSSL objects without cleanup
    // code of their own.
    struct CipherCtxFree
    {
        void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

    struct PkeyCtxFree
    {
        void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
    };
    using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

    struct BioFree
    {
        // Frees a whole chain of BIOs, not just the first one.
        void operator()(BIO *bio) const { BIO_free_all(bio); }
    };
    using Bio = std::unique_ptr<BIO, BioFree>;

    struct PkeyFree
    {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    };
    using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

    // Empties this thread's OpenSSL error queue so that the next operation starts clean.
    void handleErrors()
    {
        ERR_clear_error();
    }

    // Lets a failing step log, clear the error queue and return the empty result in one statement.
    // The message goes to the log, so it must not contain key material.
    QByteArray fail(const char *message)
    {
        qCInfo(lcCse) << message;
        handleErrors();
        return QByteArray();
    }

    // Takes a writable array and detaches it from shared copies, so OpenSSL writing into it cannot
    // change another QByteArray. The const overload below leaves the sharing alone and is the one
    // picked for inputs.
    unsigned char *bytes(QByteArray &data)
    {
        return reinterpret_cast<unsigned char *>(data.data());
    }

    const unsigned char *bytes(const QByteArray &data)
    {
        return reinterpret_cast<const unsigned char *>(data.constData());
    }

    // What one use of AES-GCM needs: keyLength must be the key size of cipher, as gcmEncrypt()
    // checks the key against it, while ivLength is free and is set on the context explicitly.
    struct SymmetricSpec
    {
        const EVP_CIPHER *cipher;
        int keyLength;
        int ivLength;
    };

    // A separator may stand at @p pos: a part of whole base64 groups ends there and a well-formed, non-empty one
    // follows (up to the next separator, or the end).
    bool separatorFits(const QByteArray &text, int pos, bool lastPart)
    {
        // Base64 comes in groups of four characters, so a match at another offset lies across a
        // group and cannot end a part.
        if (pos % 4 != 0)
            return false;
        const int start = pos + separator.size();
        const int end = lastPart ? text.size() : text.indexOf(separator, start);
        const QByteArray next = text.mid(start, end < 0 ? -1 : end - start);
        // Decoding strictly matters here: the lenient default skips bad characters and would
        // accept a part that is not base64.
        const auto decoded = QByteArray::fromBase64Encoding(next, QByteArray::AbortOnBase64DecodingErrors);
        return !next.isEmpty() && decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok;
    }

    // AES-GCM of @p plaintext under a new IV; B64(cipher+tag) "fA==" B64(iv). Empty when the cipher part ends
    // in "fA==", which readers splitting at the first separator would cut short.
    QByteArray gcmEncryptOnce(const SymmetricSpec &spec, const QByteArray &key, const QByteArray &plaintext)
    {
        const QByteArray iv = EncryptionHelper::generateRandom(spec.ivLength);
        // generateRandom() returns an empty array on failure, and going on would encrypt without a
        // proper IV.
        if (iv.size() != spec.ivLength)
            return fail("No random bytes for the IV");

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx)
            return fail("Error creating cipher");
        // The setup takes two calls because the IV length can be set only once the cipher is
        // known, and must be set before the IV is handed over. Without that step GCM assumes 12
        // bytes and would use just part of a 16-byte IV.
        if (!EVP_EncryptInit_ex(ctx.get(), spec.cipher, nullptr, nullptr, nullptr))
            return fail("Error initializing context with aes");
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr))
            return fail("Error setting iv length");
        if (!EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)))
            return fail("Error initialising key and iv");

        QByteArray cipher(plaintext.size() + tagLength, Qt::Uninitialized);
        int len = 0;
        if (!EVP_EncryptUpdate(ctx.get(), bytes(cipher), &len, bytes(plaintext), plaintext.size()))
            return fail("Error encrypting");
        int total = len;
        if (1 != EVP_EncryptFinal_ex(ctx.get(), bytes(cipher) + total, &len))
            return fail("Error finalizing encryption");
        // The tag exists only after the final call, so it is fetched here and put directly behind
        // the cipher bytes, where gcmDecrypt() cuts it off again.
        total += len;
        QByteArray tag(tagLength, Qt::Uninitialized);
        if (1 != EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, tag.data()))
            return fail("Error getting the tag");
        cipher.truncate(total);
        cipher.append(tag);
        const QByteArray cipherPart = cipher.toBase64();
        // The clash needs a last group with two padding characters, that is, a length of 3n+1
        // bytes. Nine bytes of data, for example, become 12 base64 characters and, with the tag,
        // 28 bytes; their base64 is 40 characters ending in "==", and one value in 256 of the last
        // byte then spells the separator.
        if (cipherPart.endsWith(separator))
            return QByteArray();
        return cipherPart + separator + iv.toBase64();
    }

    // AES-GCM of @p plaintext; B64(cipher+tag) "fA==" B64(iv).
    QByteArray gcmEncrypt(const SymmetricSpec &spec, const QByteArray &key, const QByteArray &plaintext)
    {
        // OpenSSL gets the key as a bare pointer and reads as many bytes as the cipher wants, so a
        // shorter key would be read past its end.
        if (key.size() != spec.keyLength)
            return fail("Refusing a key of the wrong length");
        // Another IV gives another tag, and so another end of the cipher part.
        for (int attempt = 0; attempt < 16; ++attempt) {
            // Empty stands for both a clash with the separator and a real error, so a lasting
            // OpenSSL failure is tried and logged 16 times before the loop gives up. Clashes alone
            // practically cannot use up the attempts.
            const QByteArray text = gcmEncryptOnce(spec, key, plaintext);
            if (!text.isEmpty())
                return text;
        }
        return fail("No encrypted text that readers can split");
    }

    // The plaintext of B64(cipher+tag) "fA==" B64(iv), split at the first separator; empty when anything fails.
    QByteArray gcmDecrypt(const EVP_CIPHER *cipherKind, int keyLength, const QByteArray &key, const QByteArray &data)
    {
        if (key.size() != keyLength)
            return fail("Refusing a key of the wrong length");
        const int sep = EncryptionHelper::separatorAfterFirstPart(data);
        if (sep < 0)
            return fail("No separator in the encrypted text");
        // This decoding is lenient and skips bad characters; a text damaged that way is then
        // caught by the tag check below. Everything behind the first separator is taken as the IV,
        // so a further part must be cut off before the call.
        QByteArray cipher = QByteArray::fromBase64(data.left(sep));
        const QByteArray iv = QByteArray::fromBase64(data.mid(sep + separator.size()));
        qCDebug(lcCse) << "Decrypting" << cipher.size() << "bytes with an IV of" << iv.size() << "bytes";
        // Exactly the tag's length is allowed: that is an encrypted empty text. Its result is
        // empty too, so callers cannot tell it from a failure.
        if (cipher.size() < tagLength)
            return fail("The encrypted text is too short to hold a tag");
        if (iv.isEmpty() || iv.size() > maxIvLength)
            return fail("Error setting IV size");
        const QByteArray tag = cipher.right(tagLength);
        cipher.chop(tagLength);

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx)
            return fail("Error creating cipher");
        if (!EVP_DecryptInit_ex(ctx.get(), cipherKind, nullptr, nullptr, nullptr))
            return fail("Error initialising context with aes");
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr))
            return fail("Error setting IV size");
        if (!EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)))
            return fail("Error initialising key and iv");

        QByteArray plain(cipher.size() + tagLength, Qt::Uninitialized);
        int len = 0;
        if (!EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), cipher.size()))
            return fail("Could not decrypt");
        const int total = len;
        // A copy, because the control call takes a pointer to non-const data and tag is const.
        QByteArray expected = tag;
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, expected.size(), expected.data()))
            return fail("Could not set tag");
        // This call compares the tag, so nothing in plain may be returned before it succeeds; a
        // wrong key, a wrong IV or altered data ends here.
        if (1 != EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + total, &len))
            return fail("Tag did not match!");
        plain.truncate(total);
        return plain;
    }

    // Gives a context ready for RSA-OAEP, or an empty one. It leaves OpenSSL's error queue as it
    // is on failure; both callers clear it. The setup calls can return negative values as well as
    // 0, hence the tests for <= 0.
    PkeyCtx rsaOaepContext(EVP_PKEY *key, bool encrypt)
    {
        if (!key) {
            qCInfo(lcCse) << "No key for the RSA operation";
            return PkeyCtx();
        }
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        if (!ctx) {
            qCInfo(lcCse) << "Could not create the PKEY context.";
            return PkeyCtx();
        }
        if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0) {
            qCInfo(lcCse) << (encrypt ? "Error initilaizing the encryption." : "Could not init the decryption of the metadata");
            return PkeyCtx();
        }
        // Must come before the OAEP digest, which OpenSSL refuses while another padding is set.
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
            qCInfo(lcCse) << "Error setting the encryption padding.";
            return PkeyCtx();
        }
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0) {
            qCInfo(lcCse) << "Error setting OAEP SHA 256";
            return PkeyCtx();
        }
        // Both digests are named explicitly, and the side that encrypts and the side that decrypts
        // must use the same pair; with another choice on one side decryption fails.
        if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
            qCInfo(lcCse) << "Error setting MGF1 padding";
            return PkeyCtx();
        }
        return ctx;
    }

} // namespace

namespace EncryptionHelper {

    // Finds where the first part ends even when that part itself ends in the separator's
    // characters. In "AAAAfA==fA==BBBB" the match at 4 is followed directly by another separator,
    // so its next part is empty and it is passed over; the match at 8 is followed by "BBBB" and is
    // returned.
    int separatorAfterFirstPart(const QByteArray &text)
    {
        for (int pos = text.indexOf(separator); pos >= 0; pos = text.indexOf(separator, pos + 1)) {
            if (separatorFits(text, pos, false))
                return pos;
        }
        // Nothing fitted: the plain first match is returned, so -1 means that the text has no
        // separator at all.
        return text.indexOf(separator);
    }

    // The mirror case, for cutting off the last part, such as the salt that encryptPrivateKey()
    // appends. In "BBBBfA==AAAAfA==" nothing follows the match at 12, so the search goes back to
    // 4, where the rest, "AAAAfA==", is valid base64 up to the end.
    int separatorBeforeLastPart(const QByteArray &text)
    {
        // Position 0 ends the loop explicitly, because lastIndexOf() takes -1 as "from the end"
        // and the search would start over forever.
        for (int pos = text.lastIndexOf(separator); pos >= 0; pos = pos == 0 ? -1 : text.lastIndexOf(separator, pos - 1)) {
            if (separatorFits(text, pos, true))
                return pos;
        }
        return text.lastIndexOf(separator);
    }

    QByteArray generateRandomFilename()
    {
        // The 16 raw bytes of the UUID give 32 hex digits, without braces or dashes.
        return QUuid::createUuid().toRfc4122().toHex();
    }

    // Returns either exactly size bytes or an empty array, which also answers a size of 0 or less;
    // callers should compare the length.
    QByteArray generateRandom(int size)
    {
        if (size <= 0)
            return QByteArray();
        QByteArray result(size, '\0');
        if (RAND_bytes(bytes(result), size) != 1) {
            qCInfo(lcCse) << "Random byte generation failed!";
            handleErrors();
            return QByteArray();
        }
        return result;
    }

    // Derives the key with PBKDF2. The passphrase's encoding, the salt, the iteration count, the
    // digest and the length all shape the result, so changing one of them gives another key and
    // what was encrypted under the old one no longer opens. The 32 bytes are what
    // encryptPrivateKey() and decryptPrivateKey() demand.
    QByteArray generatePassword(const QString &passphrase, const QByteArray &salt)
    {
        qCInfo(lcCse) << "Start encryption key generation!";
        const QByteArray password = passphrase.toLocal8Bit();
        const int iterations = 1024;
        const int keyLength = 32;
        QByteArray key(keyLength, '\0');
        if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(), bytes(salt), salt.size(), iterations,
                EVP_sha1(), keyLength, bytes(key))
            != 1) {
            qCInfo(lcCse) << "Failed to generate encryption key";
            handleErrors();
            return QByteArray();
        }
        qCInfo(lcCse) << "Encryption key generated!";
        return key;
    }

    // The result has three parts: cipher with tag, IV, salt. The salt takes no part in the
    // encryption; it travels in the open because the key has to be derived again before anything
    // can be decrypted.
    QByteArray encryptPrivateKey(const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt)
    {
        const QByteArray stored =
            gcmEncrypt({EVP_aes_256_gcm(), 32, privateKeyIvLength}, key, privateKey.toBase64());
        // Without this check a failure would come back as a separator and a salt, which looks like
        // a stored key.
        if (stored.isEmpty())
            return QByteArray();
        return stored + separator + salt.toBase64();
    }

    // Expects data without the salt part, since gcmDecrypt() would read the salt as more IV. The
    // plaintext is base64 once more, as encryptPrivateKey() wrapped it, and is decoded here.
    QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data)
    {
        const QByteArray plain = gcmDecrypt(EVP_aes_256_gcm(), 32, key, data);
        return plain.isEmpty() ? QByteArray() : QByteArray::fromBase64(plain);
    }

    QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data)
    {
        return gcmEncrypt({EVP_aes_128_gcm(), 16, stringIvLength}, key, data.toBase64());
    }

    // Returns the plaintext as it was encrypted: for texts from encryptStringSymmetric() that is
    // still base64, and decoding it is up to the caller.
    QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data)
    {
        return gcmDecrypt(EVP_aes_128_gcm(), 16, key, data);
    }

    // Reads a private key in PEM form and writes it again as PKCS#8. No cipher is passed, so the
    // result holds the key unencrypted and needs the same care as the key itself.
    QByteArray privateKeyToPem(const QByteArray &key)
    {
        // The BIO reads straight from key's buffer without copying it, so key must outlive it.
        Bio in(BIO_new_mem_buf(key.constData(), key.size()));
        if (!in)
            return QByteArray();
        Pkey pkey(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        if (!pkey) {
            handleErrors();
            return QByteArray();
        }
        Bio out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            handleErrors();
            return QByteArray();
        }
        QByteArray pem(Utility::convertSizeToInt(static_cast<qint64>(BIO_ctrl_pending(out.get()))), '\0');
        if (BIO_read(out.get(), pem.data(), pem.size()) != pem.size())
            return QByteArray();
        return pem;
    }

    // Takes short data only: OAEP with SHA-256 uses up 66 bytes of the key's size, so a 2048-bit
    // key (256 bytes) takes at most 190. Longer input makes the encryption fail and the result is
    // empty.
    QByteArray encryptStringAsymmetric(EVP_PKEY *publicKey, const QByteArray &data)
    {
        PkeyCtx ctx = rsaOaepContext(publicKey, true);
        if (!ctx)
            return fail("Could not initialize the pkey context.");
        size_t outLength = 0;
        // With no output buffer the call just reports how much room is needed; the second call
        // does the work.
        if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, bytes(data), static_cast<size_t>(data.size())) != 1)
            return fail("Error retrieving the size of the encrypted data");
        qCInfo(lcCse) << "Encrption Length:" << outLength;
        QByteArray out(Utility::convertSizeToInt(static_cast<qint64>(outLength)), '\0');
        if (EVP_PKEY_encrypt(ctx.get(), bytes(out), &outLength, bytes(data), static_cast<size_t>(data.size())) != 1)
            return fail("Could not encrypt key.");
        out.truncate(Utility::convertSizeToInt(static_cast<qint64>(outLength)));
        return out.toBase64();
    }

    // Takes the raw encrypted bytes, whereas encryptStringAsymmetric() returns base64, so its
    // result has to be decoded first.
    QByteArray decryptStringAsymmetric(EVP_PKEY *privateKey, const QByteArray &data)
    {
        qCInfo(lcCseDecryption) << "Start to work the decryption.";
        PkeyCtx ctx = rsaOaepContext(privateKey, false);
        if (!ctx) {
            handleErrors();
            return QByteArray();
        }
        size_t outLength = 0;
        if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLength, bytes(data), static_cast<size_t>(data.size())) != 1) {
            qCInfo(lcCseDecryption) << "Could not determine the buffer length";
            handleErrors();
            return QByteArray();
        }
        qCInfo(lcCseDecryption) << "Size of output is: " << outLength << "Size of data is: " << data.size();
        QByteArray out(Utility::convertSizeToInt(static_cast<qint64>(outLength)), '\0');
        if (EVP_PKEY_decrypt(ctx.get(), bytes(out), &outLength, bytes(data), static_cast<size_t>(data.size())) != 1) {
            qCInfo(lcCseDecryption) << "Could not decrypt the data.";
            handleErrors();
            return QByteArray();
        }
        qCInfo(lcCseDecryption) << "data decrypted successfully";
        // The first call reports an upper bound and the second the real length. With a 2048-bit
        // key and a 16-byte secret that is 256 and then 16; without the cut 240 zero bytes would
        // trail the secret.
        out.truncate(Utility::convertSizeToInt(static_cast<qint64>(outLength)));
        return out;
    }

    // Writes the encrypted bytes followed by the 16-byte tag: 2500 bytes are read as 1024, 1024
    // and 452 and give a file of 2516. An empty input gives a file of just the tag. Both files
    // must come in closed, as they are opened here, and they are closed again on return. returnTag
    // is set on success only.
    bool fileEncryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output,
        QByteArray &returnTag)
    {
        if (key.size() != 16 || iv.isEmpty() || iv.size() > maxIvLength) {
            qCInfo(lcCse) << "Refusing a file key or IV of the wrong length";
            return false;
        }
        if (!input->open(QIODevice::ReadOnly)) {
            qCDebug(lcCse) << "Could not open input file for reading" << input->errorString();
            return false;
        }
        if (!output->open(QIODevice::WriteOnly)) {
            qCDebug(lcCse) << "Could not oppen output file for writting" << output->errorString();
            input->close();
            return false;
        }
        auto closeBoth = [&] {
            input->close();
            output->close();
        };

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx) {
            closeBoth();
            qCInfo(lcCse) << "Could not create context";
            return false;
        }
        if (!EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr)) {
            closeBoth();
            qCInfo(lcCse) << "Could not init cipher";
            return false;
        }
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr)) {
            closeBoth();
            qCInfo(lcCse) << "Could not set iv length";
            return false;
        }
        if (!EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv))) {
            closeBoth();
            qCInfo(lcCse) << "Could not set key and iv";
            return false;
        }

        // GCM puts out as many bytes as it takes in; the extra room is the general bound OpenSSL
        // gives for block ciphers.
        QByteArray out(blockSize + 16 - 1, '\0');
        int len = 0;
        qCDebug(lcCse) << "Starting to encrypt the file" << input->fileName() << input->atEnd();
        while (!input->atEnd()) {
            const QByteArray data = input->read(blockSize);
            // Not at the end and yet nothing read means a read error; without this exit the loop
            // would spin forever.
            if (data.isEmpty()) {
                closeBoth();
                qCInfo(lcCse) << "Could not read data from file";
                return false;
            }
            if (!EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(data), data.size())) {
                closeBoth();
                qCInfo(lcCse) << "Could not encrypt";
                return false;
            }
            if (output->write(out.constData(), len) != len) {
                closeBoth();
                qCInfo(lcCse) << "Could not write the encrypted file" << output->errorString();
                return false;
            }
        }
        // Adds no bytes in GCM, but it completes the tag, which cannot be fetched earlier.
        if (1 != EVP_EncryptFinal_ex(ctx.get(), bytes(out), &len)) {
            closeBoth();
            qCInfo(lcCse) << "Could finalize encryption";
            return false;
        }
        output->write(out.constData(), len);
        QByteArray tag(tagLength, '\0');
        if (1 != EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, tag.data())) {
            closeBoth();
            qCInfo(lcCse) << "Could not get tag";
            return false;
        }
        // Writes are buffered, so a full disk may show only at the flush; success is not reported
        // before that.
        const bool written = output->write(tag) == tag.size() && output->flush();
        closeBoth();
        // Asked after closing, so that an error raised by the close itself counts too.
        if (!written || output->error() != QFileDevice::NoError) {
            qCInfo(lcCse) << "Could not write the encrypted file" << output->errorString();
            return false;
        }
        returnTag = tag;
        qCDebug(lcCse) << "File Encrypted Successfully";
        return true;
    }

    // Reverses fileEncryption() and takes the expected tag from the end of input. Blocks are
    // written out before the tag can be checked, so what output holds counts only once true is
    // returned; after false the caller has to discard it.
    bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output)
    {
        if (key.size() != 16 || iv.isEmpty() || iv.size() > maxIvLength) {
            qCInfo(lcCse) << "Refusing a file key or IV of the wrong length";
            return false;
        }
        if (!input->open(QIODevice::ReadOnly)) {
            qCInfo(lcCse) << "Could not read data from file" << input->errorString();
            return false;
        }
        // Nothing decrypted may be reported as done when it could not be written.
        if (!output->open(QIODevice::WriteOnly)) {
            qCInfo(lcCse) << "Could not open the output file for writing" << output->errorString();
            input->close();
            return false;
        }
        auto closeBoth = [&] {
            input->close();
            output->close();
        };

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx) {
            closeBoth();
            qCInfo(lcCse) << "Could not create context";
            return false;
        }
        if (!EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr)) {
            closeBoth();
            qCInfo(lcCse) << "Could not init cipher";
            return false;
        }
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr)) {
            closeBoth();
            qCInfo(lcCse) << "Could not set iv length";
            return false;
        }
        if (!EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv))) {
            closeBoth();
            qCInfo(lcCse) << "Could not set key and iv";
            return false;
        }

        // The tag is not part of the cipher text: 2516 bytes leave 2500 to decrypt, 16 leave 0 for
        // an empty file, and 10 give -6 and are refused.
        const qint64 cipherLength = input->size() - tagLength;
        if (cipherLength < 0) {
            closeBoth();
            qCInfo(lcCse) << "Could not set expected tag" << "(the file is shorter than a tag)";
            return false;
        }
        QByteArray out(blockSize + 16 - 1, '\0');
        int len = 0;
        while (input->pos() < cipherLength) {
            // The limit keeps the last read out of the tag: at position 2048 of 2500 it asks for
            // 452 bytes instead of 1024.
            const QByteArray data = input->read(qMin<qint64>(blockSize, cipherLength - input->pos()));
            if (data.isEmpty()) {
                closeBoth();
                qCInfo(lcCse) << "Could not read data from file";
                return false;
            }
            if (!EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(data), data.size())) {
                closeBoth();
                qCInfo(lcCse) << "Could not decrypt";
                return false;
            }
            if (output->write(out.constData(), len) != len) {
                closeBoth();
                qCInfo(lcCse) << "Could not write the decrypted file" << output->errorString();
                return false;
            }
        }
        // The loop stopped exactly at cipherLength, so the next 16 bytes are the tag.
        QByteArray tag = input->read(tagLength);
        if (tag.size() != tagLength
            || !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data())) {
            closeBoth();
            qCInfo(lcCse) << "Could not set expected tag";
            return false;
        }
        // The comparison with the tag takes place here, over everything decrypted above.
        if (1 != EVP_DecryptFinal_ex(ctx.get(), bytes(out), &len)) {
            closeBoth();
            handleErrors();
            qCInfo(lcCse) << "Could finalize decryption";
            return false;
        }
        output->write(out.constData(), len);
        const bool flushed = output->flush();
        closeBoth();
        if (!flushed || output->error() != QFileDevice::NoError) {
            qCInfo(lcCse) << "Could not write the decrypted file" << output->errorString();
            return false;
        }
        return true;
    }

} // namespace EncryptionHelper

} // namespace KZM
