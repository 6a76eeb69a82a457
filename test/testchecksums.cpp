// Checksums of real files: the four types, the header helpers, the server's checksum text, asynchronous
// computation and validation, and the sync core's hook.

#include "checksums.h"
#include "testhelpers.h"

#include <QtTest>

using namespace KZM;
using KZM::Test::writeFile;

namespace {
// The digests below belong to exactly these 43 bytes, without a line end; any change to the text
// invalidates them and the literal digests in the tables.
const QByteArray fox = "The quick brown fox jumps over the lazy dog";
const QByteArray foxSha1 = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
const QByteArray foxMd5 = "9e107d9d372bb6826bd81d3542a419d6";
}

// The tests share one temporary directory with three files, written once by initTestCase() and
// only read afterwards, so the order of the tests does not matter. The name "missing" is never
// written and serves as the file that cannot be read.
class TestChecksums : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Only joins the name to the directory; the file need not exist.
    QString path(const char *name) const { return _dir.filePath(QString::fromUtf8(name)); }

private slots:
    void initTestCase()
    {
        QVERIFY(writeFile(path("fox.txt"), fox));
        QVERIFY(writeFile(path("empty"), QByteArray()));
        // Several read blocks, with a tail.
        QByteArray big;
        // The content is "0 1 2 3 " and so on until it reaches at least 3145851 bytes. The rising
        // numbers make the blocks differ, so a dropped or swapped block changes the checksum.
        for (int i = 0; big.size() < 3 * 1024 * 1024 + 123; ++i)
            big += QByteArray::number(i) + ' ';
        QVERIFY(writeFile(path("big.bin"), big));
    }

    void testComputeChecksum_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("SHA1") << "fox.txt" << QByteArray("SHA1") << foxSha1;
        QTest::newRow("SHA256") << "fox.txt" << QByteArray("SHA256")
                                << QByteArray("d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
        QTest::newRow("MD5") << "fox.txt" << QByteArray("MD5") << foxMd5;
        QTest::newRow("ADLER32") << "fox.txt" << QByteArray("ADLER32") << QByteArray("5bdc0fda");
        // Adler-32 of no data is 1, which has to be padded to eight hex digits.
        QTest::newRow("ADLER32 keeps leading zeros") << "empty" << QByteArray("ADLER32") << QByteArray("00000001");
        QTest::newRow("type in lower case") << "fox.txt" << QByteArray("sha1") << foxSha1;
        // An empty file has a real digest; an empty result is kept for an unknown type or a file
        // that cannot be read.
        QTest::newRow("empty file") << "empty" << QByteArray("SHA1") << QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709");
        QTest::newRow("unknown type") << "fox.txt" << QByteArray("CRC32") << QByteArray();
        QTest::newRow("missing file") << "missing" << QByteArray("SHA1") << QByteArray();
    }

    void testComputeChecksum()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, expected);
        // Only these two rows log a warning. ignoreMessage() also fails the test when the
        // announced message does not come, so it must not be set for the other rows. The pattern
        // matches any text that is not empty.
        if (type == "CRC32" || file == QLatin1String("missing"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".")));
        QCOMPARE(computeChecksum(_dir.filePath(file), type), expected);
    }

    void testLargeFileOverSeveralBlocks_data()
    {
        QTest::addColumn<QByteArray>("type");
        // The enum value travels through the table as an int and is cast back in the test. ADLER32
        // has no row because QCryptographicHash does not offer it.
        QTest::addColumn<int>("algorithm");
        QTest::newRow("SHA1") << QByteArray("SHA1") << int(QCryptographicHash::Sha1);
        QTest::newRow("SHA256") << QByteArray("SHA256") << int(QCryptographicHash::Sha256);
        QTest::newRow("MD5") << QByteArray("MD5") << int(QCryptographicHash::Md5);
    }

    void testLargeFileOverSeveralBlocks()
    {
        QFETCH(QByteArray, type);
        QFETCH(int, algorithm);
        // Qt hashes the whole content in one call here, so a mistake at a block boundary in
        // computeChecksum() shows up as a difference.
        const QByteArray expected
            = QCryptographicHash::hash(Test::readFile(path("big.bin")), QCryptographicHash::Algorithm(algorithm)).toHex();
        QCOMPARE(computeChecksum(path("big.bin"), type), expected);
    }

    void testHeaders()
    {
        QCOMPARE(makeChecksumHeader("SHA1", "abc"), QByteArray("SHA1:abc"));
        // If either part is empty the result is empty, and not "SHA1:" or ":abc", which the parser
        // below rejects.
        QCOMPARE(makeChecksumHeader("", "abc"), QByteArray());
        QCOMPARE(makeChecksumHeader("SHA1", ""), QByteArray());

        QByteArray type, checksum;
        // Only the first colon separates: "MD5:abc:def" gives the type MD5 and the checksum
        // abc:def.
        QVERIFY(parseChecksumHeader("MD5:abc:def", &type, &checksum));
        QCOMPARE(type, QByteArray("MD5"));
        QCOMPARE(checksum, QByteArray("abc:def"));
        // An empty header means that there is no checksum, which counts as success, unlike the
        // malformed ones that follow. Callers must look at the type as well as at the return
        // value.
        QVERIFY(parseChecksumHeader("", &type, &checksum));
        QVERIFY(type.isEmpty() && checksum.isEmpty());
        // A header needs a colon with text on both sides. On failure both outputs must be empty,
        // so that no half-parsed value is used.
        for (const char *malformed : { "SHA1", "SHA1:", ":abc" }) {
            QVERIFY2(!parseChecksumHeader(malformed, &type, &checksum), malformed);
            QVERIFY(type.isEmpty() && checksum.isEmpty());
        }
        QCOMPARE(parseChecksumHeaderType("SHA256:ff"), QByteArray("SHA256"));
        QCOMPARE(parseChecksumHeaderType("garbage"), QByteArray());

        QCOMPARE(contentChecksumType(), QByteArray("SHA1"));
        QVERIFY(uploadChecksumEnabled());
    }

    void testCollisionSafe_data()
    {
        // Holds either a complete header or a bare type; the function takes both and ignores case.
        QTest::addColumn<QByteArray>("headerOrType");
        QTest::addColumn<bool>("safe");
        QTest::newRow("SHA1 header") << QByteArray("SHA1:" + foxSha1) << true;
        QTest::newRow("SHA256 type") << QByteArray("SHA256") << true;
        QTest::newRow("lower case") << QByteArray("sha1") << true;
        QTest::newRow("MD5") << QByteArray("MD5:" + foxMd5) << false;
        QTest::newRow("ADLER32") << QByteArray("ADLER32") << false;
        // Without a type nothing can be promised, so the answer is no.
        QTest::newRow("empty") << QByteArray() << false;
    }

    void testCollisionSafe()
    {
        QFETCH(QByteArray, headerOrType);
        QFETCH(bool, safe);
        QCOMPARE(trelk_is_collision_safe_hash(headerOrType), safe);
    }

    void testFindBestChecksum_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("best");

        // Not the digest of anything in use here, but 64 hex digits, the length of a SHA256. Only
        // the form of a checksum is examined when choosing.
        const QByteArray sha256 = QByteArray(64, 'a');
        // SHA1 is chosen although MD5 comes first: the type decides, not the position.
        QTest::newRow("listing property with two") << QByteArray("<checksum>MD5:" + foxMd5 + " SHA1:" + foxSha1 + "</checksum>")
                                                   << QByteArray("SHA1:" + foxSha1);
        QTest::newRow("namespaced tags") << QByteArray("<cb:checksum>MD5:" + foxMd5 + "</cb:checksum>") << QByteArray("MD5:" + foxMd5);
        QTest::newRow("SHA256 before MD5") << QByteArray("MD5:" + foxMd5 + " SHA256:" + sha256) << QByteArray("SHA256:" + sha256);
        QTest::newRow("plain response header") << QByteArray("ADLER32:5bdc0fda") << QByteArray("ADLER32:5bdc0fda");
        // The result has the type in upper case and the digest in lower case, whatever the input
        // used.
        QTest::newRow("normalised case") << QByteArray("sha1:" + foxSha1.toUpper()) << QByteArray("SHA1:" + foxSha1);
        // A SHA1 needs 40 hex digits and this one has 4. The bad entry is passed over and the
        // search goes on, so the MD5 is still found.
        QTest::newRow("wrong length is ignored") << QByteArray("SHA1:abcd MD5:" + foxMd5) << QByteArray("MD5:" + foxMd5);
        QTest::newRow("unknown types only") << QByteArray("<checksum>SHA3:abcd CRC32:12345678</checksum>") << QByteArray();
        // The length of 32 is right for MD5, but z is not a hex digit.
        QTest::newRow("not hex") << QByteArray("MD5:" + QByteArray(32, 'z')) << QByteArray();
        // A checksum must stand apart from other letters; here one touches it on either side.
        QTest::newRow("glued to other text") << QByteArray("xMD5:" + foxMd5 + "y") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void testFindBestChecksum()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, best);
        QCOMPARE(findBestChecksum(text), best);
    }

    void testComputeChecksumReportsLaterOnItsThread_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("SHA1") << QByteArray("SHA1") << "fox.txt" << foxSha1;
        // With nothing to compute the signal must still come, or a caller waiting for done() would
        // wait for ever.
        QTest::newRow("empty type still reports") << QByteArray() << "fox.txt" << QByteArray();
        QTest::newRow("unreadable file") << QByteArray("MD5") << "missing" << QByteArray();
    }

    void testComputeChecksumReportsLaterOnItsThread()
    {
        QFETCH(QByteArray, type);
        QFETCH(QString, file);
        QFETCH(QByteArray, expected);

        ComputeChecksum job;
        job.setChecksumType(type);
        QThread *reportedOn = nullptr;
        // A direct connection runs the lambda on the thread that emits. The default kind would
        // move the call to this object's thread and hide an emission from a worker.
        connect(&job, &ComputeChecksum::done, this, [&reportedOn] { reportedOn = QThread::currentThread(); }, Qt::DirectConnection);
        QSignalSpy spy(&job, &ComputeChecksum::done);
        // Announced before start(), since the warning may come at any moment after it.
        if (file == QLatin1String("missing"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Could not read")));
        job.start(_dir.filePath(file));
        QCOMPARE(spy.count(), 0); // never from within start()
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toByteArray(), type);
        QCOMPARE(spy.at(0).at(1).toByteArray(), expected);
        QCOMPARE(reportedOn, QThread::currentThread());
        // Lets the worker finish and then delivers whatever is still queued, so that a second
        // report would be counted below.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 1); // exactly once
    }

    void testComputeChecksumDeletedWhileRunning()
    {
        int reports = 0;
        auto *job = new ComputeChecksum;
        job->setChecksumType("SHA256");
        connect(job, &ComputeChecksum::done, this, [&reports] { ++reports; });
        // The large file makes it likely that the work is still going on when the job is deleted.
        job->start(path("big.bin"));
        delete job; // an aborted transfer deletes its job
        // Gives the work time to end and its result a chance to be delivered; nothing of it may
        // reach the deleted job's connection.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(reports, 0);
    }

    void testRunningChecksum_data()
    {
        QTest::addColumn<QByteArray>("type");
        for (const char *type : { "SHA1", "SHA256", "MD5", "ADLER32", "sha1" })
            QTest::newRow(type) << QByteArray(type);
        QTest::newRow("unknown type gives nothing") << QByteArray("CRC32");
    }

    void testRunningChecksum()
    {
        QFETCH(QByteArray, type);
        // The warning is due as soon as the object is constructed, so it is announced first.
        if (type == "CRC32")
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Unknown checksum type")));
        const QByteArray big = Test::readFile(path("big.bin"));

        RunningChecksum checksum(type);
        // An unknown type makes the object invalid but still usable: the calls below run for CRC32
        // too, and the result is then empty, like that of computeChecksum().
        QCOMPARE(checksum.isValid(), type != "CRC32");
        // The type is returned as it was given: "sha1" stays in lower case.
        QCOMPARE(checksum.checksumType(), type);
        // Whatever came before a reset does not count.
        checksum.addData(fox.constData(), fox.size());
        checksum.reset();
        // Pieces of any size, the empty one included, give the checksum of the whole.
        for (int at = 0, step = 1; at < big.size(); at += step, step = step * 7 % 1000003 + 1)
            checksum.addData(big.constData() + at, qMin(step, big.size() - at));
        // The steps of the loop were 1, 8, 57, 400 and so on. The modulo keeps them between 1 and
        // 1000003, and qMin() cuts the last piece to what is left.
        checksum.addData(big.constData(), 0);
        QCOMPARE(checksum.result(), computeChecksum(path("big.bin"), type));
    }

    void testBackgroundChecksums()
    {
        const QByteArray big = Test::readFile(path("big.bin"));
        // Atomic because the callback may run on another thread, and declared before the checksums
        // so that it outlives them.
        std::atomic<int> drained { 0 };
        // CRC32 is unknown and must be dropped without disturbing the other two; the expected
        // results have no entry for it.
        BackgroundChecksums checksums({ "SHA1", "ADLER32", "CRC32" }, [&drained] { ++drained; });
        // Pieces as a download hands them on: each its own array, taken in in their order.
        for (int at = 0, step = 1; at < big.size(); at += step, step = step * 7 % 100003 + 1)
            checksums.addData(big.mid(at, step));
        // Without the flush the tail would stay pending and the wait below would run into its time
        // limit. mid() has already cut the last piece at the end of the data.
        checksums.flush(); // the tail, less than a batch
        // Bytes count as pending until they have been hashed, so the results are complete only
        // once this is 0.
        QTRY_COMPARE(checksums.pendingBytes(), qint64(0));
        // How often the callback runs depends on timing, so only the first call is waited for.
        QTRY_VERIFY(drained > 0);
        const QHash<QByteArray, QByteArray> expected {
            { "SHA1", computeChecksum(path("big.bin"), "SHA1") },
            { "ADLER32", computeChecksum(path("big.bin"), "ADLER32") },
        };
        QCOMPARE(checksums.results(), expected);
    }

    void testBackgroundChecksumsDeletedWhilePending()
    {
        // Every pool thread busy: the pieces wait.
        QThreadPool *pool = QThreadPool::globalInstance();
        QSemaphore release;
        // One blocked task for each pool thread, so that nothing started later can run before the
        // semaphore is released.
        for (int i = 0; i < pool->maxThreadCount(); ++i)
            pool->start([&release] { release.acquire(); });
        std::atomic<int> drained { 0 };
        auto checksums = std::make_unique<BackgroundChecksums>(QByteArrayList { "SHA1" }, [&drained] { ++drained; });
        checksums->addData(Test::readFile(path("big.bin")));
        // No thread is free, so the whole file must still be pending and no result may exist yet.
        QCOMPARE(checksums->pendingBytes(), QFileInfo(path("big.bin")).size());
        QVERIFY(checksums->results().isEmpty());
        checksums.reset(); // an aborted download goes with its checksums, without waiting for them
        // One permit for each blocked task; with fewer, waitForDone() would never return.
        release.release(pool->maxThreadCount());
        pool->waitForDone();
        // The waiting work can run by now, but its owner is gone and the callback must not be
        // called.
        QCOMPARE(drained.load(), 0);
    }

    void testValidateChecksumHeaderWithKnownChecksum_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("knownType");
        QTest::addColumn<QByteArray>("knownChecksum");
        QTest::addColumn<bool>("valid");

        // A known checksum of the header's type is taken without reading the file (here: there is none).
        QTest::newRow("known and matching") << "missing" << QByteArray("SHA1") << foxSha1 << true;
        // An MD5 serves here simply as a value that differs from the header's SHA1.
        QTest::newRow("known and different") << "missing" << QByteArray("SHA1") << foxMd5 << false;
        // One of another type is of no use: the file is read.
        QTest::newRow("known of another type") << "fox.txt" << QByteArray("MD5") << QByteArray("0") << true;
    }

    void testValidateChecksumHeaderWithKnownChecksum()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, knownType);
        QFETCH(QByteArray, knownChecksum);
        QFETCH(bool, valid);

        ValidateChecksumHeader validator;
        QSignalSpy validated(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
        // The header is the same in all rows. Where the file is "missing", reading it could only
        // fail, so a success shows that the known checksum was used. In the last row the known
        // value "0" would not match, so success shows that it was ignored.
        validator.start(_dir.filePath(file), "SHA1:" + foxSha1, { { knownType, knownChecksum } });
        // Neither signal may come from within start(), even when the answer is known at once.
        QCOMPARE(validated.count() + failed.count(), 0);
        QTRY_COMPARE(validated.count() + failed.count(), 1);
        QCOMPARE(validated.count(), valid ? 1 : 0);
        if (valid)
            QCOMPARE(validated.at(0).at(1).toByteArray(), foxSha1);
        else
            QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("The downloaded file does not match the checksum, it will be resumed."));
    }

    void testValidateChecksumHeader_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("message");

        // A server that sends no checksum gives nothing to compare, so the file is accepted.
        QTest::newRow("empty header validates") << QByteArray() << true << "";
        QTest::newRow("matching SHA1") << QByteArray("SHA1:" + foxSha1) << true << "";
        // Digests are compared without regard to case.
        QTest::newRow("matching digest in upper case") << QByteArray("MD5:" + foxMd5.toUpper()) << true << "";
        QTest::newRow("matching ADLER32") << QByteArray("ADLER32:5bdc0fda") << true << "";
        // Forty zeros have the right form for a SHA1, so this reaches the comparison and fails
        // there, not in the parser.
        QTest::newRow("mismatch") << QByteArray("SHA1:" + QByteArray(40, '0')) << false
                                  << "The downloaded file does not match the checksum, it will be resumed.";
        QTest::newRow("malformed") << QByteArray("SHA1") << false << "The checksum header is malformed.";
        QTest::newRow("unknown type") << QByteArray("CRC32:12345678") << false
                                      << "The checksum header contained an unknown checksum type \"CRC32\"";
    }

    void testValidateChecksumHeader()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, valid);
        QFETCH(QString, message);

        ValidateChecksumHeader validator;
        QSignalSpy validated(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
        validator.start(path("fox.txt"), header);
        // This holds for a malformed header as well, although its failure needs no reading of the
        // file: the caller always hears about it later.
        QCOMPARE(validated.count() + failed.count(), 0);
        // The sum of both counts is compared, so a run that emits both signals is not taken for a
        // success.
        QTRY_COMPARE(validated.count() + failed.count(), 1);
        QCOMPARE(validated.count(), valid ? 1 : 0);
        if (valid) {
            QCOMPARE(validated.at(0).at(0).toByteArray(), parseChecksumHeaderType(header));
            // For "MD5:9E10..." the colon is at 3 and the digest starts at 4. For the empty header
            // indexOf() gives -1, so mid(0) returns the empty header itself, which matches the
            // empty checksum.
            QCOMPARE(validated.at(0).at(1).toByteArray().toLower(), header.mid(header.indexOf(':') + 1).toLower());
        } else {
            QCOMPARE(failed.at(0).at(0).toString(), message);
        }
    }

    void testHook()
    {
        const QByteArray fileName = path("fox.txt").toUtf8();
        // Only the type of the given header matters: the digest 0000 is dropped and the file's own
        // is returned in its place. The hook object may be null.
        QCOMPARE(TrelkChecksumHook::hook(fileName, "MD5:0000", nullptr), QByteArray("MD5:" + foxMd5));
        TrelkChecksumHook hookObject;
        QCOMPARE(TrelkChecksumHook::hook(fileName, "SHA1:x", &hookObject), QByteArray("SHA1:" + foxSha1));
        // Without a header there is no type to compute, so the result is empty; an unknown type
        // and an unreadable file end the same way below.
        QCOMPARE(TrelkChecksumHook::hook(fileName, QByteArray(), &hookObject), QByteArray());
        QCOMPARE(TrelkChecksumHook::hook(fileName, "CRC32:1", &hookObject), QByteArray());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Could not read")));
        QCOMPARE(TrelkChecksumHook::hook(path("missing").toUtf8(), "SHA1:x", &hookObject), QByteArray());
    }
};

// Queued signals need an event loop, but nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestChecksums)
#include "testchecksums.moc"
