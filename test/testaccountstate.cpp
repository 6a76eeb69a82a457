/*
 * Runs accounts against a local dev server and pins how AccountState turns check results,
 * credential failures and outages into states, signals and requests. Tests drive it in two ways:
 * real checks through checkConnectivity(), where the server's request log shows what was sent, and
 * results handed straight to its result slot through invokeResult(). Faults on the server delay or
 * flood answers so that a check hangs at a chosen point. Time inside the state comes from a fake
 * clock, while network waits use real time. Server, clock and account counter are shared by the
 * tests, and init() clears the server's faults and log before each one.
 */
#include "accountstate.h"
#include "configfile.h"
#include "devserver.h"
#include "e2etest.h"
#include "messagecapture.h"
#include "wiretest.h"

#include <QNetworkAccessManager>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;
using namespace std::chrono_literals;

namespace {

// Moves only when a test says so.
struct FakeClock
{
    // The start value has no role of its own in these tests: they advance the clock and compare
    // differences.
    std::chrono::milliseconds now = 5000000ms;
    SteadyClock clock()
    {
        // The callable keeps a pointer to this object, so a later change of now is seen by states
        // that already hold the clock. The FakeClock must therefore stay in place and outlive
        // every state built with it.
        return [this] { return now; };
    }
};

// Password credentials whose question to the user the test answers (or leaves open).
class AnsweringCredentials : public HttpCredentials
{
    Q_OBJECT
public:
    // Cancel ends the question at once without making the credentials ready. Never leaves it open
    // until answerWith() is called, which lets a test look at the state while the user is being
    // asked.
    enum class Answer { Cancel, Never };
    using HttpCredentials::HttpCredentials;

    void askFromUser() override
    {
        // Counted before asked() goes out, because directly connected receivers run inside the
        // emit and may already lead back to the test's checks.
        ++asks;
        if (answer == Answer::Cancel)
            emit asked();
    }
    // Gives password credentials a refresh token after construction, so a test can first connect
    // with the password and then take the refresh path.
    void setRefreshToken(const QString &token) { refreshToken = token; }
    /** The user answers an open question with @p password. */
    void answerWith(const QString &password)
    {
        // Password and ready flag are set before the signal: a directly connected receiver looks
        // at the credentials during the emit and must find them usable.
        _password = password;
        _ready = true;
        emit asked();
    }

    Answer answer = Answer::Never;
    int asks = 0;
};

// Fetching from the keychain waits for the test to let it end.
class HeldFetchCredentials : public AnsweringCredentials
{
    Q_OBJECT
public:
    using AnsweringCredentials::AnsweringCredentials;
    void fetchFromKeychain() override
    {
        // Marks the fetch as done when it starts, while fetched() is held back until
        // finishFetch(). The test can thus observe the time in between.
        _wasFetched = true;
        ++fetches;
    }
    void finishFetch() { emit fetched(); }
    int fetches = 0;
};

// Counts the threads of this process, the main one included: Linux shows one directory per thread
// under /proc/self/task. Where that directory does not exist the list is empty and the result is
// 0.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Reduces the server's request log to "METHOD path" in log order. The query is cut off at the
// first question mark, so a GET of /a?b=1 becomes "GET /a" and tests need not know the parameters.
// The log is read anew on each call, which lets the QTRY macros poll it.
QStringList loggedPaths(DevServer &server)
{
    QStringList paths;
    const QJsonArray log = server.requestLog();
    for (const QJsonValue &entry : log)
        paths << loggedMethod(entry) + QLatin1Char(' ') + loggedPath(entry).section(QLatin1Char('?'), 0, 0);
    return paths;
}

} // namespace

class TestAccountState : public QObject
{
    Q_OBJECT

private:
    // Holds the configuration directory set in initTestCase(). Members are destroyed in reverse
    // order, so the server goes before this directory is removed.
    QTemporaryDir _tmp;
    std::unique_ptr<DevServer> _server;
    // Not reset between tests: each test has to work with time differences, not absolute values.
    FakeClock _clock;
    // Grows with each account and also numbers the refresh tokens, so neither repeats within a
    // run.
    int _accounts = 0;

    // An account of the dev server with @p creds (owned by the account), its own id.
    AccountPtr newAccount(AbstractCredentials *creds)
    {
        AccountPtr account = Account::create();
        // Process id and counter make the id unique: process 4711 gives its third account
        // "st4711-3". The id is part of the keychain key, so entries of other tests or of a
        // parallel run are not picked up.
        account->setId(QStringLiteral("st%1-%2").arg(QCoreApplication::applicationPid()).arg(++_accounts));
        account->setUrl(_server->url());
        account->setSettingsMap({ { QStringLiteral("http_user"), _server->user() } });
        account->setCredentials(creds);
        return account;
    }

    // Credentials that already hold the dev server's user and password, so a check goes on to the
    // network without a held fetch or a question. Handed to newAccount(), the object belongs to
    // the account; a test may use its raw pointer only while the account lives.
    AnsweringCredentials *readyCreds()
    {
        return new AnsweringCredentials(_server->user(), _server->password());
    }

    // A state that has run a full check against the dev server and is connected.
    AccountStatePtr connectedState(AbstractCredentials *creds = nullptr)
    {
        // Without credentials from the caller, ready ones are made. A failed wait yields a null
        // pointer, since QVERIFY cannot be used in a function that returns a value; callers must
        // test the result before using it.
        AccountStatePtr state(new AccountState(newAccount(creds ? creds : readyCreds()), _clock.clock()));
        state->checkConnectivity();
        if (!QTest::qWaitFor([&] { return state->isConnected(); }, 30000))
            return AccountStatePtr();
        // The configuration request may outlive the check; it must not reach the test's request log.
        if (!QTest::qWaitFor([&] { return loggedPaths(*_server).contains(QStringLiteral("GET /ocs/v1.php/config")); }, 30000))
            return AccountStatePtr();
        return state;
    }

    // Calls the result slot by name, with the type spelled out in full as the meta-object system
    // needs it. State and test live in the same thread, so the slot runs before this returns and
    // the new state can be compared at once. A failing QVERIFY leaves this helper but not the
    // calling test.
    void invokeResult(AccountState *state, ConnectionValidator::Status status, const QStringList &errors = {})
    {
        QVERIFY(QMetaObject::invokeMethod(state, "slotConnectionValidatorResult",
            Q_ARG(KZM::ConnectionValidator::Status, status), Q_ARG(QStringList, errors)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Points the configuration at the temporary directory before any account exists, so the
        // run neither reads nor changes the user's own settings.
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    // Qt Test runs this before each test function and each data row. A failed QVERIFY leaves a
    // test early and skips its closing clearFaults(), so a delay could otherwise leak into the
    // next test.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    void testFreshState()
    {
        AccountState state(newAccount(readyCreds()), _clock.clock());
        QCOMPARE(state.state(), AccountState::Disconnected);
        QCOMPARE(state.connectionStatus(), ConnectionValidator::Undefined);
        QVERIFY(state.connectionErrors().isEmpty());
        QCOMPARE(state.notificationsEtagResponseHeader(), QByteArray("*"));
        QCOMPARE(state.navigationAppsEtagResponseHeader(), QByteArray());
        // The delay is pinned as a range, at least one and less than five minutes. Tests that need
        // the exact value ask the state for it.
        QVERIFY(state.maintenanceDelay() >= 60000ms && state.maintenanceDelay() < 300000ms);
        // Gives anything the constructor might have queued a chance to run before the log is
        // checked: creating a state must not start a check by itself.
        QCoreApplication::processEvents();
        QVERIFY(_server->requestLog().isEmpty());

        state.setNavigationAppsEtagResponseHeader("\"nav\"");
        state.setNotificationsEtagResponseHeader("\"n1\"");
        QCOMPARE(state.navigationAppsEtagResponseHeader(), QByteArray("\"nav\""));
        QCOMPARE(state.notificationsEtagResponseHeader(), QByteArray("\"n1\""));
    }

    // The plain numbers pin the enum values along with the texts: reordering the states breaks
    // these rows. 8 lies past the last known state and must give the fallback text.
    void testStateStrings_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Signed out";
        QTest::newRow("1") << 1 << "Disconnected";
        QTest::newRow("2") << 2 << "Connected";
        QTest::newRow("3") << 3 << "Service unavailable";
        QTest::newRow("4") << 4 << "Maintenance mode";
        QTest::newRow("5") << 5 << "Network error";
        QTest::newRow("6") << 6 << "Configuration error";
        QTest::newRow("7") << 7 << "Asking Credentials";
        QTest::newRow("8 is unknown") << 8 << "Unknown account state";
    }

    void testStateStrings()
    {
        QFETCH(int, state);
        QFETCH(QString, text);
        QCOMPARE(AccountState::stateString(AccountState::State(state)), text);
    }

    // The first check starts with the credentials: as long as fetched() has not come, no request
    // goes out and a repeated check does not begin a second fetch.
    void testFirstCheckOnlyFetchesCredentials()
    {
        auto creds = new HeldFetchCredentials(_server->user(), _server->password());
        AccountStatePtr state(new AccountState(newAccount(creds), _clock.clock()));
        state->checkConnectivity();
        QCOMPARE(creds->fetches, 1);
        // While the fetch runs, further checks are not started.
        state->checkConnectivity();
        QCOMPARE(creds->fetches, 1);
        QVERIFY(_server->requestLog().isEmpty());

        // The end of the fetch alone continues the check; checkConnectivity() is not called again.
        creds->finishFetch();
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 30000);
        QCOMPARE(loggedPaths(*_server).value(0), QStringLiteral("GET /status.php"));
    }

    void testFetchFromRealKeychainThenConnect()
    {
        // The password the credentials stored earlier is read back by the first check.
        auto stored = new AnsweringCredentials(_server->user(), _server->password());
        // Keeps the first account alive to the end of the test: it owns the credentials behind
        // stored, which are used again in the last line.
        AccountPtr first = newAccount(stored);
        stored->persist();
        // Built without user and password, so a successful connection has to come from the
        // keychain.
        auto creds = new AnsweringCredentials;
        AccountPtr account = Account::create();
        // Same id, URL and user as the first account, because the keychain key is made of these
        // three. A different id would look up another entry.
        account->setId(first->id());
        account->setUrl(_server->url());
        account->setSettingsMap({ { QStringLiteral("http_user"), _server->user() } });
        account->setCredentials(creds);
        // The write is asynchronous; wait until the entry can be read.
        const QString key = AbstractCredentials::keychainKey(account->url().toString(), _server->user(), account->id());
        QTRY_VERIFY_WITH_TIMEOUT(!readKeychain(key).isNull(), 30000);

        AccountStatePtr state(new AccountState(account, _clock.clock()));
        QSignalSpy changes(state.data(), &AccountState::stateChanged);
        state->checkConnectivity();
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 30000);
        QVERIFY(creds->ready());
        QCOMPARE(creds->asks, 0);
        // The state goes from Disconnected to Connected in one step: waiting for the keychain is
        // not announced as a state change.
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.first().first().toInt(), int(AccountState::Connected));

        stored->forgetSensitiveData();
    }

    void testFullCheckOfDisconnectedAccount()
    {
        auto creds = readyCreds();
        AccountPtr account = newAccount(creds);
        AccountStatePtr state(new AccountState(account, _clock.clock()));
        QSignalSpy connectedChanges(state.data(), &AccountState::isConnectedChanged);
        QNetworkAccessManager *before = account->networkAccessManager();
        QSslConfiguration custom;
        // A protocol set on purpose makes the reset visible: after the check starts, the account
        // must report the default configuration's protocol again.
        custom.setProtocol(QSsl::TlsV1_2);
        account->setSslConfiguration(custom);

        state->checkConnectivity();
        // A fresh access manager and TLS configuration for a check from scratch.
        QVERIFY(account->networkAccessManager() != before);
        QCOMPARE(account->getOrCreateSslConfig().protocol(), QSslConfiguration::defaultConfiguration().protocol());

        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 30000);
        QCOMPARE(connectedChanges.count(), 1);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Connected);
        // Only the first two places are fixed: the status probe, then the PROPFIND that tries the
        // credentials. The later requests are looked for anywhere in the log, and either of the
        // two avatar addresses will do.
        const QStringList paths = loggedPaths(*_server);
        QCOMPARE(paths.value(0), QStringLiteral("GET /status.php"));
        QVERIFY2(paths.value(1).startsWith(QStringLiteral("PROPFIND /remote.php/")), qPrintable(paths.join(", ")));
        QVERIFY(paths.contains(QStringLiteral("GET /ocs/v1.php/cloud/capabilities")));
        QVERIFY(paths.contains(QStringLiteral("GET /ocs/v1.php/cloud/user")));
        QVERIFY(paths.contains(QStringLiteral("GET /remote.php/dav/avatars/alice/128.png"))
            || paths.contains(QStringLiteral("GET /index.php/avatar/alice/128")));
        // No further wait here: the user id and the avatar must be in place by the time the state
        // reports Connected.
        QCOMPARE(account->davUser(), _server->user());
        QVERIFY(!account->avatar().isNull());
    }

    // The rows sit on both sides of the limit. With the tag set at 5000000, a check at 5594999
    // sends nothing, as a recent ETag answer already proved the connection, while one at 5595000
    // sends a PROPFIND.
    void testCheckOfConnectedAccount_data()
    {
        QTest::addColumn<bool>("tagETag");
        QTest::addColumn<qint64>("sinceETagMs");
        QTest::addColumn<bool>("expectPropfind");

        QTest::newRow("ETag one second ago: no request") << true << qint64(1000) << false;
        QTest::newRow("ETag just under the poll interval: no request") << true << qint64(594999) << false;
        QTest::newRow("ETag a poll interval ago: PROPFIND only") << true << qint64(595000) << true;
        QTest::newRow("no ETag yet: PROPFIND only") << false << qint64(0) << true;
    }

    void testCheckOfConnectedAccount()
    {
        QFETCH(bool, tagETag);
        QFETCH(qint64, sinceETagMs);
        QFETCH(bool, expectPropfind);

        AccountStatePtr state = connectedState();
        QVERIFY(state);
        QVERIFY(_server->clearRequestLog());
        if (tagETag)
            state->tagLastSuccessfullETagRequest();
        // Advanced after tagging, so the age of the ETag answer is exactly sinceETagMs.
        _clock.now += std::chrono::milliseconds(sinceETagMs);

        QSignalSpy changes(state.data(), &AccountState::stateChanged);
        QNetworkAccessManager *before = state->account()->networkAccessManager();
        state->checkConnectivity();
        // Unlike the check of a disconnected account, this one must keep the access manager, which
        // other requests of the connected account may be using.
        QCOMPARE(state->account()->networkAccessManager(), before);
        if (expectPropfind) {
            QTRY_COMPARE_WITH_TIMEOUT(loggedPaths(*_server).size(), 1, 30000);
            QVERIFY(loggedPaths(*_server).first().startsWith(QStringLiteral("PROPFIND ")));
        } else {
            QVERIFY(_server->requestLog().isEmpty());
        }
        // Staying connected announces nothing.
        QVERIFY(state->isConnected());
        QCOMPARE(changes.count(), 0);
    }

    // Statuses and states travel as int so that the last row can pass 11, a number without a
    // status of its own. It must leave the state at Disconnected but still be stored with its
    // errors.
    void testResultMapping_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expectedState");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<bool>("keepsErrors");
        QTest::addColumn<int>("asks");

        using V = ConnectionValidator;
        using S = AccountState;
        QTest::newRow("Undefined") << int(V::Undefined) << int(S::Disconnected) << int(V::Undefined) << true << 0;
        QTest::newRow("Connected") << int(V::Connected) << int(S::Connected) << int(V::Connected) << true << 0;
        QTest::newRow("NotConfigured") << int(V::NotConfigured) << int(S::Disconnected) << int(V::NotConfigured) << true << 0;
        QTest::newRow("ServerVersionMismatch")
            << int(V::ServerVersionMismatch) << int(S::ConfigurationError) << int(V::ServerVersionMismatch) << true << 0;
        // Missing and wrong credentials both lead to one question. Its answer stays open by
        // default, so the state rests in AskingCredentials long enough to be compared.
        QTest::newRow("CredentialsNotReady")
            << int(V::CredentialsNotReady) << int(S::AskingCredentials) << int(V::CredentialsNotReady) << true << 1;
        QTest::newRow("CredentialsWrong")
            << int(V::CredentialsWrong) << int(S::AskingCredentials) << int(V::CredentialsWrong) << true << 1;
        QTest::newRow("SslError signs out and keeps why") << int(V::SslError) << int(S::SignedOut) << int(V::SslError) << true << 0;
        QTest::newRow("StatusNotFound") << int(V::StatusNotFound) << int(S::NetworkError) << int(V::StatusNotFound) << true << 0;
        QTest::newRow("ServiceUnavailable")
            << int(V::ServiceUnavailable) << int(S::ServiceUnavailable) << int(V::ServiceUnavailable) << true << 0;
        QTest::newRow("MaintenanceMode") << int(V::MaintenanceMode) << int(S::MaintenanceMode) << int(V::MaintenanceMode) << true << 0;
        QTest::newRow("Timeout") << int(V::Timeout) << int(S::NetworkError) << int(V::Timeout) << true << 0;
        QTest::newRow("unknown value changes only status and errors") << 11 << int(S::Disconnected) << 11 << true << 0;
    }

    void testResultMapping()
    {
        QFETCH(int, status);
        QFETCH(int, expectedState);
        QFETCH(int, expectedStatus);
        QFETCH(bool, keepsErrors);
        QFETCH(int, asks);

        // Checks started by the result itself hang after the status probe, so that nothing else changes the
        // state meanwhile.
        QVERIFY(_server->addFault({ { "path", "/remote.php/*" }, { "delay_ms", 60000 } }) > 0);
        auto creds = readyCreds();
        AccountStatePtr state(new AccountState(newAccount(creds), _clock.clock()));
        const QStringList errors{ QStringLiteral("first"), QStringLiteral("second") };
        invokeResult(state.data(), ConnectionValidator::Status(status), errors);

        // Compared without returning to the event loop: the slot has set the state by the time
        // invokeResult() returns.
        QCOMPARE(int(state->state()), expectedState);
        QCOMPARE(int(state->connectionStatus()), expectedStatus);
        QCOMPARE(state->connectionErrors(), keepsErrors ? errors : QStringList());
        QCOMPARE(creds->asks, asks);
        if (status == ConnectionValidator::ServiceUnavailable) {
            // A new check starts at once.
            QTRY_COMPARE_WITH_TIMEOUT(loggedPaths(*_server).value(0), QStringLiteral("GET /status.php"), 30000);
        }
        QVERIFY(_server->clearFaults());
    }

    // After signing out, a late result must change nothing at all: state, status and errors stay
    // as they were, and a single warning tells of it. Otherwise a check still under way could
    // reconnect an account the user has just left.
    void testResultsIgnoredWhenSignedOut()
    {
        auto creds = readyCreds();
        AccountStatePtr state(new AccountState(newAccount(creds), _clock.clock()));
        state->signOutByUi();
        QVERIFY(!creds->ready());
        QVERIFY(state->isSignedOut());
        // Starts after the sign-out, so the count below covers the ignored result alone.
        MessageCapture capture;
        invokeResult(state.data(), ConnectionValidator::Connected, { QStringLiteral("x") });
        QVERIFY(state->isSignedOut());
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Undefined);
        QVERIFY(state->connectionErrors().isEmpty());
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.account.state"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().startsWith(QStringLiteral("Signed out, ignoring")));
    }

    // Both kinds of outage must share the same waiting rule before a Connected result is believed.
    void testOutageBackOff_data()
    {
        QTest::addColumn<int>("outage");
        QTest::newRow("service unavailable") << int(ConnectionValidator::ServiceUnavailable);
        QTest::newRow("maintenance") << int(ConnectionValidator::MaintenanceMode);
    }

    void testOutageBackOff()
    {
        QFETCH(int, outage);
        // Holds every answer back, so a check started by the outage cannot report a result of its
        // own between the invoked ones.
        QVERIFY(_server->addFault({ { "path", "*" }, { "delay_ms", 60000 } }) > 0);
        AccountStatePtr state(new AccountState(newAccount(readyCreds()), _clock.clock()));
        const auto delay = state->maintenanceDelay();
        invokeResult(state.data(), ConnectionValidator::Status(outage));
        const auto outageState = state->state();
        QVERIFY(outageState == AccountState::ServiceUnavailable || outageState == AccountState::MaintenanceMode);

        MessageCapture capture;
        // The first good result after an outage is not taken: the state stays and the old status
        // is kept too.
        invokeResult(state.data(), ConnectionValidator::Connected);
        QCOMPARE(state->state(), outageState);
        QCOMPARE(int(state->connectionStatus()), outage);

        // One millisecond short of the delay still refuses. With a delay of 60000 the log says
        // that only 59999 ms have passed, and the next millisecond lets the result through.
        _clock.now += delay - 1ms;
        invokeResult(state.data(), ConnectionValidator::Connected);
        QCOMPARE(state->state(), outageState);

        // One line for each refused result: the first names the whole delay, the second the time
        // gone by. The capture began after the outage itself, so its messages are not counted.
        const QStringList lines = capture.texts(QtInfoMsg, QStringLiteral("corbelle.gui.account.state"));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QStringLiteral("AccountState reconnection: delaying for %1 ms").arg(delay.count()));
        QCOMPARE(lines.at(1), QStringLiteral("AccountState reconnection: only %1 ms have passed").arg((delay - 1ms).count()));

        _clock.now += 1ms;
        QSignalSpy connectedChanges(state.data(), &AccountState::isConnectedChanged);
        invokeResult(state.data(), ConnectionValidator::Connected);
        QCOMPARE(state->state(), AccountState::Connected);
        QCOMPARE(connectedChanges.count(), 1);
        QVERIFY(_server->clearFaults());
    }

    void testRecheckScheduledAfterOutage()
    {
        QVERIFY(_server->addFault({ { "path", "*" }, { "delay_ms", 60000 } }) > 0);
        AccountStatePtr state(new AccountState(newAccount(readyCreds()), _clock.clock()));
        invokeResult(state.data(), ConnectionValidator::MaintenanceMode);
        // Found by its object name, which is thus part of what this test relies on.
        auto timer = state->findChild<QTimer *>(QStringLiteral("reconnectTimer"));
        QVERIFY(timer);
        // The outage alone does not arm the timer; the first refused Connected result does.
        QVERIFY(!timer->isActive());
        invokeResult(state.data(), ConnectionValidator::Connected);
        QVERIFY(timer->isActive());
        QVERIFY(timer->isSingleShot());
        // The extra 100 ms put the recheck safely past the delay, for instance at 60100 ms for a
        // delay of 60000, so its result is not refused for coming a moment early. The timer runs
        // in real time, so the test looks at its settings and does not wait for it.
        QCOMPARE(std::chrono::milliseconds(timer->interval()), state->maintenanceDelay() + 100ms);
        QVERIFY(_server->clearFaults());
    }

    // Each result emits stateChanged, even when the state is the same, so that new errors reach
    // the listeners. isConnectedChanged follows only a switch into or out of Connected. Timeout
    // and StatusNotFound both map to NetworkError, which gives two of the first signal and none of
    // the second.
    void testSameStateEmitsOnlyStateChanged()
    {
        QVERIFY(_server->addFault({ { "path", "*" }, { "delay_ms", 60000 } }) > 0);
        AccountStatePtr state(new AccountState(newAccount(readyCreds()), _clock.clock()));
        QSignalSpy changes(state.data(), &AccountState::stateChanged);
        QSignalSpy connectedChanges(state.data(), &AccountState::isConnectedChanged);

        invokeResult(state.data(), ConnectionValidator::Timeout, { QStringLiteral("a") });
        invokeResult(state.data(), ConnectionValidator::StatusNotFound, { QStringLiteral("b") });
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes.at(1).first().toInt(), int(AccountState::NetworkError));
        QCOMPARE(connectedChanges.count(), 0);
        // The errors of the newer result replace the earlier ones instead of being added to them.
        QCOMPARE(state->connectionErrors(), QStringList{ QStringLiteral("b") });

        // From a plain network error the Connected result counts at once; the waiting time belongs
        // to outages.
        invokeResult(state.data(), ConnectionValidator::Connected);
        QCOMPARE(connectedChanges.count(), 1);
        invokeResult(state.data(), ConnectionValidator::Timeout);
        QCOMPARE(connectedChanges.count(), 2);
        QVERIFY(_server->clearFaults());
    }

    void testSignIn()
    {
        AccountStatePtr state = connectedState();
        QVERIFY(state);
        QSignalSpy changes(state.data(), &AccountState::stateChanged);
        // Signing in while not signed out is a no-op and must not disturb a working connection.
        state->signIn();
        QCOMPARE(changes.count(), 0);

        state->signOutByUi();
        QVERIFY(state->isSignedOut());
        QVERIFY(_server->clearRequestLog());
        changes.clear();
        // Asking for the password again is left open, so the state settles in AskingCredentials.
        state->signIn();
        // value() gives an empty default if no signal came. That reads as 0, the number of
        // SignedOut, so the comparison fails cleanly instead of reading past the end.
        QCOMPARE(changes.value(0).value(0).toInt(), int(AccountState::Disconnected));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::AskingCredentials, 30000);
        QCOMPARE(loggedPaths(*_server).value(0), QStringLiteral("GET /status.php"));
    }

    void testFreshConnectionAttempt()
    {
        AccountStatePtr state = connectedState();
        QVERIFY(state);
        QVERIFY(_server->clearRequestLog());
        // With a fresh ETag an ordinary check of a connected account would send nothing. The
        // attempt must therefore drop to Disconnected first, which forces the full check beginning
        // with the status probe.
        state->tagLastSuccessfullETagRequest();
        QSignalSpy changes(state.data(), &AccountState::stateChanged);
        state->freshConnectionAttempt();
        QCOMPARE(changes.value(0).value(0).toInt(), int(AccountState::Disconnected));
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 30000);
        QCOMPARE(loggedPaths(*_server).value(0), QStringLiteral("GET /status.php"));
    }

    void testFreshAttemptRightAfterAResult()
    {
        AccountStatePtr state(new AccountState(newAccount(readyCreds()), _clock.clock()));
        // The proxy settings can change in the same turn of the event loop in which a check reported.
        int attempts = 0;
        // The queued slot runs after the emitting code has returned, while the finished check may
        // still await deletion. The first connection counts to 1 and starts the fresh attempt; the
        // drop to Disconnected is not counted, since isConnected() is tested first; the second
        // connection counts to 2 and starts nothing more.
        connect(state.data(), &AccountState::isConnectedChanged, this, [&] {
            if (state->isConnected() && attempts++ == 0)
                state->freshConnectionAttempt();
        }, Qt::QueuedConnection);
        MessageCapture capture;
        state->checkConnectivity();
        QTRY_VERIFY_WITH_TIMEOUT(attempts == 2, 30000);
        QVERIFY(state->isConnected());
        // A finished check must not be taken for a running one; the fresh attempt would then be
        // refused with this warning.
        QVERIFY(!capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.account.state"))
                     .join(QLatin1Char('\n'))
                     .contains(QStringLiteral("already running")));
    }

    void testCredentialsAskedNotReadySignsOut()
    {
        auto creds = new AnsweringCredentials;
        // The question ends inside askFromUser() with the credentials still not ready. The state
        // must take that as a refusal and sign out instead of asking again, and it does so before
        // handleInvalidCredentials() returns.
        creds->answer = AnsweringCredentials::Answer::Cancel;
        AccountStatePtr state(new AccountState(newAccount(creds), _clock.clock()));
        state->handleInvalidCredentials();
        QCOMPARE(creds->asks, 1);
        QVERIFY(state->isSignedOut());
    }

    void testNewCredentialsReplaceRunningCheck()
    {
        // The delay applies once: the first check hangs on it, while the check that replaces it
        // gets its status answer without delay.
        QVERIFY(_server->addFault({ { "path", "/status.php" }, { "delay_ms", 60000 }, { "times", 1 } }) > 0);
        auto creds = readyCreds();
        AccountStatePtr state(new AccountState(newAccount(creds), _clock.clock()));
        state->checkConnectivity(); // fetch is immediate for ready credentials, then the check hangs
        // The one-shot delay is used up once the first check's request reached the server.
        QTRY_VERIFY_WITH_TIMEOUT(_server->control("GET", QStringLiteral("faults")) == QJsonDocument(QJsonArray()), 30000);

        // The running check is a child of the state. The guarded pointer turns null on deletion,
        // so the test can tell that the dropped check still exists when it sends its late result.
        QPointer<ConnectionValidator> old = state->findChild<ConnectionValidator *>();
        QVERIFY(old);

        MessageCapture capture;
        // The user gave new credentials while the old check still runs: it is dropped and a new one starts.
        creds->answerWith(_server->password());
        // A result the dropped check had on its way before its deletion counts for nothing.
        QVERIFY(old);
        // Sent from the dropped object itself. Were it still connected, CredentialsWrong would
        // raise asks to 1 and move the state to AskingCredentials, undoing the password just
        // given.
        emit old->connectionResult(ConnectionValidator::CredentialsWrong, { QStringLiteral("stale") });
        QCOMPARE(creds->asks, 0);
        QVERIFY(state->state() != AccountState::AskingCredentials);
        QVERIFY(state->connectionErrors().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 30000);
        QVERIFY(!capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.account.state"))
                     .join(QLatin1Char('\n'))
                     .contains(QStringLiteral("already running")));
    }

    void testNoSecondCheckWhileOneRuns()
    {
        // Keeps the first check waiting for its status answer, so the second call meets a check in
        // progress.
        QVERIFY(_server->addFault({ { "path", "/status.php" }, { "delay_ms", 60000 }, { "times", 1 } }) > 0);
        AccountStatePtr state(new AccountState(newAccount(readyCreds()), _clock.clock()));
        state->checkConnectivity();
        // Starts after the first call, so the one warning can only come from the second.
        MessageCapture capture;
        state->checkConnectivity();
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.account.state"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().startsWith(QStringLiteral("ConnectionValidator already running, ignoring")));
    }

    void testInvalidCredentialsOfARequestSignOut()
    {
        auto creds = readyCreds();
        AccountStatePtr state = connectedState(creds);
        QVERIFY(state);
        QSignalSpy changes(state.data(), &AccountState::stateChanged);
        // Goes through the account, as a failing request does, and not through the state's own
        // handler, which would ask the user. The sign-out is complete when the call returns.
        state->account()->handleInvalidCredentials();
        QVERIFY(state->isSignedOut());
        QVERIFY(!creds->ready());
        // stateChanged fires twice with the same state here, as the signal also goes out when the
        // state stays the same. Listeners must cope with a repeated SignedOut.
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes.at(0).first().toInt(), int(AccountState::SignedOut));
        QCOMPARE(changes.at(1).first().toInt(), int(AccountState::SignedOut));
        // Signed out: a later check does nothing.
        QVERIFY(_server->clearRequestLog());
        state->checkConnectivity();
        QVERIFY(_server->requestLog().isEmpty());
    }

    void testInvalidCredentialsAskOrRefresh_data()
    {
        QTest::addColumn<bool>("oauth");
        QTest::newRow("password: the user is asked") << false;
        QTest::newRow("OAuth: the token is refreshed") << true;
    }

    void testInvalidCredentialsAskOrRefresh()
    {
        QFETCH(bool, oauth);
        // The server is told the client id and secret from the configuration, so that the token
        // request made with them is accepted.
        const ConfigFile cfg;
        QVERIFY(!_server->control("POST", QStringLiteral("oauth-client"),
                             QJsonDocument(QJsonObject{ { "client_id", cfg.oauthClientId() },
                                 { "client_secret", cfg.oauthClientSecret() } }))
                     .isNull());
        // Token and access token are tied by name: "rt-7" must be exchanged for "rt-7-at", which
        // the end of the test recognises as the new password.
        const QString token = QStringLiteral("rt-%1").arg(++_accounts);
        QVERIFY(!_server->control("POST", QStringLiteral("refresh-tokens"),
                             QJsonDocument(QJsonObject{ { "user", _server->user() }, { "token", token },
                                 { "access_token", token + QStringLiteral("-at") } }))
                     .isNull());

        // The connection is made with the password first. Setting the refresh token afterwards is
        // the sole difference between the rows, so its presence decides between refreshing and
        // asking.
        auto creds = readyCreds();
        AccountStatePtr state = connectedState(creds);
        QVERIFY(state);
        if (oauth)
            creds->setRefreshToken(token);

        QSignalSpy changes(state.data(), &AccountState::stateChanged);
        state->handleInvalidCredentials();
        QCOMPARE(changes.value(0).value(0).toInt(), int(AccountState::AskingCredentials));
        if (!oauth) {
            // A second failure while the question is open changes nothing.
            state->handleInvalidCredentials();
            QCOMPARE(creds->asks, 1);
            QCOMPARE(changes.count(), 1);
            creds->answerWith(_server->password());
        }
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 30000);
        // A refresh must go through without a question; the password path asks once, despite the
        // two failures reported.
        QCOMPARE(creds->asks, oauth ? 0 : 1);
        if (oauth)
            QCOMPARE(creds->password(), token + QStringLiteral("-at"));
        creds->forgetSensitiveData();
    }

    // A server whose answer to the check never gets past its head, sent as fast as it is taken: every check
    // gives its request up, and the request given up is closed at the connection, so that no network thread
    // reads it on and no manager is left behind with work, however many checks run.
    void testChecksOfAnEndlessHead()
    {
#ifndef Q_OS_LINUX
        // The thread count would be 0 on other platforms and the final comparison would prove
        // nothing.
        QSKIP("Network threads are watched through /proc");
#endif
        const UserTimeout timeout(1);
        const int rule = _server->addFault({ { "method", "PROPFIND" }, { "flood", "head" }, { "flood_pause_ms", 0 } });
        QVERIFY(rule > 0);
        // Reads one counter of this fault from the server's list. A missing rule gives -1, so it
        // cannot pass for a flood that has stopped, which reads 0.
        const auto flood = [&](const QString &key) {
            for (const QJsonValue &r : _server->control("GET", QStringLiteral("faults")).array()) {
                if (r.toObject().value(QStringLiteral("id")).toInt() == rule)
                    return r.toObject().value(key).toInt();
            }
            return -1;
        };
        AccountStatePtr state(new AccountState(newAccount(readyCreds()), _clock.clock()));
        // Taken after the state exists but before its first check, so threads started by the
        // checks show up as growth.
        const int threadsBefore = threadCount();
        const int checks = 4;
        for (int check = 0; check < checks; ++check) {
            state->checkConnectivity();
            // A check counts as over when its validator is gone. Starting the next one earlier
            // would be refused as already running, and the flood count at the end would fall
            // short.
            QTRY_VERIFY_WITH_TIMEOUT(!state->findChild<ConnectionValidator *>(), 90000);
            QCOMPARE(state->state(), AccountState::NetworkError);
            // What the check gave up is closed at the connection: the server stops sending.
            QTRY_COMPARE_WITH_TIMEOUT(flood(QStringLiteral("flooding")), 0, 90000);
        }
        // One flood per check: none was skipped, and none repeated its request.
        QCOMPARE(flood(QStringLiteral("flooded")), checks);
        // The managers of earlier checks go with their threads.
        QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= threadsBefore + 1, 90000);
    }
};

// Supplies main() with an application object and runs the private slots. The moc output is
// included below because the classes with Q_OBJECT are defined in this source file, not in a
// header.
QTEST_MAIN(TestAccountState)
#include "testaccountstate.moc"
