#pragma once

#include "account.h"

#include <QByteArray>
#include <QString>

namespace KZM {
namespace Test {

    /** An RSA key pair with a self-signed certificate, made by the openssl program. */
    struct TestKeys
    {
        QByteArray privateKeyPem;
        QByteArray certificatePem;
        bool isValid() const { return !privateKeyPem.isEmpty() && !certificatePem.isEmpty(); }
    };
    TestKeys makeTestKeys(const QString &commonName);

    /** The keychain key of one of the account's end-to-end entries (suffix such as "_e2e-private"). */
    QString e2eKeychainKey(const AccountPtr &account, const QString &suffix);
    /** Writes (or with null data deletes) one keychain entry of the project's service; false on failure. */
    bool writeKeychain(const QString &key, const QByteArray &binary, const QString &text = QString());
    /** Reads one keychain entry; null when it is absent. */
    QByteArray readKeychain(const QString &key, bool text = false);
    bool deleteKeychain(const QString &key);

    /**
     * Gives @p account (its capabilities are switched to offer encryption) the keys through the real keychain:
     * writes the three entries and runs the set-up, which then finds everything there. True when the account
     * ends up with both keys.
     */
    bool loadE2eKeys(const AccountPtr &account, const TestKeys &keys, const QString &mnemonic = QStringLiteral("a b c"));

    /** Switches the account's capabilities to offer end-to-end encryption. */
    void enableE2e(const AccountPtr &account);

} // namespace Test
} // namespace KZM
