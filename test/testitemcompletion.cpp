/*
 * Ends item jobs with a chosen status, without any network, and checks the consequences. EndingJob
 * passes the status to done(); the tests then read the item, the blacklist record in the journal
 * and the signals of job and propagator. Tests that need a journal create their own in a temporary
 * directory, so its only history is what they write first. The remaining tests call free functions
 * directly: the growth of ignore times, their limits given as text, and the mapping of network and
 * HTTP errors to a status.
 */
#include "kestrumpropagator.h"
#include "kestrumpropagator_p.h"
#include "messagecapture.h"
#include "syncjournaldb.h"

#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// How an item job ends: the item's final status, the error blacklist in a real journal, the signals and
// the abort on a fatal error; and the classification of failed requests.
namespace {

// An item job that ends the way the test says.
class EndingJob : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    // Empty because the tests never run the job; they end it directly with finish().
    void start() override {}
    // Makes done(), the step under test, callable from outside the job.
    void finish(SyncFileItem::Status status, const QString &error) { done(status, error); }
};

// Ignore times in seconds, from 25 up to one day, 86400. testDefaultSeriesOfIgnoreTimes() checks
// that they equal the program's limits, on which the durations expected in testDone() depend.
const qint64 minimum = 25;
const qint64 maximum = 24 * 60 * 60;

} // namespace

class TestItemCompletion : public QObject
{
    Q_OBJECT

private slots:
    // One row per case: what the job reports, the item and the old blacklist record; what follows.
    void testDone_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<bool>("mayBeBlacklisted");
        // This is the flag on the item, while oldRetries decides whether the journal really holds
        // a record. Keeping them apart lets the rows show which of the two has an effect.
        QTest::addColumn<bool>("hasBlacklistEntry");
        QTest::addColumn<int>("oldRetries"); // 0: no old record
        QTest::addColumn<qint64>("oldDuration");
        QTest::addColumn<bool>("aborting");
        QTest::addColumn<int>("finalStatus");
        QTest::addColumn<int>("retries"); // -1: no record afterwards
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<int>("category");

        // QTest compares the type of a streamed value with that of its column, so the enum values
        // are turned into int first.
        const int normal = SyncFileItem::NormalError;
        const int soft = SyncFileItem::SoftError;
        const int fatal = SyncFileItem::FatalError;
        const int detail = SyncFileItem::DetailError;
        const int blacklisted = SyncFileItem::BlacklistedError;
        const int success = SyncFileItem::Success;

        // With no history the duration would be five times 0; the minimum raises it to 25, and the
        // retry count goes from 0 to 1.
        QTest::newRow("first failure: the minimum, reported as it is")
            << normal << 404 << false << false << 0 << qint64(0) << false << normal << 1 << minimum << 0;
        // 25 times 5 is 125, and retries go from 1 to 2. The item's entry flag is what turns
        // NormalError into BlacklistedError.
        QTest::newRow("failing again after the ignore time: five times longer, quietly")
            << normal << 500 << false << true << 1 << minimum << false << blacklisted << 2 << qint64(125) << 0;
        // The old record counts even with the flag off, so 625 becomes 3125; just the status stays
        // NormalError.
        QTest::newRow("failing again without the flag: reported")
            << normal << 500 << false << false << 3 << qint64(625) << false << normal << 4 << qint64(3125) << 0;
        // 78125 times 5 is 390625, which is cut to 86400.
        QTest::newRow("never longer than the maximum")
            << normal << 500 << false << true << 7 << qint64(78125) << false << blacklisted << 8 << maximum << 0;
        // 1000 times 5 is 5000; a 403 has its own lower cap, so 3600 is stored.
        QTest::newRow("403: at most one hour")
            << normal << 403 << false << false << 2 << qint64(1000) << false << normal << 3 << qint64(3600) << 0;
        // The series is skipped for 413 and 415: the result is 86400 without a record and also, in
        // the next row, with an old duration of 25.
        QTest::newRow("413: the maximum at once")
            << normal << 413 << false << false << 0 << qint64(0) << false << normal << 1 << maximum << 0;
        QTest::newRow("415: the maximum at once")
            << normal << 415 << false << false << 1 << minimum << false << normal << 2 << maximum << 0;
        // The one row with category 1; the others expect 0.
        QTest::newRow("507: insufficient remote storage")
            << normal << 507 << false << false << 0 << qint64(0) << false << normal << 1 << minimum << 1;
        // Entered in the blacklist like a normal error, the HTTP code being enough without the
        // flag, but the status stays DetailError.
        QTest::newRow("detail error with a code") << detail << 400 << false << false << 0 << qint64(0) << false
                                                  << detail << 1 << minimum << 0;
        // The duration of 0 keeps the retry count without making the next run skip the file.
        QTest::newRow("soft error: counted, never held back")
            << soft << 412 << false << false << 0 << qint64(0) << false << soft << 1 << qint64(0) << 0;
        // The entry flag shows that this is a repetition, so the status rises to NormalError. The
        // record is still that of a soft error, with 2 retries and duration 0.
        QTest::newRow("second soft error: escalated, not blacklisted")
            << soft << 412 << false << true << 1 << qint64(0) << false << normal << 2 << qint64(0) << 0;
        // With neither an HTTP code nor the flag the error does not qualify for the blacklist, and
        // the existing record is deleted, not kept.
        QTest::newRow("local error without code: old record wiped")
            << normal << 0 << false << false << 2 << qint64(125) << false << normal << -1 << qint64(0) << 0;
        QTest::newRow("local error marked for the blacklist")
            << normal << 0 << true << false << 0 << qint64(0) << false << normal << 1 << minimum << 0;
        // Unlike for a normal error, the HTTP code 503 does not qualify a fatal one, so the old
        // record goes.
        QTest::newRow("fatal error only counts through the flag")
            << fatal << 503 << false << false << 1 << minimum << false << fatal << -1 << qint64(0) << 0;
        QTest::newRow("fatal error marked for the blacklist")
            << fatal << 0 << true << false << 0 << qint64(0) << false << fatal << 1 << minimum << 0;
        // Two steps follow each other. The abort lowers the error to soft, which gives duration 0;
        // then the entry flag raises a repeated soft error to normal. Without the abort the same
        // input would end as BlacklistedError with 125.
        QTest::newRow("during an abort a normal error is soft, and then escalated like any repeated one")
            << normal << 500 << false << true << 1 << minimum << true << normal << 2 << qint64(0) << 0;
        // Lowered to soft, and with the entry flag off it stays there. Since it is no longer
        // fatal, the propagator must not signal the end of the run for it.
        QTest::newRow("during an abort a fatal error is soft")
            << fatal << 0 << true << false << 0 << qint64(0) << true << soft << 1 << qint64(0) << 0;
        QTest::newRow("success wipes the entry") << success << 0 << false << true << 2 << qint64(125) << false
                                                 << success << -1 << qint64(0) << 0;
        // The flag decides whether a success touches the journal at all: without it the record
        // keeps its 2 retries and 125 seconds.
        QTest::newRow("success without the flag leaves the entry")
            << success << 0 << false << false << 2 << qint64(125) << false << success << 2 << qint64(125) << 0;
        // An HTTP code and the entry flag are both present, yet a locked file is neither counted
        // nor wiped.
        QTest::newRow("a lock leaves the entry alone") << int(SyncFileItem::FileLocked) << 423 << false << true << 2
                                                       << qint64(125) << false << int(SyncFileItem::FileLocked) << 2
                                                       << qint64(125) << 0;
    }

    void testDone()
    {
        QFETCH(int, status);
        QFETCH(int, httpCode);
        QFETCH(bool, mayBeBlacklisted);
        QFETCH(bool, hasBlacklistEntry);
        QFETCH(int, oldRetries);
        QFETCH(qint64, oldDuration);
        QFETCH(bool, aborting);
        QFETCH(int, finalStatus);
        QFETCH(int, retries);
        QFETCH(qint64, duration);
        QFETCH(int, category);

        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        // Declaration order matters: the propagator gets a plain pointer to the journal and the
        // job one to the propagator, so they are destroyed in reverse, with the directory last.
        KestrumPropagator propagator(Account::create(), dir.path(), QStringLiteral("/"), &journal);
        if (oldRetries > 0) {
            SyncJournalErrorBlacklistRecord old;
            // The same path as the item's, because the blacklist is looked up by file.
            old.file = QStringLiteral("f.txt");
            old.retryCount = oldRetries;
            old.ignoreDuration = oldDuration;
            old.errorString = QStringLiteral("old");
            journal.setErrorBlacklistEntry(old);
        }
        // Aborts before the spies exist, so a signal caused by the abort itself is not counted
        // below.
        if (aborting)
            propagator.abort();

        auto item = SyncFileItemPtr::create();
        item->file = item->originalFile = QStringLiteral("f.txt");
        item->renameTarget = QStringLiteral("g.txt");
        item->instruction = TRELK_INSTRUCTION_SYNC;
        item->httpErrorCode = quint16(httpCode);
        item->errorMayBeBlacklisted = mayBeBlacklisted;
        item->hasBlacklistEntry = hasBlacklistEntry;
        // Recognisable values for modtime and etag; they must turn up in the new record at the end
        // of the test.
        item->modtime = 1234;
        item->etag = "tag";
        EndingJob job(&propagator, item);
        QSignalSpy completed(&propagator, &KestrumPropagator::itemCompleted);
        QSignalSpy finished(&job, &PropagatorJob::finished);
        QSignalSpy runFinished(&propagator, &KestrumPropagator::finished);

        // Lower bound for lastTryTime. The clock is read in whole seconds, so the comparison below
        // has to include both ends.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        MessageCapture capture;
        job.finish(SyncFileItem::Status(status), QStringLiteral("went wrong"));

        QCOMPARE(int(item->status), finalStatus);
        QCOMPARE(job._state, PropagatorJob::Finished);
        QCOMPARE(completed.count(), 1);
        QCOMPARE(finished.count(), 1);
        // The signal must carry the status after lowering or raising, not the one handed to
        // done().
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), item->status);
        // A fatal error stops the run (here without a tree: at once).
        QCOMPARE(runFinished.count(), finalStatus == SyncFileItem::FatalError ? 1 : 0);

        const SyncJournalErrorBlacklistRecord record = journal.errorBlacklistEntry(QStringLiteral("f.txt"));
        // Rows with -1 all start with an old record, so an invalid one here means it was deleted.
        if (retries < 0) {
            QVERIFY(!record.isValid());
            return;
        }
        QVERIFY(record.isValid());
        QCOMPARE(record.retryCount, retries);
        QCOMPARE(record.ignoreDuration, duration);
        QCOMPARE(int(record.errorCategory), category);
        // Equal counts mean that the ending left the record alone. It then still holds the values
        // written above, and the fields below would not match.
        if (retries != oldRetries) {
            QCOMPARE(record.errorString, QStringLiteral("went wrong"));
            QCOMPARE(record.lastTryModtime, qint64(1234));
            QCOMPARE(record.lastTryEtag, QByteArray("tag"));
            QCOMPARE(record.renameTarget, QStringLiteral("g.txt"));
            QVERIFY(record.lastTryTime >= before && record.lastTryTime <= QDateTime::currentSecsSinceEpoch());
        }
    }

    // After a move the blacklist may know the file under its source and its destination path. The
    // other tests do not cover this, as testDone() gives both names the same value.
    void testMoveWipesBothEntries()
    {
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        KestrumPropagator propagator(Account::create(), dir.path(), QStringLiteral("/"), &journal);
        for (const char *path : { "old.txt", "new.txt" }) {
            SyncJournalErrorBlacklistRecord record;
            record.file = QString::fromLatin1(path);
            record.retryCount = 1;
            journal.setErrorBlacklistEntry(record);
        }
        auto item = SyncFileItemPtr::create();
        item->file = QStringLiteral("new.txt");
        item->originalFile = QStringLiteral("old.txt");
        // Without this flag a success would leave both records in place, as a row of testDone()
        // shows.
        item->hasBlacklistEntry = true;
        EndingJob job(&propagator, item);
        job.finish(SyncFileItem::Success, QString());
        QVERIFY(!journal.errorBlacklistEntry(QStringLiteral("old.txt")).isValid());
        QVERIFY(!journal.errorBlacklistEntry(QStringLiteral("new.txt")).isValid());
    }

    void testErrorText_data()
    {
        QTest::addColumn<bool>("restoration");
        QTest::addColumn<QString>("ownError");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("finalStatus");
        QTest::addColumn<QString>("finalError");

        QTest::newRow("the job's text") << false << QString() << int(SyncFileItem::NormalError)
                                        << int(SyncFileItem::NormalError) << "job text";
        // The job's text goes into errorString only when the item has none of its own.
        QTest::newRow("the item's own text wins") << false << "item text" << int(SyncFileItem::NormalError)
                                                  << int(SyncFileItem::NormalError) << "item text";
        // A restoration ends as Restoration whether the job reports Success or, as in the next
        // row, Conflict. The text passed to done() is dropped in both.
        QTest::newRow("restored") << true << QString() << int(SyncFileItem::Success) << int(SyncFileItem::Restoration)
                                  << QString();
        QTest::newRow("restored in conflict") << true << QString() << int(SyncFileItem::Conflict)
                                              << int(SyncFileItem::Restoration) << QString();
        // Here neither text wins: the item's own text comes first, followed by "; Restoration
        // Failed: " and the job's text, and the status stays NormalError.
        QTest::newRow("restoration failed") << true << "Not allowed" << int(SyncFileItem::NormalError)
                                            << int(SyncFileItem::NormalError)
                                            << "Not allowed; Restoration Failed: job text";
    }

    void testErrorText()
    {
        QFETCH(bool, restoration);
        QFETCH(QString, ownError);
        QFETCH(int, status);
        QFETCH(int, finalStatus);
        QFETCH(QString, finalError);

        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        KestrumPropagator propagator(Account::create(), dir.path(), QStringLiteral("/"), &journal);
        auto item = SyncFileItemPtr::create();
        item->file = QStringLiteral("r.txt");
        item->isRestoration = restoration;
        item->errorString = ownError;
        EndingJob job(&propagator, item);
        MessageCapture capture;
        // The job passes its text in every row, even with Success, so the rows show when it is
        // used and when it is dropped.
        job.finish(SyncFileItem::Status(status), QStringLiteral("job text"));
        QCOMPARE(int(item->status), finalStatus);
        QCOMPARE(item->errorString, finalError);
    }

    // A fatal error is reported before the run is stopped.
    void testFatalErrorOrder()
    {
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        KestrumPropagator propagator(Account::create(), dir.path(), QStringLiteral("/"), &journal);
        auto item = SyncFileItemPtr::create();
        item->file = QStringLiteral("x");
        EndingJob job(&propagator, item);
        QStringList order;
        // The handlers run directly within the emitting call, as everything lives in one thread,
        // so the list holds the true order of the signals.
        connect(&propagator, &KestrumPropagator::itemCompleted, this, [&] { order << "itemCompleted"; });
        connect(&job, &PropagatorJob::finished, this, [&] {
            // The abort state is read at the moment of the signal. Had the run been stopped first,
            // the entry would read "finished after abort" and the comparison would fail.
            order << (propagator.isAborting() ? "finished after abort" : "finished");
        });
        connect(&propagator, &KestrumPropagator::finished, this, [&] { order << "run finished"; });
        MessageCapture capture;
        job.finish(SyncFileItem::FatalError, QStringLiteral("disk gone"));
        // A handler for the end of the run can therefore rely on having heard of the failed item
        // already.
        QCOMPARE(order, QStringList({ "itemCompleted", "finished", "run finished" }));
    }

    void testBlacklistLimitsFromEnvironment_data()
    {
        QTest::addColumn<QByteArray>("min");
        QTest::addColumn<QByteArray>("max");
        QTest::addColumn<qint64>("expectedMin");
        QTest::addColumn<qint64>("expectedMax");

        QTest::newRow("unset") << QByteArray() << QByteArray() << minimum << maximum;
        // The minimum can be raised but not lowered: 10 gives 25, while 100 in the next row is
        // kept.
        QTest::newRow("min 10 is raised to 25") << QByteArray("10") << QByteArray() << minimum << maximum;
        QTest::newRow("min 100") << QByteArray("100") << QByteArray() << qint64(100) << maximum;
        // The prefix selects the base: 0x40 is 4 times 16, or 64, and 0x100 is 256.
        QTest::newRow("hexadecimal") << QByteArray("0x40") << QByteArray("0x100") << qint64(64) << qint64(256);
        // A leading zero means base 8, so 0100 is 64 and not 100.
        QTest::newRow("octal") << QByteArray("0100") << QByteArray() << qint64(64) << maximum;
        // Text that is not a number counts as unset, so both limits keep their defaults.
        QTest::newRow("invalid") << QByteArray("soon") << QByteArray("later") << minimum << maximum;
        // Zero and, in the next row, a negative maximum fall back to the default of 86400.
        QTest::newRow("max 0") << QByteArray() << QByteArray("0") << minimum << maximum;
        QTest::newRow("max negative") << QByteArray() << QByteArray("-5") << minimum << maximum;
        // The maximum may not lie below the minimum, so 50 is raised to 100.
        QTest::newRow("max below min") << QByteArray("100") << QByteArray("50") << qint64(100) << qint64(100);
    }

    void testBlacklistLimitsFromEnvironment()
    {
        QFETCH(QByteArray, min);
        QFETCH(QByteArray, max);
        QFETCH(qint64, expectedMin);
        QFETCH(qint64, expectedMax);

        // The minimum comes first because the maximum is checked against it. Both functions take
        // the text as an argument, so the test does not have to change the process environment.
        const qint64 lower = blacklistMinimumFromEnvironment(min);
        QCOMPARE(lower, expectedMin);
        QCOMPARE(blacklistMaximumFromEnvironment(max, lower), expectedMax);
    }

    void testDefaultSeriesOfIgnoreTimes()
    {
        // Holds only while the environment of the test run does not set other limits.
        QCOMPARE(minimumBlacklistTime(), minimum);
        QCOMPARE(maximumBlacklistTime(), maximum);
        QList<qint64> series;
        // Each result is fed back as the next old duration, starting from none. Code 500 has no
        // special cap, so the value grows fivefold until 78125 times 5, or 390625, is cut to
        // 86400, where it stays.
        qint64 duration = 0;
        for (int i = 0; i < 8; ++i)
            series.append(duration = nextBlacklistDuration(duration, 500, minimum, maximum));
        QCOMPARE(series, QList<qint64>({ 25, 125, 625, 3125, 15625, 78125, 86400, 86400 }));
    }

    void testClassifyError_data()
    {
        QTest::addColumn<int>("networkError");
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("anotherSync");

        // The exception among the transport errors: a dropped connection fails just this item,
        // while refused connections, time-outs, TLS and proxy errors in the rows below are fatal.
        QTest::newRow("remote host closed") << int(QNetworkReply::RemoteHostClosedError) << 0 << int(SyncFileItem::NormalError) << false;
        QTest::newRow("connection refused") << int(QNetworkReply::ConnectionRefusedError) << 0 << int(SyncFileItem::FatalError) << false;
        QTest::newRow("time-out / cancelled") << int(QNetworkReply::OperationCanceledError) << 0 << int(SyncFileItem::FatalError) << false;
        QTest::newRow("TLS") << int(QNetworkReply::SslHandshakeFailedError) << 0 << int(SyncFileItem::FatalError) << false;
        QTest::newRow("proxy (199)") << int(QNetworkReply::UnknownProxyError) << 0 << int(SyncFileItem::FatalError) << false;
        // Fatal although the server answered, unlike the 500 in the last row, which is an ordinary
        // item error.
        QTest::newRow("503") << int(QNetworkReply::ServiceUnavailableError) << 503 << int(SyncFileItem::FatalError) << false;
        // The one row that asks for another sync, reported through the optional third argument.
        QTest::newRow("423") << int(QNetworkReply::UnknownContentError) << 423 << int(SyncFileItem::FileLocked) << true;
        QTest::newRow("412") << int(QNetworkReply::UnknownContentError) << 412 << int(SyncFileItem::SoftError) << false;
        QTest::newRow("404") << int(QNetworkReply::ContentNotFoundError) << 404 << int(SyncFileItem::NormalError) << false;
        QTest::newRow("500") << int(QNetworkReply::InternalServerError) << 500 << int(SyncFileItem::NormalError) << false;
    }

    void testClassifyError()
    {
        QFETCH(int, networkError);
        QFETCH(int, httpCode);
        QFETCH(int, expected);
        QFETCH(bool, anotherSync);

        // Starts as false, so a true value can only have been set by classifyError().
        bool another = false;
        QCOMPARE(int(classifyError(QNetworkReply::NetworkError(networkError), httpCode, &another)), expected);
        QCOMPARE(another, anotherSync);
        // The pointer may be left out; the status must not depend on it.
        QCOMPARE(int(classifyError(QNetworkReply::NetworkError(networkError), httpCode)), expected);
    }
};

// No windows are shown, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestItemCompletion)
#include "testitemcompletion.moc"
