/*
 * Runs the remote wipe of an account against a development server: the app password goes to the
 * check endpoint, and a wipe order in the answer removes the account and emits authorized. Then
 * notifyServerSuccessJob has to be called with the outcome, by a helper, by the test or by a real
 * FolderMan, and only a good outcome is reported to the success endpoint. The tests read the
 * result from the account list, the server's request log and the state of its wipe orders. Orders
 * on the shared server outlive a test, so they are counted before and after.
 */
#include "accountmanager.h"
#include "configfile.h"
#include "devserver.h"
#include "e2etest.h"
#include "folder.h"
#include "folderman.h"
#include "foldertest.h"
#include "messagecapture.h"
#include "remotewipe.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Each entry becomes method and path, as in "POST /index.php/core/wipe/check", so a test can
// compare the whole log or count one kind of request.
QStringList requestLines(DevServer &server)
{
    QStringList lines;
    for (const QJsonValue &entry : server.requestLog())
        lines << loggedMethod(entry) + QLatin1Char(' ') + loggedPath(entry);
    return lines;
}

// How many wipe orders of the server are in @p state.
int wipes(DevServer &server, const QString &state)
{
    int n = 0;
    for (const QJsonValue &entry : server.control("GET", QStringLiteral("wipe")).array())
        n += entry.toObject().value(QStringLiteral("state")).toString() == state;
    return n;
}

// Stands in for the folder manager: wipes nothing and reports the outcome on the next turn of the loop.
void answerLikeTheFolderManager(RemoteWipe *wipe, bool wiped)
{
    // wipe is also the context object, so the connection and the timer die with it and a late
    // answer can't reach a deleted object.
    QObject::connect(wipe, &RemoteWipe::authorized, wipe, [wipe, wiped](AccountState *state) {
        QTimer::singleShot(0, wipe, [wipe, state, wiped] {
            // Called by name through the meta-object; Q_ARG compares type names as text, hence the
            // full KZM::AccountState * despite the using directive.
            QMetaObject::invokeMethod(wipe, "notifyServerSuccessJob", Q_ARG(KZM::AccountState *, state), Q_ARG(bool, wiped));
        });
    });
}

} // namespace

// init() gives each test an empty account list, no faults and an empty request log. App passwords
// and wipe orders stay on the server, so a test that needs a token makes a new one.
class TestRemoteWipe : public QObject
{
    Q_OBJECT

private:
    FolderTestEnvironment _env;
    std::unique_ptr<DevServer> _server;
    int _tokens = 0;

    // An account of @p server as the program makes it, in the account list, with @p appPassword stored.
    AccountState *addAccount(DevServer &server, const QString &appPassword)
    {
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(server.url());
        account->setCredentials(new PlainHttpCredentials(server.user(), server.password()));
        if (server.url().scheme() == QLatin1String("https"))
            account->setApprovedCerts({ serverCertificate(server) });
        AccountState *state = AccountManager::instance()->addAccount(account);
        if (!appPassword.isEmpty()) {
            account->writeAppPasswordOnce(appPassword);
            // The key must be put together exactly as the account does it, with "_app-password"
            // behind the user name, or the poll would look at an entry that never appears.
            const QString key = AbstractCredentials::keychainKey(account->url().toString(),
                server.user() + QStringLiteral("_app-password"), account->id());
            // The write finishes later in the event loop, so the entry is polled for up to 30
            // seconds. On nullptr the account is in the list all the same, until init() empties
            // it.
            if (!QTest::qWaitFor([&] { return readKeychain(key) == appPassword.toUtf8(); }, 30000))
                return nullptr;
        }
        return state;
    }

    // Process id and counter keep tokens distinct between runs and within one, for example
    // app-4711-1 and then app-4711-2. The stem must not hold place markers such as %1, because the
    // later arg() calls would fill them in.
    QString newToken(const QString &stem = QStringLiteral("app"))
    {
        return QStringLiteral("%1-%2-%3").arg(stem).arg(QCoreApplication::applicationPid()).arg(++_tokens);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        // Must come before the path below is asked for: test mode moves the standard paths away
        // from the user's own settings.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)));
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    void init()
    {
        // Accounts of the previous test go first and the request log is emptied last, so that
        // tests can compare the log as a whole.
        AccountManager::instance()->shutdown();
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    void testOrderedWipe_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("http") << false;
        QTest::newRow("https with the account's approved certificate") << true;
    }

    // Follows one order from refused credentials to the server's record of it. Only
    // handleInvalidCredentials() is called here; reading the app password, asking the server,
    // removing the account and reporting back follow from it.
    void testOrderedWipe()
    {
        QFETCH(bool, https);
        std::unique_ptr<DevServer> httpsServer;
        DevServer *server = _server.get();
        if (https) {
            DevServer::Options options;
            options.https = true;
            httpsServer = std::make_unique<DevServer>(options);
            QVERIFY(httpsServer->isRunning());
            server = httpsServer.get();
        }

        // Characters that a form body must encode.
        const QString token = newToken(QStringLiteral("a+b&c=d/é"));
        QVERIFY(server->addAppPassword(server->user(), token));
        const int doneBefore = wipes(*server, QStringLiteral("done"));
        QVERIFY(!server->control("POST", QStringLiteral("wipe"), QJsonDocument(QJsonObject{ { "user", server->user() }, { "token", token } })).isNull());

        AccountState *state = addAccount(*server, token);
        QVERIFY(state);
        AccountPtr account = state->account();
        const QString id = account->id();
        // Writes the account's settings group now; without it the later check that the group is
        // gone would pass with nothing removed.
        AccountManager::instance()->save();
        RemoteWipe *wipe = state->remoteWipe();
        QPointer<RemoteWipe> wipeAlive(wipe);
        answerLikeTheFolderManager(wipe, true);
        QSignalSpy authorized(wipe, &RemoteWipe::authorized);
        QSignalSpy removed(AccountManager::instance(), &AccountManager::accountRemoved);
        QWeakPointer<Account> accountAlive = account.toWeakRef();

        // A request finds the credentials refused: the account signs out and reads its app password.
        account->handleInvalidCredentials();
        // Signing out happens inside the call; the keychain and the server answer later, hence the
        // waits below.
        QVERIFY(state->isSignedOut());
        QTRY_COMPARE_WITH_TIMEOUT(authorized.count(), 1, 30000);
        // No wait here: by the time authorized is seen, the account must already have left the
        // list and the settings.
        QCOMPARE(removed.count(), 1);
        QVERIFY(account->_remoteWipeRequested);
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QVERIFY(!ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->childGroups().contains(id));

        // The server hears of it once the folders are gone.
        QTRY_COMPARE_WITH_TIMEOUT(wipes(*server, QStringLiteral("done")), doneBefore + 1, 30000);
        const QStringList lines = requestLines(*server);
        QCOMPARE(lines.count(QStringLiteral("POST /index.php/core/wipe/check")), 1);
        QCOMPARE(lines.count(QStringLiteral("POST /index.php/core/wipe/success")), 1);
        for (const QJsonValue &entry : server->requestLog()) {
            if (loggedPath(entry).startsWith(QLatin1String("/index.php/core/wipe/"))) {
                // Neither the account's login nor its cookies go with these requests.
                QVERIFY(!hasLoggedHeader(entry, QStringLiteral("Authorization")));
                QVERIFY(!hasLoggedHeader(entry, QStringLiteral("Cookie")));
                QCOMPARE(loggedHeader(entry, QStringLiteral("Content-Type")), QStringLiteral("application/x-www-form-urlencoded"));
            }
        }

        // Then the state, the wipe object and the account go.
        account.reset();
        // The local reference was dropped just above because accountAlive becomes empty only when
        // the last strong reference goes. The account is then checked without a further wait, so
        // it must not outlive the wipe object.
        QTRY_VERIFY_WITH_TIMEOUT(!wipeAlive, 30000);
        QVERIFY(!accountAlive.toStrongRef());
    }

    void testNoWipe_data()
    {
        // registered says whether the server knows the token, an empty fault leaves the answer to
        // the server itself, and warning is the start of the single expected message, or empty
        // when nothing may be logged.
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("warning");

        QTest::newRow("wipe false") << true << QJsonObject() << QString();
        QTest::newRow("unknown token: 404 with an error") << false << QJsonObject()
                                                         << "Error returned from the server: <em>Unknown token<em>";
        QTest::newRow("empty object") << true << faultRule(QStringLiteral("/index.php/core/wipe/check"), 200, {}, "{}") << QString();
        QTest::newRow("not JSON") << true << faultRule(QStringLiteral("/index.php/core/wipe/check"), 200, {}, "<html>")
                                  << "Could not parse the JSON returned from the server: <br><em>illegal value</em>";
        // Only the fixed start of the message is given, since the network error's own text follows
        // it.
        QTest::newRow("server error without body")
            << true << faultRule(QStringLiteral("/index.php/core/wipe/check"), 500)
            << "There was an error accessing the 'token' endpoint: <br><em>";
        // Only the endpoint's own answer orders a wipe.
        QTest::newRow("redirect carrying a wipe order")
            << true
            << faultRule(QStringLiteral("/index.php/core/wipe/check"), 302, { { "Location", "/elsewhere" } }, "{\"wipe\": true}")
            << "The 'token' endpoint answered with HTTP status 302";
        // Qt reports 203 as a success, so looking for a network error is not enough: the status
        // itself has to be checked.
        QTest::newRow("another success status carrying a wipe order")
            << true << faultRule(QStringLiteral("/index.php/core/wipe/check"), 203, {}, "{\"wipe\": true}")
            << "The 'token' endpoint answered with HTTP status 203";
    }

    // Whatever falls short of a clear order must leave the account in the list and end in a new
    // request for credentials.
    void testNoWipe()
    {
        QFETCH(bool, registered);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, warning);

        const QString token = newToken();
        if (registered)
            QVERIFY(_server->addAppPassword(_server->user(), token));
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        // No app password goes into the keychain, because the token is handed straight to the
        // check below.
        AccountState *state = addAccount(*_server, QString());
        QVERIFY(state);
        QSignalSpy changes(state, &AccountState::stateChanged);
        QSignalSpy authorized(state->remoteWipe(), &RemoteWipe::authorized);

        MessageCapture capture;
        state->remoteWipe()->startCheckJobWithAppPassword(token);
        // The account state asks for credentials again (the test's credentials give none: signed out).
        QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty(), 30000);
        QCOMPARE(changes.first().first().toInt(), int(AccountState::AskingCredentials));
        QCOMPARE(authorized.count(), 0);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        // The whole log is one line, which also shows that the redirect was not followed and no
        // success was reported.
        QCOMPARE(requestLines(*_server), QStringList{ "POST /index.php/core/wipe/check" });

        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.remotewipe"));
        if (warning.isEmpty()) {
            QVERIFY(warnings.isEmpty());
        } else {
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
        }
    }

    // With nothing in the keychain the retrieval ends in an empty password, and no check may be
    // sent. The log is read only after that signal, since before it no request could be expected
    // anyway.
    void testNoAppPasswordNoRequest()
    {
        AccountState *state = addAccount(*_server, QString());
        QVERIFY(state);
        QSignalSpy retrieved(state->account().data(), &Account::appPasswordRetrieved);
        state->account()->handleInvalidCredentials();
        QVERIFY(retrieved.wait(30000));
        QCOMPARE(retrieved.first().first().toString(), QString());
        QVERIFY(_server->requestLog().isEmpty());
    }

    void testOnlyTheOrderedAccountGoes()
    {
        // Two accounts of the same user on the same server share a display name.
        const QString keep = newToken(QStringLiteral("keep"));
        const QString wipeToken = newToken(QStringLiteral("wipe"));
        QVERIFY(_server->addAppPassword(_server->user(), keep));
        QVERIFY(_server->addAppPassword(_server->user(), wipeToken));
        QVERIFY(!_server->control("POST", QStringLiteral("wipe"), QJsonDocument(QJsonObject{ { "user", _server->user() }, { "token", wipeToken } })).isNull());

        const int doneBefore = wipes(*_server, QStringLiteral("done"));
        AccountState *first = addAccount(*_server, keep);
        AccountState *second = addAccount(*_server, wipeToken);
        QVERIFY(first && second);
        // Makes sure that the name can't tell the accounts apart, so the removal has to go by the
        // account itself.
        QCOMPARE(first->account()->displayName(), second->account()->displayName());
        const QString firstId = first->account()->id();
        QSignalSpy authorized(second->remoteWipe(), &RemoteWipe::authorized);

        second->remoteWipe()->startCheckJobWithAppPassword(wipeToken);
        QTRY_COMPARE_WITH_TIMEOUT(authorized.count(), 1, 30000);
        // Nobody answers authorized in this test, so second and its wipe object are still there
        // after the account has left the list, and they are used below.
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QCOMPARE(AccountManager::instance()->accounts().first()->account()->id(), firstId);

        // The folder manager's report about the removed account reaches every wipe object; only the
        // removed account's own tells the server.
        AccountState *removedState = authorized.first().first().value<AccountState *>();
        QVERIFY(QMetaObject::invokeMethod(first->remoteWipe(), "notifyServerSuccessJob",
            Q_ARG(KZM::AccountState *, removedState), Q_ARG(bool, true)));
        QVERIFY(QMetaObject::invokeMethod(second->remoteWipe(), "notifyServerSuccessJob",
            Q_ARG(KZM::AccountState *, removedState), Q_ARG(bool, true)));
        QTRY_COMPARE_WITH_TIMEOUT(wipes(*_server, QStringLiteral("done")), doneBefore + 1, 30000);
        // One request in all: the call on the first account's object sent nothing.
        QCOMPARE(requestLines(*_server).count(QStringLiteral("POST /index.php/core/wipe/success")), 1);
    }

    // A false outcome must end the wipe without telling the server. The order then stays at
    // "started", which it reached with the check, and the account is gone all the same.
    void testFoldersNotWipedServerNotTold()
    {
        const QString token = newToken();
        QVERIFY(_server->addAppPassword(_server->user(), token));
        QVERIFY(!_server->control("POST", QStringLiteral("wipe"), QJsonDocument(QJsonObject{ { "user", _server->user() }, { "token", token } })).isNull());
        AccountState *state = addAccount(*_server, token);
        QVERIFY(state);
        QPointer<RemoteWipe> wipe(state->remoteWipe());
        answerLikeTheFolderManager(wipe, false);
        const int startedBefore = wipes(*_server, QStringLiteral("started"));
        wipe->startCheckJobWithAppPassword(token);
        // Its work done, the wipe object goes, and with it the account.
        QTRY_VERIFY_WITH_TIMEOUT(!wipe, 30000);
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QCOMPARE(wipes(*_server, QStringLiteral("started")), startedBefore + 1);
        QCOMPARE(requestLines(*_server), QStringList{ "POST /index.php/core/wipe/check" });
    }

    // Here the real FolderMan receives authorized, deletes the folder and gives the outcome back,
    // so no helper is connected.
    void testWipeWithTheFolderManager()
    {
        const QString token = newToken();
        QVERIFY(_server->addAppPassword(_server->user(), token));
        QVERIFY(!_server->control("POST", QStringLiteral("wipe"), QJsonDocument(QJsonObject{ { "user", _server->user() }, { "token", token } })).isNull());
        const int doneBefore = wipes(*_server, QStringLiteral("done"));

        // The folder manager comes first, as at start-up; the account's wipe object finds it.
        FolderMan folderMan;
        AccountState *state = addAccount(*_server, token);
        QVERIFY(state);
        FolderDefinition definition;
        definition.alias = QStringLiteral("wiped");
        definition.localPath = _env.path(QStringLiteral("wiped-folder"));
        definition.targetPath = QStringLiteral("/");
        QVERIFY(QDir().mkpath(definition.localPath));
        QVERIFY(writeFile(definition.localPath + QStringLiteral("/notes.txt"), "mine"));
        QVERIFY(folderMan.addFolder(state, definition));
        QSignalSpy done(&folderMan, &FolderMan::wipeDone);

        // Starts from refused credentials and not from the check itself, so the token has to come
        // out of the keychain.
        state->account()->handleInvalidCredentials();
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
        QCOMPARE(done.first().at(1).toBool(), true);
        QVERIFY(!QFileInfo::exists(definition.localPath));
        QVERIFY(folderMan.map().isEmpty());
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(wipes(*_server, QStringLiteral("done")), doneBefore + 1, 30000);
    }

    void testFailedSuccessNotificationIsOnlyLogged()
    {
        const QString token = newToken();
        QVERIFY(_server->addAppPassword(_server->user(), token));
        QVERIFY(!_server->control("POST", QStringLiteral("wipe"), QJsonDocument(QJsonObject{ { "user", _server->user() }, { "token", token } })).isNull());
        // Only the report fails; the check is still answered by the server with the order.
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/index.php/core/wipe/success"), 500, {}, "{\"error\":\"<b>busy</b>\"}")) > 0);
        AccountState *state = addAccount(*_server, token);
        QVERIFY(state);
        QPointer<RemoteWipe> wipe(state->remoteWipe());
        answerLikeTheFolderManager(wipe, true);
        MessageCapture capture;
        wipe->startCheckJobWithAppPassword(token);
        QTRY_VERIFY_WITH_TIMEOUT(!wipe, 30000);
        // The angle brackets in the server's text arrive escaped, so it can't act as markup inside
        // the message. The list is compared whole, so this is the only warning.
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.remotewipe")),
            QStringList{ "Error returned from the server: <em>&lt;b&gt;busy&lt;/b&gt;</em>" });
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
    }
};

QTEST_MAIN(TestRemoteWipe)
#include "testremotewipe.moc"
