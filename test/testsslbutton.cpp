/*
 * Drives the lock button with accounts in chosen states and compares its icon, tooltip, menu lines
 * and certificate sub-menus with expected text. initTestCase must succeed first: it makes the
 * certificates, starts one https and one http server, and leaves two connected account states that
 * the tests share. Tests that need another cipher, chain or HTTP/2 flag change the shared account
 * and put the old value back before they compare, because a failed comparison leaves the test at
 * once and would spoil the later ones. The menu is filled on its aboutToShow signal, which the
 * tests emit themselves so that no popup has to open.
 */
#include "accountstate.h"
#include "messagecapture.h"
#include "sslbutton.h"
#include "testcerts.h"
#include "utility.h"
#include "wiretest.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QWidgetAction>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The connection's lock button and its menu, for accounts connected to the development server over https
// with a certificate chain made for the test, and over plain http.
namespace {

// QIcon has no comparison by content, so both icons are drawn at one size and in one pixel format
// and compared as images. An icon whose file is missing gives a null image, and two null images
// are equal, so a comparison alone does not prove that a picture was loaded.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Takes the top level only: a sub-menu contributes its title, not its contents.
QStringList lines(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << action->text();
    return texts;
}

// Returns the text of the first label embedded in a certificate's sub-menu, or a null string if it
// has none. The menu passed in must not be null.
QString details(QMenu *certMenu)
{
    for (QAction *action : certMenu->actions()) {
        if (auto widgetAction = qobject_cast<QWidgetAction *>(action)) {
            if (auto label = qobject_cast<QLabel *>(widgetAction->defaultWidget()))
                return label->text();
        }
    }
    return QString();
}

// The index counts only the actions that carry a sub-menu. The counter stands behind the &&, so
// plain text lines don't advance it: in the https menu, index 0 is the intermediate and index 1
// the server certificate, however many lines come before them. Returns null when the index is too
// high.
QMenu *subMenu(QMenu *menu, int index)
{
    int i = 0;
    for (QAction *action : menu->actions()) {
        if (action->menu() && i++ == index)
            return action->menu();
    }
    return nullptr;
}

// The prefix of a certificate title at depth pos below the top: two spaces per level, the arrow,
// one space. Depth 1 gives two leading spaces, depth 2 four. The top certificate has no prefix at
// all, so this isn't called with 0.
QString arrow(int pos)
{
    return QString(2 * pos, QLatin1Char(' ')) + QChar(0x21AA) + QLatin1Char(' ');
}

// A self-signed system CA with plain single names that openssl's subject syntax can carry as they are.
QSslCertificate usableSystemRoot()
{
    for (const QSslCertificate &cert : QSslConfiguration::systemCaCertificates()) {
        const QStringList cn = cert.subjectInfo(QSslCertificate::CommonName);
        const QStringList org = cert.subjectInfo(QSslCertificate::Organization);
        // Exactly one value of each name is required because initTestCase rebuilds the subject
        // from the first values alone. Self-signed is judged by equal subject and issuer names;
        // the signature isn't checked.
        if (cn.size() != 1 || org.size() != 1 || cert.issuerInfo(QSslCertificate::CommonName) != cn
            || cert.issuerInfo(QSslCertificate::Organization) != org)
            continue;
        // A slash starts a new field in the subject string and an equals sign ends a field's name,
        // so a root called "A/B" would come out with different names than it has.
        const QString names = cn.first() + org.first();
        if (names.contains(QRegularExpression(QStringLiteral("[/\\\\+=,\"<>]"))))
            continue;
        return cert;
    }
    // A null certificate means that no root qualified; the test rows that need one are then
    // skipped.
    return QSslCertificate();
}

// Ready password credentials whose keychain read finds nothing to change.
class ReadyCredentials : public PlainHttpCredentials
{
    Q_OBJECT
public:
    using PlainHttpCredentials::PlainHttpCredentials;
    void fetchFromKeychain() override
    {
        // Set before the signal, so that a slot run directly by it already finds the credentials
        // fetched.
        _wasFetched = true;
        emit fetched();
    }
};

} // namespace

class TestSslButton : public QObject
{
    Q_OBJECT

private:
    CertificateMaker _maker;
    // Certificates by the short name given to make(). Looking up an unknown name yields a null
    // certificate, not an error.
    QMap<QString, QSslCertificate> _certs;
    // Declared before the servers, so it is destroyed after them: the https server's data
    // directory lasts as long as the server.
    QTemporaryDir _serverData;
    std::unique_ptr<DevServer> _https;
    std::unique_ptr<DevServer> _http;
    // Declared after the servers, so the accounts' states are released before the servers stop.
    AccountStatePtr _httpsState;
    AccountStatePtr _httpState;
    QSslCertificate _systemRoot;

    // The result is stored even when it is null; the return value is what tells the caller of the
    // failure.
    bool make(const QString &name, const QString &subject, const QString &issuer, bool ca)
    {
        const CertificateMaker::Made made = _maker.make(name, subject, issuer, ca);
        _certs.insert(name, made.certificate);
        return !made.certificate.isNull();
    }

    // Sets up an account completely before the check starts, then runs the event loop until it is
    // connected. Gives a null pointer after 30 seconds without a connection, which the caller has
    // to test. The check also leaves the handshake's chain and cipher on the account, where the
    // https tests read and replace them.
    static AccountStatePtr connectedState(DevServer &server, const QList<QSslCertificate> &approved)
    {
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new ReadyCredentials(server.user(), server.password()));
        account->setApprovedCerts(approved);
        AccountStatePtr state(new AccountState(account));
        state->checkConnectivity();
        if (!QTest::qWaitFor([&] { return state->isConnected(); }, 30000))
            return AccountStatePtr();
        return state;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(_maker.errorString().isEmpty(), qPrintable(_maker.errorString()));
        // An issuer is made before the certificates it signs; an empty issuer makes a self-signed
        // one.
        QVERIFY(make("root", "/O=Button Test Org/CN=Button Test Root", QString(), true));
        QVERIFY(make("inter", "/O=Button Test Org/OU=Intermediates/CN=Button Intermediate", "root", true));
        // The organization holds markup characters on purpose: the details must show them escaped.
        QVERIFY(make("server", "/C=DE/ST=Berlin/O=Example <Cloud> & Co/CN=127.0.0.1", "inter", false));
        QVERIFY(make("lonely", "/O=Alone/CN=Lonely", QString(), false));
        QVERIFY(make("unitonly", "/O=Units/OU=Only Unit", "root", false));
        QVERIFY2(!_certs.values().contains(QSslCertificate()), qPrintable(_maker.errorString()));

        _systemRoot = usableSystemRoot();
        if (!_systemRoot.isNull()) {
            // A stand-in with the system root's names signs an intermediate, as a real CA's would.
            const QString subject = QStringLiteral("/O=%1/CN=%2")
                                        .arg(_systemRoot.subjectInfo(QSslCertificate::Organization).first(),
                                            _systemRoot.subjectInfo(QSslCertificate::CommonName).first());
            // Only the names matter here. sysinter names the real root as its issuer although
            // another key signed it, and fakeroot itself is not part of any tested chain.
            QVERIFY(make("fakeroot", subject, QString(), true));
            QVERIFY(make("sysinter", "/O=Public Intermediates/CN=Public Intermediate", "fakeroot", true));
            QVERIFY(make("sysserver", "/CN=public.example", "sysinter", false));
        }

        // The server presents its certificate with the intermediate.
        QVERIFY(_serverData.isValid());
        QFile cert(_serverData.filePath(QStringLiteral("cert.pem")));
        QVERIFY(cert.open(QIODevice::WriteOnly));
        // Server certificate first, then its issuer. The root is left out, so the recorded chain
        // is expected to have two entries.
        cert.write(CertificateMaker::chainPem({ _certs.value("server"), _certs.value("inter") }));
        // Closing writes out the buffered data before the server reads the file.
        cert.close();
        QVERIFY(QFile::copy(_maker.dir() + QStringLiteral("/server.key"), _serverData.filePath(QStringLiteral("key.pem"))));

        DevServer::Options options;
        options.https = true;
        options.dataDir = _serverData.path();
        _https = std::make_unique<DevServer>(options);
        QVERIFY2(_https->isRunning(), qPrintable(_https->errorString()));
        _http = std::make_unique<DevServer>();
        QVERIFY2(_http->isRunning(), qPrintable(_http->errorString()));

        // The test root is unknown to the system, so the chain is approved beforehand to let the
        // connection check succeed without a question.
        _httpsState = connectedState(*_https, { _certs.value("server"), _certs.value("inter"), _certs.value("root") });
        QVERIFY(_httpsState);
        _httpState = connectedState(*_http, {});
        QVERIFY(_httpState);
    }

    void testHttpsAccount()
    {
        AccountPtr account = _httpsState->account();
        // What the real check recorded from the handshake.
        QCOMPARE(account->_peerCertificateChain, (QList<QSslCertificate>{ _certs.value("server"), _certs.value("inter") }));
        QVERIFY(!account->_sessionCipher.isNull());

        SslButton button;
        button.updateAccountState(_httpsState.data());
        QVERIFY(!button.isHidden());
        QCOMPARE(button.popupMode(), QToolButton::InstantPopup);
        QVERIFY(button.autoRaise());
        QCOMPARE(iconImage(button.icon()), iconImage(QIcon(QStringLiteral(":/client/resources/lock-https.png"))));
        // Completes the comparison above, which two null images would also pass.
        QVERIFY(!iconImage(button.icon()).isNull());
        QCOMPARE(button.toolTip(), QStringLiteral("This connection is encrypted using %1 bit %2.\n")
                                       .arg(account->_sessionCipher.usedBits())
                                       .arg(account->_sessionCipher.name()));

        emit button.menu()->aboutToShow();
        QMenu *menu = button.menu();
        const QSslCipher cipher = account->_sessionCipher;
        // Lines in menu order: server version, then the cipher's four parts joined by commas.
        QStringList expected = { QStringLiteral("Server version: ") + account->serverVersion(),
            QStringList{ cipher.protocolString(), cipher.authenticationMethod(), cipher.keyExchangeMethod(), cipher.encryptionMethod() }.join(
                QStringLiteral(", ")) };
        // Whether the server handed out a session ticket depends on the connection, so this line
        // is expected only when none was recorded.
        if (account->_sessionTicket.isEmpty())
            expected << QStringLiteral("No support for SSL session tickets/identifiers");
        // The chain was recorded from the server certificate up but is listed from the top down.
        // The test root was neither sent nor is it in the system store, so the intermediate comes
        // first, without an arrow.
        expected << QStringLiteral("Certificate information:") << QStringLiteral("Button Intermediate")
                 << arrow(1) + QStringLiteral("127.0.0.1");
        QCOMPARE(lines(menu), expected);
        // Lines that only inform can't be chosen; only those that open a sub-menu are exempt from
        // this check.
        for (QAction *action : menu->actions()) {
            if (!action->menu())
                QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
        }

        // The server certificate's details: escaped names, one row per known value, fingerprints, approval.
        const QSslCertificate server = _certs.value("server");
        const QString text = details(subMenu(menu, 1));
        QVERIFY(text.contains(QStringLiteral("<h3>Certificate Details</h3>")));
        QVERIFY(text.contains(QStringLiteral("<b>Organization (O):</b></td><td style=\"vertical-align: bottom;\">Example &lt;Cloud&gt; &amp; Co</td>")));
        QVERIFY(text.contains(QStringLiteral(">Berlin<")));
        QVERIFY(text.contains(QStringLiteral(">localhost<br/>127.0.0.1<")));
        // The subject has no unit, and a missing value leaves out the whole row, label included.
        QVERIFY(!text.contains(QStringLiteral("Organizational Unit (OU):")));
        QVERIFY(text.contains(QStringLiteral(">") + Utility::escape(QString::fromUtf8(server.serialNumber())) + QStringLiteral("<")));
        QVERIFY(text.contains(QStringLiteral("<b>Issuer:</b></td><td style=\"vertical-align: bottom;\">Button Intermediate<")));
        QVERIFY(text.contains(server.effectiveDate().date().toString(Qt::TextDate)));
        QVERIFY(text.contains(server.expiryDate().date().toString(Qt::TextDate)));
        // A SHA-256 digest is 32 bytes, thus 64 hex digits, shown as two rows of 32. The 40 digits
        // of SHA-1 stay on one row.
        const QByteArray sha256 = server.digest(QCryptographicHash::Sha256).toHex();
        QVERIFY(text.contains(Utility::formatFingerprint(sha256.left(32), false) + QStringLiteral("<br/>")
            + Utility::formatFingerprint(sha256.mid(32), false)));
        QVERIFY(text.contains(Utility::formatFingerprint(server.digest(QCryptographicHash::Sha1).toHex(), false)));
        QVERIFY(text.contains(QStringLiteral("<p><b>Note:</b> This certificate was manually approved</p>")));
        QVERIFY(!details(subMenu(menu, 0)).isEmpty());

        // Shown again: the same menu, without the sub-menus of the first showing.
        emit button.menu()->aboutToShow();
        QCOMPARE(lines(menu), expected);
        QApplication::processEvents();
        // Two of each, one per certificate, where leftovers of the first showing would make four.
        // Only direct children count, so objects inside the sub-menus don't distort the number.
        QCOMPARE(menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly).size(), 2);
        QCOMPARE(menu->findChildren<QWidgetAction *>(QString(), Qt::FindDirectChildrenOnly).size(), 2);
    }

    void testPlainHttpAccount()
    {
        SslButton button;
        button.updateAccountState(_httpState.data());
        QVERIFY(!button.isHidden());
        QCOMPARE(iconImage(button.icon()), iconImage(QIcon(QStringLiteral(":/client/resources/lock-http.png"))));
        QCOMPARE(button.toolTip(), QStringLiteral("This connection is NOT secure as it is not encrypted.\n"));
        emit button.menu()->aboutToShow();
        QCOMPARE(lines(button.menu()), (QStringList{ QStringLiteral("Server version: ") + _httpState->account()->serverVersion(),
                                           QStringLiteral("The connection is not secure") }));

        // The connection check found HTTP/2 in use.
        _httpState->account()->setHttp2Supported(true);
        // The menu is filled while the signal is being emitted, so the flag can be reset before
        // the lines are read.
        emit button.menu()->aboutToShow();
        _httpState->account()->setHttp2Supported(false);
        QCOMPARE(lines(button.menu()), (QStringList{ QStringLiteral("Server version: ") + _httpState->account()->serverVersion(),
                                           QStringLiteral("HTTP/2"), QStringLiteral("The connection is not secure") }));
    }

    void testHttpsWithoutRecordedCipher()
    {
        AccountPtr account = _httpsState->account();
        const QSslCipher recorded = account->_sessionCipher;
        account->_sessionCipher = QSslCipher();
        SslButton button;
        button.updateAccountState(_httpsState.data());
        // The tooltip was made in updateAccountState, so the cipher can go back now. A null cipher
        // has 0 used bits and an empty name, hence "0 bit ." below, while the icon still shows
        // https.
        account->_sessionCipher = recorded;
        QCOMPARE(iconImage(button.icon()), iconImage(QIcon(QStringLiteral(":/client/resources/lock-https.png"))));
        QCOMPARE(button.toolTip(), QStringLiteral("This connection is encrypted using 0 bit .\n"));
    }

    void testOnlyConnectedAccountsShowTheButton()
    {
        SslButton button;
        // Without any account so far, the button hides and its menu stays empty even when asked to
        // fill.
        button.updateAccountState(nullptr);
        QVERIFY(button.isHidden());
        emit button.menu()->aboutToShow();
        QVERIFY(button.menu()->actions().isEmpty());

        button.updateAccountState(_httpState.data());
        QVERIFY(!button.isHidden());

        // Not connected: hidden, but the menu still describes the account it knew.
        AccountStatePtr fresh(new AccountState(_httpsState->account()));
        QCOMPARE(fresh->state(), AccountState::Disconnected);
        button.updateAccountState(fresh.data());
        QVERIFY(button.isHidden());
        fresh->signOutByUi();
        QCOMPARE(fresh->state(), AccountState::SignedOut);
        button.updateAccountState(fresh.data());
        QVERIFY(button.isHidden());
        emit button.menu()->aboutToShow();
        // The fresh state belongs to the https account, yet the last line is the one for plain
        // http: the button kept the account of the last connected state it was given.
        QCOMPARE(lines(button.menu()).last(), QStringLiteral("The connection is not secure"));
    }

    // Chains as the account recorded them, server certificate first; titles from the trust anchor down.
    void testChains_data()
    {
        // SYSTEM stands for the system root in both columns, since its name isn't known before the
        // run.
        QTest::addColumn<QStringList>("chain");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<bool>("needsSystemRoot");
        QTest::newRow("self-signed, unknown to the system") << QStringList{ "lonely" } << QStringList{ "Lonely (self-signed)" } << false;
        QTest::newRow("no common name: titled by the unit") << QStringList{ "unitonly", "root" }
                                                            << QStringList{ "Button Test Root (self-signed)", arrow(1) + "Only Unit" } << false;
        // An anchor taken from the system store has no "(self-signed)" after its name, unlike the
        // roots in the rows above.
        QTest::newRow("anchor found in the system store")
            << QStringList{ "sysserver", "sysinter" } << QStringList{ "SYSTEM", arrow(1) + "Public Intermediate", arrow(2) + "public.example" } << true;
        // Everything after the root, here "lonely", is dropped. The three remaining certificates
        // are listed below the store's own copy of the root, which makes four lines at depths 0 to
        // 3.
        QTest::newRow("sent with the system root: cut there, and the root comes twice")
            << QStringList{ "sysserver", "sysinter", "SYSTEM", "lonely" }
            << QStringList{ "SYSTEM", arrow(1) + "SYSTEM", arrow(2) + "Public Intermediate", arrow(3) + "public.example" } << true;
    }

    void testChains()
    {
        QFETCH(QStringList, chain);
        QFETCH(QStringList, titles);
        QFETCH(bool, needsSystemRoot);
        if (needsSystemRoot && _systemRoot.isNull())
            QSKIP("no suitable CA certificate in the system store");
        const QString systemName = _systemRoot.isNull() ? QString() : _systemRoot.subjectInfo(QSslCertificate::CommonName).first();

        AccountPtr account = _httpsState->account();
        const QList<QSslCertificate> recorded = account->_peerCertificateChain;
        QList<QSslCertificate> certs;
        for (const QString &name : chain)
            certs << (name == QLatin1String("SYSTEM") ? _systemRoot : _certs.value(name));
        account->_peerCertificateChain = certs;

        SslButton button;
        button.updateAccountState(_httpsState.data());
        emit button.menu()->aboutToShow();
        account->_peerCertificateChain = recorded;

        const QStringList all = lines(button.menu());
        // If the heading is missing, indexOf gives -1 and mid(0) returns the whole menu, so the
        // comparison fails and prints every line.
        const QStringList shown = all.mid(all.indexOf(QStringLiteral("Certificate information:")) + 1);
        QStringList expected;
        // replace() changes the string in place, so it works on a copy of the constant title.
        for (const QString &title : titles)
            expected << QString(title).replace(QStringLiteral("SYSTEM"), systemName);
        QCOMPARE(shown, expected);
    }

    void testEmptyChain()
    {
        AccountPtr account = _httpsState->account();
        const QList<QSslCertificate> recorded = account->_peerCertificateChain;
        account->_peerCertificateChain.clear();
        SslButton button;
        button.updateAccountState(_httpsState.data());
        // Capturing starts after updateAccountState, so the one expected warning must come from
        // filling the menu.
        MessageCapture capture;
        emit button.menu()->aboutToShow();
        account->_peerCertificateChain = recorded;
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.ssl")), QStringList{ QStringLiteral("Empty certificate chain") });
        QVERIFY(!lines(button.menu()).contains(QStringLiteral("Certificate information:")));
        // Searches at all depths, so no certificate sub-menu may be left anywhere.
        QVERIFY(button.menu()->findChildren<QMenu *>().isEmpty());
    }
};

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT classes are defined in this source file.
QTEST_MAIN(TestSslButton)
#include "testsslbutton.moc"
