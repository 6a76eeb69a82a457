#include "filesystem.h"
#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "propagateupload.h"
#include "propagatorjobs.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "trelk.h"
#include "wiretest.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The clean-up of upload polls before a run, against uploads that the development server really finishes
// in the background (KZ-Async and the poll URL of KZ-Finish-Poll).
namespace {

struct Outcome
{
    int finished = 0;
    QStringList aborted;
};

QByteArray sha1Header(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

} // namespace

class TestCleanupPolls : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;
    AccountPtr _account;
    QTemporaryDir _dir;
    std::unique_ptr<SyncJournalDb> _journal;

    QString localPath() const { return _dir.path() + QStringLiteral("/sync/"); }

    // Uploads @p path asynchronously and leaves what an interrupted upload leaves: the poll entry with the file
    // the upload read and, with @p known, the file's old journal record. The poll URL.
    QString asyncUpload(const QString &path, const QByteArray &contents, bool known = true)
    {
        writeFile(localPath() + path, contents);
        auto body = std::make_unique<QBuffer>();
        body->setData(contents);
        body->open(QIODevice::ReadOnly);
        auto *job = new PUTFileJob(_account, path, std::move(body), { { "KZ-Async", "1" } }, 0);
        QString pollUrl;
        connect(job, &PUTFileJob::finishedSignal, this, [&pollUrl, job] {
            if (job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 202)
                pollUrl = QString::fromUtf8(job->reply()->rawHeader("KZ-Finish-Poll"));
        });
        runToEnd(job);

        if (known) {
            SyncJournalFileRecord record;
            record.path = path.toUtf8();
            record.type = ItemTypeFile;
            record.etag = "before";
            record.fileId = "00000001kzdev";
            record.size = contents.size();
            record.modtime = 1500000000;
            record.checksumHeader = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";
            _journal->setFileRecord(record);
        }
        SyncJournalDb::PollInfo info { path, pollUrl, 0 };
        trelk_file_stat_s st;
        if (trelk_vio_local_stat(QFile::encodeName(localPath() + path).constData(), &st) == 0) {
            info.modtime = st.modtime;
            info.inode = st.inode;
            info.size = st.size;
            info.checksumHeader = sha1Header(contents);
        }
        _journal->setPollInfo(info);
        return pollUrl;
    }

    Outcome cleanUp()
    {
        Outcome outcome;
        auto *job = new CleanupPollsJob(_journal->getPollInfos(), _account, _journal.get(), localPath(), this);
        connect(job, &CleanupPollsJob::finished, this, [&outcome] { ++outcome.finished; });
        connect(job, &CleanupPollsJob::aborted, this, [&outcome](const QString &error) { outcome.aborted.append(error); });
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        if (destroyed.isEmpty())
            destroyed.wait(30000);
        return outcome;
    }

    QStringList pollPaths()
    {
        QStringList paths;
        for (const auto &info : _journal->getPollInfos())
            paths.append(info.file);
        return paths;
    }

    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord rec;
        _journal->getFileRecord(path, &rec);
        return rec;
    }

private slots:
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        _account = serverAccount(*_server);
    }

    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->setSettings({ { "async_uploads", true }, { "async_error", "" }, { "async_hold", false } }));
        _journal = std::make_unique<SyncJournalDb>(_dir.filePath(QStringLiteral("journal-%1.db").arg(QTest::currentTestFunction())));
        QDir().mkpath(localPath());
    }

    void testNoEntries()
    {
        Outcome outcome = cleanUp();
        QCOMPARE(outcome.finished, 1);
        QVERIFY(outcome.aborted.isEmpty());
    }

    void testCompletedUploadsAreRecorded()
    {
        const QStringList files = { "one.txt", "two.txt", "three.txt" };
        QStringList urls;
        for (const QString &file : files)
            urls.append(asyncUpload(file, file.toUtf8()));
        QVERIFY(!urls.contains(QString()));
        const QVector<SyncJournalDb::PollInfo> entries = _journal->getPollInfos();
        QVERIFY(_server->clearRequestLog());

        const Outcome outcome = cleanUp();
        QCOMPARE(outcome.finished, 1);
        QVERIFY(outcome.aborted.isEmpty());
        QVERIFY(pollPaths().isEmpty());

        // One upload after the other, in the journal's order. An upload the server is still finishing is
        // polled again, so repeats of the same URL in a row count once.
        QStringList polled;
        for (const QJsonValue &entry : _server->requestLog()) {
            const QString path = loggedPath(entry);
            QVERIFY2(path.startsWith(QLatin1String("/remote.php/poll/")), qPrintable(path));
            if (polled.isEmpty() || polled.last() != path)
                polled.append(path);
        }
        QStringList expected = urls;
        std::sort(expected.begin(), expected.end(), [&](const QString &a, const QString &b) {
            return files.at(urls.indexOf(a)) < files.at(urls.indexOf(b));
        });
        QCOMPARE(polled, expected);

        for (const SyncJournalDb::PollInfo &entry : entries) {
            const SyncJournalFileRecord rec = record(entry.file);
            QVERIFY(rec.isValid());
            QVERIFY2(rec.etag != "before" && !rec.etag.isEmpty(), rec.etag.constData());
            QVERIFY(rec.fileId != "00000001kzdev" && rec.fileId.endsWith("kzdev"));
            // The file the upload read.
            QCOMPARE(rec.checksumHeader, sha1Header(entry.file.toUtf8()));
            QCOMPARE(rec.inode, entry.inode);
            QCOMPARE(rec.size, entry.size);
            QCOMPARE(rec.modtime, entry.modtime);
            QCOMPARE(_server->userFile(_server->user(), entry.file), entry.file.toUtf8());
        }
        QCOMPARE(entries.size(), files.size());
    }

    void testFailedUploadIsPassedOver()
    {
        QVERIFY(_server->setSettings({ { "async_error", "Quota exceeded" } }));
        asyncUpload(QStringLiteral("a-failed.txt"), "a");
        QVERIFY(_server->setSettings({ { "async_error", "" } }));
        asyncUpload(QStringLiteral("b-fine.txt"), "b");

        MessageCapture capture;
        const Outcome outcome = cleanUp();
        QCOMPARE(outcome.finished, 1);
        QVERIFY(outcome.aborted.isEmpty());
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.propagator.cleanuppolls"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QStringLiteral("a-failed.txt")), qPrintable(warnings.first()));
        QVERIFY(warnings.first().contains(QStringLiteral("Quota exceeded")));

        QCOMPARE(record(QStringLiteral("a-failed.txt")).etag, QByteArray("before"));
        QVERIFY(record(QStringLiteral("b-fine.txt")).etag != "before");
        QVERIFY(pollPaths().isEmpty()); // a final answer, even a failed one, ends the entry
    }

    // An answer that is no final one leaves the entry to the poll job, but the clean-up passes it over for
    // good: the engine cleans up again as long as entries stay, so one that keeps failing would keep the
    // run from ever starting.
    void testBrokenPollAnswerDoesNotHoldTheRunBack_data()
    {
        QTest::addColumn<QJsonObject>("fault");

        QTest::newRow("not JSON") << QJsonObject{ { "path", "/remote.php/poll/*" }, { "replace_body", "no JSON here" }, { "times", 1 } };
        QTest::newRow("without end, stopped by the client")
            << QJsonObject{ { "path", "/remote.php/poll/*" }, { "extra_body_bytes", 64 << 20 }, { "times", 1 } };
    }

    void testBrokenPollAnswerDoesNotHoldTheRunBack()
    {
        QFETCH(QJsonObject, fault);

        asyncUpload(QStringLiteral("a.txt"), "a");
        asyncUpload(QStringLiteral("b.txt"), "b");
        QVERIFY(_server->addFault(fault) >= 0);

        MessageCapture capture;
        const Outcome outcome = cleanUp();
        QCOMPARE(outcome.finished, 1);
        QVERIFY(outcome.aborted.isEmpty());
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.propagator.cleanuppolls")).size(), 1);
        QVERIFY(pollPaths().isEmpty());
        // The broken answer records nothing; the next answer is a real one.
        QCOMPARE(record(QStringLiteral("a.txt")).etag, QByteArray("before"));
        QVERIFY(record(QStringLiteral("b.txt")).etag != "before");
    }

    void testFatalPollAborts()
    {
        asyncUpload(QStringLiteral("a.txt"), "a");
        asyncUpload(QStringLiteral("b.txt"), "b");
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/poll/*"), 503)) >= 0);

        const Outcome outcome = cleanUp();
        QCOMPARE(outcome.finished, 0);
        QCOMPARE(outcome.aborted.size(), 1);
        QVERIFY(!outcome.aborted.first().isEmpty());
        // Both stay for the next attempt.
        QCOMPARE(pollPaths(), QStringList({ "a.txt", "b.txt" }));
        QCOMPARE(record(QStringLiteral("a.txt")).etag, QByteArray("before"));
    }

    void testRecordIsWhatTheUploadRead_data()
    {
        QTest::addColumn<bool>("stored"); // the entry holds what the upload read, else it is one of an older version
        QTest::addColumn<bool>("saved"); // another file of the same size and time was saved in place meanwhile

        QTest::newRow("the upload's file still in place: recorded as it, nothing to compare") << true << false;
        QTest::newRow("saved anew while polled: recorded as the upload read, the save compared") << true << true;
        QTest::newRow("older entry, saved anew: the state of before without its checksum") << false << true;
    }

    // The record the clean-up writes names the file its upload read, not what stands at the path by then; an
    // entry that does not know it leaves a record that takes no file for the upload.
    void testRecordIsWhatTheUploadRead()
    {
        QFETCH(bool, stored);
        QFETCH(bool, saved);

        const QString path = QStringLiteral("saved.txt");
        const QString local = localPath() + path;
        const QByteArray content = "uploaded content";
        const qint64 mtime = 1600000000;
        const QString url = asyncUpload(path, content);
        QVERIFY(!url.isEmpty());
        QVERIFY(FileSystem::setModTime(local, mtime));
        trelk_file_stat_s uploaded;
        QCOMPARE(trelk_vio_local_stat(QFile::encodeName(local).constData(), &uploaded), 0);
        SyncJournalFileRecord before = record(path);
        before.inode = uploaded.inode + 1000; // of the content before the upload
        QVERIFY(_journal->setFileRecord(before));
        SyncJournalDb::PollInfo info { path, url, mtime };
        if (stored) {
            info.inode = uploaded.inode;
            info.size = content.size();
            info.checksumHeader = sha1Header(content);
        }
        _journal->setRecordTime(1700000000); // the upload's run
        _journal->setPollInfo(info);
        _journal->setRecordTime(1800000000); // the clean-up's

        if (saved) {
            QByteArray other = content;
            other[0] = 'U';
            const QString saving = local + QStringLiteral(".saving");
            QVERIFY(writeFile(saving, other));
            QVERIFY(FileSystem::setModTime(saving, mtime));
            QCOMPARE(::rename(QFile::encodeName(saving).constData(), QFile::encodeName(local).constData()), 0);
        }

        const Outcome outcome = cleanUp();
        QCOMPARE(outcome.finished, 1);
        QVERIFY(pollPaths().isEmpty());
        const SyncJournalFileRecord rec = record(path);
        QVERIFY(rec.isValid());
        QVERIFY(rec.etag != "before" && !rec.etag.isEmpty());
        if (stored) {
            QCOMPARE(rec.inode, uploaded.inode);
            QCOMPARE(rec.size, qint64(content.size()));
            QCOMPARE(rec.modtime, mtime);
            QCOMPARE(rec.checksumHeader, sha1Header(content));
            QCOMPARE(rec.recordedAt, qint64(1700000000));
        } else {
            QCOMPARE(rec.inode, before.inode);
            QCOMPARE(rec.size, before.size);
            QCOMPARE(rec.modtime, before.modtime);
            QVERIFY(rec.checksumHeader.isEmpty());
        }
        QCOMPARE(fileDiffersFromRecord(local, rec), saved);
    }

    // An upload of a new file: nothing to record, but the entry must not stay for ever.
    void testEntryWithoutRecordIsPolledAndDropped()
    {
        asyncUpload(QStringLiteral("new.txt"), "new", false);
        QVERIFY(_server->clearRequestLog());
        const Outcome outcome = cleanUp();
        QCOMPARE(outcome.finished, 1);
        // Polls only, of the one URL: an upload the server is still finishing is polled again.
        const QJsonArray log = _server->requestLog();
        QVERIFY(!log.isEmpty());
        for (const QJsonValue &entry : log) {
            QCOMPARE(loggedMethod(entry), QStringLiteral("GET"));
            QCOMPARE(loggedPath(entry), loggedPath(log.first()));
            QVERIFY2(loggedPath(entry).startsWith(QLatin1String("/remote.php/poll/")), qPrintable(loggedPath(entry)));
        }
        QVERIFY(pollPaths().isEmpty());
        QVERIFY(!record(QStringLiteral("new.txt")).isValid());
    }
};

QTEST_GUILESS_MAIN(TestCleanupPolls)
#include "testcleanuppolls.moc"
