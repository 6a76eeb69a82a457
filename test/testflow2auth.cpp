/*
 * Runs a browser login from its start request to its final result against local development
 * servers, with the test playing both the browser and the approving user. A test makes an account
 * and a flow, starts it, waits until the login page was asked for, and then reads the outcome from
 * the result signal, the account's address, the poll timer and the server's request log. The
 * servers are started once and shared, so faults and logs left on them have to be cleared before
 * they are counted on again. Tests that count polls slow the timer down before the flow starts, or
 * a poll of its own could slip in between.
 */
#include "account.h"
#include "browsercatcher.h"
#include "configfile.h"
#include "creds/flow2auth.h"
#include "dummycredentials.h"
#include "messagecapture.h"
#include "simplenetworkjob.h"
#include "utility.h"
#include "wiretest.h"
#include "wizard/flow2authwidget.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>

using namespace KZM;
using namespace KZM::Test;
using namespace std::chrono_literals;

// The browser login flow with polling against the development server: the login page is "opened" through
// QDesktopServices, the test approves the attempt through the server's control endpoint, and the poll timer
// is driven by hand where its interval would make the test wait.
class TestFlow2Auth : public QObject
{
    Q_OBJECT

private:
    // Declared before the servers and therefore destroyed after them; the configuration directory
    // set in initTestCase lies in it.
    QTemporaryDir _tmp;
    // Created in initTestCase rather than with the test object, so that a server that does not
    // start is reported there with its error text.
    std::unique_ptr<DevServer> _server;
    std::unique_ptr<DevServer> _httpsServer;
    // A server the login answer may name instead of the account's.
    std::unique_ptr<DevServer> _other;

    // Makes an account for one test. A flow may change its account's address, so sharing one would
    // carry that change into the next test.
    AccountPtr newAccount()
    {
        AccountPtr account = Account::create();
        account->setUrl(_server->url());
        account->setCredentials(new DummyCredentials);
        return account;
    }

    // Finds the timer through the object tree. findChild() returns one match, so this relies on
    // the poll timer being the one QTimer below the flow; with another one there, the tests could
    // watch or slow down the wrong timer.
    static QTimer *pollTimer(QObject *flow) { return flow->findChild<QTimer *>(); }

    // Calls the slot by its name through the meta-object system, which also reaches slots that are
    // not public. The name is checked at run time only: after a rename this would print a warning
    // and send no poll.
    static void pollNow(QObject *flow) { QMetaObject::invokeMethod(flow, "slotPollTimerTimeout"); }

    // Tests that poll with pollNow() keep the timer from polling as well.
    static void pollByHandOnly(QObject *flow) { pollTimer(flow)->setInterval(3600 * 1000); }

    // Counts the polls the main server has logged since its log was last cleared. The comparison
    // adds 1 for an exact match of the path, so the start request to "/index.php/login/v2" is not
    // counted.
    int pollRequests()
    {
        int polls = 0;
        for (const QJsonValue &entry : _server->requestLog())
            polls += loggedPath(entry) == QLatin1String("/index.php/login/v2/poll");
        return polls;
    }

    // Plays the user who approves the login in the browser. The "server" key is left out when no
    // address is given, rather than sent empty. A null answer from the control endpoint counts as
    // failure.
    bool approve(const QString &user, const QString &server = QString())
    {
        QJsonObject doc{ { "user", user } };
        if (!server.isEmpty())
            doc.insert("server", server);
        return !_server->control("POST", QStringLiteral("login-flows"), QJsonDocument(doc)).isNull();
    }

    // Asks the server directly whether a user and password are accepted, with a network manager of
    // its own so that nothing the account holds can help. Returns the HTTP status, or 0 when no
    // answer came within 20 seconds, because a missing attribute converts to 0.
    int statusWith(const QString &user, const QString &password)
    {
        QNetworkAccessManager manager;
        QNetworkRequest req(_server->davUrl());
        // The header is set by hand so that the first request already carries the credentials. For
        // "alice" and "pw" the encoded part is "YWxpY2U6cHc=".
        req.setRawHeader("Authorization", "Basic " + (user + ":" + password).toUtf8().toBase64());
        QNetworkReply *reply = manager.sendCustomRequest(req, "PROPFIND");
        QSignalSpy finished(reply, &QNetworkReply::finished);
        finished.wait(20000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        return status;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Has to come before the first ConfigFile access, so that init() and the tests write their
        // settings into the temporary directory.
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        // QSignalSpy stores signal arguments as QVariant, and the tests read the first one back
        // with value<Flow2Auth::Result>(); the type must be known to the meta-type system for
        // that.
        qRegisterMetaType<Flow2Auth::Result>();
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // The one server here that speaks https. It is kept apart from _server because
        // testDowngradeRefused needs a login that begins encrypted.
        DevServer::Options https;
        https.https = true;
        _httpsServer = std::make_unique<DevServer>(https);
        QVERIFY2(_httpsServer->isRunning(), qPrintable(_httpsServer->errorString()));
        _other = std::make_unique<DevServer>();
        QVERIFY2(_other->isRunning(), qPrintable(_other->errorString()));
    }

    // Runs before every test function and every data row. It resets the main server only; tests
    // that use the other two clear what they rely on themselves.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
        // Written anew each time because testApprovedLoginIsPickedUpSoon deletes the configuration
        // file.
        ConfigFile().setRemotePollInterval(60000ms);
    }

    // Start, browser, polls before and after the approval, the account's new address, and the end of polling.
    void testLogin()
    {
        AccountPtr account = newAccount();
        BrowserCatcher browser;
        Flow2Auth flow(account.data(), nullptr);
        flow.setAdoptServerAddress(true); // as the setup wizard does
        // Must come before start(), while no poll is pending. With an interval of one hour, the
        // polls counted below are the two made by hand.
        pollByHandOnly(&flow);
        QSignalSpy result(&flow, &Flow2Auth::result);
        MessageCapture capture;
        flow.start();
        // The start request is answered asynchronously, so the page is opened some time after
        // start() has returned.
        QTRY_COMPARE(browser.urls().size(), 1);
        QCOMPARE(flow.authorisationLink(), browser.urls().first());
        QVERIFY(flow.authorisationLink().toString().startsWith(_server->url().toString() + "index.php/login/v2/flow/"));
        QVERIFY(pollTimer(&flow)->isActive());

        // Not approved yet: nothing reported, the next poll follows one interval later.
        pollNow(&flow);
        // Checked before the event loop runs again, so the answer cannot have arrived yet. The
        // timer rests while a poll is under way, which keeps a slow server from getting a second
        // one on top.
        QVERIFY(!pollTimer(&flow)->isActive());
        // The timer running again shows that the answer was handled; only then does an empty
        // result list mean anything.
        QTRY_VERIFY(pollTimer(&flow)->isActive());
        QCOMPARE(result.size(), 0);

        // An address that differs from the one the account was made with, so that the adoption
        // checked below is visible.
        const QString canonical = _server->url().toString() + QStringLiteral("canonical");
        QVERIFY(approve(_server->user(), canonical));
        pollNow(&flow);
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
        QCOMPARE(result.at(0).at(1).toString(), _server->user());
        // The signal carries the outcome, the user name and the app password, in this order.
        const QString appPassword = result.at(0).at(2).toString();
        QCOMPARE(account->url(), QUrl(canonical));
        QVERIFY(!pollTimer(&flow)->isActive());
        // 207 is WebDAV's Multi-Status, the success answer to PROPFIND: the password handed out
        // really opens the user's files.
        QCOMPARE(statusWith(_server->user(), appPassword), 207);
        // One poll before the approval and one after it. A third would mean that polling went on
        // after the login or that the timer fired as well.
        QCOMPARE(pollRequests(), 2);
        // The capture has run since before start(), so this covers the messages of the whole
        // login.
        for (const auto &message : capture.messages())
            QVERIFY(!message.text.contains(appPassword));
    }

    // The user approves in the browser right away: the login is picked up within seconds, not after the
    // folders' remote poll interval.
    void testApprovedLoginIsPickedUpSoon()
    {
        // Takes away the 60000 ms that init() has just written, so the flow works without a
        // configured remote poll interval.
        QFile::remove(ConfigFile().configFile());
        AccountPtr account = newAccount();
        BrowserCatcher browser;
        Flow2Auth flow(account.data(), nullptr);
        QSignalSpy result(&flow, &Flow2Auth::result);
        // pollByHandOnly() is left out here on purpose: the flow's own timer has to send the poll
        // that finds the approval, within the 30 seconds allowed below.
        flow.start();
        QTRY_COMPARE(browser.urls().size(), 1);
        QVERIFY(approve(_server->user()));
        QTRY_COMPARE_WITH_TIMEOUT(result.size(), 1, 30000);
        QCOMPARE(result.at(0).at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
    }

    // The server forgets a login attempt after twenty minutes: polling ends there, and the page can say so.
    void testExpiredAttemptStopsPolling()
    {
        // The flow is given a copy of the lambda, so the time lives behind a shared pointer:
        // moving *now on changes what the flow reads. The starting value is arbitrary; only the
        // distance from it matters.
        auto now = std::make_shared<std::chrono::milliseconds>(1000s);
        AccountPtr account = newAccount();
        BrowserCatcher browser;
        Flow2Auth flow(account.data(), nullptr, [now] { return *now; });
        pollByHandOnly(&flow);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.start();
        QTRY_COMPARE(browser.urls().size(), 1);

        *now += 19min;
        pollNow(&flow);
        QTRY_VERIFY(pollTimer(&flow)->isActive());
        QCOMPARE(result.size(), 0);

        *now += 2min;
        // Clears away the poll made at 19 minutes, so that the zero at the end shows that an
        // expired attempt ends without asking the server again.
        QVERIFY(_server->clearRequestLog());
        pollNow(&flow);
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        QVERIFY(!flow.errorString().isEmpty());
        QVERIFY(!pollTimer(&flow)->isActive());
        QCOMPARE(pollRequests(), 0);
    }

    // Each row pairs a fault on the start request with the text its logged warning must contain.
    // Rows that carry "the-poll-token" also give testStartFails something that must stay out of
    // the log.
    void testStartFails_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("errorText");
        const QString start = QStringLiteral("/index.php/login/v2");
        // Builds a rule that replaces the body of the start answer and names no other status, so
        // the flow has to notice the trouble in the content.
        const auto body = [start](const char *json) {
            return QJsonObject{ { "path", start }, { "replace_body", QString::fromLatin1(json) } };
        };
        QTest::newRow("no login address") << body("{\"poll\":{\"token\":\"the-poll-token\",\"endpoint\":\"http://127.0.0.1:1/p\"}}")
                                          << "The reply from the server did not contain all expected fields";
        QTest::newRow("empty poll object") << body("{\"poll\":{},\"login\":\"http://127.0.0.1:1/l\"}")
                                           << "The reply from the server did not contain all expected fields";
        // The server's text ends up inside HTML, so its markup has to be escaped: "<closed>"
        // appears as "&lt;closed&gt;".
        QTest::newRow("error field") << body("{\"error\":\"<closed>\",\"poll\":{\"token\":\"the-poll-token\"}}")
                                     << "Error returned from the server: <em>&lt;closed&gt;</em>";
        QTest::newRow("not JSON") << body("{\"poll\":") << "Could not parse the JSON returned from the server";
        QTest::newRow("no such flow") << faultRule(start, 404) << "There was an error accessing the 'token' endpoint";
        // All fields are present, but the address names a local file. It would be handed to the
        // desktop to open, so it is treated like a missing one.
        QTest::newRow("login address not a web page")
            << body("{\"poll\":{\"token\":\"the-poll-token\",\"endpoint\":\"http://127.0.0.1:1/p\"},\"login\":\"file:///etc/passwd\"}")
            << "The reply from the server did not contain all expected fields";
    }

    // A failed start reports Error, opens no browser, starts no polling, and logs no poll token.
    void testStartFails()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, errorText);
        // Installed before start(), since the very first request has to meet it. A negative return
        // counts as a rule that was not accepted.
        QVERIFY(_server->addFault(fault) >= 0);
        AccountPtr account = newAccount();
        BrowserCatcher browser;
        Flow2Auth flow(account.data(), nullptr);
        QSignalSpy result(&flow, &Flow2Auth::result);
        MessageCapture capture;
        flow.start();
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        QVERIFY(browser.urls().isEmpty());
        QVERIFY(!pollTimer(&flow)->isActive());
        QVERIFY(flow.authorisationLink().isEmpty());
        // Filtered by the flow's own logging category, so warnings from other parts do not disturb
        // the count of one.
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.credentials.flow2auth"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().contains(QStringLiteral("Error when getting the loginUrl")));
        QVERIFY2(warnings.first().contains(errorText), qPrintable(warnings.first()));
        QVERIFY(!warnings.first().contains(QStringLiteral("the-poll-token")));
    }

    // Answers to a poll that must not end the login: an HTTP error, an answer with an empty server
    // address, and broken JSON.
    void testPollFailuresKeepPolling_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        const QString poll = QStringLiteral("/index.php/login/v2/poll");
        QTest::newRow("server error") << faultRule(poll, 500);
        QTest::newRow("empty server")
            << QJsonObject{ { "path", poll }, { "replace_body", "{\"server\":\"\",\"loginName\":\"alice\",\"appPassword\":\"an-app-password\"}" } };
        QTest::newRow("not JSON") << QJsonObject{ { "path", poll }, { "replace_body", "{" } };
    }

    void testPollFailuresKeepPolling()
    {
        QFETCH(QJsonObject, fault);
        AccountPtr account = newAccount();
        // The address before the login. None of the failing answers may change it, not even the
        // one that has a name and a password but an empty server.
        const QUrl typed = account->url();
        BrowserCatcher browser;
        Flow2Auth flow(account.data(), nullptr);
        pollByHandOnly(&flow);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.start();
        QTRY_COMPARE(browser.urls().size(), 1);
        // Added once the start has succeeded; the rule's path matches the poll and not the start
        // request.
        QVERIFY(_server->addFault(fault) >= 0);
        MessageCapture capture;
        pollNow(&flow);
        QTRY_VERIFY(pollTimer(&flow)->isActive());
        QCOMPARE(result.size(), 0);
        QCOMPARE(account->url(), typed);
        // The password in the incomplete answer is as secret as one in a good answer, so it must
        // not be logged when the answer is turned down.
        for (const auto &message : capture.messages())
            QVERIFY(!message.text.contains(QStringLiteral("an-app-password")));
    }

    void testDowngradeRefused_data()
    {
        QTest::addColumn<QString>("downgraded");
        QTest::newRow("poll answer names a plain http server") << "server";
        QTest::newRow("start answer polls over plain http") << "endpoint";
        QTest::newRow("start answer logs in over plain http") << "login";
    }

    // A login begun over https never continues over plain http: not the poll that hands out the app password,
    // not the browser's login page, and not the account's address. The flow ends with a message to show.
    void testDowngradeRefused()
    {
        QFETCH(QString, downgraded);
        DevServer &server = *_httpsServer;
        QVERIFY(server.clearFaults());
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        // Approves the server's certificate for this account, so that the flow gets past the TLS
        // handshake and fails because of the downgrade alone.
        account->setApprovedCerts({ serverCertificate(server) });
        account->setCredentials(new DummyCredentials);
        // Host, port and path stay the same and only the scheme changes, so a refusal can have no
        // other cause than the missing encryption.
        QString plain = server.url().toString();
        plain.replace(QStringLiteral("https://"), QStringLiteral("http://"));
        // For the two start rows the answer is replaced by a complete one in which just one
        // address is plain http; the other address stays on https and would be acceptable.
        if (downgraded != QLatin1String("server")) {
            QJsonObject start{ { "poll", QJsonObject{ { "token", "the-poll-token" },
                                            { "endpoint", server.url().toString() + "index.php/login/v2/poll" } } },
                { "login", server.url().toString() + "index.php/login/v2/flow/1" } };
            if (downgraded == QLatin1String("endpoint"))
                start["poll"] = QJsonObject{ { "token", "the-poll-token" }, { "endpoint", plain + "index.php/login/v2/poll" } };
            else
                start["login"] = plain + "index.php/login/v2/flow/1";
            QVERIFY(server.addFault({ { "path", "/index.php/login/v2" },
                        { "replace_body", QString::fromUtf8(QJsonDocument(start).toJson(QJsonDocument::Compact)) } })
                >= 0);
        }

        BrowserCatcher browser;
        Flow2Auth flow(account.data(), nullptr);
        pollByHandOnly(&flow);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.start();
        // In this row the start is genuine and the downgrade arrives with the poll's answer, so
        // the attempt must first be opened and approved.
        if (downgraded == QLatin1String("server")) {
            QTRY_COMPARE_WITH_TIMEOUT(browser.urls().size(), 1, 30000);
            QJsonObject doc{ { "user", server.user() }, { "server", plain } };
            QVERIFY(!server.control("POST", QStringLiteral("login-flows"), QJsonDocument(doc)).isNull());
            pollNow(&flow);
        }
        QTRY_COMPARE_WITH_TIMEOUT(result.size(), 1, 30000);
        QCOMPARE(result.at(0).at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        // The refused login must not hand on the app password, even though the server has answered
        // the poll with an approval.
        QVERIFY(result.at(0).at(2).toString().isEmpty());
        QVERIFY2(flow.errorString().contains(QStringLiteral("http://")), qPrintable(flow.errorString()));
        QCOMPARE(account->url(), server.url());
        QVERIFY(!pollTimer(&flow)->isActive());
        // The page is opened once when the downgrade comes with the poll. When it comes with the
        // start answer, the flow ends before anything is opened.
        QCOMPARE(browser.urls().size(), downgraded == QLatin1String("server") ? 1 : 0);
        // init() clears the faults of the plain server only, so the replaced start answer is
        // removed here.
        QVERIFY(server.clearFaults());
    }

    void testAnswerNamesAServer_data()
    {
        QTest::addColumn<bool>("adopt"); // the wizard's new account; else a re-login
        QTest::addColumn<QString>("named"); // the answer's server: {own} or {other} and a path
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("address"); // the account's afterwards

        // The four rows separate two questions: whether the login succeeds, and where the account
        // points afterwards. A re-login may succeed while the address it was given is passed over,
        // as in the third row.
        QTest::newRow("new account takes the server's address") << true << "{other}cloud" << true << "{other}cloud";
        QTest::newRow("re-login refuses another server") << false << "{other}cloud" << false << "{own}";
        QTest::newRow("re-login keeps the account's address") << false << "{own}canonical" << true << "{own}";
        QTest::newRow("new account, address with blanks around it") << true << " {other}cloud " << true << "{other}cloud";
    }

    // Where the login answer may move the account: the setup wizard's new account goes where the server says;
    // an account that exists keeps its server, and its requests never go to another one.
    void testAnswerNamesAServer()
    {
        QFETCH(bool, adopt);
        QFETCH(QString, named);
        QFETCH(bool, loggedIn);
        QFETCH(QString, address);
        // Takes its text by value because replace() edits in place. Blanks around a placeholder
        // are kept, which the last row needs.
        const auto expand = [this](QString text) {
            return text.replace(QLatin1String("{own}"), _server->url().toString())
                .replace(QLatin1String("{other}"), _other->url().toString());
        };
        QVERIFY(_other->clearRequestLog());

        AccountPtr account = newAccount();
        BrowserCatcher browser;
        Flow2Auth flow(account.data(), nullptr);
        flow.setAdoptServerAddress(adopt);
        pollByHandOnly(&flow);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.start();
        QTRY_COMPARE(browser.urls().size(), 1);
        QVERIFY(approve(_server->user(), expand(named)));
        MessageCapture capture;
        pollNow(&flow);
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<Flow2Auth::Result>(), loggedIn ? Flow2Auth::LoggedIn : Flow2Auth::Error);
        QCOMPARE(account->url(), QUrl(expand(address)));
        if (!loggedIn) {
            QVERIFY(result.at(0).at(2).toString().isEmpty());
            // The message has to name the refused server, so that the user can see where the login
            // would have led.
            QVERIFY2(flow.errorString().contains(_other->url().toString()), qPrintable(flow.errorString()));
        }

        // The account's next request goes to its address; the other server hears of it only when it was adopted.
        SimpleNetworkJob *job = account->sendRequest("GET", Utility::concatUrlPath(account->url(), "status.php"));
        QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(finished.wait(30000));
        // The log was cleared at the start of the row, so an adopted address gives exactly one
        // entry, the status.php request, and a kept one gives none.
        QCOMPARE(_other->requestLog().size(), address.startsWith(QLatin1String("{other}")) ? 1 : 0);
    }

    // However often the attempt was re-opened, every expiry of the timer sends one poll.
    void testReopenedAttemptsPollOncePerExpiry()
    {
        AccountPtr account = newAccount();
        BrowserCatcher browser;
        auto flow = std::make_unique<Flow2Auth>(account.data(), nullptr);
        // If each opening connected the timer anew, three openings would make every expiry send
        // three polls: 9 requests for 3 expiries instead of 3.
        flow->openBrowser();
        flow->openBrowser();
        flow->openBrowser();
        QTRY_COMPARE(browser.urls().size(), 3);
        QCOMPARE(flow->authorisationLink(), browser.urls().last());
        QTimer *timer = pollTimer(flow.get());
        // Counts the expiries independently of the flow. The timer dies with the flow further
        // down, but the spy keeps the emissions it has recorded.
        QSignalSpy expiries(timer, &QTimer::timeout);
        timer->setInterval(20);
        QTRY_VERIFY(pollRequests() >= 3);
        flow.reset(); // stops the timer; answers still on their way are dropped
        // Gives requests that were already sent time to reach the server's log before the two
        // counts are compared.
        QTest::qWait(100);
        QCOMPARE(pollRequests(), expiries.size());
    }

    void testBrowserCannotBeOpened()
    {
        if (desktopBrowserAvailable())
            QSKIP("a desktop browser is configured here; the failing case needs none");
        AccountPtr account = newAccount();
        // No BrowserCatcher here: the request to open the page really goes to the desktop and
        // fails.
        Flow2Auth flow(account.data(), nullptr);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.start();
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<Flow2Auth::Result>(), Flow2Auth::NotSupported);
        // The address can still be copied by hand, so polling goes on.
        QVERIFY(pollTimer(&flow)->isActive());
        QVERIFY(!flow.authorisationLink().isEmpty());
    }

    // The panel starts the flow by itself, reports the login without a host, and shows errors.
    void testPanel()
    {
        AccountPtr account = newAccount();
        BrowserCatcher browser;
        // Nothing calls start(); making the panel is enough for the page to be opened.
        Flow2AuthWidget panel(account.data());
        auto errorLabel = panel.findChild<QLabel *>(QStringLiteral("errorLabel"));
        // The panel itself is not shown, so isVisible() would be false for every child. isHidden()
        // tells whether the label was hidden explicitly.
        QVERIFY(errorLabel && errorLabel->isHidden());
        QTRY_COMPARE(browser.urls().size(), 1);

        QMetaObject::invokeMethod(&panel, "slotCopyLinkToClipboard");
        QCOMPARE(QGuiApplication::clipboard()->text(), browser.urls().first().toString(QUrl::FullyEncoded));

        panel.setError(QStringLiteral("Please login with the user: alice"));
        QVERIFY(!errorLabel->isHidden());
        QCOMPARE(errorLabel->text(), QStringLiteral("Please login with the user: alice"));
        panel.setError(QString());
        QVERIFY(errorLabel->isHidden());

        QSignalSpy caught(&panel, &Flow2AuthWidget::urlCatched);
        QVERIFY(approve(_server->user()));
        // The flow is a child of the panel and is found through it, so the poll can be sent
        // without waiting for the timer.
        pollNow(panel.findChild<Flow2Auth *>());
        QTRY_COMPARE(caught.size(), 1);
        QCOMPARE(caught.at(0).at(0).toString(), _server->user());
        QVERIFY(!caught.at(0).at(1).toString().isEmpty());
        QVERIFY(caught.at(0).at(2).toString().isEmpty());

        // Re-open: a new attempt and a new browser page.
        QMetaObject::invokeMethod(&panel, "slotOpenBrowser");
        QTRY_COMPARE(browser.urls().size(), 2);
    }
};

// The panel and the clipboard need an application object, which this macro creates along with
// main(). The moc include after it is required because the class with Q_OBJECT is defined in a
// source file.
QTEST_MAIN(TestFlow2Auth)
#include "testflow2auth.moc"
