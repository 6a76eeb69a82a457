#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "configfile.h"
#include "checksums.h"
#include "childprocess.h"
#include "e2etest.h"
#include "encryptedfolderlock.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "networkjobs.h"
#include "encryptionhelper.h"
#include "propagateuploadencrypted.h"
#include "syncengine.h"
#include "syncrun.h"
#include "testhelpers.h"
#include "utility.h"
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
// key with the mnemonic, downloads; names and contents on the server are encrypted, local copies plain. The
// folder's server-side lock is back on the server whenever a run, an upload or a lock ends, however it ends.
namespace {

// How a test ends an upload or a lock that is still under way.
enum class Ending { Release, Abort, Destroy };

// One propagator uploading into the encrypted folder, without discovery.
struct Uploader
{
    QTemporaryDir tmp;
    QString local = tmp.path() + QStringLiteral("/sync/");
    SyncJournalDb journal{tmp.path() + QStringLiteral("/journal.db")};
    std::unique_ptr<KestrumPropagator> propagator;

    explicit Uploader(const AccountPtr &account)
    {
        QDir().mkpath(local);
        propagator = std::make_unique<KestrumPropagator>(account, local, QStringLiteral("/Vault/"), &journal);
    }

    // A new file, old enough to be uploaded, as discovery would hand it over.
    SyncFileItemPtr newFile(const QString &name, const QByteArray &content)
    {
        if (!writeFile(local + name, content) || !FileSystem::setModTime(local + name, QDateTime::currentSecsSinceEpoch() - 3600))
            return {};
        auto item = SyncFileItemPtr::create();
        item->file = name;
        item->originalFile = name;
        item->type = ItemTypeFile;
        item->direction = SyncFileItem::Up;
        item->instruction = TRELK_INSTRUCTION_NEW;
        item->size = content.size();
        item->modtime = FileSystem::getModTime(local + name);
        return item;
    }
};

// The other end of a crash test: one sync run of an account whose keys are in the keychain, in this process,
// until the test kills it. Arguments: server URL, user, password, account id, local folder, journal, remote folder.
int syncUntilKilled(const QStringList &args)
{
    if (args.size() != 9)
        return 2;
    QTemporaryDir config;
    ConfigFile::setConfDir(config.path());
    AccountPtr account = Account::create();
    account->setUrl(QUrl(args.at(2)));
    account->setCredentials(new PlainHttpCredentials(args.at(3), args.at(4)));
    account->setServerVersion(QStringLiteral("10.0.0"));
    account->setId(args.at(5));
    account->setDavUser(args.at(3));
    enableE2e(account);
    QEventLoop loop;
    QObject::connect(account->e2e(), &ClientSideEncryption::initializationFinished, &loop, &QEventLoop::quit);
    account->e2e()->initialize();
    loop.exec();
    SyncJournalDb journal(args.at(7));
    SyncEngine engine(account, args.at(6), QLatin1Char('/') + args.at(8) + QLatin1Char('/'), &journal);
    QObject::connect(&engine, &SyncEngine::finished, &loop, &QEventLoop::quit);
    engine.startSync();
    loop.exec();
    return 1; // the run was to be killed before its end
}

} // namespace

Q_DECLARE_METATYPE(Ending)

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

    QByteArray metadataReply(const QByteArray &folderId = QByteArray())
    {
        auto job = new GetMetadataApiJob(_first, folderId.isEmpty() ? _folderId : folderId);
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

    // The folder (by default the test's first one) can be locked right now by another client; the lock is
    // given back at once.
    bool folderIsFree(const QByteArray &folderId = QByteArray())
    {
        const QByteArray id = folderId.isEmpty() ? _folderId : folderId;
        const QByteArray token = lock(id);
        return !token.isEmpty() && unlock(id, token);
    }

    // The lock requests the server answered (of the folder @p folderId only, when given), in order: "POST 200",
    // "DELETE 200", ...
    QStringList lockRequests(const QByteArray &folderId = QByteArray())
    {
        QStringList out;
        const QString lockPath = QLatin1String("/end_to_end_encryption/api/v1/lock/") + QString::fromLatin1(folderId);
        for (const QJsonValue &entry : _server->requestLog()) {
            const QString path = loggedPath(entry);
            if (path.contains(lockPath) && (folderId.isEmpty() || path.section(QLatin1Char('?'), 0, 0).endsWith(lockPath)))
                out << loggedMethod(entry) + QLatin1Char(' ') + QString::number(entry.toObject().value(QStringLiteral("status")).toInt());
        }
        return out;
    }

    // Every lock the server granted was given back, with its token.
    bool locksBalanced(QString *why)
    {
        const QStringList requests = lockRequests();
        *why = requests.join(QLatin1String(", "));
        return requests.count(QStringLiteral("POST 200")) == requests.count(QStringLiteral("DELETE 200"))
            && requests.filter(QStringLiteral("DELETE")).size() == requests.count(QStringLiteral("DELETE 200"));
    }

    static QJsonObject lockFault(const QJsonObject &effect, const QByteArray &method = "POST")
    {
        QJsonObject rule = effect;
        rule.insert(QStringLiteral("method"), QString::fromLatin1(method));
        rule.insert(QStringLiteral("path"), QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/lock/*"));
        return rule;
    }

    bool unlock(const QByteArray &id, const QByteArray &token)
    {
        auto job = new UnlockEncryptFolderApiJob(_first, id, token);
        QSignalSpy ok(job, &UnlockEncryptFolderApiJob::success);
        runToEnd(job);
        return ok.count() == 1;
    }

    // Makes the folder @p name of the user's root, marks it encrypted and gives it its first metadata; its file
    // id, empty on any failure.
    QByteArray encryptFolder(const QString &name)
    {
        if (davRequest(_first, "MKCOL", name) != 201)
            return QByteArray();
        QByteArray id;
        auto ls = new LsColJob(_first, name);
        ls->setProperties({"resourcetype", QByteArray(kzNamespaceUri) + ":fileid"});
        connect(ls, &LsColJob::directoryListingSubfolders, this,
            [&](const QStringList &items) { id = ls->_folderInfos.value(items.value(0)).fileId; });
        if (!runToEnd(ls) || id.isEmpty())
            return QByteArray();
        auto flag = new SetEncryptionFlagApiJob(_first, id);
        QSignalSpy flagged(flag, &SetEncryptionFlagApiJob::success);
        runToEnd(flag);
        const QByteArray token = lock(id);
        if (flagged.count() != 1 || token.isEmpty())
            return QByteArray();
        auto store = new StoreMetaDataApiJob(_first, id, FolderMetadata(_first).encryptedMetadata());
        QSignalSpy stored(store, &StoreMetaDataApiJob::success);
        runToEnd(store);
        return unlock(id, token) && stored.count() == 1 ? id : QByteArray();
    }

    // Changes the local tree of @p folder: "write PATH=CONTENT" (an hour old, folders made as needed), "mkdir
    // PATH", "move FROM>TO" (the target's folder made as needed), "edit PATH=CONTENT" (newer than before), "remove
    // PATH".
    static bool apply(const SyncFolder &folder, const QStringList &actions)
    {
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
        for (const QString &action : actions) {
            const int space = action.indexOf(QLatin1Char(' '));
            const QString verb = action.left(space);
            const QString arg = action.mid(space + 1);
            if (verb == QLatin1String("write") || verb == QLatin1String("edit")) {
                const QString path = arg.section(QLatin1Char('='), 0, 0);
                QDir().mkpath(QFileInfo(folder.local(path)).path());
                if (!folder.write(path, arg.section(QLatin1Char('='), 1).toUtf8())
                    || !setModtime(folder.local(path), verb == QLatin1String("write") ? old : old + 600))
                    return false;
            } else if (verb == QLatin1String("remove")) {
                if (!QFile::remove(folder.local(arg)))
                    return false;
            } else if (verb == QLatin1String("mkdir")) {
                if (!QDir().mkpath(folder.local(arg)))
                    return false;
            } else if (verb == QLatin1String("move")) {
                const QString to = folder.local(arg.section(QLatin1Char('>'), 1));
                QDir().mkpath(QFileInfo(to).path());
                if (!QDir().rename(folder.local(arg.section(QLatin1Char('>'), 0, 0)), to))
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // A name for a server folder of the running test row: @p prefix and the row's name.
    static QString rowFolder(const QString &prefix)
    {
        return prefix + QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("\\W")), QStringLiteral("-"));
    }

    // Makes the server folder @p top (relative to the user's root) holding the encrypted folder @p encrypted; true
    // on success.
    bool makeWithEncryptedFolder(const QString &top, const QString &encrypted)
    {
        return davRequest(_first, "MKCOL", top) == 201 && !encryptFolder(top + QLatin1Char('/') + encrypted).isEmpty();
    }

    // Runs @p folder until a run succeeds with nothing left to do (a few runs at most); the runs go to @p runs.
    static bool settle(SyncFolder &folder, QString *why, QList<SyncRun> *runs = nullptr)
    {
        for (int i = 0; i < 4; ++i) {
            const SyncRun run = folder.run(true);
            if (runs)
                runs->append(run);
            *why += QStringLiteral("run %1:\n%2%3\n").arg(i).arg(run.describe(), run.errors.join(QLatin1Char('\n')));
            for (const SyncFileItemPtr &item : run.completed) {
                if (!item->errorString.isEmpty())
                    *why += item->file + QLatin1String(": ") + item->errorString + QLatin1Char('\n');
            }
            if (run.success && run.work().isEmpty())
                return true;
        }
        return false;
    }

    // Applies @p actions on device @p a, then runs both devices until they have nothing left to do.
    static bool syncOnBoth(SyncFolder &a, SyncFolder &b, const QStringList &actions, QString *why)
    {
        return apply(a, actions) && settle(a, why) && settle(b, why);
    }

    // What went wrong in @p run: each item that did not succeed with its text, then the run's errors.
    static QString failures(const SyncRun &run)
    {
        QString out;
        for (const SyncFileItemPtr &item : run.completed) {
            if (item->status != SyncFileItem::Success)
                out += item->file + QLatin1String(": ") + item->errorString + QLatin1Char('\n');
        }
        return out + run.errors.join(QLatin1Char('\n'));
    }

    // The user's local files below @p folder: path -> content, folders with an empty content.
    static Tree userTree(const SyncFolder &folder)
    {
        return readTree(folder.localPath);
    }

    // What of @p plain (a local tree below the encrypted folder) the server's storage of @p serverFolder shows in
    // plain: any name that is not a random one, any file that holds a plain content. Empty when nothing does.
    QStringList plainLeaks(const QString &serverFolder, const Tree &plain)
    {
        QStringList leaks;
        const QRegularExpression random(QStringLiteral("^[0-9a-f]{32}$"));
        const Tree server = readTree(_server->userFilePath(_server->user(), serverFolder));
        for (auto it = server.begin(); it != server.end(); ++it) {
            for (const QString &part : it.key().split(QLatin1Char('/'))) {
                if (!random.match(part).hasMatch())
                    leaks << QStringLiteral("name %1 in %2").arg(part, it.key());
            }
            for (auto p = plain.begin(); p != plain.end(); ++p) {
                if (p->kind == TreeEntry::File && !p->content.isEmpty() && it->content.contains(p->content))
                    leaks << QStringLiteral("content of %1 in %2").arg(p.key(), it.key());
            }
        }
        return leaks;
    }

    // What of @p secrets (plain paths below some folder, with their contents) the server's storage below
    // @p serverFolder shows in plain: an entry under one of their names, or a file holding one of their contents.
    // Empty when nothing does.
    QStringList plainCopies(const QString &serverFolder, const Tree &secrets)
    {
        QStringList leaks;
        const Tree server = readTree(_server->userFilePath(_server->user(), serverFolder));
        for (auto it = server.begin(); it != server.end(); ++it) {
            const QString name = it.key().section(QLatin1Char('/'), -1);
            for (auto s = secrets.begin(); s != secrets.end(); ++s) {
                if (name == s.key().section(QLatin1Char('/'), -1))
                    leaks << QStringLiteral("name of %1 in %2").arg(s.key(), it.key());
                if (s->kind == TreeEntry::File && !s->content.isEmpty() && it->content.contains(s->content))
                    leaks << QStringLiteral("content of %1 in %2").arg(s.key(), it.key());
            }
        }
        return leaks;
    }

    // The entries of @p tree below @p folder, under their paths there.
    static Tree below(const Tree &tree, const QString &folder)
    {
        Tree out;
        const QString prefix = folder + QLatin1Char('/');
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            if (it.key().startsWith(prefix))
                out.insert(it.key().mid(prefix.size()), it.value());
        }
        return out;
    }

    // Whether the server flags the folder @p path (relative to the user's root) as encrypted.
    // This program as another device that syncs @p folder of @p a until it is killed.
    void startDevice(ChildProcess &device, const SyncFolder &a, const QString &folder)
    {
        device.setProcessChannelMode(QProcess::ForwardedChannels);
        device.useOwnTemporaryDirectory();
        device.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--sync-until-killed"), _server->url().toString(), _server->user(), _server->password(),
                _first->id(), a.localPath, a.journal.databaseFilePath(), folder});
    }

    bool isFlagged(const QString &path)
    {
        auto job = new GetFolderEncryptStatusJob(_first, path);
        bool flagged = false;
        connect(job, &GetFolderEncryptStatusJob::encryptStatusFolderReceived, this,
            [&](const QString &, bool encrypted) { flagged = encrypted; });
        runToEnd(job);
        return flagged;
    }

    // The server folders below @p serverFolder (relative to the user's root) without the encryption flag.
    QStringList unflaggedBelow(const QString &serverFolder)
    {
        QStringList unflagged;
        const Tree server = readTree(_server->userFilePath(_server->user(), serverFolder));
        for (auto it = server.begin(); it != server.end(); ++it) {
            const QString path = serverFolder + QLatin1Char('/') + it.key();
            if (it->kind == TreeEntry::Folder && !isFlagged(path))
                unflagged << path;
        }
        return unflagged;
    }

    // The requests that wrote below the server folder @p serverFolder (relative to the user's root): "PUT path".
    QStringList writesBelow(const QString &serverFolder)
    {
        QStringList writes;
        const QStringList verbs = {"PUT", "MKCOL", "MOVE", "COPY"};
        for (const QJsonValue &entry : _server->requestLog()) {
            const QString path = loggedPath(entry);
            const QString method = loggedMethod(entry);
            if (verbs.contains(method) && path.contains(QLatin1Char('/') + serverFolder + QLatin1Char('/')))
                writes << method + QLatin1Char(' ') + path;
        }
        return writes;
    }

    // Replaces the folder's metadata as a client holding its lock would; true when the server took it.
    bool storeMetadata(const QByteArray &folderId, const FolderMetadata &metadata)
    {
        const QByteArray token = lock(folderId);
        if (token.isEmpty())
            return false;
        auto update = new UpdateMetadataApiJob(_first, folderId, metadata.encryptedMetadata(), token);
        QSignalSpy updated(update, &UpdateMetadataApiJob::success);
        runToEnd(update);
        return unlock(folderId, token) && updated.count() == 1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_config.path()));
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        QVERIFY(_server->mergeCapabilities(QJsonObject{
            {QStringLiteral("end-to-end-encryption"), QJsonObject{{QStringLiteral("enabled"), true}}}}));
    }

    void init()
    {
        // Uploads into the folder ask again quickly while another one holds it.
        EncryptedFolderLock::defaultTiming = EncryptedFolderLock::Timing();
        EncryptedFolderLock::defaultTiming.retryIntervalMs = 20;
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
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

    void testLargeKeyAnswers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("public key") << "public-key";
        QTest::newRow("private key") << "private-key";
    }

    // A valid answer of 16 MB for a key of a few kilobytes, made of small values, is refused for its size: the
    // set-up ends without the key, and its memory hardly moves.
    void testLargeKeyAnswers()
    {
        QFETCH(QString, key);
        QJsonObject fault = faultRule(QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/") + key, 200,
            { { "Content-Type", "application/json" } },
            QStringLiteral("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"junk\":[{{0,}}0]}}}"));
        fault.insert(QStringLiteral("method"), QStringLiteral("GET"));
        fault.insert(QStringLiteral("repeat"), 8 << 20);
        QVERIFY(_server->addFault(fault) > 0);
        AccountPtr account = newAccount();
        account->e2e()->setMnemonicPrompt([](const QString &, QString *) { return false; });
        const PeakMemory memory;
        QVERIFY(initialize(account));
        QVERIFY2(memory.growth() <= (64 << 20), qPrintable(QStringLiteral("%1 bytes more at the peak").arg(memory.growth())));
        QVERIFY(!account->e2e()->hasPrivateKey());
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
        // The uploads shared one lock of the folder, and the end of the run left it free.
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));
        QCOMPARE(lockRequests().count(QStringLiteral("POST 200")), 1);
        QVERIFY(folderIsFree());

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
        // Their records describe the plain files, as the uploads' do: a comparison by content finds them equal.
        for (auto it = files.begin(); it != files.end(); ++it) {
            SyncJournalFileRecord record;
            QVERIFY(b.journal.getFileRecord(it.key().toUtf8(), &record) && record.isValid());
            const QByteArray type = parseChecksumHeaderType(record.checksumHeader);
            QVERIFY(!type.isEmpty());
            QCOMPARE(record.checksumHeader, makeChecksumHeader(type, computeChecksum(b.local(it.key()), type)));
        }
        run = b.run(true);
        QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));

        // A change on the first device reaches the second under the same plain name. The changed content has a
        // name on the server, a key and an IV of its own, and the old content is gone.
        const auto entryOf = [](const FolderMetadata &m, const QString &plain) {
            for (const EncryptedFile &f : m.files()) {
                if (f.filename == plain)
                    return f;
            }
            return EncryptedFile();
        };
        const EncryptedFile before = entryOf(FolderMetadata(_first, metadataReply(), 200), QStringLiteral("a.txt"));
        QVERIFY(a.write(QStringLiteral("a.txt"), "changed"));
        QVERIFY(setModtime(a.local(QStringLiteral("a.txt")), old + 10));
        QVERIFY(a.run(true).success);
        QVERIFY(folderIsFree());
        const EncryptedFile after = entryOf(FolderMetadata(_first, metadataReply(), 200), QStringLiteral("a.txt"));
        QVERIFY(!before.encryptedFilename.isEmpty());
        QVERIFY(!after.encryptedFilename.isEmpty());
        QVERIFY(after.encryptedFilename != before.encryptedFilename);
        QVERIFY(after.initializationVector != before.initializationVector);
        QVERIFY(after.encryptionKey != before.encryptionKey);
        QCOMPARE(readTree(_server->userFilePath(_server->user(), QStringLiteral("Vault"))).size(), files.size());
        run = b.run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QCOMPARE(readFile(b.local(QStringLiteral("a.txt"))), QByteArray("changed"));

        // A deletion removes the file and its metadata entry on the server, then on the other device.
        QVERIFY(QFile::remove(a.local(QStringLiteral("empty"))));
        run = a.run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        QVERIFY(folderIsFree());
        QCOMPARE(readTree(_server->userFilePath(_server->user(), QStringLiteral("Vault"))).size(), files.size() - 1);
        QCOMPARE(FolderMetadata(_first, metadataReply(), 200).files().size(), files.size() - 1);
        QVERIFY(b.run(true).success);
        QVERIFY(!QFile::exists(b.local(QStringLiteral("empty"))));
    }

    void testFailedReuploadKeepsServerCopyReadable_data()
    {
        QTest::addColumn<QJsonObject>("fault"); // on the PUT of the changed file
        QTest::addColumn<QString>("ending"); // "run": the run goes to its end

        const QJsonObject put{{"method", "PUT"}, {"path", "/remote.php/webdav/Vault/*"}};
        const auto with = [&put](const QJsonObject &effect) {
            QJsonObject rule = put;
            for (auto it = effect.begin(); it != effect.end(); ++it)
                rule.insert(it.key(), it.value());
            return rule;
        };
        QTest::newRow("server full") << with({{"status", 507}}) << "run";
        QTest::newRow("no answer") << with({{"close", true}}) << "run";
        QTest::newRow("run aborted during the PUT") << with({{"delay_ms", 20000}, {"close", true}}) << "abort";
        QTest::newRow("engine gone during the PUT") << with({{"delay_ms", 20000}, {"close", true}}) << "destroy";
        // The new content is on the server without its key: the next run uploads it again.
        QTest::newRow("metadata refused after the PUT")
            << QJsonObject{{"method", "PUT"}, {"path", "/ocs/v2.php/apps/end_to_end_encryption/api/v1/meta-data/*"}, {"status", 403}}
            << "run";
    }

    // A changed file whose upload fails leaves the server's copy as every device can still read it.
    void testFailedReuploadKeepsServerCopyReadable()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, ending);
        QVERIFY(!_folderId.isEmpty());

        const QString name = QStringLiteral("kept-%1.txt").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
        SyncFolder a(_first, QStringLiteral("Vault"));
        QVERIFY(a.write(name, "first version"));
        QVERIFY(setModtime(a.local(name), old));
        SyncRun run = a.run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));

        QVERIFY(a.write(name, "second version, longer"));
        QVERIFY(setModtime(a.local(name), old + 10));
        QVERIFY(_server->addFault(fault) > 0);
        QVERIFY(_server->clearRequestLog());
        if (ending == QLatin1String("run")) {
            run = a.run(true);
            QVERIFY2(!run.success, qPrintable(run.describe()));
        } else {
            MessageCapture capture;
            const QString sent = QStringLiteral("\"%1remote.php/webdav/Vault/").arg(_server->url().toString());
            QSignalSpy finished(a.engine.get(), &SyncEngine::finished);
            a.engine->startSync();
            const auto hasSent = [&] {
                for (const MessageCapture::Message &m : capture.messages()) {
                    if (m.text.contains(sent))
                        return true;
                }
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(hasSent(), 30000);
            if (ending == QLatin1String("abort")) {
                a.engine->abort();
                QVERIFY(finished.wait(30000));
            } else {
                a.engine.reset();
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(folderIsFree(), 30000);
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));

        // The other device reads what the server holds: the first version.
        QVERIFY(_server->clearFaults());
        SyncFolder b(_second, QStringLiteral("Vault"));
        const bool keyStored = !fault.value(QStringLiteral("path")).toString().contains(QLatin1String("meta-data"));
        if (keyStored) {
            run = b.run(true);
            QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
            QCOMPARE(readFile(b.local(name)), QByteArray("first version"));
        }

        // The change gets through once the server takes it (and the failure's back-off is over).
        if (!a.engine)
            a.engine = std::make_unique<SyncEngine>(_first, a.localPath, QStringLiteral("/Vault/"), &a.journal);
        a.journal.wipeErrorBlacklist();
        run = a.run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QVERIFY(folderIsFree());
        run = b.run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QCOMPARE(readFile(b.local(name)), QByteArray("second version, longer"));
    }

    void testFolderLockRetry_data()
    {
        QTest::addColumn<QJsonObject>("fault"); // on the lock requests
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<int>("refusal"); // 0: locked in the end
        QTest::addColumn<QStringList>("requests");

        const QStringList twiceRefused = {"POST 403", "POST 403", "POST 200"};
        QTest::newRow("held by another change twice, then free")
            << QJsonObject{{"status", 403}, {"times", 2}} << 60000 << 0 << twiceRefused;
        QTest::newRow("423 counts as held") << QJsonObject{{"status", 423}, {"times", 1}} << 60000 << 0
                                            << QStringList{"POST 423", "POST 200"};
        QTest::newRow("held past the limit") << QJsonObject{{"status", 403}} << 0 << 403 << QStringList{"POST 403"};
        QTest::newRow("a server error is not asked again")
            << QJsonObject{{"status", 500}, {"times", 1}} << 60000 << 500 << QStringList{"POST 500"};
    }

    void testFolderLockRetry()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, limitMs);
        QFETCH(int, refusal);
        QFETCH(QStringList, requests);
        QVERIFY(_server->addFault(lockFault(fault)) > 0);

        EncryptedFolderLock folderLock(_first);
        folderLock.setTiming({0, limitMs});
        QSignalSpy locked(&folderLock, &EncryptedFolderLock::locked);
        QSignalSpy failed(&folderLock, &EncryptedFolderLock::lockFailed);
        folderLock.lock(_folderId);
        QTRY_VERIFY_WITH_TIMEOUT(locked.count() + failed.count() == 1, 30000);
        const bool refused = requests.last() != QLatin1String("POST 200");
        QCOMPARE(failed.count(), refused ? 1 : 0);
        if (refused)
            QCOMPARE(failed.first().at(1).toInt(), refusal);
        QCOMPARE(folderLock.isLocked(), !refused);
        QCOMPARE(lockRequests(), requests);

        // What is held goes back; what was refused needs nothing.
        QSignalSpy released(&folderLock, &EncryptedFolderLock::released);
        QCOMPARE(folderLock.release(), !refused);
        if (!refused)
            QVERIFY(released.wait(30000));
        QVERIFY(_server->clearFaults());
        QVERIFY(folderIsFree());
    }

    void testFolderLockGivenBack_data()
    {
        QTest::addColumn<int>("delayMs"); // of the lock request's answer
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("beforeAnswer"); // ended while the lock request is under way
        QTest::addColumn<Ending>("ending");

        QTest::newRow("released when held") << 0 << true << false << Ending::Release;
        QTest::newRow("destroyed when held") << 0 << true << false << Ending::Destroy;
        QTest::newRow("released, then granted") << 300 << true << true << Ending::Release;
        QTest::newRow("destroyed, then granted") << 300 << true << true << Ending::Destroy;
        QTest::newRow("released, then refused") << 300 << false << true << Ending::Release;
    }

    void testFolderLockGivenBack()
    {
        QFETCH(int, delayMs);
        QFETCH(bool, granted);
        QFETCH(bool, beforeAnswer);
        QFETCH(Ending, ending);
        QJsonObject fault{{"delay_ms", delayMs}, {"times", 1}};
        if (!granted)
            fault.insert(QStringLiteral("status"), 500);
        QVERIFY(_server->addFault(lockFault(fault)) > 0);

        auto folderLock = std::make_unique<EncryptedFolderLock>(_first);
        QSignalSpy locked(folderLock.get(), &EncryptedFolderLock::locked);
        QSignalSpy failed(folderLock.get(), &EncryptedFolderLock::lockFailed);
        QSignalSpy released(folderLock.get(), &EncryptedFolderLock::released);
        folderLock->lock(_folderId);
        if (!beforeAnswer)
            QVERIFY(locked.wait(30000));

        const QStringList expected = granted ? QStringList{"POST 200", "DELETE 200"} : QStringList{"POST 500"};
        if (ending == Ending::Release) {
            QVERIFY(folderLock->release());
            QVERIFY(released.wait(30000));
            QCOMPARE(released.count(), 1);
            QVERIFY(!folderLock->isLocked());
            // Once released() is out, the server has the lock back.
            QCOMPARE(lockRequests(), expected);
        } else {
            folderLock.reset();
            QTRY_COMPARE_WITH_TIMEOUT(lockRequests(), expected, 30000);
        }
        QCOMPARE(locked.count(), beforeAnswer ? 0 : 1);
        QCOMPARE(failed.count(), 0);
        QVERIFY(folderIsFree());
    }

    void testFolderLockUnlockRefused()
    {
        // Refused each time it is sent: after a few attempts the owner hears of the end all the same.
        QVERIFY(_server->addFault(lockFault({{"status", 500}}, "DELETE")) > 0);
        EncryptedFolderLock folderLock(_first);
        QSignalSpy locked(&folderLock, &EncryptedFolderLock::locked);
        QSignalSpy released(&folderLock, &EncryptedFolderLock::released);
        folderLock.lock(_folderId);
        QVERIFY(locked.wait(30000));
        QVERIFY(folderLock.release());
        QVERIFY(released.wait(30000));
        QVERIFY(!folderLock.isLocked());
        QVERIFY(!folderLock.release());
        QCOMPARE(lockRequests().count(QStringLiteral("DELETE 500")), folderLock.timing().unlockAttempts);
        QVERIFY(_server->clearFaults());
        QVERIFY(unlock(_folderId, folderLock.token()));
    }

    void testUploadEndsUnlocked_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<bool>("uploaded");
        QTest::addColumn<QStringList>("told"); // what the item's error text says

        const QString api = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/");
        const QJsonObject metadataGet{{"method", "GET"}, {"path", api + "meta-data/*"}};
        QJsonObject tooLarge = metadataGet;
        tooLarge.insert(QStringLiteral("extra_body_bytes"), maxMetadataReplyBytes + 1);
        QTest::newRow("success") << QJsonObject() << true << QStringList();
        QTest::newRow("failed PUT") << QJsonObject{{"method", "PUT"}, {"path", "/remote.php/webdav/Vault/*"}, {"status", 500}}
                                    << false << QStringList();
        QTest::newRow("PUT without answer")
            << QJsonObject{{"method", "PUT"}, {"path", "/remote.php/webdav/Vault/*"}, {"close", true}} << false
            << QStringList();
        QTest::newRow("metadata fetch fails")
            << QJsonObject{{"method", "GET"}, {"path", api + "meta-data/*"}, {"status", 500}} << false
            << QStringList{"metadata of the encrypted folder Vault could not be fetched"};
        QTest::newRow("metadata larger than any folder's") << tooLarge << false
            << QStringList{"metadata of the encrypted folder Vault could not be fetched", "larger than"};
        QJsonObject cut = metadataGet;
        cut.insert(QStringLiteral("truncate_body"), 40);
        QTest::newRow("metadata cut short") << cut << false
            << QStringList{"metadata of the encrypted folder Vault could not be fetched: The server's reply ends after 40 bytes, before its JSON does"};
        QJsonObject notJson = metadataGet;
        notJson.insert(QStringLiteral("replace_body"), QStringLiteral("<html>busy</html>"));
        QTest::newRow("metadata answered without content")
            << QJsonObject{{"method", "GET"}, {"path", api + "meta-data/*"}, {"status", 204}} << false
            << QStringList{"metadata of the encrypted folder Vault could not be fetched: The server answered 204 No Content instead"};
        QTest::newRow("metadata not JSON") << notJson << false
            << QStringList{"metadata of the encrypted folder Vault could not be fetched: The server's reply is not JSON"};
        QTest::newRow("metadata update refused")
            << QJsonObject{{"method", "PUT"}, {"path", api + "meta-data/*"}, {"status", 403}} << false
            << QStringList{"metadata of the encrypted folder Vault could not be stored"};
        QTest::newRow("lock held by another past the limit")
            << QJsonObject{{"method", "POST"}, {"path", api + "lock/*"}, {"status", 403}} << false
            << QStringList{"encrypted folder Vault is locked on the server"};
    }

    void testUploadEndsUnlocked()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, uploaded);
        QFETCH(QStringList, told);
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        EncryptedFolderLock::defaultTiming.retryLimitMs = 0;

        Uploader up(_first);
        const QString name = QStringLiteral("ends-%1.txt").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const SyncFileItemPtr item = up.newFile(name, "content of " + name.toUtf8());
        QVERIFY(item);
        QSignalSpy finished(up.propagator.get(), &KestrumPropagator::finished);
        up.propagator->start({item});
        QVERIFY(finished.wait(30000));
        QCOMPARE(item->status == SyncFileItem::Success, uploaded);
        for (const QString &text : qAsConst(told))
            QVERIFY2(item->errorString.contains(text), qPrintable(item->errorString));

        // The run's end found the lock given back: another client gets it at once.
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));
        QVERIFY(_server->clearFaults());
        QVERIFY(folderIsFree());
        SyncJournalFileRecord record;
        QVERIFY(up.journal.getFileRecord(name.toUtf8(), &record));
        QCOMPARE(record.isValid(), uploaded);
    }

    void testAbortEndsUnlocked_data()
    {
        QTest::addColumn<QJsonObject>("fault"); // holds back the request during which the upload is ended
        QTest::addColumn<QString>("sent"); // what the client logs when it sends that request
        QTest::addColumn<Ending>("ending");

        const QJsonObject lockHeldBack{{"method", "POST"}, {"path", "/ocs/v2.php/apps/end_to_end_encryption/api/v1/lock/*"},
            {"delay_ms", 500}, {"times", 1}};
        const QJsonObject putHeldBack{{"method", "PUT"}, {"path", "/remote.php/webdav/Vault/*"}, {"delay_ms", 500}, {"times", 1}};
        const QString lockSent = QStringLiteral("locking the folder with id");
        const QString putSent = QStringLiteral("\"%1remote.php/webdav/Vault/");
        QTest::newRow("abort while the lock is asked for") << lockHeldBack << lockSent << Ending::Abort;
        QTest::newRow("job deleted while the lock is asked for") << lockHeldBack << lockSent << Ending::Destroy;
        QTest::newRow("abort during the PUT") << putHeldBack << putSent << Ending::Abort;
        QTest::newRow("job deleted during the PUT") << putHeldBack << putSent << Ending::Destroy;
    }

    void testAbortEndsUnlocked()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, sent);
        QFETCH(Ending, ending);
        QVERIFY(_server->addFault(fault) > 0);
        if (sent.contains(QLatin1String("%1")))
            sent = sent.arg(_server->url().toString());

        Uploader up(_first);
        const QString name = QStringLiteral("aborted-%1.txt").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const SyncFileItemPtr item = up.newFile(name, "never complete");
        QVERIFY(item);
        QSignalSpy finished(up.propagator.get(), &KestrumPropagator::finished);
        {
            MessageCapture capture;
            up.propagator->start({item});
            auto hasSent = [&] {
                for (const MessageCapture::Message &m : capture.messages()) {
                    if (m.text.contains(sent))
                        return true;
                }
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(hasSent(), 30000);
            QVERIFY(lockRequests().isEmpty() || lockRequests() == QStringList{"POST 200"});
            if (ending == Ending::Abort) {
                up.propagator->abort();
                // The abort is over once the server has the lock back. (A PUT sent whole may still complete.)
                QVERIFY(finished.wait(30000));
                QCOMPARE(lockRequests(), (QStringList{"POST 200", "DELETE 200"}));
            } else {
                up.propagator.reset();
                QTRY_COMPARE_WITH_TIMEOUT(lockRequests(), (QStringList{"POST 200", "DELETE 200"}), 30000);
            }
        }
        QVERIFY(folderIsFree());
        SyncJournalFileRecord record;
        QVERIFY(up.journal.getFileRecord(name.toUtf8(), &record));
        QCOMPARE(record.isValid(), ending == Ending::Abort && item->status == SyncFileItem::Success);
    }

    void testFailedUnlockIsRecovered_data()
    {
        QTest::addColumn<QJsonObject>("fault"); // on the unlock requests
        QTest::addColumn<bool>("givenBackInTheRun");

        QTest::newRow("refused once with 423") << lockFault({{"status", 423}, {"times", 1}}, "DELETE") << true;
        QTest::newRow("refused with 423 until a later run") << lockFault({{"status", 423}}, "DELETE") << false;
        QTest::newRow("no answer until a later run") << lockFault({{"close", true}}, "DELETE") << false;
    }

    // An unlock that fails for a passing reason is sent again; a lock still held at the end of a run makes the
    // run fail and goes back at the next one, which then succeeds.
    void testFailedUnlockIsRecovered()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, givenBackInTheRun);
        const QString folder = QStringLiteral("Unlock-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QByteArray folderId = encryptFolder(folder);
        QVERIFY(!folderId.isEmpty());
        const QString name = QStringLiteral("file.txt");
        SyncFolder a(_first, folder);
        QVERIFY(a.write(name, "content"));
        QVERIFY(setModtime(a.local(name), QDateTime::currentSecsSinceEpoch() - 3600));
        QVERIFY(_server->addFault(fault) > 0);

        SyncRun run = a.run(true);
        QCOMPARE(run.success, givenBackInTheRun);
        QVERIFY2(run.completedItem(name), qPrintable(run.describe()));
        QCOMPARE(run.completedItem(name)->status, SyncFileItem::Success);
        if (!givenBackInTheRun) {
            QVERIFY2(run.errors.join(QLatin1Char('\n')).contains(folder + QLatin1String(" stays locked on the server")),
                qPrintable(run.errors.join(QLatin1Char('\n'))));
            QVERIFY(!folderIsFree(folderId));
            QVERIFY(_server->clearFaults());
            run = a.run(true);
            QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        }
        QVERIFY(folderIsFree(folderId));
        QVERIFY(_server->clearFaults());
        run = a.run(true);
        QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));
    }

    // A device killed during an encrypted upload, so that nothing of it could give the folder's lock back,
    // gives it back at its next run and finishes the upload.
    void testLockOfCrashedUploadGivenBack()
    {
        // Before the lock is back, an upload would find the folder held by another.
        EncryptedFolderLock::defaultTiming.retryLimitMs = 2000;
        const QString folder = QStringLiteral("Crashed");
        const QByteArray folderId = encryptFolder(folder);
        QVERIFY(!folderId.isEmpty());
        const QString name = QStringLiteral("crashed.txt");
        SyncFolder a(_first, folder);
        QVERIFY(a.write(name, "uploaded after a crash"));
        QVERIFY(setModtime(a.local(name), QDateTime::currentSecsSinceEpoch() - 3600));
        // The file's own PUT is held back well past the kill.
        QVERIFY(_server->addFault({{"method", "PUT"}, {"path", "/remote.php/webdav/Crashed/*"}, {"delay_ms", 20000}, {"times", 1}}) > 0);

        ChildProcess device;
        startDevice(device, a, folder);
        QVERIFY(device.waitForStarted());
        // The metadata went up under the lock: the file's upload comes next.
        const auto metadataStored = [this] {
            for (const QJsonValue &entry : _server->requestLog()) {
                if (loggedMethod(entry) == QLatin1String("PUT") && loggedPath(entry).contains(QLatin1String("/meta-data/"))
                    && entry.toObject().value(QStringLiteral("status")).toInt() == 200)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(metadataStored(), 60000);
        device.kill();
        QVERIFY(device.waitForFinished());
        QCOMPARE(device.exitStatus(), QProcess::CrashExit);
        QVERIFY(!folderIsFree(folderId));
        QVERIFY(_server->clearFaults());

        const SyncRun run = a.run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        QVERIFY(folderIsFree(folderId));
        QStringList names;
        for (const EncryptedFile &f : FolderMetadata(_first, metadataReply(folderId), 200).files())
            names << f.filename;
        QVERIFY(names.contains(name));
    }

    void testDeleteEndsUnlocked_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<Ending>("ending"); // Release: the run goes to its end
        QTest::addColumn<bool>("entryRemoved");
        QTest::addColumn<bool>("fileDeleted");

        const QString api = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/");
        const QJsonObject lockHeldBack{{"method", "POST"}, {"path", api + "lock/*"}, {"delay_ms", 500}, {"times", 1}};
        QTest::newRow("success") << QJsonObject() << Ending::Release << true << true;
        QTest::newRow("metadata update refused")
            << QJsonObject{{"method", "PUT"}, {"path", api + "meta-data/*"}, {"status", 500}} << Ending::Release << false << true;
        QTest::newRow("abort while the lock is asked for") << lockHeldBack << Ending::Abort << false << false;
        QTest::newRow("job deleted while the lock is asked for") << lockHeldBack << Ending::Destroy << false << false;
    }

    void testDeleteEndsUnlocked()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(Ending, ending);
        QFETCH(bool, entryRemoved);
        QFETCH(bool, fileDeleted);

        // A file on the server to delete.
        Uploader up(_first);
        const QString name = QStringLiteral("deleted-%1.txt").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const SyncFileItemPtr upload = up.newFile(name, "to be deleted");
        QVERIFY(upload);
        QSignalSpy uploaded(up.propagator.get(), &KestrumPropagator::finished);
        up.propagator->start({upload});
        QVERIFY(uploaded.wait(30000));
        QCOMPARE(upload->status, SyncFileItem::Success);
        const QString remoteName = upload->encryptedFileName.mid(upload->encryptedFileName.lastIndexOf(QLatin1Char('/')) + 1);
        QVERIFY(!_server->userFile(_server->user(), QStringLiteral("Vault/") + remoteName).isNull());
        QVERIFY(_server->clearRequestLog());
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);

        auto item = SyncFileItemPtr::create();
        item->file = name;
        item->originalFile = name;
        item->encryptedFileName = upload->encryptedFileName;
        item->type = ItemTypeFile;
        item->direction = SyncFileItem::Up;
        item->instruction = TRELK_INSTRUCTION_REMOVE;
        up.propagator = std::make_unique<KestrumPropagator>(_first, up.local, QStringLiteral("/Vault/"), &up.journal);
        QSignalSpy finished(up.propagator.get(), &KestrumPropagator::finished);
        {
            MessageCapture capture;
            up.propagator->start({item});
            if (ending == Ending::Release) {
                QVERIFY(finished.wait(30000));
            } else {
                auto hasSent = [&] {
                    for (const MessageCapture::Message &m : capture.messages()) {
                        if (m.text.contains(QLatin1String("locking the folder with id")))
                            return true;
                    }
                    return false;
                };
                QTRY_VERIFY_WITH_TIMEOUT(hasSent(), 30000);
                QVERIFY(lockRequests().isEmpty());
                if (ending == Ending::Abort) {
                    up.propagator->abort();
                    QVERIFY(finished.wait(30000));
                } else {
                    up.propagator.reset();
                    QTRY_COMPARE_WITH_TIMEOUT(lockRequests().size(), 2, 30000);
                }
            }
        }
        QCOMPARE(lockRequests(), (QStringList{"POST 200", "DELETE 200"}));
        if (entryRemoved) {
            // The file went while this change still held the folder, with the lock's token: another change
            // could otherwise lock the folder in between and have the server refuse the DELETE.
            QStringList order;
            for (const QJsonValue &entry : _server->requestLog()) {
                const QString path = loggedPath(entry);
                if (path.contains(QLatin1String("/api/v1/lock/")))
                    order << loggedMethod(entry) + QLatin1String(" lock");
                else if (loggedMethod(entry) == QLatin1String("DELETE") && path.endsWith(QLatin1Char('/') + remoteName))
                    order << (hasLoggedHeader(entry, QStringLiteral("e2e-token")) ? "DELETE file with token" : "DELETE file");
            }
            QCOMPARE(order, (QStringList{"POST lock", "DELETE file with token", "DELETE lock"}));
        }
        QVERIFY(_server->clearFaults());
        QVERIFY(folderIsFree());

        bool listed = false;
        for (const EncryptedFile &f : FolderMetadata(_first, metadataReply(), 200).files())
            listed = listed || f.encryptedFilename == remoteName;
        QCOMPARE(listed, !entryRemoved);
        QCOMPARE(_server->userFile(_server->user(), QStringLiteral("Vault/") + remoteName).isNull(), fileDeleted);
    }

    void testNewFoldersStayEncrypted_data()
    {
        QTest::addColumn<QStringList>("before"); // synced on both devices first
        QTest::addColumn<QStringList>("change"); // then made on the first device

        QTest::newRow("new folder with a file") << QStringList() << QStringList{"write Enc/Sub dir/Plan.txt=the plan for next year"};
        QTest::newRow("folders in new folders") << QStringList() << QStringList{"write Enc/a/b/deep.txt=deep down below"};
        QTest::newRow("empty new folder") << QStringList() << QStringList{"mkdir Enc/Empty folder"};
        QTest::newRow("encrypted file moved into a new folder")
            << QStringList{"write Enc/moved.txt=moved along content"} << QStringList{"move Enc/moved.txt>Enc/new/moved.txt"};
        QTest::newRow("folder in it renamed")
            << QStringList{"write Enc/Old name/x.txt=kept through the rename"} << QStringList{"move Enc/Old name>Enc/New name"};
        QTest::newRow("file moved in from outside")
            << QStringList{"write outside.txt=was outside before"} << QStringList{"move outside.txt>Enc/outside.txt"};
        QTest::newRow("folder moved in from outside")
            << QStringList{"write Out/in.txt=inside the moved folder", "write Out/deeper/more.txt=more of it"}
            << QStringList{"move Out>Enc/Out"};
    }

    // Whatever lands below an encrypted folder goes up with random names and encrypted content, new folders
    // included, which are encrypted themselves; the other device gets the plain tree back.
    void testNewFoldersStayEncrypted()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        const QString top = rowFolder(QStringLiteral("Sub-"));
        QVERIFY(makeWithEncryptedFolder(top, QStringLiteral("Enc")));
        SyncFolder a(_first, top);
        SyncFolder b(_second, top);
        QString why;
        QVERIFY2(syncOnBoth(a, b, before, &why), qPrintable(why));

        QVERIFY(apply(a, change));
        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));
        Tree below;
        const Tree local = userTree(a);
        for (auto it = local.begin(); it != local.end(); ++it) {
            if (it.key().startsWith(QLatin1String("Enc/")))
                below.insert(it.key(), it.value());
        }
        QVERIFY(below.size() >= 1);
        const QStringList leaks = plainLeaks(top + QLatin1String("/Enc"), below);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        const QStringList unflagged = unflaggedBelow(top + QLatin1String("/Enc"));
        QVERIFY2(unflagged.isEmpty(), qPrintable(unflagged.join(QLatin1Char('\n'))));
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));

        why.clear();
        QVERIFY2(settle(b, &why), qPrintable(why));
        const QStringList differences = treeDifferences(userTree(b), userTree(a));
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n')) + why));
        // Both devices have nothing left to do.
        for (SyncFolder *folder : {&a, &b}) {
            const SyncRun run = folder->run(true);
            QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));
        }
    }

    void testEncryptedFolderStepRefused_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("told"); // what the folder's error says

        const QString api = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/");
        QTest::newRow("lock of the folder above") << lockFault({{"status", 500}}) << "could not be locked";
        QTest::newRow("metadata of the folder above")
            << QJsonObject{{"method", "PUT"}, {"path", api + "meta-data/*"}, {"status", 500}} << "could not be stored";
        QTest::newRow("folder made") << QJsonObject{{"method", "MKCOL"}, {"path", "/remote.php/webdav/Refused-*"}, {"status", 500}}
                                     << "could not be made";
        QTest::newRow("encryption flag")
            << QJsonObject{{"method", "PUT"}, {"path", api + "encrypted/*"}, {"status", 500}} << "could not be marked encrypted";
        QTest::newRow("first metadata")
            << QJsonObject{{"method", "POST"}, {"path", api + "meta-data/*"}, {"status", 500}} << "could not be stored";
    }

    // A server that refuses a step of a new encrypted folder leaves the folder and its files out, says why and
    // gets nothing in plain; once it takes the steps, the folder and its files go up encrypted.
    void testEncryptedFolderStepRefused()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, told);
        const QString folder = QStringLiteral("Refused-") + QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("\\W")), QStringLiteral("-"));
        QVERIFY(!encryptFolder(folder).isEmpty());
        SyncFolder a(_first, folder);
        QVERIFY(apply(a, {"write Sub dir/secret.txt=never in plain"}));
        QVERIFY(_server->clearRequestLog());
        QVERIFY(_server->addFault(fault) > 0);
        EncryptedFolderLock::defaultTiming.retryLimitMs = 0;

        SyncRun run = a.run(true);
        QVERIFY2(!run.success, qPrintable(run.describe()));
        const SyncFileItemPtr item = run.completedItem(QStringLiteral("Sub dir"));
        QVERIFY2(item, qPrintable(run.describe()));
        QVERIFY(item->status != SyncFileItem::Success);
        QVERIFY2(item->errorString.contains(told), qPrintable(item->errorString));
        const SyncFileItemPtr file = run.completedItem(QStringLiteral("Sub dir/secret.txt"));
        QVERIFY(!file || file->status != SyncFileItem::Success);
        const QStringList leaks = plainLeaks(folder, userTree(a));
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        QVERIFY(_server->clearFaults());
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));
        QVERIFY(folderIsFree(_folderId));

        // Taken up again where it stopped.
        a.journal.wipeErrorBlacklist();
        QString why;
        QVERIFY2(settle(a, &why), qPrintable(why));
        QVERIFY(plainLeaks(folder, userTree(a)).isEmpty());
        QVERIFY(unflaggedBelow(folder).isEmpty());
        SyncFolder b(_second, folder);
        QVERIFY2(settle(b, &why), qPrintable(why));
        QCOMPARE(userTree(b), userTree(a));
    }

    void testPlainFolderInEncryptedFolderTakesNothing_data()
    {
        QTest::addColumn<QString>("inside"); // the encrypted folder this device made that holds it; empty: the top one

        QTest::newRow("right inside") << QString();
        QTest::newRow("in an encrypted folder further down") << QStringLiteral("Inner");
    }

    // A folder in an encrypted folder that is not encrypted itself (an older client made it in plain) takes no new
    // file or folder: nothing more goes up in plain, and the items say why.
    void testPlainFolderInEncryptedFolderTakesNothing()
    {
        QFETCH(QString, inside);
        const QString folder = rowFolder(QStringLiteral("Legacy-"));
        QVERIFY(!encryptFolder(folder).isEmpty());
        SyncFolder a(_first, folder);
        QString serverInside;
        if (!inside.isEmpty()) {
            QString why;
            QVERIFY(apply(a, {QStringLiteral("mkdir ") + inside}));
            QVERIFY2(settle(a, &why), qPrintable(why));
            SyncJournalFileRecord record;
            QVERIFY(a.journal.getFileRecord(inside, &record) && record.isValid() && !record.encryptedName.isEmpty());
            serverInside = QString::fromUtf8(record.encryptedName);
        }
        const QString plain = EncryptedFolder::join(inside, QStringLiteral("Plain"));
        const QString serverPlain = folder + QLatin1Char('/') + EncryptedFolder::join(serverInside, QStringLiteral("Plain"));
        QCOMPARE(davRequest(_first, "MKCOL", serverPlain), 201);
        SyncRun run = a.run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QVERIFY(QFileInfo(a.local(plain)).isDir());

        const QString file = plain + QLatin1String("/new.txt");
        const QString subfolder = plain + QLatin1String("/New folder");
        QVERIFY(apply(a, {QStringLiteral("write ") + file + QStringLiteral("=would have gone up in plain"),
            QStringLiteral("mkdir ") + subfolder}));
        run = a.run(true);
        QVERIFY2(!run.success, qPrintable(run.describe()));
        for (const QString &path : {file, subfolder}) {
            const SyncFileItemPtr item = run.completedItem(path);
            QVERIFY2(item, qPrintable(run.describe()));
            QVERIFY(item->status != SyncFileItem::Success);
            QVERIFY2(item->errorString.contains(QLatin1String("not encrypted itself")), qPrintable(item->errorString));
        }
        QCOMPARE(readTree(_server->userFilePath(_server->user(), serverPlain)).size(), 0);
        QVERIFY(!isFlagged(serverPlain));
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));
    }

    void testFolderCutBeforeItsFlagIsFinished_data()
    {
        QTest::addColumn<QStringList>("before"); // synced on both devices first
        QTest::addColumn<QString>("made"); // then made on the first device, which is killed before it flags it

        QTest::newRow("right inside the encrypted folder") << QStringList() << QStringLiteral("Sub");
        QTest::newRow("in an encrypted folder further down") << QStringList{"mkdir Outer"} << QStringLiteral("Outer/Sub");
    }

    // A device killed after it made a folder in an encrypted folder (entered in the parent's metadata) and before
    // it marked the folder encrypted finishes the folder at its next run: the files and folders put into it then go
    // up encrypted, and the other device gets them.
    void testFolderCutBeforeItsFlagIsFinished()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, made);
        const QString folder = rowFolder(QStringLiteral("Unflagged-"));
        QVERIFY(!encryptFolder(folder).isEmpty());
        SyncFolder a(_first, folder);
        SyncFolder b(_second, folder);
        QString why;
        QVERIFY2(syncOnBoth(a, b, before, &why), qPrintable(why));
        QVERIFY(apply(a, {QStringLiteral("mkdir ") + made}));

        // The flag is held until the device is gone, then refused.
        const int rule = _server->addFault({{"method", "PUT"},
            {"path", "/ocs/v2.php/apps/end_to_end_encryption/api/v1/encrypted/*"}, {"hold", true}, {"status", 500},
            {"times", 1}});
        QVERIFY(rule > 0);
        a.engine.reset(); // the device's program takes the journal
        ChildProcess device;
        startDevice(device, a, folder);
        QVERIFY(device.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(heldBy(rule) > 0, 60000);
        device.kill();
        QVERIFY(device.waitForFinished());
        QCOMPARE(device.exitStatus(), QProcess::CrashExit);
        QVERIFY(_server->clearFaults());
        QCOMPARE(unflaggedBelow(folder).size(), 1);

        a.engine = std::make_unique<SyncEngine>(_first, a.localPath, QLatin1Char('/') + folder + QLatin1Char('/'), &a.journal);
        const QString file = made + QLatin1String("/secret.txt");
        QVERIFY(apply(a, {QStringLiteral("write ") + file + QStringLiteral("=written into the folder after the crash"),
            QStringLiteral("write ") + made + QStringLiteral("/Deeper/more.txt=in a folder made in it after the crash")}));
        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));
        const QStringList leaks = plainLeaks(folder, userTree(a));
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        const QStringList unflagged = unflaggedBelow(folder);
        QVERIFY2(unflagged.isEmpty(), qPrintable(unflagged.join(QLatin1Char('\n'))));
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));

        QVERIFY2(settle(b, &why), qPrintable(why));
        QCOMPARE(readFile(b.local(file)), QByteArray("written into the folder after the crash"));
        QCOMPARE(userTree(b), userTree(a));
    }

    void testDeletedEncryptedFolderStaysEncrypted_data()
    {
        QTest::addColumn<QString>("deleted"); // by the first device
        QTest::addColumn<QStringList>("change"); // then on the second device

        QTest::newRow("file added") << "Vault" << QStringList{"write Vault/new.txt=written after the folder was deleted"};
        QTest::newRow("file edited") << "Vault" << QStringList{"edit Vault/old.txt=edited after the folder was deleted"};
        QTest::newRow("folder added") << "Vault" << QStringList{"write Vault/New/deep.txt=in a folder made after the deletion"};
        QTest::newRow("file added in its subfolder") << "Vault" << QStringList{"write Vault/Sub/more.txt=written further down"};
        QTest::newRow("file in its subfolder edited") << "Vault" << QStringList{"edit Vault/Sub/inner.txt=edited further down"};
        QTest::newRow("subfolder deleted, file added") << "Vault/Sub" << QStringList{"write Vault/Sub/more.txt=written further down"};
        QTest::newRow("subfolder deleted, file edited") << "Vault/Sub" << QStringList{"edit Vault/Sub/inner.txt=edited further down"};
    }

    // A device that still has something new in an encrypted folder (or a folder in it) that another device deleted
    // makes the folder again encrypted: nothing of it goes up in plain, and the first device gets it back readable.
    void testDeletedEncryptedFolderStaysEncrypted()
    {
        QFETCH(QString, deleted);
        QFETCH(QStringList, change);
        const QString top = rowFolder(QStringLiteral("Del-"));
        QVERIFY(makeWithEncryptedFolder(top, QStringLiteral("Vault")));
        SyncFolder a(_first, top);
        SyncFolder b(_second, top);
        QString why;
        QVERIFY2(syncOnBoth(a, b, {"write Vault/old.txt=the old secret", "write Vault/Sub/inner.txt=an older secret further down"}, &why),
            qPrintable(why));

        QVERIFY(QDir(a.local(deleted)).removeRecursively());
        QVERIFY2(settle(a, &why), qPrintable(why));
        SyncJournalFileRecord record;
        QVERIFY(a.journal.getFileRecord(deleted, &record) && !record.isValid());

        QVERIFY(apply(b, change));
        why.clear();
        QVERIFY2(settle(b, &why), qPrintable(why));
        const Tree secrets = below(userTree(b), QStringLiteral("Vault"));
        QVERIFY(!secrets.isEmpty());
        const QStringList leaks = plainCopies(top, secrets);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n')) + QLatin1Char('\n') + why));
        QVERIFY(isFlagged(top + QLatin1String("/Vault")));
        const QStringList unflagged = unflaggedBelow(top + QLatin1String("/Vault"));
        QVERIFY2(unflagged.isEmpty(), qPrintable(unflagged.join(QLatin1Char('\n'))));
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));

        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));
        const QStringList differences = treeDifferences(userTree(a), userTree(b));
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n')) + why));
    }

    void testUnflaggedFolderTakesNothingInPlain_data()
    {
        QTest::addColumn<QStringList>("before"); // synced on both devices while the server flags the folder
        QTest::addColumn<QStringList>("first"); // then changed on the first device
        QTest::addColumn<QStringList>("second"); // and on the second
        QTest::addColumn<bool>("offerDropped"); // the server stops offering encryption, rather than flagging the folder

        const QStringList known = {"write Vault/old.txt=known to both devices", "write Vault/other.txt=known as well",
            "write Vault/Sub/inner.txt=known deeper down"};
        for (const bool offer : {false, true}) {
            const char *const how = offer ? ", encryption no longer offered" : "";
            QTest::addRow("new files%s", how) << known << QStringList{"write Vault/new one.txt=new on the first device"}
                                              << QStringList{"write Vault/new two.txt=new on the second device"} << offer;
            QTest::addRow("edits%s", how) << known << QStringList{"edit Vault/old.txt=edited on the first device"}
                                          << QStringList{"edit Vault/other.txt=edited on the second device"} << offer;
            QTest::addRow("new folder%s", how) << known << QStringList{"write Vault/New folder/n.txt=in a new folder"}
                                               << QStringList{"mkdir Vault/Empty"} << offer;
            QTest::addRow("moved in%s", how) << (known + QStringList{"write outside.txt=was outside before"})
                                             << QStringList{"move outside.txt>Vault/outside.txt"} << QStringList() << offer;
            QTest::addRow("empty folder%s", how) << QStringList{"mkdir Vault"} << QStringList{"write Vault/first.txt=the first file"}
                                                 << QStringList{"write Vault/second.txt=the second file"} << offer;
        }
    }

    // A folder both journals know as encrypted stays so when the server drops its flag, or stops offering
    // encryption: nothing goes into it, and the items say why. Once the server flags it again, everything goes up
    // encrypted.
    void testUnflaggedFolderTakesNothingInPlain()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);
        QFETCH(bool, offerDropped);
        const QString top = rowFolder(QStringLiteral("Unf-"));
        const QString vault = top + QLatin1String("/Vault");
        QVERIFY(makeWithEncryptedFolder(top, QStringLiteral("Vault")));
        SyncFolder a(_first, top);
        SyncFolder b(_second, top);
        QString why;
        QVERIFY2(syncOnBoth(a, b, before, &why), qPrintable(why));

        const auto offerAgain = [this] {
            enableE2e(_first);
            enableE2e(_second);
        };
        const auto offeredAtTheEnd = qScopeGuard(offerAgain);
        if (offerDropped) {
            _first->setCapabilities({});
            _second->setCapabilities({});
        } else {
            QVERIFY(_server->setProperties(_server->user(), vault, QJsonObject{{"is-encrypted", QJsonValue::Null}}));
            QVERIFY(!isFlagged(vault));
        }
        QVERIFY(_server->clearRequestLog());
        QVERIFY(apply(a, first));
        QVERIFY(apply(b, second));
        Tree secrets;
        for (int i = 0; i < 2; ++i) {
            for (SyncFolder *device : {&a, &b}) {
                if ((device == &a ? first : second).isEmpty())
                    continue;
                const SyncRun run = device->run(true);
                QVERIFY2(!run.success, qPrintable(run.describe()));
                bool told = false;
                const QLatin1String reason(offerDropped ? "no longer offers end-to-end encryption" : "no longer marks");
                for (const SyncFileItemPtr &item : run.completed)
                    told = told || item->errorString.contains(reason);
                QVERIFY2(told, qPrintable(run.describe()));
                const Tree mine = below(userTree(*device), QStringLiteral("Vault"));
                for (auto it = mine.begin(); it != mine.end(); ++it)
                    secrets.insert(it.key(), it.value());
            }
        }
        QStringList leaks = plainCopies(vault, secrets);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        const QStringList writes = writesBelow(vault);
        QVERIFY2(writes.isEmpty(), qPrintable(writes.join(QLatin1Char('\n'))));

        // Flagged again, the folder takes everything, encrypted.
        QVERIFY(_server->setProperties(_server->user(), vault, QJsonObject{{"is-encrypted", true}}));
        offerAgain();
        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));
        QVERIFY2(settle(b, &why), qPrintable(why));
        QVERIFY2(settle(a, &why), qPrintable(why));
        leaks = plainCopies(vault, secrets);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        const QStringList differences = treeDifferences(userTree(a), userTree(b));
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n')) + why));
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));
    }

    void testUnflaggedFolderGivesNothingDown_data()
    {
        QTest::addColumn<bool>("offerDropped"); // the server stops offering encryption, rather than flagging the folder
        QTest::newRow("flag dropped") << false;
        QTest::newRow("encryption no longer offered") << true;
    }

    // What another client puts over a known file of a folder the server no longer flags is not taken for a plain
    // file: the readable copy stays, and the item says why.
    void testUnflaggedFolderGivesNothingDown()
    {
        QFETCH(bool, offerDropped);
        const QString top = rowFolder(QStringLiteral("Down-"));
        const QString vault = top + QLatin1String("/Vault");
        QVERIFY(makeWithEncryptedFolder(top, QStringLiteral("Vault")));
        SyncFolder a(_first, top);
        QString why;
        QVERIFY(apply(a, {"write Vault/kept.txt=readable here"}));
        QVERIFY2(settle(a, &why), qPrintable(why));
        SyncJournalFileRecord record;
        QVERIFY(a.journal.getFileRecord(QByteArray("Vault/kept.txt"), &record) && record.isValid());

        const auto offeredAtTheEnd = qScopeGuard([this] { enableE2e(_first); });
        if (offerDropped)
            _first->setCapabilities({});
        else
            QVERIFY(_server->setProperties(_server->user(), vault, QJsonObject{{"is-encrypted", QJsonValue::Null}}));
        QCOMPARE(davRequest(_first, "PUT", top + QLatin1Char('/') + QString::fromUtf8(record.encryptedName), {},
                     "bytes another client put there"),
            204);
        for (int i = 0; i < 2; ++i) {
            const SyncRun run = a.run(true);
            QCOMPARE(readFile(a.local(QStringLiteral("Vault/kept.txt"))), QByteArray("readable here"));
            const SyncFileItemPtr item = run.completedItem(QStringLiteral("Vault/kept.txt"));
            QVERIFY2(item, qPrintable(run.describe()));
            QVERIFY2(item->errorString.contains(QLatin1String(offerDropped ? "no longer offers end-to-end encryption" : "no longer marks")),
                qPrintable(item->errorString));
        }
    }

    void testEncryptedFileOutsideItsFolder_data()
    {
        QTest::addColumn<QByteArray>("verb"); // what another client does with the stored file

        QTest::newRow("moved into a plain folder") << QByteArray("MOVE");
        QTest::newRow("copied into a plain folder") << QByteArray("COPY");
    }

    // A file another client moved or copied out of an encrypted folder into a plain one is still stored encrypted:
    // the device keeps its readable copy where it was, downloads nothing it cannot read, and says why.
    void testEncryptedFileOutsideItsFolder()
    {
        QFETCH(QByteArray, verb);
        const QString top = rowFolder(QStringLiteral("Out-"));
        QVERIFY(makeWithEncryptedFolder(top, QStringLiteral("Enc")));
        QCOMPARE(davRequest(_first, "MKCOL", top + QLatin1String("/Plain")), 201);
        SyncFolder a(_first, top);
        QString why;
        QVERIFY(apply(a, {"write Enc/e2.txt=readable here only", "write Plain/p.txt=a plain neighbour"}));
        QVERIFY2(settle(a, &why), qPrintable(why));
        SyncJournalFileRecord record;
        QVERIFY(a.journal.getFileRecord(QByteArray("Enc/e2.txt"), &record) && record.isValid());
        const QString remoteName = QString::fromUtf8(record.encryptedName).section(QLatin1Char('/'), -1);
        QCOMPARE(remoteName.size(), 32);
        const QUrl destination = Utility::concatUrlPath(_first->davUrl(), top + QLatin1String("/Plain/") + remoteName);
        QCOMPARE(davRequest(_first, verb, top + QLatin1String("/Enc/") + remoteName, {{"Destination", destination.toEncoded()}}), 201);

        for (int i = 0; i < 2; ++i) {
            const SyncRun run = a.run(true);
            QCOMPARE(readFile(a.local(QStringLiteral("Enc/e2.txt"))), QByteArray("readable here only"));
            QCOMPARE(readTree(a.local(QStringLiteral("Plain"))).keys(), QStringList{QStringLiteral("p.txt")});
            const SyncFileItemPtr item = run.completedItem(QStringLiteral("Plain/") + remoteName);
            QVERIFY2(item, qPrintable(run.describe()));
            QVERIFY2(item->errorString.contains(QLatin1String("out of its encrypted folder")), qPrintable(item->errorString));
            if (verb == "MOVE") {
                const SyncFileItemPtr kept = run.completedItem(QStringLiteral("Enc/e2.txt"));
                QVERIFY2(kept && kept->errorString.startsWith(QLatin1String("Kept")), qPrintable(run.describe()));
            }
        }
    }

    void testRenamedFolderKeepsServerNames_data()
    {
        QTest::addColumn<QString>("encrypted"); // the encrypted folder, in the sync folder
        QTest::addColumn<QString>("renamed"); // the folder the user renames: "FROM>TO"

        QTest::newRow("encrypted folder renamed") << "Vault" << "Vault>Vault2";
        QTest::newRow("folder above renamed") << "P/Vault" << "P>P2";
    }

    // After a rename of an encrypted folder or a folder above it, every record's name on the server follows the
    // new place: deletions reach the server, the other device moves the folder along without downloading it and
    // keeps its own edit, and both devices then have nothing left to do.
    void testRenamedFolderKeepsServerNames()
    {
        QFETCH(QString, encrypted);
        QFETCH(QString, renamed);
        const QString top = QStringLiteral("Ren-") + QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("\\W")), QStringLiteral("-"));
        QCOMPARE(davRequest(_first, "MKCOL", top), 201);
        if (encrypted.contains(QLatin1Char('/')))
            QCOMPARE(davRequest(_first, "MKCOL", top + QLatin1Char('/') + EncryptedFolder::parentOf(encrypted)), 201);
        const QByteArray folderId = encryptFolder(top + QLatin1Char('/') + encrypted);
        QVERIFY(!folderId.isEmpty());
        SyncFolder a(_first, top);
        SyncFolder b(_second, top);
        QString why;
        QVERIFY(apply(a, {"write " + encrypted + "/one.txt=first file", "write " + encrypted + "/two.txt=second file",
                             "write " + encrypted + "/Sub dir/three.txt=third file"}));
        QVERIFY2(settle(a, &why), qPrintable(why));
        QVERIFY2(settle(b, &why), qPrintable(why));
        QCOMPARE(userTree(b), userTree(a));

        // The other device edits a file it does not sync yet; this one renames.
        QVERIFY(apply(b, {"edit " + encrypted + "/two.txt=second file, edited on the other device"}));
        QVERIFY(apply(a, {"move " + renamed}));
        const QString from = renamed.section(QLatin1Char('>'), 0, 0);
        const QString to = renamed.section(QLatin1Char('>'), 1);
        const QString moved = to + encrypted.mid(from.size());
        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));

        // Every name on the server lies in the folder's new place, where the server has it.
        QStringList stale;
        a.journal.getAllFileRecords([&](SyncJournalFileRecord &&record) {
            if (!record.encryptedName.isEmpty() && record.encryptedName != record.path
                && (!record.encryptedName.startsWith(moved.toUtf8() + '/')
                    || _server->userFilePath(_server->user(), top + QLatin1Char('/') + QString::fromUtf8(record.encryptedName)).isEmpty()
                    || !QFileInfo::exists(_server->userFilePath(_server->user(), top + QLatin1Char('/') + QString::fromUtf8(record.encryptedName)))))
                stale << QString::fromUtf8(record.path + " -> " + record.encryptedName);
        });
        QVERIFY2(stale.isEmpty(), qPrintable(stale.join(QLatin1Char('\n'))));

        // A deletion reaches the server: the file and its entry go.
        const int before = readTree(_server->userFilePath(_server->user(), top + QLatin1Char('/') + moved)).size();
        QVERIFY(QFile::remove(a.local(moved + QLatin1String("/one.txt"))));
        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));
        QCOMPARE(readTree(_server->userFilePath(_server->user(), top + QLatin1Char('/') + moved)).size(), before - 1);
        QStringList names;
        for (const EncryptedFile &f : FolderMetadata(_first, metadataReply(folderId), 200).files())
            names << f.filename;
        names.sort();
        QCOMPARE(names, (QStringList{"Sub dir", "two.txt"}));

        // The other device moves its copy along, downloads nothing and sends its edit.
        QList<SyncRun> runs;
        why.clear();
        QVERIFY2(settle(b, &why, &runs), qPrintable(why));
        for (const SyncRun &run : qAsConst(runs)) {
            for (const SyncFileItemPtr &item : run.completed) {
                QVERIFY2(item->isDirectory() || item->direction != SyncFileItem::Down
                        || item->instruction == TRELK_INSTRUCTION_RENAME || item->instruction == TRELK_INSTRUCTION_REMOVE,
                    qPrintable(QStringLiteral("%1 came down again\n").arg(item->file) + why));
            }
        }
        QCOMPARE(readFile(b.local(moved + QLatin1String("/two.txt"))), QByteArray("second file, edited on the other device"));
        QVERIFY(!QFile::exists(b.local(moved + QLatin1String("/one.txt"))));
        QVERIFY(!QFileInfo::exists(b.local(from)));
        QVERIFY2(settle(a, &why), qPrintable(why));
        QCOMPARE(userTree(a), userTree(b));
        for (SyncFolder *folder : {&a, &b}) {
            const SyncRun run = folder->run(true);
            QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));
        }
        QVERIFY(folderIsFree(folderId));
    }

    void testDeleteMissingItsFile_data()
    {
        QTest::addColumn<QString>("serverName"); // the item's name on the server; %real: the file's own name

        QTest::newRow("another name in the folder") << "%random";
        QTest::newRow("the name in a folder that is gone") << "Gone/%real";
    }

    // A DELETE that the server answers with 404 while the file's folder still names it is no deletion: the
    // file, its entry and its record stay, and the item fails.
    void testDeleteMissingItsFile()
    {
        QFETCH(QString, serverName);
        Uploader up(_first);
        const QString name = QStringLiteral("missed-%1.txt").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const SyncFileItemPtr upload = up.newFile(name, "still on the server");
        QVERIFY(upload);
        QSignalSpy uploaded(up.propagator.get(), &KestrumPropagator::finished);
        up.propagator->start({upload});
        QVERIFY(uploaded.wait(30000));
        QCOMPARE(upload->status, SyncFileItem::Success);
        const QString remoteName = upload->encryptedFileName;

        auto item = SyncFileItemPtr::create();
        item->file = name;
        item->originalFile = name;
        item->encryptedFileName = serverName.replace(QLatin1String("%real"), remoteName)
                                      .replace(QLatin1String("%random"), QString::fromLatin1(EncryptionHelper::generateRandomFilename()));
        item->type = ItemTypeFile;
        item->direction = SyncFileItem::Up;
        item->instruction = TRELK_INSTRUCTION_REMOVE;
        up.propagator = std::make_unique<KestrumPropagator>(_first, up.local, QStringLiteral("/Vault/"), &up.journal);
        QSignalSpy finished(up.propagator.get(), &KestrumPropagator::finished);
        up.propagator->start({item});
        QVERIFY(finished.wait(30000));
        QCOMPARE(item->status, SyncFileItem::NormalError);

        QVERIFY(!_server->userFile(_server->user(), QStringLiteral("Vault/") + remoteName).isNull());
        bool listed = false;
        for (const EncryptedFile &f : FolderMetadata(_first, metadataReply(), 200).files())
            listed = listed || f.encryptedFilename == remoteName;
        QVERIFY(listed);
        SyncJournalFileRecord record;
        QVERIFY(up.journal.getFileRecord(name.toUtf8(), &record));
        QVERIFY(record.isValid());
        QVERIFY(folderIsFree());
    }

    void testSameNameOnBothSides_data()
    {
        QTest::addColumn<QByteArray>("secondContent");
        QTest::newRow("other content") << QByteArray("made on the second device");
        QTest::newRow("same content") << QByteArray("made on the first device");
    }

    void testSameNameOnBothSides()
    {
        // Another device made a file the server holds under a random name; this device made its own file of the
        // same name meanwhile. Neither version is lost, the server's is not overwritten, and the next run has
        // nothing left to do.
        QFETCH(QByteArray, secondContent);
        const QString name = QStringLiteral("same-%1.txt").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QByteArray firstContent = "made on the first device";
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
        SyncFolder a(_first, QStringLiteral("Vault"));
        QVERIFY(a.run(true).success);
        QVERIFY(a.write(name, firstContent));
        QVERIFY(setModtime(a.local(name), old));
        SyncRun run = a.run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));

        SyncFolder b(_second, QStringLiteral("Vault"));
        QVERIFY(b.write(name, secondContent));
        QVERIFY(setModtime(b.local(name), old + 5));
        run = b.run(true);
        for (const SyncFileItemPtr &item : qAsConst(run.completed)) {
            if (item->direction == SyncFileItem::Up)
                QCOMPARE(item->status, SyncFileItem::SoftError);
        }
        run = b.run(true);
        QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));

        const bool conflict = secondContent != firstContent;
        Tree local = readTree(b.localPath);
        QCOMPARE(local.value(name).content, firstContent);
        QStringList others;
        for (auto it = local.begin(); it != local.end(); ++it) {
            if (it.key() != name && it.key().startsWith(QFileInfo(name).completeBaseName()))
                others << it.key();
        }
        // Nothing else of this name, no decrypted temporary file either.
        QCOMPARE(others.size(), conflict ? 1 : 0);
        if (conflict) {
            QVERIFY2(Utility::isConflictFile(others.first()), qPrintable(others.first()));
            QCOMPARE(local.value(others.first()).content, secondContent);
        }
        for (auto it = local.begin(); it != local.end(); ++it)
            QVERIFY2(!it.key().contains(QLatin1String("_dec")), qPrintable(it.key()));

        // The first device's file is still what the server holds.
        run = a.run(true);
        QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));
        QCOMPARE(readFile(a.local(name)), firstContent);
        QVERIFY(folderIsFree());
    }

    void testHostileMetadataName_data()
    {
        QTest::addColumn<QString>("plainName"); // of the server file's entry; empty: no entry at all
        QTest::addColumn<int>("keySize");
        QTest::addColumn<QStringList>("told"); // what the item's error text names; "%remote": the server's name

        QTest::newRow("a name leaving the folder") << "../escaped.txt" << 16 << QStringList{"Vault", "escaped.txt", "%remote"};
        QTest::newRow("a key of the wrong size") << "short-key.txt" << 8 << QStringList{"Vault", "short-key.txt", "%remote"};
        QTest::newRow("no entry for the file") << QString() << 16 << QStringList{"Vault", "%remote"};
    }

    // A server file whose metadata entry cannot be used fails its item, writes nothing, and the error says which
    // folder and which file.
    void testHostileMetadataName()
    {
        QFETCH(QString, plainName);
        QFETCH(int, keySize);
        QFETCH(QStringList, told);
        QVERIFY(!_folderId.isEmpty());
        const QString name = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("Vault/") + name, QByteArray(40, 'z')));
        if (!plainName.isEmpty()) {
            FolderMetadata metadata(_first, metadataReply(), 200);
            EncryptedFile entry;
            entry.encryptedFilename = name;
            entry.filename = plainName;
            entry.encryptionKey = EncryptionHelper::generateRandom(keySize);
            entry.initializationVector = EncryptionHelper::generateRandom(16);
            metadata.addEncryptedFile(entry);
            QVERIFY(storeMetadata(_folderId, metadata));
        }

        SyncFolder c(_second, QStringLiteral("Vault"));
        const SyncRun run = c.run(true);
        const SyncFileItemPtr item = run.completedItem(name);
        QVERIFY2(item, qPrintable(run.describe()));
        QVERIFY(item->status != SyncFileItem::Success);
        for (const QString &text : qAsConst(told)) {
            const QString expected = text == QLatin1String("%remote") ? name : text;
            QVERIFY2(item->errorString.contains(expected), qPrintable(item->errorString));
        }
        QVERIFY(!QFile::exists(QDir(c.localPath).absoluteFilePath(QStringLiteral("../escaped.txt"))));
        QVERIFY(!QFile::exists(c.local(QStringLiteral("escaped.txt"))));
        QVERIFY(!QFile::exists(c.local(QStringLiteral("short-key.txt"))));
        QCOMPARE(davRequest(_first, "DELETE", QStringLiteral("Vault/") + name), 204);
    }

    void testRenameReachesOtherDevice_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("renamed") << "x.txt" << "y.txt";
        QTest::newRow("renamed to a name with other letters") << "Bericht.txt" << "Bericht über 2024.txt";
    }

    // A file renamed in an encrypted folder reaches the server under its new name, and the other device takes
    // the rename over; nothing of the old name is left.
    void testRenameReachesOtherDevice()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        const QString folder = QStringLiteral("Renames-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QByteArray folderId = encryptFolder(folder);
        QVERIFY(!folderId.isEmpty());
        SyncFolder a(_first, folder);
        SyncFolder b(_second, folder);
        QVERIFY(a.write(from, "renamed content"));
        QVERIFY(setModtime(a.local(from), QDateTime::currentSecsSinceEpoch() - 3600));
        QVERIFY(a.run(true).success);
        QVERIFY(b.run(true).success);
        QCOMPARE(readFile(b.local(from)), QByteArray("renamed content"));

        QVERIFY(QFile::rename(a.local(from), a.local(to)));
        SyncRun run = a.run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        run = a.run(true);
        QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));
        QVERIFY(folderIsFree());

        // The server holds one file, known by the new name only.
        QCOMPARE(readTree(_server->userFilePath(_server->user(), folder)).size(), 1);
        QStringList names;
        for (const EncryptedFile &f : FolderMetadata(_first, metadataReply(folderId), 200).files())
            names << f.filename;
        QCOMPARE(names, QStringList{to});

        run = b.run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        const Tree local = readTree(b.localPath);
        QCOMPARE(local.keys(), QStringList{to});
        QCOMPARE(local.value(to).content, QByteArray("renamed content"));
        run = b.run(true);
        QVERIFY2(run.success && run.work().isEmpty(), qPrintable(run.describe()));
    }

    void testDecryptedNameIsChecked_data()
    {
        QTest::addColumn<QString>("plainName"); // what the metadata calls a new file; "%journal": the device's journal
        QTest::addColumn<QString>("setting"); // of the downloading device

        QTest::newRow("the journal's name") << "%journal" << QString();
        QTest::newRow("a name on the exclude list") << "notes.part" << "exclude *.part";
        QTest::newRow("a hidden name") << ".secret" << "skip hidden";
    }

    // The plain name of a new file in an encrypted folder only becomes a local path where the same name listed
    // by the server would: the server cannot have the device replace its journal or write what it leaves out.
    void testDecryptedNameIsChecked()
    {
        QFETCH(QString, plainName);
        QFETCH(QString, setting);
        const QString folder = QStringLiteral("Names-") + QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("\\W")), QStringLiteral("-"));
        const QByteArray folderId = encryptFolder(folder);
        QVERIFY(!folderId.isEmpty());
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
        SyncFolder a(_first, folder);
        QVERIFY(a.write(QStringLiteral("keep.txt"), "kept"));
        QVERIFY(setModtime(a.local(QStringLiteral("keep.txt")), old));
        QVERIFY(a.run(true).success);

        // The other device keeps its journal in the sync folder, as the program does.
        const QString journalName =
            SyncJournalDb::makeDbName(_second->url(), QLatin1Char('/') + folder + QLatin1Char('/'), _second->davUser());
        plainName.replace(QLatin1String("%journal"), journalName);
        SyncFolder c(_second, folder, journalName);
        if (setting == QLatin1String("skip hidden"))
            c.engine->setSkipHidden(true);
        if (setting.startsWith(QLatin1String("exclude "))) {
            const QString list = c.dir.filePath(QStringLiteral("exclude.lst"));
            QVERIFY(writeFile(list, setting.mid(8).toUtf8() + '\n'));
            c.engine->exclusionList().addExcludeFilePath(list);
            QVERIFY(c.engine->exclusionList().reloadExcludeFiles());
        }
        SyncRun run = c.run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QCOMPARE(readFile(c.local(QStringLiteral("keep.txt"))), QByteArray("kept"));

        // A new file whose entry the server renamed.
        QVERIFY(a.write(QStringLiteral("bait.txt"), "from the server"));
        QVERIFY(setModtime(a.local(QStringLiteral("bait.txt")), old));
        QVERIFY(a.run(true).success);
        FolderMetadata metadata(_first, metadataReply(folderId), 200);
        EncryptedFile entry;
        for (const EncryptedFile &f : metadata.files()) {
            if (f.filename == QLatin1String("bait.txt"))
                entry = f;
        }
        const QString remoteName = entry.encryptedFilename;
        QVERIFY(!remoteName.isEmpty());
        metadata.removeEncryptedFile(entry);
        entry.filename = plainName;
        metadata.addEncryptedFile(entry);
        QVERIFY(storeMetadata(folderId, metadata));

        // What the folder holds besides the journal and its companion files.
        const auto userFiles = [&] {
            QStringList names = readTree(c.localPath).keys();
            names.erase(std::remove_if(names.begin(), names.end(),
                            [&](const QString &n) { return n == journalName || n.startsWith(journalName + QLatin1Char('-')); }),
                names.end());
            return names;
        };
        for (int i = 0; i < 2; ++i) {
            run = c.run(true);
            const SyncFileItemPtr item = run.completedItem(remoteName);
            QVERIFY2(item, qPrintable(run.describe()));
            QCOMPARE(item->status, SyncFileItem::FileIgnored);
            QVERIFY2(item->errorString.contains(plainName), qPrintable(item->errorString));
            QCOMPARE(userFiles(), QStringList{QStringLiteral("keep.txt")});
        }
        // The journal is still the one that knows the folder's files.
        SyncJournalFileRecord record;
        QVERIFY(c.journal.getFileRecord(QByteArray("keep.txt"), &record));
        QVERIFY(record.isValid());
        QVERIFY(folderIsFree());
    }

    // The requests the server logged other than the PUTs of files and of metadata and the asks for the folder's
    // encryption flag (which every upload makes, into a plain folder as well), by method and what they concern,
    // @p folder written as "F".
    QStringList requestsBesideStores(const QString &folder)
    {
        QStringList out;
        for (const QJsonValue &entry : _server->requestLog()) {
            const QString method = loggedMethod(entry);
            const QString path = loggedPath(entry);
            if (method == QLatin1String("PUT") && (path.contains(QLatin1String("/meta-data/")) || path.startsWith(QLatin1String("/remote.php/"))))
                continue;
            const int api = path.indexOf(QLatin1String("/api/v1/"));
            if (api >= 0) {
                out << method + QLatin1Char(' ') + path.mid(api + 8).section(QLatin1Char('/'), 0, 0);
            } else if (method == QLatin1String("PROPFIND") && loggedBody(entry).contains("is-encrypted")
                && !loggedBody(entry).contains("getetag")) {
                continue;
            } else {
                out << method + QLatin1Char(' ') + QString(path).replace(folder, QLatin1String("F"));
            }
        }
        out.sort();
        return out;
    }

    // The uploads of one run into an encrypted folder share one lock of it: none waits for another as if another
    // device held the folder, and many files cost no more locks, listings or metadata reads than one.
    void testUploadsShareTheFolderLock()
    {
        // Any wait for the lock would be a failure.
        EncryptedFolderLock::defaultTiming.retryLimitMs = 0;
        QVERIFY(_server->setSettings({{"log_bodies", true}}));
        QStringList besides;
        for (const int count : {1, 40}) {
            const QString folder = QStringLiteral("Many-%1").arg(count);
            const QByteArray folderId = encryptFolder(folder);
            QVERIFY(!folderId.isEmpty());
            SyncFolder a(_first, folder);
            QStringList actions;
            for (int i = 0; i < count; ++i)
                actions << QStringLiteral("write file-%1.txt=content %1").arg(i);
            QVERIFY(apply(a, actions));
            QVERIFY(_server->clearRequestLog());
            const SyncRun run = a.run(true);
            QVERIFY2(run.success, qPrintable(failures(run)));
            QCOMPARE(lockRequests(), (QStringList{"POST 200", "DELETE 200"}));
            QCOMPARE(FolderMetadata(_first, metadataReply(folderId), 200).files().size(), count);
            const QStringList requests = requestsBesideStores(folder);
            if (besides.isEmpty())
                besides = requests;
            else
                QCOMPARE(requests.join(QLatin1String(", ")), besides.join(QLatin1String(", ")));
            QVERIFY(folderIsFree(folderId));
            const SyncRun again = a.run(true);
            QVERIFY2(again.success && again.work().isEmpty(), qPrintable(again.describe()));
        }
        QVERIFY(_server->setSettings({{"log_bodies", false}}));
    }

    void testOneRunOneLock_data()
    {
        QTest::addColumn<QStringList>("before"); // synced on both devices first
        QTest::addColumn<QStringList>("change"); // then made on the first device

        QStringList many;
        for (int i = 0; i < 12; ++i)
            many << QStringLiteral("write new-%1.txt=new file %1").arg(i);
        QTest::newRow("new files") << QStringList() << many;
        QTest::newRow("new, changed and removed files, and a new folder")
            << QStringList{"write gone.txt=to be removed", "write changed.txt=first version", "write kept.txt=kept"}
            << many + QStringList{"remove gone.txt", "edit changed.txt=second version", "write Sub/inside.txt=in a new folder"};
    }

    // Whatever one run changes in an encrypted folder (new, changed and removed files, new folders in it), it
    // locks the folder once for all of it: no change waits for another as if another device held the folder.
    void testOneRunOneLock()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        const QString folder = rowFolder(QStringLiteral("OneLock-"));
        const QByteArray folderId = encryptFolder(folder);
        QVERIFY(!folderId.isEmpty());
        SyncFolder a(_first, folder);
        SyncFolder b(_second, folder);
        QString why;
        QVERIFY2(syncOnBoth(a, b, before, &why), qPrintable(why));

        QVERIFY(apply(a, change));
        EncryptedFolderLock::defaultTiming.retryLimitMs = 0; // any wait for the lock would be a failure
        QVERIFY(_server->clearRequestLog());
        const SyncRun run = a.run(true);
        QVERIFY2(run.success, qPrintable(failures(run)));
        QCOMPARE(lockRequests(folderId), (QStringList{"POST 200", "DELETE 200"}));
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));

        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));
        QVERIFY2(settle(b, &why), qPrintable(why));
        QCOMPARE(userTree(b), userTree(a));
        QVERIFY(folderIsFree(folderId));
    }

    // How many requests the fault rule @p ruleId holds right now.
    int heldBy(int ruleId)
    {
        for (const QJsonValue &rule : _server->control("GET", QStringLiteral("faults")).array()) {
            if (rule.toObject().value(QStringLiteral("id")).toInt() == ruleId)
                return rule.toObject().value(QStringLiteral("holding")).toInt();
        }
        return 0;
    }

    void testEditCutShortStaysReadable_data()
    {
        QTest::addColumn<QJsonObject>("killedIn"); // the request the device is killed in
        QTest::addColumn<bool>("newNamed"); // the server's metadata names the new content when it is killed
        // Before the device runs again, another device replaces the content it left named (as the server's
        // expiry of the crashed device's lock lets it).
        QTest::addColumn<bool>("replacedElsewhere");

        const QString api = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/");
        const QJsonObject oldContentGoes{{"method", "DELETE"}, {"path", "/remote.php/webdav/Cut-*"}};
        QTest::newRow("during the upload")
            << QJsonObject{{"method", "PUT"}, {"path", "/remote.php/webdav/Cut-*"}} << false << false;
        QTest::newRow("after the upload, before the metadata names it")
            << QJsonObject{{"method", "PUT"}, {"path", api + "meta-data/*"}} << false << false;
        QTest::newRow("after the metadata, before the old content goes") << oldContentGoes << true << false;
        QTest::newRow("after the metadata, before the old content goes, then replaced elsewhere")
            << oldContentGoes << true << true;
    }

    // A device killed at any point of an edit of a file in an encrypted folder leaves the server with a version
    // every device reads, old or new; at its next run it finishes the change and leaves nothing behind.
    void testEditCutShortStaysReadable()
    {
        QFETCH(QJsonObject, killedIn);
        QFETCH(bool, newNamed);
        QFETCH(bool, replacedElsewhere);
        const QString folder = rowFolder(QStringLiteral("Cut-"));
        const QByteArray folderId = encryptFolder(folder);
        QVERIFY(!folderId.isEmpty());
        const QString name = QStringLiteral("edited.txt");
        const QByteArray first = "first version";
        const QByteArray second = "second version, longer";
        SyncFolder a(_first, folder);
        SyncFolder b(_second, folder);
        QString why;
        QVERIFY2(syncOnBoth(a, b, {QStringLiteral("write edited.txt=") + QString::fromUtf8(first)}, &why), qPrintable(why));
        QVERIFY(apply(a, {QStringLiteral("edit edited.txt=") + QString::fromUtf8(second)}));

        // Held until the device is gone, then refused: nothing of it reaches the server after the kill.
        killedIn.insert(QStringLiteral("hold"), true);
        killedIn.insert(QStringLiteral("status"), 500);
        killedIn.insert(QStringLiteral("times"), 1);
        const int rule = _server->addFault(killedIn);
        QVERIFY(rule > 0);
        a.engine.reset(); // the device's program takes the journal
        ChildProcess device;
        startDevice(device, a, folder);
        QVERIFY(device.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(heldBy(rule) > 0, 60000);
        device.kill();
        QVERIFY(device.waitForFinished());
        QCOMPARE(device.exitStatus(), QProcess::CrashExit);
        QVERIFY(_server->clearFaults());

        // Another device reads one version or the other, and nothing fails.
        SyncRun run = b.run(true);
        QVERIFY2(run.success, qPrintable(failures(run)));
        QCOMPARE(readFile(b.local(name)), newNamed ? second : first);

        if (replacedElsewhere) {
            bool givenBack = false;
            QVERIFY(EncryptedFolderLock::giveBackLeftovers(_first, &a.journal, this, [&givenBack] { givenBack = true; }));
            QTRY_VERIFY_WITH_TIMEOUT(givenBack, 60000);
            QString named;
            for (const EncryptedFile &file : FolderMetadata(_first, metadataReply(folderId), 200).files()) {
                if (file.filename == name)
                    named = file.encryptedFilename;
            }
            QVERIFY(!named.isEmpty());
            QVERIFY(replaceOnServer(folder, folderId, name, second));
            QVERIFY(QFile::remove(_server->userFilePath(_server->user(), folder + QLatin1Char('/') + named)));
        }

        // The device finishes the edit at its next run and leaves nothing of the cut-short one behind.
        a.engine = std::make_unique<SyncEngine>(_first, a.localPath, QLatin1Char('/') + folder + QLatin1Char('/'), &a.journal);
        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));
        QVERIFY2(settle(b, &why), qPrintable(why));
        QCOMPARE(readFile(b.local(name)), second);
        QCOMPARE(userTree(a).keys().join(QLatin1String(", ")), name);
        QCOMPARE(userTree(b), userTree(a));
        const QStringList stored = readTree(_server->userFilePath(_server->user(), folder)).keys();
        const QVector<EncryptedFile> entries = FolderMetadata(_first, metadataReply(folderId), 200).files();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().filename, name);
        QCOMPARE(entries.first().encryptedFilename, stored.first());
        QVERIFY(folderIsFree(folderId));
    }

    // Another device's edit as it stands on the server between its steps: @p content encrypted under a new name
    // beside the file's old one, named in the metadata instead of it. The old content stays where it was.
    bool replaceOnServer(const QString &folder, const QByteArray &folderId, const QString &plainName, const QByteArray &content)
    {
        FolderMetadata metadata(_first, metadataReply(folderId), 200);
        EncryptedFile entry;
        for (const EncryptedFile &file : metadata.files()) {
            if (file.filename == plainName)
                entry = file;
        }
        if (entry.encryptedFilename.isEmpty())
            return false;
        entry.encryptedFilename = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        entry.encryptionKey = EncryptionHelper::generateRandom(16);
        entry.initializationVector = EncryptionHelper::generateRandom(16);
        QTemporaryDir tmp;
        QFile input(tmp.filePath(QStringLiteral("plain")));
        QFile output(tmp.filePath(QStringLiteral("encrypted")));
        if (!writeFile(input.fileName(), content)
            || !EncryptionHelper::fileEncryption(entry.encryptionKey, entry.initializationVector, &input, &output, entry.authenticationTag)
            || !_server->writeUserFile(_server->user(), folder + QLatin1Char('/') + entry.encryptedFilename, readFile(output.fileName()))) {
            return false;
        }
        metadata.addEncryptedFile(entry);
        return storeMetadata(folderId, metadata);
    }

    // A file's new content under a new name, named in the metadata before this device's listing (so that the
    // listing names it) or only after (so that the download finds out): either way the file is updated in place,
    // no conflict copy is made, and what is left of the old content is left out until its device removes it.
    void testNewContentUnderNewName_data()
    {
        QTest::addColumn<bool>("namedAfterListing");
        QTest::newRow("named before the listing") << false;
        QTest::newRow("named after the listing") << true;
    }

    void testNewContentUnderNewName()
    {
        QFETCH(bool, namedAfterListing);
        const QString folder = rowFolder(QStringLiteral("Renamed-content-"));
        const QByteArray folderId = encryptFolder(folder);
        QVERIFY(!folderId.isEmpty());
        SyncFolder a(_first, folder);
        SyncFolder b(_second, folder);
        QString why;
        QVERIFY2(syncOnBoth(a, b, {"write p.txt=old content", "write q.txt=other file"}, &why), qPrintable(why));
        const QStringList oldNames = readTree(_server->userFilePath(_server->user(), folder)).keys();
        QVERIFY(replaceOnServer(folder, folderId, QStringLiteral("p.txt"), "new content"));

        if (namedAfterListing) {
            // The listing's metadata read fails: the run knows the names of its records only.
            QVERIFY(_server->addFault({{"method", "GET"}, {"path", "/ocs/v2.php/apps/end_to_end_encryption/api/v1/meta-data/*"},
                                          {"status", 500}, {"times", 1}}) > 0);
        }
        SyncRun run = b.run(true);
        QVERIFY(_server->clearFaults());
        QVERIFY2(run.success || namedAfterListing, qPrintable(failures(run)));
        QCOMPARE(userTree(b).keys().join(QLatin1String(", ")), QStringLiteral("p.txt, q.txt"));
        run = b.run(true);
        QVERIFY2(run.success, qPrintable(failures(run)));
        QCOMPARE(readFile(b.local(QStringLiteral("p.txt"))), QByteArray("new content"));
        QCOMPARE(userTree(b).keys().join(QLatin1String(", ")), QStringLiteral("p.txt, q.txt"));

        // The old content goes, as its device's next step would do: nothing is left to do.
        QStringList unnamed = oldNames;
        for (const EncryptedFile &file : FolderMetadata(_first, metadataReply(folderId), 200).files())
            unnamed.removeAll(file.encryptedFilename);
        QCOMPARE(unnamed.size(), 1);
        QCOMPARE(davRequest(_first, "DELETE", folder + QLatin1Char('/') + unnamed.first()), 204);
        why.clear();
        QVERIFY2(settle(b, &why), qPrintable(why));
        QCOMPARE(readFile(b.local(QStringLiteral("p.txt"))), QByteArray("new content"));
        QCOMPARE(userTree(b).keys().join(QLatin1String(", ")), QStringLiteral("p.txt, q.txt"));
        QVERIFY2(settle(a, &why), qPrintable(why));
        QCOMPARE(userTree(a), userTree(b));
    }

    void testUndecryptableFileLeavesNothing_data()
    {
        QTest::addColumn<bool>("knownHere"); // the downloading device had the file before its bytes changed
        QTest::newRow("new on this device") << false;
        QTest::newRow("changed on the server") << true;
    }

    // A stored file whose bytes no longer decrypt fails its item, leaves no temporary file behind, and waits on
    // the blacklist instead of being downloaded again at every run.
    void testUndecryptableFileLeavesNothing()
    {
        QFETCH(bool, knownHere);
        const QString folder = QStringLiteral("Undecryptable-%1").arg(knownHere ? "known" : "new");
        const QByteArray folderId = encryptFolder(folder);
        QVERIFY(!folderId.isEmpty());
        const QString name = QStringLiteral("damaged.txt");
        SyncFolder a(_first, folder);
        QVERIFY(apply(a, {QStringLiteral("write damaged.txt=") + QString(3000, QLatin1Char('d'))}));
        QVERIFY(a.run(true).success);
        const QStringList stored = readTree(_server->userFilePath(_server->user(), folder)).keys();
        QCOMPARE(stored.size(), 1);
        const QString serverPath = folder + QLatin1Char('/') + stored.first();

        SyncFolder b(_second, folder);
        if (knownHere) {
            QVERIFY(b.run(true).success);
            QCOMPARE(readFile(b.local(name)).size(), 3000);
        }
        QVERIFY(_server->writeUserFile(_server->user(), serverPath, QByteArray(5000, 'z')));

        // What discovery calls the file: its plain name when known, else its name on the server.
        const QString itemPath = knownHere ? name : stored.first();
        const QString expectedFiles = knownHere ? name : QString();
        for (int i = 1; i <= 2; ++i) {
            QVERIFY(_server->clearRequestLog());
            const SyncRun run = b.run(true);
            QVERIFY2(!run.success, qPrintable(run.describe()));
            const SyncFileItemPtr item = run.completedItem(itemPath);
            QVERIFY2(item, qPrintable(run.describe()));
            QVERIFY2(item->status != SyncFileItem::Success, qPrintable(item->errorString));
            QCOMPARE(readTree(b.localPath).keys().join(QLatin1String(", ")), expectedFiles);
            const SyncJournalErrorBlacklistRecord entry = b.journal.errorBlacklistEntry(itemPath);
            QVERIFY2(entry.isValid() && entry.ignoreDuration > 0, qPrintable(itemPath));
            if (i == 1)
                QVERIFY2(entry.errorString.contains(QLatin1String("could not be decrypted")), qPrintable(entry.errorString));
        }
        if (knownHere)
            QCOMPARE(readFile(b.local(name)).size(), 3000);
        QVERIFY(folderIsFree(folderId));
    }

    void testEncryptedFolderKeepsItsEncryptionWhenMoved_data()
    {
        QTest::addColumn<QStringList>("before"); // synced on both devices first
        QTest::addColumn<QStringList>("change"); // then made on the first device
        QTest::addColumn<QString>("moved"); // where the encrypted content is now

        const QStringList known = {"write Vault/secret.txt=the plain secret", "write Vault/Sub/deeper.txt=a secret further down"};
        QTest::newRow("renamed, a new folder in its place")
            << known << QStringList{"move Vault>Old", "write Vault/note.txt=a new note"} << "Old";
        QTest::newRow("moved into a new folder, a new folder in its place")
            << known << QStringList{"move Vault>Archive/Old", "mkdir Vault"} << "Archive/Old";
        QTest::newRow("renamed, a file in its place") << known << QStringList{"move Vault>Old", "write Vault=now a file"} << "Old";
        QTest::newRow("its subfolder moved out") << known << QStringList{"move Vault/Sub>Out"} << "Out";
    }

    // A folder the journal knows as encrypted stays encrypted wherever it is moved here, also where its move cannot
    // be carried out on the server as one: nothing of it reaches the server in plain, and the other device gets the
    // same tree.
    void testEncryptedFolderKeepsItsEncryptionWhenMoved()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, change);
        QFETCH(QString, moved);
        const QString top = rowFolder(QStringLiteral("Moved-"));
        QVERIFY(makeWithEncryptedFolder(top, QStringLiteral("Vault")));
        SyncFolder a(_first, top);
        SyncFolder b(_second, top);
        QString why;
        QVERIFY2(syncOnBoth(a, b, before, &why), qPrintable(why));

        QVERIFY(apply(a, change));
        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));
        const Tree secrets = below(userTree(a), moved);
        QVERIFY(!secrets.isEmpty());
        const QStringList leaks = plainCopies(top, secrets);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n')) + QLatin1Char('\n') + why));
        QVERIFY(isFlagged(top + QLatin1Char('/') + moved));
        const QStringList unflagged = unflaggedBelow(top + QLatin1Char('/') + moved);
        QVERIFY2(unflagged.isEmpty(), qPrintable(unflagged.join(QLatin1Char('\n'))));
        QString locks;
        QVERIFY2(locksBalanced(&locks), qPrintable(locks));

        QVERIFY2(settle(b, &why), qPrintable(why));
        const QStringList differences = treeDifferences(userTree(b), userTree(a));
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n')) + why));
    }

    void testPlainFolderInEncryptedFolderComesDown_data()
    {
        QTest::addColumn<bool>("knownHere"); // the device synced the encrypted folder before the plain one came
        QTest::addColumn<bool>("changed"); // then another client changes the plain file

        QTest::newRow("new on this device") << false << false;
        QTest::newRow("added to a known folder") << true << false;
        QTest::newRow("changed in a known folder") << true << true;
    }

    // A plain folder that another client made in an encrypted folder holds bytes that are plain on the server
    // already: they come down as they are, while nothing goes up into it.
    void testPlainFolderInEncryptedFolderComesDown()
    {
        QFETCH(bool, knownHere);
        QFETCH(bool, changed);
        const QString top = rowFolder(QStringLiteral("PlainIn-"));
        QVERIFY(makeWithEncryptedFolder(top, QStringLiteral("L0")));
        SyncFolder a(_first, top);
        QString why;
        if (knownHere) {
            QVERIFY(apply(a, {"write L0/secret.txt=encrypted on the server"}));
            QVERIFY2(settle(a, &why), qPrintable(why));
        }
        QCOMPARE(davRequest(_first, "MKCOL", top + QLatin1String("/L0/Plain")), 201);
        QCOMPARE(davRequest(_first, "PUT", top + QLatin1String("/L0/Plain/existing.txt"), {}, "put there in plain"), 201);
        SyncRun run = a.run(true);
        QVERIFY2(run.success, qPrintable(failures(run)));
        QCOMPARE(readFile(a.local(QStringLiteral("L0/Plain/existing.txt"))), QByteArray("put there in plain"));
        if (changed) {
            QCOMPARE(davRequest(_first, "PUT", top + QLatin1String("/L0/Plain/existing.txt"), {}, "changed there in plain"), 204);
            run = a.run(true);
            QVERIFY2(run.success, qPrintable(failures(run)));
            QCOMPARE(readFile(a.local(QStringLiteral("L0/Plain/existing.txt"))), QByteArray("changed there in plain"));
        }
        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));

        // A file moved into it here stays where the server has it, and the item says why.
        QVERIFY(apply(a, {"write outside.txt=outside the encrypted folder"}));
        QVERIFY2(settle(a, &why), qPrintable(why));
        QVERIFY(apply(a, {"move outside.txt>L0/Plain/outside.txt"}));
        for (int i = 0; i < 2; ++i) {
            run = a.run(true);
            QVERIFY2(!run.success, qPrintable(run.describe()));
            const SyncFileItemPtr item = run.completedItem(QStringLiteral("L0/Plain/outside.txt"));
            QVERIFY2(item && item->errorString.contains(QLatin1String("not encrypted itself")), qPrintable(failures(run)));
            QCOMPARE(readFile(_server->userFilePath(_server->user(), top + QLatin1String("/outside.txt"))),
                QByteArray("outside the encrypted folder"));
            QVERIFY(!QFileInfo::exists(_server->userFilePath(_server->user(), top + QLatin1String("/L0/Plain/outside.txt"))));
        }
    }

    void testEncryptedFolderMadePlainOnTheServer_data()
    {
        QTest::addColumn<QString>("how"); // what another client does to the encrypted folder on the server
        QTest::addColumn<bool>("takenOut"); // the way out: taken out of the sync folder, or renamed here

        for (const char *how : {"removed and made again", "flag removed", "moved away and made again"}) {
            QTest::addRow("%s, taken out", how) << how << true;
            QTest::addRow("%s, renamed here", how) << how << false;
        }
    }

    // A folder this device knows as encrypted that another client made plain on the server: what was to go up
    // encrypted is held back with a text that says how to go on; the folder taken out of the sync folder, the
    // server's plain folder comes down, and only what the user then puts into it goes up, in plain. Renamed here
    // instead, nothing of it goes up in plain either.
    void testEncryptedFolderMadePlainOnTheServer()
    {
        QFETCH(QString, how);
        QFETCH(bool, takenOut);
        const QString top = rowFolder(QStringLiteral("MadePlain-"));
        const QString vault = top + QLatin1String("/Vault");
        QVERIFY(makeWithEncryptedFolder(top, QStringLiteral("Vault")));
        SyncFolder a(_first, top);
        QString why;
        QVERIFY(apply(a, {"write Vault/kept.txt=known as encrypted"}));
        QVERIFY2(settle(a, &why), qPrintable(why));

        // Another client makes the folder plain.
        if (how == QLatin1String("flag removed")) {
            QVERIFY(_server->setProperties(_server->user(), vault, QJsonObject{{"is-encrypted", QJsonValue::Null}}));
            for (const QString &stored : readTree(_server->userFilePath(_server->user(), vault)).keys())
                QCOMPARE(davRequest(_first, "DELETE", vault + QLatin1Char('/') + stored), 204);
        } else {
            if (how == QLatin1String("removed and made again"))
                QCOMPARE(davRequest(_first, "DELETE", vault), 204);
            else
                QVERIFY(davMove(_first, vault, top + QLatin1String("/Elsewhere")));
            QCOMPARE(davRequest(_first, "MKCOL", vault), 201);
        }
        QCOMPARE(davRequest(_first, "PUT", vault + QLatin1String("/plain.txt"), {}, "put there in plain"), 201);
        QVERIFY(!isFlagged(vault));

        // Meanwhile this device writes what it takes for encrypted.
        QVERIFY(apply(a, {"write Vault/new.txt=meant to be encrypted", "edit Vault/kept.txt=edited, meant to be encrypted"}));
        const Tree secrets = below(userTree(a), QStringLiteral("Vault"));
        for (int i = 0; i < 2; ++i) {
            const SyncRun run = a.run(true);
            QVERIFY2(!run.success, qPrintable(run.describe()));
            const SyncFileItemPtr item = run.completedItem(QStringLiteral("Vault/new.txt"));
            QVERIFY2(item && item->errorString.contains(QLatin1String("move it out of the sync folder")), qPrintable(failures(run)));
            const QStringList leaks = plainCopies(top, secrets);
            QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        }

        if (!takenOut) {
            QVERIFY(apply(a, {"move Vault>Renamed"}));
            for (int i = 0; i < 2; ++i)
                a.run(true);
            const QStringList leaks = plainCopies(top, secrets);
            QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
            return;
        }

        // Taken out of the sync folder, the folder follows the server's plain one.
        QVERIFY(QDir().rename(a.local(QStringLiteral("Vault")), a.dir.path() + QLatin1String("/taken out")));
        why.clear();
        QVERIFY2(settle(a, &why), qPrintable(why));
        QCOMPARE(readFile(a.local(QStringLiteral("Vault/plain.txt"))), QByteArray("put there in plain"));
        QCOMPARE(readTree(_server->userFilePath(_server->user(), vault)).keys(), QStringList{QStringLiteral("plain.txt")});
        QStringList leaks = plainCopies(top, secrets);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));

        // What the user then puts into it goes up as it is.
        QVERIFY(apply(a, {"write Vault/new.txt=put back, knowing the folder is plain"}));
        QVERIFY2(settle(a, &why), qPrintable(why));
        QCOMPARE(readFile(_server->userFilePath(_server->user(), vault + QLatin1String("/new.txt"))),
            QByteArray("put back, knowing the folder is plain"));
    }

    void testLockAnswerWithoutItsToken_data()
    {
        QTest::addColumn<QJsonObject>("fault"); // of the first lock request
        QTest::addColumn<bool>("heldOnServer"); // the server keeps a lock whose token nobody got
        QTest::addColumn<bool>("uploaded"); // the run that met the fault uploads all the same

        // The server's answer is {"ocs":{"meta":{...},"data":{"token":"<32 hex digits>"}}}.
        const int beforeToken = QByteArray("{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":200,\"message\":\"OK\","
                                           "\"totalitems\":\"\",\"itemsperpage\":\"\"},\"data\":{\"token\":\"")
                                    .size();
        QTest::newRow("cut after its head") << QJsonObject{{"drop_after_bytes", 0}} << true << false;
        QTest::newRow("cut within its token") << QJsonObject{{"drop_after_bytes", beforeToken + 10}} << true << false;
        QTest::newRow("cut after its token") << QJsonObject{{"drop_after_bytes", beforeToken + 33}} << false << true;
        QTest::newRow("whole, without a token")
            << QJsonObject{{"status", 200}, {"body", "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{}}}"}} << false << false;
    }

    // A lock answer without its token is a failed lock: nothing is stored under an empty token. A token that got
    // through whole in an answer cut short is used and given back. A lock the server keeps for a lost token is
    // named as perhaps this device's own, not another's.
    void testLockAnswerWithoutItsToken()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, heldOnServer);
        QFETCH(bool, uploaded);
        const QString folder = rowFolder(QStringLiteral("Token-"));
        const QByteArray folderId = encryptFolder(folder);
        QVERIFY(!folderId.isEmpty());
        SyncFolder a(_first, folder);
        QVERIFY(apply(a, {"write secret.txt=never in plain"}));
        QJsonObject rule = lockFault(fault);
        rule.insert(QStringLiteral("times"), 1);
        QVERIFY(_server->addFault(rule) > 0);
        QVERIFY(_server->clearRequestLog());
        EncryptedFolderLock::defaultTiming.retryLimitMs = 0;

        SyncRun run = a.run(true);
        QVERIFY2(run.success == uploaded, qPrintable(failures(run)));
        for (const QJsonValue &entry : _server->requestLog()) {
            const bool metadataWrite = loggedPath(entry).contains(QLatin1String("/meta-data/")) && loggedMethod(entry) != QLatin1String("GET");
            QVERIFY2(!metadataWrite || entry.toObject().value(QStringLiteral("status")).toInt() == 200,
                qPrintable(loggedMethod(entry) + QLatin1Char(' ') + loggedPath(entry)));
        }
        QStringList leaks = plainLeaks(folder, userTree(a));
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        if (heldOnServer) {
            for (int i = 0; i < 2; ++i) {
                run = a.run(true);
                const SyncFileItemPtr item = run.completedItem(QStringLiteral("secret.txt"));
                QVERIFY2(item && item->errorString.contains(QLatin1String("perhaps still by this device")), qPrintable(failures(run)));
            }
            QVERIFY(!folderIsFree(folderId));
            return;
        }
        QString why;
        QVERIFY2(settle(a, &why), qPrintable(why));
        QVERIFY(folderIsFree(folderId));
        leaks = plainLeaks(folder, userTree(a));
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        SyncFolder b(_second, folder);
        QVERIFY2(settle(b, &why), qPrintable(why));
        QCOMPARE(userTree(b), userTree(a));
    }

    void testEditedThereDeletedHere_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("in the encrypted folder") << "Vault/doc.txt";
        QTest::newRow("in its subfolder") << "Vault/Sub/doc.txt";
    }

    // A file one device edits while the other deletes it comes back to the deleting device, edited, in its first
    // run, as a plain file would.
    void testEditedThereDeletedHere()
    {
        QFETCH(QString, path);
        const QString top = rowFolder(QStringLiteral("EditDelete-"));
        QVERIFY(makeWithEncryptedFolder(top, QStringLiteral("Vault")));
        SyncFolder a(_first, top);
        SyncFolder b(_second, top);
        QString why;
        QVERIFY2(syncOnBoth(a, b, {"write " + path + "=the first version"}, &why), qPrintable(why));

        QVERIFY(apply(a, {"edit " + path + "=edited on the first device"}));
        QVERIFY2(settle(a, &why), qPrintable(why));
        QVERIFY(QFile::remove(b.local(path)));
        const SyncRun run = b.run(true);
        QVERIFY2(run.success, qPrintable(failures(run)));
        QCOMPARE(readFile(b.local(path)), QByteArray("edited on the first device"));
        QVERIFY2(settle(b, &why), qPrintable(why));
        QVERIFY2(settle(a, &why), qPrintable(why));
        QCOMPARE(userTree(b), userTree(a));
        const QStringList leaks = plainLeaks(top + QLatin1String("/Vault"), below(userTree(a), QStringLiteral("Vault")));
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--sync-until-killed") == 0)
        return syncUntilKilled(app.arguments());
    TestEncryptedSync test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "testencryptedsync.moc"
