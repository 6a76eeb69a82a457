/*
 * Tests the certificate question directly, with hand-made error lists and certificates, and
 * through real https requests in which a timer plays the user. The handler returns its decision to
 * its caller, so an open question holds up the code that asked; the wire tests therefore start a
 * polling timer before the request, and it finds the modal dialog and answers it from within the
 * running event loop. initTestCase makes the certificates that the direct tests look up by short
 * name, while each wire test has its own server and account, so no decision carries over to the
 * next row.
 */
#include "accountmanager.h"
#include "messagecapture.h"
#include "simplenetworkjob.h"
#include "sslerrordialog.h"
#include "testcerts.h"
#include "utility.h"
#include "wiretest.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QTextBrowser>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The untrusted-certificate question: which errors it asks about, what it shows of a certificate, and the
// decisions it hands back, with certificates made for the test and over https against the development server.
namespace {

// The dialog's widgets are reached by their object names, which must match those in the dialog:
// findChild returns null for a name it doesn't find.
QTextBrowser *errorView(QDialog *dialog)
{
    return dialog->findChild<QTextBrowser *>(QStringLiteral("_tbErrors"));
}

QPushButton *okButton(QDialog *dialog)
{
    return dialog->findChild<QDialogButtonBox *>(QStringLiteral("_dialogButtonBox"))->button(QDialogButtonBox::Ok);
}

QCheckBox *trustBox(QDialog *dialog)
{
    return dialog->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
}

} // namespace

class TestSslErrorDialog : public QObject
{
    Q_OBJECT

private:
    CertificateMaker _maker;
    QMap<QString, QSslCertificate> _certs;

    // An account for the direct tests, which send no request with it. Port and path are in the URL
    // so that the heading can be seen to name the host alone.
    AccountPtr account(const QStringList &approved = QStringList())
    {
        AccountPtr acc = Account::create();
        acc->setUrl(QUrl(QStringLiteral("https://cloud.example:8443/sub/dir")));
        QList<QSslCertificate> list;
        for (const QString &name : approved)
            list << _certs.value(name);
        // Approval belongs to the account, so each test row decides by this list what counts as
        // known.
        acc->setApprovedCerts(list);
        return acc;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(_maker.errorString().isEmpty(), qPrintable(_maker.errorString()));
        // An empty issuer makes the certificate self-signed. A start is written as year, month,
        // day, hour, minute and second in UTC; an empty one leaves the choice to the maker.
        struct Spec
        {
            const char *name, *subject, *issuer;
            bool ca;
            const char *start;
        };
        // The root has to come first, as two later entries are signed by it. It carries two units
        // and markup in its names. The last two start one second apart on either side of 2016,
        // where the dialog stops showing the SHA-1 fingerprint.
        const Spec specs[] = {
            { "root", "/C=DE/O=Root <Org> & Co/OU=One/OU=Two/CN=Test <Root>", "", true, "20150601000000Z" },
            { "server", "/C=FR/O=Example & Sons/CN=127.0.0.1", "root", false, "" },
            { "other", "/O=Other/OU=Ops/CN=other.example", "root", false, "" },
            { "boundary", "/CN=Boundary", "", false, "20160101000000Z" },
            { "justbefore", "/CN=Just Before", "", false, "20151231235959Z" },
        };
        for (const Spec &spec : specs) {
            const CertificateMaker::Made made = _maker.make(QLatin1String(spec.name), QString::fromUtf8(spec.subject),
                QLatin1String(spec.issuer), spec.ca, QLatin1String(spec.start));
            QVERIFY2(!made.certificate.isNull(), qPrintable(_maker.errorString()));
            _certs.insert(QLatin1String(spec.name), made.certificate);
        }
    }

    // Errors are written "<certificate>:<error>", "-" standing for an error without certificate.
    void testCheckFailingCertsKnown_data()
    {
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<QStringList>("approved");
        QTest::addColumn<bool>("known");
        QTest::addColumn<QStringList>("unknown");
        // The number of horizontal rules in the view. A single certificate has none.
        QTest::addColumn<int>("rules");

        QTest::newRow("every certificate approved") << QStringList{ "server:mismatch", "root:selfsigned" }
                                                    << QStringList{ "root", "server" } << true << QStringList() << 0;
        // Nothing to ask about counts as known, so an empty list is accepted.
        QTest::newRow("no errors at all") << QStringList() << QStringList() << true << QStringList() << 0;
        QTest::newRow("one certificate, two errors") << QStringList{ "server:untrusted", "server:mismatch" }
                                                     << QStringList() << false << QStringList{ "server" } << 0;
        // The server's errors are split by the root's. The unknown list still names each
        // certificate once, in the order of first appearance.
        QTest::newRow("two certificates") << QStringList{ "server:untrusted", "root:selfsigned", "server:mismatch" }
                                          << QStringList() << false << QStringList{ "server", "root" } << 2;
        QTest::newRow("approved one left out") << QStringList{ "root:selfsigned", "server:mismatch" }
                                               << QStringList{ "root" } << false << QStringList{ "server" } << 0;
        QTest::newRow("approved by another account only") << QStringList{ "server:mismatch" } << QStringList{ "other" }
                                                          << false << QStringList{ "server" } << 0;
        // There is no certificate to list, yet the answer must be "not known", so an empty unknown
        // list alone doesn't mean acceptance.
        QTest::newRow("errors without certificate") << QStringList{ "-:nopeer" } << QStringList() << false
                                                    << QStringList() << 0;
        // The approved certificate must not cover for the error that has none.
        QTest::newRow("error without certificate beside an approved one") << QStringList{ "server:mismatch", "-:nopeer" }
                                                                          << QStringList{ "server" } << false
                                                                          << QStringList() << 0;
    }

    void testCheckFailingCertsKnown()
    {
        QFETCH(QStringList, errors);
        QFETCH(QStringList, approved);
        QFETCH(bool, known);
        QFETCH(QStringList, unknown);
        QFETCH(int, rules);

        const QMap<QString, QSslError::SslError> kinds = {
            { "mismatch", QSslError::HostNameMismatch },
            { "untrusted", QSslError::UnableToGetLocalIssuerCertificate },
            { "selfsigned", QSslError::SelfSignedCertificate },
            { "nopeer", QSslError::NoPeerCertificate },
        };
        QList<QSslError> sslErrors;
        for (const QString &spec : errors) {
            const QStringList parts = spec.split(QLatin1Char(':'));
            // "server:mismatch" becomes a host name mismatch on the server certificate; "-:nopeer"
            // gets a null certificate.
            sslErrors << QSslError(kinds.value(parts.at(1)), parts.at(0) == QLatin1String("-") ? QSslCertificate() : _certs.value(parts.at(0)));
        }

        SslErrorDialog dialog(account(approved));
        // Comes before the other queries, because it works out the unknown certificates and the
        // trust that they report.
        QCOMPARE(dialog.checkFailingCertsKnown(sslErrors), known);
        QList<QSslCertificate> expectedUnknown;
        for (const QString &name : unknown)
            expectedUnknown << _certs.value(name);
        QCOMPARE(dialog.unknownCerts(), expectedUnknown);
        // With everything known, trust is given without a click; otherwise it waits for the user.
        QCOMPARE(dialog.trustConnection(), known);
        // The view is examined only when there is a question to show.
        if (known)
            return;

        const QString html = errorView(&dialog)->document()->toHtml();
        const QString text = errorView(&dialog)->document()->toPlainText();
        QVERIFY2(text.startsWith(QLatin1String("Cannot connect securely to cloud.example:")), qPrintable(text));
        // One block per unknown certificate, not per error: "one certificate, two errors" gives a
        // single block.
        QCOMPARE(text.count(QStringLiteral("with Certificate ")), unknown.size());
        QCOMPARE(html.count(QStringLiteral("<hr")), rules);
        for (const QString &name : unknown)
            QVERIFY(text.contains(QStringLiteral("with Certificate ") + _certs.value(name).subjectInfo(QSslCertificate::CommonName).join(';')));
        // Every error to be accepted is on show, each once per certificate it names.
        for (const QSslError &error : qAsConst(sslErrors)) {
            // Errors of approved certificates are not part of the question. The null test keeps
            // errors without certificate in the check, as no approval can cover them.
            if (approved.contains(_certs.key(error.certificate())) && !error.certificate().isNull())
                continue;
            // Counts how often this error occurs with this same certificate.
            const int times = std::count_if(sslErrors.cbegin(), sslErrors.cend(), [&](const QSslError &e) {
                return e.error() == error.error() && e.certificate() == error.certificate();
            });
            // "At least", because another certificate may have the same error and so add the same
            // text.
            QVERIFY2(text.count(error.errorString()) >= times, qPrintable(error.errorString()));
        }
        // Errors are dark red, the view styled by its own sheet.
        QVERIFY(html.contains(QStringLiteral("#a00011")));
    }

    void testCertificateBlock_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("sha1");
        // Each entry must equal a whole line of the rendered block; a part of a line isn't enough.
        QTest::addColumn<QStringList>("lines");
        // Several values of one field come joined in the order Qt lists them.
        QTest::newRow("self-signed CA before 2016, several units, markup in names")
            << "root" << true
            << QStringList{ "with Certificate Test <Root>", "Organization: Root <Org> & Co", "Unit: Two;One", "Country: DE",
                   "Issuer: Test <Root>" };
        // The subject has no unit and gets the placeholder, so "Two;One" can only be the unit of
        // the issuer, the root.
        QTest::newRow("issued server certificate without unit")
            << "server" << false
            << QStringList{ "with Certificate 127.0.0.1", "Organization: Example & Sons", "Unit: <not specified>", "Country: FR",
                   "Issuer: Test <Root>", "Unit: Two;One" };
        // With the next row this fixes the limit: a start at midnight UTC on 1 January 2016 hides
        // SHA-1, 23:59:59 the evening before shows it.
        QTest::newRow("effective at the first instant of 2016") << "boundary" << false
                                                                << QStringList{ "Organization: <not specified>", "Country: <not specified>" };
        QTest::newRow("one second earlier") << "justbefore" << true << QStringList{ "Issuer: Just Before" };
    }

    void testCertificateBlock()
    {
        QFETCH(QString, name);
        QFETCH(bool, sha1);
        QFETCH(QStringList, lines);
        const QSslCertificate cert = _certs.value(name);
        SslErrorDialog dialog(account());
        const QString html = dialog.certDiv(cert);
        // Rendering turns the escaped names back into characters, so "&lt;Root&gt;" in the source
        // reads "<Root>" in the text. The expected lines can then be written as the user sees
        // them.
        QTextDocument doc;
        doc.setHtml(html);
        const QStringList text = doc.toPlainText().split(QLatin1Char('\n'));

        for (const QString &line : lines)
            QVERIFY2(text.contains(line), qPrintable(line + QStringLiteral(" not in ") + text.join(QStringLiteral(" | "))));
        // Names are data, never markup.
        QVERIFY(!html.contains(QStringLiteral("<Org>")) && !html.contains(QStringLiteral("<Root>")));

        const auto fingerprint = [&](QCryptographicHash::Algorithm algorithm) {
            return Utility::formatFingerprint(cert.digest(algorithm).toHex(), true);
        };
        QCOMPARE(text.contains(QStringLiteral("Fingerprint (SHA1): ") + fingerprint(QCryptographicHash::Sha1)), sha1);
        // Checks the label as well, so that a hidden fingerprint doesn't leave an empty "SHA1"
        // line behind. The label "SHA-256" doesn't contain this string.
        QCOMPARE(html.contains(QStringLiteral("SHA1")), sha1);
        QVERIFY(text.contains(QStringLiteral("Fingerprint (SHA-256): ") + fingerprint(QCryptographicHash::Sha256)));
        QVERIFY(text.contains(QStringLiteral("Fingerprint (SHA-512): ") + fingerprint(QCryptographicHash::Sha512)));
        QVERIFY(text.contains(QStringLiteral("Effective Date: ") + cert.effectiveDate().toString(Qt::TextDate)));
        QVERIFY(text.contains(QStringLiteral("Expiration Date: ") + cert.expiryDate().toString(Qt::TextDate)));
    }

    void testIssuerWithoutUnitStaysEmpty()
    {
        SslErrorDialog dialog(account());
        QTextDocument doc;
        // This certificate is self-signed and has no unit, so subject and issuer both lack it and
        // one block shows both cases.
        doc.setHtml(dialog.certDiv(_certs.value("boundary")));
        const QStringList text = doc.toPlainText().split(QLatin1Char('\n'));
        // The subject's missing unit gets the placeholder, the issuer's stays blank.
        QCOMPARE(text.count(QStringLiteral("Unit: <not specified>")), 1);
        // count() compares whole lines, so the line with the placeholder isn't counted here too.
        QCOMPARE(text.count(QStringLiteral("Unit: ")), 1);
    }

    void testTrustBox()
    {
        SslErrorDialog dialog(account());
        // Fills the dialog with an unknown certificate; the checks below describe the state before
        // any click.
        QVERIFY(!dialog.checkFailingCertsKnown({ QSslError(QSslError::SelfSignedCertificate, _certs.value("root")) }));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Untrusted Certificate"));
        QCOMPARE(trustBox(&dialog)->text(), QStringLiteral("Trust this certificate anyway"));
        // Shown so that the widgets are laid out and the mouse clicks land where they should.
        dialog.show();
        QVERIFY(!trustBox(&dialog)->isChecked());
        QVERIFY(!okButton(&dialog)->isEnabled());
        // OK is the default button even while it is disabled.
        QVERIFY(okButton(&dialog)->isDefault());
        QVERIFY(!dialog.trustConnection());

        // Aims at the tick box near the left edge. A click without a position goes to the middle
        // of the widget, which may lie beyond the label's text, where it would have no effect.
        QTest::mouseClick(trustBox(&dialog), Qt::LeftButton, {}, QPoint(5, trustBox(&dialog)->height() / 2));
        QVERIFY(trustBox(&dialog)->isChecked());
        QVERIFY(okButton(&dialog)->isEnabled());
        QVERIFY(dialog.trustConnection());

        // Unticking takes back both the enabled OK button and the trust.
        QTest::mouseClick(trustBox(&dialog), Qt::LeftButton, {}, QPoint(5, trustBox(&dialog)->height() / 2));
        QVERIFY(!okButton(&dialog)->isEnabled());
        QVERIFY(!dialog.trustConnection());
    }

    void testNullOutList()
    {
        MessageCapture capture;
        SslDialogErrorHandler handler;
        // Without a list to fill, the handler can't report what was accepted, so it refuses and
        // logs instead of asking.
        QVERIFY(!handler.handleErrors({ QSslError(QSslError::SelfSignedCertificate, _certs.value("root")) },
            QSslConfiguration(), nullptr, account()));
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(capture.texts(QtCriticalMsg, QStringLiteral("corbelle.gui.sslerrordialog")),
            QStringList{ QStringLiteral("Certs parameter required but is NULL!") });
    }

    void testHandlerAnswersWithoutAskingForApprovedCertificates()
    {
        SslDialogErrorHandler handler;
        // Starts with an unrelated certificate to show that the handler empties the list. Nothing
        // new was accepted, so nothing may be left in it for the caller to take over.
        QList<QSslCertificate> out{ _certs.value("other") };
        QVERIFY(handler.handleErrors({ QSslError(QSslError::SelfSignedCertificate, _certs.value("root")) },
            QSslConfiguration(), &out, account({ "root" })));
        QVERIFY(out.isEmpty());
    }

    void testOneQuestionPerCertificate_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("trusted") << true;
        QTest::newRow("cancelled") << false;
    }

    // A request that meets the certificate the user is being asked about waits for that answer and takes it:
    // one question, whatever the number of requests. The second request goes through a new access manager of
    // the account, as a connection check's does beside the requests still under way.
    void testOneQuestionPerCertificate()
    {
        QFETCH(bool, trusted);
        DevServer::Options options;
        options.https = true;
        DevServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
        AccountPtr acc = AccountManager::createAccount();
        acc->setUrl(server.url());
        acc->setCredentials(new PlainHttpCredentials(server.user(), server.password()));
        MessageCapture capture;

        QList<QNetworkReply::NetworkError> results;
        // Only starts the request; its outcome is appended to results later, from the event loop.
        // Both requests use this, so the order of the results is the order of finishing.
        const auto get = [&] {
            SimpleNetworkJob *job = acc->sendRequest("GET", Utility::concatUrlPath(server.url(), QStringLiteral("status.php")));
            connect(job, &SimpleNetworkJob::finishedSignal, this, [&results](QNetworkReply *reply) { results << reply->error(); });
        };
        // A waiting request opens no dialog, so its log message is the sign that it has met the
        // certificate.
        const auto secondWaits = [&] {
            const QStringList texts = capture.texts(QtInfoMsg, QStringLiteral("corbelle.gui.sslerrordialog"));
            return std::any_of(texts.cbegin(), texts.cend(), [](const QString &t) { return t.contains(QLatin1String("waits for")); });
        };

        // The second request starts while the first question is open; the answer comes once the second one has
        // met the certificate too (and asks, or waits).
        QSet<QDialog *> asked;
        bool secondSent = false;
        // Holding the old manager keeps the first request alive. Deleting an access manager
        // deletes its replies too, and the first request would end before its answer.
        QSharedPointer<QNetworkAccessManager> firstManager; // with the first request in it
        QTimer watcher;
        watcher.setInterval(10);
        connect(&watcher, &QTimer::timeout, this, [&] {
            auto dialog = qobject_cast<SslErrorDialog *>(QApplication::activeModalWidget());
            // On most ticks no question is open, or some other window is on top; the timer just
            // tries again.
            if (!dialog || !dialog->isVisible())
                return;
            asked.insert(dialog);
            if (!secondSent) {
                // Set before the request starts, so that later ticks go on to the answer and don't
                // send a third one.
                secondSent = true;
                firstManager = acc->sharedNetworkAccessManager();
                // Must follow the line above: once the account has let go of the manager, only
                // that reference holds it.
                acc->resetNetworkAccessManager();
                get();
                return;
            }
            // Answering before the second request has met the certificate would let it find a
            // finished decision, and the test would pass without any waiting. A second dialog also
            // ends the wait, so a double question shows up in the count below and doesn't hang.
            if (asked.size() < 2 && !secondWaits())
                return;
            if (trusted) {
                // The tick comes first, as OK is disabled until then.
                trustBox(dialog)->click();
                okButton(dialog)->click();
            } else {
                dialog->reject();
            }
        });
        // Started before the first request, so that it is already running when the question opens.
        watcher.start();
        get();

        // Runs the event loop until both requests have ended, in which the requests, the dialog
        // and the timer all make progress.
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 30000);
        QCOMPARE(asked.size(), 1);
        const QNetworkReply::NetworkError expected = trusted ? QNetworkReply::NoError : QNetworkReply::SslHandshakeFailedError;
        // Both requests share the one answer: accepted or failed together.
        QCOMPARE(results, (QList<QNetworkReply::NetworkError> { expected, expected }));
        // The certificate is approved once although two requests were accepted with it.
        QCOMPARE(acc->approvedCerts().size(), trusted ? 1 : 0);
    }

    // Over https against the development server's self-signed certificate, with the handler that every
    // account of the account manager gets.
    void testDecisionOverTheWire_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("ticked and OK") << "trust" << true;
        QTest::newRow("cancelled") << "cancel" << false;
        QTest::newRow("window closed") << "close" << false;
        QTest::newRow("OK without the tick does nothing") << "ok-unticked" << false;
        QTest::newRow("ticked, then cancelled") << "tick-cancel" << false;
    }

    void testDecisionOverTheWire()
    {
        QFETCH(QString, answer);
        QFETCH(bool, trusted);
        DevServer::Options options;
        options.https = true;
        DevServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
        // Obtained apart from the account, to compare with what the dialog shows and what the
        // account stores.
        const QSslCertificate serverCert = serverCertificate(server);
        QVERIFY(!serverCert.isNull());

        AccountPtr acc = AccountManager::createAccount();
        acc->setUrl(server.url());
        acc->setCredentials(new PlainHttpCredentials(server.user(), server.password()));
        // Created after the setup, so that only a save caused by the decision is counted.
        QSignalSpy saved(acc.data(), &Account::wantsAccountSaved);

        QString heading;
        QString fingerprintLine;
        int dialogs = 0;
        // Plays the user for one dialog, noting its heading and SHA-256 line before the click that
        // closes it. The return type is void because QVERIFY leaves a function with a plain
        // return; a failure in here ends only this function, not the test.
        std::function<void(SslErrorDialog *)> respond = [&](SslErrorDialog *dialog) {
            ++dialogs;
            const QStringList text = errorView(dialog)->document()->toPlainText().split(QLatin1Char('\n'));
            heading = text.value(0);
            for (const QString &line : text) {
                if (line.startsWith(QLatin1String("Fingerprint (SHA-256)")))
                    fingerprintLine = line;
            }
            QCheckBox *box = trustBox(dialog);
            const QPoint inBox(5, box->height() / 2);
            if (answer == QLatin1String("trust")) {
                QTest::mouseClick(box, Qt::LeftButton, {}, inBox);
                okButton(dialog)->click();
            } else if (answer == QLatin1String("cancel")) {
                dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
            } else if (answer == QLatin1String("close")) {
                dialog->close();
            } else if (answer == QLatin1String("ok-unticked")) {
                // A disabled button ignores click(), so the dialog has to be still open
                // afterwards.
                okButton(dialog)->click();
                QVERIFY(dialog->isVisible());
                // Ticking by program does not enable OK either; only the user's click does.
                box->setChecked(true);
                okButton(dialog)->click();
                QVERIFY(dialog->isVisible());
                // Closes the dialog at last, as it would otherwise keep the request waiting.
                dialog->reject();
            } else {
                // What remains is "tick-cancel": the tick alone must not count as consent.
                QTest::mouseClick(box, Qt::LeftButton, {}, inBox);
                dialog->reject();
            }
        };

        // Sends one request and runs the event loop until its job is destroyed, by which time both
        // values have been written. Gives false after 30 seconds. The account is captured by
        // reference, so after acc is reassigned below, requests go out for the new account.
        const auto get = [&](int *status, QNetworkReply::NetworkError *error) {
            SimpleNetworkJob *job = acc->sendRequest("GET", Utility::concatUrlPath(server.url(), QStringLiteral("status.php")));
            connect(job, &SimpleNetworkJob::finishedSignal, this, [=](QNetworkReply *reply) {
                *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                *error = reply->error();
            });
            // Set up before the event loop runs again, so the job's end can't be missed.
            QSignalSpy destroyed(job, &QObject::destroyed);
            return destroyed.wait(30000);
        };

        // Answers every certificate dialog that opens.
        QTimer watcher;
        watcher.setInterval(10);
        connect(&watcher, &QTimer::timeout, this, [&] {
            auto dialog = qobject_cast<SslErrorDialog *>(QApplication::activeModalWidget());
            if (dialog && dialog->isVisible())
                respond(dialog);
        });
        watcher.start();

        int status = 0;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QVERIFY(get(&status, &error));
        QCOMPARE(dialogs, 1);
        // The server's port is left out here as well.
        QCOMPARE(heading, QStringLiteral("Cannot connect securely to 127.0.0.1:"));
        QCOMPARE(fingerprintLine, QStringLiteral("Fingerprint (SHA-256): ")
                + Utility::formatFingerprint(serverCert.digest(QCryptographicHash::Sha256).toHex(), true));
        if (trusted) {
            QCOMPARE(status, 200);
            QCOMPARE(acc->approvedCerts(), QList<QSslCertificate>{ serverCert });
            // One trusted answer leads to one request to save the account, so the approval can
            // outlast the session.
            QCOMPARE(saved.size(), 1);
        } else {
            QCOMPARE(error, QNetworkReply::SslHandshakeFailedError);
            QVERIFY(acc->approvedCerts().isEmpty());
            QCOMPARE(saved.size(), 0);
        }

        // The decision holds for the account: no second question either way.
        acc->clearQNAMCache();
        QVERIFY(get(&status, &error));
        // Still the one dialog from the first request, after a refusal too.
        QCOMPARE(dialogs, 1);
        if (trusted)
            QCOMPARE(status, 200);
        else
            QCOMPARE(error, QNetworkReply::SslHandshakeFailedError);

        // A new account with what the first one saved trusts the server without asking; one without asks.
        AccountPtr again = AccountManager::createAccount();
        again->setUrl(server.url());
        again->setCredentials(new PlainHttpCredentials(server.user(), server.password()));
        // An empty list if the first account refused, so the new one has nothing to go by and must
        // ask.
        again->setApprovedCerts(acc->approvedCerts());
        acc = again;
        // One plain refusal is enough for the new dialog, whichever way the row refused the first
        // time.
        if (!trusted)
            answer = QStringLiteral("cancel");
        QVERIFY(get(&status, &error));
        // Trusted: only the first account asked. Refused: both did.
        QCOMPARE(dialogs, trusted ? 1 : 2);
        // A failed handshake brings no HTTP answer, so the status attribute is missing and reads
        // as 0.
        QCOMPARE(status, trusted ? 200 : 0);
    }
};

// Creates the application object and runs the private slots, initTestCase first.
QTEST_MAIN(TestSslErrorDialog)
#include "testsslerrordialog.moc"
