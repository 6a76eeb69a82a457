// Whole sync runs against the development server: the real engine, propagator, journal and local files.
// Every case ends with a settled folder: one more run has nothing left to do but take the ETags of folders
// whose content this client changed, the run after it finds nothing but ignored entries, both trees are equal
// (conflict copies the server does not take and ignored names left out) and the journal matches both sides.

#include "accessmanager.h"
#include "configfile.h"
#include "devserver.h"
#include "messagecapture.h"
#include "excludedfiles.h"
#include "kestrumpropagator_p.h"
#include "networkjobs.h"
#include "syncengine.h"
#include "syncrun.h"
#include "testhelpers.h"
#include "utility.h"
#include "wiretest.h"

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace KZM;
using namespace KZM::Test;

namespace {

QByteArray payload(int size, quint32 seed)
{
    // Payloads go up to tens of MB and this code is built unoptimised: the random words come in one call, and
    // each byte becomes a letter through a plain pointer.
    std::vector<quint32> words((size_t(size) + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), qsizetype(words.size()));
    QByteArray data(size, Qt::Uninitialized);
    char *bytes = data.data();
    std::memcpy(bytes, words.data(), size_t(size));
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + uchar(bytes[i]) % 26);
    return data;
}

bool isConflictCopy(const QString &path)
{
    return Utility::isConflictFile(path);
}

// The one conflict copy of @p file in @p tree; empty when there is none or more than one. The copy of a long
// name may have a shortened name: it is taken when it lies in the same folder and its name without the
// extension begins the file's.
QString conflictCopyOf(const Tree &tree, const QString &file)
{
    const QString folder = file.left(file.lastIndexOf(QLatin1Char('/')) + 1);
    QStringList found;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (!isConflictCopy(it.key()))
            continue;
        const QString base = QString::fromUtf8(Utility::conflictFileBaseName(it.key().toUtf8()));
        const int dot = base.lastIndexOf(QLatin1Char('.'));
        const QString stem = dot > folder.size() ? base.left(dot) : base;
        if (base == file || (base.startsWith(folder) && !base.mid(folder.size()).contains(QLatin1Char('/')) && file.startsWith(stem)))
            found << it.key();
    }
    return found.size() == 1 ? found.first() : QString();
}

QStringList loggedRequests(const QJsonArray &log)
{
    QStringList out;
    for (const QJsonValue &entry : log)
        out << loggedMethod(entry) + QLatin1Char(' ') + QUrl::fromPercentEncoding(loggedPath(entry).toUtf8());
    return out;
}

} // namespace

class TestSyncRun : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;
    AccountPtr _account;
    QTemporaryDir _config;
    int _folders = 0;
    qint64 _timeBase = 0;
    qint64 _clock = 0;

    // Every write gets a modification time of its own, so that no edit can hide behind an equal time.
    qint64 nextModtime() { return _timeBase + ++_clock; }

    std::unique_ptr<SyncFolder> newFolder(const AccountPtr &account = {})
    {
        auto folder = std::make_unique<SyncFolder>(account ? account : _account, QStringLiteral("r%1").arg(++_folders));
        if (!QDir().mkpath(serverPath(*folder, QString())) || !_server->rescan())
            return nullptr;
        return folder;
    }

    QString serverPath(const SyncFolder &folder, const QString &path) const
    {
        return _server->userFilePath(_server->user(), folder.remote + QLatin1Char('/') + path);
    }

    QString remotePath(const SyncFolder &folder, const QString &path) const { return folder.remote + QLatin1Char('/') + path; }

    Tree serverTree(const SyncFolder &folder) const { return readTree(serverPath(folder, QString())); }

    bool localWrite(SyncFolder &folder, const QString &path, const QByteArray &data)
    {
        return folder.write(path, data) && setModtime(folder.local(path), nextModtime());
    }

    // A change made on the server's disk, as the server's own users would make it.
    bool serverWrite(SyncFolder &folder, const QString &path, const QByteArray &data)
    {
        return writeFile(serverPath(folder, path), data) && setModtime(serverPath(folder, path), nextModtime())
            && _server->rescan();
    }

    bool serverRemove(SyncFolder &folder, const QString &path)
    {
        const QString full = serverPath(folder, path);
        const bool removed = QFileInfo(full).isDir() ? QDir(full).removeRecursively() : QFile::remove(full);
        return removed && _server->rescan();
    }

    // A folder whose local side, server side and journal agree on @p files.
    std::unique_ptr<SyncFolder> syncedFolder(const QMap<QString, QByteArray> &files, const AccountPtr &account = {})
    {
        auto folder = newFolder(account);
        if (!folder)
            return nullptr;
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (!localWrite(*folder, it.key(), it.value()))
                return nullptr;
        }
        for (int i = 0; i < 2; ++i) {
            if (!folder->run(true).success)
                return nullptr;
        }
        return folder;
    }

    // Runs until a run has nothing left to do but folder ETags; at most @p runs.
    void converge(SyncFolder &folder, int runs = 3)
    {
        for (int i = 0; i < runs; ++i) {
            const SyncRun run = folder.run(true);
            QVERIFY2(run.finished, qPrintable(run.describe()));
            if (run.success && run.work().isEmpty())
                return;
        }
        QFAIL("the folder did not settle");
    }

    // The folder is settled: see the comment at the top of the file.
    void checkSettled(SyncFolder &folder, const std::function<bool(const QString &)> &leaveOut = isConflictCopy)
    {
        const SyncRun next = folder.run(true);
        QVERIFY2(next.success, qPrintable(next.describe()));
        QVERIFY2(next.work().isEmpty(), qPrintable(next.describe()));
        const SyncRun idle = folder.run(true);
        QVERIFY2(idle.success, qPrintable(idle.describe()));
        QVERIFY2(idle.idle(), qPrintable(idle.describe()));

        const QStringList differences = treeProblems(folder, serverPath(folder, QString()), leaveOut);
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));

        RemoteListing listing;
        QVERIFY(listRemote(_account, folder.remote, &listing));
        const QStringList mismatches = journalMismatches(folder, listing, true, leaveOut);
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join(QLatin1Char('\n'))));
    }

    // One side's edits, "op args" separated by ";": "mv FROM TO", "edit PATH=CONTENT", "rm PATH". On the server a
    // move is another client's MOVE (the entries keep their ids); edits and removals happen on its disk.
    bool applyEdits(SyncFolder &folder, bool onServer, const QString &edits)
    {
        for (const QString &edit : edits.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QStringList words = edit.simplified().split(QLatin1Char(' '));
            bool ok = false;
            if (words.value(0) == QLatin1String("mv") && words.size() == 3) {
                ok = onServer ? davMove(_account, remotePath(folder, words[1]), remotePath(folder, words[2]))
                              : QDir().rename(folder.local(words[1]), folder.local(words[2]));
            } else if (words.value(0) == QLatin1String("edit") && words.size() == 2 && words[1].contains(QLatin1Char('='))) {
                const QString path = words[1].section(QLatin1Char('='), 0, 0);
                const QByteArray content = words[1].section(QLatin1Char('='), 1).toUtf8();
                ok = onServer ? serverWrite(folder, path, content) : localWrite(folder, path, content);
            } else if (words.value(0) == QLatin1String("rm") && words.size() == 2) {
                const QString local = folder.local(words[1]);
                ok = onServer ? serverRemove(folder, words[1])
                              : (QFileInfo(local).isDir() ? QDir(local).removeRecursively() : QFile::remove(local));
            }
            if (!ok) {
                qWarning() << "edit failed:" << edit;
                return false;
            }
        }
        return true;
    }

    // A tree as "folder/ file=content" words in path order.
    static QString describeTree(const Tree &tree)
    {
        QStringList words;
        for (auto it = tree.begin(); it != tree.end(); ++it)
            words << (it->kind == TreeEntry::Folder ? it.key() + QLatin1Char('/') : it.key() + QLatin1Char('=') + QString::fromUtf8(it->content));
        return words.join(QLatin1Char(' '));
    }

    // The requests of this client that changed or fetched content in @p folder, as "GET a", "MOVE a b", sorted.
    QStringList transfersAndChanges(const SyncFolder &folder) const
    {
        const QString marker = QLatin1Char('/') + folder.remote + QLatin1Char('/');
        const auto relative = [&marker](const QString &path) {
            const QString decoded = QUrl::fromPercentEncoding(path.toUtf8());
            return decoded.mid(decoded.indexOf(marker) + marker.size());
        };
        QStringList out;
        for (const QJsonValue &entry : _server->requestLog()) {
            const QString method = loggedMethod(entry);
            if (!QStringList({ "GET", "PUT", "MOVE", "DELETE", "MKCOL" }).contains(method) || !loggedPath(entry).contains(marker))
                continue;
            QString line = method + QLatin1Char(' ') + relative(loggedPath(entry));
            if (method == QLatin1String("MOVE"))
                line += QLatin1Char(' ') + relative(loggedHeader(entry, QStringLiteral("Destination")));
            out << line;
        }
        out.sort();
        return out;
    }

    // The listing of @p folder that the client's discovery asks for, as the server sends it; empty on failure.
    QString serverListing(const SyncFolder &folder)
    {
        const QByteArray request =
            "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" xmlns:kz=\"urn:corbelle:kz\"><d:prop>"
            "<d:resourcetype/><d:getlastmodified/><d:getcontentlength/><d:getetag/><kz:id/><kz:permissions/>"
            "<kz:checksums/><kz:share-types/><kz:data-fingerprint/></d:prop></d:propfind>";
        QByteArray listing;
        if (davRequest(_account, "PROPFIND", folder.remote, { { "Depth", "1" }, { "Content-Type", "application/xml" } },
                request, &listing)
            != 207) {
            return QString();
        }
        return QString::fromUtf8(listing);
    }

    // The response of the entry @p name of @p folder in @p listing; empty when there is none.
    static QString responseOf(const QString &listing, const SyncFolder &folder, const QString &name)
    {
        const QString href = QStringLiteral("<d:href>/remote.php/webdav/%1/%2<").arg(folder.remote, name);
        const QRegularExpression responses(QStringLiteral("<d:response>.*?</d:response>\\n?"),
            QRegularExpression::DotMatchesEverythingOption);
        for (auto it = responses.globalMatch(listing); it.hasNext();) {
            const QString response = it.next().captured(0);
            if (response.contains(href))
                return response;
        }
        return QString();
    }

    // Serves @p listing as the listing of @p folder from now on.
    bool serveListing(const SyncFolder &folder, const QString &listing)
    {
        return _server->addFault({ { "method", "PROPFIND" }, { "path", QStringLiteral("/remote.php/webdav/%1").arg(folder.remote) },
                   { "replace_body", listing } })
            > 0;
    }

    // Lets the blacklist entry of @p path run out, as if its ignore time had passed.
    void expireBlacklistEntry(SyncFolder &folder, const QString &path)
    {
        SyncJournalErrorBlacklistRecord entry = folder.journal.errorBlacklistEntry(path);
        QVERIFY(entry.isValid());
        entry.lastTryTime -= entry.ignoreDuration + 1;
        folder.journal.setErrorBlacklistEntry(entry);
        folder.journal.close();
    }

    // Every record of the journal, one line each.
    static QStringList describeRecords(SyncJournalDb &journal)
    {
        std::vector<SyncJournalFileRecord> records;
        if (!journal.getAllFileRecords(&records))
            return { QStringLiteral("(the journal cannot be read)") };
        QStringList out;
        for (const SyncJournalFileRecord &r : records) {
            out << QStringLiteral("%1 type %2 inode %3 time %4 size %5 etag %6 id %7 perm %8 ignored %9")
                       .arg(QString::fromUtf8(r.path))
                       .arg(r.type)
                       .arg(r.inode)
                       .arg(r.modtime)
                       .arg(r.size)
                       .arg(QString::fromUtf8(r.etag), QString::fromUtf8(r.fileId), r.remotePerm.toString())
                       .arg(r.serverHasIgnoredFiles);
        }
        return out;
    }

    // The folder's root ETag as the folder's own check reads it; empty when the request failed.
    QString rootEtagNow(const SyncFolder &folder)
    {
        auto *job = new RequestEtagJob(_account, folder.remote);
        QSignalSpy etag(job, &RequestEtagJob::etagRetreived);
        if (!runToEnd(job) || etag.count() != 1)
            return QString();
        return etag.first().first().toString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_config.path()));
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        _account = serverAccount(*_server, QStringLiteral("10.0.0"));
        // Every file is written with an old modification time of its own: none is too young to upload.
        _timeBase = QDateTime::currentSecsSinceEpoch() - 30 * 24 * 3600;
    }

    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
        ConfigFile().setPromptDeleteFiles(false);
    }

    // ---- transfers ----

    void testUpload_data()
    {
        QTest::addColumn<QString>("chunking");
        QTest::addColumn<int>("size");

        QTest::newRow("small file: one PUT") << "none" << 3000;
        QTest::newRow("fixed chunks") << "fixed" << 200 * 1024 + 123;
        QTest::newRow("dynamic chunks") << "dynamic" << 200 * 1024 + 123;
    }

    void testUpload()
    {
        QFETCH(QString, chunking);
        QFETCH(int, size);

        AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        if (chunking == QLatin1String("dynamic"))
            account->setCapabilities(QVariantMap{ { "dav", QVariantMap{ { "chunking", "1.0" } } } });
        auto folder = newFolder(account);
        QVERIFY(folder);
        SyncOptions options;
        options.initialChunkSize = 64 * 1024;
        options.targetChunkUploadDuration = 0; // chunks keep their size
        folder->engine->setSyncOptions(options);
        const QByteArray data = payload(size, 7);
        QVERIFY(localWrite(*folder, "in/new.bin", data));
        QVERIFY(_server->clearRequestLog());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QCOMPARE(run.item("in/new.bin")->direction, SyncFileItem::Up);
        QCOMPARE(run.completedItem("in/new.bin")->status, SyncFileItem::Success);
        QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "in/new.bin")), data);

        const QJsonArray log = _server->requestLog();
        const QStringList requests = loggedRequests(log);
        const QString target = QStringLiteral("/remote.php/webdav/%1/in/new.bin").arg(folder->remote);
        const int chunks = (size + options.initialChunkSize - 1) / options.initialChunkSize;
        if (chunking == QLatin1String("none")) {
            QCOMPARE(requests.filter(QStringLiteral("PUT ")), QStringList{ QStringLiteral("PUT ") + target });
        } else if (chunking == QLatin1String("fixed")) {
            const QStringList puts = requests.filter(QStringLiteral("PUT "));
            QCOMPARE(puts.size(), chunks);
            for (const QJsonValue &entry : log) {
                if (loggedMethod(entry) == QLatin1String("PUT")) {
                    QVERIFY2(loggedPath(entry).contains(QStringLiteral("-chunking-")), qPrintable(loggedPath(entry)));
                    QCOMPARE(loggedHeader(entry, QStringLiteral("KZ-Chunked")), QStringLiteral("1"));
                }
            }
        } else {
            const QString uploads = QStringLiteral("/remote.php/dav/uploads/%1/").arg(_server->user());
            QCOMPARE(requests.filter(QStringLiteral("MKCOL ") + uploads).size(), 1);
            QCOMPARE(requests.filter(QStringLiteral("PUT ") + uploads).size(), chunks);
            QCOMPARE(requests.filter(QStringLiteral("MOVE ") + uploads).size(), 1);
            QVERIFY(requests.filter(QStringLiteral("PUT ") + target).isEmpty());
        }
        checkSettled(*folder);
    }

    void testDownload_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("dropAfter"); // 0: the connection holds
        QTest::addColumn<bool>("editedHere"); // a synced file edited on both sides: a conflict

        QTest::newRow("small file") << 2000 << 0 << false;
        QTest::newRow("dropped connection: resumed once its blacklist time is over") << 300 * 1000 << 100 * 1000 << false;
        QTest::newRow("conflict, dropped connection: resumed as well") << 300 * 1000 << 100 * 1000 << true;
    }

    void testDownload()
    {
        QFETCH(int, size);
        QFETCH(int, dropAfter);
        QFETCH(bool, editedHere);

        QMap<QString, QByteArray> files { { "keep.txt", "k" } };
        if (editedHere)
            files.insert(QStringLiteral("big.bin"), "synced");
        auto folder = syncedFolder(files);
        QVERIFY(folder);
        if (editedHere)
            QVERIFY(localWrite(*folder, "big.bin", "edited here"));
        const QByteArray data = payload(size, 11);
        QVERIFY(serverWrite(*folder, "big.bin", data));
        const QString target = QStringLiteral("/remote.php/webdav/%1/big.bin").arg(folder->remote);
        if (dropAfter) {
            QVERIFY(_server->addFault({ { "method", "GET" }, { "path", target }, { "drop_after_bytes", dropAfter },
                        { "times", 1 } })
                > 0);
        }

        SyncRun run = folder->run(true);
        if (dropAfter) {
            QCOMPARE(readFile(folder->local("big.bin")), editedHere ? QByteArray("edited here") : QByteArray());
            const SyncFileItemPtr failed = run.completedItem("big.bin");
            QVERIFY(failed);
            // Qt reports a cut connection either as a network error or, depending on timing, as a body shorter
            // than announced; the first is held back by the blacklist, the second is tried again at once.
            QVERIFY2(failed->status == SyncFileItem::NormalError || failed->status == SyncFileItem::SoftError,
                qPrintable(failed->errorString));
            const bool heldBack = failed->status == SyncFileItem::NormalError;
            // The part that came stays for the next try, hidden and never uploaded.
            const SyncJournalDb::DownloadInfo info = folder->journal.getDownloadInfo(QStringLiteral("big.bin"));
            QVERIFY(info.valid);
            const qint64 partial = QFileInfo(folder->local(info.tmpfile)).size();
            QVERIFY2(partial > 0 && partial <= dropAfter, qPrintable(QString::number(partial)));
            // Only the network error leaves a blacklist entry; the short body is no server error to count.
            QCOMPARE(folder->journal.errorBlacklistEntry(QStringLiteral("big.bin")).isValid(), heldBack);

            // Only what each run sent counts: the server's log can still get a request of the run before it.
            const auto requestsOfTheRun = [this](const SentRequests &sent) {
                QJsonArray own;
                for (const QJsonValue &entry : _server->requestLog()) {
                    if (sent.contains(entry))
                        own.append(entry);
                }
                return own;
            };
            if (heldBack) {
                // Held back while its blacklist entry lasts.
                QVERIFY(_server->clearRequestLog());
                SentRequests sent;
                sent.watch(_account->networkAccessManager());
                run = folder->run(true);
                QVERIFY(run.finished);
                QCOMPARE(run.item("big.bin")->status, SyncFileItem::BlacklistedError);
                QVERIFY(loggedRequests(requestsOfTheRun(sent)).filter(QStringLiteral("GET")).isEmpty());
                QVERIFY(!serverTree(*folder).contains(info.tmpfile));
                expireBlacklistEntry(*folder, QStringLiteral("big.bin"));
            }
            QVERIFY(_server->clearRequestLog());
            SentRequests sent;
            sent.watch(_account->networkAccessManager());
            run = folder->run(true);
            QVERIFY2(run.success, qPrintable(run.describe()));
            int gets = 0;
            for (const QJsonValue &entry : requestsOfTheRun(sent)) {
                if (loggedMethod(entry) == QLatin1String("GET")) {
                    ++gets;
                    QCOMPARE(loggedHeader(entry, QStringLiteral("Range")), QStringLiteral("bytes=%1-").arg(partial));
                }
            }
            QCOMPARE(gets, 1);
            QVERIFY(!folder->journal.errorBlacklistEntry(QStringLiteral("big.bin")).isValid());
            QVERIFY(!folder->journal.getDownloadInfo(QStringLiteral("big.bin")).valid);
        }
        QVERIFY2(run.success, qPrintable(run.describe()));
        QCOMPARE(readFile(folder->local("big.bin")), data);
        if (editedHere) {
            const Tree local = readTree(folder->localPath);
            QCOMPARE(local.value(conflictCopyOf(local, QStringLiteral("big.bin"))).content, QByteArray("edited here"));
        }
        checkSettled(*folder);
    }

    // A download cut short keeps what came in a hidden file beside the file, for the next try. When the folder
    // goes before that try, or after the folder moved, the partial file goes with it: it keeps no folder here,
    // and sets none aside.
    void testPartialDownloadInAFolderThatGoes_data()
    {
        QTest::addColumn<QString>("localEdits"); // before the next run, as applyEdits() takes them
        QTest::addColumn<QString>("serverEdits"); // the same
        QTest::addColumn<QString>("laterServerEdits"); // after that run

        QTest::newRow("folder removed on the server") << "" << "rm d" << "";
        QTest::newRow("folder replaced by a file on the server") << "" << "rm d; edit d=replaced" << "";
        QTest::newRow("folder moved on the server, then removed there") << "" << "mv d e" << "rm e";
        QTest::newRow("folder moved here, then removed on the server") << "mv d e" << "" << "rm e";
        QTest::newRow("folder moved here, then replaced by a file on the server") << "mv d e" << "" << "rm e; edit e=replaced";
    }

    void testPartialDownloadInAFolderThatGoes()
    {
        QFETCH(QString, localEdits);
        QFETCH(QString, serverEdits);
        QFETCH(QString, laterServerEdits);

        auto folder = syncedFolder({ { "keep.txt", "k" }, { "d/other.txt", "o" } });
        QVERIFY(folder);
        QVERIFY(serverWrite(*folder, "d/big.bin", payload(300 * 1000, 12)));
        QVERIFY(_server->addFault({ { "method", "GET" }, { "path", QStringLiteral("/remote.php/webdav/%1/d/big.bin").arg(folder->remote) },
                    { "drop_after_bytes", 100 * 1000 }, { "times", 1 } })
            > 0);
        const SyncRun cut = folder->run(true);
        QVERIFY(cut.finished);
        const SyncJournalDb::DownloadInfo info = folder->journal.getDownloadInfo(QStringLiteral("d/big.bin"));
        QVERIFY(info.valid);
        QVERIFY(QFileInfo(folder->local(info.tmpfile)).size() > 0);

        QVERIFY(applyEdits(*folder, false, localEdits));
        QVERIFY(applyEdits(*folder, true, serverEdits));
        const SyncRun next = folder->run(true);
        QVERIFY(next.finished);
        QVERIFY(applyEdits(*folder, true, laterServerEdits));
        converge(*folder);

        const Tree local = readTree(folder->localPath);
        QCOMPARE(describeTree(local), describeTree(serverTree(*folder)));
        for (const char *name : { "d", "e" })
            QVERIFY2(local.value(QLatin1String(name)).kind != TreeEntry::Folder, qPrintable(describeTree(local)));
        checkSettled(*folder, [](const QString &) { return false; });
    }

    // A file whose local path comes within a few bytes of the system's path limit downloads like any other: the
    // temporary file it goes to first is no reason to fail.
    void testDownloadNearThePathLimit_data()
    {
        QTest::addColumn<int>("pathBytes"); // of the file's local path; the limit is 4095
        QTest::addColumn<int>("nameBytes");

        QTest::newRow("4090 bytes, a long name") << 4090 << 200;
        QTest::newRow("4095 bytes, a short name") << 4095 << 5;
    }

    void testDownloadNearThePathLimit()
    {
        QFETCH(int, pathBytes);
        QFETCH(int, nameBytes);

        // Locally deeper than on the server, so that the server holds what the client must.
        SyncFolder folder(_account, QStringLiteral("r%1").arg(++_folders), QString(), QStringLiteral("sync-") + QString(40, QLatin1Char('l')));
        QVERIFY(QDir().mkpath(serverPath(folder, QString())) && _server->rescan());
        QVERIFY(serverPath(folder, QString()).toUtf8().size() < folder.localPath.toUtf8().size());
        QVERIFY(localWrite(folder, "keep.txt", "k"));
        QVERIFY(folder.run(true).success);

        QString path;
        for (int rest = pathBytes - folder.localPath.toUtf8().size() - nameBytes; rest > 0;) {
            const int take = rest <= 250 ? rest : (rest == 202 + 200 ? 200 : 201); // no folder of an empty name
            path += QString(take - 1, QLatin1Char('d')) + QLatin1Char('/');
            rest -= take;
        }
        path += QString(nameBytes - 4, QLatin1Char('n')) + QStringLiteral(".txt");
        QCOMPARE(folder.local(path).toUtf8().size(), pathBytes);
        QVERIFY(serverWrite(folder, path, "near the limit"));

        const SyncRun run = folder.run(true);
        QVERIFY2(run.success, qPrintable(run.describe().left(2000)));
        QCOMPARE(readFile(folder.local(path)), QByteArray("near the limit"));
        checkSettled(folder);
    }

    void testTransferRedirectedToAnotherServer_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("file"); // the redirected one
        QTest::addColumn<int>("httpStatus");

        QTest::newRow("upload sent elsewhere") << "PUT" << "up.bin" << 307;
        QTest::newRow("upload moved for good") << "PUT" << "up.bin" << 308;
        QTest::newRow("download sent elsewhere") << "GET" << "down.bin" << 302;
        QTest::newRow("download moved for good") << "GET" << "down.bin" << 301;
    }

    // The account's server points a transfer at another server: the file's content goes nowhere else, nothing
    // from there becomes the user's file, and the item fails until the server answers itself.
    void testTransferRedirectedToAnotherServer()
    {
        QFETCH(QString, method);
        QFETCH(QString, file);
        QFETCH(int, httpStatus);

        DevServer elsewhere;
        QVERIFY2(elsewhere.isRunning(), qPrintable(elsewhere.errorString()));
        QVERIFY(elsewhere.addFault(faultRule(QStringLiteral("*"), 201, {}, QStringLiteral("from elsewhere"))) > 0);

        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(localWrite(*folder, "up.bin", "the user's own content"));
        QVERIFY(serverWrite(*folder, "down.bin", "down"));
        const QString location = Utility::concatUrlPath(elsewhere.url(), "landed/" + file).toString();
        QVERIFY(_server->addFault({ { "method", method }, { "path", QStringLiteral("/remote.php/webdav/%1/%2").arg(folder->remote, file) },
                    { "status", httpStatus }, { "headers", QJsonObject { { "Location", location } } } })
            > 0);

        SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QVERIFY(!run.success);
        QCOMPARE(elsewhere.requestLog().size(), 0);
        const SyncFileItemPtr failed = run.completedItem(file);
        QVERIFY2(failed, qPrintable(run.describe()));
        QVERIFY2(failed->status != SyncFileItem::Success, qPrintable(failed->errorString));
        SyncJournalFileRecord record;
        QVERIFY(folder->journal.getFileRecord(file, &record));
        QVERIFY(!record.isValid());
        if (method == QLatin1String("GET"))
            QVERIFY(!QFile::exists(folder->local(file)));

        QVERIFY(_server->clearFaults());
        folder->journal.wipeErrorBlacklist();
        converge(*folder);
        checkSettled(*folder);
        QCOMPARE(readFile(folder->local("down.bin")), QByteArray("down"));
        QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "up.bin")), QByteArray("the user's own content"));
    }

    // ---- both sides ----

    void testConflict_data()
    {
        QTest::addColumn<bool>("serverTakesCopies");
        QTest::addColumn<QString>("doc"); // the file edited on both sides, beside d/inner.txt

        const QString longAscii = QString(251, QLatin1Char('n')) + QStringLiteral(".txt");
        const QString longTwoBytes = QString(125, QChar(0xe9)) + QStringLiteral(".txt");
        QTest::newRow("the conflict copy stays here") << false << "doc.txt";
        QTest::newRow("the server takes conflict copies") << true << "doc.txt";
        // The copy's name must fit the file system's 255 bytes: its base name is shortened.
        QTest::newRow("a 255-byte name") << false << longAscii;
        QTest::newRow("a 254-byte name of two-byte letters, the server takes the copy") << true << longTwoBytes;
        QTest::newRow("a 255-byte name that is all extension") << false << QStringLiteral("x.") + QString(253, QLatin1Char('e'));
    }

    void testConflict()
    {
        QFETCH(bool, serverTakesCopies);
        QFETCH(QString, doc);

        AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        if (serverTakesCopies)
            account->setCapabilities(QVariantMap{ { "uploadConflictFiles", true } });
        auto folder = syncedFolder({ { doc, "base" }, { "d/inner.txt", "base inner" } }, account);
        QVERIFY(folder);
        QVERIFY(localWrite(*folder, doc, "mine"));
        QVERIFY(serverWrite(*folder, doc, "theirs, longer"));
        QVERIFY(localWrite(*folder, "d/inner.txt", "mine inner"));
        QVERIFY(serverWrite(*folder, "d/inner.txt", "theirs inner"));

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        QCOMPARE(run.item(doc)->instruction, TRELK_INSTRUCTION_CONFLICT);
        QCOMPARE(run.completedItem(doc)->status, SyncFileItem::Conflict);
        const Tree local = readTree(folder->localPath);
        for (const auto &file : { qMakePair(doc, QByteArray("mine")), qMakePair(QStringLiteral("d/inner.txt"), QByteArray("mine inner")) }) {
            const QString copy = conflictCopyOf(local, file.first);
            QVERIFY2(!copy.isEmpty(), qPrintable(describeTree(local)));
            QVERIFY2(copy.toUtf8().size() - copy.lastIndexOf(QLatin1Char('/')) - 1 <= 255, qPrintable(copy));
            QCOMPARE(local.value(copy).content, file.second);
            QVERIFY(folder->journal.conflictRecord(copy.toUtf8()).isValid());
            QCOMPARE(folder->journal.conflictRecord(copy.toUtf8()).baseFileId.isEmpty(), false);
        }
        QCOMPARE(local.value(doc).content, QByteArray("theirs, longer"));
        QCOMPARE(local.value("d/inner.txt").content, QByteArray("theirs inner"));
        QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, doc)), QByteArray("theirs, longer"));

        // The server has the copies as well, uploaded in the same run and recorded, or never sees them.
        checkSettled(*folder, serverTakesCopies ? std::function<bool(const QString &)>() : isConflictCopy);
        const Tree server = serverTree(*folder);
        QCOMPARE(conflictCopyOf(server, doc).isEmpty(), !serverTakesCopies);
    }

    void testEditedHereWhileResavedThere_data()
    {
        QTest::addColumn<QString>("server"); // what another client does to the server's copy ("read-only": nothing)
        QTest::addColumn<bool>("journalChecksum");
        QTest::addColumn<bool>("uploaded"); // else a conflict copy keeps the edit here

        QTest::newRow("same bytes, no checksum listed: the edit goes up") << "same" << true << true;
        QTest::newRow("same bytes, another checksum type listed: the edit goes up") << "same md5" << true << true;
        QTest::newRow("other bytes: conflict") << "other" << true << false;
        QTest::newRow("same bytes, the journal knows no checksum: conflict") << "same" << false << false;
        // The file may not be written there: the edit stays here as a copy.
        QTest::newRow("same bytes, read-only there: conflict") << "same read-only" << true << false;
        QTest::newRow("not resaved, read-only there: the owner's version restored") << "read-only" << true << false;
    }

    // Another client saves the last synced content again (new ETag) while the file is edited here: where the
    // server's content is known to be the last synced one, the edit is the only change.
    void testEditedHereWhileResavedThere()
    {
        QFETCH(QString, server);
        QFETCH(bool, journalChecksum);
        QFETCH(bool, uploaded);

        const QByteArray base = "the last synced words";
        auto folder = syncedFolder({ { "f.txt", base }, { "keep.txt", "k" } });
        QVERIFY(folder);
        SyncJournalFileRecord record;
        QVERIFY(folder->journal.getFileRecord(QStringLiteral("f.txt"), &record));
        QVERIFY(record.checksumHeader.startsWith("SHA1:"));
        if (!journalChecksum) {
            record.checksumHeader.clear();
            QVERIFY(folder->journal.setFileRecord(record));
            folder->journal.close();
        }
        const QByteArray theirs = server == QLatin1String("other") ? QByteArray("their other words") : base;
        if (server.endsWith(QLatin1String("read-only")))
            QVERIFY(_server->setPermissions(_server->user(), remotePath(*folder, "f.txt"), QStringLiteral("DNV")));
        if (server == QLatin1String("same md5")) {
            const QByteArray md5 = QCryptographicHash::hash(theirs, QCryptographicHash::Md5).toHex();
            QCOMPARE(davRequest(_account, "PUT", remotePath(*folder, "f.txt"),
                         { { "KZ-Checksum", "MD5:" + md5 }, { "X-KZ-Mtime", QByteArray::number(nextModtime()) } }, theirs),
                204);
        } else if (server != QLatin1String("read-only")) {
            QVERIFY(serverWrite(*folder, "f.txt", theirs));
        }
        const QByteArray mine = "my edit of the words";
        QVERIFY(localWrite(*folder, "f.txt", mine));
        QVERIFY(_server->clearRequestLog());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        const Tree local = readTree(folder->localPath);
        const QString copy = conflictCopyOf(local, "f.txt");
        QCOMPARE(transfersAndChanges(*folder).filter(QStringLiteral("PUT ")).size(), uploaded ? 1 : 0);
        if (uploaded) {
            QVERIFY2(copy.isEmpty(), qPrintable(copy));
            QCOMPARE(local.value("f.txt").content, mine);
            QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "f.txt")), mine);
        } else {
            QVERIFY(!copy.isEmpty());
            QCOMPARE(local.value(copy).content, mine);
            QCOMPARE(local.value("f.txt").content, theirs);
            QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "f.txt")), theirs);
        }
        checkSettled(*folder);
    }

    // Another client uploads a file without a time of its own and this client downloads it at once: the
    // record is then as new as the file (its time is not older than the run that wrote the record; here the
    // server's clock is a minute ahead, so that no timing luck is needed), and the user saves the file within
    // that second with as many bytes. Every time, the edit goes up.
    void testSavedWithinTheSecondOfTheDownload()
    {
        auto folder = newFolder();
        QVERIFY(folder);
        for (int i = 0; i < 8; ++i) {
            const QByteArray theirs = "their version " + QByteArray::number(i);
            const qint64 serverTime = QDateTime::currentSecsSinceEpoch() + 60 + i;
            QCOMPARE(davRequest(_account, "PUT", remotePath(*folder, "f.txt"),
                         { { "X-KZ-Mtime", QByteArray::number(serverTime) } }, theirs),
                i == 0 ? 201 : 204);
            const SyncRun download = folder->run(true);
            QVERIFY2(download.success, qPrintable(download.describe()));
            QCOMPARE(readFile(folder->local("f.txt")), theirs);

            const QByteArray mine = QByteArray(theirs).replace("their", "mine!");
            QCOMPARE(mine.size(), theirs.size());
            QVERIFY(folder->write("f.txt", mine));
            QVERIFY(setModtime(folder->local("f.txt"), serverTime));
            QVERIFY(_server->clearRequestLog());
            const SyncRun upload = folder->run(true);
            QVERIFY2(upload.success, qPrintable(upload.describe()));
            QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "f.txt")), mine);
            QCOMPARE(transfersAndChanges(*folder), QStringList { QStringLiteral("PUT f.txt") });
        }
        checkSettled(*folder);
    }

    void testEditKeepingTimeAndSize_data()
    {
        QTest::addColumn<bool>("asNewAsRecord"); // the record was written within the second of the file's time
        QTest::addColumn<bool>("editorSave"); // written to a new file renamed over the old one (another inode)
        QTest::addColumn<QString>("server"); // what happens there before the next run: "", "edit", "remove folder"

        QTest::newRow("saved in place within the record's second") << true << false << "";
        QTest::newRow("saved in place within the record's second, then edited on the server") << true << false << "edit";
        QTest::newRow("saved in place within the record's second, then its folder removed on the server")
            << true << false << "remove folder";
        QTest::newRow("an editor's save of the same size and time") << false << true << "";
        QTest::newRow("an editor's save of the same size and time, then edited on the server") << false << true << "edit";
        QTest::newRow("an editor's save of the same size and time, then its folder removed on the server")
            << false << true << "remove folder";
    }

    // An edit that keeps the file's size and time: where time and size cannot tell (a record as new as its
    // file, another inode), the content does, and the edit is never lost: it goes up, or stays as a conflict
    // copy beside the server's new version.
    void testEditKeepingTimeAndSize()
    {
        QFETCH(bool, asNewAsRecord);
        QFETCH(bool, editorSave);
        QFETCH(QString, server);

        auto folder = newFolder();
        QVERIFY(folder);
        const QByteArray theirs = "the downloaded words";
        const qint64 serverTime = asNewAsRecord ? QDateTime::currentSecsSinceEpoch() + 60 : nextModtime();
        QVERIFY(QDir().mkpath(serverPath(*folder, "d")) && _server->rescan());
        QCOMPARE(davRequest(_account, "PUT", remotePath(*folder, "d/f.txt"), { { "X-KZ-Mtime", QByteArray::number(serverTime) } },
                     theirs),
            201);
        QVERIFY(serverWrite(*folder, "d/keep.txt", "k"));
        const SyncRun download = folder->run(true);
        QVERIFY2(download.success, qPrintable(download.describe()));
        SyncJournalFileRecord record;
        QVERIFY(folder->journal.getFileRecord(QStringLiteral("d/f.txt"), &record));
        const bool recordAsNewAsFile = record.fileAsNewAsRecord();

        const QByteArray mine = "my words, same size!";
        QCOMPARE(mine.size(), theirs.size());
        if (editorSave) {
            QVERIFY(folder->write("d/f.txt.saving", mine));
            QVERIFY(setModtime(folder->local("d/f.txt.saving"), serverTime));
            QVERIFY(QFile::remove(folder->local("d/f.txt")));
            QVERIFY(QFile::rename(folder->local("d/f.txt.saving"), folder->local("d/f.txt")));
        } else {
            QVERIFY(folder->write("d/f.txt", mine));
            QVERIFY(setModtime(folder->local("d/f.txt"), serverTime));
        }
        const QByteArray next = "their next words";
        if (server == QLatin1String("edit"))
            QVERIFY(serverWrite(*folder, "d/f.txt", next));
        else if (server == QLatin1String("remove folder"))
            QVERIFY(serverRemove(*folder, "d"));

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        const Tree local = readTree(folder->localPath);
        if (server == QLatin1String("edit")) {
            const QString copy = conflictCopyOf(local, "d/f.txt");
            QVERIFY2(!copy.isEmpty(), qPrintable(describeTree(local)));
            QCOMPARE(local.value(copy).content, mine);
            QCOMPARE(local.value("d/f.txt").content, next);
        } else {
            QCOMPARE(local.value("d/f.txt").content, mine);
            QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "d/f.txt")), mine);
            QCOMPARE(local.contains("d/keep.txt"), server.isEmpty());
        }
        QCOMPARE(recordAsNewAsFile, asNewAsRecord); // the row is the case it names
        converge(*folder);
        checkSettled(*folder);
    }

    void testTypeSwapConflict_data()
    {
        QTest::addColumn<bool>("serverFolder"); // else the local side holds the folder
        QTest::addColumn<QString>("text");
        QTest::newRow("a server folder where a new local file is") << true
            << "The local file was moved aside as a conflict copy to make room for the server's folder";
        QTest::newRow("a server file where a new local folder is") << false
            << "The local folder was moved aside as a conflict copy to make room for the server's file";
    }

    // Both sides made "x" anew, one as a file, the other as a folder: the server's wins, the local one is kept
    // as a conflict copy, and the item says so.
    void testTypeSwapConflict()
    {
        QFETCH(bool, serverFolder);
        QFETCH(QString, text);

        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(serverFolder ? serverWrite(*folder, "x/in.txt", "theirs") : serverWrite(*folder, "x", "theirs"));
        QVERIFY(serverFolder ? localWrite(*folder, "x", "mine") : localWrite(*folder, "x/in.txt", "mine"));

        const SyncRun run = folder->run(true);
        QVERIFY2(run.finished, qPrintable(run.describe()));
        QVERIFY2(run.completedItem("x"), qPrintable(run.describe()));
        QCOMPARE(run.item("x")->instruction, TRELK_INSTRUCTION_CONFLICT);
        QCOMPARE(run.completedItem("x")->status, SyncFileItem::Conflict);
        QCOMPARE(run.completedItem("x")->errorString, text);
        const Tree local = readTree(folder->localPath);
        const QString copy = conflictCopyOf(local, "x");
        QVERIFY2(!copy.isEmpty(), qPrintable(describeTree(local)));
        QCOMPARE(local.value(serverFolder ? copy : copy + QStringLiteral("/in.txt")).content, QByteArray("mine"));
        converge(*folder);
        checkSettled(*folder, [](const QString &path) { return isConflictCopy(path.section(QLatin1Char('/'), 0, 0)); });
    }

    void testTypeSwapConflictInARenamedFolder_data()
    {
        QTest::addColumn<QString>("localEdits");
        QTest::addColumn<QString>("serverEdits");
        QTest::addColumn<bool>("serverFolder"); // else the local side holds the folder
        QTest::newRow("renamed here, a file here and a folder on the server added")
            << "mv D E; edit E/x=mine" << "edit D/x/in.txt=theirs" << true;
        QTest::newRow("renamed here, a folder here and a file on the server added")
            << "mv D E; edit E/x/in.txt=mine" << "edit D/x=theirs" << false;
        QTest::newRow("renamed on the server, a file here and a folder there added")
            << "edit D/x=mine" << "mv D E; edit E/x/in.txt=theirs" << true;
        QTest::newRow("renamed on the server, a folder here and a file there added")
            << "edit D/x/in.txt=mine" << "mv D E; edit E/x=theirs" << false;
    }

    // A folder renamed on one side, and inside it a file and a folder made under one name on the two sides: the
    // rename is followed, and at the new place the server's entry wins as it would anywhere else, the local one
    // kept as a conflict copy beside it.
    void testTypeSwapConflictInARenamedFolder()
    {
        QFETCH(QString, localEdits);
        QFETCH(QString, serverEdits);
        QFETCH(bool, serverFolder);

        auto folder = syncedFolder({ { "D/k.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(applyEdits(*folder, false, localEdits));
        QVERIFY(applyEdits(*folder, true, serverEdits));
        QVERIFY(_server->clearRequestLog());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.finished, qPrintable(run.describe()));
        // The rename is followed: what the folder held is not transferred again.
        QCOMPARE(transfersAndChanges(*folder).filter(QStringLiteral("k.txt")), QStringList());
        const Tree local = readTree(folder->localPath);
        const Tree server = serverTree(*folder);
        QVERIFY2(!local.contains("D") && !server.contains("D"), qPrintable(describeTree(local) + "\n" + describeTree(server)));
        QCOMPARE(local.value("E/k.txt").content, QByteArray("k"));
        QCOMPARE(server.value("E/k.txt").content, QByteArray("k"));
        const QString theirs = serverFolder ? QStringLiteral("E/x/in.txt") : QStringLiteral("E/x");
        QCOMPARE(local.value(theirs).content, QByteArray("theirs"));
        QCOMPARE(server.value(theirs).content, QByteArray("theirs"));
        const QString copy = conflictCopyOf(local, "E/x");
        QVERIFY2(!copy.isEmpty(), qPrintable(describeTree(local)));
        QCOMPARE(local.value(serverFolder ? copy : copy + QStringLiteral("/in.txt")).content, QByteArray("mine"));
        converge(*folder);
        checkSettled(*folder, [](const QString &path) { return isConflictCopy(path.section(QLatin1Char('/'), 0, 1)); });
    }

    void testSameContentBothSides_data()
    {
        QTest::addColumn<bool>("serverChecksum");
        QTest::addColumn<bool>("newFile");
        QTest::newRow("changed, the server knows the checksum: nothing is fetched") << true << false;
        QTest::newRow("changed, no checksum: fetched and compared") << false << false;
        QTest::newRow("new on both sides, with checksum") << true << true;
    }

    void testSameContentBothSides()
    {
        QFETCH(bool, serverChecksum);
        QFETCH(bool, newFile);

        auto folder = syncedFolder({ { "keep.txt", "k" }, { "same.txt", "old" } });
        QVERIFY(folder);
        const QString name = newFile ? QStringLiteral("fresh.txt") : QStringLiteral("same.txt");
        const QByteArray data = "the very same words on both sides";
        QVERIFY(localWrite(*folder, name, data));
        if (serverChecksum) {
            // Another client's upload, with the checksum it computed.
            const QByteArray sha1 = QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
            QCOMPARE(davRequest(_account, "PUT", remotePath(*folder, name),
                         { { "KZ-Checksum", "SHA1:" + sha1 }, { "X-KZ-Mtime", QByteArray::number(nextModtime()) } }, data),
                newFile ? 201 : 204);
        } else {
            QVERIFY(serverWrite(*folder, name, data));
        }
        QVERIFY(_server->clearRequestLog());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QCOMPARE(run.item(name)->instruction, TRELK_INSTRUCTION_CONFLICT);
        QCOMPARE(run.completedItem(name)->status, SyncFileItem::Success);
        const QStringList requests = loggedRequests(_server->requestLog());
        QCOMPARE(requests.filter(QStringLiteral("GET ")).size(), serverChecksum ? 0 : 1);
        QVERIFY(requests.filter(QStringLiteral("PUT ")).isEmpty());
        QVERIFY(conflictCopyOf(readTree(folder->localPath), name).isEmpty());
        QCOMPARE(readFile(folder->local(name)), data);
        checkSettled(*folder);
    }

    void testTypeChanges_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<bool>("becomesFolder");
        QTest::newRow("local file becomes a folder") << false << true;
        QTest::newRow("local folder becomes a file") << false << false;
        QTest::newRow("server file becomes a folder") << true << true;
        QTest::newRow("server folder becomes a file") << true << false;
    }

    void testTypeChanges()
    {
        QFETCH(bool, onServer);
        QFETCH(bool, becomesFolder);

        auto folder = becomesFolder ? syncedFolder({ { "x", "a file" }, { "keep.txt", "k" } })
                                    : syncedFolder({ { "x/in.txt", "inside" }, { "x/sub/deep.txt", "deep" }, { "keep.txt", "k" } });
        QVERIFY(folder);
        if (onServer) {
            QVERIFY(serverRemove(*folder, "x"));
            QVERIFY(becomesFolder ? serverWrite(*folder, "x/new-in.txt", "new inside") : serverWrite(*folder, "x", "now a file"));
        } else {
            const QString x = folder->local("x");
            QVERIFY(becomesFolder ? QFile::remove(x) : QDir(x).removeRecursively());
            QVERIFY(becomesFolder ? localWrite(*folder, "x/new-in.txt", "new inside") : localWrite(*folder, "x", "now a file"));
        }

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QCOMPARE(run.item("x")->instruction, TRELK_INSTRUCTION_TYPE_CHANGE);
        converge(*folder);
        checkSettled(*folder);
        const Tree server = serverTree(*folder);
        QCOMPARE(server.value("x").kind, becomesFolder ? TreeEntry::Folder : TreeEntry::File);
        if (becomesFolder) {
            QCOMPARE(server.value("x/new-in.txt").content, QByteArray("new inside"));
        } else {
            QCOMPARE(server.value("x").content, QByteArray("now a file"));
            QVERIFY(!server.contains("x/in.txt"));
        }
    }

    // ---- folders renamed in the run ----

    void testRenamedFolders_data()
    {
        QTest::addColumn<QString>("files"); // synced on both sides first: "path=content ..."
        QTest::addColumn<QString>("localEdits");
        QTest::addColumn<QString>("serverEdits");
        QTest::addColumn<QString>("final"); // both trees after the run
        QTest::addColumn<QString>("requests"); // what the run fetched and changed on the server

        QTest::newRow("renamed here, edited on the server inside")
            << "D/f.txt=base D/g.txt=g" << "mv D E" << "edit D/f.txt=edit" << "E/ E/f.txt=edit E/g.txt=g"
            << "GET E/f.txt; MOVE D E";
        QTest::newRow("renamed on the server, edited here inside")
            << "D/f.txt=base D/g.txt=g" << "edit D/f.txt=edit" << "mv D E" << "E/ E/f.txt=edit E/g.txt=g"
            << "PUT E/f.txt";
        QTest::newRow("renamed here, removed and added on the server inside")
            << "D/g.txt=g D/keep.txt=k" << "mv D E" << "rm D/g.txt; edit D/added.txt=added"
            << "E/ E/added.txt=added E/keep.txt=k" << "GET E/added.txt; MOVE D E";
        QTest::newRow("renamed on the server, removed and added here inside")
            << "D/g.txt=g D/keep.txt=k" << "rm D/g.txt; edit D/added.txt=added" << "mv D E"
            << "E/ E/added.txt=added E/keep.txt=k" << "DELETE E/g.txt; PUT E/added.txt";
        QTest::newRow("renamed here, removed here inside, another removal first")
            << "A.txt=a D/g.txt=g D/keep.txt=k" << "rm A.txt; mv D E; rm E/g.txt" << "" << "E/ E/keep.txt=k"
            << "DELETE A.txt; DELETE E/g.txt; MOVE D E";
        QTest::newRow("renamed on the server, removed there inside, another removal first")
            << "A.txt=a D/g.txt=g D/keep.txt=k" << "" << "rm A.txt; mv D E; rm E/g.txt" << "E/ E/keep.txt=k" << "";
        QTest::newRow("renamed here, a subfolder removed on the server inside")
            << "D/k.txt=k D/s/x.txt=x" << "mv D E" << "rm D/s" << "E/ E/k.txt=k" << "MOVE D E";
        QTest::newRow("renamed here, a subfolder removed here inside")
            << "D/k.txt=k D/s/x.txt=x" << "mv D E; rm E/s" << "" << "E/ E/k.txt=k" << "DELETE E/s; MOVE D E";
        QTest::newRow("renamed on the server, a subfolder removed there inside")
            << "D/k.txt=k D/s/x.txt=x" << "" << "mv D E; rm E/s" << "E/ E/k.txt=k" << "";
        QTest::newRow("renamed on the server, a subfolder removed here inside")
            << "D/k.txt=k D/s/x.txt=x" << "rm D/s" << "mv D E" << "E/ E/k.txt=k" << "DELETE E/s";
        QTest::newRow("renamed here, a file edited in a subfolder removed on the server")
            << "D/k.txt=k D/s/x.txt=x D/s/y.txt=y" << "mv D E; edit E/s/x.txt=mine" << "rm D/s" << "E/ E/k.txt=k E/s/ E/s/x.txt=mine"
            << "MKCOL E/s; MOVE D E; PUT E/s/x.txt";
        QTest::newRow("renamed here, the same subfolder made on both sides")
            << "D/k.txt=k" << "mv D E; edit E/n/a.txt=a; edit E/n/c.txt=c" << "edit D/n/b.txt=b; edit D/n/c.txt=c"
            << "E/ E/k.txt=k E/n/ E/n/a.txt=a E/n/b.txt=b E/n/c.txt=c" << "GET E/n/b.txt; GET E/n/c.txt; MOVE D E; PUT E/n/a.txt";
        QTest::newRow("renamed on the server, the same subfolder made on both sides")
            << "D/k.txt=k" << "edit D/n/a.txt=a; edit D/n/c.txt=c" << "mv D E; edit E/n/b.txt=b; edit E/n/c.txt=c"
            << "E/ E/k.txt=k E/n/ E/n/a.txt=a E/n/b.txt=b E/n/c.txt=c" << "GET E/n/b.txt; GET E/n/c.txt; PUT E/n/a.txt";
        QTest::newRow("renamed here, a file added in a subfolder removed on the server")
            << "D/k.txt=k D/s/x.txt=x" << "mv D E; edit E/s/n.txt=new" << "rm D/s" << "E/ E/k.txt=k E/s/ E/s/n.txt=new"
            << "MKCOL E/s; MOVE D E; PUT E/s/n.txt";
        QTest::newRow("renamed on the server, a file edited in a subfolder removed here")
            << "D/k.txt=k D/s/x.txt=x D/s/y.txt=y" << "rm D/s" << "mv D E; edit E/s/x.txt=theirs" << "E/ E/k.txt=k E/s/ E/s/x.txt=theirs"
            << "DELETE E/s/y.txt; GET E/s/x.txt";
        QTest::newRow("renamed on the server, a file removed in a subfolder removed here")
            << "D/k.txt=k D/s/x.txt=x D/s/y.txt=y" << "rm D/s" << "mv D E; rm E/s/y.txt" << "E/ E/k.txt=k" << "DELETE E/s";
        QTest::newRow("renamed here with a file inside")
            << "a/g.txt=g a/k.txt=k" << "mv a A2; mv A2/g.txt A2/h.txt" << "" << "A2/ A2/h.txt=g A2/k.txt=k"
            << "MOVE A2/g.txt A2/h.txt; MOVE a A2";
        QTest::newRow("renamed on the server with a file inside")
            << "a/g.txt=g a/k.txt=k" << "" << "mv a A2; mv A2/g.txt A2/h.txt" << "A2/ A2/h.txt=g A2/k.txt=k" << "";
        QTest::newRow("renamed here with a subfolder inside")
            << "a/k.txt=k a/s/x.txt=x" << "mv a A2; mv A2/s A2/t" << "" << "A2/ A2/k.txt=k A2/t/ A2/t/x.txt=x"
            << "MOVE A2/s A2/t; MOVE a A2";
        QTest::newRow("renamed on the server with a subfolder inside")
            << "a/k.txt=k a/s/x.txt=x" << "" << "mv a A2; mv A2/s A2/t" << "A2/ A2/k.txt=k A2/t/ A2/t/x.txt=x" << "";
        QTest::newRow("renamed here, moved up out of its subfolders")
            << "b/k.txt=k b/s2/deep/d.txt=d b/s3/z.txt=z" << "mv b B2; mv B2/s2/deep B2/deep-up; mv B2/s3/z.txt B2/z-up.txt" << ""
            << "B2/ B2/deep-up/ B2/deep-up/d.txt=d B2/k.txt=k B2/s2/ B2/s3/ B2/z-up.txt=z"
            << "MOVE B2/s2/deep B2/deep-up; MOVE B2/s3/z.txt B2/z-up.txt; MOVE b B2";
        QTest::newRow("renamed on the server, moved up out of its subfolders")
            << "b/k.txt=k b/s2/deep/d.txt=d b/s3/z.txt=z" << "" << "mv b B2; mv B2/s2/deep B2/deep-up; mv B2/s3/z.txt B2/z-up.txt"
            << "B2/ B2/deep-up/ B2/deep-up/d.txt=d B2/k.txt=k B2/s2/ B2/s3/ B2/z-up.txt=z" << "";
        QTest::newRow("renamed here, the same file added inside on both sides")
            << "D/f.txt=f" << "mv D E; edit E/n.txt=same" << "edit D/n.txt=same" << "E/ E/f.txt=f E/n.txt=same"
            << "GET E/n.txt; MOVE D E";
        QTest::newRow("moved into its former subfolder on the server, edited and added to here")
            << "A/a.txt=base A/B/b.txt=b" << "edit A/a.txt=edit; edit A/B/new.txt=new" << "mv A/B B; mv A B/A"
            << "B/ B/A/ B/A/a.txt=edit B/b.txt=b B/new.txt=new" << "PUT B/A/a.txt; PUT B/new.txt";
        QTest::newRow("moved into its former subfolder here, edited and added to on the server")
            << "A/a.txt=base A/B/b.txt=b" << "mv A/B B; mv A B/A" << "edit A/a.txt=edit; edit A/B/new.txt=new"
            << "B/ B/A/ B/A/a.txt=edit B/b.txt=b B/new.txt=new" << "GET B/A/a.txt; GET B/new.txt; MOVE A B/A; MOVE A/B B";
        QTest::newRow("renamed and edited inside on the server, another file edited here")
            << "D/a.txt=a D/b.txt=b" << "edit D/b.txt=mine" << "mv D E; edit E/a.txt=theirs" << "E/ E/a.txt=theirs E/b.txt=mine"
            << "GET E/a.txt; PUT E/b.txt";
        QTest::newRow("renamed and edited inside on the server, a file added here")
            << "D/a.txt=a D/b.txt=b" << "edit D/n.txt=new" << "mv D E; edit E/a.txt=theirs"
            << "E/ E/a.txt=theirs E/b.txt=b E/n.txt=new" << "GET E/a.txt; PUT E/n.txt";
        QTest::newRow("renamed and edited inside on the server, another file removed here")
            << "D/a.txt=a D/b.txt=b" << "rm D/b.txt" << "mv D E; edit E/a.txt=theirs" << "E/ E/a.txt=theirs"
            << "DELETE E/b.txt; GET E/a.txt";
        QTest::newRow("renamed and edited inside here, another file edited on the server")
            << "D/a.txt=a D/b.txt=b" << "mv D E; edit E/a.txt=mine" << "edit D/b.txt=theirs" << "E/ E/a.txt=mine E/b.txt=theirs"
            << "GET E/b.txt; MOVE D E; PUT E/a.txt";
        QTest::newRow("moved into its former subfolder here with a deeper folder, the outer file edited on the server")
            << "A/a.txt=base A/B/b.txt=b A/B/C/c.txt=c" << "mv A/B B; mv A B/A" << "edit A/a.txt=edit"
            << "B/ B/A/ B/A/a.txt=edit B/C/ B/C/c.txt=c B/b.txt=b" << "GET B/A/a.txt; MOVE A B/A; MOVE A/B B";
        QTest::newRow("moved into its former subfolder here with a deeper folder, the deep file edited on the server")
            << "A/a.txt=base A/B/b.txt=b A/B/C/c.txt=c" << "mv A/B B; mv A B/A" << "edit A/B/C/c.txt=edit"
            << "B/ B/A/ B/A/a.txt=base B/C/ B/C/c.txt=edit B/b.txt=b" << "GET B/C/c.txt; MOVE A B/A; MOVE A/B B";
        QTest::newRow("moved into its former subfolder on the server with a deeper folder, the outer file edited here")
            << "A/a.txt=base A/B/b.txt=b A/B/C/c.txt=c" << "edit A/a.txt=edit" << "mv A/B B; mv A B/A"
            << "B/ B/A/ B/A/a.txt=edit B/C/ B/C/c.txt=c B/b.txt=b" << "PUT B/A/a.txt";
        QTest::newRow("moved into its former subfolder on the server with a deeper folder, the deep file edited here")
            << "A/a.txt=base A/B/b.txt=b A/B/C/c.txt=c" << "edit A/B/C/c.txt=edit" << "mv A/B B; mv A B/A"
            << "B/ B/A/ B/A/a.txt=base B/C/ B/C/c.txt=edit B/b.txt=b" << "PUT B/C/c.txt";
        QTest::newRow("moved into its former subfolder here onto the name of a folder moved away on both sides")
            << "B/k.txt=k B/C/c.txt=c B/C/B/f.txt=f" << "mv B/C D; mv D/B D/A; mv B D/B" << "mv B/C/B B/D"
            << "D/ D/A/ D/A/f.txt=f D/B/ D/B/D/ D/B/D/f.txt=f D/B/k.txt=k D/c.txt=c"
            << "GET D/B/D/f.txt; MKCOL D/A; MOVE B D/B; MOVE B/C D; PUT D/A/f.txt";
        QTest::newRow("renamed here, a file moved out of it and another into its place")
            << "B/y.txt=old y.txt=new" << "mv B/y.txt Y.txt; mv B b; mv y.txt b/y.txt" << "" << "Y.txt=old b/ b/y.txt=new"
            << "DELETE y.txt; MOVE B b; PUT Y.txt; PUT b/y.txt";
        QTest::newRow("renamed on the server, a file moved out of it and another into its place")
            << "B/y.txt=old y.txt=new" << "" << "mv B/y.txt Y.txt; mv B b; mv y.txt b/y.txt" << "Y.txt=old b/ b/y.txt=new"
            << "GET Y.txt; GET b/y.txt";
    }

    void testRenamedFolders()
    {
        QFETCH(QString, files);
        QFETCH(QString, localEdits);
        QFETCH(QString, serverEdits);
        QFETCH(QString, final);
        QFETCH(QString, requests);

        QMap<QString, QByteArray> synced;
        for (const QString &file : files.split(QLatin1Char(' ')))
            synced.insert(file.section(QLatin1Char('='), 0, 0), file.section(QLatin1Char('='), 1).toUtf8());
        auto folder = syncedFolder(synced);
        QVERIFY(folder);
        QVERIFY(applyEdits(*folder, false, localEdits));
        QVERIFY(applyEdits(*folder, true, serverEdits));
        QVERIFY(_server->clearRequestLog());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        QCOMPARE(transfersAndChanges(*folder).join(QStringLiteral("; ")), requests);
        QCOMPARE(describeTree(readTree(folder->localPath)), final);
        QCOMPARE(describeTree(serverTree(*folder)), final);
        checkSettled(*folder);
    }

    // A new file here was left for later (too young when its upload began) and has no record yet when another
    // client moves its folder: the folder's move is followed as one rename, and the new file goes along with it,
    // also where what the file left behind is on the way: its bytes, which reached the server all the same, or
    // the lock file of the editor that has it open.
    void testFolderMovedWhileANewFileWaits_data()
    {
        QTest::addColumn<bool>("folderIsNew"); // made here with the waiting file, in the same run
        QTest::addColumn<QString>("leftBehind"); // "server copy", "older server copy", "lock file" or nothing
        QTest::addColumn<QString>("requests");

        QTest::newRow("in a synced folder") << false << "" << "PUT Projects/todo.md";
        QTest::newRow("in a folder made with it") << true << "" << "PUT Projects/todo.md";
        QTest::newRow("its bytes reached the server all the same") << false << "server copy" << "GET Projects/todo.md";
        QTest::newRow("its earlier bytes reached the server") << false << "older server copy" << "GET Projects/todo.md";
        QTest::newRow("an editor's lock file beside it") << false << "lock file" << "PUT Projects/todo.md";
    }

    void testFolderMovedWhileANewFileWaits()
    {
        QFETCH(bool, folderIsNew);
        QFETCH(QString, leftBehind);
        QFETCH(QString, requests);

        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        const QString list = folder->dir.filePath(QStringLiteral("exclude.lst"));
        QVERIFY(writeFile(list, ".~lock.*\n"));
        folder->engine->exclusionList().addExcludeFilePath(list);
        QVERIFY(folder->engine->exclusionList().reloadExcludeFiles());
        QVERIFY(localWrite(*folder, "Old/a.txt", "a"));
        QVERIFY(localWrite(*folder, "Old/Misc/m.txt", "m"));
        if (!folderIsNew)
            QVERIFY(folder->run(true).success);
        // Just written: too young to go up in this run.
        QVERIFY(folder->write("Old/todo.md", "todo"));
        const QString lockFile = QStringLiteral("Old/.~lock.todo.md#");
        if (leftBehind == QLatin1String("lock file"))
            QVERIFY(localWrite(*folder, lockFile, "editor"));
        {
            const qint64 minimumAge = std::exchange(SyncEngine::minimumFileAgeForUpload, qint64(3600) * 1000);
            const auto restoreAge = qScopeGuard([minimumAge] { SyncEngine::minimumFileAgeForUpload = minimumAge; });
            const SyncRun first = folder->run(true);
            QVERIFY(first.finished);
            const SyncFileItemPtr waiting = first.completedItem("Old/todo.md");
            QVERIFY2(waiting, qPrintable(first.describe()));
            QCOMPARE(waiting->status, SyncFileItem::SoftError);
        }
        SyncJournalFileRecord record;
        QVERIFY(folder->journal.getFileRecord(QByteArray("Old/todo.md"), &record));
        QVERIFY(!record.isValid());
        QVERIFY(setModtime(folder->local("Old/todo.md"), nextModtime()));
        if (leftBehind == QLatin1String("server copy"))
            QVERIFY(serverWrite(*folder, "Old/todo.md", "todo"));
        else if (leftBehind == QLatin1String("older server copy")) // the file changed while it went up
            QVERIFY(serverWrite(*folder, "Old/todo.md", "to"));

        QVERIFY(applyEdits(*folder, true, "mv Old Projects"));
        QVERIFY(_server->clearRequestLog());
        // As the sync folder asks for it: what failed is looked at again, the rest is taken from the journal.
        folder->engine->setLocalDiscoveryOptions(DatabaseAndFilesystem, { QByteArray("Old/todo.md") });
        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        QCOMPARE(transfersAndChanges(*folder).join(QStringLiteral("; ")), requests);
        const bool older = leftBehind == QLatin1String("older server copy");
        const QString final = QStringLiteral("Projects/ Projects/Misc/ Projects/Misc/m.txt=m Projects/a.txt=a Projects/todo.md=%1 keep.txt=k")
                                  .arg(older ? QStringLiteral("to") : QStringLiteral("todo"));
        Tree local = readTree(folder->localPath);
        if (leftBehind == QLatin1String("lock file"))
            QCOMPARE(local.take(QStringLiteral("Projects/.~lock.todo.md#")).content, QByteArray("editor"));
        // As for any file added on both sides: the server's copy takes the name, this one is kept beside it.
        if (older)
            QCOMPARE(local.take(conflictCopyOf(local, QStringLiteral("Projects/todo.md"))).content, QByteArray("todo"));
        QCOMPARE(describeTree(local), final);
        QCOMPARE(describeTree(serverTree(*folder)), final);
        const auto leftHere = [](const QString &path) { return isConflictCopy(path) || path.contains(QLatin1String(".~lock.")); };
        checkSettled(*folder, leftHere);
    }

    // The transfer of a file that changed inside a renamed folder fails once: the folder's rename went through,
    // and the next run finishes the transfer at the new place without taking the file for a conflict.
    void testTransferInsideARenamedFolderFails_data()
    {
        QTest::addColumn<QString>("localEdits");
        QTest::addColumn<QString>("serverEdits");
        QTest::addColumn<QString>("method"); // the request that fails once

        QTest::newRow("download, renamed here") << "mv D E" << "edit D/f.txt=edit" << "GET";
        QTest::newRow("upload, renamed on the server") << "edit D/f.txt=edit" << "mv D E" << "PUT";
    }

    void testTransferInsideARenamedFolderFails()
    {
        QFETCH(QString, localEdits);
        QFETCH(QString, serverEdits);
        QFETCH(QString, method);

        auto folder = syncedFolder({ { "D/f.txt", "base" }, { "D/g.txt", "g" } });
        QVERIFY(folder);
        QVERIFY(applyEdits(*folder, false, localEdits));
        QVERIFY(applyEdits(*folder, true, serverEdits));
        QVERIFY(_server->addFault({ { "method", method }, { "path", QStringLiteral("/remote.php/webdav/%1/E/f.txt").arg(folder->remote) },
                    { "status", 500 }, { "times", 1 } })
            > 0);

        const SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QVERIFY2(!run.success, qPrintable(run.describe()));
        folder->journal.wipeErrorBlacklist();
        converge(*folder);
        QCOMPARE(describeTree(readTree(folder->localPath)), QStringLiteral("E/ E/f.txt=edit E/g.txt=g"));
        QCOMPARE(describeTree(serverTree(*folder)), QStringLiteral("E/ E/f.txt=edit E/g.txt=g"));
        checkSettled(*folder);
    }

    void testServerMoveAfterARunStoppedEarly_data()
    {
        QTest::addColumn<QString>("from"); // moved on the server out of t01 into t07
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("final"); // both trees in the end

        QTest::newRow("a folder") << "t01/F" << "t07/F-moved"
                                  << "t01/ t05/ t07/ t07/F-moved/ t07/F-moved/m0.txt=m0 t07/F-moved/m1.txt=m1 "
                                     "t07/F-moved/m2.txt=m2 t07/keep.txt=k";
        QTest::newRow("a file") << "t01/F/m0.txt" << "t07/m0-moved.txt"
                                << "t01/ t01/F/ t01/F/m1.txt=m1 t01/F/m2.txt=m2 t05/ t07/ t07/keep.txt=k t07/m0-moved.txt=m0";
    }

    // Another client moves something out of a folder, and the run that follows it stops after its first item
    // (paused, the connection lost, the program killed): the folder it left was finished in that run, before
    // the move, which runs within the folder it goes to. The next run still finds the move and follows it,
    // with nothing left behind at the old place and nothing downloaded.
    void testServerMoveAfterARunStoppedEarly()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, final);

        auto folder = syncedFolder({ { "t01/F/m0.txt", "m0" }, { "t01/F/m1.txt", "m1" }, { "t01/F/m2.txt", "m2" },
            { "t05/old.txt", "old" }, { "t07/keep.txt", "k" } });
        QVERIFY(folder);
        // The first item: a removal between the two folders, carried out before the move is reached.
        QVERIFY(serverRemove(*folder, "t05/old.txt"));
        QVERIFY(davMove(_account, remotePath(*folder, from), remotePath(*folder, to)));

        SyncEngine *engine = folder->engine.get();
        QObject stopper;
        connect(engine, &SyncEngine::itemCompleted, &stopper, [engine, &stopper] {
            QObject::disconnect(engine, nullptr, &stopper, nullptr);
            engine->abort();
        });
        const SyncRun first = folder->run(true);
        QVERIFY(first.finished);
        QVERIFY2(!first.success, qPrintable(first.describe()));
        QVERIFY2(QFileInfo::exists(folder->local(from)), "the run stopped after the move");

        QVERIFY(_server->clearRequestLog());
        converge(*folder);
        QCOMPARE(transfersAndChanges(*folder), QStringList());
        QCOMPARE(describeTree(readTree(folder->localPath)), final);
        QCOMPARE(describeTree(serverTree(*folder)), final);
        checkSettled(*folder);
    }

    // The journal takes @p name's server ETag as it is now, whatever changed below it meanwhile: what a run cut
    // short between the folder's record and its files' cleanup leaves behind.
    bool takeFolderAsCurrent(SyncFolder &folder, const char *name)
    {
        RemoteListing listing;
        SyncJournalFileRecord record;
        if (!listRemote(_account, folder.remote, &listing) || !folder.journal.getFileRecord(QByteArray(name), &record)
            || !record.isValid())
            return false;
        record.etag = listing.value(QString::fromLatin1(name)).etag;
        return !record.etag.isEmpty() && folder.journal.setFileRecord(record);
    }

    void testFolderMadeAgainByARunStoppedEarly_data()
    {
        QTest::addColumn<bool>("afterContent"); // stopped once the folder's own content is done, or right after it was made

        QTest::newRow("right after the folder was made") << false;
        QTest::newRow("after the folder's content, before the removal of its subfolder") << true;
    }

    // Another client removes a folder in which this one holds a file it keeps to itself (a conflict copy), so the
    // run makes the folder again, and stops early: right after that, or once the folder's files are removed but
    // not yet its subfolder, whose removal runs last. The records of what the folder held before are still there.
    // The next run still learns that the rest of the folder went and removes it here too.
    void testFolderMadeAgainByARunStoppedEarly()
    {
        QFETCH(bool, afterContent);

        auto folder = syncedFolder({ { "F/a.txt", "a" }, { "F/b.txt", "b" }, { "F/D/d.txt", "d" } });
        QVERIFY(folder);
        const QString copy = Utility::makeConflictFileName(QStringLiteral("F/a.txt"), QDateTime::currentDateTimeUtc());
        QVERIFY(localWrite(*folder, copy, "kept here"));
        QVERIFY(serverRemove(*folder, "F"));

        SyncOptions options;
        options.parallelNetworkJobs = false; // the folder's content is done before the removal of its subfolder
        folder->engine->setSyncOptions(options);
        SyncEngine *engine = folder->engine.get();
        QSet<QString> waitingFor = afterContent ? QSet<QString>{ "F", copy, "F/a.txt", "F/b.txt" } : QSet<QString>{ "F" };
        QObject stopper;
        connect(engine, &SyncEngine::itemCompleted, &stopper, [&](const SyncFileItemPtr &item) {
            if (!waitingFor.remove(item->file) || !waitingFor.isEmpty())
                return;
            QObject::disconnect(engine, nullptr, &stopper, nullptr);
            engine->abort();
        });
        const SyncRun first = folder->run(true);
        QVERIFY(first.finished);
        QVERIFY2(!first.success, qPrintable(first.describe()));
        QVERIFY2(QFile::exists(folder->local("F/D/d.txt")), "the run stopped before the subfolder's removal");
        QCOMPARE(QFile::exists(folder->local("F/a.txt")), !afterContent);

        converge(*folder);
        QCOMPARE(describeTree(readTree(folder->localPath)), QStringLiteral("F/ %1=kept here").arg(copy));
        QCOMPARE(describeTree(serverTree(*folder)), QStringLiteral("F/"));
        checkSettled(*folder, [&](const QString &path) { return path == copy; });
    }

    // The journal still shows a file in a folder whose ETag it has as current, though the server removed the
    // file (a run cut short between the folder's record and the file's cleanup leaves it so), and the file was
    // renamed here: the move finds no source on the server. The next run lists the folder again and uploads the
    // file under its new name, instead of sending the same move at every run.
    void testMoveOfAFileTheServerRemoved()
    {
        auto folder = syncedFolder({ { "F/g.txt", "g" }, { "F/keep.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(serverRemove(*folder, "F/g.txt"));
        QVERIFY(takeFolderAsCurrent(*folder, "F"));
        QVERIFY(QFile::rename(folder->local("F/g.txt"), folder->local("h.txt")));

        const SyncRun first = folder->run(true);
        QVERIFY(first.finished);
        QVERIFY2(!first.success, qPrintable(first.describe()));
        folder->journal.wipeErrorBlacklist();
        converge(*folder);
        QCOMPARE(describeTree(readTree(folder->localPath)), QStringLiteral("F/ F/keep.txt=k h.txt=g"));
        QCOMPARE(describeTree(serverTree(*folder)), QStringLiteral("F/ F/keep.txt=k h.txt=g"));
        checkSettled(*folder);
    }

    // As above, with a file edited here in a folder the server removed: the upload finds no folder to go into.
    // The next run lists the folder above again and sends the file up as a new one, with its folder.
    void testUploadIntoAFolderTheServerRemoved()
    {
        auto folder = syncedFolder({ { "F/B/h.txt", "h" }, { "F/keep.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(serverRemove(*folder, "F/B"));
        QVERIFY(takeFolderAsCurrent(*folder, "F"));
        QVERIFY(localWrite(*folder, "F/B/h.txt", "edited here"));

        const SyncRun first = folder->run(true);
        QVERIFY(first.finished);
        QVERIFY2(!first.success, qPrintable(first.describe()));
        folder->journal.wipeErrorBlacklist();
        converge(*folder);
        const QString both = QStringLiteral("F/ F/B/ F/B/h.txt=edited here F/keep.txt=k");
        QCOMPARE(describeTree(readTree(folder->localPath)), both);
        QCOMPARE(describeTree(serverTree(*folder)), both);
        checkSettled(*folder);
    }

    void testMoveWhoseAnswerWasLost_data()
    {
        QTest::addColumn<QString>("moved"); // renamed here to "E", or "e.txt" for a file
        QTest::addColumn<QString>("localEdits"); // made after the lost answer
        QTest::addColumn<QString>("serverEdits");
        QTest::addColumn<QString>("final"); // both trees in the end
        QTest::addColumn<QString>("requests"); // what the next run fetched and changed on the server

        QTest::newRow("a folder") << "D" << "" << "" << "E/ E/f.txt=base E/g.txt=g d.txt=d keep.txt=k" << "";
        QTest::newRow("a folder, a file inside renamed here")
            << "D" << "mv E/g.txt E/h.txt" << "" << "E/ E/f.txt=base E/h.txt=g d.txt=d keep.txt=k" << "MOVE E/g.txt E/h.txt";
        QTest::newRow("a folder, a file inside edited here")
            << "D" << "edit E/f.txt=edit" << "" << "E/ E/f.txt=edit E/g.txt=g d.txt=d keep.txt=k" << "PUT E/f.txt";
        QTest::newRow("a folder, a file inside removed here")
            << "D" << "rm E/g.txt" << "" << "E/ E/f.txt=base d.txt=d keep.txt=k" << "DELETE E/g.txt";
        QTest::newRow("a folder, a file inside renamed on the server")
            << "D" << "" << "mv E/g.txt E/h.txt" << "E/ E/f.txt=base E/h.txt=g d.txt=d keep.txt=k" << "";
        QTest::newRow("a folder, a file inside edited on the server")
            << "D" << "" << "edit E/f.txt=edit" << "E/ E/f.txt=edit E/g.txt=g d.txt=d keep.txt=k" << "GET E/f.txt";
        QTest::newRow("a file") << "d.txt" << "" << "" << "D/ D/f.txt=base D/g.txt=g e.txt=d keep.txt=k" << "";
        QTest::newRow("a file, edited here")
            << "d.txt" << "edit e.txt=edit" << "" << "D/ D/f.txt=base D/g.txt=g e.txt=edit keep.txt=k" << "PUT e.txt";
        QTest::newRow("a file, edited on the server")
            << "d.txt" << "" << "edit e.txt=edit" << "D/ D/f.txt=base D/g.txt=g e.txt=edit keep.txt=k" << "GET e.txt";
    }

    // This client's MOVE reaches the server, which carries it out, but the answer is cut short (a gateway's
    // time-out on a large folder, the connection lost, the program killed while it waits). The next run finds
    // the old name gone on both sides and the new one on both: it takes that as the move it was, records it,
    // and follows what changed since on either side, with nothing transferred to compare.
    void testMoveWhoseAnswerWasLost()
    {
        QFETCH(QString, moved);
        QFETCH(QString, localEdits);
        QFETCH(QString, serverEdits);
        QFETCH(QString, final);
        QFETCH(QString, requests);

        auto folder = syncedFolder({ { "D/f.txt", "base" }, { "D/g.txt", "g" }, { "d.txt", "d" }, { "keep.txt", "k" } });
        QVERIFY(folder);
        const QString to = moved == QLatin1String("D") ? QStringLiteral("E") : QStringLiteral("e.txt");
        QVERIFY(applyEdits(*folder, false, QStringLiteral("mv %1 %2").arg(moved, to)));
        // The server holds the MOVE until the program has given up on it (killed while it waits), and carries it
        // out only then: its answer reaches nobody.
        const QString source = QStringLiteral("/remote.php/webdav/%1/%2").arg(folder->remote, moved);
        const int hold = _server->addFault({ { "method", "MOVE" }, { "path", source }, { "hold", true }, { "times", 1 } });
        QVERIFY(hold > 0);
        const auto holding = [&] {
            for (const QJsonValue &rule : _server->control("GET", QStringLiteral("faults")).array()) {
                if (rule.toObject().value(QStringLiteral("id")).toInt() == hold)
                    return rule.toObject().value(QStringLiteral("holding")).toInt() > 0;
            }
            return false;
        };
        QObject context;
        QTimer waiting;
        connect(&waiting, &QTimer::timeout, &context, [&] {
            if (holding()) {
                waiting.stop();
                folder->engine->abort();
            }
        });
        waiting.start(20);
        QVERIFY(folder->run(true).finished);
        QVERIFY(!_server->control("DELETE", QStringLiteral("faults/%1").arg(hold)).isNull());
        const auto carriedOut = [&] {
            for (const QJsonValue &entry : _server->requestLog()) {
                if (loggedMethod(entry) == QLatin1String("MOVE") && entry.toObject().value(QStringLiteral("status")).toInt() == 201)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(carriedOut(), 30000);
        QVERIFY(serverTree(*folder).contains(to));
        SyncJournalFileRecord record;
        QVERIFY(folder->journal.getFileRecord(moved.toUtf8(), &record));
        QVERIFY2(record.isValid(), "the journal knows nothing of the move");

        QVERIFY(applyEdits(*folder, false, localEdits));
        QVERIFY(applyEdits(*folder, true, serverEdits));
        folder->journal.wipeErrorBlacklist();
        QVERIFY(_server->clearRequestLog());
        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
        QCOMPARE(transfersAndChanges(*folder).join(QStringLiteral("; ")), requests);
        QCOMPARE(describeTree(readTree(folder->localPath)), final);
        QCOMPARE(describeTree(serverTree(*folder)), final);
        checkSettled(*folder);
    }

    void testMovedOntoANameTheServerTook_data()
    {
        QTest::addColumn<QString>("moved"); // renamed here to "B" while another client puts a file "B" on the server
        QTest::addColumn<bool>("serverTakesCopies");

        QTest::newRow("a folder") << "A" << false;
        QTest::newRow("a folder, the server takes conflict copies") << "A" << true;
        QTest::newRow("a file") << "A.txt" << false;
        QTest::newRow("a file, the server takes conflict copies") << "A.txt" << true;
    }

    // The name the user moved something to was just taken on the server: the server's entry keeps it, the moved
    // one is set aside under a conflict name, and nothing of it is removed from the server. Where the server
    // takes conflict copies it ends there under that name; otherwise it stays on the server under its old name.
    void testMovedOntoANameTheServerTook()
    {
        QFETCH(QString, moved);
        QFETCH(bool, serverTakesCopies);

        AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        if (serverTakesCopies)
            account->setCapabilities(QVariantMap { { "uploadConflictFiles", true } });
        const bool isFolder = !moved.endsWith(QLatin1String(".txt"));
        const QString mine = isFolder ? moved + QStringLiteral("/a.txt") : moved;
        auto folder = syncedFolder({ { mine, "mine" }, { "keep.txt", "k" } }, account);
        QVERIFY(folder);
        QVERIFY(applyEdits(*folder, false, QStringLiteral("mv %1 B").arg(moved)));
        QVERIFY(serverWrite(*folder, "B", "theirs"));
        QVERIFY(_server->clearRequestLog());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.finished, qPrintable(run.describe()));
        const QStringList requests = transfersAndChanges(*folder);
        QVERIFY2(requests.filter(QStringLiteral("DELETE ")).isEmpty(), qPrintable(requests.join(QStringLiteral("; "))));
        converge(*folder);

        const auto inCopy = [](const QString &path) { return isConflictCopy(path.section(QLatin1Char('/'), 0, 0)); };
        const Tree local = readTree(folder->localPath);
        const Tree server = serverTree(*folder);
        for (const Tree *tree : { &local, &server }) {
            QCOMPARE(tree->value("B").content, QByteArray("theirs"));
            QCOMPARE(tree->value("keep.txt").content, QByteArray("k"));
        }
        const QString copy = conflictCopyOf(local, "B");
        QVERIFY2(!copy.isEmpty(), qPrintable(describeTree(local)));
        QCOMPARE(local.value(isFolder ? copy + QStringLiteral("/a.txt") : copy).content, QByteArray("mine"));
        if (serverTakesCopies) {
            QCOMPARE(describeTree(server), describeTree(local));
            QVERIFY2(!server.contains(moved), qPrintable(describeTree(server)));
            // A folder goes there as it is, by a move, not file by file.
            if (isFolder)
                QCOMPARE(transfersAndChanges(*folder).filter(QRegularExpression(QStringLiteral("^(MOVE|PUT)"))),
                    QStringList { QStringLiteral("MOVE A ") + copy });
        } else {
            QCOMPARE(server.value(mine).content, QByteArray("mine"));
            QCOMPARE(local.value(mine).content, QByteArray("mine"));
        }
        checkSettled(*folder, serverTakesCopies ? std::function<bool(const QString &)>() : inCopy);
    }

    // ---- changes while a run is under way ----

    void testChangedDuringRun_data()
    {
        QTest::addColumn<QString>("before"); // the change the run sees: "local" or "server" edit, or "local remove"
        QTest::addColumn<QString>("during"); // what happens after discovery
        QTest::addColumn<int>("status"); // of the first run's item
        QTest::addColumn<QByteArray>("final"); // the file's content on both sides in the end
        QTest::addColumn<QByteArray>("copy"); // the local conflict copy's content, if one is expected

        // The upload reads the file's time when it starts: it sends the newest content.
        QTest::newRow("local edit, edited again before the upload")
            << "local" << "local edit" << int(SyncFileItem::Success) << QByteArray("edited again") << QByteArray();
        QTest::newRow("local edit, removed before the upload")
            << "local" << "local remove" << int(SyncFileItem::SoftError) << QByteArray() << QByteArray();
        QTest::newRow("local edit, the server's file changes before the upload")
            << "local" << "server edit" << int(SyncFileItem::SoftError) << QByteArray("edited on the server")
            << QByteArray("local edit");
        QTest::newRow("server edit, edited here before the download")
            << "server" << "local edit" << int(SyncFileItem::SoftError) << QByteArray("server edit")
            << QByteArray("edited again");
        QTest::newRow("server edit, removed on the server before the download")
            << "server" << "server remove" << int(SyncFileItem::SoftError) << QByteArray() << QByteArray();
        QTest::newRow("server edit, edited again on the server before the download")
            << "server" << "server edit" << int(SyncFileItem::Success) << QByteArray("edited on the server")
            << QByteArray();
        // The DELETE names the version listed: the edit stays on the server and comes down.
        QTest::newRow("local remove, the server's file changes before the delete")
            << "local remove" << "server edit" << int(SyncFileItem::SoftError) << QByteArray("edited on the server")
            << QByteArray();
    }

    void testChangedDuringRun()
    {
        QFETCH(QString, before);
        QFETCH(QString, during);
        QFETCH(int, status);
        QFETCH(QByteArray, final);
        QFETCH(QByteArray, copy);

        auto folder = syncedFolder({ { "f.txt", "base" }, { "keep.txt", "k" } });
        QVERIFY(folder);
        if (before == QLatin1String("local remove"))
            QVERIFY(QFile::remove(folder->local("f.txt")));
        else
            QVERIFY(before == QLatin1String("local") ? localWrite(*folder, "f.txt", "local edit")
                                                     : serverWrite(*folder, "f.txt", "server edit"));

        const SyncRun run = folder->run(true, [&](SyncFileItemVector &) {
            if (during == QLatin1String("local edit"))
                QVERIFY(localWrite(*folder, "f.txt", "edited again"));
            else if (during == QLatin1String("local remove"))
                QVERIFY(QFile::remove(folder->local("f.txt")));
            else if (during == QLatin1String("server edit"))
                QVERIFY(serverWrite(*folder, "f.txt", "edited on the server"));
            else
                QVERIFY(serverRemove(*folder, "f.txt"));
        });
        QVERIFY(run.finished);
        const SyncFileItemPtr item = run.completedItem("f.txt");
        QVERIFY2(item, qPrintable(run.describe()));
        QCOMPARE(int(item->status), status);

        converge(*folder);
        const Tree local = readTree(folder->localPath);
        if (final.isNull()) {
            QVERIFY(!local.contains("f.txt"));
        } else {
            QCOMPARE(local.value("f.txt").content, final);
        }
        const QString conflict = conflictCopyOf(local, "f.txt");
        QCOMPARE(conflict.isEmpty(), copy.isNull());
        if (!copy.isNull())
            QCOMPARE(local.value(conflict).content, copy);
        checkSettled(*folder);
    }

    void testEditedWhileUploading_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("editedSize");
        QTest::addColumn<bool>("checksums"); // the server checks a body against the checksum sent with it
        QTest::addColumn<int>("status"); // of the upload under way
        QTest::addColumn<QString>("error");

        const int big = 40 * 1024 * 1024;
        const QString changed = QStringLiteral("Local file changed during sync.");
        // A body of one block is read before the request starts: the version it holds goes up whole.
        QTest::newRow("a small file grows while its PUT is open") << 50000 << 60000 << false << int(SyncFileItem::Success) << "";
        // A body of many blocks is read while it is sent; more than the network's buffers can take, so that the
        // edit lands while most of it is still to be read. It never goes up as a mix of both versions.
        QTest::newRow("a file of many blocks is rewritten in place while it is sent")
            << big << big << false << int(SyncFileItem::SoftError) << changed;
        QTest::newRow("the same, to a server that checks the body's checksum")
            << big << big << true << int(SyncFileItem::SoftError) << changed;
    }

    void testEditedWhileUploading()
    {
        QFETCH(int, size);
        QFETCH(int, editedSize);
        QFETCH(bool, checksums);
        QFETCH(int, status);
        QFETCH(QString, error);

        AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        if (checksums)
            account->setCapabilities(QVariantMap{ { "checksums", QVariantMap{ { "supportedTypes", QVariantList{ "SHA1" } } } } });
        auto folder = syncedFolder({ { "f.bin", "base" } }, account);
        QVERIFY(folder);
        SyncOptions options;
        options.initialChunkSize = 64 * 1024 * 1024; // one PUT
        folder->engine->setSyncOptions(options);
        QVERIFY(localWrite(*folder, "f.bin", payload(size, 3)));
        // The server reads nothing of the request until the edit has landed.
        const int hold = _server->addFault({ { "method", "PUT" },
            { "path", QStringLiteral("/remote.php/webdav/%1/f.bin").arg(folder->remote) }, { "hold", true }, { "times", 1 } });
        QVERIFY(hold > 0);
        bool edited = false;
        QObject context;
        connect(folder->engine.get(), &SyncEngine::transmissionProgress, &context, [&](const ProgressInfo &progress) {
            // Once bytes of the body are on their way; the release waits for the server's answer, which it must
            // not do inside the network stack's signal.
            if (!edited && progress.currentItems.value(QStringLiteral("f.bin")).progress.completed() > 0) {
                edited = true;
                QVERIFY(localWrite(*folder, "f.bin", payload(editedSize, 4)));
                QTimer::singleShot(0, &context, [&] {
                    QVERIFY(!_server->control("DELETE", QStringLiteral("faults/%1").arg(hold)).isNull());
                });
            }
        });
        const SyncRun run = folder->run(true);
        QVERIFY(edited);
        QVERIFY(run.finished);
        const SyncFileItemPtr item = run.completedItem("f.bin");
        QVERIFY2(item, qPrintable(run.describe()));
        QCOMPARE(int(item->status), status);
        QCOMPARE(item->errorString, error);
        // Nothing the server said, nothing held back: the next run sends the edit.
        QVERIFY(!folder->journal.errorBlacklistEntry(QStringLiteral("f.bin")).isValid());
        QCOMPARE(folder->engine->followUpRequest(), SyncEngine::FollowUpNow);

        converge(*folder);
        QVERIFY(_server->userFile(_server->user(), remotePath(*folder, "f.bin")) == payload(editedSize, 4));
        checkSettled(*folder);
    }

    // ---- server errors in the middle of a run ----

    void testServerErrors_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("file"); // the failing one
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<int>("status"); // the failing item's
        QTest::addColumn<bool>("aborts"); // the whole run stops
        QTest::addColumn<bool>("heldBack"); // blacklisted while the failure is recent

        QTest::newRow("507 on an upload") << "PUT" << "up.bin" << 507 << int(SyncFileItem::DetailError) << false << true;
        QTest::newRow("412 on an upload") << "PUT" << "up.bin" << 412 << int(SyncFileItem::SoftError) << false << false;
        QTest::newRow("500 on a folder creation") << "MKCOL" << "newdir" << 500 << int(SyncFileItem::NormalError) << false << true;
        QTest::newRow("404 on a download") << "GET" << "down.bin" << 404 << int(SyncFileItem::SoftError) << false << false;
        QTest::newRow("503 on a download ends the run") << "GET" << "down.bin" << 503 << int(SyncFileItem::FatalError) << true << false;
    }

    void testServerErrors()
    {
        QFETCH(QString, method);
        QFETCH(QString, file);
        QFETCH(int, httpStatus);
        QFETCH(int, status);
        QFETCH(bool, aborts);
        QFETCH(bool, heldBack);

        auto folder = syncedFolder({ { "keep.txt", "k" }, { "edit.txt", "base" } });
        QVERIFY(folder);
        QVERIFY(localWrite(*folder, "up.bin", "up"));
        QVERIFY(localWrite(*folder, "newdir/in.txt", "in a new folder"));
        QVERIFY(localWrite(*folder, "edit.txt", "edited here"));
        QVERIFY(serverWrite(*folder, "down.bin", "down"));
        QVERIFY(serverWrite(*folder, "other-down.txt", "other"));
        QVERIFY(_server->addFault({ { "method", method }, { "path", QStringLiteral("/remote.php/webdav/%1/%2").arg(folder->remote, file) },
                    { "status", httpStatus } })
            > 0);

        SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QVERIFY(!run.success);
        const SyncFileItemPtr failed = run.completedItem(file);
        QVERIFY2(failed, qPrintable(run.describe()));
        QCOMPARE(int(failed->status), status);
        QCOMPARE(int(failed->httpErrorCode), httpStatus);
        // Nothing is recorded for what failed, so that the next run tries again.
        SyncJournalFileRecord record;
        QVERIFY(folder->journal.getFileRecord(file, &record));
        QVERIFY(!record.isValid());
        if (!aborts) {
            for (const QString &other : QStringList{ "up.bin", "edit.txt", "down.bin", "other-down.txt", "newdir/in.txt" }) {
                if (other == file || (file == QLatin1String("newdir") && other.startsWith(file)))
                    continue;
                QVERIFY2(run.completedItem(other), qPrintable(other));
                QCOMPARE(run.completedItem(other)->status, SyncFileItem::Success);
            }
        }
        if (httpStatus == 507)
            QVERIFY(run.errors.contains(QStringLiteral("There is insufficient space available on the server for some uploads.")));

        // While the failure is recent the item waits; soft and fatal failures are tried again at once.
        QVERIFY(_server->clearRequestLog());
        run = folder->run(true);
        QVERIFY(run.finished);
        if (heldBack) {
            QCOMPARE(run.item(file)->status, SyncFileItem::BlacklistedError);
            QCOMPARE(run.item(file)->instruction, TRELK_INSTRUCTION_IGNORE);
            QVERIFY(loggedRequests(_server->requestLog()).filter(QStringLiteral("/") + file).isEmpty());
            expireBlacklistEntry(*folder, file);
        } else {
            QVERIFY2(run.completedItem(file), qPrintable(run.describe()));
            QCOMPARE(run.completedItem(file)->httpErrorCode, quint16(httpStatus));
        }

        QVERIFY(_server->clearFaults());
        converge(*folder);
        QVERIFY(!folder->journal.errorBlacklistEntry(file).isValid());
        checkSettled(*folder);
        QCOMPARE(readFile(folder->local("edit.txt")), QByteArray("edited here"));
        QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "up.bin")), QByteArray("up"));
        QCOMPARE(readFile(folder->local("down.bin")), QByteArray("down"));
    }

    void testEncodedAnswers_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path"); // a glob below the folder
        QTest::addColumn<QJsonObject>("shape"); // what the rule does to the real answer
        QTest::addColumn<QString>("failed"); // the item that fails; "*" for the run itself
        QTest::addColumn<QString>("error"); // its text

        const QJsonObject gzip{ { "Content-Encoding", "gzip" } };
        const QJsonObject utf8{ { "Content-Encoding", "UTF-8" } };
        QTest::newRow("a compressed file served as gzip-encoded") << "GET" << "a.tar.gz" << QJsonObject{ { "headers", gzip } } << "" << "";
        QTest::newRow("a file labelled UTF-8") << "GET" << "down.txt" << QJsonObject{ { "headers", utf8 } } << "" << "";
        QTest::newRow("upload answers labelled gzip") << "PUT" << "*" << QJsonObject{ { "headers", gzip } } << "" << "";
        QTest::newRow("folder creation answers labelled gzip") << "MKCOL" << "*" << QJsonObject{ { "headers", gzip } } << "" << "";
        QTest::newRow("listings labelled UTF-8") << "PROPFIND" << "*" << QJsonObject{ { "headers", utf8 } } << "" << "";
        QTest::newRow("a file compressed as it is sent") << "GET" << "down.txt" << QJsonObject{ { "gzip", true } } << "" << "";
        QTest::newRow("listings compressed") << "PROPFIND" << "*" << QJsonObject{ { "gzip", true } } << "*"
                                             << "The server sent its reply with the content encoding \"gzip\", which cannot be read";
    }

    // A body with a Content-Encoding arrives as the server sent it: a download stores the file those bytes are,
    // as sent or decoded (testCompressedDownloads), an answer nobody reads passes, and one that cannot be read
    // fails with a text that says why. Every request names the encoding it takes, so that Qt inflates nothing.
    void testEncodedAnswers()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QJsonObject, shape);
        QFETCH(QString, failed);
        QFETCH(QString, error);

        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        const QByteArray archive("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00", 23);
        QVERIFY(serverWrite(*folder, "a.tar.gz", archive));
        QVERIFY(serverWrite(*folder, "down.txt", "down"));
        QVERIFY(localWrite(*folder, "up.txt", "up"));
        QVERIFY(localWrite(*folder, "newdir/in.txt", "in a new folder"));
        QJsonObject rule = shape;
        rule.insert(QStringLiteral("method"), method);
        // "*": the folder itself too.
        rule.insert(QStringLiteral("path"), QStringLiteral("/remote.php/webdav/%1%2").arg(folder->remote, path == QLatin1String("*") ? path : QLatin1Char('/') + path));
        QVERIFY(_server->addFault(rule) > 0);
        QVERIFY(_server->clearRequestLog());

        MessageCapture capture;
        const SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        for (const QJsonValue &entry : _server->requestLog())
            QCOMPARE(loggedHeader(entry, QStringLiteral("Accept-Encoding")), QStringLiteral("identity"));
        if (failed.isEmpty()) {
            QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
            QCOMPARE(readFile(folder->local("a.tar.gz")), archive);
            QCOMPARE(readFile(folder->local("down.txt")), QByteArray("down"));
            QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "newdir/in.txt")), QByteArray("in a new folder"));
            checkSettled(*folder);
            return;
        }
        QVERIFY(!run.success);
        if (failed == QLatin1String("*")) {
            QVERIFY2(!run.errors.filter(error).isEmpty(), qPrintable(run.errors.join(QLatin1Char('\n'))));
        } else {
            const SyncFileItemPtr item = run.completedItem(failed);
            QVERIFY2(item, qPrintable(run.describe()));
            QCOMPARE(item->status, SyncFileItem::NormalError);
            if (!error.isEmpty())
                QCOMPARE(item->errorString, error);
            QVERIFY(!QFile::exists(folder->local(failed)));
            QCOMPARE(readFile(folder->local("a.tar.gz")), archive);
        }
        QVERIFY(_server->clearFaults());
        folder->journal.wipeErrorBlacklist();
        converge(*folder);
        QCOMPARE(readFile(folder->local("down.txt")), QByteArray("down"));
        checkSettled(*folder);
    }

    void testCompressedDownloads_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("before"); // "checksum": the server lists one; "partial": a plain answer cut short left a partial download; "newer": the file changes on the server after the listing
        QTest::addColumn<QJsonObject>("shape"); // what the rule does to the answer to the GET
        QTest::addColumn<QString>("error"); // a part of the item's text when the file does not land in that run; empty when it lands

        const QJsonObject gzip{ { "gzip", true } };
        const QJsonObject labelled{ { "headers", QJsonObject{ { "Content-Encoding", "gzip" } } } };
        QTest::newRow("compressed whole") << "doc.txt" << "" << gzip << "";
        QTest::newRow("compressed whole, a checksum listed") << "doc.txt" << "checksum" << gzip << "";
        QTest::newRow("compressed, cut short, then resumed plain")
            << "doc.txt" << "" << QJsonObject{ { "gzip", true }, { "drop_after_bytes", 60 } } << "*";
        QTest::newRow("compressed, newer than listed") << "doc.txt" << "newer" << gzip << "\"gzip\"";
        QTest::newRow("compressed answer to the Range request") << "doc.txt" << "partial" << gzip << "\"gzip\"";
        QTest::newRow("compressed, inflating past the listed size")
            << "doc.txt" << "" << QJsonObject{ { "gzip", true }, { "gzip_padding", 4 << 20 } } << "\"gzip\"";
        QTest::newRow("labelled br, not the listed size")
            << "doc.txt" << ""
            << QJsonObject{ { "headers", QJsonObject{ { "Content-Encoding", "br" } } }, { "truncate_body", 100 } } << "\"br\"";
        QTest::newRow(".tar.gz labelled gzip") << "a.tar.gz" << "" << labelled << "";
        QTest::newRow(".tar.gz labelled gzip, a checksum listed") << "a.tar.gz" << "checksum" << labelled << "";
        QTest::newRow(".tar.gz labelled gzip, resumed") << "a.tar.gz" << "partial" << labelled << "";
    }

    // A body with a Content-Encoding is stored only as the bytes the server holds: as sent when they are the
    // listed file (a .tar.gz labelled gzip), decoded when that gives the listed file, else refused with the
    // encoding named, and never kept as a partial download that a plain answer would continue.
    void testCompressedDownloads()
    {
        QFETCH(QString, file);
        QFETCH(QString, before);
        QFETCH(QJsonObject, shape);
        QFETCH(QString, error);

        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        const QByteArray text = QByteArray("A line of text that compresses well.\n").repeated(270);
        // "abc" compressed: a file in a compressed format of its own.
        const QByteArray archive = QByteArray::fromHex("1f8b08000000000000034b4c4a0600c241243503000000").repeated(300);
        const QByteArray content = file.endsWith(QLatin1String(".gz")) ? archive : text;
        if (before == QLatin1String("checksum")) {
            const QByteArray sha1 = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
            QCOMPARE(davRequest(_account, "PUT", remotePath(*folder, file), { { "KZ-Checksum", "SHA1:" + sha1 } }, content), 201);
        } else {
            QVERIFY(serverWrite(*folder, file, content));
        }
        const QString target = QStringLiteral("/remote.php/webdav/%1/%2").arg(folder->remote, file);
        if (before == QLatin1String("partial")) {
            QVERIFY(_server->addFault({ { "method", "GET" }, { "path", target }, { "drop_after_bytes", 4000 }, { "times", 1 } }) > 0);
            QVERIFY(folder->run(true).finished);
            QVERIFY(folder->journal.getDownloadInfo(file).valid);
            folder->journal.wipeErrorBlacklist();
        }
        QJsonObject rule = shape;
        rule.insert(QStringLiteral("method"), QStringLiteral("GET"));
        rule.insert(QStringLiteral("path"), target);
        QVERIFY(_server->addFault(rule) > 0);

        const QByteArray newer = QByteArray("A newer line, also compressing well.\n").repeated(1100);
        const SyncRun run = folder->run(true, [&](SyncFileItemVector &) {
            if (before == QLatin1String("newer"))
                QVERIFY(serverWrite(*folder, file, newer));
        });
        QVERIFY(run.finished);
        const auto temporaries = [&] {
            return QDir(folder->localPath).entryList({ QStringLiteral(".*.~*") }, QDir::Files | QDir::Hidden);
        };
        if (error.isEmpty()) {
            QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
            QCOMPARE(readFile(folder->local(file)), content);
        } else {
            const SyncFileItemPtr item = run.completedItem(file);
            QVERIFY2(item, qPrintable(run.describe()));
            QVERIFY2(item->status == SyncFileItem::NormalError || item->status == SyncFileItem::SoftError,
                qPrintable(item->errorString));
            if (error != QLatin1String("*"))
                QVERIFY2(item->errorString.contains(error), qPrintable(item->errorString));
            QVERIFY(!QFile::exists(folder->local(file)));
            QVERIFY(!folder->journal.getDownloadInfo(file).valid);
        }
        QCOMPARE(temporaries(), QStringList());

        QVERIFY(_server->clearFaults());
        folder->journal.wipeErrorBlacklist();
        converge(*folder);
        QCOMPARE(readFile(folder->local(file)), before == QLatin1String("newer") ? newer : content);
        checkSettled(*folder);
    }

    void testSlowAnswers_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("shape"); // what the rule does to the first such request
        QTest::addColumn<bool>("syncs");

        QTest::newRow("listing 2 s late") << "PROPFIND" << QJsonObject{ { "delay_ms", 2000 } } << true;
        QTest::newRow("download's head 2 s late") << "GET" << QJsonObject{ { "delay_ms", 2000 } } << true;
        QTest::newRow("download's content 2 s after its head") << "GET" << QJsonObject{ { "body_delay_ms", 2000 } } << true;
        QTest::newRow("download going on slowly for longer than the time-out") << "GET" << QJsonObject{ { "trickle_ms", 400 } } << true;
        QTest::newRow("listing never answered") << "PROPFIND" << QJsonObject{ { "hold", true } } << false;
        QTest::newRow("listing's content never begins") << "PROPFIND" << QJsonObject{ { "flood", "chunk-size" } } << false;
        QTest::newRow("download's head without end") << "GET" << QJsonObject{ { "flood", "head" } } << false;
        QTest::newRow("download's content never begins") << "GET" << QJsonObject{ { "body_delay_ms", 30000 } } << false;
    }

    // A slow answer within the user's time-out syncs, however late its head or its content comes, and one that
    // keeps going on takes as long as it needs; one that does not go on for that long ends the run with one
    // error, as a time-out does.
    void testSlowAnswers()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, shape);
        QFETCH(bool, syncs);

        const UserTimeout timeout(4);
        const AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0")); // nothing held back from before
        auto folder = syncedFolder({ { "keep.txt", "k" } }, account);
        QVERIFY(folder);
        const QByteArray content("sixteen bytes...");
        QVERIFY(serverWrite(*folder, "slow.txt", content));
        QJsonObject rule = shape;
        rule.insert(QStringLiteral("method"), method);
        rule.insert(QStringLiteral("path"), method == QLatin1String("GET") ? QStringLiteral("/remote.php/webdav/%1/slow.txt").arg(folder->remote)
                                                                           : QStringLiteral("/remote.php/webdav/%1*").arg(folder->remote));
        rule.insert(QStringLiteral("times"), 1);
        QVERIFY(_server->addFault(rule) > 0);

        const SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QVERIFY(_server->clearFaults());
        if (syncs) {
            QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join(QLatin1Char('\n'))));
            QCOMPARE(readFile(folder->local("slow.txt")), content);
            checkSettled(*folder);
            return;
        }
        QVERIFY(!run.success);
        QVERIFY2(run.errors.size() == 1, qPrintable(run.errors.join(QLatin1Char('\n'))));
        QVERIFY(!QFile::exists(folder->local("slow.txt")));
        QVERIFY(!folder->journal.errorBlacklistEntry(QStringLiteral("slow.txt")).isValid());
    }

    void testUnbegunAnswersStopTheRun_data()
    {
        QTest::addColumn<QString>("silent"); // the downloads whose answers never begin, a glob
        QTest::addColumn<bool>("heldBack"); // such a GET went unanswered just before: they are not sent
        QTest::addColumn<int>("timeout"); // the user's, in seconds

        QTest::newRow("one download of eight never answered") << "f3.txt" << false << 3;
        QTest::newRow("every download never answered") << "*" << false << 3;
        QTest::newRow("downloads held back after an unanswered one") << "" << true << 600;
    }

    // An answer that never begins, or a request held back after one, is a fault of the connection: the run stops
    // with one error, as at a time-out, and no file is blamed for it (no item error, nothing blacklisted).
    void testUnbegunAnswersStopTheRun()
    {
        QFETCH(QString, silent);
        QFETCH(bool, heldBack);
        QFETCH(int, timeout);

        const UserTimeout userTimeout(timeout);
        const AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        auto folder = syncedFolder({ { "keep.txt", "k" } }, account);
        QVERIFY(folder);
        for (int i = 1; i <= 8; ++i)
            QVERIFY(serverWrite(*folder, QStringLiteral("f%1.txt").arg(i), QByteArray("file ") + QByteArray::number(i)));
        if (!silent.isEmpty()) {
            QVERIFY(_server->addFault({ { "method", "GET" }, { "path", QStringLiteral("/remote.php/webdav/%1/%2").arg(folder->remote, silent) },
                        { "flood", "head" } })
                > 0);
        }
        if (heldBack) {
            // The server left a GET without an answer a moment ago.
            auto manager = qobject_cast<AccessManager *>(account->networkAccessManager());
            QVERIFY(manager);
            QNetworkReply *unanswered = manager->get(QNetworkRequest(account->davUrl()));
            unanswered->abort();
            manager->noteUnanswered(*unanswered);
            unanswered->deleteLater();
        }

        const SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QVERIFY(_server->clearFaults());
        QVERIFY(!run.success);
        QVERIFY2(run.errors.size() == 1, qPrintable(run.errors.join(QLatin1Char('\n'))));
        if (heldBack)
            QVERIFY2(run.errors.first().startsWith(QLatin1String("Not sent")), qPrintable(run.errors.first()));
        for (const SyncFileItemPtr &item : run.completed) {
            QVERIFY2(item->status != SyncFileItem::NormalError && item->status != SyncFileItem::DetailError,
                qPrintable(item->file + QLatin1String(": ") + item->errorString));
            QVERIFY2(!folder->journal.errorBlacklistEntry(item->file).isValid(), qPrintable(item->file));
            if (item->status == SyncFileItem::Success)
                QCOMPARE(readFile(folder->local(item->file)), QByteArray("file ") + item->file.mid(1, 1).toUtf8());
        }
    }

    void testRefusedAnswers_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path"); // the request's, below the folder
        QTest::addColumn<QString>("item"); // the item it fails
        QTest::addColumn<int>("httpStatus");

        QTest::newRow("upload answered with an endless body") << "PUT" << "up.bin" << "up.bin" << 201;
        QTest::newRow("folder creation answered with an endless body") << "MKCOL" << "newdir" << "newdir" << 201;
        QTest::newRow("move answered with an endless body") << "MOVE" << "old.txt" << "old.txt" << 201;
        QTest::newRow("removal answered with an endless body") << "DELETE" << "gone.txt" << "gone.txt" << 200;
    }

    // An answer the client stops for what it brings fails its item, which waits on the blacklist like any other
    // failure; the rest of the run goes on.
    void testRefusedAnswers()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, item);
        QFETCH(int, httpStatus);

        auto folder = syncedFolder({ { "keep.txt", "k" }, { "old.txt", "o" }, { "gone.txt", "g" } });
        QVERIFY(folder);
        QVERIFY(localWrite(*folder, "up.bin", "up"));
        QVERIFY(localWrite(*folder, "newdir/in.txt", "in a new folder"));
        QVERIFY(applyEdits(*folder, false, "mv old.txt moved.txt; rm gone.txt"));
        QVERIFY(serverWrite(*folder, "down.bin", "down"));
        QVERIFY(_server->addFault({ { "method", method }, { "path", QStringLiteral("/remote.php/webdav/%1/%2").arg(folder->remote, path) },
                    { "status", httpStatus }, { "extra_body_bytes", 64 << 20 } })
            > 0);

        MessageCapture capture;
        SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QVERIFY(!run.success);
        const SyncFileItemPtr failed = run.completedItem(item);
        QVERIFY2(failed, qPrintable(run.describe()));
        QCOMPARE(failed->status, SyncFileItem::NormalError);
        QCOMPARE(failed->errorString, QStringLiteral("The server's reply is larger than %1 and was not read")
                                          .arg(Utility::octetsToString(AbstractNetworkJob::defaultMaxReplySize)));
        QVERIFY(folder->journal.errorBlacklistEntry(item).isValid());
        for (const QString &other : QStringList{ "up.bin", "newdir/in.txt", "moved.txt", "gone.txt", "down.bin" }) {
            if (other == item || other.startsWith(item + QLatin1Char('/')) || (item == QLatin1String("old.txt") && other == QLatin1String("moved.txt")))
                continue;
            QVERIFY2(run.completedItem(other), qPrintable(other));
            QCOMPARE(run.completedItem(other)->status, SyncFileItem::Success);
        }

        // While the failure is recent the item waits.
        QVERIFY(_server->clearRequestLog());
        run = folder->run(true);
        QVERIFY(run.finished);
        QVERIFY2(run.item(item), qPrintable(run.describe()));
        QCOMPARE(run.item(item)->status, SyncFileItem::BlacklistedError);
        QVERIFY(transfersAndChanges(*folder).isEmpty());

        QVERIFY(_server->clearFaults());
        expireBlacklistEntry(*folder, item);
        converge(*folder);
        checkSettled(*folder);
        QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "up.bin")), QByteArray("up"));
        QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "moved.txt")), QByteArray("o"));
        QVERIFY(_server->userFile(_server->user(), remotePath(*folder, "gone.txt")).isNull());
        QCOMPARE(readFile(folder->local("down.bin")), QByteArray("down"));
    }

    void testRedirectLoops_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("rules"); // "path -> Location", paths below the folder on the server

        QTest::newRow("listing redirected to itself") << "PROPFIND" << QStringList{ "* -> {folder}/loop" };
        QTest::newRow("download redirected to itself") << "GET" << QStringList{ "down.bin -> down.bin" };
        QTest::newRow("download redirected back and forth") << "GET" << QStringList{ "down.bin -> b.bin", "b.bin -> down.bin" };
    }

    // A server that keeps redirecting ends the listing or the download with a text that says so.
    void testRedirectLoops()
    {
        QFETCH(QString, method);
        QFETCH(QStringList, rules);

        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(serverWrite(*folder, "down.bin", "down"));
        const QString folderPath = QStringLiteral("/remote.php/webdav/%1").arg(folder->remote);
        const QString folderUrl = _server->url().toString(QUrl::StripTrailingSlash) + folderPath;
        for (const QString &rule : qAsConst(rules)) {
            const QStringList parts = rule.split(QStringLiteral(" -> "));
            const QString path = parts[0] == QLatin1String("*") ? folderPath + QLatin1Char('*') : folderPath + QLatin1Char('/') + parts[0];
            QVERIFY(_server->addFault({ { "method", method }, { "path", path }, { "status", 302 },
                        { "headers", QJsonObject{ { "Location", QString(parts[1]).replace(QLatin1String("{folder}"), folderUrl) } } } })
                > 0);
        }

        MessageCapture capture;
        const SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QVERIFY(!run.success);
        const QString text = QStringLiteral("The server redirected the request too often");
        if (method == QLatin1String("GET")) {
            const SyncFileItemPtr failed = run.completedItem("down.bin");
            QVERIFY2(failed, qPrintable(run.describe()));
            QCOMPARE(failed->errorString, text);
            QCOMPARE(failed->status, SyncFileItem::NormalError);
            QVERIFY(!QFile::exists(folder->local("down.bin")));
        } else {
            QVERIFY2(!run.errors.filter(text).isEmpty(), qPrintable(run.errors.join(QLatin1Char('\n'))));
        }

        QVERIFY(_server->clearFaults());
        if (method == QLatin1String("GET"))
            expireBlacklistEntry(*folder, "down.bin");
        converge(*folder);
        QCOMPARE(readFile(folder->local("down.bin")), QByteArray("down"));
        checkSettled(*folder);
    }

    // The server keeps refusing the credentials: the run says so, not that an operation was canceled.
    void testCredentialsRefused()
    {
        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(serverWrite(*folder, "new.txt", "n"));
        QVERIFY(_server->addFault(faultRule(QStringLiteral("*"), 401, { { "WWW-Authenticate", "Basic realm=\"dev\"" } })) > 0);

        const SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QVERIFY(!run.success);
        QVERIFY2(!run.errors.isEmpty() && run.errors.first().contains(QLatin1String("The provided credentials are not correct")),
            qPrintable(run.errors.join(QLatin1Char('\n'))));
    }

    // ---- what never goes to the server, and never comes from it ----

    void testIgnoredFilesNeverUploaded()
    {
        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        const QString list = folder->dir.filePath(QStringLiteral("exclude.lst"));
        QVERIFY(writeFile(list, "*.tmp\nbuild/\n~$*\n"));
        folder->engine->exclusionList().addExcludeFilePath(list);
        QVERIFY(folder->engine->exclusionList().reloadExcludeFiles());
        folder->engine->setSkipHidden(true);
        const QStringList ignored = { "notes.tmp", "d/deep.tmp", "build/out.o", "d/build/x", "~$draft.doc",
            ".hidden", "d/.hidden-dir/f", ".doc.txt.~1a2b3c", "kzjournal_0123456789ab.db",
            Utility::makeConflictFileName(QStringLiteral("keep.txt"), QDateTime::currentDateTimeUtc()) };
        for (const QString &path : ignored)
            QVERIFY(localWrite(*folder, path, "never to the server"));
        QVERIFY(localWrite(*folder, "d/ok.txt", "synced"));
        // Names the client keeps for itself never come down either.
        const QStringList serverOnly = { "kzjournal_fedcba987654.db", ".down.txt.~4d5e6f" };
        for (const QString &path : serverOnly)
            QVERIFY(serverWrite(*folder, path, "stays on the server"));
        QVERIFY(_server->clearRequestLog());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        // The client's own files are left out without a word; what the lists exclude is shown to the user.
        for (const char *own : { "kzjournal_0123456789ab.db", ".doc.txt.~1a2b3c", "kzjournal_fedcba987654.db", ".down.txt.~4d5e6f" })
            QVERIFY2(!run.item(QString::fromLatin1(own)), qPrintable(run.describe()));
        QVERIFY2(run.item("notes.tmp") && run.item("notes.tmp")->instruction == TRELK_INSTRUCTION_IGNORE, qPrintable(run.describe()));
        const QStringList puts = loggedRequests(_server->requestLog()).filter(QStringLiteral("PUT "));
        QCOMPARE(puts, QStringList{ QStringLiteral("PUT /remote.php/webdav/%1/d/ok.txt").arg(folder->remote) });
        const Tree server = serverTree(*folder);
        for (const QString &path : ignored) {
            QVERIFY2(!server.contains(path), qPrintable(path));
            QCOMPARE(readFile(folder->local(path)), QByteArray("never to the server"));
        }
        for (const QString &path : serverOnly)
            QVERIFY2(!QFile::exists(folder->local(path)), qPrintable(path));
        QVERIFY(loggedRequests(_server->requestLog()).filter(QStringLiteral("GET ")).isEmpty());
        const QStringList ignoredRoots = QStringList{ "notes.tmp", "d/deep.tmp", "build", "d/build", "~$draft.doc", ".hidden",
            "d/.hidden-dir", ".doc.txt.~1a2b3c", "kzjournal_0123456789ab.db", ignored.last() } + serverOnly;
        checkSettled(*folder, [&](const QString &path) {
            for (const QString &root : ignoredRoots) {
                if (path == root || path.startsWith(root + QLatin1Char('/')))
                    return true;
            }
            return false;
        });
    }

    // What the server changed while its names were excluded arrives once the exclusion is lifted, in a folder
    // the client knew and in one that was new; and an edit made there meanwhile beats a local removal.
    void testExclusionLifted_data()
    {
        QTest::addColumn<QString>("folder"); // where the files are, "" or ending in "/"
        QTest::addColumn<bool>("hidden"); // excluded as hidden files, else by the user's list

        QTest::newRow("user list, subfolder") << "notes/" << false;
        QTest::newRow("user list, top level") << "" << false;
        QTest::newRow("hidden files, subfolder") << "notes/" << true;
    }

    void testExclusionLifted()
    {
        QFETCH(QString, folder);
        QFETCH(bool, hidden);

        const QString prefix = folder + (hidden ? QStringLiteral(".") : QString());
        const QString x = prefix + QStringLiteral("x.log");
        const QString y = prefix + QStringLiteral("y.log");
        const QString added = prefix + QStringLiteral("new.log");
        const QString elsewhere = QStringLiteral("fresh/") + (hidden ? QStringLiteral(".") : QString()) + QStringLiteral("n.log");
        auto sync = syncedFolder({ { x, "x v1" }, { y, "y v1" }, { folder + QStringLiteral("keep.txt"), "keep" } });
        QVERIFY(sync);
        const QString list = sync->dir.filePath(QStringLiteral("exclude.lst"));
        QVERIFY(writeFile(list, hidden ? "" : "*.log\n"));
        sync->engine->exclusionList().addExcludeFilePath(list);
        QVERIFY(sync->engine->exclusionList().reloadExcludeFiles());
        sync->engine->setSkipHidden(hidden);

        // Another client edits and adds while this one leaves the names out.
        QVERIFY(serverWrite(*sync, x, "x v2"));
        QVERIFY(serverWrite(*sync, y, "y v2"));
        QVERIFY(serverWrite(*sync, added, "added"));
        QVERIFY(serverWrite(*sync, elsewhere, "new folder"));
        QVERIFY(serverWrite(*sync, QStringLiteral("fresh/ok.txt"), "ok"));
        const SyncRun excluded = sync->run(true);
        QVERIFY2(excluded.success, qPrintable(excluded.describe()));
        QCOMPARE(readFile(sync->local(x)), QByteArray("x v1"));
        QVERIFY(!QFile::exists(sync->local(elsewhere)));
        QCOMPARE(readFile(sync->local(QStringLiteral("fresh/ok.txt"))), QByteArray("ok"));

        // The exclusion goes; the user removes a file whose server copy changed meanwhile.
        QVERIFY(writeFile(list, ""));
        QVERIFY(sync->engine->exclusionList().reloadExcludeFiles());
        sync->engine->setSkipHidden(false);
        QVERIFY(QFile::remove(sync->local(y)));
        QVERIFY(_server->clearRequestLog());
        const SyncRun lifted = sync->run(true);
        QVERIFY2(lifted.success, qPrintable(lifted.describe()));
        QVERIFY2(transfersAndChanges(*sync).filter(QStringLiteral("DELETE")).isEmpty(), qPrintable(lifted.describe()));
        for (const Tree &tree : { readTree(sync->localPath), serverTree(*sync) }) {
            QCOMPARE(tree.value(x).content, QByteArray("x v2"));
            QCOMPARE(tree.value(y).content, QByteArray("y v2"));
            QCOMPARE(tree.value(added).content, QByteArray("added"));
            QCOMPARE(tree.value(elsewhere).content, QByteArray("new folder"));
        }
        checkSettled(*sync);
    }

    // What the server holds under names left out on purpose (by the exclude list, as hidden files, as a folder
    // not chosen for syncing) counts as matching: after the run that met them, and after a run that uploads
    // deep down, the next run lists only the sync folder. Once the exclusion settings change, every folder is
    // listed again, once.
    void testLeftOutNamesLeaveNoFolderUnsettled_data()
    {
        QTest::addColumn<QString>("how"); // "list", "hidden" or "unticked"
        QTest::addColumn<QStringList>("names"); // on the server

        const QStringList stores { ".DS_Store", "E/.DS_Store", "E/F/.DS_Store", "E/F/G/Thumbs.db" };
        QTest::newRow("names on the exclude list") << "list" << stores;
        QTest::newRow("hidden names while hidden files are skipped")
            << "hidden" << QStringList { ".gitignore", "E/.gitignore", "E/F/.hidden/x.txt", "E/F/G/.gitignore" };
        QTest::newRow("a folder not chosen for syncing") << "unticked" << QStringList { "E/F/B/b.txt", "E/F/B/c/d.txt" };
    }

    void testLeftOutNamesLeaveNoFolderUnsettled()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, names);

        auto sync = syncedFolder({ { "keep.txt", "k" }, { "E/e.txt", "e" }, { "E/F/f.txt", "f" }, { "E/F/G/g.txt", "g" } });
        QVERIFY(sync);
        const QString list = sync->dir.filePath(QStringLiteral("exclude.lst"));
        QVERIFY(writeFile(list, how == QLatin1String("list") ? ".DS_Store\nThumbs.db\n" : ""));
        sync->engine->exclusionList().addExcludeFilePath(list);
        QVERIFY(sync->engine->exclusionList().reloadExcludeFiles());
        sync->engine->setSkipHidden(how == QLatin1String("hidden"));
        if (how == QLatin1String("unticked"))
            sync->journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("E/F/B/") });
        for (const QString &name : names)
            QVERIFY(serverWrite(*sync, name, "left out"));
        const auto leftOut = [&names](const QString &path) {
            return isConflictCopy(path) || std::any_of(names.begin(), names.end(), [&path](const QString &name) {
                return name == path || name.startsWith(path + QLatin1Char('/'));
            });
        };

        // The run that meets them, then one that uploads deep down and lists what it changed.
        const SyncRun met = sync->run(true);
        QVERIFY2(met.success, qPrintable(met.describe()));
        QVERIFY(localWrite(*sync, "E/F/G/g.txt", "edited here"));
        const SyncRun upload = sync->run(true);
        QVERIFY2(upload.success, qPrintable(upload.describe()));
        QCOMPARE(upload.rootEtags.last(), rootEtagNow(*sync));

        const QStringList rootOnly { QStringLiteral("PROPFIND /remote.php/webdav/") + sync->remote };
        QVERIFY(_server->clearRequestLog());
        const SyncRun next = sync->run(true);
        QVERIFY2(next.success && next.idle(), qPrintable(next.describe()));
        QCOMPARE(loggedRequests(_server->requestLog()), rootOnly);

        // The exclude list changes: one run lists every folder, the next only the sync folder again.
        QVERIFY(writeFile(list, how == QLatin1String("list") ? ".DS_Store\nThumbs.db\n*.log\n" : "*.log\n"));
        QVERIFY(sync->engine->exclusionList().reloadExcludeFiles());
        QVERIFY(_server->clearRequestLog());
        const SyncRun changed = sync->run(true);
        QVERIFY2(changed.success && changed.work().isEmpty(), qPrintable(changed.describe()));
        const QStringList listed = loggedRequests(_server->requestLog());
        for (const QString &folder : QStringList { "E", "E/F", "E/F/G" })
            QVERIFY2(listed.contains(rootOnly.first() + QLatin1Char('/') + folder), qPrintable(listed.join(QLatin1Char('\n'))));
        QVERIFY(_server->clearRequestLog());
        const SyncRun after = sync->run(true);
        QVERIFY2(after.success && after.idle(), qPrintable(after.describe()));
        QCOMPARE(loggedRequests(_server->requestLog()), rootOnly);
        checkSettled(*sync, leftOut);
    }

    void testHostileServerNames_data()
    {
        QTest::addColumn<QString>("href"); // added to the folder's listing, relative to the folder's href
        QTest::addColumn<bool>("collection");
        QTest::addColumn<bool>("victimsId"); // the entry carries the file id of victim.txt, which leaves the listing

        QTest::newRow("..") << "%2E%2E" << false << false;
        QTest::newRow("../escaped.txt") << "..%2Fescaped.txt" << false << false;
        QTest::newRow("a/../../escaped.txt") << "a%2F..%2F..%2Fescaped.txt" << false << false;
        QTest::newRow("folder ../../evil") << "..%2F..%2Fevil" << true << false;
        QTest::newRow("absolute /tmp/escaped.txt") << "%2Ftmp%2Fescaped.txt" << false << false;
        QTest::newRow("outside the listed folder") << "../escaped.txt" << false << false;
        QTest::newRow("victim.txt moved to ../victim.txt") << "..%2Fvictim.txt" << false << true;
        QTest::newRow("victim.txt moved to .") << "." << false << true;
        // Inside the listed folder as far as the href goes, but no name of one entry.
        QTest::newRow("a name with a slash") << "d%2Fx.txt" << false << false;
        QTest::newRow("a name with a NUL") << "x%00y.txt" << false << false;
        QTest::newRow("victim.txt moved to a name with a slash") << "d%2Fvictim.txt" << false << true;
        QTest::newRow("a folder named .. with a slash") << "..%2F" << true << false;
    }

    void testHostileServerNames()
    {
        QFETCH(QString, href);
        QFETCH(bool, collection);
        QFETCH(bool, victimsId);

        auto folder = syncedFolder({ { "a.txt", "a" }, { "victim.txt", "v" } });
        QVERIFY(folder);
        QVERIFY(writeFile(folder->dir.filePath(QStringLiteral("outside.txt")), "outside"));
        const Tree before = readTree(folder->dir.path());

        // The folder's real listing, with one more entry.
        const QString text = serverListing(*folder);
        const QString folderHref = QStringLiteral("/remote.php/webdav/%1/").arg(folder->remote);
        const QString victim = responseOf(text, *folder, QStringLiteral("victim.txt"));
        const QString aEntry = responseOf(text, *folder, QStringLiteral("a.txt"));
        QVERIFY(!victim.isEmpty() && !aEntry.isEmpty());
        QString hostile = victimsId ? victim : aEntry;
        const QString hostileHref = href.startsWith(QLatin1String("../")) ? QStringLiteral("/remote.php/webdav/") + href.mid(3)
                                                                         : folderHref + href + (collection ? QStringLiteral("/") : QString());
        hostile.replace(QRegularExpression(QStringLiteral("<d:href>[^<]*</d:href>")), QStringLiteral("<d:href>%1</d:href>").arg(hostileHref));
        if (collection)
            hostile.replace(QStringLiteral("<d:resourcetype></d:resourcetype>"), QStringLiteral("<d:resourcetype><d:collection/></d:resourcetype>"));
        if (!victimsId) {
            // Another id, so that it is not taken for a.txt.
            hostile.replace(QRegularExpression(QStringLiteral("<kz:id>[^<]*</kz:id>")), QStringLiteral("<kz:id>99999999kzdev</kz:id>"));
        }
        QString lying = text;
        if (victimsId)
            lying.replace(victim, hostile);
        else
            lying.replace(QStringLiteral("</d:multistatus>"), hostile + QStringLiteral("</d:multistatus>"));
        QVERIFY(lying != text);
        QVERIFY(serveListing(*folder, lying));
        // Give the server's entry a new ETag, so that the journal cannot stand in for the listing.
        QVERIFY(serverWrite(*folder, "a.txt", "a, changed"));

        const SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        for (const SyncFileItemPtr &item : run.items) {
            QVERIFY2(isSafeRelativePath(item->file) && (item->renameTarget.isEmpty() || isSafeRelativePath(item->renameTarget)),
                qPrintable(run.describe()));
        }

        // Nothing outside the sync folder changed.
        Tree after = readTree(folder->dir.path());
        Tree beforeOutside = before;
        for (Tree *tree : { &after, &beforeOutside }) {
            for (auto it = tree->begin(); it != tree->end();) {
                if (it.key() == QLatin1String("sync") || it.key().startsWith(QLatin1String("sync/")) || it.key().startsWith(QLatin1String("journal.db")))
                    it = tree->erase(it);
                else
                    ++it;
            }
        }
        QCOMPARE(after.keys(), beforeOutside.keys());
        QVERIFY(treeDifferences(after, beforeOutside).isEmpty());
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/escaped.txt")));

        // Once the server tells the truth again, everything comes back.
        QVERIFY(_server->clearFaults());
        converge(*folder);
        checkSettled(*folder);
        QCOMPARE(readFile(folder->local("victim.txt")), QByteArray("v"));
    }

    void testUndecodableNames_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<QByteArrayList>("names"); // not UTF-8; a folder's ends in "/"
        QTest::addColumn<QString>("twin"); // a synced file whose name one of them decodes to, or none

        const QString decodedB = QStringLiteral("b") + QChar(0xfffd) + QStringLiteral(".txt");
        const QByteArrayList alike = { "\xff\xfe" "bad.txt", "\xfe\xff" "bad.txt" };
        QTest::newRow("here: beside its decoded twin") << false << QByteArrayList{ "b\xff.txt" } << decodedB;
        QTest::newRow("here: two that decode alike") << false << alike << QString();
        QTest::newRow("here: a folder") << false << QByteArrayList{ "d\xff/" } << QString();
        QTest::newRow("on the server: beside its decoded twin") << true << QByteArrayList{ "b\xff.txt" } << decodedB;
        QTest::newRow("on the server: two that decode alike") << true << alike << QString();
        QTest::newRow("on the server: a folder") << true << QByteArrayList{ "d\xff/" } << QString();
    }

    // A name that is not UTF-8 has no name on the other side: it is left out with a text that says so, each on
    // its own, and everything else syncs.
    void testUndecodableNames()
    {
        QFETCH(bool, onServer);
        QFETCH(QByteArrayList, names);
        QFETCH(QString, twin);

        QMap<QString, QByteArray> files = { { "keep.txt", "k" }, { "other.txt", "o" } };
        if (!twin.isEmpty())
            files.insert(twin, "twin");
        auto folder = syncedFolder(files);
        QVERIFY(folder);
        // Changes of both sides, the twin's on the side of the odd names.
        QVERIFY(localWrite(*folder, "keep.txt", "edited here"));
        QVERIFY(serverWrite(*folder, "other.txt", "edited there"));
        if (!twin.isEmpty())
            QVERIFY(onServer ? serverWrite(*folder, twin, "twin edited") : localWrite(*folder, twin, "twin edited"));

        // The server's listing of the folder as it is now, with the names added.
        const auto listOddNames = [&] {
            if (!_server->clearFaults())
                return false;
            const QString listing = serverListing(*folder);
            const QString model = responseOf(listing, *folder, QStringLiteral("keep.txt"));
            QString extra;
            int id = 0;
            for (const QByteArray &name : names) {
                QString entry = model;
                entry.replace(QRegularExpression(QStringLiteral("<d:href>[^<]*</d:href>")),
                    QStringLiteral("<d:href>/remote.php/webdav/%1/%2</d:href>")
                        .arg(folder->remote, QString::fromLatin1(name.toPercentEncoding("/"))));
                entry.replace(QRegularExpression(QStringLiteral("<kz:id>[^<]*</kz:id>")),
                    QStringLiteral("<kz:id>9999999%1kzdev</kz:id>").arg(++id));
                if (name.endsWith('/'))
                    entry.replace(QStringLiteral("<d:resourcetype></d:resourcetype>"), QStringLiteral("<d:resourcetype><d:collection/></d:resourcetype>"));
                extra += entry;
            }
            return !model.isEmpty()
                && serveListing(*folder, QString(listing).replace(QStringLiteral("</d:multistatus>"), extra + QStringLiteral("</d:multistatus>")));
        };
        if (!onServer) {
            for (const QByteArray &name : names) {
                const QByteArray path = folder->localPath.toUtf8() + name;
                if (name.endsWith('/'))
                    QVERIFY(::mkdir(path.constData(), 0755) == 0);
                const QByteArray file = name.endsWith('/') ? path + "inside.txt" : path;
                const int fd = ::open(file.constData(), O_CREAT | O_WRONLY | O_EXCL, 0644);
                QVERIFY(fd >= 0);
                QCOMPARE(::write(fd, "odd", 3), ssize_t(3));
                ::close(fd);
            }
        }
        QVERIFY(_server->clearRequestLog());

        for (int i = 0; i < 2; ++i) {
            // The next run again has nothing to do but to name them.
            QVERIFY(!onServer || listOddNames());
            const SyncRun run = folder->run(true);
            QVERIFY(run.finished);
            QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.join(QLatin1Char('\n'))));
            int leftOut = 0;
            for (const SyncFileItemPtr &item : run.completed) {
                if (item->errorString != QLatin1String("Filename encoding is not valid"))
                    continue;
                ++leftOut;
                QCOMPARE(item->instruction, TRELK_INSTRUCTION_IGNORE);
                QCOMPARE(item->status, SyncFileItem::NormalError);
            }
            QCOMPARE(leftOut, names.size());
            QVERIFY2(i == 0 || run.work().isEmpty(), qPrintable(run.describe()));
        }
        QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, "keep.txt")), QByteArray("edited here"));
        QCOMPARE(readFile(folder->local("other.txt")), QByteArray("edited there"));
        if (!twin.isEmpty()) {
            QCOMPARE(readFile(folder->local(twin)), QByteArray("twin edited"));
            QCOMPARE(_server->userFile(_server->user(), remotePath(*folder, twin)), QByteArray("twin edited"));
        }
        // Nothing was asked of a name the server did not list.
        QStringList expected = { "GET other.txt", "PUT keep.txt" };
        if (!twin.isEmpty())
            expected << (onServer ? QStringLiteral("GET ") : QStringLiteral("PUT ")) + twin;
        expected.sort();
        QCOMPARE(transfersAndChanges(*folder), expected);
        for (const QJsonValue &entry : _server->requestLog()) {
            const QString path = QUrl::fromPercentEncoding(loggedPath(entry).toUtf8());
            QVERIFY2(!path.contains(QChar(0xfffd)) || (!twin.isEmpty() && path.endsWith(QLatin1Char('/') + twin)), qPrintable(path));
        }

        // Once they are gone, nothing of them is left in the journal or on either side.
        if (onServer) {
            QVERIFY(_server->clearFaults());
        } else {
            for (const QByteArray &name : names) {
                const QByteArray path = folder->localPath.toUtf8() + name;
                if (name.endsWith('/'))
                    QVERIFY(::unlink((path + "inside.txt").constData()) == 0 && ::rmdir(path.constData()) == 0);
                else
                    QVERIFY(::unlink(path.constData()) == 0);
            }
        }
        checkSettled(*folder);
    }

    // A name may begin with a byte-order mark: it is part of the name, kept byte for byte, and syncs like any
    // other, at the top as further down, beside a twin without it.
    void testNamesWithAByteOrderMark_data()
    {
        QTest::addColumn<bool>("onServer"); // where the names appear
        QTest::addColumn<QString>("folder"); // where they lie, "" or ending in "/"
        QTest::addColumn<bool>("twin"); // beside a synced file of the same name without the mark
        QTest::addColumn<bool>("asFolder"); // the marked name is a folder holding a file

        QTest::newRow("here, at the top") << false << "" << false << false;
        QTest::newRow("here, at the top, beside its twin") << false << "" << true << false;
        QTest::newRow("here, a folder at the top") << false << "" << false << true;
        QTest::newRow("here, one folder down, beside its twin") << false << "sub/" << true << false;
        QTest::newRow("on the server, at the top") << true << "" << false << false;
        QTest::newRow("on the server, at the top, beside its twin") << true << "" << true << false;
        QTest::newRow("on the server, a folder at the top") << true << "" << false << true;
    }

    void testNamesWithAByteOrderMark()
    {
        QFETCH(bool, onServer);
        QFETCH(QString, folder);
        QFETCH(bool, twin);
        QFETCH(bool, asFolder);

        const QString plain = folder + QStringLiteral("x.txt");
        const QString marked = folder + QChar(0xfeff) + (asFolder ? QStringLiteral("d/inside.txt") : QStringLiteral("x.txt"));
        QMap<QString, QByteArray> files { { "keep.txt", "k" }, { "sub/other.txt", "o" } };
        if (twin)
            files.insert(plain, "twin");
        auto sync = syncedFolder(files);
        QVERIFY(sync);
        QVERIFY(onServer ? serverWrite(*sync, marked, "marked") : localWrite(*sync, marked, "marked"));
        // Changes elsewhere go through in the same run.
        QVERIFY(serverWrite(*sync, "sub/other.txt", "edited there"));
        QVERIFY(localWrite(*sync, "keep.txt", "edited here"));

        const SyncRun run = sync->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        for (const Tree &tree : { readTree(sync->localPath), serverTree(*sync) }) {
            QCOMPARE(tree.value(marked).content, QByteArray("marked"));
            QCOMPARE(tree.value(plain).content, twin ? QByteArray("twin") : QByteArray());
            QCOMPARE(tree.value(QStringLiteral("sub/other.txt")).content, QByteArray("edited there"));
            QCOMPARE(tree.value(QStringLiteral("keep.txt")).content, QByteArray("edited here"));
        }
        SyncJournalFileRecord record;
        QVERIFY(sync->journal.getFileRecord(marked.toUtf8(), &record));
        QVERIFY(record.isValid());
        QCOMPARE(record.size, qint64(6));
        if (twin) {
            QVERIFY(sync->journal.getFileRecord(plain.toUtf8(), &record));
            QCOMPARE(record.size, qint64(4));
        }
        checkSettled(*sync);

        // Its removal goes across as well.
        QVERIFY(onServer ? serverRemove(*sync, marked) : QFile::remove(sync->local(marked)));
        converge(*sync);
        QVERIFY(!readTree(sync->localPath).contains(marked));
        QVERIFY(!serverTree(*sync).contains(marked));
        checkSettled(*sync);
    }

    // ---- folders made on the server by this client ----

    void testNewFolderIsSettled()
    {
        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(QDir().mkpath(folder->local("empty")));
        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QVERIFY(QFileInfo(serverPath(*folder, "empty")).isDir());

        // The folder's record has the ETag the server gave it: nothing about it needs listing again.
        RemoteListing listing;
        QVERIFY(listRemote(_account, folder->remote, &listing));
        SyncJournalFileRecord record;
        QVERIFY(folder->journal.getFileRecord(QByteArray("empty"), &record));
        QCOMPARE(record.etag, listing.value("empty").etag);
        QCOMPARE(record.fileId, listing.value("empty").fileId);
        QVERIFY(_server->clearRequestLog());
        const SyncRun next = folder->run(true);
        QVERIFY(next.success);
        QVERIFY(loggedRequests(_server->requestLog()).filter(QStringLiteral("/empty")).isEmpty());
        checkSettled(*folder);
    }

    // The folder appeared on the server between discovery and its creation, with another client's file in it.
    void testNewFolderThatExistedAlready()
    {
        auto folder = syncedFolder({ { "keep.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(QDir().mkpath(folder->local("new")));
        const SyncRun run = folder->run(true, [&](SyncFileItemVector &) {
            QVERIFY(serverWrite(*folder, "new/theirs.txt", "theirs"));
        });
        QVERIFY2(run.success, qPrintable(run.describe()));
        converge(*folder);
        QCOMPARE(readFile(folder->local("new/theirs.txt")), QByteArray("theirs"));
        checkSettled(*folder);

        // The folder's removal here removes it there, with what it holds now known to both sides.
        QVERIFY(QDir(folder->local("new")).removeRecursively());
        converge(*folder);
        checkSettled(*folder);
    }

    // ---- what a run leaves for the next ----

    // A run that makes folders and uploads files leaves their records as the server lists them: the next run
    // lists nothing but the sync folder and changes no record, and another client's move of such a folder in
    // that run goes along with a removal made here inside it.
    void testRunAfterAnUploadRun_data()
    {
        QTest::addColumn<QString>("localEdits"); // between the upload run and the next
        QTest::addColumn<QString>("serverEdits");
        QTest::addColumn<QString>("final"); // both trees after the next run
        QTest::addColumn<QString>("requests"); // what the next run fetched and changed on the server

        QTest::newRow("nothing changed") << "" << ""
                                         << "E/ E/e.txt=e E/new/ E/new/x.txt=x N/ N/a.txt=a N/sub/ N/sub/b.txt=b N/sub/deeper/ keep.txt=k"
                                         << "";
        QTest::newRow("moved on the server, a subfolder removed here")
            << "rm N/sub" << "mv N M" << "E/ E/e.txt=e E/new/ E/new/x.txt=x M/ M/a.txt=a keep.txt=k" << "DELETE M/sub";
    }

    void testRunAfterAnUploadRun()
    {
        QFETCH(QString, localEdits);
        QFETCH(QString, serverEdits);
        QFETCH(QString, final);
        QFETCH(QString, requests);

        auto folder = syncedFolder({ { "keep.txt", "k" }, { "E/e.txt", "e" } });
        QVERIFY(folder);
        QVERIFY(localWrite(*folder, "N/a.txt", "a"));
        QVERIFY(localWrite(*folder, "N/sub/b.txt", "b"));
        QVERIFY(QDir().mkpath(folder->local("N/sub/deeper")));
        QVERIFY(localWrite(*folder, "E/new/x.txt", "x"));
        const SyncRun upload = folder->run(true);
        QVERIFY2(upload.success, qPrintable(upload.describe()));

        const QStringList records = describeRecords(folder->journal);
        QVERIFY(applyEdits(*folder, false, localEdits));
        QVERIFY(applyEdits(*folder, true, serverEdits));
        QVERIFY(_server->clearRequestLog());
        const SyncRun next = folder->run(true);
        QVERIFY2(next.success, qPrintable(next.describe()));
        if (localEdits.isEmpty() && serverEdits.isEmpty()) {
            QVERIFY2(next.idle(), qPrintable(next.describe()));
            QCOMPARE(loggedRequests(_server->requestLog()),
                QStringList{ QStringLiteral("PROPFIND /remote.php/webdav/") + folder->remote });
            QCOMPARE(describeRecords(folder->journal), records);
        }
        QCOMPARE(transfersAndChanges(*folder).join(QStringLiteral("; ")), requests);
        QCOMPARE(describeTree(readTree(folder->localPath)), final);
        QCOMPARE(describeTree(serverTree(*folder)), final);
        checkSettled(*folder);
    }

    // The root ETag a run that changed the server ends with is the server's after those changes, so that the
    // folder's check after the run finds nothing new and the next run nothing to do; when another client
    // changed something meanwhile, it is not, and the check finds the change. A run that changed nothing on
    // the server ends with the one its discovery saw.
    void testRootEtagAfterTheRun_data()
    {
        QTest::addColumn<QString>("localEdits");
        QTest::addColumn<QString>("serverEdits");
        QTest::addColumn<bool>("otherClient"); // adds a file while the run propagates

        QTest::newRow("uploads into new folders") << "edit N/a.txt=a; edit N/sub/b.txt=b" << "" << false;
        QTest::newRow("an upload deep in known folders") << "edit E/F/f.txt=edited" << "" << false;
        QTest::newRow("a folder removed here") << "rm E/F" << "" << false;
        QTest::newRow("a file moved here") << "mv E/F/f.txt E/g.txt" << "" << false;
        QTest::newRow("a download") << "" << "edit E/e.txt=theirs" << false;
        QTest::newRow("an upload while another client adds a file") << "edit N/a.txt=a" << "" << true;
    }

    void testRootEtagAfterTheRun()
    {
        QFETCH(QString, localEdits);
        QFETCH(QString, serverEdits);
        QFETCH(bool, otherClient);

        auto folder = syncedFolder({ { "keep.txt", "k" }, { "E/e.txt", "e" }, { "E/F/f.txt", "f" } });
        QVERIFY(folder);
        QVERIFY(applyEdits(*folder, false, localEdits));
        QVERIFY(applyEdits(*folder, true, serverEdits));
        const SyncRun run = folder->run(true, [&](SyncFileItemVector &) {
            if (otherClient)
                QVERIFY(serverWrite(*folder, "E/theirs.txt", "theirs"));
        });
        QVERIFY2(run.success, qPrintable(run.describe()));
        QVERIFY(!run.rootEtags.isEmpty());
        const QString now = rootEtagNow(*folder);
        QVERIFY(!now.isEmpty());
        if (otherClient) {
            QVERIFY(run.rootEtags.last() != now);
            converge(*folder);
            QCOMPARE(readFile(folder->local("E/theirs.txt")), QByteArray("theirs"));
        } else {
            QCOMPARE(run.rootEtags.last(), now);
            const SyncRun next = folder->run(true);
            QVERIFY2(next.success && next.idle(), qPrintable(next.describe()));
        }
        checkSettled(*folder);
    }
};

QTEST_GUILESS_MAIN(TestSyncRun)
#include "testsyncrun.moc"
