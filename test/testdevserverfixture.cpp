/*
 * Each test brings up its own DevServer, talks to it over real HTTP and compares status codes,
 * headers, bodies and the server's request log with what was asked for. Authorized requests go
 * through send(), which blocks until the reply has finished; propfind() adds a fixed listing body
 * to it and status() reads the code back. The one QNetworkAccessManager is shared by the tests,
 * while replies belong to the test that asked for them. A fault rule has to be added before the
 * request it should hit, and the log cleared before the requests that are counted.
 */
#include "devserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtTest>

#include <memory>

using namespace KZM::Test;

// The development server fixture itself: it starts, answers WebDAV over loopback, fires fault rules and records
// the requests, keeps its data across a restart, and stops with the test.
class TestDevServerFixture : public QObject
{
    Q_OBJECT

private:
    QNetworkAccessManager _manager;

    // The reply is returned even if the 30 seconds ran out, so callers check its status before
    // they trust the body.
    std::unique_ptr<QNetworkReply> send(DevServer &server, const QByteArray &verb, const QUrl &url,
        const QByteArray &body = QByteArray(), const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", server.basicAuthorization());
        for (const auto &header : headers)
            request.setRawHeader(header.first, header.second);
        // HEAD must go through head(): a custom verb would wait for a body.
        std::unique_ptr<QNetworkReply> reply(
            verb == "HEAD" ? _manager.head(request) : _manager.sendCustomRequest(request, verb, body));
        // Has to come before the wait, since the TLS handshake runs in the event loop that the
        // wait starts.
        reply->ignoreSslErrors(); // the server's self-signed certificate
        // wait() only sees a signal emitted after it was called. For a reply that is already
        // finished it would sit out the full 30 seconds, hence the check in between.
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(30000);
        return reply;
    }

    static int status(const std::unique_ptr<QNetworkReply> &reply)
    {
        // Without an HTTP answer the attribute is an invalid QVariant and this gives 0, which
        // matches none of the expected codes.
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    std::unique_ptr<QNetworkReply> propfind(DevServer &server)
    {
        const QByteArray body = "<?xml version=\"1.0\" ?>\n"
                                "<d:propfind xmlns:d=\"DAV:\" xmlns:kz=\"urn:corbelle:kz\">\n"
                                "  <d:prop>\n    <d:getetag />\n    <kz:id />\n  </d:prop>\n</d:propfind>\n";
        return send(server, "PROPFIND", server.davUrl(), body,
            {{"Depth", "1"}, {"Content-Type", "text/xml; charset=utf-8"}});
    }

private slots:
    void testStartsAndAnswersPropfind_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("http") << false;
        QTest::newRow("https with a self-signed certificate") << true;
    }

    void testStartsAndAnswersPropfind()
    {
        QFETCH(bool, https);
        DevServer::Options options;
        options.https = https;
        DevServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
        QCOMPARE(server.url().scheme(), https ? QStringLiteral("https") : QStringLiteral("http"));
        QCOMPARE(server.url().host(), QStringLiteral("127.0.0.1"));
        QVERIFY(server.url().port() > 0);

        auto reply = propfind(server);
        QCOMPARE(status(reply), 207);
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
            QStringLiteral("application/xml; charset=utf-8"));
        const QByteArray xml = reply->readAll();
        QVERIFY(xml.contains("<d:href>/remote.php/dav/files/alice/</d:href>"));
        QVERIFY(xml.contains("<kz:id>"));

        // Built by hand because send() puts the Authorization header on everything; without it the
        // server has to answer 401.
        QNetworkRequest anonymous(server.davUrl());
        std::unique_ptr<QNetworkReply> refused(_manager.sendCustomRequest(anonymous, "PROPFIND"));
        refused->ignoreSslErrors();
        QTRY_VERIFY_WITH_TIMEOUT(refused->isFinished(), 30000);
        QCOMPARE(status(refused), 401);
    }

    void testFaultRuleIsObserved()
    {
        DevServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
        // From here on the log holds just the two PROPFINDs below, which is why the test can use
        // indexes 0 and 1.
        QVERIFY(server.clearRequestLog());
        const int rule = server.addFault(QJsonObject{{QStringLiteral("method"), QStringLiteral("PROPFIND")},
            {QStringLiteral("path"), QStringLiteral("/remote.php/dav/files/*")}, {QStringLiteral("status"), 503},
            {QStringLiteral("reason"), QStringLiteral("Storage not available")}, {QStringLiteral("times"), 1}});
        QVERIFY(rule > 0);

        auto failed = propfind(server);
        QCOMPARE(status(failed), 503);
        QCOMPARE(failed->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(),
            QByteArray("Storage not available"));
        QCOMPARE(status(propfind(server)), 207); // the rule was for one request only

        const QJsonArray log = server.requestLog();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(0)[QStringLiteral("status")].toInt(), 503);
        QCOMPARE(log.at(0)[QStringLiteral("fault")].toInt(), rule);
        QCOMPARE(log.at(1)[QStringLiteral("status")].toInt(), 207);
        QCOMPARE(log.at(1)[QStringLiteral("headers")][QStringLiteral("Depth")].toString(), QStringLiteral("1"));
    }

    void testUserFilesSurviveARestart()
    {
        DevServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
        QVERIFY(server.writeUserFile(server.user(), QStringLiteral("Docs/a.txt"), "written on disk"));
        // resolved() replaces what follows the last slash of the base, so this relies on davUrl()
        // ending in a slash.
        QUrl file = server.davUrl().resolved(QUrl(QStringLiteral("Docs/a.txt")));
        auto get = send(server, "GET", file);
        QCOMPARE(status(get), 200);
        QCOMPARE(get->readAll(), QByteArray("written on disk"));

        auto put = send(server, "PUT", server.davUrl().resolved(QUrl(QStringLiteral("up.bin"))), "uploaded");
        QCOMPARE(status(put), 201);
        // Kept to compare after the restart: the same ID shows that the server still knows the
        // file, not merely that one of that name exists.
        const QByteArray fileId = put->rawHeader("KZ-FileID");
        QCOMPARE(server.userFile(server.user(), QStringLiteral("up.bin")), QByteArray("uploaded"));

        QVERIFY2(server.restart(), qPrintable(server.errorString()));
        // The URL is built afresh from davUrl(), so the test does not depend on the address
        // staying the same over the restart.
        auto again = send(server, "HEAD", server.davUrl().resolved(QUrl(QStringLiteral("up.bin"))));
        QCOMPARE(status(again), 200);
        QCOMPARE(again->rawHeader("KZ-FileID"), fileId);
    }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included below, after the
// class.
QTEST_GUILESS_MAIN(TestDevServerFixture)
#include "testdevserverfixture.moc"
