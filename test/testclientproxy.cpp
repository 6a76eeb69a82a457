/*
 * Checks how ClientProxy turns the stored proxy settings into Qt's application proxy, how it hands
 * over the system's proxy, and whether real requests then take the configured way. Most tests
 * store settings, call setupQtProxyFromConfig() and compare QNetworkProxy::applicationProxy() with
 * what the row expects, some of them with the log messages too. The application proxy, the system
 * configuration flag, the environment and the settings file are shared by the whole process, so
 * init() and cleanup() put them back around every test row.
 */
#include "accessmanager.h"
#include "clientproxy.h"
#include "configfile.h"
#include "devproxy.h"
#include "devserver.h"
#include "messagecapture.h"
#include "wiretest.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSettings>
#include <QThread>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Its host and port are expected by no row, so a check of the host cannot pass merely because the
// setup under test did nothing.
const QNetworkProxy sentinel(QNetworkProxy::HttpProxy, QStringLiteral("sentinel.example"), 1);

} // namespace

// Receives one system-proxy lookup.
class LookupReceiver : public QObject
{
    Q_OBJECT
public:
    // A list and not a single value, so the count tells whether an answer has come and whether it
    // came once.
    QList<QNetworkProxy> proxies;
    // The thread the slot ran in, null until the first answer.
    QThread *thread = nullptr;

public Q_SLOTS:
    // Found by name at run time through SLOT() in testSystemLookup(). Renaming it or changing its
    // parameter still compiles, but the answer would then never arrive.
    void systemProxyLookupDone(const QNetworkProxy &proxy)
    {
        proxies << proxy;
        thread = QThread::currentThread();
    }
};

class TestClientProxy : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _tmp;

    // Overwrites the type alone and leaves host, port and login as they are in the file. The
    // numbers are those of QNetworkProxy::ProxyType, for example 1 for SOCKS5 and 3 for HTTP.
    void writeType(int type)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Proxy/type"), type);
        settings.sync();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Has to come before the first use of the settings file: init() deletes that file, which
        // without the redirection would be the one of the user running the test.
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        // Proxy variables inherited from the shell could decide the system lookup and make the
        // results depend on the machine.
        for (const char *name : { "http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "no_proxy" })
            qunsetenv(name);
    }

    void init()
    {
        QFile::remove(ConfigFile().configFile());
        QNetworkProxy::setApplicationProxy(sentinel);
        // Comes after setApplicationProxy(), which itself switches the system configuration off.
        // The flag must be on here so that tests can see whether the setup turned it off.
        QNetworkProxyFactory::setUseSystemConfiguration(true);
    }

    void cleanup()
    {
        // Done here and not at the end of the tests that set it, because a failed check returns
        // from the test early, while cleanup() still runs.
        qunsetenv("http_proxy");
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    void testNoSettingsFileUsesTheSystemProxy()
    {
        qputenv("http_proxy", "http://127.0.0.1:3128");
        // Without a settings file the answer is false, although the setup below does take the
        // system's proxy.
        QVERIFY(!ClientProxy::isUsingSystemDefault());
        MessageCapture capture;
        ClientProxy().setupQtProxyFromConfig();
        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
        QCOMPARE(proxy.hostName(), QStringLiteral("127.0.0.1"));
        QCOMPARE(proxy.port(), quint16(3128));
        // The system's proxy ends up as a fixed application proxy, and Qt no longer asks the
        // system by itself.
        QVERIFY(!QNetworkProxyFactory::usesSystemConfiguration());
        QCOMPARE(capture.texts(QtInfoMsg, QStringLiteral("corbelle.sync.clientproxy")),
            QStringList{ "Set proxy configuration to use the prefered system proxy for http tcp connections" });
        // Still no settings file.
        QVERIFY(!ClientProxy::isUsingSystemDefault());
    }

    void testIsUsingSystemDefault_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("expected");
        QTest::newRow("system") << 0 << true;
        QTest::newRow("SOCKS5") << 1 << false;
        QTest::newRow("none") << 2 << false;
        QTest::newRow("HTTP") << 3 << false;
    }

    void testIsUsingSystemDefault()
    {
        QFETCH(int, type);
        QFETCH(bool, expected);
        writeType(type);
        QCOMPARE(ClientProxy::isUsingSystemDefault(), expected);
    }

    void testConfiguredTypes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("needsAuth");
        QTest::addColumn<int>("expectedType"); // -1: the application proxy stays as it was
        QTest::addColumn<QString>("expectedHost");
        QTest::addColumn<QString>("expectedUser");
        QTest::addColumn<QString>("expectedPassword");
        QTest::addColumn<QString>("log");

        QTest::newRow("none") << 2 << false << int(QNetworkProxy::NoProxy) << "" << "" << ""
                              << "Set proxy configuration to use NO proxy";
        QTest::newRow("HTTP without login ignores the stored login")
            << 3 << false << int(QNetworkProxy::HttpProxy) << "proxy.example" << "" << ""
            << "Set proxy configuration to HTTP 3://proxy.example:8080";
        QTest::newRow("HTTP with login") << 3 << true << int(QNetworkProxy::HttpProxy) << "proxy.example" << "pat"
                                         << "pr0xy secret" << "Set proxy configuration to HTTP 3://proxy.example:8080";
        QTest::newRow("SOCKS5 with login") << 1 << true << int(QNetworkProxy::Socks5Proxy) << "proxy.example" << "pat"
                                           << "pr0xy secret" << "Set proxy configuration to SOCKS5 1://proxy.example:8080";
        QTest::newRow("caching HTTP: unchanged") << 4 << false << -1 << "" << "" << "" << "";
        QTest::newRow("caching FTP: unchanged") << 5 << false << -1 << "" << "" << "" << "";
    }

    void testConfiguredTypes()
    {
        QFETCH(int, type);
        QFETCH(bool, needsAuth);
        QFETCH(int, expectedType);
        QFETCH(QString, expectedHost);
        QFETCH(QString, expectedUser);
        QFETCH(QString, expectedPassword);
        QFETCH(QString, log);

        // Host and login are stored for the manual types; the others keep what is there.
        ConfigFile().setProxyType(3, QStringLiteral("proxy.example"), 8080, needsAuth, QStringLiteral("pat"),
            QStringLiteral("pr0xy secret"));
        // Replaces the type 3 stored just above. The SOCKS5 row thus ends with type 1 and still
        // has proxy.example, 8080 and the login.
        writeType(type);
        QFile file(ConfigFile().configFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The password must not stand in the file as plain text. The search cannot hit the host by
        // mistake, since "proxy.example" is spelt with the letter o and the password with a zero.
        QVERIFY(!file.readAll().contains("pr0xy"));

        const QNetworkProxy before = QNetworkProxy::applicationProxy();
        MessageCapture capture;
        ClientProxy().setupQtProxyFromConfig();
        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        // The caching types 4 and 5 change neither the proxy nor the system flag, and log nothing.
        if (expectedType < 0) {
            QCOMPARE(proxy, before);
            QVERIFY(QNetworkProxyFactory::usesSystemConfiguration());
            QVERIFY(capture.texts(QtInfoMsg, QStringLiteral("corbelle.sync.clientproxy")).isEmpty());
            return;
        }
        QCOMPARE(int(proxy.type()), expectedType);
        QCOMPARE(proxy.hostName(), expectedHost);
        // A row without a host expects the port of a default proxy, 0, even though 8080 is in the
        // settings file.
        QCOMPARE(proxy.port(), quint16(expectedHost.isEmpty() ? 0 : 8080));
        QCOMPARE(proxy.user(), expectedUser);
        QCOMPARE(proxy.password(), expectedPassword);
        QVERIFY(!QNetworkProxyFactory::usesSystemConfiguration());
        QCOMPARE(capture.texts(QtInfoMsg, QStringLiteral("corbelle.sync.clientproxy")), QStringList{ log });
    }

    void testManualTypeWithoutHost()
    {
        // An HTTP proxy without a host is set as it is.
        ConfigFile().setProxyType(3);
        ClientProxy().setupQtProxyFromConfig();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::HttpProxy);
        // This is the check that tells the result from the sentinel, which is an HTTP proxy as
        // well.
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QString());
    }

    // The login goes to the proxy with the first request, and never past it to the server: over https the
    // request's headers travel inside the tunnel, so there the proxy asks for it on the tunnel.
    void testRequestsGoThroughTheConfiguredProxy_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }

    void testRequestsGoThroughTheConfiguredProxy()
    {
        QFETCH(bool, https);
        DevServer::Options options;
        options.https = https;
        DevServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
        DevProxy proxy({ QStringLiteral("pat:pr0xy") }, { QStringLiteral("kz-dev.test") });
        QVERIFY2(proxy.isRunning(), qPrintable(proxy.errorString()));
        ConfigFile().setProxyType(3, QStringLiteral("127.0.0.1"), proxy.port(), true, QStringLiteral("pat"),
            QStringLiteral("pr0xy"));
        ClientProxy().setupQtProxyFromConfig();
        QVERIFY(server.clearRequestLog());

        AccessManager manager;
        QUrl url = server.url().resolved(QUrl(QStringLiteral("status.php")));
        // Only the host is exchanged, for the name the proxy was given above; scheme and port stay
        // those of the server.
        url.setHost(QStringLiteral("kz-dev.test"));
        QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
        // Errors have to be ignored while the signal is being handled, otherwise Qt ends the https
        // request with a handshake error.
        connect(reply.data(), &QNetworkReply::sslErrors, reply.data(), [&reply] { reply->ignoreSslErrors(); });
        QSignalSpy finished(reply.data(), &QNetworkReply::finished);
        QVERIFY(finished.wait(30000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->readAll().contains("\"installed\":true"));

        const QJsonArray log = proxy.requestLog();
        QVERIFY(!log.isEmpty());
        // Only the last entry is checked, because over https an attempt without the login may come
        // before the accepted one. Plain http must manage with a single entry, which shows that
        // the login went along at once.
        const QJsonObject last = log.last().toObject();
        QCOMPARE(last.value(QStringLiteral("proxy_user")).toString(), QStringLiteral("pat"));
        QCOMPARE(last.value(QStringLiteral("status")).toInt(), 200);
        if (!https)
            QCOMPARE(log.size(), 1);
        const QJsonArray served = server.requestLog();
        QCOMPARE(served.size(), 1);
        QVERIFY(!hasLoggedHeader(served.first(), QStringLiteral("Proxy-Authorization")));
    }

    void testSystemLookup_data()
    {
        QTest::addColumn<QByteArray>("environment");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::newRow("nothing set: no proxy") << QByteArray() << int(QNetworkProxy::NoProxy) << "";
        QTest::newRow("http_proxy set") << QByteArray("http://10.1.2.3:3128") << int(QNetworkProxy::HttpProxy) << "10.1.2.3";
    }

    void testSystemLookup()
    {
        QFETCH(QByteArray, environment);
        QFETCH(int, type);
        QFETCH(QString, host);
        // The empty row relies on initTestCase() and cleanup() having removed the variable.
        if (!environment.isEmpty())
            qputenv("http_proxy", environment);

        LookupReceiver receiver;
        ClientProxy::lookupSystemProxyAsync(QUrl(QStringLiteral("http://files.example/")), &receiver,
            SLOT(systemProxyLookupDone(QNetworkProxy)));
        // The answer comes through the event loop, which this macro keeps running while it waits.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.proxies.size(), 1, 30000);
        QCOMPARE(int(receiver.proxies.first().type()), type);
        QCOMPARE(receiver.proxies.first().hostName(), host);
        // Wherever the lookup itself runs, the slot must be called in the receiver's own thread.
        QCOMPARE(receiver.thread, QThread::currentThread());
    }

    void testProxyTypeNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "DefaultProxy";
        QTest::newRow("1") << 1 << "Socks5Proxy";
        QTest::newRow("2") << 2 << "NoProxy";
        QTest::newRow("3") << 3 << "HttpProxy";
        QTest::newRow("4") << 4 << "HttpCachingProxy";
        QTest::newRow("5") << 5 << "FtpCachingProxy";
        // 7 is outside the enum and gets the same name as type 2.
        QTest::newRow("7 is no proxy") << 7 << "NoProxy";
    }

    void testProxyTypeNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        QCOMPARE(QString::fromLatin1(ClientProxy::proxyTypeToCStr(QNetworkProxy::ProxyType(type))), name);
    }

    // The printed form holds type number, host and port; user "u" and the password must not appear
    // in it, as such texts go to the log.
    void testPrint()
    {
        QCOMPARE(printQNetworkProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("h"), 81, QStringLiteral("u"),
                     QStringLiteral("secret"))),
            QStringLiteral("3://h:81"));
    }
};

QTEST_MAIN(TestClientProxy)
#include "testclientproxy.moc"
