/*
 * Sets up end-to-end encryption for tests through the real system keychain. makeTestKeys() has
 * openssl produce a key pair, and loadE2eKeys() stores it with the mnemonic under names built by
 * e2eKeychainKey(), then starts the account's own set-up on those entries. The keychain helpers
 * wait in a nested event loop with a 30 s limit, so they need a running application object.
 */
#include "e2etest.h"

#include "abstractcredentials.h"
#include "clientsideencryption.h"
#include "theme.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <qt5keychain/keychain.h>

namespace KZM {
namespace Test {

TestKeys makeTestKeys(const QString &commonName)
{
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    // "-nodes" leaves the private key without a passphrase. Both files lie in the temporary
    // folder, which is removed on return, so their contents are handed back rather than their
    // paths.
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
        QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
        QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName});
    // waitForFinished() is also false when openssl could not be started. The empty TestKeys then
    // fails isValid().
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return TestKeys();
    QFile k(key), c(cert);
    if (!k.open(QIODevice::ReadOnly) || !c.open(QIODevice::ReadOnly))
        return TestKeys();
    return TestKeys{k.readAll(), c.readAll()};
}

QString e2eKeychainKey(const AccountPtr &account, const QString &suffix)
{
    // The suffix extends the user name, not the finished key: user "u1" with "_e2e-private" is
    // passed on as user "u1_e2e-private".
    return AbstractCredentials::keychainKey(account->url().toString(), account->credentials()->user() + suffix,
        account->id());
}

namespace {
    bool runKeychainJob(QKeychain::Job *job)
    {
        QSignalSpy finished(job, &QKeychain::Job::finished);
        job->start();
        if (!finished.wait(30000))
            return false;
        return job->error() == QKeychain::NoError;
    }
} // namespace

bool writeKeychain(const QString &key, const QByteArray &binary, const QString &text)
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    // A null text selects the binary form; an empty but non-null text is still written as text.
    if (text.isNull())
        job->setBinaryData(binary);
    else
        job->setTextData(text);
    return runKeychainJob(job);
}

QByteArray readKeychain(const QString &key, bool text)
{
    QKeychain::ReadPasswordJob job(Theme::instance()->appName());
    // The job lives on the stack, so the library must not delete it when it finishes.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    QSignalSpy finished(&job, &QKeychain::Job::finished);
    job.start();
    if (!finished.wait(30000) || job.error() != QKeychain::NoError)
        return QByteArray();
    return text ? job.textData().toUtf8() : job.binaryData();
}

bool deleteKeychain(const QString &key)
{
    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    QSignalSpy finished(job, &QKeychain::Job::finished);
    job->start();
    // The job's error is not consulted: true means that the job ended in time, whether or not
    // there was an entry to delete.
    return finished.wait(30000);
}

void enableE2e(const AccountPtr &account)
{
    QVariantMap caps;
    caps.insert(QStringLiteral("end-to-end-encryption"), QVariantMap{{QStringLiteral("enabled"), true}});
    account->setCapabilities(caps);
}

bool loadE2eKeys(const AccountPtr &account, const TestKeys &keys, const QString &mnemonic)
{
    enableE2e(account);
    // All three entries must be in place before initialize() runs; the first failed write ends the
    // attempt.
    if (!writeKeychain(e2eKeychainKey(account, QStringLiteral("_e2e-certificate")), keys.certificatePem)
        || !writeKeychain(e2eKeychainKey(account, QStringLiteral("_e2e-private")), keys.privateKeyPem)
        || !writeKeychain(e2eKeychainKey(account, QStringLiteral("_e2e-mnemonic")), QByteArray(), mnemonic)) {
        return false;
    }
    QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
    account->e2e()->initialize();
    if (!finished.wait(30000))
        return false;
    return account->e2e()->hasPrivateKey() && account->e2e()->hasPublicKey();
}

} // namespace Test
} // namespace KZM
