/*
 * Signs in with a password or through OAuth2 from end to end. An interactive test attaches
 * credentials to a new account, calls askFromUser(), and lets signals tell it when to inspect the
 * credentials, the keychain and the account's settings. Two things steer the kind of login: the
 * server version given to the account and the auth_challenge setting, which init() puts back to
 * Basic before each test. A timer answers the modal dialog, and a plain network request plays the
 * browser. initTestCase() must succeed first, as it redirects the configuration, starts the server
 * and registers the OAuth client.
 */
#include "account.h"
#include "browsercatcher.h"
#include "configfile.h"
#include "creds/credentialsfactory.h"
#include "creds/httpcredentialsgui.h"
#include "e2etest.h"
#include "messagecapture.h"
#include "wiretest.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The program's password credentials against the development server with the real keychain: the factory's
// kinds, the question that probes the server and then shows the password dialog (driven here as a user
// would) or runs the OAuth2 browser login (the test plays the browser), and the app-password link.
namespace {

// Reaches state inherited from the base class, so a test can read the refresh token and preset a
// keychain error or an earlier password without having to provoke either.
class GuiCredentials : public HttpCredentialsGui
{
public:
    using HttpCredentialsGui::HttpCredentialsGui;
    QString refreshTokenValue() const { return refreshToken; }
    void setKeychainError(const QString &text) { keychainErrorText = text; }
    // The dialog offers this text as its initial value, which testPasswordDialog() checks with
    // "previous".
    void setLastPassword(const QString &text) { lastPassword = text; }
};

// Runs @p answer on the next modal dialog as soon as it is open.
void whenDialogOpens(std::function<void(QInputDialog *)> answer)
{
    // Polling also works while a dialog runs its own event loop, since timers fire there too. The
    // timer has no parent and outlives this function; it removes itself once it has found a
    // dialog.
    auto timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        // The cast gives null both when no modal widget is open and when the active one is another
        // kind of window; the next tick, 10 ms later, tries again.
        auto dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped before the answer runs: the answer may process further events, and another tick
        // would then call it a second time.
        timer->stop();
        // The timer is still emitting timeout here, so it must not be deleted directly.
        timer->deleteLater();
        answer(dialog);
    });
    timer->start();
}

} // namespace

class TestHttpCredentialsGui : public QObject
{
    Q_OBJECT

private:
    // Declared before the server, so it is destroyed after it.
    QTemporaryDir _tmp;
    std::unique_ptr<DevServer> _server;
    int _accounts = 0;

    // The settings are in place before the credentials are attached, so default-constructed
    // credentials can take the user name from http_user; testBrowserLogin() checks that they do.
    AccountPtr newAccount(GuiCredentials *creds, const QString &version)
    {
        AccountPtr account = Account::create();
        // The process id separates runs and the counter separates accounts within a run, for
        // example gui-4711-1 and gui-4711-2. The id is part of the keychain key, and the keychain
        // outlives the process, so a repeated id could meet an old secret.
        account->setId(QStringLiteral("gui-%1-%2").arg(QCoreApplication::applicationPid()).arg(++_accounts));
        account->setUrl(_server->url());
        account->setServerVersion(version);
        account->setSettingsMap({ { QStringLiteral("http_user"), _server->user() } });
        account->setCredentials(creds);
        return account;
    }

    // Both logins are looked up under this one key: the dialog leaves the typed password there,
    // the browser login its refresh token.
    QString secretKey(const AccountPtr &account) const
    {
        return AbstractCredentials::keychainKey(account->url().toString(), _server->user(), account->id());
    }

    // The browser, logged in at the server, follows the authorisation page back to the listener.
    int logInWithBrowser(const QUrl &link)
    {
        // A new manager starts with an empty cookie jar, so no session carries over from one login
        // to the next.
        QNetworkAccessManager browser;
        QNetworkRequest req(link);
        req.setRawHeader("Authorization", _server->basicAuthorization());
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *reply = browser.get(req); // follows the 303 to the loopback listener
        QSignalSpy finished(reply, &QNetworkReply::finished);
        finished.wait(20000);
        // After the redirect this is the status of the listener's page: 200 for a completed login,
        // 500 when the token request failed. Without an answer the attribute is invalid and
        // toInt() gives 0, which no test accepts.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The reply is a child of the manager; deleting it first takes it off the manager's list,
        // so it is not deleted twice.
        delete reply;
        return status;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Must come before the first ConfigFile is read, or the test would work with the user's
        // own settings.
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        // Lets the type travel through queued signal connections.
        qRegisterMetaType<OAuth::Result>();
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        const ConfigFile cfg;
        // The server has to know the same client id and secret that the program will present, so
        // both are taken from ConfigFile. A null reply counts as failure.
        QVERIFY(!_server->control("POST", QStringLiteral("oauth-client"),
                            QJsonDocument(QJsonObject{ { "client_id", cfg.oauthClientId() },
                                { "client_secret", cfg.oauthClientSecret() } }))
                     .isNull());
    }

    // Undoes what an earlier test left behind: a Bearer challenge or the token fault of
    // testBrowserLoginFails() would otherwise change the login of the next one.
    void init()
    {
        QVERIFY(_server->setSettings({ { "auth_challenge", "Basic" } }));
        QVERIFY(_server->clearFaults());
    }

    // The kind is matched exactly: "HTTP" is not "http" and ends as dummy credentials with a
    // warning, whereas an empty or null kind means http and stays silent.
    void testFactory_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("authType");
        QTest::addColumn<QString>("className");
        QTest::addColumn<bool>("warns");
        QTest::newRow("http") << QStringLiteral("http") << "http" << "KZM::HttpCredentialsGui" << false;
        QTest::newRow("empty") << QStringLiteral("") << "http" << "KZM::HttpCredentialsGui" << false;
        QTest::newRow("null") << QString() << "http" << "KZM::HttpCredentialsGui" << false;
        QTest::newRow("dummy") << QStringLiteral("dummy") << "dummy" << "KZM::DummyCredentials" << false;
        QTest::newRow("webflow") << QStringLiteral("webflow") << "webflow" << "KZM::WebFlowCredentials" << false;
        QTest::newRow("other letter case") << QStringLiteral("HTTP") << "dummy" << "KZM::DummyCredentials" << true;
        QTest::newRow("unknown kind") << QStringLiteral("shibboleth") << "dummy" << "KZM::DummyCredentials" << true;
    }

    void testFactory()
    {
        QFETCH(QString, type);
        QFETCH(QString, authType);
        QFETCH(QString, className);
        QFETCH(bool, warns);
        MessageCapture capture;
        // No account takes the new object here, so the unique_ptr has to free it.
        std::unique_ptr<AbstractCredentials> creds(CredentialsFactory::create(type));
        QCOMPARE(QString::fromLatin1(creds->metaObject()->className()), className);
        QCOMPARE(creds->authType(), authType);
        QVERIFY(creds->user().isEmpty());
        // Comparing the whole filtered list proves both sides: a known kind logs nothing in this
        // category, an unknown one logs exactly one warning.
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.credentials"));
        QCOMPARE(warnings, warns ? QStringList{ QStringLiteral("Unknown credentials type: ") + type } : QStringList());
    }

    // The page depends on the server's major version. The base URLs add two cases: a trailing
    // slash must not be doubled, and a path such as /cloud must stay in front of index.php.
    void testAppPasswordLink_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("link");
        QTest::newRow("13, trailing slash") << "https://cloud.example/" << "13.0.0"
                                            << "https://cloud.example/index.php/settings/user/security";
        QTest::newRow("20, below a path") << "https://example.org/cloud" << "20.0.4"
                                          << "https://example.org/cloud/index.php/settings/user/security";
        QTest::newRow("12") << "https://cloud.example" << "12.0.13"
                            << "https://cloud.example/index.php/settings/personal#security";
        QTest::newRow("11") << "https://cloud.example" << "11.0.0"
                            << "https://cloud.example/index.php/settings/user/security#security";
        QTest::newRow("10: none") << "https://cloud.example" << "10.0.0" << QString();
    }

    void testAppPasswordLink()
    {
        QFETCH(QString, url);
        QFETCH(QString, version);
        QFETCH(QString, link);
        AccountPtr account = Account::create();
        account->setUrl(QUrl(url));
        account->setServerVersion(version);
        const QString text = HttpCredentialsGui::requestAppPasswordText(account.data());
        // A null link marks the version that has no such page; the function must then return no
        // text at all, not a link to nowhere.
        if (link.isNull())
            QVERIFY(text.isEmpty());
        else
            QCOMPARE(text, QStringLiteral("<a href=\"%1\">Click here</a> to request an app password from the web interface.").arg(link));
    }

    void testPasswordDialog_data()
    {
        QTest::addColumn<QString>("keychainError");
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted") << QString() << true;
        // The angle brackets show whether the error is escaped before it goes into the rich-text
        // label.
        QTest::newRow("accepted after a keychain error") << QStringLiteral("no <keyring>") << true;
        QTest::newRow("cancelled") << QString() << false;
    }

    // A basic-auth server: the dialog names user and account, offers the app-password link, and stores
    // what the user typed in the keychain; a cancelled dialog changes nothing. Both end with one asked().
    void testPasswordDialog()
    {
        QFETCH(QString, keychainError);
        QFETCH(bool, accept);
        // Starts with both a password and a refresh token, so accepting can be seen to replace one
        // and drop the other, and cancelling to keep both.
        auto creds = new GuiCredentials(QStringLiteral("alice"), QStringLiteral("old"), QStringLiteral("a-refresh-token"),
            QSslCertificate(), QSslKey());
        // Before 12 the probe finds plain password logins.
        AccountPtr account = newAccount(creds, QStringLiteral("11.0.0"));
        creds->setKeychainError(keychainError);
        creds->setLastPassword(QStringLiteral("previous"));
        // Removes any earlier entry, so a secret found at the end was stored by this test, and an
        // empty result after cancelling means nothing was written.
        QVERIFY(deleteKeychain(secretKey(account)));

        QString label;
        QString initialText;
        QString title;
        bool passwordMode = false;
        bool richLinks = false;
        // The dialog may be gone once asked() has arrived, so its properties are copied to locals.
        // They are checked afterwards, because a failing QVERIFY in here would leave the lambda
        // and not the test.
        whenDialogOpens([&](QInputDialog *dialog) {
            label = dialog->labelText();
            initialText = dialog->textValue();
            title = dialog->windowTitle();
            passwordMode = dialog->textEchoMode() == QLineEdit::Password;
            auto textLabel = dialog->findChild<QLabel *>();
            // The link in the label opens on a click only with both rich text and external links
            // enabled.
            richLinks = textLabel && textLabel->textFormat() == Qt::RichText && textLabel->openExternalLinks();
            if (accept) {
                dialog->setTextValue(QStringLiteral("typed <password>"));
                dialog->accept();
            } else {
                dialog->reject();
            }
        });
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();
        // wait() counts signals that arrive while it runs, so askFromUser() has to return before
        // the answer comes.
        QVERIFY(asked.wait(30000));

        QCOMPARE(title, QStringLiteral("Enter Password"));
        QVERIFY(passwordMode);
        QVERIFY(richLinks);
        QCOMPARE(initialText, QStringLiteral("previous"));
        // The display name is escaped, while the app-password text goes in as markup to stay a
        // link. Passing both to one arg() call replaces them in a single pass, so a percent sign
        // in the name is not taken for a placeholder.
        QString expected = QStringLiteral("Please enter Tallowmere password:<br><br>User: alice<br>Account: %1<br><br>%2<br>")
                               .arg(account->displayName().toHtmlEscaped(), HttpCredentialsGui::requestAppPasswordText(account.data()));
        if (!keychainError.isEmpty())
            expected += QStringLiteral("<br>Reading from keychain failed with error: 'no &lt;keyring&gt;'<br>");
        QCOMPARE(label, expected);

        // Gives a stray second asked() 50 ms to show up before the count is checked.
        QTest::qWait(50);
        QCOMPARE(asked.size(), 1);
        if (accept) {
            QCOMPARE(creds->password(), QStringLiteral("typed <password>"));
            // A typed password ends OAuth: the refresh token goes, and the account's oauth setting
            // becomes false.
            QVERIFY(creds->refreshTokenValue().isNull());
            QVERIFY(!creds->usesOAuth());
            QVERIFY(creds->ready());
            // The keychain write may finish after asked(), so the entry is polled for.
            QTRY_COMPARE(readKeychain(secretKey(account), true), QByteArray("typed <password>"));
            QCOMPARE(account->credentialSetting(QStringLiteral("oauth")).toBool(), false);
        } else {
            QCOMPARE(creds->password(), QStringLiteral("old"));
            QCOMPARE(creds->refreshTokenValue(), QStringLiteral("a-refresh-token"));
            QVERIFY(creds->ready());
            // Absence cannot be polled for; an unwanted write gets 100 ms to appear.
            QTest::qWait(100);
            QVERIFY(readKeychain(secretKey(account), true).isNull());
        }
    }

    // A server that challenges with Bearer: the browser login runs, its link is offered while it runs, and the
    // tokens it brings are kept and stored.
    void testBrowserLogin()
    {
        QVERIFY(_server->setSettings({ { "auth_challenge", "Bearer" } }));
        auto creds = new GuiCredentials;
        // With this old version the server's challenge decides, so Bearer leads to the browser.
        // Version 16.0.0 in testOtherAuthTypes() is turned down instead.
        AccountPtr account = newAccount(creds, QStringLiteral("10.0.3"));
        QCOMPARE(creds->user(), _server->user());
        QVERIFY(deleteKeychain(secretKey(account)));
        // In place before askFromUser(), so that the link is caught when the login opens it.
        BrowserCatcher browser;
        QSignalSpy linkChanged(creds, &HttpCredentialsGui::authorisationLinkChanged);
        QSignalSpy asked(creds, &AbstractCredentials::asked);

        creds->askFromUser();
        QVERIFY(linkChanged.wait(30000));
        // When the link is announced, the browser has already been called, once and with that same
        // link.
        QCOMPARE(browser.urls().size(), 1);
        QCOMPARE(creds->authorisationLink(), browser.urls().first());
        QCOMPARE(QUrlQuery(creds->authorisationLink()).queryItemValue("user"), _server->user());

        // This call runs an event loop in which the listener and the token request make progress,
        // so asked() may already be recorded when it returns. The count is therefore polled;
        // wait() would look for a further signal.
        QCOMPARE(logInWithBrowser(browser.urls().first()), 200);
        QTRY_COMPARE(asked.size(), 1);
        QVERIFY(creds->ready());
        QVERIFY(creds->usesOAuth());
        // No password was typed, so this value came with the login. The keychain receives the
        // refresh token instead.
        QVERIFY(!creds->password().isEmpty());
        const QString refreshToken = creds->refreshTokenValue();
        QVERIFY(!refreshToken.isEmpty());
        QTRY_COMPARE(readKeychain(secretKey(account), true), refreshToken.toUtf8());
        QCOMPARE(account->credentialSetting(QStringLiteral("oauth")).toBool(), true);

        // The login object goes away later, and says so.
        QTRY_COMPARE(linkChanged.size(), 2);
        // The second change withdraws the link, so a finished login is no longer offered, and it
        // must not set off another asked().
        QVERIFY(creds->authorisationLink().isEmpty());
        QCOMPARE(asked.size(), 1);
    }

    // The user authorises, but exchanging the code for a token fails. The question must still be
    // answered, with the old password untouched.
    void testBrowserLoginFails()
    {
        QVERIFY(_server->setSettings({ { "auth_challenge", "Bearer" } }));
        // A rejected rule would turn this into an ordinary successful login, so adding it is
        // checked.
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/index.php/apps/oauth2/api/v1/token"), 500)) >= 0);
        auto creds = new GuiCredentials(QStringLiteral("alice"), QStringLiteral("old"));
        AccountPtr account = newAccount(creds, QStringLiteral("10.0.3"));
        BrowserCatcher browser;
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();
        QTRY_COMPARE(browser.urls().size(), 1);
        QCOMPARE(logInWithBrowser(browser.urls().first()), 500);
        QTRY_COMPARE(asked.size(), 1);
        QCOMPARE(creds->password(), QStringLiteral("old"));
        QVERIFY(!creds->usesOAuth());
    }

    // A second question while a browser login runs replaces it.
    void testBrowserLoginReplaced()
    {
        QVERIFY(_server->setSettings({ { "auth_challenge", "Bearer" } }));
        auto creds = new GuiCredentials;
        AccountPtr account = newAccount(creds, QStringLiteral("10.0.3"));
        BrowserCatcher browser;
        QSignalSpy linkChanged(creds, &HttpCredentialsGui::authorisationLinkChanged);
        creds->askFromUser();
        // The first login has to be running before the second question, or there would be nothing
        // to replace.
        QVERIFY(linkChanged.wait(30000));
        creds->askFromUser();
        QTRY_COMPARE(linkChanged.size(), 3); // second start, first one destroyed
        QCOMPARE(browser.urls().size(), 2);
        // The end of the first login must not clear the link of the second.
        QCOMPARE(creds->authorisationLink(), browser.urls().last());
        QVERIFY(browser.urls().first() != browser.urls().last());
    }

    // Servers that want a browser-login kind of credentials get no answer from these.
    void testOtherAuthTypes()
    {
        auto creds = new GuiCredentials;
        // The version alone leads to another kind here; the challenge is still the Basic one from
        // init().
        AccountPtr account = newAccount(creds, QStringLiteral("16.0.0"));
        MessageCapture capture;
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();
        QVERIFY(asked.wait(30000));
        // The question still ends with asked(), so a caller is not left waiting, but the
        // credentials do not become ready.
        QVERIFY(!creds->ready());
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.credentials.http.gui")),
            QStringList{ QStringLiteral("Bad http auth type: 4") });
    }

    // When the link cannot be opened, the password dialog takes over, and rejecting it ends the
    // question as usual. No BrowserCatcher is used, since opening the link has to fail for real.
    void testNoBrowserFallsBackToTheDialog()
    {
        if (desktopBrowserAvailable())
            QSKIP("a desktop browser is configured here; the failing case needs none");
        QVERIFY(_server->setSettings({ { "auth_challenge", "Bearer" } }));
        auto creds = new GuiCredentials;
        AccountPtr account = newAccount(creds, QStringLiteral("10.0.3"));
        bool dialogShown = false;
        whenDialogOpens([&](QInputDialog *dialog) {
            dialogShown = true;
            dialog->reject();
        });
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();
        QVERIFY(asked.wait(30000));
        QVERIFY(dialogShown);
        QCOMPARE(asked.size(), 1);
    }
};

// Needs a full QApplication, as real dialogs are shown.
QTEST_MAIN(TestHttpCredentialsGui)
#include "testhttpcredentialsgui.moc"
