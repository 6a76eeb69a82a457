/*
 * Sets up the user's end-to-end key material and keeps per-folder encryption flags and tokens in
 * memory. initialize() starts a chain of asynchronous steps: certificate, private key and mnemonic
 * are read from the keychain, and if one is missing the chain turns to the server. There it either
 * fetches the protected private key and asks for the passphrase, or, when no public key exists,
 * makes a new pair, has it signed and uploads it. The steps pass their results on through
 * _certificate, _publicKey, _privateKey and _mnemonic. Success and failure both end in
 * initializationFinished().
 */
#include "clientsideencryption.h"

#include "abstractcredentials.h"
#include "account.h"
#include "capabilities.h"
#include "clientsideencryptionjobs.h"
#include "jsonapijob.h"
#include "theme.h"
#include "utility.h"

#include <QApplication>
#include <QInputDialog>
#include <QJsonObject>
#include <QLineEdit>

#include <qt5keychain/keychain.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace KZM {

namespace {

    // These suffixes are part of the keychain entry names. Changing one makes entries that are
    // already stored impossible to find.
    const char certificateSuffix[] = "_e2e-certificate";
    const char privateKeySuffix[] = "_e2e-private";
    const char mnemonicSuffix[] = "_e2e-mnemonic";
    // Stands between the protected private key and its salt in the text kept on the server;
    // decryptPrivateKey() splits the text there.
    const QByteArray separator = QByteArrayLiteral("fA==");

    // Fixed subject entries of the certificate request; the server only looks at the common name.
    const char csrCountry[] = "GB";
    const char csrState[] = "Cambridgeshire";
    const char csrLocality[] = "Ely";
    const char csrOrganisation[] = "Corbelle";

    // Drains a memory BIO into a byte array. Nothing pending and a short read both give an empty
    // array; the BIO still belongs to the caller.
    QByteArray bioContents(BIO *bio)
    {
        QByteArray data(Utility::convertSizeToInt(static_cast<qint64>(BIO_ctrl_pending(bio))), '\0');
        if (!data.isEmpty() && BIO_read(bio, data.data(), data.size()) != data.size())
            return QByteArray();
        return data;
    }

    // The payload sits under "ocs" and "data". When a level is missing the result is an empty
    // object, so callers read empty texts instead of having to check each step.
    QJsonObject ocsData(const QJsonDocument &json)
    {
        return json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
    }

    // Mnemonic text as the user typed it -> the passphrase: blanks dropped, lower case.
    QString passphraseOf(const QString &mnemonic)
    {
        // "Apple Tree" becomes "appletree". The result must equal the passphrase that
        // encryptPrivateKey() builds from the word list, or the derived key differs. Only the
        // plain blank is dropped; a tab or line break stays in.
        return mnemonic.split(QLatin1Char(' ')).join(QString()).toLower();
    }

} // namespace

ClientSideEncryption::ClientSideEncryption() = default;

ClientSideEncryption::~ClientSideEncryption() = default;

void ClientSideEncryption::setAccount(const AccountPtr &account)
{
    _account = account;
}

AccountPtr ClientSideEncryption::account() const
{
    // The account is held weakly, so this gives null once it is gone. The asynchronous steps ask
    // again instead of relying on an earlier result.
    return _account.toStrongRef();
}

void ClientSideEncryption::setMnemonicPrompt(MnemonicPrompt prompt)
{
    // When set, the callback replaces the dialog in decryptPrivateKey(). It gets the prompt and a
    // text to fill in, and returns false to cancel.
    _mnemonicPrompt = std::move(prompt);
}

// ---- the set-up chain --------------------------------------------------------------------------------------

void ClientSideEncryption::initialize()
{
    qCInfo(lcCse) << "Initializing";
    const AccountPtr acc = account();
    if (!acc || !acc->capabilities().clientSideEncryptionAvaliable()) {
        qCInfo(lcCse) << "No Client side encryption avaliable on server.";
        // Emitted before initialize() returns, so receivers have to be connected before the call.
        emit initializationFinished();
        return;
    }
    fetchFromKeyChain();
}

QString ClientSideEncryption::keychainKey(const QString &suffix) const
{
    const AccountPtr acc = account();
    if (!acc)
        return QString();
    // URL, user, suffix and account id all go into the key. Reading, writing and deleting an entry
    // must therefore happen with the same values, or they address different entries.
    const QString user = acc->credentials() ? acc->credentials()->user() : QString();
    return AbstractCredentials::keychainKey(acc->url().toString(), user + suffix, acc->id());
}

void ClientSideEncryption::readKeychainEntry(const QString &suffix, void (ClientSideEncryption::*next)(QKeychain::Job *))
{
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    // Without a working keychain the job fails instead of falling back to plain-text storage.
    job->setInsecureFallback(false);
    job->setKey(keychainKey(suffix));
    // The next step runs on failure as well as on success, so each one has to check error() before
    // it uses the data.
    connect(job, &QKeychain::Job::finished, this, next);
    job->start();
}

// Stores one entry, as text when text is not null and as binary data otherwise. The reading step
// must use the matching accessor. A failure is only logged and does not stop the set-up. The
// pointer done is used after this method has returned, so it must point to a string literal.
void ClientSideEncryption::writeKeychainEntry(const QString &suffix, const QByteArray &binary, const QString &text,
    const char *done)
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(keychainKey(suffix));
    if (text.isNull())
        job->setBinaryData(binary);
    else
        job->setTextData(text);
    connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError)
            qCWarning(lcCse) << done << "failed:" << incoming->errorString();
        else
            qCInfo(lcCse) << done;
    });
    job->start();
}

void ClientSideEncryption::fetchFromKeyChain()
{
    readKeychainEntry(QLatin1String(certificateSuffix), &ClientSideEncryption::publicKeyFetched);
}

void ClientSideEncryption::setCertificateFromPem(const QByteArray &pem)
{
    _certificate = QSslCertificate(pem, QSsl::Pem);
    // A PEM text that does not parse gives a null certificate; the public key is cleared with it,
    // so that the two always belong together.
    _publicKey = _certificate.isNull() ? QSslKey() : _certificate.publicKey();
}

// The entry read here holds the certificate, from which the public key is taken. A missing, empty
// or unreadable entry sends the chain to the server.
void ClientSideEncryption::publicKeyFetched(QKeychain::Job *incoming)
{
    auto job = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (job->error() == QKeychain::NoError && !job->binaryData().isEmpty()) {
        setCertificateFromPem(job->binaryData());
        if (!_certificate.isNull()) {
            qCInfo(lcCse) << "Public key fetched from keychain";
            readKeychainEntry(QLatin1String(privateKeySuffix), &ClientSideEncryption::privateKeyFetched);
            return;
        }
    }
    getPublicKeyFromServer();
}

void ClientSideEncryption::privateKeyFetched(QKeychain::Job *incoming)
{
    auto job = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (job->error() == QKeychain::NoError && !job->binaryData().isEmpty()) {
        _privateKey = job->binaryData();
        qCInfo(lcCse) << "Private key fetched from keychain";
        readKeychainEntry(QLatin1String(mnemonicSuffix), &ClientSideEncryption::mnemonicKeyFetched);
        return;
    }
    // The three entries are of use only as a complete set, so the certificate already loaded is
    // dropped before the server is asked.
    _certificate = QSslCertificate();
    _publicKey = QSslKey();
    getPublicKeyFromServer();
}

void ClientSideEncryption::mnemonicKeyFetched(QKeychain::Job *incoming)
{
    auto job = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    // Read as text, as writeMnemonic() stored it. An empty mnemonic counts as missing, and the
    // set-up starts over with the server.
    if (job->error() == QKeychain::NoError && !job->textData().isEmpty()) {
        _mnemonic = job->textData();
        qCInfo(lcCse) << "Mnemonic key fetched from keychain";
        emit initializationFinished();
        return;
    }
    dropKeyMaterial();
    getPublicKeyFromServer();
}

// Leaves the mnemonic alone; finishWithError() and forgetSensitiveData() clear it themselves.
void ClientSideEncryption::dropKeyMaterial()
{
    _certificate = QSslCertificate();
    _publicKey = QSslKey();
    _privateKey = QByteArray();
}

// The common end of the failing steps. The signal carries no result, so receivers can tell a
// failure only from the missing keys. Callers return right after it, since going on would emit the
// signal twice.
void ClientSideEncryption::finishWithError(const char *why)
{
    qCWarning(lcCse) << "End-to-end encryption set-up failed:" << why;
    // Half-made key material must not be used for any folder.
    dropKeyMaterial();
    _mnemonic.clear();
    emit initializationFinished();
}

// The jobs have no parent: each holds the account, so the last reference to it may go with a job, and the
// account's encryption object must not then delete the job that is being destroyed.
void ClientSideEncryption::getPublicKeyFromServer()
{
    qCInfo(lcCse) << "Retrieving public key from server";
    const AccountPtr acc = account();
    if (!acc)
        return;
    auto job = new JsonApiJob(acc, baseUrl() + QLatin1String("public-key"));
    job->setMaxReplySize(maxOcsSettingsBytes);
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &doc, int retCode) {
        // Only a 404 leads to a new key pair. Any other error ends the set-up, because the account
        // may well have a key that cannot be reached just now.
        if (retCode == 404) {
            qCInfo(lcCse) << "No public key on the server";
            generateKeyPair();
        } else if (retCode == 200) {
            const AccountPtr acc = account();
            // The reply holds a map from user to certificate. Without an entry for this user the
            // PEM text is empty and the certificate null, which certificateMatchesPrivateKey()
            // refuses later on.
            const QString pem = ocsData(doc)
                                    .value(QLatin1String("public-keys"))
                                    .toObject()
                                    .value(acc ? acc->davUser() : QString())
                                    .toString();
            setCertificateFromPem(pem.toUtf8());
            qCInfo(lcCse) << "Found Public key, requesting Private Key.";
            getPrivateKeyFromServer();
        } else {
            qCInfo(lcCse) << "Error while requesting public key: " << retCode;
            finishWithError("the server did not hand out the public key");
        }
    });
    job->start();
}

void ClientSideEncryption::getPrivateKeyFromServer()
{
    qCInfo(lcCse) << "Retrieving private key from server";
    const AccountPtr acc = account();
    if (!acc)
        return;
    auto job = new JsonApiJob(acc, baseUrl() + QLatin1String("private-key"));
    job->setMaxReplySize(maxOcsSettingsBytes);
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &doc, int retCode) {
        if (retCode == 200) {
            const QString key = ocsData(doc).value(QLatin1String("private-key")).toString();
            qCInfo(lcCse) << "Found private key, lets decrypt it!";
            decryptPrivateKey(key.toUtf8());
        } else if (retCode == 404) {
            // A 404 does not start a new pair here: a public key is already on the server, and a
            // fresh private key would not fit it.
            qCInfo(lcCse) << "No private key on the server: setup is incomplete.";
            finishWithError("the server has a public key but no private key");
        } else {
            qCInfo(lcCse) << "Error while requesting private key: " << retCode;
            finishWithError("the server did not hand out the private key");
        }
    });
    job->start();
}

// ---- a new key pair ----------------------------------------------------------------------------------------

void ClientSideEncryption::generateKeyPair()
{
    // Makes a 2048-bit RSA pair, keeps the private half as PEM in _privateKey and hands the pair
    // on to generateCSR(). Nothing reaches the keychain yet; that waits until the server has
    // accepted the key.
    qCInfo(lcCse) << "No public key, generating a pair.";
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) < 1) {
        EVP_PKEY_CTX_free(ctx);
        // OpenSSL keeps its errors in a queue per thread. Entries left behind could be taken by
        // later users of the library on this thread for failures of their own.
        ERR_clear_error();
        qCInfo(lcCse) << "Couldn't initialize the key generator";
        return finishWithError("no key generator");
    }
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) < 1) {
        EVP_PKEY_CTX_free(ctx);
        ERR_clear_error();
        qCInfo(lcCse) << "Couldn't initialize the key generator bits";
        return finishWithError("no key generator");
    }
    EVP_PKEY *keyPair = nullptr;
    if (EVP_PKEY_generate(ctx, &keyPair) < 1) {
        EVP_PKEY_CTX_free(ctx);
        ERR_clear_error();
        qCInfo(lcCse) << "Could not generate the key";
        return finishWithError("no key pair");
    }
    EVP_PKEY_CTX_free(ctx);
    qCInfo(lcCse) << "Key correctly generated";
    qCInfo(lcCse) << "Storing keys locally";

    BIO *privKey = BIO_new(BIO_s_mem());
    // Written without cipher or passphrase. The protection for the server is added later, in
    // encryptPrivateKey().
    if (!privKey || PEM_write_bio_PrivateKey(privKey, keyPair, nullptr, nullptr, 0, nullptr, nullptr) < 1) {
        BIO_free_all(privKey);
        EVP_PKEY_free(keyPair);
        ERR_clear_error();
        qCInfo(lcCse) << "Could not read private key from bio.";
        return finishWithError("the private key could not be written");
    }
    // Has to be copied out before the BIO is freed, since the BIO owns the bytes.
    _privateKey = bioContents(privKey);
    BIO_free_all(privKey);

    qCInfo(lcCse) << "Keys generated correctly, sending to server.";
    // Ownership of keyPair moves along: generateCSR() frees it on each of its paths, so it must
    // not be touched here afterwards.
    generateCSR(keyPair);
}

// Builds a certificate request for the key pair, has the server sign it and checks the returned
// certificate against _privateKey. Takes ownership of keyPair. Only a matching certificate lets
// the chain go on to encryptPrivateKey().
void ClientSideEncryption::generateCSR(EVP_PKEY *keyPair)
{
    const AccountPtr acc = account();
    const QByteArray cnArray = acc ? acc->davUser().toLocal8Bit() : QByteArray();
    qCInfo(lcCse) << "Getting the following array for the account Id" << cnArray;

    struct Entry
    {
        const char *field;
        QByteArray value;
    };
    const Entry entries[] = {{"C", csrCountry}, {"ST", csrState}, {"L", csrLocality}, {"O", csrOrganisation},
        {"CN", cnArray}};

    X509_REQ *req = X509_REQ_new();
    // Every way out after this point must call this exactly once. It also works when req is null,
    // as the free functions accept that.
    auto release = [&] {
        X509_REQ_free(req);
        EVP_PKEY_free(keyPair);
        ERR_clear_error();
    };
    // 0 is the only version a certificate request has (PKCS#10 "v1").
    if (!req || !X509_REQ_set_version(req, 0)) {
        release();
        return finishWithError("no certificate request");
    }
    // Points into req and is freed with it, so it needs no release of its own.
    X509_NAME *subject = X509_REQ_get_subject_name(req);
    for (const Entry &e : entries) {
        // The first -1 lets OpenSSL measure the zero-terminated value; the last two arguments
        // append the entry at the end, so the subject keeps the order of the table.
        if (X509_NAME_add_entry_by_txt(subject, e.field, MBSTRING_ASC,
                reinterpret_cast<const unsigned char *>(e.value.constData()), -1, -1, 0)
            != 1) {
            qCInfo(lcCse) << "Error Generating the Certificate while adding" << e.field << e.value;
            release();
            return finishWithError("the certificate request could not be made");
        }
    }
    // Must come before signing, because the signature covers the public key and the subject. The
    // request keeps its own hold on the key, so release() may still free keyPair.
    if (X509_REQ_set_pubkey(req, keyPair) != 1) {
        qCInfo(lcCse) << "Error setting the public key on the csr";
        release();
        return finishWithError("the certificate request could not be made");
    }
    // Returns the length of the signature, not 1: for a 2048-bit RSA key that is 256 bytes.
    // Success is therefore any value above 0.
    if (X509_REQ_sign(req, keyPair, EVP_sha1()) <= 0) {
        qCInfo(lcCse) << "Error signing the csr with the private key";
        release();
        return finishWithError("the certificate request could not be signed");
    }
    BIO *out = BIO_new(BIO_s_mem());
    if (!out || PEM_write_bio_X509_REQ(out, req) != 1) {
        BIO_free_all(out);
        release();
        return finishWithError("the certificate request could not be encoded");
    }
    const QByteArray output = bioContents(out);
    BIO_free_all(out);
    release();

    qCInfo(lcCse) << "Returning the certificate";
    qCInfo(lcCse) << output;

    auto job = new SignPublicKeyApiJob(acc, baseUrl() + QLatin1String("public-key"));
    job->setCsr(output);
    connect(job, &SignPublicKeyApiJob::jsonReceived, this, [this](const QJsonDocument &json, int retCode) {
        if (retCode == 200) {
            // Here the reply holds one certificate under "public-key", unlike the map
            // "public-keys" read in getPublicKeyFromServer().
            const QString cert = ocsData(json).value(QLatin1String("public-key")).toString();
            setCertificateFromPem(cert.toUtf8());
            // A certificate for another key would have every folder key encrypted for someone else.
            if (!certificateMatchesPrivateKey()) {
                qCInfo(lcCse) << retCode;
                return finishWithError("the signed certificate does not belong to the new key");
            }
            qCInfo(lcCse) << "Certificate saved, Encrypting Private Key.";
            encryptPrivateKey();
        } else {
            finishWithError("the server did not sign the certificate request");
        }
        qCInfo(lcCse) << retCode;
    });
    job->start();
}

// Tells whether the certificate's public key is the other half of _privateKey. Both are parsed
// again from PEM with OpenSSL; a missing or unreadable side counts as no match. Set both members
// before calling this.
bool ClientSideEncryption::certificateMatchesPrivateKey() const
{
    if (_certificate.isNull() || _privateKey.isEmpty())
        return false;
    const QByteArray certPem = _certificate.toPem();
    // The BIO reads straight from the array without copying, so certPem has to outlive it. That is
    // why the PEM text sits in a variable of its own.
    BIO *certBio = BIO_new_mem_buf(certPem.constData(), certPem.size());
    BIO *keyBio = BIO_new_mem_buf(_privateKey.constData(), _privateKey.size());
    X509 *cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    // Borrowed from cert and gone with it: it must not be freed, and the comparison has to come
    // before X509_free().
    EVP_PKEY *certKey = cert ? X509_get0_pubkey(cert) : nullptr;
    // 1 means equal, 0 different, and negative values stand for key types that cannot be compared;
    // hence the test for exactly 1.
    const bool match = key && certKey && EVP_PKEY_eq(certKey, key) == 1;
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free_all(certBio);
    BIO_free_all(keyBio);
    ERR_clear_error();
    return match;
}

// ---- mnemonic and the protected private key ----------------------------------------------------------------

void ClientSideEncryption::encryptPrivateKey()
{
    const QStringList words = WordList::getRandomWords(12);
    // Fewer words would make a weaker passphrase, so the set-up ends instead of going on with a
    // short list.
    if (words.size() != 12)
        return finishWithError("no random words for the mnemonic");
    _mnemonic = words.join(QLatin1Char(' '));
    _newMnemonicGenerated = true;
    // Emitted before the upload, so a receiver may see a mnemonic whose set-up still fails. In
    // that case finishWithError() clears it again.
    emit mnemonicGenerated(_mnemonic);

    const QString passPhrase = words.join(QString()).toLower();
    // A salt whose base64 text ends in "fA==" would be taken for a separator by readers that look for the last.
    QByteArray salt;
    // 40 bytes are 13 groups of three and one byte left over, so their base64 text has 56
    // characters and always ends in "==". An ending equal to the separator can therefore really
    // occur, and a new salt is drawn then. A salt of another size leaves the loop and is turned
    // down below.
    do {
        salt = EncryptionHelper::generateRandom(40);
    } while (salt.size() == 40 && salt.toBase64().endsWith(separator));
    const QByteArray secretKey = EncryptionHelper::generatePassword(passPhrase, salt);
    // Salt and derived key must have their full 40 and 32 bytes; otherwise the text stays empty
    // and nothing is uploaded.
    const QByteArray cryptedText = salt.size() == 40 && secretKey.size() == 32
        ? EncryptionHelper::encryptPrivateKey(secretKey, EncryptionHelper::privateKeyToPem(_privateKey), salt)
        : QByteArray();
    if (cryptedText.isEmpty())
        return finishWithError("the private key could not be protected");

    auto job = new StorePrivateKeyApiJob(account(), baseUrl() + QLatin1String("private-key"));
    job->setPrivateKey(cryptedText);
    connect(job, &StorePrivateKeyApiJob::jsonReceived, this, [this](const QJsonDocument &, int retCode) {
        // The keychain is written only after the server has confirmed. Otherwise the next start
        // would load a private key that the server does not hold.
        if (retCode != 200) {
            qCInfo(lcCse) << "Store private key failed, return code:" << retCode;
            return finishWithError("the server did not store the private key");
        }
        qCInfo(lcCse) << "Private key stored encrypted on server.";
        writePrivateKey();
        writeCertificate();
        writeMnemonic();
        emit initializationFinished();
    });
    job->start();
}

QString ClientSideEncryption::defaultMnemonicPrompt(const QString &prompt, const QString &previous, bool *ok) const
{
    // Widgets need a QApplication. Without one the prompt counts as cancelled, which also keeps
    // the loop in decryptPrivateKey() from asking forever.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        *ok = false;
        return QString();
    }
    QInputDialog dialog;
    dialog.setWindowTitle(tr("Enter E2E passphrase"));
    dialog.setLabelText(prompt);
    // The mnemonic unlocks every encrypted folder: it is not shown while typed.
    dialog.setTextEchoMode(QLineEdit::Password);
    // A rejected entry is put back, so that the user can correct a typing error instead of
    // entering all words again.
    if (!previous.isEmpty())
        dialog.setTextValue(previous);
    *ok = dialog.exec() == QDialog::Accepted;
    return *ok ? dialog.textValue() : QString();
}

// Splits the stored text into protected key and salt, then asks for the passphrase until it
// unlocks the key or the user cancels. On success the complete set is written to the keychain. The
// prompt blocks this call until it is answered.
void ClientSideEncryption::decryptPrivateKey(const QByteArray &key)
{
    const AccountPtr acc = account();
    const int sep = EncryptionHelper::separatorBeforeLastPart(key);
    // A separator at position 0 would leave no protected key before it, so it is turned down like
    // a missing one.
    if (!acc || sep <= 0) {
        _mnemonic.clear();
        _privateKey = QByteArray();
        return finishWithError("the stored private key is malformed");
    }
    // The separator is 4 bytes long: found at position 100, it leaves bytes 0 to 99 as the
    // protected key and the salt from byte 104 on.
    const QByteArray salt = QByteArray::fromBase64(key.mid(sep + separator.size()));
    const QByteArray protectedKey = key.left(sep);

    const QString user = acc->credentials() ? acc->credentials()->user() : QString();
    // arg() fills the lowest numbers first, so the user goes to %2 and the account to %3 although
    // there is no %1. Both are escaped because the label text contains HTML.
    const QString prompt = tr("Please enter your end to end encryption passphrase:<br><br>User: %2<br>Account: %3<br>")
                               .arg(Utility::escape(user), Utility::escape(acc->displayName()));

    QString previous;
    // There is no limit on attempts. The loop is left by cancelling, by a certificate that does
    // not fit, or by success.
    for (;;) {
        QString entered = previous;
        bool ok = false;
        if (_mnemonicPrompt) {
            ok = _mnemonicPrompt(prompt, &entered);
        } else {
            entered = defaultMnemonicPrompt(prompt, previous, &ok);
        }
        if (!ok) {
            // Nothing is written to the keychain after a cancel, and initializationFinished()
            // still follows below.
            _mnemonic.clear();
            _privateKey = QByteArray();
            qCInfo(lcCse) << "Cancelled";
            break;
        }
        previous = entered;
        // Kept as typed, with its blanks and capitals; only the derived passphrase is normalised.
        _mnemonic = entered;
        const QByteArray pass = EncryptionHelper::generatePassword(passphraseOf(entered), salt);
        const QByteArray privateKey = EncryptionHelper::decryptPrivateKey(pass, protectedKey);
        // A wrong passphrase shows either as an empty result or as bytes that are no private key.
        // Both lead to another prompt.
        if (privateKey.isEmpty() || EncryptionHelper::privateKeyToPem(privateKey).isEmpty()) {
            qCInfo(lcCse) << "The passphrase does not unlock the private key";
            continue;
        }
        _privateKey = privateKey;
        // Compares against the member, so _privateKey has to be set first. Another passphrase
        // could not mend a mismatch, so this ends the set-up instead of asking again;
        // finishWithError() emits the signal itself.
        if (!certificateMatchesPrivateKey()) {
            _mnemonic.clear();
            return finishWithError("the server's certificate does not belong to the private key");
        }
        writePrivateKey();
        writeCertificate();
        writeMnemonic();
        break;
    }
    emit initializationFinished();
}

void ClientSideEncryption::writePrivateKey()
{
    writeKeychainEntry(QLatin1String(privateKeySuffix), _privateKey, QString(), "Private key stored in keychain");
}

void ClientSideEncryption::writeCertificate()
{
    // PEM is the form setCertificateFromPem() expects when publicKeyFetched() reads the entry
    // back.
    writeKeychainEntry(QLatin1String(certificateSuffix), _certificate.toPem(), QString(),
        "Certificate stored in keychain");
}

void ClientSideEncryption::writeMnemonic()
{
    // A null text would make writeKeychainEntry() store binary data, so a null mnemonic is turned
    // into an empty, non-null one.
    writeKeychainEntry(QLatin1String(mnemonicSuffix), QByteArray(), _mnemonic.isNull() ? QStringLiteral("") : _mnemonic,
        "Mnemonic stored in keychain");
}

// Clears the keys in memory and removes the three keychain entries. The entry names are built from
// the account, its URL and its user, so call this while those are still in place. The deletions
// run on their own and their results are not looked at.
void ClientSideEncryption::forgetSensitiveData()
{
    dropKeyMaterial();
    _mnemonic = QString();
    for (const char *suffix : {privateKeySuffix, certificateSuffix, mnemonicSuffix}) {
        auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(keychainKey(QLatin1String(suffix)));
        job->start();
    }
}

void ClientSideEncryption::slotRequestMnemonic()
{
    emit showMnemonic(_mnemonic);
}

// ---- per-folder tables -------------------------------------------------------------------------------------

void ClientSideEncryption::fetchFolderEncryptedStatus()
{
    // The answer comes later; until then isFolderEncrypted() goes by the table as it stands.
    const AccountPtr acc = account();
    if (!acc)
        return;
    auto job = new GetFolderEncryptStatusJob(acc, QString());
    connect(job, &GetFolderEncryptStatusJob::encryptStatusReceived, this,
        &ClientSideEncryption::folderEncryptedStatusFetched);
    connect(job, &GetFolderEncryptStatusJob::encryptStatusError, this,
        &ClientSideEncryption::folderEncryptedStatusError);
    job->start();
}

void ClientSideEncryption::folderEncryptedStatusFetched(const QMap<QString, bool> &values)
{
    // Replaces the whole table, so a value set through setFolderEncryptedStatus() in the meantime
    // survives only if the server's answer contains it.
    _folder2encryptedStatus = values;
    qCDebug(lcCse) << "Retrieved correctly the encrypted status of the folders." << values;
}

void ClientSideEncryption::folderEncryptedStatusError(int error)
{
    // The previous table stays in use after a failure.
    qCDebug(lcCse) << "Failed to retrieve the status of the folders." << error;
}

void ClientSideEncryption::setFolderEncryptedStatus(const QString &folder, bool status)
{
    qCDebug(lcCse) << "Setting folder" << folder << "as encrypted" << status;
    // The path is the key exactly as given: "a/b" and "a/b/" are two entries, so it has to be
    // spelled as in later calls of isFolderEncrypted().
    _folder2encryptedStatus[folder] = status;
}

bool ClientSideEncryption::isFolderEncrypted(const QString &path) const
{
    // An unknown folder counts as not encrypted, which is also the answer before the table has
    // been fetched.
    return _folder2encryptedStatus.value(path, false);
}

void ClientSideEncryption::setTokenForFolder(const QByteArray &folder, const QByteArray &token)
{
    // A second token for the same folder replaces the first. Tokens live in memory only.
    _folder2token[folder] = token;
}

QByteArray ClientSideEncryption::tokenForFolder(const QByteArray &folder) const
{
    // Empty when no token was set for the folder.
    return _folder2token.value(folder);
}

} // namespace KZM
