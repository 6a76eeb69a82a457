/*
 * Feeds file parts through UploadDevice and runs PUTFileJob and PollJob against a local DevServer.
 * The device tests read the body directly and compare it with the bytes written to disk. The job
 * tests let the server store what arrives, then compare its files, its request log and the job's
 * results. One server and one temporary directory serve the whole run, so init() has to clear
 * faults, log and settings before each test. The last test joins both jobs: the PUT's answer
 * supplies the path that the poll then asks.
 */
#include "bandwidthmanager.h"
#include "filesystem.h"
#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "propagateupload.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QtTest>

#include <algorithm>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The upload body device on its own, and the PUT and poll jobs against the development server.
namespace {

// Fills a buffer with a pattern in which nearby offsets hold different bytes. The i / 251 part
// shifts the pattern against the 256-byte cycle of i * 7: byte 0 is 0, byte 256 is 1 and byte
// 65536 is 5. A read from a wrong offset therefore shows up in a comparison.
QByteArray testContent(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

// Differs from the paths that testPoll() gives to the job, so the logged paths prove that the job
// asks the path it was handed and not the one in the journal entry.
const QString pollInfoUrl = QStringLiteral("/remote.php/poll/stored");

// Short enough for the tests, long enough to tell from no pause.
const int pollPauseMsec = 50;

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the test of the same name. The helpers above the slots section are not run
// as tests.
class TestUploadJobs : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase(), after the local file exists, and shared by all tests. Files
    // stored by one test stay there for the next, so the tests use different remote names.
    std::unique_ptr<DevServer> _server;
    QTemporaryDir _dir;
    // The bytes expected in _localFile. Both are set once and not changed later; tests that alter
    // a file write their own.
    QByteArray _content;
    QString _localFile;

    // Opens a part of _localFile and returns null if that fails, so callers that use the device
    // directly check it first. A negative size asks for the full content size even when start is
    // not 0; the device shortens the part to what the file still holds.
    std::unique_ptr<UploadDevice> device(qint64 start = 0, qint64 size = -1)
    {
        auto device = std::make_unique<UploadDevice>();
        if (!device->prepareAndOpen(_localFile, start, size < 0 ? _content.size() : size))
            return nullptr;
        return device;
    }

    /** Runs a PUT of @p body to @p path; returns status and the named response headers through the spy. */
    PUTFileJob *putJob(const QString &path, std::unique_ptr<QIODevice> body, const QMap<QByteArray, QByteArray> &headers)
    {
        // The job takes over the body and is not started here. The caller starts it with
        // runToEnd() or start().
        return new PUTFileJob(serverAccount(*_server), path, std::move(body), headers, 0);
    }

private slots:
    // A failed check in here makes Qt Test skip all the tests, so none of them runs without its
    // file or server.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _content = testContent(300000);
        _localFile = _dir.filePath(QStringLiteral("local.bin"));
        QVERIFY(writeFile(_localFile, _content));
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // These pauses are static members of PollJob and apply to every poll job in this process.
        // With 50 ms as the first pause the longest is 200 ms.
        PollJob::firstPauseMsec = pollPauseMsec;
        PollJob::longestPauseMsec = 4 * pollPauseMsec;
    }

    // Runs before each data row as well, not just before each test function. Without it a fault
    // rule that has no limit on its use would also answer the next row, and the request counts
    // would add up.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
        QVERIFY(_server->setSettings({ { "async_uploads", false }, { "async_error", "" } }));
    }

    // ---- UploadDevice ----

    void testPrepareAndOpen_data()
    {
        // Qt Test requires a value's type to match its column exactly, which is why plain numbers
        // are wrapped in qint64().
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("expectedStart");
        QTest::addColumn<qint64>("expectedSize");

        QTest::newRow("whole file") << qint64(0) << qint64(300000) << qint64(0) << qint64(300000);
        QTest::newRow("a chunk inside") << qint64(1000) << qint64(5000) << qint64(1000) << qint64(5000);
        // Only 300000 - 299000 = 1000 bytes are left, and size() must report those, not the 5000
        // asked for.
        QTest::newRow("last chunk shorter than asked") << qint64(299000) << qint64(5000) << qint64(299000) << qint64(1000);
        // A start at or past the end is no error: the device opens as an empty part. The expected
        // start of 0 only serves to make mid(0, 0) empty.
        QTest::newRow("start at the end") << qint64(300000) << qint64(5000) << qint64(0) << qint64(0);
        QTest::newRow("start beyond the end") << qint64(400000) << qint64(5000) << qint64(0) << qint64(0);
    }

    void testPrepareAndOpen()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, size);
        QFETCH(qint64, expectedStart);
        QFETCH(qint64, expectedSize);

        UploadDevice device;
        QVERIFY2(device.prepareAndOpen(_localFile, start, size), qPrintable(device.errorString()));
        QVERIFY(device.isOpen());
        // Random access lets the body be rewound and sent again, which
        // testPutResendsBodyAfterRedirect() depends on.
        QVERIFY(!device.isSequential());
        QCOMPARE(device.size(), expectedSize);
        const QByteArray data = device.readAll();
        QVERIFY(data == _content.mid(static_cast<int>(expectedStart), static_cast<int>(expectedSize)));
        QVERIFY(device.atEnd());
        char c;
        // The end is reported as -1. A 0 means "nothing at the moment", as a choked device answers
        // in testChokeAndQuota().
        QCOMPARE(device.read(&c, 1), qint64(-1));
    }

    void testPartOfSeveralBlocks_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("seekTo"); // a re-send from here, after reading the whole part

        const qint64 block = UploadDevice::blockSize;
        // The part reaches 5 bytes into the fourth block. The seek then goes back to byte 17 of
        // the second block, so data that was read long before is needed again.
        QTest::newRow("from the file's start") << qint64(0) << 3 * block + 5 << block + 17;
        // With a start of 123 the part's blocks do not line up with the file's: it ends 123 bytes
        // into the file's third block.
        QTest::newRow("from inside the file") << qint64(123) << 2 * block << qint64(0);
        // The boundary case: the part fills one block with nothing over, and the re-send starts at
        // its last byte.
        QTest::newRow("exactly one block") << block << block << block - 1;
    }

    void testPartOfSeveralBlocks()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, size);
        QFETCH(qint64, seekTo);

        const QByteArray big = testContent(static_cast<int>(4 * UploadDevice::blockSize));
        const QString path = _dir.filePath(QStringLiteral("blocks.bin"));
        QVERIFY(writeFile(path, big));
        UploadDevice device;
        QVERIFY2(device.prepareAndOpen(path, start, size), qPrintable(device.errorString()));
        QCOMPARE(device.size(), size);

        // Read in the network stack's small pieces.
        QByteArray sent;
        char buffer[16 * 1024];
        // The loop stops on 0 as well as on -1, so the checks after it have to tell a complete
        // read from a stalled or failed one.
        for (qint64 n; (n = device.read(buffer, sizeof buffer)) > 0;)
            sent.append(buffer, static_cast<int>(n));
        QVERIFY(sent == big.mid(static_cast<int>(start), static_cast<int>(size)));
        QVERIFY(device.atEnd());
        QVERIFY(!device.readFailed());

        QVERIFY(device.seek(seekTo));
        // Positions count from the start of the part, not of the file, hence start + seekTo. In
        // the first row 3 * block + 5 - (block + 17) = 2 * block - 12 bytes remain.
        QVERIFY(device.readAll() == big.mid(static_cast<int>(start + seekTo), static_cast<int>(size - seekTo)));
    }

    void testFileChangedWhileSent_data()
    {
        QTest::addColumn<bool>("sameSize"); // rewritten in place, else cut short
        QTest::newRow("the file became shorter") << false;
        QTest::newRow("the file was rewritten in place with other bytes of the same size") << true;
    }

    // Reads the first of three blocks, changes the file underneath the open device and expects the
    // next read to fail. Mixing old and new bytes in one upload would store a file that never
    // existed locally.
    void testFileChangedWhileSent()
    {
        QFETCH(bool, sameSize);

        // A part of several blocks is read as it is sent: the file's later blocks are read when they are due.
        const qint64 block = UploadDevice::blockSize;
        const QString path = _dir.filePath(QStringLiteral("changing.bin"));
        const QByteArray old = testContent(static_cast<int>(3 * block));
        QVERIFY(writeFile(path, old));
        // Set before the device opens the file, so that the rewrite below moves the time by a
        // known 100 seconds.
        QVERIFY(FileSystem::setModTime(path, 1500000000));
        UploadDevice device;
        QVERIFY(device.prepareAndOpen(path, 0, 3 * block));
        // Takes exactly one block, so the single byte asked for later belongs to the second block.
        QVERIFY(device.read(block) == old.left(int(block)));

        if (sameSize) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray other = old;
            // Reversing changes the bytes but keeps the length, so the size alone cannot give the
            // change away.
            std::reverse(other.begin(), other.end());
            QCOMPARE(file.write(other), qint64(other.size()));
            file.close();
            // As an editor's save would: a time of its own, whatever the clock's grain.
            QVERIFY(FileSystem::setModTime(path, 1500000100));
        } else {
            QVERIFY(writeFile(path, testContent(100)));
        }
        MessageCapture capture;
        char c;
        QCOMPARE(device.read(&c, 1), qint64(-1));
        QVERIFY(device.readFailed());
        // Both cases are read failures, but only the rewrite counts as a changed file. A file that
        // was cut short gives false here.
        QCOMPARE(device.fileChanged(), sameSize);
        QVERIFY(!device.errorString().isEmpty());
        // A failed device must not look finished, or a part that was cut off would pass for a
        // complete one. The failure also lasts: the next read gives -1 again.
        QVERIFY(!device.atEnd());
        QCOMPARE(device.read(&c, 1), qint64(-1));
    }

    void testPrepareRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("fileSize"); // of a sparse file; -1: no file
        QTest::addColumn<qint64>("size");
        QTest::newRow("missing file") << "nope" << qint64(-1) << qint64(10);
        // More than one block of memory can hold: refused, never read past the buffer.
        QTest::newRow("a piece too large for memory") << "huge.bin" << qint64(3000000000) << qint64(3000000000);
    }

    void testPrepareRefused()
    {
        QFETCH(QString, name);
        QFETCH(qint64, fileSize);
        QFETCH(qint64, size);

        const QString path = _dir.filePath(name);
        // A size of -1 creates nothing, which leaves the path without a file for the first row.
        if (fileSize >= 0) {
            QFile file(path);
            // Resizing a new file sets its length without writing the bytes, so the 3 GB take
            // hardly any disk space where sparse files are supported.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(fileSize));
        }
        UploadDevice device;
        MessageCapture capture;
        QVERIFY(!device.prepareAndOpen(path, 0, size));
        QVERIFY(!device.errorString().isEmpty());
        QVERIFY(!device.isOpen());
        QFile::remove(path);
    }

    // Follows a part of 10000 bytes through the two ways of holding it back. Choking stops it
    // altogether, while a bandwidth limit lets through just the quota given. In both cases a read
    // returns 0, so that the reader waits for readyRead instead of taking it for the end.
    void testChokeAndQuota()
    {
        auto dev = device(0, 10000);
        QVERIFY(dev);
        QSignalSpy readyRead(dev.get(), &QIODevice::readyRead);
        char buffer[4096];

        dev->setChoked(true);
        QCOMPARE(dev->read(buffer, sizeof buffer), qint64(0));
        dev->setChoked(false);
        // wait() counts only signals that arrive after it is called. The device must therefore
        // announce the data from the event loop and not from within setChoked().
        QVERIFY(readyRead.wait());

        dev->setBandwidthLimited(true);
        QCOMPARE(dev->read(buffer, sizeof buffer), qint64(0));
        dev->giveBandwidthQuota(1000);
        qint64 total = 0;
        // The first read asks for 4096 bytes and can get at most the quota of 1000. Once that is
        // used up a read gives 0 and the loop ends.
        for (qint64 n; (n = dev->read(buffer, sizeof buffer)) > 0;)
            total += n;
        QCOMPARE(total, qint64(1000));
        QCOMPARE(dev->readPosition(), qint64(1000));

        dev->setBandwidthLimited(false);
        // Lifting the limit frees the rest without a further quota: 10000 - 1000 = 9000 bytes.
        QVERIFY(dev->readAll().size() == 9000);
        QVERIFY(dev->atEnd());

        // At its end the device asks for nothing more.
        QCoreApplication::processEvents();
        // The events handled just before deliver readyRead signals still queued from the calls
        // above. After the clear, only a signal caused by the next quota can be counted.
        readyRead.clear();
        dev->giveBandwidthQuota(1000);
        QCoreApplication::processEvents();
        QCOMPARE(readyRead.count(), 0);
    }

    void testSeekForResend()
    {
        auto dev = device(1000, 5000);
        QVERIFY(dev);
        const QByteArray first = dev->readAll();
        // Positions from 0 to the size are valid, both included. Seeking to 5000 is allowed and
        // leaves the device at its end, while 5001 and -1 are refused.
        QVERIFY(dev->seek(5000));
        QVERIFY(dev->atEnd());
        QVERIFY(!dev->seek(5001));
        QVERIFY(!dev->seek(-1));
        QVERIFY(dev->reset());
        QCOMPARE(dev->readPosition(), qint64(0));
        QVERIFY(dev->readAll() == first);
        QVERIFY(first == _content.mid(1000, 5000));
    }

    // Ties a device to a real BandwidthManager and checks that rewinding puts it back under the
    // limit. Otherwise a body sent a second time would go out at full speed.
    void testResendIsThrottledAgain()
    {
        SyncJournalDb journal(_dir.filePath(QStringLiteral("throttle.db")));
        KestrumPropagator propagator(serverAccount(*_server), _dir.path(), QStringLiteral("/"), &journal);
        propagator._uploadLimit.storeRelease(1000);
        // Called by hand in place of the timer, so that the manager takes up the new limit before
        // the device is created. The device is then expected to be limited from the start.
        propagator._bandwidthManager.switchingTimerExpired();

        // Declared after the propagator, so it is destroyed first, while the manager it points to
        // still exists.
        UploadDevice device(&propagator._bandwidthManager);
        QVERIFY(device.prepareAndOpen(_localFile, 0, 3000));
        QVERIFY(device.isBandwidthLimited());
        device.giveBandwidthQuota(3000);
        QCOMPARE(device.readAll().size(), 3000);
        char c;
        QCOMPARE(device.read(&c, 1), qint64(-1)); // at its end the device leaves the manager

        // A re-send reads the bytes again: the manager must hold the device again.
        device.setBandwidthLimited(false);
        // The flag was just cleared by hand, so it can only become true again through reset().
        QVERIFY(device.reset());
        QVERIFY(device.isBandwidthLimited());
        // The quota of 3000 was used up by the first pass, so the rewound device has bytes left
        // but may not give them out: 0, not -1.
        QCOMPARE(device.read(&c, 1), qint64(0));
    }

    void testUploadProgress()
    {
        auto dev = device(0, 100);
        QVERIFY(dev);
        // The later reports of 0 bytes, with and without a total, must not take back the 40 bytes
        // already confirmed.
        dev->slotJobUploadProgress(40, 100);
        dev->slotJobUploadProgress(0, 0);
        dev->slotJobUploadProgress(0, 100);
        QCOMPARE(dev->confirmedProgress(), qint64(40));
    }

    // ---- PUTFileJob ----

    void testPut()
    {
        QMap<QByteArray, QByteArray> headers;
        headers.insert("X-KZ-Mtime", "1600000000");
        headers.insert("KZ-Total-Length", QByteArray::number(_content.size()));
        auto job = putJob(QStringLiteral("put.bin"), device(), headers);
        QSignalSpy finished(job, &PUTFileJob::finishedSignal);
        QSignalSpy progress(job, &PUTFileJob::uploadProgress);
        int status = 0;
        QByteArray mtimeAnswer;
        // Starts at -2 because -1 is the job's own value for "not sent yet". A slot that never ran
        // can so be told from one that read -1.
        qint64 elapsed = -2;
        // The values are copied while the signal is handled, because the job destroys itself once
        // it is done and its reply should not be used after that.
        connect(job, &PUTFileJob::finishedSignal, this, [&] {
            status = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            mtimeAnswer = job->reply()->rawHeader("X-KZ-MTime");
            elapsed = job->millisecondsSinceSend();
        });
        QCOMPARE(job->millisecondsSinceSend(), qint64(-1));
        QVERIFY(runToEnd(job));

        QCOMPARE(finished.count(), 1);
        QCOMPARE(status, 201);
        QCOMPARE(mtimeAnswer, QByteArray("accepted"));
        QVERIFY(elapsed >= 0);
        QVERIFY(!progress.isEmpty());
        // Takes the largest report and not the last one, so a closing report of 0 bytes does no
        // harm.
        qint64 mostSent = 0;
        for (const QList<QVariant> &report : progress)
            mostSent = qMax(mostSent, report.at(0).toLongLong());
        QCOMPARE(mostSent, qint64(_content.size()));
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("put.bin")) == _content);
        // The server gives the stored file the time sent in the X-KZ-Mtime header.
        QCOMPARE(QFileInfo(_server->userFilePath(_server->user(), QStringLiteral("put.bin"))).lastModified().toSecsSinceEpoch(),
            qint64(1600000000));
    }

    void testPutByInvalidUrlFallsBackToDavUrl()
    {
        // An empty QUrl is invalid. The job then sends to the account's DAV root, and only the
        // logged path matters here, not the outcome.
        auto job = new PUTFileJob(serverAccount(*_server), QUrl(), device(0, 10), {}, 0);
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        QCOMPARE(loggedPath(onlyRequest(*_server)), QStringLiteral("/remote.php/webdav/"));
    }

    void testPutResendsBodyAfterRedirect()
    {
        // Small enough for the server to read the whole body before it redirects.
        QVERIFY(_server->addFault(faultRule(QStringLiteral("*/old.bin"), 307, { { "Location", "new.bin" } })) > 0);
        // A 307 answer keeps the method and the body, so the same 20000 bytes go out twice. The
        // device stands at its end after the first time, and new.bin is complete only if it was
        // rewound.
        auto job = putJob(QStringLiteral("old.bin"), device(0, 20000), {});
        QVERIFY(runToEnd(job));
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("new.bin")) == _content.left(20000));
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("old.bin")).isNull());
    }

    void testPutThrottledByQuota()
    {
        auto dev = device();
        QVERIFY(dev);
        // Ownership moves to the job below, but the test goes on steering the device through this
        // pointer. It is valid until the job is destroyed.
        UploadDevice *raw = dev.get();
        raw->setBandwidthLimited(true);
        raw->giveBandwidthQuota(50000);
        auto job = putJob(QStringLiteral("throttled.bin"), std::move(dev), {});
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        // Waits until the quota is used up. The second comparison, after more events, shows that
        // reading really stopped at 50000 and did not just pass through it.
        QTRY_COMPARE(raw->readPosition(), qint64(50000));
        QCoreApplication::processEvents();
        QCOMPARE(raw->readPosition(), qint64(50000));
        raw->setBandwidthLimited(false);
        // The job cannot have finished earlier, because 250000 bytes were still held back until
        // the limit was lifted. The wait therefore does not miss the signal.
        QVERIFY(destroyed.wait());
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("throttled.bin")) == _content);
    }

    // ---- PollJob ----

    void testPoll_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<bool>("entryKept");
        QTest::addColumn<int>("requests"); // on the wire; the network layer repeats a request on a closed connection
        QTest::addColumn<int>("polls"); // by the job; -1: as many as requests
        QTest::addColumn<QString>("wirePath");

        const QString poll = QStringLiteral("/remote.php/poll/x");
        // Builds a rule for the poll path. Without a "times" entry it answers each request; with
        // times = 4 it is used up after four and the next rule in the list takes over.
        auto answer = [](int status, const QString &body = QString(), int times = 0) {
            QJsonObject rule = faultRule(QStringLiteral("/remote.php/poll/x"), status, {}, body);
            if (times)
                rule.insert(QStringLiteral("times"), times);
            return rule;
        };
        // The etag arrives with its own quotes inside the JSON string, and testPoll() expects the
        // item to hold it without them.
        const QString done = QStringLiteral("{\"unfinished\":false,\"error\":\"\",\"fileid\":\"12\",\"etag\":\"\\\"e1\\\"\"}");

        QTest::newRow("final answer") << poll << QJsonArray{ answer(200, done) } << SyncFileItem::Success << QString()
                                      << 0 << false << 1 << -1 << poll;
        QTest::newRow("path without leading slash") << "remote.php/poll/x" << QJsonArray{ answer(200, done) }
                                                    << SyncFileItem::Success << QString() << 0 << false << 1 << -1 << poll;
        // Read as a URL reference, "//other.example/..." would name a host. The job must treat it
        // as a path and send it to the account's server, with the two leading slashes reduced to
        // one.
        QTest::newRow("a path naming another host stays on the server")
            << "//other.example/remote.php/poll/x"
            << QJsonArray{ faultRule(QStringLiteral("/other.example/remote.php/poll/x"), 200, {}, done) }
            << SyncFileItem::Success << QString() << 0 << false << 1 << -1 << "/other.example/remote.php/poll/x";
        // Five requests with four pauses between them: 50 + 100 + 200 + 200 = 550 ms at least.
        QTest::newRow("unfinished four times is asked again after growing pauses")
            << poll << QJsonArray{ answer(200, QStringLiteral("{\"unfinished\":true}"), 4), answer(200, done) }
            << SyncFileItem::Success << QString() << 0 << false << 5 << -1 << poll;
        // The network layer repeats the request by itself, so the server logs two requests for one
        // poll and no pause is expected between them.
        QTest::newRow("closed connection is asked again")
            << poll << QJsonArray{ QJsonObject{ { "path", poll }, { "close", true }, { "times", 1 } }, answer(200, done) }
            << SyncFileItem::Success << QString() << 0 << false << 2 << 1 << poll;
        // How often the network layer repeats a request is left open, hence -1 for the exact
        // count. The message spells out 5 while polls comes from the constant, so a change of the
        // constant concerns this row too.
        QTest::newRow("a connection closed again and again ends the item, the entry stays")
            << poll << QJsonArray{ QJsonObject{ { "path", poll }, { "close", true } } } << SyncFileItem::NormalError
            << "The server gave no answer 5 times in a row while it finished the upload (Connection closed); the next "
               "sync asks again"
            << 0 << true << -1 << PollJob::maximumDroppedConnections << poll;
        // The server has given its verdict, so the entry goes although the upload failed, and the
        // item carries the server's own text.
        QTest::newRow("upload failed on the server")
            << poll
            << QJsonArray{ answer(200, QStringLiteral("{\"unfinished\":false,\"error\":\"disk full\",\"fileid\":\"\",\"etag\":\"\"}")) }
            << SyncFileItem::NormalError << "disk full" << 0 << false << 1 << -1 << poll;
        // An answer that cannot be read says nothing about the upload's outcome. The entry stays
        // so that a later sync can ask again.
        QTest::newRow("not JSON keeps the entry")
            << poll << QJsonArray{ answer(200, QStringLiteral("<html>")) } << SyncFileItem::NormalError
            << "Invalid JSON reply from the poll URL" << 0 << true << 1 << -1 << poll;
        QTest::newRow("a JSON array keeps the entry")
            << poll << QJsonArray{ answer(200, QStringLiteral("[1]")) } << SyncFileItem::NormalError
            << "Invalid JSON reply from the poll URL" << 0 << true << 1 << -1 << poll;
        // 404 and 423 settle the matter and remove the entry, whereas 503 means that the server
        // cannot answer now and keeps it.
        QTest::newRow("404 removes the entry") << poll << QJsonArray{ answer(404) } << SyncFileItem::NormalError
                                               << QString() << 404 << false << 1 << -1 << poll;
        QTest::newRow("423 removes the entry") << poll << QJsonArray{ answer(423) } << SyncFileItem::FileLocked
                                               << QString() << 423 << false << 1 << -1 << poll;
        QTest::newRow("503 keeps the entry") << poll << QJsonArray{ answer(503) } << SyncFileItem::FatalError
                                             << QString() << 503 << true << 1 << -1 << poll;
    }

    void testPoll()
    {
        QFETCH(QString, path);
        QFETCH(QJsonArray, faults);
        QFETCH(SyncFileItem::Status, status);
        QFETCH(QString, error);
        QFETCH(int, httpCode);
        QFETCH(bool, entryKept);
        QFETCH(int, requests);
        QFETCH(int, polls);
        QFETCH(QString, wirePath);

        for (const QJsonValue &fault : faults)
            QVERIFY(_server->addFault(fault.toObject()) > 0);
        // The rows share this database. An entry kept by an earlier row belongs to the same f.txt,
        // so the count expected below is still 1.
        SyncJournalDb journal(_dir.filePath(QStringLiteral("poll.db")));
        journal.setPollInfo({ QStringLiteral("f.txt"), pollInfoUrl, 1 });
        journal.commit(QStringLiteral("test"));
        auto item = SyncFileItemPtr::create();
        item->file = QStringLiteral("f.txt");

        auto job = new PollJob(serverAccount(*_server), path, item, &journal, _dir.path());
        QSignalSpy finished(job, &PollJob::finishedSignal);
        MessageCapture capture;
        QVERIFY(runToEnd(job));

        QCOMPARE(finished.count(), 1);
        QCOMPARE(item->status, status);
        QCOMPARE(item->httpErrorCode, quint16(httpCode));
        // An empty error column does not demand an empty text. It leaves the wording open, and the
        // check further down still asks for some text.
        if (!error.isEmpty())
            QCOMPARE(item->errorString, error);
        if (status == SyncFileItem::Success) {
            QCOMPARE(item->fileId, QByteArray("12"));
            QCOMPARE(item->etag, QByteArray("e1")); // without quotes, as a listing gives it
            QVERIFY(!item->responseTimestamp.isEmpty());
        } else {
            QVERIFY(!item->errorString.isEmpty());
        }
        QCOMPARE(journal.getPollInfos().size(), entryKept ? 1 : 0);
        const QJsonArray log = _server->requestLog();
        if (requests >= 0)
            QCOMPARE(log.size(), requests);
        else
            QVERIFY(log.size() >= polls);
        for (const QJsonValue &entry : log) {
            QCOMPARE(loggedMethod(entry), QStringLiteral("GET"));
            QCOMPARE(loggedPath(entry), wirePath);
        }
        // Never asked again at once: the pause doubles up to its longest.
        int pauses = 0;
        // Between n polls lie n - 1 pauses, so the count starts at 1. A single poll gives a sum of
        // 0.
        for (int i = 1, pause = PollJob::firstPauseMsec; i < (polls < 0 ? requests : polls); ++i) {
            pauses += pause;
            pause = qMin(2 * pause, PollJob::longestPauseMsec);
        }
        const double spanMsec = 1000 * (log.last()[QStringLiteral("time")].toDouble() - log.first()[QStringLiteral("time")].toDouble());
        // Checks only the lower bound, since a slow machine may take longer. The log gives seconds
        // as floating point, and the 1 ms taken off allows for rounding.
        QVERIFY2(spanMsec >= pauses - 1, qPrintable(QStringLiteral("%1 ms from first to last request").arg(spanMsec)));
    }

    // Goes the whole way without fault rules: the PUT is answered with 202 and a poll path, and
    // the poll brings the file id and etag that a plain upload would have returned at once.
    void testPollOfRealAsynchronousUpload()
    {
        QVERIFY(_server->setSettings({ { "async_uploads", true } }));
        QMap<QByteArray, QByteArray> headers;
        headers.insert("KZ-Async", "1");
        auto put = putJob(QStringLiteral("async.bin"), device(), headers);
        int status = 0;
        QString pollPath;
        connect(put, &PUTFileJob::finishedSignal, this, [&] {
            status = put->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            pollPath = QString::fromUtf8(put->reply()->rawHeader("KZ-Finish-Poll"));
        });
        QVERIFY(runToEnd(put));
        QCOMPARE(status, 202);
        QVERIFY(!pollPath.isEmpty());

        SyncJournalDb journal(_dir.filePath(QStringLiteral("async.db")));
        // Stored as a sync would do before polling, so that the final check can show the
        // successful poll removing it.
        journal.setPollInfo({ QStringLiteral("async.bin"), pollPath, 1 });
        auto item = SyncFileItemPtr::create();
        item->file = QStringLiteral("async.bin");
        QVERIFY(runToEnd(new PollJob(serverAccount(*_server), pollPath, item, &journal, _dir.path())));

        QCOMPARE(item->status, SyncFileItem::Success);
        QVERIFY(!item->fileId.isEmpty());
        QVERIFY(!item->etag.isEmpty());
        QVERIFY(!item->etag.contains('"'));
        QVERIFY(journal.getPollInfos().isEmpty());
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("async.bin")) == _content);
    }
};

// The jobs and signals need an event loop but no display, so a QCoreApplication is enough. The
// class is declared in a .cpp file, which is why its moc output is included below.
QTEST_GUILESS_MAIN(TestUploadJobs)
#include "testuploadjobs.moc"
