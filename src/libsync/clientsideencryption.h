#pragma once

#include "tallowmeresynclib.h"

#include "encryptionhelper.h"
#include "foldermetadata.h"

#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QWeakPointer>

#include <functional>

struct evp_pkey_st;

namespace QKeychain {
class Job;
}

namespace KZM {

class Account;
using AccountPtr = QSharedPointer<Account>;

/**
 * The end-to-end encryption state of one account, held by value inside it: the user's private key, the
 * server-signed certificate with its public key, the mnemonic that protects the private key on the server, and
 * two small per-folder tables for the GUI. It refers back to its account weakly, so that an account and its
 * encryption object never keep each other alive. Key material lives only here and in the keychain. Main thread.
 */
class TALLOWMERESYNC_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
public:
    /**
     * Asks the user for the mnemonic of a private key found on the server: @p prompt is the dialog text.
     * Returns false when the user cancelled; otherwise @p mnemonic holds the entered text (pre-filled with the
     * previous entry after a wrong one).
     */
    using MnemonicPrompt = std::function<bool(const QString &prompt, QString *mnemonic)>;

    ClientSideEncryption();
    ~ClientSideEncryption() override;

    /** Binds the object to the account that holds it; replaces an earlier binding. */
    void setAccount(const AccountPtr &account);
    /** The bound account, or null when none is bound or it is being destroyed. */
    AccountPtr account() const;

    /**
     * Loads or creates the account's keys (keychain first, then the server) and emits initializationFinished()
     * once at the end, whether the keys are ready, the feature is off, the user cancelled or a step failed
     * (then hasPrivateKey() is false and the failure is logged).
     */
    void initialize();
    /** Forgets the key material in memory and deletes the three keychain entries. */
    void forgetSensitiveData();

    bool hasPrivateKey() const { return !_privateKey.isNull(); }
    bool hasPublicKey() const { return !_publicKey.isNull(); }
    bool newMnemonicGenerated() const { return _newMnemonicGenerated; }

    /** PEM text of the private key; null when absent. */
    QByteArray privateKey() const { return _privateKey; }
    QSslKey publicKey() const { return _publicKey; }
    QSslCertificate certificate() const { return _certificate; }

    /** Replaces the mnemonic dialog (a QInputDialog without parent), e.g. for tests; an empty function restores it. */
    void setMnemonicPrompt(MnemonicPrompt prompt);

    // Per-folder tables for the GUI.
    void fetchFolderEncryptedStatus();
    void setFolderEncryptedStatus(const QString &folder, bool status);
    bool isFolderEncrypted(const QString &path) const;
    void setTokenForFolder(const QByteArray &folder, const QByteArray &token);
    QByteArray tokenForFolder(const QByteArray &folder) const;

public Q_SLOTS:
    /** Emits showMnemonic() with the mnemonic as held (empty when none). */
    void slotRequestMnemonic();

Q_SIGNALS:
    void initializationFinished();
    void mnemonicGenerated(const QString &mnemonic);
    void showMnemonic(const QString &mnemonic);

private Q_SLOTS:
    void publicKeyFetched(QKeychain::Job *incoming);
    void privateKeyFetched(QKeychain::Job *incoming);
    void mnemonicKeyFetched(QKeychain::Job *incoming);
    void folderEncryptedStatusFetched(const QMap<QString, bool> &values);
    void folderEncryptedStatusError(int error);

private:
    Q_DISABLE_COPY(ClientSideEncryption)

    void fetchFromKeyChain();
    void getPublicKeyFromServer();
    void getPrivateKeyFromServer();
    void generateKeyPair();
    void generateCSR(evp_pkey_st *keyPair);
    void encryptPrivateKey();
    void decryptPrivateKey(const QByteArray &key);
    void writePrivateKey();
    void writeCertificate();
    void writeMnemonic();

    void readKeychainEntry(const QString &suffix, void (ClientSideEncryption::*next)(QKeychain::Job *));
    void writeKeychainEntry(const QString &suffix, const QByteArray &binary, const QString &text, const char *done);
    QString keychainKey(const QString &suffix) const;
    void dropKeyMaterial();
    void setCertificateFromPem(const QByteArray &pem);
    bool certificateMatchesPrivateKey() const;
    void finishWithError(const char *why);
    QString defaultMnemonicPrompt(const QString &prompt, const QString &previous, bool *ok) const;

    QWeakPointer<Account> _account;
    QMap<QByteArray, QByteArray> _folder2token;
    QMap<QString, bool> _folder2encryptedStatus;
    QByteArray _privateKey;
    QSslKey _publicKey;
    QSslCertificate _certificate;
    QString _mnemonic;
    bool _newMnemonicGenerated = false;
    MnemonicPrompt _mnemonicPrompt;
};

} // namespace KZM
