#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "propagateupload.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QBuffer>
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

    // Uploads @p path asynchronously and leaves what an interrupted upload leaves: the poll entry and,
    // with @p known, the file's old journal record. The poll URL.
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
        _journal->setPollInfo({ path, pollUrl, 1500000000 });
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

        for (const QString &file : files) {
            const SyncJournalFileRecord rec = record(file);
            QVERIFY(rec.isValid());
            QVERIFY2(rec.etag != "before" && !rec.etag.isEmpty(), rec.etag.constData());
            QVERIFY(rec.fileId != "00000001kzdev" && rec.fileId.endsWith("kzdev"));
            QCOMPARE(rec.checksumHeader, QByteArray("SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709"));
            QCOMPARE(_server->userFile(_server->user(), file), file.toUtf8());
        }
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
