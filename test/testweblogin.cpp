#include "accountmanager.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "folderman.h"
#include "foldertest.h"
#include "kestrumsetupwizard.h"
#include "testhelpers.h"
#include "wiretest.h"
#include "wizard/flow2authwidget.h"
#include "wizard/kestrumwizard.h"
#include "wizard/postfixlineedit.h"
#include "wizard/webview.h"

#include <QApplication>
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

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        QVERIFY(_server.setStatus({ { "brn_version", "3.4.0" } }));
        // Servers of this version get the embedded web login.
        QVERIFY(_server.setVersion(QStringLiteral("12.0.0")));
        QVERIFY(_server.addUser(QStringLiteral("bob"), QStringLiteral("bobs")));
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
    }

    void testSetupWizard()
    {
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

        wizard->reject();
        QTRY_VERIFY(!KestrumSetupWizard::instance());
        QCOMPARE(receiver.results, QList<int>{ 0 });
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
