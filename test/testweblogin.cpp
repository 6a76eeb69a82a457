#include "accountmanager.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "folderman.h"
#include "foldertest.h"
#include "messagecapture.h"
#include "kestrumsetupwizard.h"
#include "testhelpers.h"
#include "wiretest.h"
#include "wizard/flow2authwidget.h"
#include "wizard/kestrumwizard.h"
#include "wizard/postfixlineedit.h"
#include "wizard/webview.h"
#include "sslerrordialog.h"
#include "testcerts.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QWebEngineView>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

class Receiver : public QObject
{
    Q_OBJECT
public:
    QList<int> results;
public Q_SLOTS:
    void slotkestrumWizardDone(int result) { results << result; }
};

// Whether a script in the page shown by @p view answers true, asked until it does or 30 s have passed.
bool waitForScript(QWebEngineView *view, const QString &script)
{
    auto answer = std::make_shared<bool>(false);
    return QTest::qWaitFor([view, script, answer] {
        view->page()->runJavaScript(script, [answer](const QVariant &result) { *answer = result.toBool(); });
        QTest::qWait(50);
        return *answer;
    }, 30000);
}

// Signs in on the server's login page as a user would: waits for the form, fills it in and sends it.
bool signInOnPage(QWebEngineView *view, const QString &user, const QString &password)
{
    if (!waitForScript(view, QStringLiteral("document.getElementById('login') !== null")))
        return false;
    const QString values = QString::fromUtf8(QJsonDocument(QJsonArray{ user, password }).toJson(QJsonDocument::Compact));
    view->page()->runJavaScript(QStringLiteral("var v = %1;"
                                               "document.getElementById('user').value = v[0];"
                                               "document.getElementById('password').value = v[1];"
                                               "document.getElementById('login').submit();")
                                    .arg(values));
    return true;
}

// Plays the user in front of the untrusted-certificate question: counts it, and trusts or refuses.
class CertificateAnswerer : public QObject
{
public:
    int questions = 0;
    bool trust = false;

    CertificateAnswerer()
    {
        _timer.setInterval(20);
        connect(&_timer, &QTimer::timeout, this, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (auto *dialog = qobject_cast<SslErrorDialog *>(modal)) {
                ++questions;
                if (trust) {
                    dialog->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"))->click();
                    dialog->accept();
                } else {
                    dialog->reject();
                }
            } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                ++questions;
                box->button(trust ? QMessageBox::Yes : QMessageBox::No)->click();
            }
        });
        _timer.start();
    }

private:
    QTimer _timer;
};

// Stands in for the desktop's handlers of every scheme a login page's links use here.
class DesktopCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;

    DesktopCatcher()
    {
        for (const QString &scheme : schemes())
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~DesktopCatcher() override
    {
        for (const QString &scheme : schemes())
            QDesktopServices::unsetUrlHandler(scheme);
    }

public Q_SLOTS:
    void open(const QUrl &url) { urls << url; }

private:
    static QStringList schemes()
    {
        return { QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mailto"), QStringLiteral("smb"),
            QStringLiteral("ssh"), QStringLiteral("file"), QStringLiteral("x-kz-test") };
    }
};

QString shownError(QWidget *widget)
{
    for (QLabel *label : widget->findChildren<QLabel *>()) {
        if (label->objectName().isEmpty() && !label->isHidden() && label->text().startsWith(QStringLiteral("Please login")))
            return label->text();
    }
    return QString();
}

} // namespace

// The embedded web login of servers that offer the older browser login, in a real web engine against the
// development server's login page: the setup wizard's sign-in page and the re-login window.
class TestWebLogin : public QObject
{
    Q_OBJECT

private:
    FolderTestEnvironment _env;
    DevServer _server;
    std::unique_ptr<DevServer> _httpsServer;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        QVERIFY(_server.setStatus({ { "brn_version", "3.4.0" } }));
        // Servers of this version get the embedded web login.
        QVERIFY(_server.setVersion(QStringLiteral("12.0.0")));
        QVERIFY(_server.addUser(QStringLiteral("bob"), QStringLiteral("bobs")));
        DevServer::Options https;
        https.https = true;
        _httpsServer = std::make_unique<DevServer>(https);
        QVERIFY2(_httpsServer->isRunning(), qPrintable(_httpsServer->errorString()));
        QVERIFY(_httpsServer->setVersion(QStringLiteral("12.0.0")));
    }

    void cleanup()
    {
        // A failed case must not leave its web pages to the web engine's shutdown.
        if (KestrumSetupWizard::instance()) {
            KestrumSetupWizard::instance()->wizard()->reject();
            QTRY_VERIFY(!KestrumSetupWizard::instance());
        }
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<WebFlowCredentialsDialog *>(widget))
                widget->deleteLater();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AccountManager::instance()->shutdown();
        QVERIFY(_server.clearFaults());
    }

    void testSetupWizard_data()
    {
        QTest::addColumn<QString>("named"); // the server address the login page hands back; empty: the page's own

        QTest::newRow("the server's own page") << QString();
        QTest::newRow("its address with the scheme in capitals") << "HTTP://%1";
    }

    void testSetupWizard()
    {
        QFETCH(QString, named);
        if (!named.isEmpty()) {
            const QString page = QStringLiteral("<html><body><script>window.location.href = "
                                                "'cb://login/server:%1&user:%2&password:%3';</script></body></html>")
                                     .arg(named.arg(_server.url().authority()), _server.user(), QStringLiteral("issued"));
            QVERIFY(_server.addAppPassword(_server.user(), QStringLiteral("issued")));
            QVERIFY(_server.addFault({ { "method", "POST" }, { "path", "/index.php/login/flow" }, { "replace_body", page } }) >= 0);
        }
        FolderMan folderMan;
        Receiver receiver;
        KestrumSetupWizard::runWizard(&receiver, SLOT(slotkestrumWizardDone(int)));
        KestrumWizard *wizard = KestrumSetupWizard::instance()->wizard();
        wizard->currentPage()->findChild<PostfixLineEdit *>(QStringLiteral("leUrl"))->setText(_server.url().toString());
        wizard->next();
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(KestrumWizard::Page_WebView), 30000);

        auto *view = wizard->currentPage()->findChild<QWebEngineView *>();
        QVERIFY(view);
        QUrl loginUrl = _server.url();
        loginUrl.setPath(QStringLiteral("/index.php/login/flow"));
        QCOMPARE(view->url(), loginUrl);
        // The page answers only the client's own browser, which sends the OCS header with every request.
        QVERIFY(signInOnPage(view, _server.user(), _server.password()));

        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(KestrumWizard::Page_AdvancedSetup), 30000);
        auto *creds = qobject_cast<WebFlowCredentials *>(wizard->account()->credentials());
        QVERIFY(creds);
        QCOMPARE(creds->user(), _server.user());
        // What the account keeps is the app password the page issued, not the password typed there.
        QVERIFY(!creds->password().isEmpty());
        QVERIFY(creds->password() != _server.password());
        QCOMPARE(wizard->account()->url().host(), _server.url().host());
        QCOMPARE(wizard->account()->url().port(), _server.url().port());
        QCOMPARE(wizard->account()->url().scheme(), _server.url().scheme());

        wizard->reject();
        QTRY_VERIFY(!KestrumSetupWizard::instance());
        QCOMPARE(receiver.results, QList<int>{ 0 });
    }

    // The login page hands back a plain http address after an https start: nothing is adopted, nothing is
    // sent there, and the page says why.
    void testSetupWizardRefusesDowngrade()
    {
        FolderMan folderMan;
        Receiver receiver;
        KestrumSetupWizard::runWizard(&receiver, SLOT(slotkestrumWizardDone(int)));
        KestrumWizard *wizard = KestrumSetupWizard::instance()->wizard();
        wizard->account()->setApprovedCerts({ serverCertificate(*_httpsServer) });
        wizard->currentPage()->findChild<PostfixLineEdit *>(QStringLiteral("leUrl"))->setText(_httpsServer->url().toString());
        wizard->next();
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(KestrumWizard::Page_WebView), 30000);
        const QUrl typed = wizard->account()->url();

        const QString plain = _server.url().toString(QUrl::StripTrailingSlash);
        const QString page = QStringLiteral("<html><body><script>window.location.href = 'cb://login/server:%1&user:%2&password:issued';"
                                            "</script></body></html>")
                                 .arg(plain, _server.user());
        QVERIFY(_httpsServer->addFault({ { "method", "POST" }, { "path", "/index.php/login/flow" }, { "replace_body", page } }) >= 0);
        QVERIFY(_server.clearRequestLog());
        auto *view = wizard->currentPage()->findChild<QWebEngineView *>();
        QVERIFY(view);
        QVERIFY(signInOnPage(view, _httpsServer->user(), _httpsServer->password()));

        QLabel *error = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((error = wizard->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel")))
                && !error->isHidden(), 30000);
        QVERIFY2(error->text().contains(plain), qPrintable(error->text()));
        QCOMPARE(wizard->currentId(), int(KestrumWizard::Page_WebView));
        QCOMPARE(wizard->account()->url(), typed);
        for (const QJsonValue &entry : _server.requestLog())
            QVERIFY2(!hasLoggedHeader(entry, QStringLiteral("Authorization")), qPrintable(loggedPath(entry)));
        QVERIFY(_httpsServer->clearFaults());
    }

    void testLoginPageCertificate_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<bool>("trust");
        QTest::addColumn<int>("questions");
        QTest::addColumn<bool>("loaded");
        QTest::newRow("the account's approved certificate: no question") << true << false << 0 << true;
        QTest::newRow("another certificate on the login host: asked, refused") << false << false << 1 << false;
        QTest::newRow("another certificate, trusted: approved for the account") << false << true << 1 << true;
    }

    // The embedded login page over https: only the certificate the user approved for this account passes
    // silently; any other goes through the same question as the account's own requests.
    void testLoginPageCertificate()
    {
        QFETCH(bool, approved);
        QFETCH(bool, trust);
        QFETCH(int, questions);
        QFETCH(bool, loaded);
        CertificateMaker maker;
        const QSslCertificate other = maker.make(QStringLiteral("other"), QStringLiteral("/CN=127.0.0.1")).certificate;
        QVERIFY2(!other.isNull(), qPrintable(maker.errorString()));
        const QSslCertificate served = serverCertificate(*_httpsServer);

        AccountPtr account = Account::create();
        account->setUrl(_httpsServer->url());
        account->setApprovedCerts({ approved ? served : other });
        CertificateAnswerer answerer;
        answerer.trust = trust;

        WebView webView;
        webView.setAccount(account.data());
        auto *view = webView.findChild<QWebEngineView *>();
        QSignalSpy finished(view, &QWebEngineView::loadFinished);
        webView.setUrl(QUrl(_httpsServer->url().toString() + QStringLiteral("index.php/login/flow")));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QCOMPARE(answerer.questions, questions);
        if (loaded)
            QVERIFY(waitForScript(view, QStringLiteral("document.getElementById('login') !== null")));
        else
            QVERIFY(!finished.first().first().toBool());
        QCOMPARE(account->approvedCerts().contains(served), approved || trust);
    }

    void testLinksLeavingTheLoginPage_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("newWindow");
        QTest::addColumn<QString>("handedOver"); // what the desktop gets; empty for nothing

        QTest::newRow("network share") << "smb://fileserver/share" << false << "";
        QTest::newRow("remote shell") << "ssh://fileserver/" << false << "";
        QTest::newRow("a program's own scheme") << "x-kz-test:run" << false << "";
        QTest::newRow("network share in a new window") << "smb://fileserver/share" << true << "";
        QTest::newRow("a program's own scheme in a new window") << "x-kz-test:run" << true << "";
        QTest::newRow("mail address") << "mailto:help@example.com" << false << "mailto:help@example.com";
        QTest::newRow("web page in a new window") << "https://help.example/" << true << "https://help.example/";
        const QString mail = QStringLiteral("mailto:help@example.com?subject=Login%20help&attach=%2Fhome%2Fanna%2F.ssh%2Fid_rsa"
                                            "&Attachment=file:///etc/passwd&cc=desk@example.com");
        QTest::newRow("mail address with files to attach") << mail << false << "mailto:help@example.com?subject=Login%20help&cc=desk@example.com";
        QTest::newRow("mail address with files to attach, new window")
            << mail << true << "mailto:help@example.com?subject=Login%20help&cc=desk@example.com";
    }

    // A click on a link of the login page: only web pages and mail addresses reach the desktop, which would
    // open anything else with whatever program claims its scheme; a mail address keeps only the fields of a
    // message, none that makes the mail program attach a file.
    void testLinksLeavingTheLoginPage()
    {
        QFETCH(QString, link);
        QFETCH(bool, newWindow);
        QFETCH(QString, handedOver);
        const QString page = QStringLiteral("<html><body style=\"margin:0\"><a id=\"link\" href=\"%1\"%2 style=\"display:block;"
                                            "width:300px;height:200px\">help</a></body></html>")
                                 .arg(link.toHtmlEscaped(), newWindow ? QStringLiteral(" target=\"_blank\"") : QString());
        QVERIFY(_server.addFault(faultRule(QStringLiteral("/links"), 200, { { "Content-Type", "text/html" } }, page)) >= 0);

        DesktopCatcher desktop;
        MessageCapture capture;
        const auto refused = [&capture] {
            for (const QString &line : capture.texts(QtWarningMsg, QStringLiteral("gui.wizard.webview"))) {
                if (line.startsWith(QLatin1String("Not ")))
                    return true;
            }
            return false;
        };
        WebView webView;
        webView.show();
        auto *view = webView.findChild<QWebEngineView *>();
        webView.setUrl(QUrl(_server.url().toString() + QStringLiteral("links")));
        QVERIFY(waitForScript(view, QStringLiteral("document.getElementById('link') !== null")));
        // A click of the user's: a page's script alone may not start another program.
        QWidget *surface = view->focusProxy();
        QVERIFY(surface);
        QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));

        // Either the desktop gets the link or the page says it kept it.
        QTRY_VERIFY_WITH_TIMEOUT(!desktop.urls.isEmpty() || refused(), 30000);
        QCOMPARE(desktop.urls, handedOver.isEmpty() ? QList<QUrl>() : QList<QUrl>{ QUrl(handedOver) });
    }

    void testReloginWindow()
    {
        auto *creds = new WebFlowCredentials(_server.user(), QStringLiteral("revoked"));
        AccountPtr account = Account::create();
        account->setId(QStringLiteral("weblogin-%1").arg(QCoreApplication::applicationPid()));
        account->setUrl(_server.url());
        account->setServerVersion(QStringLiteral("12.0.0"));
        account->setCredentials(creds);
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();

        WebFlowCredentialsDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(dialog = [] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto candidate = qobject_cast<WebFlowCredentialsDialog *>(widget); candidate && candidate->isVisible())
                    return candidate;
            }
            return static_cast<WebFlowCredentialsDialog *>(nullptr);
        }(), 30000);
        QPointer<WebFlowCredentialsDialog> guard = dialog;
        QVERIFY(!dialog->usesLoginFlow());
        QVERIFY(!dialog->findChild<Flow2AuthWidget *>());
        auto *view = dialog->findChild<QWebEngineView *>();
        QVERIFY(view);
        QUrl loginUrl = _server.url();
        loginUrl.setPath(QStringLiteral("/index.php/login/flow"));
        QCOMPARE(view->url(), loginUrl);

        // Signed in as someone else: the window says whom it wants and shows the login page again.
        QVERIFY(signInOnPage(view, QStringLiteral("bob"), QStringLiteral("bobs")));
        QTRY_COMPARE_WITH_TIMEOUT(shownError(dialog), QStringLiteral("Please login with the user: %1").arg(_server.user()), 30000);
        QCOMPARE(creds->password(), QStringLiteral("revoked"));
        QCOMPARE(asked.size(), 0);

        QVERIFY(signInOnPage(view, _server.user(), _server.password()));
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 30000);
        QVERIFY(creds->ready());
        QVERIFY(creds->password() != QStringLiteral("revoked"));
        QVERIFY(creds->password() != _server.password());
        QTRY_VERIFY(!guard);
    }

    void testReloginWindowErrorLine()
    {
        Account *account = nullptr;
        WebFlowCredentialsDialog dialog(account, false);
        dialog.setError(QStringLiteral("Please login with the user: alice"));
        QCOMPARE(shownError(&dialog), QStringLiteral("Please login with the user: alice"));
        dialog.setError(QString());
        QCOMPARE(shownError(&dialog), QString());
    }
};

int main(int argc, char **argv)
{
    // As the program does: the login scheme is known to the web engine before the application exists.
    WebView::registerLoginScheme();
    QApplication app(argc, argv);
    TestWebLogin test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testweblogin.moc"
