#include "account.h"
#include "creds/httpcredentialsgui.h"
#include "dummycredentials.h"
#include "wizard/kestrumconnectionmethoddialog.h"
#include "wizard/kestrumhttpcredspage.h"
#include "wizard/kestrumsetuppage.h"
#include "wizard/kestrumwizard.h"
#include "wizard/kestrumwizardresultpage.h"
#include "wizard/postfixlineedit.h"
#include "wizard/webview.h"
#include "wizard/webviewpage.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace KZM;

// The setup wizard's pages on their own, offscreen. The embedded web login cannot start its web engine here
// (no GPU context, no sandbox as root), so its parsing and decisions are tested without a view.
class TestWizardPages : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<KestrumWizard> _wizard;

    KestrumSetupPage *setupPage() const
    {
        return qobject_cast<KestrumSetupPage *>(_wizard->page(KestrumWizard::Page_ServerSetup));
    }

    template <typename T>
    T *child(QWizardPage *page, const char *name) const
    {
        return page->findChild<T *>(QString::fromLatin1(name));
    }

    QString pageError() const
    {
        auto *label = child<QLabel>(setupPage(), "errorLabel");
        return label->isHidden() ? QString() : label->text();
    }

private slots:
    void init()
    {
        _wizard = std::make_unique<KestrumWizard>();
        AccountPtr account = Account::create();
        account->setCredentials(new DummyCredentials);
        _wizard->setAccount(account);
        _wizard->restart();
    }

    void cleanup() { _wizard.reset(); }

    // ---- server address page ----

    void testAddressCleanup_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("tooltip");

        const QString secure = QStringLiteral("This url is secure. You can use it.");
        const QString insecure = QStringLiteral("This url is NOT secure as it is not encrypted.\nIt is not advisable to use it.");
        QTest::newRow("WebDAV path with slash") << "https://h.example/remote.php/webdav/" << "https://h.example/" << secure;
        QTest::newRow("WebDAV path without slash") << "https://h.example/remote.php/webdav" << "https://h.example/" << secure;
        QTest::newRow("index.php") << "https://h.example/sub/index.php" << "https://h.example/sub/" << secure;
        QTest::newRow("plain http") << "http://h.example" << "http://h.example" << insecure;
        QTest::newRow("scheme in capitals is not https") << "HTTPS://h.example" << "HTTPS://h.example" << insecure;
        QTest::newRow("nothing to cut") << "https://h.example/cloud" << "https://h.example/cloud" << secure;
    }

    void testAddressCleanup()
    {
        QFETCH(QString, typed);
        QFETCH(QString, field);
        QFETCH(QString, tooltip);
        auto *edit = child<PostfixLineEdit>(setupPage(), "leUrl");
        edit->setText(typed);
        QCOMPARE(edit->text(), field);
        QCOMPARE(child<QLabel>(setupPage(), "urlLabel")->toolTip(), tooltip);
    }

    void testSchemeCompletion_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("field");
        QTest::newRow("bare host gets https") << "cloud.example" << "https://cloud.example";
        QTest::newRow("host and path") << "cloud.example/sub" << "https://cloud.example/sub";
        QTest::newRow("empty stays empty") << "" << "";
        QTest::newRow("http kept") << "http://cloud.example" << "http://cloud.example";
        QTest::newRow("host:port parses as a scheme and is left alone") << "cloud.example:8080" << "cloud.example:8080";
    }

    void testSchemeCompletion()
    {
        QFETCH(QString, typed);
        QFETCH(QString, field);
        auto *edit = child<PostfixLineEdit>(setupPage(), "leUrl");
        edit->setText(typed);
        emit edit->editingFinished();
        QCOMPARE(edit->text(), field);
    }

    void testValidation_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("probed");
        QTest::newRow("scheme alone") << "https://" << "Invalid URL" << "";
        QTest::newRow("no host") << "cloud.example:8080" << "Invalid URL" << "";
        QTest::newRow("good address, whitespace simplified") << "  https://cloud.example/a  b " << ""
                                                              << "https://cloud.example/a b";
    }

    void testValidation()
    {
        QFETCH(QString, typed);
        QFETCH(QString, error);
        QFETCH(QString, probed);
        QSignalSpy probes(_wizard.get(), &KestrumWizard::determineAuthType);
        child<PostfixLineEdit>(setupPage(), "leUrl")->setText(typed);
        QVERIFY(!setupPage()->validatePage());
        QCOMPARE(pageError(), error);
        QCOMPARE(probes.size(), probed.isEmpty() ? 0 : 1);
        if (!probed.isEmpty()) {
            QCOMPARE(probes.first().first().toString(), probed);
            // Busy until the controller answers.
            QVERIFY(!setupPage()->isComplete());
            setupPage()->setErrorString(QStringLiteral("boom"), false);
            QCOMPARE(pageError(), QStringLiteral("boom"));
            QVERIFY(setupPage()->isComplete());
            setupPage()->setErrorString(QString(), false);
            QCOMPARE(pageError(), QString());
        }
    }

    void testNextPageByAuthType_data()
    {
        QTest::addColumn<int>("authType");
        QTest::addColumn<int>("page");
        QTest::newRow("basic") << int(DetermineAuthTypeJob::AuthBasic) << int(KestrumWizard::Page_HttpCreds);
        QTest::newRow("OAuth") << int(DetermineAuthTypeJob::AuthOAuth) << int(KestrumWizard::Page_OAuthCreds);
        QTest::newRow("2 has no page") << 2 << 2;
        QTest::newRow("web login") << int(DetermineAuthTypeJob::AuthWebFlow) << int(KestrumWizard::Page_WebView);
        QTest::newRow("Login Flow v2") << int(DetermineAuthTypeJob::AuthFlow2) << int(KestrumWizard::Page_Flow2AuthCreds);
        QTest::newRow("anything else") << 17 << int(KestrumWizard::Page_HttpCreds);
    }

    void testNextPageByAuthType()
    {
        QFETCH(int, authType);
        QFETCH(int, page);
        setupPage()->setAuthType(static_cast<DetermineAuthTypeJob::AuthType>(authType));
        QCOMPARE(setupPage()->nextId(), page);
    }

    void testKnownTypeIsForgottenOnEdit()
    {
        auto *edit = child<PostfixLineEdit>(setupPage(), "leUrl");
        edit->setText(QStringLiteral("https://cloud.example"));
        setupPage()->setAuthType(DetermineAuthTypeJob::AuthBasic);
        QVERIFY(setupPage()->validatePage());
        edit->setText(QStringLiteral("https://cloud.exampl"));
        QSignalSpy probes(_wizard.get(), &KestrumWizard::determineAuthType);
        QVERIFY(!setupPage()->validatePage());
        QCOMPARE(probes.size(), 1);
    }

    void testConnectionMethodOffer_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("probes");
        QTest::newRow("retry over http") << "https://cloud.example/x" << true << "btnNoTLS" << "http://cloud.example/x" << 1;
        QTest::newRow("different address") << "https://cloud.example/x" << true << "btnBack" << "https://cloud.example/x" << 0;
        QTest::newRow("no offer without the flag") << "https://cloud.example/x" << false << "" << "https://cloud.example/x" << 0;
        QTest::newRow("no offer for http") << "http://cloud.example/x" << true << "" << "http://cloud.example/x" << 0;
    }

    void testConnectionMethodOffer()
    {
        QFETCH(QString, address);
        QFETCH(bool, retry);
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(int, probes);
        _wizard->show();
        child<PostfixLineEdit>(setupPage(), "leUrl")->setText(address);
        QSignalSpy probeSpy(_wizard.get(), &KestrumWizard::determineAuthType);
        bool dialogShown = false;
        QObject guard; // a timer left over when no dialog came must not outlive this test
        QTimer::singleShot(0, &guard, [&] {
            if (auto *dialog = qobject_cast<KestrumConnectionMethodDialog *>(QApplication::activeModalWidget())) {
                dialogShown = true;
                dialog->findChild<QPushButton *>(button)->click();
            }
        });
        setupPage()->setErrorString(QStringLiteral("Failed"), retry);
        QCOMPARE(dialogShown, !button.isEmpty());
        QCOMPARE(child<PostfixLineEdit>(setupPage(), "leUrl")->text(), field);
        QCOMPARE(probeSpy.size(), probes);
        // The old error stays shown after the dialog.
        QCOMPARE(pageError(), QStringLiteral("Failed"));
    }

    void testPostfixLineEdit()
    {
        PostfixLineEdit edit;
        edit.setText(QStringLiteral("cloud"));
        QCOMPARE(edit.fullText(), QStringLiteral("cloud"));
        edit.setFullText(QStringLiteral("cloud.example"));
        QCOMPARE(edit.text(), QStringLiteral("cloud.example"));
        const int before = edit.textMargins().right();
        edit.setPostfix(QStringLiteral(".example"));
        const int once = edit.textMargins().right();
        QVERIFY(once > before);
        edit.setPostfix(QStringLiteral(".example"));
        QVERIFY(edit.textMargins().right() > once);
        edit.setFullText(QStringLiteral("https://cloud.example"));
        QCOMPARE(edit.text(), QStringLiteral("https://cloud"));
        QCOMPARE(edit.fullText(), QStringLiteral("https://cloud.example"));
        edit.setFullText(QStringLiteral("https://cloud.EXAMPLE"));
        QCOMPARE(edit.text(), QStringLiteral("https://cloud.EXAMPLE"));
    }

    // ---- connection method dialog ----

    void testConnectionMethodDialog_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("result");
        QTest::newRow("different address") << "btnBack" << int(KestrumConnectionMethodDialog::Back);
        QTest::newRow("plain http") << "btnNoTLS" << int(KestrumConnectionMethodDialog::NoTLS);
        QTest::newRow("client certificate") << "btnClientSideTLS" << int(KestrumConnectionMethodDialog::ClientSideTLS);
        QTest::newRow("closed") << "" << int(KestrumConnectionMethodDialog::Closed);
    }

    void testConnectionMethodDialog()
    {
        QFETCH(QString, button);
        QFETCH(int, result);
        KestrumConnectionMethodDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Connection failed"));
        QTimer::singleShot(0, &dialog, [&] {
            if (button.isEmpty())
                dialog.reject();
            else
                dialog.findChild<QPushButton *>(button)->click();
        });
        QCOMPARE(dialog.exec(), result);
    }

    void testConnectionMethodDialogText()
    {
        KestrumConnectionMethodDialog dialog;
        auto *label = dialog.findChild<QLabel *>(QStringLiteral("label"));
        QCOMPARE(label->text(), QStringLiteral("<html><head/><body><p>Failed to connect to the secure server address specified. How do you wish to proceed?</p></body></html>"));
        dialog.setUrl(QUrl(QStringLiteral("https://ann:pw@cloud.example/x?a=1&b=<2>")));
        QCOMPARE(label->text(), QStringLiteral("<html><head/><body><p>Failed to connect to the secure server address <em>https://ann@cloud.example/x?a=1&amp;b=%3C2%3E</em>. How do you wish to proceed?</p></body></html>"));
    }

    // ---- the wizard frame and the sign-in pages ----

    void testFrame()
    {
        QCOMPARE(_wizard->windowTitle(), QStringLiteral("Tallowmere Connection Wizard"));
        QCOMPARE(_wizard->getCredentials(), nullptr);
        _wizard->appendToConfigurationLog(QStringLiteral("one"));
        QCOMPARE(_wizard->setupLog(), QStringList{ "one" });
        // Only three pages show errors.
        _wizard->setAuthType(DetermineAuthTypeJob::AuthBasic);
        std::unique_ptr<AbstractCredentials> creds(_wizard->getCredentials());
        QVERIFY(qobject_cast<HttpCredentialsGui *>(creds.get()));
    }

    // A login typed into the address fills the user and password page; the address keeps no part of it.
    void testHttpCredsPagePrefill_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("user and password") << "https://bob:pw2@cloud.example/sub" << "bob" << "pw2";
        QTest::newRow("user only") << "https://bob@cloud.example/sub" << "bob" << "";
        QTest::newRow("none") << "https://cloud.example/sub" << "" << "";
    }

    void testHttpCredsPagePrefill()
    {
        QFETCH(QString, typed);
        QFETCH(QString, user);
        QFETCH(QString, password);
        _wizard->account()->setUrl(QUrl(QStringLiteral("https://cloud.example")));
        child<PostfixLineEdit>(setupPage(), "leUrl")->setText(typed);
        QVERIFY(!setupPage()->validatePage()); // the probe starts
        QCOMPARE(_wizard->kzUrl(), QStringLiteral("https://cloud.example/sub"));
        QWizardPage *page = _wizard->page(KestrumWizard::Page_HttpCreds);
        page->initializePage();
        QCOMPARE(child<QLineEdit>(page, "leUsername")->text(), user);
        QCOMPARE(child<QLineEdit>(page, "lePassword")->text(), password);
        QCOMPARE(child<QLabel>(page, "usernameLabel")->text(), QStringLiteral("&Username"));
        page->cleanupPage();
        QCOMPARE(child<QLineEdit>(page, "leUsername")->text(), QString());
        QCOMPARE(child<QLineEdit>(page, "lePassword")->text(), QString());
    }

    void testHttpCredsPageTwoPhases()
    {
        auto *page = qobject_cast<KestrumHttpCredsPage *>(_wizard->page(KestrumWizard::Page_HttpCreds));
        QSignalSpy connects(page, &KestrumHttpCredsPage::connectToKZUrl);
        QVERIFY(!page->validatePage());
        QCOMPARE(connects.size(), 0);
        child<QLineEdit>(page, "leUsername")->setText(QStringLiteral("ann"));
        child<QLineEdit>(page, "lePassword")->setText(QStringLiteral("pw"));
        QVERIFY(!page->validatePage());
        QCOMPARE(connects.size(), 1);
        page->setErrorString(QStringLiteral("no"));
        QVERIFY(!child<QLabel>(page, "errorLabel")->isHidden());
        page->setErrorString(QString());
        QVERIFY(child<QLabel>(page, "errorLabel")->isHidden());
        page->setConnected();
        QVERIFY(page->validatePage());
        // The next visit tests again.
        QVERIFY(!page->validatePage());
        QCOMPARE(connects.size(), 2);
    }

    // ---- result page ----

    void testResultPage()
    {
        auto *page = qobject_cast<KestrumWizardResultPage *>(_wizard->page(KestrumWizard::Page_Result));
        QVERIFY(!page->isComplete());
        page->setComplete(true);
        QVERIFY(page->isComplete());
        page->setComplete(false);
        QVERIFY(!page->isComplete());
        auto *label = child<QLabel>(page, "localFolderLabel");
        QCOMPARE(label->text(), QStringLiteral("Your entire account is synced to the local folder "));
        page->initializePage();
        QCOMPARE(label->text(), QString());
        QCOMPARE(child<QAbstractButton>(page, "pbOpenServer")->text(), QStringLiteral("Open Tallowmere in Browser"));
        _wizard->setRemoteFolder(QStringLiteral("/Docs"));
        QCOMPARE(page->remoteFolder(), QStringLiteral("/Docs"));
    }

    // ---- embedded web login, without a view ----

    void testLoginUrlParsing_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");

        QTest::newRow("all three") << "cb://login/server:https://cloud.example&user:ann&password:pw"
                                   << "https://cloud.example" << "ann" << "pw";
        QTest::newRow("plus is a blank, an escaped plus a plus")
            << "cb://login/server:cloud.example&user:a+b%2Bc&password:p+q%2B" << "https://cloud.example" << "a b+c" << "p q+";
        QTest::newRow("server part stays as it arrives") << "cb://login/server:http://h.example/a+b&user:u&password:p"
                                                         << "http://h.example/a+b" << "u" << "p";
        QTest::newRow("blanks around the server") << "cb://login/server:%20http://h.example%20&user:u&password:p"
                                                  << "http://h.example" << "u" << "p";
        QTest::newRow("scheme in capitals is a scheme") << "cb://login/server:HTTP://h.example&user:u&password:p"
                                                        << "HTTP://h.example" << "u" << "p";
        QTest::newRow("other order, repeats, empty and unknown parts")
            << "cb://login/password:one&&x:y&user:ann&password:two&server:h.example" << "https://h.example" << "ann" << "two";
        QTest::newRow("nothing") << "cb://login/" << "https://" << "" << "";
        QTest::newRow("encoded user") << "cb://login/user:%C3%A4nn%40mail&password:%26" << "https://" << "änn@mail" << "&";
    }

    void testLoginUrlParsing()
    {
        QFETCH(QString, url);
        QFETCH(QString, server);
        QFETCH(QString, user);
        QFETCH(QString, password);
        const auto login = WebViewPageUrlSchemeHandler::parseLoginUrl(QUrl(url));
        QCOMPARE(login.server, server);
        QCOMPARE(login.user, user);
        QCOMPARE(login.password, password);
    }

    void testAcceptLanguage_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("header");
        QTest::newRow("C") << "C" << "en,*";
        QTest::newRow("en_US") << "en_US" << "en-US,*";
        QTest::newRow("fr_FR") << "fr_FR" << "fr-FR,en,*";
    }

    void testAcceptLanguage()
    {
        QFETCH(QString, locale);
        QFETCH(QString, header);
        QCOMPARE(WebView::acceptLanguageFor(locale), header);
    }

    void testLoginFlowUrl_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("url");
        QTest::newRow("no slash") << "https://h.example/cloud" << "https://h.example/cloud/index.php/login/flow";
        QTest::newRow("slash") << "https://h.example/" << "https://h.example/index.php/login/flow";
    }

    void testLoginFlowUrl()
    {
        QFETCH(QString, server);
        QFETCH(QString, url);
        QCOMPARE(WebViewPage::loginFlowUrl(server), url);
    }
};

QTEST_MAIN(TestWizardPages)
#include "testwizardpages.moc"
