/*
 * Drives the account setup wizard page by page against local development servers, and checks the
 * page reached, the error text, the account's address, and the accounts and folders left behind.
 * The usual path is startWizard(), submitAddress(), discoveryDone(), signIn(), next() and
 * waitForDone(), in that order, because each helper acts on the page the one before it led to.
 * Every test and data row gets a new FolderMan, Receiver and ModalAnswerer from init(), while the
 * two servers are shared by the whole run, so what a test changes on them has to be put back.
 * Modal windows block the test in their own event loop, so a timer plays the user there.
 */
#include "accountmanager.h"
#include "addcertificatedialog.h"
#include "creds/httpcredentials.h"
#include "browsercatcher.h"
#include "configfile.h"
#include "e2etest.h"
#include "folder.h"
#include "folderman.h"
#include "foldertest.h"
#include "messagecapture.h"
#include "testhelpers.h"
#include "kestrumsetupwizard.h"
#include "selectivesyncdialog.h"
#include "wiretest.h"
#include "wizard/flow2authcredspage.h"
#include "wizard/kestrumadvancedsetuppage.h"
#include "wizard/kestrumconnectionmethoddialog.h"
#include "wizard/kestrumsetuppage.h"
#include "wizard/kestrumwizard.h"
#include "wizard/postfixlineedit.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QTcpServer>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <QTextDocument>
#include <QTextDocumentFragment>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Receives the wizard's result the way the application object does.
class Receiver : public QObject
{
    Q_OBJECT
public:
    // One entry for each delivery, 1 for a finished wizard and 0 for a rejected one. Being a list,
    // it also shows a result that is delivered twice.
    QList<int> results;
public Q_SLOTS:
    // Name and signature are repeated as a SLOT() string in startWizard(). The match is made at
    // run time, so a rename here still compiles but the result no longer arrives.
    void slotkestrumWizardDone(int result) { results << result; }
};

// Plays the user in front of modal windows: message boxes are read and accepted, the connection method
// dialog is answered with the button named in connectionMethodAnswer.
class ModalAnswerer : public QObject
{
public:
    // Each entry is the box's text, a '|' and its informative text. testNoServer_data() builds its
    // expected strings in the same form.
    QStringList messageBoxes;
    // Must be the object name of a QPushButton in the dialog. A test that wants another answer
    // sets it before submitting the address, since the dialog is answered within a tick of its
    // appearing.
    QString connectionMethodAnswer = QStringLiteral("btnBack");
    int connectionMethodDialogs = 0;

    // The timer also fires inside the nested event loop of a modal window. That is what gets a box
    // closed while the test function itself is stuck waiting for it.
    ModalAnswerer()
    {
        _timer.setInterval(20);
        connect(&_timer, &QTimer::timeout, this, [this] {
            // With no modal window this is null and both casts give null, so the tick does
            // nothing. Other modal windows, such as the selective sync dialog, match neither
            // branch and are left to the test that opens them.
            QWidget *modal = QApplication::activeModalWidget();
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                // What the box shows: rich text as rendered, plain text as it is.
                const QString informative = box->informativeText();
                // Tells escaped markup from live markup. If a server's "<b>go away</b>" is shown
                // as written, rendering gives the tags back and the entry keeps them; if the box
                // treated it as HTML, the entry would read "go away".
                messageBoxes << box->text() + QLatin1Char('|')
                        + (Qt::mightBeRichText(informative) ? QTextDocumentFragment::fromHtml(informative).toPlainText()
                                                            : informative);
                box->accept();
            } else if (auto *dialog = qobject_cast<KestrumConnectionMethodDialog *>(modal)) {
                ++connectionMethodDialogs;
                dialog->findChild<QPushButton *>(connectionMethodAnswer)->click();
            }
        });
        _timer.start();
    }

private:
    QTimer _timer;
};

// Fault rule that answers one request for the path with a redirect to the target and is then used
// up, so a later request for the same path gets the server's normal answer.
QJsonObject redirect(const QString &path, int status, const QString &target)
{
    QJsonObject rule = faultRule(path, status, { { "Location", target } });
    rule.insert(QStringLiteral("times"), 1);
    return rule;
}

} // namespace

// Members are built in the order they are declared and destroyed in reverse, so the environment is
// set up before a server starts and outlives everything else in the class.
class TestSetupWizard : public QObject
{
    Q_OBJECT

private:
    FolderTestEnvironment _env;
    DevServer _server;
    // Started in initTestCase(), because it needs options. init() resets faults on the plain
    // server but not on this one, so a test that adds faults here has to clear them itself.
    std::unique_ptr<DevServer> _httpsServer;
    std::unique_ptr<FolderMan> _folderMan;
    std::unique_ptr<Receiver> _receiver;
    std::unique_ptr<ModalAnswerer> _modal;

    // Asks for the instance anew each time, since it goes away after the wizard is finished or
    // rejected. The result is null then, so helpers that dereference it need a started wizard.
    KestrumWizard *wizard() const
    {
        return KestrumSetupWizard::instance() ? KestrumSetupWizard::instance()->wizard() : nullptr;
    }

    // Searches below the current page, so a name used on several pages, like "errorLabel", finds
    // the one on the page being shown. Gives null if the page has no such child. Look a widget up
    // again after a page change.
    template <typename T>
    T *child(const char *name) const
    {
        return wizard()->currentPage()->findChild<T *>(QString::fromLatin1(name));
    }

    // An empty result stands for no label, a hidden label or an empty one. isHidden() looks at the
    // label's own state, so the answer does not depend on whether its window is visible.
    QString errorText() const
    {
        auto *label = child<QLabel>("errorLabel");
        return label && !label->isHidden() ? label->text() : QString();
    }

    // Types @p address on the server page and presses Next.
    void submitAddress(const QString &address)
    {
        // A failing check returns from this helper alone. The test is marked as failed, but its
        // body carries on with the next statement; the same goes for signIn(), startWizard() and
        // reachFolderPage().
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_ServerSetup));
        auto *edit = child<PostfixLineEdit>("leUrl");
        QVERIFY(edit);
        edit->setText(address);
        // Starts discovery and returns before the server has answered, so callers go on with
        // discoveryDone() or wait for a page.
        wizard()->next();
    }

    // An address the page hands on as typed ("host:port" is no URL with a host to the page itself).
    void probeAsTyped(const QString &address)
    {
        // The field is filled as well, so that it agrees with the address sent in the signal,
        // which takes the place of pressing Next.
        child<PostfixLineEdit>("leUrl")->setText(address);
        emit wizard()->determineAuthType(address);
    }

    // Waits until discovery answered: a sign-in page, or an error on the server page.
    bool discoveryDone()
    {
        // True means that an answer came, good or bad, so callers check the page and the error
        // text afterwards. An error still on show from an earlier attempt would satisfy it too;
        // the retry in testProductVersionGate() waits for the page id instead.
        return QTest::qWaitFor([this] { return wizard()->currentId() != KestrumWizard::Page_ServerSetup || !errorText().isEmpty(); },
            30000);
    }

    // Fills in the login, presses Next and waits for the outcome, so the caller can compare the
    // page id straight away.
    void signIn(const QString &user, const QString &password)
    {
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_HttpCreds));
        child<QLineEdit>("leUsername")->setText(user);
        child<QLineEdit>("lePassword")->setText(password);
        wizard()->next();
        // Ends on a page change or on an error. A second attempt on the same page, as in
        // testConnectionTest(), therefore counts on next() having taken the old error away;
        // otherwise the wait would be over at once.
        QVERIFY(QTest::qWaitFor([this] { return wizard()->currentId() != KestrumWizard::Page_HttpCreds || !errorText().isEmpty(); }, 30000));
    }

    // Server address and login of the development server, up to the folder page.
    void reachFolderPage()
    {
        // Leads to the user and password page as long as the server has its usual version and its
        // Basic challenge. Tests that change either one set it back for this reason.
        submitAddress(_server.url().toString());
        QVERIFY(discoveryDone());
        signIn(_server.user(), _server.password());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_AdvancedSetup));
    }

    void startWizard()
    {
        // Returns while the wizard is still open, which lets the test drive it with direct calls;
        // the result arrives later through the slot.
        KestrumSetupWizard::runWizard(_receiver.get(), SLOT(slotkestrumWizardDone(int)));
        QVERIFY(wizard());
        QVERIFY(wizard()->isVisible());
    }

    // Satisfied by any result since init(). Where a test runs the wizard more than once, a result
    // from an earlier run already counts.
    bool waitForDone() { return QTest::qWaitFor([this] { return !_receiver->results.isEmpty(); }, 30000); }

private slots:
    // Runs once before the tests. If a check fails here, Qt Test runs none of the test functions,
    // so a server that did not start is reported once and not by every test.
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        DevServer::Options https;
        https.https = true;
        _httpsServer = std::make_unique<DevServer>(https);
        QVERIFY2(_httpsServer->isRunning(), qPrintable(_httpsServer->errorString()));
    }

    // Runs before every test function and every data row. Settings and accounts of the previous
    // test go first, before a new FolderMan is made, because tests such as testFinish() expect
    // exactly one account and one folder at the end.
    void init()
    {
        _env.clearSettings();
        AccountManager::instance()->shutdown();
        QVERIFY(_server.clearFaults());
        // A version the wizard accepts, as the rows of testProductVersionGate_data() show. That
        // test changes the value, and this line restores it for the next one.
        QVERIFY(_server.setStatus({ { "brn_version", "3.4.0" } }));
        _folderMan = std::make_unique<FolderMan>();
        _receiver = std::make_unique<Receiver>();
        _modal = std::make_unique<ModalAnswerer>();
        // Deletes everything below the home directory, which must by now be one that belongs to
        // the test. The folder tests depend on an empty one: the proposed name changes if the
        // folder exists, and testLocalDataChoice() counts the directories.
        QDir(QDir::homePath()).removeRecursively();
        QVERIFY(QDir().mkpath(QDir::homePath()));
    }

    // Also runs after a test that failed halfway, with the wizard still open. It waits until the
    // instance is gone, because runWizard() would otherwise raise the old wizard and leave the
    // next test's receiver without a result.
    void cleanup()
    {
        if (wizard()) {
            wizard()->reject();
            QTRY_VERIFY(!KestrumSetupWizard::instance());
        }
        // One more round of the event loop, deferred deletions included, so that objects already
        // marked for deletion go before the managers below.
        QTest::qWait(0);
        // Folders refer to the state of their account, so the folder manager goes before the
        // accounts do.
        _folderMan.reset();
        AccountManager::instance()->shutdown();
    }

    // ---- discovery ----

    void testDiscovery_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("scheme");

        QTest::newRow("http typed") << false << "http://%1" << "http";
        QTest::newRow("https typed, self-signed certificate approved") << true << "https://%1" << "https";
        QTest::newRow("bare address is tried over https") << true << "%1" << "https";
    }

    void testDiscovery()
    {
        QFETCH(bool, https);
        QFETCH(QString, typed);
        QFETCH(QString, scheme);
        DevServer &server = https ? *_httpsServer : _server;
        startWizard();
        // The approval has to be in place before the first probe, or the handshake with the
        // self-signed certificate would fail. The account exists as soon as the wizard has
        // started.
        if (https)
            wizard()->account()->setApprovedCerts({ serverCertificate(server) });
        const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(server.url().port());
        probeAsTyped(typed.arg(hostPort));
        QVERIFY(discoveryDone());
        QCOMPARE(errorText(), QString());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_HttpCreds));
        QCOMPARE(wizard()->account()->url().scheme(), scheme);
        QCOMPARE(wizard()->account()->url().port(), server.url().port());
        // This is the version of the server itself. The "brn_version" that init() sets to 3.4.0 is
        // a separate number, checked by testProductVersionGate().
        QCOMPARE(wizard()->account()->serverVersion(), QStringLiteral("10.0.3"));
        QVERIFY(wizard()->setupLog().first().startsWith(QStringLiteral("<font color=\"green\">Successfully connected to")));
    }

    void testTypedAddressSpellings_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("typed"); // %1: host and port
        QTest::addColumn<bool>("leaveField"); // the user leaves the address field before Next
        QTest::addColumn<QString>("user"); // offered on the sign-in page

        QTest::newRow("host with a login, no scheme") << true << "//carol:pw@%1" << false << "carol";
        QTest::newRow("host with a login, no scheme, field left") << true << "//carol:pw@%1" << true << "carol";
        QTest::newRow("leading blank, field left") << false << " http://%1" << true << "";
        QTest::newRow("leading blank") << false << " http://%1" << false << "";
    }

    // Spellings of an address that name the server all the same: the wizard probes the server the user meant.
    void testTypedAddressSpellings()
    {
        QFETCH(bool, https);
        QFETCH(QString, typed);
        QFETCH(bool, leaveField);
        QFETCH(QString, user);
        DevServer &server = https ? *_httpsServer : _server;
        startWizard();
        if (https)
            wizard()->account()->setApprovedCerts({ serverCertificate(server) });
        auto *edit = child<PostfixLineEdit>("leUrl");
        edit->setText(typed.arg(QStringLiteral("127.0.0.1:%1").arg(server.url().port())));
        // setText() does not emit editingFinished, so the signal is sent by hand to play the user
        // leaving the field. The rows without it cover pressing Next with the text untouched by
        // whatever the page does on leaving.
        if (leaveField)
            emit edit->editingFinished();
        wizard()->next();
        QVERIFY(discoveryDone());
        QCOMPARE(errorText(), QString());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_HttpCreds));
        const QUrl url = wizard()->account()->url();
        QCOMPARE(url.scheme(), server.url().scheme());
        QCOMPARE(url.host(), server.url().host());
        QCOMPARE(url.port(), server.url().port());
        // The login belongs on the sign-in page; an address that kept it would carry the password
        // along wherever the address is used or stored.
        QVERIFY2(url.userInfo().isEmpty(), qPrintable(url.toString()));
        QCOMPARE(child<QLineEdit>("leUsername")->text(), user);
    }

    void testHttpsOnPlainServerOffersHttp()
    {
        // https against a plain server fails the handshake; the page offers the plain retry, which works.
        startWizard();
        // Set before the address is submitted, because the dialog is answered as soon as the timer
        // sees it.
        _modal->connectionMethodAnswer = QStringLiteral("btnNoTLS");
        submitAddress(QStringLiteral("https://127.0.0.1:%1").arg(_server.url().port()));
        // Waits for the page itself, since discoveryDone() would also be content with an error
        // from the failed https attempt.
        QVERIFY(QTest::qWaitFor([this] { return wizard()->currentId() == KestrumWizard::Page_HttpCreds; }, 30000));
        QCOMPARE(wizard()->account()->url().scheme(), QStringLiteral("http"));
        QCOMPARE(_modal->connectionMethodDialogs, 1);
    }

    void testHstsServerGetsNoPlainOffer()
    {
        // Every path answers 500, so the probe fails although TLS works. The
        // Strict-Transport-Security header is what must keep the wizard from offering plain http,
        // in contrast to the test above.
        QVERIFY(_httpsServer->addFault(faultRule("/*", 500, { { "Strict-Transport-Security", "max-age=100" } })) >= 0);
        startWizard();
        wizard()->account()->setApprovedCerts({ serverCertificate(*_httpsServer) });
        submitAddress(_httpsServer->url().toString());
        QVERIFY(discoveryDone());
        // Cleared before the checks below, any of which may leave the function early. The server
        // is shared, and init() would not take the rule away.
        QVERIFY(_httpsServer->clearFaults());
        QVERIFY(errorText().startsWith(QStringLiteral("Failed to connect to Tallowmere at https://")));
        QCOMPARE(_modal->connectionMethodDialogs, 0);
    }

    // A server that wants a client certificate: after the failed secure probe the user picks the certificate
    // option, mistypes the PKCS#12 password once, then gets in with the certificate on every request.
    void testClientCertificateFromServerPage()
    {
        QTemporaryDir dir;
        const TestKeys keys = makeTestKeys(QStringLiteral("kz-wizard-client"));
        QVERIFY(keys.isValid());
        const QString certPath = dir.filePath(QStringLiteral("client.pem"));
        const QString keyPath = dir.filePath(QStringLiteral("client.key"));
        const QString p12Path = dir.filePath(QStringLiteral("client.p12"));
        QVERIFY(writeFile(certPath, keys.certificatePem) && writeFile(keyPath, keys.privateKeyPem));
        // Needs the openssl program on the path. The key and certificate are packed under the
        // password "right", so that "wrong" can be tried first.
        QCOMPARE(QProcess::execute(QStringLiteral("openssl"),
                     { "pkcs12", "-export", "-in", certPath, "-inkey", keyPath, "-out", p12Path, "-passout", "pass:right" }),
            0);

        // A server of its own, so that asking for client certificates does not affect the two
        // shared ones. It goes away with the function.
        DevServer::Options options;
        options.https = true;
        // The client's certificate is given as the authority too, so the server accepts this very
        // certificate.
        options.extraArguments = QStringList{ "--client-ca", certPath };
        DevServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
        QVERIFY(server.setStatus({ { "brn_version", "3.4.0" } }));
        // After two refusals the rule is used up, and the next probe, made with the certificate,
        // gets the real status.php. With a higher count the second attempt would fail as well.
        QJsonObject refused = faultRule(QStringLiteral("/status.php"), 500);
        refused.insert(QStringLiteral("times"), 2); // both probes of the first attempt
        QVERIFY(server.addFault(refused) >= 0);

        startWizard();
        wizard()->account()->setApprovedCerts({ serverCertificate(server) });
        _modal->connectionMethodAnswer = QStringLiteral("btnClientSideTLS");
        // The page is kept because the certificate dialog is reached through it, and the dialog is
        // the same object for both password attempts.
        auto *page = qobject_cast<KestrumSetupPage *>(wizard()->currentPage());
        QVERIFY(page);
        submitAddress(server.url().toString());
        AddCertificateDialog *certDialog = page->certificateDialog();
        QTRY_VERIFY_WITH_TIMEOUT(certDialog->isVisible(), 30000);
        QCOMPARE(_modal->connectionMethodDialogs, 1);

        auto fillIn = [certDialog](const QString &path, const QString &password) {
            certDialog->findChild<QLineEdit *>(QStringLiteral("lineEditCertificatePath"))->setText(path);
            certDialog->findChild<QLineEdit *>(QStringLiteral("lineEditPWDCertificate"))->setText(password);
            certDialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        };
        // The file is read within the click on OK, so the checks that follow need no waiting. A
        // wrong password leaves the dialog open and stores no certificate.
        fillIn(p12Path, QStringLiteral("wrong"));
        QVERIFY(certDialog->isVisible());
        QCOMPARE(certDialog->findChild<QLabel *>(QStringLiteral("labelErrorCertif"))->text(),
            QStringLiteral("Could not load certificate. Maybe wrong password?"));
        QVERIFY(wizard()->clientCertificate.isNull());

        // Drops the requests of the first attempt, which were made without a certificate. What is
        // logged from here on must carry it.
        QVERIFY(server.clearRequestLog());
        fillIn(p12Path, QStringLiteral("right"));
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(KestrumWizard::Page_HttpCreds), 30000);
        const QSslCertificate cert(keys.certificatePem);
        QCOMPARE(wizard()->clientCertificate, cert);
        QCOMPARE(wizard()->account()->getOrCreateSslConfig().localCertificate(), cert);
        const QJsonArray log = server.requestLog();
        // Without this check an empty log would let the loop below pass without having looked at
        // anything.
        QVERIFY(!log.isEmpty());
        for (const QJsonValue &entry : log)
            QCOMPARE(entry.toObject().value(QStringLiteral("client_cert")).toString(), QStringLiteral("kz-wizard-client"));
    }

    void testRedirects_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QString>("finalPath");
        QTest::addColumn<bool>("found");

        // /old/ -> /a/ -> /b/ -> / ; status.php lives at the root only.
        QTest::newRow("301 301 301: all adopted") << QList<int>{ 301, 301, 301 } << "/" << true;
        QTest::newRow("308 counts as permanent") << QList<int>{ 308, 301, 308 } << "/" << true;
        // Permanent redirects (301 and 308) are adopted up to the first temporary one. Here /old/
        // answers 301, so /a/ is adopted; /a/ answers 302, so the address stays at /a/, where no
        // status.php is served, and the error names that path.
        QTest::newRow("301 302 301: only the first") << QList<int>{ 301, 302, 301 } << "/a/" << false;
        // The very first hop is temporary, so the permanent ones behind it do not count and the
        // address stays as typed.
        QTest::newRow("302 first: nothing adopted") << QList<int>{ 302, 301, 301 } << "/old/" << false;
    }

    void testRedirects()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QString, finalPath);
        QFETCH(bool, found);
        const QString base = _server.url().toString(QUrl::RemovePath | QUrl::StripTrailingSlash);
        QVERIFY(_server.addFault(redirect(QStringLiteral("/old/"), statuses[0], base + QStringLiteral("/a/"))) >= 0);
        QVERIFY(_server.addFault(redirect(QStringLiteral("/a/"), statuses[1], base + QStringLiteral("/b/"))) >= 0);
        QVERIFY(_server.addFault(redirect(QStringLiteral("/b/"), statuses[2], base + QStringLiteral("/"))) >= 0);

        startWizard();
        submitAddress(base + QStringLiteral("/old/"));
        QVERIFY(discoveryDone());
        QCOMPARE(wizard()->account()->url().path(), finalPath);
        if (found) {
            QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_HttpCreds));
        } else {
            QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_ServerSetup));
            QVERIFY2(errorText().startsWith(QStringLiteral("Failed to connect to Tallowmere at %1%2:<br/>").arg(base, finalPath)),
                qPrintable(errorText()));
        }
    }

    void testServerAnsweringDirectlyGetsNoRedirectPass()
    {
        startWizard();
        QVERIFY(_server.clearRequestLog());
        submitAddress(_server.url().toString());
        QVERIFY(discoveryDone());
        // The search for redirects would show up as a GET of "/". Other requests, such as the one
        // for status.php, may be there.
        for (const QJsonValue &entry : _server.requestLog())
            QVERIFY2(!(loggedMethod(entry) == QLatin1String("GET") && loggedPath(entry) == QLatin1String("/")),
                "the base address was fetched");
    }

    void testProductVersionGate_data()
    {
        QTest::addColumn<QJsonValue>("brnVersion");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("missing") << QJsonValue(QJsonValue::Null) << false;
        QTest::newRow("3.1.9") << QJsonValue("3.1.9") << false;
        QTest::newRow("2.9") << QJsonValue("2.9") << false;
        QTest::newRow("3.2") << QJsonValue("3.2") << true;
        QTest::newRow("3.2.0.7") << QJsonValue("3.2.0.7") << true;
    }

    void testProductVersionGate()
    {
        QFETCH(QJsonValue, brnVersion);
        QFETCH(bool, accepted);
        QVERIFY(_server.setStatus({ { "brn_version", brnVersion } }));
        startWizard();
        submitAddress(_server.url().toString());
        QVERIFY(discoveryDone());
        if (accepted) {
            QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_HttpCreds));
        } else {
            QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_ServerSetup));
            QCOMPARE(errorText(), QStringLiteral("Please update to the latest server and restart the client."));
            // The user may correct things and try again on the same account.
            QVERIFY(_server.setStatus({ { "brn_version", "3.4.0" } }));
            // The address is still in the field, so pressing Next is enough for the second try.
            wizard()->next();
            QVERIFY(QTest::qWaitFor([this] { return wizard()->currentId() == KestrumWizard::Page_HttpCreds; }, 30000));
        }
    }

    void testProductVersionParsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("packed");
        // Major, minor and patch are packed into one number with eight bits each for the lower
        // two: 3.2.0 gives 3 * 65536 + 2 * 256 = 197120.
        QTest::newRow("full") << "3.2.0" << (3 << 16 | 2 << 8);
        QTest::newRow("non-numeric patch counts 0") << "3.2.x" << (3 << 16 | 2 << 8);
        // The minor is not cut down to eight bits: 300 * 256 = 76800 is added to 2 * 65536 =
        // 131072, which makes 207872.
        QTest::newRow("minor not bounded") << "2.300" << (2 << 16) + 300 * 256;
        QTest::newRow("empty") << "" << 0;
        // Gives 197121, the same as "3.2.1"; the 9 has no place in the packed number.
        QTest::newRow("fourth part ignored") << "3.2.1.9" << (3 << 16 | 2 << 8 | 1);
    }

    void testProductVersionParsing()
    {
        QFETCH(QString, text);
        QFETCH(int, packed);
        QCOMPARE(productServerVersion({ { "brn_version", text } }), packed);
    }

    void testSetupUrl_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("url");
        QTest::newRow("bare host") << "cloud.example" << "https://cloud.example";
        QTest::newRow("host and path") << "cloud.example/sub" << "https://cloud.example/sub";
        QTest::newRow("http kept") << "http://cloud.example" << "http://cloud.example";
        QTest::newRow("https kept") << "https://cloud.example:8443" << "https://cloud.example:8443";
        QTest::newRow("scheme in capitals becomes https") << "HTTP://cloud.example" << "https://cloud.example";
        // The two slashes are taken as the start of an address that lacks its scheme, so host,
        // port and path are all kept and https is put in front.
        QTest::newRow("host without scheme after two slashes") << "//cloud.example:8443/sub" << "https://cloud.example:8443/sub";
        QTest::newRow("blanks around http") << " http://cloud.example " << "http://cloud.example";
    }

    void testSetupUrl()
    {
        QFETCH(QString, typed);
        QFETCH(QString, url);
        QCOMPARE(setupUrlFromUserInput(typed).toString(), url);
    }

    void testNoServer_data()
    {
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("messageBoxes");
        QTest::addColumn<QString>("errorPart");

        // The part before the '|' is the box's text, as ModalAnswerer records it; each row appends
        // the informative text it expects.
        const QString box = QStringLiteral("The server reported the following error:|");
        QTest::newRow("nothing served there: the server's 404 text is shown")
            << QJsonArray() << "/nowhere/" << QStringList{ box + "Not found\n" } << "Failed to connect to Tallowmere at http://";
        // The tags are expected in the recorded text. They survive the rendering in ModalAnswerer
        // only if the box shows the server's answer as text and not as markup.
        QTest::newRow("error page as text/html")
            << QJsonArray{ faultRule("/status.php", 400, { { "Content-Type", "text/html" } }, "<b>go away</b>") } << "/"
            << QStringList{ box + "<b>go away</b>" } << "Failed to connect to Tallowmere at";
        QTest::newRow("error page with an image and a file link: shown as written")
            << QJsonArray{ faultRule("/status.php", 400, { { "Content-Type", "text/html" } },
                   "<h1>Down</h1><img src=\"file:///etc/hostname\"><a href=\"file:///etc/passwd\">details</a>") }
            << "/" << QStringList{ box + "<h1>Down</h1><img src=\"file:///etc/hostname\"><a href=\"file:///etc/passwd\">details</a>" }
            << "Failed to connect to Tallowmere at";
        // The request itself succeeded, so there is no server error to put in a box; the answer is
        // just not a usable status, which the error label reports.
        QTest::newRow("status.php without JSON: no box for a 200")
            << QJsonArray{ faultRule("/status.php", 200, { { "Content-Type", "text/plain" } }, "hello") } << "/"
            << QStringList() << "Failed to connect to Tallowmere at";
    }

    void testNoServer()
    {
        QFETCH(QJsonArray, faults);
        QFETCH(QString, path);
        QFETCH(QStringList, messageBoxes);
        QFETCH(QString, errorPart);
        for (const QJsonValue &rule : faults)
            QVERIFY(_server.addFault(rule.toObject()) >= 0);

        startWizard();
        // The base has no trailing slash because each row's path begins with one.
        submitAddress(_server.url().toString(QUrl::RemovePath | QUrl::StripTrailingSlash) + path);
        QVERIFY(discoveryDone());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_ServerSetup));
        QVERIFY2(errorText().contains(errorPart), qPrintable(errorText()));
        QCOMPARE(_modal->messageBoxes, messageBoxes);
        // The button has to be usable again after a failure, or the user could not correct the
        // address and retry.
        QVERIFY(wizard()->button(QWizard::NextButton)->isEnabled());
    }

    void testConnectionRefused()
    {
        startWizard();
        // Listening briefly lets the system pick a free port. Once the socket is closed nothing
        // answers there, so the connection is refused at once and the test need not wait for a
        // timeout.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        submitAddress(QStringLiteral("http://127.0.0.1:%1/").arg(port));
        QVERIFY(discoveryDone());
        QVERIFY2(errorText().startsWith(QStringLiteral("Failed to connect to Tallowmere at http://127.0.0.1:%1/:<br/>").arg(port)),
            qPrintable(errorText()));
    }

    // ---- the connection test ----

    void testConnectionTest_data()
    {
        // In the faults and error columns %1 stands for the server's base address, which ends in a
        // slash. An error of "*" accepts any text that is not empty.
        QTest::addColumn<QString>("password");
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("urlPath");

        QTest::newRow("right password") << "secret" << QJsonArray() << int(KestrumWizard::Page_AdvancedSetup) << "" << "/";
        QTest::newRow("wrong password")
            << "wrong" << QJsonArray() << int(KestrumWizard::Page_HttpCreds)
            << "Access forbidden by server. To verify that you have proper access, <a href=\"%1\">click here</a> to access the service with your browser."
            << "/";
        QTest::newRow("WebDAV root 404 still counts as signed in")
            << "secret" << QJsonArray{ faultRule("/remote.php/webdav/", 404) } << int(KestrumWizard::Page_AdvancedSetup) << ""
            << "/";
        // The target ends in the WebDAV path, so what comes before it is a usable base address:
        // "<base>sub/remote.php/webdav/" leaves "/sub" as the account's new path.
        QTest::newRow("redirect to the WebDAV root below a longer base path is adopted")
            << "secret" << QJsonArray{ redirect("/remote.php/webdav/", 301, "%1sub/remote.php/webdav/") }
            << int(KestrumWizard::Page_AdvancedSetup) << "" << "/sub";
        // "<base>login" does not end in the WebDAV path, so no base address can be drawn from it.
        // The account keeps its address and the message names the target.
        QTest::newRow("redirect elsewhere: misconfigured")
            << "secret" << QJsonArray{ redirect("/remote.php/webdav/", 302, "%1login") } << int(KestrumWizard::Page_HttpCreds)
            << "The authenticated request to the server was redirected to '%1login'. The URL is bad, the server is misconfigured."
            << "/";
        QTest::newRow("server error")
            << "secret" << QJsonArray{ faultRule("/remote.php/webdav/", 500) } << int(KestrumWizard::Page_HttpCreds) << "*"
            << "/";
        // The entities in the XML body decode to real tags, an image and a link. The label's text
        // is markup, as the link in the "wrong password" row shows, so both the reason phrase and
        // the message must be escaped again to appear as text.
        QTest::newRow("server error in markup: reason phrase and message shown as written")
            << "secret"
            << QJsonArray{ QJsonObject{ { "path", "/remote.php/webdav/" }, { "status", 500 }, { "reason", "<i>Down</i>" },
                   { "body", "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\"><s:message>"
                             "&lt;img src=\"file:///etc/hostname\"&gt;&lt;a href=\"file:///etc/passwd\"&gt;details&lt;/a&gt;"
                             "</s:message></d:error>" } } }
            << int(KestrumWizard::Page_HttpCreds)
            << "Server replied &quot;500 &lt;i&gt;Down&lt;/i&gt;&quot; to &quot;PROPFIND %1remote.php/webdav/&quot; "
               "(&lt;img src=&quot;file:///etc/hostname&quot;&gt;&lt;a href=&quot;file:///etc/passwd&quot;&gt;details&lt;/a&gt;)"
            << "/";
    }

    void testConnectionTest()
    {
        QFETCH(QString, password);
        QFETCH(QJsonArray, faults);
        QFETCH(int, page);
        QFETCH(QString, error);
        QFETCH(QString, urlPath);
        const QString base = _server.url().toString();

        startWizard();
        submitAddress(base);
        QVERIFY(discoveryDone());
        // The faults are added after discovery, so they strike the sign-in test and not the probe
        // before it.
        for (const QJsonValue &rule : faults) {
            QJsonObject r = rule.toObject();
            if (r.contains(QStringLiteral("headers"))) {
                QJsonObject headers = r.value(QStringLiteral("headers")).toObject();
                headers[QStringLiteral("Location")] = headers.value(QStringLiteral("Location")).toString().arg(base);
                r[QStringLiteral("headers")] = headers;
            }
            QVERIFY(_server.addFault(r) >= 0);
        }
        signIn(_server.user(), password);
        QCOMPARE(wizard()->currentId(), page);
        // An empty error is compared as it is, because QString::arg() warns about a string that
        // has no place for its argument.
        if (error == QLatin1String("*"))
            QVERIFY(!errorText().isEmpty());
        else
            QCOMPARE(errorText(), error.isEmpty() ? error : error.arg(base));
        QCOMPARE(wizard()->account()->url().path(), urlPath);
        if (page == KestrumWizard::Page_HttpCreds) {
            // Fixing the password and pressing Next again tests again.
            QVERIFY(_server.clearFaults());
            signIn(_server.user(), _server.password());
            QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_AdvancedSetup));
        }
    }

    // A login typed into the server address fills the sign-in page; neither the settings file, the account's
    // address nor any log line ever sees it.
    void testLoginInTypedAddress()
    {
        const QString user = QStringLiteral("carol");
        const QString password = QStringLiteral("pw-typed-into-the-address");
        QVERIFY(_server.addUser(user, password));
        // The destructor resets the filter rules however the function is left, including the early
        // return of a failing check, so later tests do not run with debug output on.
        struct DebugLogging {
            DebugLogging() { QLoggingCategory::setFilterRules(QStringLiteral("sync.*.debug=true\ngui.*.debug=true\ncorbelle.*.debug=true")); }
            ~DebugLogging() { QLoggingCategory::setFilterRules(QString()); }
        } debugLogging;
        // Created before the wizard starts, so that messages from the first handling of the typed
        // address are captured too.
        MessageCapture capture;

        startWizard();
        QUrl typed = _server.url();
        typed.setUserName(user);
        typed.setPassword(password);
        submitAddress(typed.toString());
        QVERIFY(discoveryDone());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_HttpCreds));
        QCOMPARE(child<QLineEdit>("leUsername")->text(), user);
        QCOMPARE(child<QLineEdit>("lePassword")->text(), password);
        // Nothing is typed here: the login taken from the address has to be good enough to sign in
        // with.
        wizard()->next();
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(KestrumWizard::Page_AdvancedSetup), 30000);
        wizard()->next();
        QVERIFY(waitForDone());
        QCOMPARE(_receiver->results, QList<int>{ 1 });

        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        QCOMPARE(accounts.first()->account()->url(), _server.url());
        QCOMPARE(accounts.first()->account()->credentials()->user(), user);
        QFile settings(ConfigFile().configFile());
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const QByteArray saved = settings.readAll();
        // Proves that the account really was written to this file. Otherwise an empty or wrong
        // file would pass the check below.
        QVERIFY(saved.contains(_server.url().authority().toUtf8()));
        // The user name alone may well be stored with the account, so it is looked for together
        // with the '@' that would follow it inside an address. The password must not appear in any
        // form.
        QVERIFY2(!saved.contains(password.toUtf8()) && !saved.contains(user.toUtf8() + '@'), saved.constData());
        for (const MessageCapture::Message &message : capture.messages())
            QVERIFY2(!message.text.contains(password), qPrintable(message.category + QLatin1String(": ") + message.text));
    }

    void testRedirectToAnotherServer_data()
    {
        QTest::addColumn<bool>("fromHttps");
        QTest::newRow("https server to a plain http server") << true;
        QTest::newRow("http server to https on another port") << false;
    }

    // The sign-in test is redirected to the WebDAV path of the other development server: the address is not
    // adopted, the page says why, and the other server never sees the credentials.
    void testRedirectToAnotherServer()
    {
        QFETCH(bool, fromHttps);
        DevServer &from = fromHttps ? *_httpsServer : _server;
        DevServer &to = fromHttps ? _server : *_httpsServer;
        // When this is the https server, init() has not cleared it, and a leftover rule could get
        // in the way of the redirect set up below.
        QVERIFY(from.clearFaults());
        startWizard();
        // Needed in both rows, because the https server is either the address typed or the target
        // of the redirect. With the certificate approved, a failed handshake cannot be the reason
        // that the credentials stay away.
        wizard()->account()->setApprovedCerts({ serverCertificate(*_httpsServer) });
        submitAddress(from.url().toString());
        QVERIFY(discoveryDone());
        const QUrl typed = wizard()->account()->url();
        const QString target = to.url().toString() + QStringLiteral("remote.php/webdav/");
        QVERIFY(from.addFault(redirect(QStringLiteral("/remote.php/webdav/"), 301, target)) >= 0);
        // Cleared just before signing in, so that the log holds what the redirect caused. An empty
        // log is a pass as well: the other server was then not contacted.
        QVERIFY(to.clearRequestLog());

        signIn(from.user(), from.password());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_HttpCreds));
        QVERIFY2(errorText().contains(target), qPrintable(errorText()));
        QCOMPARE(wizard()->account()->url(), typed);
        for (const QJsonValue &entry : to.requestLog())
            QVERIFY2(!hasLoggedHeader(entry, QStringLiteral("Authorization")), qPrintable(loggedPath(entry)));
        QVERIFY(from.clearFaults());
    }

    void testLoginFlowSignInDisablesBack()
    {
        // The server's version decides the sign-in page: with 16.2.0 and the Basic challenge it is
        // the Login Flow v2 page, with 10.0.3 the user and password page.
        QVERIFY(_server.setVersion(QStringLiteral("16.2.0")));
        BrowserCatcher browser;
        startWizard();
        submitAddress(_server.url().toString());
        QVERIFY(discoveryDone());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_Flow2AuthCreds));
        // The flow has to exist on the server before it can be approved, and an address handed to
        // the browser shows that it does.
        QTRY_VERIFY_WITH_TIMEOUT(!browser.urls().isEmpty(), 30000);
        QJsonObject approval{ { "user", _server.user() } };
        QVERIFY(!_server.control("POST", QStringLiteral("login-flows"), QJsonDocument(approval)).isNull());
        auto *page = qobject_cast<Flow2AuthCredsPage *>(wizard()->currentPage());
        QVERIFY(page && page->flow());
        // Polls right away and does not wait for the flow's own timer. The slot is called by its
        // name, so a rename shows up here only when the test runs.
        QMetaObject::invokeMethod(page->flow(), "slotPollTimerTimeout");
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(KestrumWizard::Page_AdvancedSetup), 30000);
        QVERIFY(!wizard()->button(QWizard::BackButton)->isEnabled());
        QCOMPARE(wizard()->account()->credentials()->authType(), QStringLiteral("webflow"));
        QCOMPARE(wizard()->account()->credentials()->user(), _server.user());
        // init() does not reset the version, and later tests expect the user and password page
        // again.
        QVERIFY(_server.setVersion(QStringLiteral("10.0.3")));
    }

    void testOAuthSignIn_data()
    {
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<int>("page");
        QTest::newRow("signed in: on to the folders, no way back") << QJsonArray() << int(KestrumWizard::Page_AdvancedSetup);
        QTest::newRow("connection test fails: back on the server page with the error")
            << QJsonArray{ faultRule("/remote.php/webdav/", 500) } << int(KestrumWizard::Page_ServerSetup);
    }

    // A server that signs in with OAuth2: the browser login, then the token is what the connection test uses.
    void testOAuthSignIn()
    {
        QFETCH(QJsonArray, faults);
        QFETCH(int, page);
        const ConfigFile cfg;
        // The server has to know the client's id and secret before the browser login starts, or it
        // would have no client to issue a token to.
        QVERIFY(!_server.control("POST", QStringLiteral("oauth-client"),
                            QJsonDocument(QJsonObject{ { "client_id", cfg.oauthClientId() }, { "client_secret", cfg.oauthClientSecret() } }))
                     .isNull());
        // A Bearer challenge during discovery is what makes the wizard choose the OAuth2 page. It
        // is set back to Basic as soon as discovery is over, since the page is decided by then and
        // init() does not restore it.
        QVERIFY(_server.setSettings({ { "auth_challenge", "Bearer" } }));
        BrowserCatcher browser;
        startWizard();
        submitAddress(_server.url().toString());
        QVERIFY(discoveryDone());
        QVERIFY(_server.setSettings({ { "auth_challenge", "Basic" } }));
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_OAuthCreds));
        QTRY_COMPARE_WITH_TIMEOUT(browser.urls().size(), 1, 30000);
        // Added between discovery and the browser login. Earlier it could disturb the probe; later
        // it might miss the connection test, which follows as soon as the token is there.
        for (const QJsonValue &rule : faults)
            QVERIFY(_server.addFault(rule.toObject()) >= 0);

        // The user's browser, logged in at the server, follows the authorisation page back to the client.
        QNetworkAccessManager userBrowser;
        QNetworkRequest req(browser.urls().first());
        req.setRawHeader("Authorization", _server.basicAuthorization());
        // The way back to the client is a redirect, so this request must follow it. The policy
        // permits http to http but refuses a step from https down to http.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(userBrowser.get(req));
        // The wait keeps the event loop running, which this request and the wizard's side of the
        // login both need, as they live in the same thread.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 30000);

        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), page, 30000);
        auto *creds = qobject_cast<HttpCredentials *>(wizard()->account()->credentials());
        QVERIFY(creds);
        QCOMPARE(creds->user(), _server.user());
        QVERIFY(creds->usesOAuth());
        // With OAuth2 this field holds the token, so finding the user's real password in it would
        // mean that the wrong secret was kept.
        QVERIFY(creds->password() != _server.password());
        if (page == KestrumWizard::Page_AdvancedSetup) {
            QVERIFY(!wizard()->button(QWizard::BackButton)->isEnabled());
        } else {
            QVERIFY2(!errorText().isEmpty(), "the failed test is explained on the server page");
            QVERIFY(_server.clearFaults());
        }
    }

    void testBrowserThatCannotOpen_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("challenge");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("credentials");
        // The OAuth2 page leaves its empty password credentials behind on the way.
        QTest::newRow("OAuth2: user and password instead")
            << "10.0.3" << "Bearer" << int(KestrumWizard::Page_HttpCreds) << "" << "http";
        QTest::newRow("Login Flow v2: stays, offers the link")
            << "16.2.0" << "Basic" << int(KestrumWizard::Page_Flow2AuthCreds)
            << "Unable to open the Browser, please copy the link to your Browser." << "dummy";
    }

    void testBrowserThatCannotOpen()
    {
        QFETCH(QString, version);
        QFETCH(QString, challenge);
        QFETCH(int, page);
        QFETCH(QString, error);
        QFETCH(QString, credentials);
        // Skipping comes before the server is changed, so there is nothing to restore when the
        // function is left here.
        if (desktopBrowserAvailable())
            QSKIP("a desktop browser would open here");
        QVERIFY(_server.setVersion(version));
        QVERIFY(_server.setSettings({ { "auth_challenge", challenge } }));
        startWizard();
        submitAddress(_server.url().toString());
        QVERIFY(discoveryDone());
        QVERIFY(_server.setSettings({ { "auth_challenge", "Basic" } }));
        QVERIFY(_server.setVersion(QStringLiteral("10.0.3")));
        // Discovery counts as done once the OAuth2 page is reached, but the wizard moves on to the
        // password page when the browser fails to open. Hence the further wait for the final page
        // and then for its message.
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), page, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(errorText(), error, 30000);
        QCOMPARE(wizard()->account()->credentials()->authType(), credentials);
    }

    // ---- folders and finish ----

    void testFinish_data()
    {
        // The expected white list "/" covers the whole server, so no folder has to be confirmed
        // later. With confirmation switched on the list stays empty.
        QTest::addColumn<bool>("confirmBigFolders");
        QTest::addColumn<QStringList>("whiteList");
        QTest::newRow("big folders confirmed: no accepted list") << true << QStringList();
        QTest::newRow("no confirmation: everything accepted") << false << QStringList{ "/" };
    }

    void testFinish()
    {
        QFETCH(bool, confirmBigFolders);
        QFETCH(QStringList, whiteList);
        startWizard();
        reachFolderPage();
        const QString localFolder = QDir::homePath() + QStringLiteral("/Brannoch");
        QCOMPARE(wizard()->property("localFolder").toString(), localFolder);
        // The folder is merely proposed at this point; it must not be created before the user
        // presses Next.
        QVERIFY(!QFileInfo::exists(localFolder));
        child<QCheckBox>("confCheckBoxSize")->setChecked(confirmBigFolders);

        wizard()->next();
        QVERIFY(waitForDone());
        QCOMPARE(_receiver->results, QList<int>{ 1 });
        QVERIFY(QFileInfo(localFolder).isDir());

        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        AccountPtr account = accounts.first()->account();
        QCOMPARE(account->url(), _server.url());
        QCOMPARE(account->credentials()->user(), _server.user());
        QCOMPARE(ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->value(account->id() + QStringLiteral("/url")).toUrl(),
            _server.url());

        const auto folders = FolderMan::instance()->map();
        QCOMPARE(folders.size(), 1);
        Folder *folder = folders.first();
        QCOMPARE(folder->path(), localFolder + QLatin1Char('/'));
        QCOMPARE(folder->remotePath(), QStringLiteral("/"));
        QCOMPARE(folder->accountState(), accounts.first().data());
        // Tells a list that is really empty from one that could not be read, as both come back as
        // an empty list.
        bool ok = false;
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList());
        QVERIFY(ok);
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), whiteList);
        QCOMPARE(ConfigFile().newBigFolderSizeLimit().first, confirmBigFolders);
        // The wizard may be gone already or still waiting for its deletion; either will do,
        // provided that no window is left on the screen.
        QVERIFY(wizard() == nullptr || !wizard()->isVisible());
    }

    void testChooseWhatToSync_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QStringList>("blackList");
        QTest::newRow("accepted with a folder left out") << true << QStringList{ "Docs/" };
        QTest::newRow("cancelled: nothing changes") << false << QStringList();
    }

    void testChooseWhatToSync()
    {
        QFETCH(bool, accept);
        QFETCH(QStringList, blackList);
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Docs/d.txt"), "docs"));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Photos/p.jpg"), "photo"));
        startWizard();
        reachFolderPage();

        // The user leaves Docs out in the dialog, then presses OK or Cancel.
        QString title;
        // Queued before the click, because the click does not return until the dialog is closed.
        // The timer fires inside the dialog's event loop, and the locals captured by reference are
        // still alive then.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<SelectiveSyncDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            title = dialog->windowTitle();
            auto *tree = dialog->findChild<QTreeWidget *>();
            // The tree is filled from the server's answer, so the test waits for the root and at
            // least the two folders written above. A failing check in here leaves the lambda only,
            // not the test.
            QVERIFY(QTest::qWaitFor([tree] { return tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->childCount() >= 2; }, 30000));
            QTreeWidgetItem *root = tree->topLevelItem(0);
            for (int i = 0; i < root->childCount(); ++i) {
                if (root->child(i)->text(0) == QLatin1String("Docs"))
                    root->child(i)->setCheckState(0, Qt::Unchecked);
            }
            accept ? dialog->accept() : dialog->reject();
        });
        child<QPushButton>("bSelectiveSync")->click();
        // The title stays empty if the lambda did not find the dialog, so this also proves that it
        // was opened.
        QCOMPARE(title, QStringLiteral("Choose What to Sync"));
        QCOMPARE(wizard()->selectiveSyncBlacklist(), blackList);
        // Cancelling must leave the earlier choice selected, along with the empty list.
        QCOMPARE(child<QRadioButton>("rSelectiveSync")->isChecked(), accept);

        wizard()->next();
        QVERIFY(waitForDone());
        QCOMPARE(FolderMan::instance()->map().size(), 1);
        bool ok = false;
        QCOMPARE(FolderMan::instance()->map().first()->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            blackList);
    }

    void testLocalDataChoice_data()
    {
        QTest::addColumn<bool>("cleanSync");
        QTest::newRow("keep local data") << false;
        QTest::newRow("clean sync moves the old content aside") << true;
    }

    void testLocalDataChoice()
    {
        QFETCH(bool, cleanSync);
        const QString localFolder = QDir::homePath() + QStringLiteral("/Brannoch");
        // This creates the folder too, since init() has emptied the home directory. The wizard
        // therefore meets a folder with content in it.
        QVERIFY(writeFile(localFolder + QStringLiteral("/mine.txt"), "keep me"));
        startWizard();
        reachFolderPage();
        // The proposal avoids a folder that exists; the user picks it anyway.
        QCOMPARE(wizard()->property("localFolder").toString(), localFolder + QLatin1Char('2'));
        // The folder is set through the property and not by the page's own controls, so
        // updateStatus() is called to have the page look at it and show the choice about local
        // data.
        wizard()->setProperty("localFolder", localFolder);
        qobject_cast<KestrumAdvancedSetupPage *>(wizard()->currentPage())->updateStatus();
        QVERIFY(child<QWidget>("resolutionWidget")->isVisibleTo(wizard()->currentPage()));
        child<QRadioButton>(cleanSync ? "cbSyncFromScratch" : "radioButton")->setChecked(true);
        QCOMPARE(wizard()->field(QStringLiteral("KZSyncFromScratch")).toBool(), cleanSync);

        wizard()->next();
        QVERIFY(waitForDone());
        QCOMPARE(FolderMan::instance()->map().size(), 1);
        QCOMPARE(QFileInfo::exists(localFolder + QStringLiteral("/mine.txt")), !cleanSync);
        QVERIFY(QFileInfo(localFolder).isDir());
        // Nothing is lost: the clean sync keeps a backup beside the folder.
        const QStringList siblings = QDir(QDir::homePath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Starting afresh leaves two directories, the new folder and the backup; keeping the data
        // leaves just the folder.
        QCOMPARE(siblings.size(), cleanSync ? 2 : 1);
        if (cleanSync) {
            // The backup's name is not fixed here, so it is found as the one of the two
            // directories that is not "Brannoch".
            QString backup = siblings.first() == QLatin1String("Brannoch") ? siblings.last() : siblings.first();
            QCOMPARE(readFile(QDir::homePath() + QLatin1Char('/') + backup + QStringLiteral("/mine.txt")), QByteArray("keep me"));
        }
    }

    void testLocalFolderCannotBeCreated()
    {
        startWizard();
        reachFolderPage();
        // A regular file stands where a parent directory is needed. Creating a folder below it
        // fails whatever the user's permissions are, so the test works for an administrator too.
        const QString blocked = QDir::homePath() + QStringLiteral("/file");
        QVERIFY(writeFile(blocked, "x"));
        // Called by name and, being in the same thread, run before the call returns. The error can
        // be checked without waiting.
        QMetaObject::invokeMethod(KestrumSetupWizard::instance(), "slotCreateLocalAndRemoteFolders",
            Q_ARG(QString, blocked + QStringLiteral("/sub")), Q_ARG(QString, QStringLiteral("/")));
        QCOMPARE(errorText(), QStringLiteral("Could not create local folder %1").arg(blocked + QStringLiteral("/sub")));
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_AdvancedSetup));
        QVERIFY(wizard()->setupLog().last().contains(QStringLiteral("could not be established")));
    }

    void testSkipFolderConfiguration()
    {
        startWizard();
        reachFolderPage();
        QVERIFY(wizard()->button(QWizard::CustomButton1)->isVisible());
        wizard()->button(QWizard::CustomButton1)->click();
        QVERIFY(waitForDone());
        QCOMPARE(_receiver->results, QList<int>{ 1 });
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QCOMPARE(FolderMan::instance()->map().size(), 0);
        QTRY_VERIFY(!KestrumSetupWizard::instance());
        // Leaves time for a second result to turn up. Skipping closes the wizard, and the receiver
        // must still have been told just once.
        QTest::qWait(50);
        QCOMPARE(_receiver->results, QList<int>{ 1 });
    }

    void testRejectRegistersNothing()
    {
        startWizard();
        submitAddress(_server.url().toString());
        QVERIFY(discoveryDone());
        wizard()->reject();
        QVERIFY(waitForDone());
        // Rejecting reports 0, and the account used for discovery is not registered.
        QCOMPARE(_receiver->results, QList<int>{ 0 });
        QCOMPARE(AccountManager::instance()->accounts().size(), 0);
        QTRY_VERIFY(!KestrumSetupWizard::instance());
    }

    // The first page waits for the server's address: its field has the keyboard focus, also in the next run
    // (the settings window's "Add account" after the first one was closed).
    void testAddressFieldHasTheFocus()
    {
        for (int run = 0; run < 2; ++run) {
            startWizard();
            QVERIFY(QTest::qWaitForWindowActive(wizard()));
            // Returns the class and object name, so a failed comparison tells which widget had the
            // focus. With no focused widget the text is empty.
            const auto focused = [] {
                QWidget *widget = QApplication::focusWidget();
                return widget ? QStringLiteral("%1 %2").arg(widget->metaObject()->className(), widget->objectName()) : QString();
            };
            const QString address = QStringLiteral("KZM::PostfixLineEdit leUrl");
            QTRY_COMPARE(focused(), address);
            wizard()->reject();
            QVERIFY(waitForDone());
            // This is what separates the two runs: while the first instance exists, startWizard()
            // would only raise it, and the result of the first run already satisfies waitForDone()
            // in the second.
            QTRY_VERIFY(!KestrumSetupWizard::instance());
        }
    }

    void testSecondRunRaisesTheFirst()
    {
        startWizard();
        KestrumSetupWizard *first = KestrumSetupWizard::instance();
        // Must not be told anything: the second call finds a running wizard and brings it to the
        // front, and the result goes to the receiver that started it.
        Receiver second;
        KestrumSetupWizard::runWizard(&second, SLOT(slotkestrumWizardDone(int)));
        QCOMPARE(KestrumSetupWizard::instance(), first);
        QVERIFY(KestrumSetupWizard::bringWizardToFrontIfVisible());
        wizard()->reject();
        QVERIFY(waitForDone());
        QCOMPARE(second.results, QList<int>());
        QTRY_VERIFY(!KestrumSetupWizard::instance());
        QVERIFY(!KestrumSetupWizard::bringWizardToFrontIfVisible());
    }
};

// Supplies a main() that creates the application object and runs the private slots as tests. The
// moc file has to be included below because classes with Q_OBJECT are defined in this source file
// and not in a header.
QTEST_MAIN(TestSetupWizard)
#include "testsetupwizard.moc"
