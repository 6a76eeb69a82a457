/*
 * Runs GETFileJob against one development server shared by the class and compares the bytes left
 * in the partial file with what the job reports. A typical test installs a fault rule, opens the
 * partial file with a prefix, creates the job with a matching resume offset and passes it to
 * run(), which copies the results into an Outcome while the finished signal is being delivered.
 * init() clears the rules and the request log before each row, so both belong to the current row
 * alone. The quota tests drive the job by hand, since they must act in the middle of the transfer.
 */
#include "checksums.h"
#include "messagecapture.h"
#include "propagatedownload.h"
#include "testhelpers.h"
#include "utility.h"
#include "wiretest.h"

#include <QPointer>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The GET of one file against the development server: what reaches the partial file for real, resumed,
// redirected, refused and broken answers, the range and ETag checks, and the bandwidth hooks.
namespace {

// Gives the same bytes for the same size, and a shorter result is a prefix of a longer one. The
// bytes do not follow a simple repeating pattern, so a piece that is lost, doubled or written at
// the wrong offset shows up in a comparison.
QByteArray testContent(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // The state must not start at zero: shifting and xoring zero gives zero again, and the whole
    // content would be null bytes.
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x);
    }
    return data;
}

const int contentSize = 200000;

// Tells which ETag the job is given for the partial file: none, the one the server has, or a
// different one that must make the resume fail.
enum class Resume { Fresh, SameEtag, OtherEtag };

// Holds copies of the job's results, so that tests need not touch the job once it has ended. A
// status of NoStatus together with a network error means the job passes no judgement of its own
// and leaves that to its owner.
struct Outcome
{
    int finishedSignals = 0;
    SyncFileItem::Status status = SyncFileItem::NoStatus;
    QString jobError;
    QString ownError; // empty unless the job itself failed
    QByteArray etag;
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
    int httpStatus = 0;
    quint64 resumeStart = 0;
    qint64 lastModified = 0;
    QHash<QByteArray, QByteArray> checksums;
};

} // namespace

// Lets Resume travel through the QVariant based test columns. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Resume)

class TestGetFileJob : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;
    QTemporaryDir _dir;
    QByteArray _content;
    QByteArray _etag; // as the server lists it, unquoted

    // One path serves all tests, so a test must go through openPartial(), which truncates what the
    // previous one left.
    QString partialPath() const { return _dir.filePath(QStringLiteral("partial")); }

    /** Creates the partial file with @p prefix and opens it for appending, as the download does. */
    std::unique_ptr<QFile> openPartial(const QByteArray &prefix)
    {
        // Opened twice on purpose: the first open truncates and writes the prefix, the second only
        // appends. A failed open or a short write gives a null pointer, which the callers check
        // before they create a job.
        auto file = std::make_unique<QFile>(partialPath());
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate) || file->write(prefix) != prefix.size())
            return nullptr;
        file->close();
        // Without a buffer in QFile, bytes the job writes are in the file at once. The tests rely
        // on this when they read file->size() while the transfer is still running.
        if (!file->open(QIODevice::Append | QIODevice::Unbuffered))
            return nullptr;
        return file;
    }

    // Starts the job and returns when it has ended. The caller keeps the file open until then and
    // must not use the job afterwards.
    Outcome run(GETFileJob *job)
    {
        Outcome outcome;
        // The getters are called inside the signal handler, while the job certainly still exists.
        // Counting the calls lets the tests require exactly one finished signal.
        connect(job, &GETFileJob::finishedSignal, this, [&outcome, job] {
            ++outcome.finishedSignals;
            outcome.status = job->errorStatus();
            outcome.jobError = job->errorString();
            outcome.etag = job->etag();
            outcome.resumeStart = job->resumeStart();
            outcome.lastModified = job->lastModified();
            outcome.checksums = job->takeChecksums();
            // Without a reply the network fields keep their defaults, NoError and 0.
            if (job->reply()) {
                outcome.networkError = job->reply()->error();
                outcome.httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            }
        });
        // A warning is enough here: if the signal never came, finishedSignals is still 0 and the
        // caller's count check fails.
        if (!runToEnd(job))
            qWarning("the job did not end");
        return outcome;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // This must be filled before the data functions run, because their rows take prefixes of
        // it. Qt Test calls initTestCase() ahead of them.
        _content = testContent(contentSize);
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("big.bin"), _content));
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("other.bin"), "other"));
        // The ETag is asked for after the upload and normalized, so it can be compared directly
        // with what the job reports.
        _etag = Utility::normalizeEtag(getEtag(QStringLiteral("big.bin")));
        QVERIFY(!_etag.isEmpty());
    }

    // Runs before each data row. A rule left over would alter the next answer, and testDownload()
    // takes the last log entry for its own request.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    // Although it stands among the slots, Qt Test does not run it as a test, because it takes an
    // argument and returns a value.
    QByteArray getEtag(const QString &path)
    {
        QNetworkAccessManager nam;
        QNetworkRequest request(_server->davUrl().resolved(QUrl(path)));
        request.setRawHeader("Authorization", _server->basicAuthorization());
        QNetworkReply *reply = nam.head(request);
        QSignalSpy done(reply, &QNetworkReply::finished);
        // The wait gives up after its default timeout. The header is then empty, which
        // initTestCase() rejects.
        done.wait();
        // Deletion happens only when control is back in the event loop, so the header can still be
        // read in the next line.
        reply->deleteLater();
        return reply->rawHeader("ETag");
    }

    void testDownload_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<Resume>("resume");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QByteArray>("expectedRange");
        QTest::addColumn<QByteArray>("expectedEtag"); // "*": the server's
        QTest::addColumn<quint64>("expectedResumeStart");

        const QJsonObject none;
        QTest::newRow("fresh download sends no range") << "big.bin" << QByteArray() << Resume::Fresh << none
                                                       << QByteArray() << QByteArray("*") << quint64(0);
        // With 70000 bytes present the job asks for "bytes=70000-", and the remaining 130000 bytes
        // are appended to make 200000.
        QTest::newRow("resume asks for the rest and appends it")
            << "big.bin" << _content.left(70000) << Resume::SameEtag << none << QByteArray("bytes=70000-")
            << QByteArray("*") << quint64(70000);
        // The prefix is 11 bytes long, hence "bytes=11-". As the answer starts at byte 0, the job
        // has to drop the prefix and report a resume start of 0, or the old bytes would stay in
        // front of the file.
        QTest::newRow("a server ignoring the range sends the whole file over the partial one")
            << "big.bin" << QByteArray("stale bytes") << Resume::SameEtag
            << QJsonObject{ { "path", "*/big.bin" }, { "ignore_range", true } } << QByteArray("bytes=11-")
            << QByteArray("*") << quint64(0);
        // KZ-ETag is left out so that the plain ETag is used: W/"abc-gzip" loses its weak mark,
        // its quotes and the gzip suffix and becomes abc.
        QTest::newRow("weak gzip ETag is read as its plain value")
            << "big.bin" << QByteArray() << Resume::Fresh
            << QJsonObject{ { "path", "*/big.bin" }, { "omit_headers", QJsonArray{ "KZ-ETag" } },
                   { "headers", QJsonObject{ { "ETag", "W/\"abc-gzip\"" } } } }
            << QByteArray() << QByteArray("abc") << quint64(0);
        QTest::newRow("KZ-ETag wins over ETag")
            << "big.bin" << QByteArray() << Resume::Fresh
            << QJsonObject{ { "path", "*/big.bin" },
                   { "headers", QJsonObject{ { "ETag", "\"plain\"" }, { "KZ-ETag", "\"kz\"" } } } }
            << QByteArray() << QByteArray("kz") << quint64(0);
        // The redirect answer carries a body of its own. Were it written, the file would begin
        // with "redirect body" and the content check would fail.
        for (int status : { 301, 302, 303, 307, 308 }) {
            QTest::addRow("%d redirect: only the final answer is written", status)
                << "moved.bin" << QByteArray() << Resume::Fresh
                << faultRule(QStringLiteral("*/moved.bin"), status, { { "Location", "big.bin" } },
                       QStringLiteral("redirect body"))
                << QByteArray() << QByteArray("*") << quint64(0);
        }
    }

    void testDownload()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, prefix);
        QFETCH(Resume, resume);
        QFETCH(QJsonObject, fault);
        QFETCH(QByteArray, expectedRange);
        QFETCH(QByteArray, expectedEtag);
        QFETCH(quint64, expectedResumeStart);

        // An empty object stands for no fault. A rule that was accepted has an id above 0.
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        auto file = openPartial(prefix);
        QVERIFY(file);
        // The job gets a plain pointer to the file; the test keeps ownership, and the file
        // outlives the run. The offset has to equal the prefix length, since the job builds its
        // range from it.
        auto job = new GETFileJob(serverAccount(*_server), path, file.get(), {},
            resume == Resume::SameEtag ? _etag : QByteArray(), static_cast<quint64>(prefix.size()));
        job->setChecksumTypes({ "SHA1", "ADLER32" });
        const Outcome outcome = run(job);
        file->close();

        QCOMPARE(outcome.finishedSignals, 1);
        // Computed over the body as it was written, when that is the whole file; a resumed one is read later.
        QHash<QByteArray, QByteArray> wholeFile;
        if (expectedResumeStart == 0) {
            wholeFile.insert("SHA1", QCryptographicHash::hash(_content, QCryptographicHash::Sha1).toHex());
            // Taken from the file on disk, which is good enough as a reference because the file is
            // compared with the content further down.
            wholeFile.insert("ADLER32", computeChecksum(partialPath(), "ADLER32"));
        }
        QCOMPARE(outcome.checksums, wholeFile);
        QCOMPARE(outcome.networkError, QNetworkReply::NoError);
        QCOMPARE(outcome.status, SyncFileItem::NoStatus);
        // The sizes come first because a mismatch prints both numbers, while the check of the
        // bytes only says that they differ.
        QCOMPARE(readFile(partialPath()).size(), _content.size());
        QVERIFY(readFile(partialPath()) == _content);
        QCOMPARE(outcome.etag, expectedEtag == "*" ? _etag : expectedEtag);
        QCOMPARE(outcome.resumeStart, expectedResumeStart);
        QVERIFY(outcome.lastModified > 0);

        // After a redirect the log holds two requests; the last one is the request that delivered
        // the file.
        const QJsonValue entry = _server->requestLog().last();
        QCOMPARE(loggedMethod(entry), QStringLiteral("GET"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("Range")).toLatin1(), expectedRange);
        // Accept-Ranges goes out exactly when a range is asked for, so a fresh download carries
        // neither header.
        QCOMPARE(hasLoggedHeader(entry, QStringLiteral("Accept-Ranges")), !expectedRange.isEmpty());
    }

    void testRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<Resume>("resume");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("httpStatus");

        const QString path = QStringLiteral("*/big.bin");
        QTest::newRow("no ETag")
            << "big.bin" << Resume::Fresh
            << QJsonObject{ { "path", path }, { "omit_headers", QJsonArray{ "ETag", "KZ-ETag" } } }
            << SyncFileItem::NormalError << "No E-Tag received from server, check Proxy/Gateway" << 200;
        // No fault rule is needed: the job is told to expect "other", and the server answers the
        // range request with its real ETag.
        QTest::newRow("another ETag than the partial file's")
            << "big.bin" << Resume::OtherEtag << QJsonObject() << SyncFileItem::NormalError
            << "We received a different E-Tag for resuming. Retrying next time." << 206;
        // The job asks from byte 1000 on, while the answer claims to start at 0. Appending it
        // would put the wrong bytes after the prefix.
        QTest::newRow("content range starting elsewhere")
            << "big.bin" << Resume::SameEtag
            << QJsonObject{ { "path", path }, { "headers", QJsonObject{ { "Content-Range", "bytes 0-99/200000" } } } }
            << SyncFileItem::NormalError << "Server returned wrong content-range" << 206;
        // For plain HTTP errors the job sets neither a status nor a text of its own, so the row
        // leaves the error empty and the test skips that comparison.
        QTest::newRow("404 is left to the owner") << "missing.bin" << Resume::Fresh << QJsonObject()
                                                  << SyncFileItem::NoStatus << QString() << 404;
        QTest::newRow("500 is left to the owner") << "big.bin" << Resume::SameEtag
                                                  << faultRule(path, 500, {}, QStringLiteral("error page"))
                                                  << SyncFileItem::NoStatus << QString() << 500;
    }

    void testRefused()
    {
        QFETCH(QString, path);
        QFETCH(Resume, resume);
        QFETCH(QJsonObject, fault);
        QFETCH(SyncFileItem::Status, status);
        QFETCH(QString, error);
        QFETCH(int, httpStatus);

        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        // Rows that resume start with 1000 valid bytes, so the final check can show that a refusal
        // neither adds to them nor removes them.
        const QByteArray prefix = resume == Resume::Fresh ? QByteArray() : _content.left(1000);
        auto file = openPartial(prefix);
        QVERIFY(file);
        const QByteArray expected = resume == Resume::OtherEtag ? QByteArray("other") : _etag;
        MessageCapture capture;
        auto job = new GETFileJob(serverAccount(*_server), path, file.get(), {},
            resume == Resume::Fresh ? QByteArray() : expected, static_cast<quint64>(prefix.size()));
        const Outcome outcome = run(job);
        file->close();

        QCOMPARE(outcome.finishedSignals, 1);
        QCOMPARE(outcome.status, status);
        // This holds for the rows with HTTP 200 and 206 too: an answer the job refuses has to end
        // as a reply error and not as a completed transfer.
        QVERIFY(outcome.networkError != QNetworkReply::NoError);
        QCOMPARE(outcome.httpStatus, httpStatus);
        if (!error.isEmpty())
            QCOMPARE(outcome.jobError, error);
        // Nothing of a refused answer reaches the file.
        QVERIFY(readFile(partialPath()) == prefix);
    }

    void testDroppedConnectionKeepsWhatArrived()
    {
        // The server closes the connection after 50000 of the 200000 bytes.
        QVERIFY(_server->addFault({ { "path", "*/big.bin" }, { "drop_after_bytes", 50000 } }) > 0);
        auto file = openPartial(QByteArray());
        QVERIFY(file);
        MessageCapture capture;
        const Outcome outcome = run(new GETFileJob(serverAccount(*_server), QStringLiteral("big.bin"), file.get(), {},
            QByteArray(), 0));
        file->close();

        QCOMPARE(outcome.finishedSignals, 1);
        // Never a complete download: the reply's error, left to the owner, or, when the network stack read all
        // that came before it saw the close and took the answer for complete, the job's own.
        if (outcome.networkError == QNetworkReply::NoError) {
            QCOMPARE(outcome.status, SyncFileItem::NormalError);
            QCOMPARE(outcome.jobError, QStringLiteral("The connection was closed before the whole file arrived"));
        } else {
            QCOMPARE(outcome.networkError, QNetworkReply::RemoteHostClosedError);
            QCOMPARE(outcome.status, SyncFileItem::NoStatus);
        }
        // How much arrived before the close depends on timing, so only an upper bound is checked.
        // What was kept must be an exact prefix, because a later resume appends right behind it.
        const QByteArray kept = readFile(partialPath());
        QVERIFY(kept.size() <= 50000);
        QVERIFY(kept == _content.left(kept.size()));
    }

    void testExpectedFileSize_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<QByteArray>("listedEtag"); // "*": the server's
        QTest::addColumn<qint64>("listedSize");
        QTest::addColumn<QString>("error"); // empty: the whole file arrives

        const QString path = QStringLiteral("*/big.bin");
        // Adds 8 MiB (8388608 bytes) behind the real body, so the transfer runs far past any size
        // listed in these rows.
        const QJsonObject extraBytes{ { "path", path }, { "extra_body_bytes", 8 << 20 } };
        const QString tooMuch = QStringLiteral("The server sent more than the %1 it announced for this file");
        // The body is 200001 bytes, a single byte too long. The limit appears in the message as
        // 195 KB, from 200000 / 1024 = 195.3.
        QTest::newRow("a longer body with its Content-Length")
            << QJsonObject{ { "path", path }, { "replace_body", QString(contentSize + 1, QLatin1Char('x')) } }
            << QByteArray() << QByteArray("*") << qint64(contentSize) << tooMuch.arg(QStringLiteral("195 KB"));
        QTest::newRow("bytes after the body without a Content-Length")
            << extraBytes << QByteArray() << QByteArray("*") << qint64(contentSize) << tooMuch.arg(QStringLiteral("195 KB"));
        QTest::newRow("the rest of a resumed file runs past its end")
            << extraBytes << _content.left(1000) << QByteArray("*") << qint64(contentSize)
            << tooMuch.arg(QStringLiteral("195 KB"));
        // The file changed on the server since it was listed.
        QTest::newRow("a newer version is held to its own Content-Length")
            << QJsonObject() << QByteArray() << QByteArray("listed") << qint64(100) << QString();
        // With no Content-Length to go by, the listed 100 bytes are the only limit left, and the
        // message names them.
        QTest::newRow("a newer version without a Content-Length is held to the listed size")
            << extraBytes << QByteArray() << QByteArray("listed") << qint64(100) << tooMuch.arg(QStringLiteral("100 B"));
    }

    void testExpectedFileSize()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QByteArray, prefix);
        QFETCH(QByteArray, listedEtag);
        QFETCH(qint64, listedSize);
        QFETCH(QString, error);

        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        auto file = openPartial(prefix);
        QVERIFY(file);
        auto job = new GETFileJob(serverAccount(*_server), QStringLiteral("big.bin"), file.get(), {},
            prefix.isEmpty() ? QByteArray() : _etag, static_cast<quint64>(prefix.size()));
        // Set before the job starts, so the limit is known when the first bytes arrive. The ETag
        // tells the job which version the size belongs to.
        job->setExpectedFileSize(listedSize, listedEtag == "*" ? _etag : listedEtag);
        bool unusable = false;
        // Read during the signal for the same reason as in run(), which connects a handler of its
        // own to it.
        connect(job, &GETFileJob::finishedSignal, this, [&unusable, job] { unusable = job->partialFileUnusable(); });
        MessageCapture capture;
        const Outcome outcome = run(job);
        file->close();

        QCOMPARE(outcome.finishedSignals, 1);
        if (error.isEmpty()) {
            QCOMPARE(outcome.status, SyncFileItem::NoStatus);
            QVERIFY(readFile(partialPath()) == _content);
        } else {
            QCOMPARE(outcome.status, SyncFileItem::NormalError);
            QCOMPARE(outcome.jobError, error);
            // Marks the partial file as one that must not be resumed, although what is in it stays
            // within the listed size.
            QVERIFY(unusable);
            QVERIFY(readFile(partialPath()).size() <= listedSize);
        }
    }

    void testDirectDownloadNeedsNoEtag()
    {
        QVERIFY(_server->addFault({ { "path", "*/big.bin" }, { "omit_headers", QJsonArray{ "ETag", "KZ-ETag" } } }) > 0);
        auto file = openPartial(QByteArray());
        QVERIFY(file);
        QMap<QByteArray, QByteArray> headers;
        headers.insert("Authorization", _server->basicAuthorization());
        // A full URL instead of a path makes this a direct download. The test passes the
        // Authorization header itself, through the header map.
        auto job = new GETFileJob(serverAccount(*_server), _server->davUrl().resolved(QUrl(QStringLiteral("big.bin"))),
            file.get(), headers, QByteArray(), 0);
        QVERIFY(job->isDirectDownload());
        const Outcome outcome = run(job);
        file->close();

        QCOMPARE(outcome.networkError, QNetworkReply::NoError);
        // The same answer without ETags is refused in testRefused() when the job was given a path;
        // here it counts as success with an empty ETag.
        QCOMPARE(outcome.status, SyncFileItem::NoStatus);
        QVERIFY(outcome.etag.isEmpty());
        QVERIFY(readFile(partialPath()) == _content);
    }

    void testBandwidthQuota()
    {
        auto file = openPartial(QByteArray());
        QVERIFY(file);
        auto job = new GETFileJob(serverAccount(*_server), QStringLiteral("big.bin"), file.get(), {}, QByteArray(), 0);
        // Set before start(), so that not even the first bytes can pass without quota.
        job->setBandwidthLimited(true);
        // Both spies are created before the start. The job deletes itself after finishing, and the
        // end of the test waits for that.
        QSignalSpy finished(job, &GETFileJob::finishedSignal);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();

        // Without quota the reply fills its small buffer and nothing reaches the file.
        QTRY_VERIFY(job->reply() && job->reply()->bytesAvailable() >= 8192);
        QCOMPARE(file->size(), 0);

        // Data this side holds back for longer than a stall window makes no stall.
        StallWindow stallWindow(100);
        // Exactly the granted 10000 bytes reach the file. The extra round of events below gives a
        // job that ignored its quota the chance to write more.
        job->giveBandwidthQuota(10000);
        QTRY_COMPARE(file->size(), 10000);
        QCOMPARE(job->currentDownloadPosition(), 10000);
        QCoreApplication::processEvents();
        QCOMPARE(file->size(), 10000);
        // 200 ms is twice the stall window of 100 ms, so a job that mistook its own waiting for a
        // stall would have ended by now.
        QTest::qWait(200);

        // Choked: a new quota moves nothing until the choke is lifted.
        job->setChoked(true);
        // Quota granted while choked is kept, not lost: once the choke is lifted the file grows
        // from 10000 to 15000 without another grant.
        job->giveBandwidthQuota(5000);
        QTRY_VERIFY(job->reply()->bytesAvailable() > 0);
        QCoreApplication::processEvents();
        QCOMPARE(file->size(), 10000);
        job->setChoked(false);
        QTRY_COMPARE(file->size(), 15000);
        stallWindow.restore();

        // Lifting the limit lets the remaining 185000 bytes through with no further quota.
        job->setBandwidthLimited(false);
        // From here on the job no longer exists; only the spies and the file may be used.
        QVERIFY(destroyed.wait());
        QCOMPARE(finished.count(), 1);
        file->close();
        QVERIFY(readFile(partialPath()) == _content);
    }

    // A limited job's reply holds no more unread than the job's quota (at least 1 KiB, at most 16 KiB): beyond
    // it the network thread stops reading and the server waits.
    void testReadBufferWithinTheQuota()
    {
        auto file = openPartial(QByteArray());
        QVERIFY(file);
        auto job = new GETFileJob(serverAccount(*_server), QStringLiteral("big.bin"), file.get(), {}, QByteArray(), 0);
        // Gone before the file, however the test ends.
        const QPointer<GETFileJob> running(job);
        // The pointer turns null when the job deletes itself, and deleting null does nothing. The
        // guard is declared after the file, so it runs before the file is destroyed.
        const auto cleanup = qScopeGuard([&] { delete running.data(); });
        job->setBandwidthLimited(true);
        job->start();
        QCOMPARE(job->reply()->readBufferSize(), qint64(16 * 1024));
        // 5000 lies within the bounds and is used as it is, 100000 is cut to 16384, and 10 is
        // raised to 1024.
        for (const auto &[quota, readBuffer] : { std::pair<qint64, qint64>{ 5000, 5000 }, { 100000, 16 * 1024 }, { 10, 1024 } }) {
            job->giveBandwidthQuota(quota);
            QCOMPARE(job->reply()->readBufferSize(), readBuffer);
        }
        job->setBandwidthLimited(false);
        QCOMPARE(job->reply()->readBufferSize(), GETFileJob::unthrottledReadBufferSize);
        QSignalSpy destroyed(job, &QObject::destroyed);
        QVERIFY(destroyed.wait());
    }

    // Under a download limit the server's bytes wait for the quota: what the client takes off the connection
    // beyond what the job was granted is what its read buffer and the system's receive buffer hold, not the
    // file. (The server's system may take far more from it, into its own send buffer.)
    void testDownloadLimitHoldsOnTheWire()
    {
        // The quota is a little over one percent of the 16777216 byte file, so a client that reads
        // on regardless soon stands out.
        const qint64 quota = 200000;
        const qint64 size = 16 << 20;
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("huge.bin"), testContent(int(size))));
        // This rule changes nothing the test depends on; it makes the server count the bytes that
        // crossed. Its id finds the count again in the list of faults.
        const int rule = _server->addFault({ { "path", "*/huge.bin" }, { "log_sending", true } });
        QVERIFY(rule > 0);
        auto file = openPartial(QByteArray());
        QVERIFY(file);
        auto job = new GETFileJob(serverAccount(*_server), QStringLiteral("huge.bin"), file.get(), {}, QByteArray(), 0);
        const QPointer<GETFileJob> running(job);
        const auto cleanup = qScopeGuard([&] { delete running.data(); });
        job->setBandwidthLimited(true);
        job->start();
        job->giveBandwidthQuota(quota);
        QTRY_COMPARE_WITH_TIMEOUT(file->size(), quota, 30000);
        // However long the server is given now, nothing more crosses than the buffers hold.
        QTest::qWait(1000);
        // Stays at -1 when the rule is not listed, and then fails the lower bound of the check.
        qint64 crossed = -1;
        for (const QJsonValue &listed : _server->control("GET", QStringLiteral("faults")).array()) {
            if (listed[QStringLiteral("id")].toInt() == rule)
                crossed = listed[QStringLiteral("crossed")].toVariant().toLongLong();
        }
        // The system's receive buffer grows with the connection, on a busy machine past 1 MiB, and its limit is the
        // system's (tcp_rmem): held to half the file, a reply that read on regardless of the quota still fails.
        QVERIFY2(crossed >= quota && crossed <= size / 2, qPrintable(QStringLiteral("%1 bytes crossed").arg(crossed)));
    }

    void testTimeoutIsFatal()
    {
        // The answer is held back for 3000 ms while the job waits only 100 ms. The rule applies to
        // one request.
        QVERIFY(_server->addFault({ { "path", "*/big.bin" }, { "delay_ms", 3000 }, { "times", 1 } }) > 0);
        auto file = openPartial(QByteArray());
        QVERIFY(file);
        auto job = new GETFileJob(serverAccount(*_server), QStringLiteral("big.bin"), file.get(), {}, QByteArray(), 0);
        job->setTimeout(100);
        MessageCapture capture;
        const Outcome outcome = run(job);

        QCOMPARE(outcome.finishedSignals, 1);
        QCOMPARE(outcome.status, SyncFileItem::FatalError);
        QCOMPARE(outcome.jobError, QStringLiteral("Connection Timeout"));
        // This is the error Qt sets on an aborted reply: the job ended the request itself, the
        // server did not close it.
        QCOMPARE(outcome.networkError, QNetworkReply::OperationCanceledError);
        QCOMPARE(file->size(), 0);
    }

    void testParseEtag_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("etag");
        QTest::newRow("quoted") << QByteArray("\"abc\"") << QByteArray("abc");
        QTest::newRow("weak, gzip") << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
        // A lone quote is both the first and the last character; stripping needs a pair, so it
        // stays as it is.
        QTest::newRow("one quote only stays") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("unquoted") << QByteArray("abc") << QByteArray("abc");
    }

    void testParseEtag()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, etag);
        QCOMPARE(parseEtag(header.constData()), etag);
        // A missing header may be passed as a null pointer and gives an empty ETag.
        QCOMPARE(parseEtag(nullptr), QByteArray());
    }
};

// A core application is enough here, since the tests need an event loop but no widgets.
QTEST_GUILESS_MAIN(TestGetFileJob)
#include "testgetfilejob.moc"
