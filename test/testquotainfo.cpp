/*
 * Runs QuotaInfo, the poller for an account's storage quota, against a DevServer and checks its
 * figures and its timing. A fresh AccountState, poller and signal spy are built around each test,
 * while the server and the fake clock live on through the whole run. Tests shape the server's
 * answers with fault rules, switch the connection state by hand and then read the quotaUpdated
 * signals, the server's request log and the interval of the poller's restart timer. Elapsed time
 * is simulated by advancing the clock that the poller was given, not by sleeping.
 */
#include "accountstate.h"
#include "configfile.h"
#include "devserver.h"
#include "networkjobs.h"
#include "quotainfo.h"
#include "wiretest.h"

#include <QtTest>

#include <limits>

using namespace KZM;
using namespace KZM::Test;
using namespace std::chrono_literals;

namespace {

// The returned function captures this object and reads now at call time, so a later change of now
// is seen at once. The FakeClock must therefore stay in place and outlive whatever holds the
// function.
struct FakeClock
{
    std::chrono::milliseconds now = 1000000ms;
    SteadyClock clock()
    {
        return [this] { return now; };
    }
};

// A null string leaves its property out of the answer altogether, which is how the "missing" rows
// are made. The values go in as raw text, so they need not be numbers.
QString multistatus(const QString &available, const QString &used)
{
    QString props;
    if (!available.isNull())
        props += QStringLiteral("<d:quota-available-bytes>%1</d:quota-available-bytes>").arg(available);
    if (!used.isNull())
        props += QStringLiteral("<d:quota-used-bytes>%1</d:quota-used-bytes>").arg(used);
    return QStringLiteral("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
                          "<d:href>/remote.php/webdav/</d:href><d:propstat><d:prop>%1</d:prop>"
                          "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>")
        .arg(props);
}

// Calls the slot by its name, as if a connection check had just ended. State and caller share a
// thread, so the call is direct and the new state holds on return. The type name in Q_ARG has to
// match the slot's signature as text, or the call does not happen.
void setConnected(AccountState *state, bool connected)
{
    QMetaObject::invokeMethod(state, "slotConnectionValidatorResult",
        Q_ARG(KZM::ConnectionValidator::Status, connected ? ConnectionValidator::Connected : ConnectionValidator::Timeout),
        Q_ARG(QStringList, QStringList()));
}

} // namespace

class TestQuotaInfo : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    std::unique_ptr<DevServer> _server;
    FakeClock _clock;
    AccountStatePtr _state;
    std::unique_ptr<QuotaInfo> _quota;
    std::unique_ptr<QSignalSpy> _updates;

    // Looked up by object name, so renaming the timer in QuotaInfo makes this return null.
    QTimer *restartTimer() const { return _quota->findChild<QTimer *>(QStringLiteral("quotaRestartTimer")); }

    int propfinds()
    {
        // The log is cleared in init(), so the count covers the current test only.
        int n = 0;
        for (const QJsonValue &entry : _server->requestLog())
            n += loggedMethod(entry) == QLatin1String("PROPFIND");
        return n;
    }

    // Activates the poller on the connected account and waits for its first answer.
    bool firstAnswer()
    {
        _quota->setActive(true);
        // wait() only notices signals that arrive while it runs; the count covers one already
        // emitted during setActive().
        return _updates->wait(30000) || _updates->count() == 1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        DevServer::Options options;
        _server = std::make_unique<DevServer>(options);
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
        _state = AccountStatePtr(new AccountState(serverAccount(*_server)));
        // Connected before the poller exists, so the poller sees no state change and stays idle
        // until a test activates it.
        setConnected(_state.data(), true);
        QVERIFY(_state->isConnected());
        _quota = std::make_unique<QuotaInfo>(_state.data(), nullptr, _clock.clock());
        _updates = std::make_unique<QSignalSpy>(_quota.get(), &QuotaInfo::quotaUpdated);
    }

    void cleanup()
    {
        // Users go before what they use: the spy watches the poller, and the poller was given a
        // plain pointer to the state.
        _updates.reset();
        _quota.reset();
        _state.reset();
    }

    // The total is available plus used, with fractions cut first: 10.7 and 20 give 10 + 20 = 30. A
    // negative available becomes the total as it is, without used being added.
    void testFigures_data()
    {
        QTest::addColumn<QString>("available");
        QTest::addColumn<QString>("used");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("usedBytes");
        QTest::newRow("fractions are cut") << "10.7" << "20" << qint64(30) << qint64(20);
        QTest::newRow("a negative available is passed on") << "-3" << "500" << qint64(-3) << qint64(500);
        QTest::newRow("unlimited") << "-2" << "0" << qint64(-2) << qint64(0);
        QTest::newRow("large") << "5000000000000" << "7000000000" << qint64(5007000000000) << qint64(7000000000);
        QTest::newRow("missing available counts 0") << QString() << "20" << qint64(20) << qint64(20);
        QTest::newRow("missing used counts 0") << "40" << QString() << qint64(40) << qint64(0);
        // Whatever the server sends, the figures stay numbers in range.
        const qint64 max = std::numeric_limits<qint64>::max();
        const qint64 min = std::numeric_limits<qint64>::min();
        QTest::newRow("no number counts 0") << "lots" << "nan" << qint64(0) << qint64(0);
        QTest::newRow("infinite counts 0") << "inf" << "-inf" << qint64(0) << qint64(0);
        QTest::newRow("too large available") << "1e300" << "20" << max << qint64(20);
        QTest::newRow("too large used") << "10" << "1e30" << max << max;
        // Both values fit into a qint64, whose maximum is about 9.22e18, but their sum of 1.8e19
        // does not, so the total stops at the maximum.
        QTest::newRow("sum too large") << "9000000000000000000" << "9000000000000000000" << max
                                       << qint64(9000000000000000000);
        // Limited to the minimum and still negative, so it is passed on without adding the 20.
        QTest::newRow("too small available") << "-1e300" << "20" << min << qint64(20);
    }

    void testFigures()
    {
        QFETCH(QString, available);
        QFETCH(QString, used);
        QFETCH(qint64, total);
        QFETCH(qint64, usedBytes);
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/*"), 207,
                    { { "Content-Type", "application/xml; charset=utf-8" } }, multistatus(available, used)))
            > 0);
        QVERIFY(firstAnswer());
        QCOMPARE(_updates->first().at(0).toLongLong(), total);
        QCOMPARE(_updates->first().at(1).toLongLong(), usedBytes);
        QCOMPARE(_quota->lastQuotaTotalBytes(), total);
        QVERIFY(restartTimer()->isActive());
        QCOMPARE(restartTimer()->interval(), 30000);
    }

    void testQuotaOfTheServer()
    {
        QVERIFY(_server->addUser(QStringLiteral("quota-user"), QStringLiteral("pw")));
        QVERIFY(!_server->control("POST", QStringLiteral("users"),
                             QJsonDocument(QJsonObject{ { "name", "quota-user" }, { "password", "pw" }, { "quota", 1000 } }))
                     .isNull());
        QVERIFY(_server->writeUserFile(QStringLiteral("quota-user"), QStringLiteral("a.bin"), QByteArray(100, 'x')));
        AccountPtr account = Account::create();
        account->setUrl(_server->url());
        account->setCredentials(new PlainHttpCredentials(QStringLiteral("quota-user"), QStringLiteral("pw")));
        AccountStatePtr state(new AccountState(account));
        setConnected(state.data(), true);
        QuotaInfo quota(state.data(), nullptr, _clock.clock());
        QSignalSpy updates(&quota, &QuotaInfo::quotaUpdated);
        quota.setActive(true);
        QVERIFY(updates.wait(30000));
        // The user's whole quota, not what is left of it: 100 of the 1000 bytes are taken by
        // a.bin.
        QCOMPARE(updates.first().at(0).toLongLong(), qint64(1000));
        QCOMPARE(updates.first().at(1).toLongLong(), qint64(100));
        // The request asks for the two quota properties of the root.
        const QJsonValue entry = _server->requestLog().last();
        QCOMPARE(loggedMethod(entry), QStringLiteral("PROPFIND"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("Depth")), QStringLiteral("0"));
    }

    void testNothingWhileInactiveOrNotConnected()
    {
        setConnected(_state.data(), true);
        QVERIFY(!restartTimer()->isActive());
        QCOMPARE(propfinds(), 0);

        // The opposite case: active but not connected. Even a direct call of the slot sends
        // nothing.
        setConnected(_state.data(), false);
        _quota->setActive(true);
        _quota->slotCheckQuota();
        QCOMPARE(propfinds(), 0);
        QVERIFY(!restartTimer()->isActive());
    }

    void testActivationWithinTheInterval()
    {
        QVERIFY(firstAnswer());
        QCOMPARE(propfinds(), 1);
        _quota->setActive(false);
        QVERIFY(!restartTimer()->isActive());

        // Shown again 10 s later: the next query in 20 s, none now.
        _clock.now += 10000ms;
        _quota->setActive(true);
        QVERIFY(restartTimer()->isActive());
        // 30000 ms between queries less the 10000 ms that have passed on the fake clock.
        QCOMPARE(restartTimer()->interval(), 20000);
        QCOMPARE(propfinds(), 1);

        // The timer runs out: a query.
        QVERIFY(QMetaObject::invokeMethod(_quota.get(), "slotCheckQuota"));
        // The slot was called by hand because the QTimer runs on real time and does not follow
        // _clock. The query goes out although only 10 s of fake time have passed.
        QVERIFY(_updates->wait(30000));
        QCOMPARE(propfinds(), 2);
    }

    void testStateChanges()
    {
        QVERIFY(firstAnswer());
        setConnected(_state.data(), false);
        QVERIFY(!restartTimer()->isActive());

        // Back to connected after 30 s: at once.
        _clock.now += 30000ms;
        // The full interval has passed, 30000 - 30000 = 0, so nothing is left to wait for.
        setConnected(_state.data(), true);
        QVERIFY(_updates->wait(30000));
        QCOMPARE(propfinds(), 2);

        // Signed out: credentials gone, nothing more.
        _state->signOutByUi();
        QVERIFY(!restartTimer()->isActive());
    }

    void testFailureRetriesSooner()
    {
        QVERIFY(firstAnswer());
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/*"), 500)) > 0);
        QVERIFY(QMetaObject::invokeMethod(_quota.get(), "slotCheckQuota"));
        // A failure emits no quotaUpdated to wait for. The interval was 30000 after the first
        // answer, so its change to 5000 shows that the failure has been handled.
        QTRY_COMPARE_WITH_TIMEOUT(restartTimer()->interval(), 5000, 30000);
        QVERIFY(restartTimer()->isActive());
        QCOMPARE(_quota->lastQuotaTotalBytes(), qint64(0));
        QCOMPARE(_quota->lastQuotaUsedBytes(), qint64(0));
        QCOMPARE(_updates->count(), 1);
    }

    void testUnusableAnswerStopsUntilTheNextChange()
    {
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/*"), 207, {}, QStringLiteral("<not xml"))) > 0);
        _quota->setActive(true);
        QTRY_COMPARE_WITH_TIMEOUT(propfinds(), 1, 30000);
        // Once the job is gone its answer has been dealt with. Checked earlier, the timer could be
        // idle just because the query was still running.
        QTRY_VERIFY(_quota->findChildren<PropfindJob *>().isEmpty());
        QVERIFY(!restartTimer()->isActive());
        QCOMPARE(_updates->count(), 0);
    }

    void testSecondQueryDropsTheFirst()
    {
        // Holds back one answer by 500 ms, so the first query is still open when the second
        // starts.
        QVERIFY(_server->addFault({ { "path", "/remote.php/*" }, { "delay_ms", 500 }, { "times", 1 } }) > 0);
        _quota->setActive(true);
        auto jobs = _quota->findChildren<PropfindJob *>();
        QCOMPARE(jobs.size(), 1);
        QPointer<PropfindJob> first = jobs.first();
        _quota->slotCheckQuota();
        QVERIFY(first); // scheduled, not yet gone
        QVERIFY(_updates->wait(30000));
        QVERIFY(!first);
        // One update for two queries: the dropped job reported nothing.
        QCOMPARE(_updates->count(), 1);
    }
};

QTEST_MAIN(TestQuotaInfo)
#include "testquotainfo.moc"
