#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "configfile.h"
#include "e2etest.h"
#include "networkjobs.h"
#include "propagateuploadencrypted.h"
#include "syncrun.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// Whole encrypted sync runs against the development server: an account sets up its keys with the server, a
// folder is marked encrypted, one device uploads into it and another device of the same user, unlocking the
// key with the mnemonic, downloads; names and contents on the server are encrypted, local copies plain.
class TestEncryptedSync : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;
    QTemporaryDir _config;
    AccountPtr _first;
    AccountPtr _second;
    QString _mnemonic;
    QByteArray _folderId;

    AccountPtr newAccount()
    {
        AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        account->setId(QUuid::createUuid().toString(QUuid::WithoutBraces));
        account->setDavUser(_server->user());
        enableE2e(account);
        return account;
    }

    bool initialize(const AccountPtr &account)
    {
        QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
        account->e2e()->initialize();
        return finished.wait(60000) && finished.count() == 1;
    }

    QByteArray metadataReply()
    {
        auto job = new GetMetadataApiJob(_first, _folderId);
        QSignalSpy json(job, &GetMetadataApiJob::jsonReceived);
        runToEnd(job);
        return json.isEmpty() ? QByteArray() : json.first().first().toJsonDocument().toJson(QJsonDocument::Compact);
    }

    QByteArray lock(const QByteArray &id)
    {
        auto job = new LockEncryptFolderApiJob(_first, id);
        QSignalSpy ok(job, &LockEncryptFolderApiJob::success);
        runToEnd(job);
        return ok.isEmpty() ? QByteArray() : ok.first().at(1).toByteArray();
    }

    bool unlock(const QByteArray &id, const QByteArray &token)
    {
        auto job = new UnlockEncryptFolderApiJob(_first, id, token);
        QSignalSpy ok(job, &UnlockEncryptFolderApiJob::success);
        runToEnd(job);
        return ok.count() == 1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_config.path()));
        PropagateUploadEncrypted::lockFailureDelayMs = 50;
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        QVERIFY(_server->mergeCapabilities(QJsonObject{
            {QStringLiteral("end-to-end-encryption"), QJsonObject{{QStringLiteral("enabled"), true}}}}));
    }

    void testKeySetUp()
    {
        // The first device: no keys anywhere, so it makes them, has the server sign, stores the protected key.
        _first = newAccount();
        QSignalSpy generated(_first->e2e(), &ClientSideEncryption::mnemonicGenerated);
        QVERIFY(initialize(_first));
        QVERIFY(_first->e2e()->hasPrivateKey());
        QVERIFY(_first->e2e()->hasPublicKey());
        QCOMPARE(generated.count(), 1);
        _mnemonic = generated.first().first().toString();
        QCOMPARE(_mnemonic.split(QLatin1Char(' ')).size(), 12);
        QVERIFY(_first->e2e()->newMnemonicGenerated());
        QCOMPARE(_first->e2e()->certificate().subjectInfo(QSslCertificate::CommonName).value(0), _server->user());
        QCOMPARE(readKeychain(e2eKeychainKey(_first, QStringLiteral("_e2e-mnemonic")), true), _mnemonic.toUtf8());
        QCOMPARE(readKeychain(e2eKeychainKey(_first, QStringLiteral("_e2e-private"))), _first->e2e()->privateKey());

        // A second device of the same user: the key comes from the server, unlocked with the mnemonic typed
        // with other case and extra blanks; a wrong entry first asks again.
        _second = newAccount();
        QStringList entries = {QStringLiteral("wrong words"), QStringLiteral("  ") + _mnemonic.toUpper() + QStringLiteral(" ")};
        int asked = 0;
        _second->e2e()->setMnemonicPrompt([&](const QString &prompt, QString *mnemonic) {
            ++asked;
            if (!prompt.contains(_server->user()) || entries.isEmpty())
                return false;
            *mnemonic = entries.takeFirst();
            return true;
        });
        QVERIFY(initialize(_second));
        QCOMPARE(asked, 2);
        QCOMPARE(_second->e2e()->privateKey(), _first->e2e()->privateKey());
        QCOMPARE(_second->e2e()->certificate(), _first->e2e()->certificate());

        // Cancelling leaves no key and still ends the set-up.
        AccountPtr third = newAccount();
        third->e2e()->setMnemonicPrompt([](const QString &, QString *) { return false; });
        QVERIFY(initialize(third));
        QVERIFY(!third->e2e()->hasPrivateKey());

        // Forgetting clears memory and the keychain.
        third->e2e()->forgetSensitiveData();
        QVERIFY(!third->e2e()->hasPublicKey());
    }

    void testEncryptFolder()
    {
        QVERIFY(_first);
        QCOMPARE(davRequest(_first, "MKCOL", QStringLiteral("Vault")), 201);
        auto ls = new LsColJob(_first, QStringLiteral("Vault"));
        ls->setProperties({"resourcetype", QByteArray(kzNamespaceUri) + ":fileid"});
        QSignalSpy listed(ls, &LsColJob::directoryListingSubfolders);
        connect(ls, &LsColJob::directoryListingSubfolders, this,
            [&](const QStringList &items) { _folderId = ls->_folderInfos.value(items.value(0)).fileId; });
        QVERIFY(runToEnd(ls));
        QVERIFY(!_folderId.isEmpty());

        auto flag = new SetEncryptionFlagApiJob(_first, _folderId);
        QSignalSpy flagged(flag, &SetEncryptionFlagApiJob::success);
        QVERIFY(runToEnd(flag));
        QCOMPARE(flagged.count(), 1);
        const QByteArray token = lock(_folderId);
        QVERIFY(!token.isEmpty());
        auto store = new StoreMetaDataApiJob(_first, _folderId, FolderMetadata(_first).encryptedMetadata());
        QSignalSpy stored(store, &StoreMetaDataApiJob::success);
        QVERIFY(runToEnd(store));
        QCOMPARE(stored.count(), 1);
        QVERIFY(unlock(_folderId, token));

        auto status = new GetFolderEncryptStatusJob(_first, QString());
        QMap<QString, bool> map;
        connect(status, &GetFolderEncryptStatusJob::encryptStatusReceived, this,
            [&](const QMap<QString, bool> &values) { map = values; });
        QVERIFY(runToEnd(status));
        QCOMPARE(map.value(QStringLiteral("Vault/")), true);
    }

    void testUploadThenDownload()
    {
        QVERIFY(!_folderId.isEmpty());
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
        SyncFolder a(_first, QStringLiteral("Vault"));
        const QMap<QString, QByteArray> files = {{QStringLiteral("a.txt"), "first file"},
            {QStringLiteral("Bericht über alles.txt"), QByteArray(200000, 'x')}, {QStringLiteral("empty"), QByteArray()}};
        for (auto it = files.begin(); it != files.end(); ++it) {
            QVERIFY(a.write(it.key(), it.value()));
            QVERIFY(setModtime(a.local(it.key()), old));
        }
        SyncRun run = a.run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));

        // On the server: only random names, no plain content.
        const Tree server = readTree(_server->userFilePath(_server->user(), QStringLiteral("Vault")));
        QCOMPARE(server.size(), files.size());
        for (auto it = server.begin(); it != server.end(); ++it) {
            QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(it.key()).hasMatch(), qPrintable(it.key()));
            QVERIFY(!it.value().content.contains("first file"));
            QVERIFY(!it.value().content.contains(QByteArray(100, 'x')));
        }
        const FolderMetadata metadata(_first, metadataReply(), 200);
        QCOMPARE(metadata.files().size(), files.size());
        // No lock is left behind (the last unlock may still be on its way). The lock is asked for only until
        // it is granted: a retry macro evaluates its expression more than once.
        QByteArray token;
        QTRY_VERIFY_WITH_TIMEOUT(!token.isEmpty() || !(token = lock(_folderId)).isEmpty(), 10000);
        QVERIFY(unlock(_folderId, token));

        // A second run has nothing to do: the random names are known as the plain ones.
        run = a.run(true);
        QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));

        // The other device downloads the plain files.
        SyncFolder b(_second, QStringLiteral("Vault"));
        run = b.run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        Tree local = readTree(b.localPath);
        local.remove(QStringLiteral("journal.db"));
        for (auto it = files.begin(); it != files.end(); ++it)
            QCOMPARE(local.value(it.key()).content, it.value());
        QCOMPARE(local.size(), files.size());
        run = b.run(true);
        QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));

        // A change on the first device reaches the second under the same names.
        QVERIFY(a.write(QStringLiteral("a.txt"), "changed"));
        QVERIFY(setModtime(a.local(QStringLiteral("a.txt")), old + 10));
        QVERIFY(a.run(true).success);
        QCOMPARE(readTree(_server->userFilePath(_server->user(), QStringLiteral("Vault"))).size(), files.size());
        run = b.run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QCOMPARE(readFile(b.local(QStringLiteral("a.txt"))), QByteArray("changed"));

        // A deletion removes the file and its metadata entry on the server, then on the other device.
        QVERIFY(QFile::remove(a.local(QStringLiteral("empty"))));
        run = a.run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        QCOMPARE(readTree(_server->userFilePath(_server->user(), QStringLiteral("Vault"))).size(), files.size() - 1);
        QCOMPARE(FolderMetadata(_first, metadataReply(), 200).files().size(), files.size() - 1);
        QVERIFY(b.run(true).success);
        QVERIFY(!QFile::exists(b.local(QStringLiteral("empty"))));
    }

    void testHostileMetadataName()
    {
        // An entry whose plain name would leave the folder fails its item and writes nothing.
        QVERIFY(!_folderId.isEmpty());
        const QString name = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("Vault/") + name, QByteArray(40, 'z')));
        FolderMetadata metadata(_first, metadataReply(), 200);
        EncryptedFile entry;
        entry.encryptedFilename = name;
        entry.filename = QStringLiteral("../escaped.txt");
        entry.encryptionKey = EncryptionHelper::generateRandom(16);
        entry.initializationVector = EncryptionHelper::generateRandom(16);
        metadata.addEncryptedFile(entry);
        QByteArray token;
        QTRY_VERIFY_WITH_TIMEOUT(!token.isEmpty() || !(token = lock(_folderId)).isEmpty(), 10000);
        auto update = new UpdateMetadataApiJob(_first, _folderId, metadata.encryptedMetadata(), token);
        QSignalSpy updated(update, &UpdateMetadataApiJob::success);
        QVERIFY(runToEnd(update));
        QCOMPARE(updated.count(), 1);
        QVERIFY(unlock(_folderId, token));

        SyncFolder c(_second, QStringLiteral("Vault"));
        const SyncRun run = c.run(true);
        QVERIFY(!run.success || run.completedItem(name));
        const SyncFileItemPtr item = run.completedItem(name);
        QVERIFY2(item, qPrintable(run.describe()));
        QVERIFY(item->status != SyncFileItem::Success);
        QVERIFY(!QFile::exists(QDir(c.localPath).absoluteFilePath(QStringLiteral("../escaped.txt"))));
        QVERIFY(!QFile::exists(c.local(QStringLiteral("escaped.txt"))));
    }
};

QTEST_GUILESS_MAIN(TestEncryptedSync)
#include "testencryptedsync.moc"
