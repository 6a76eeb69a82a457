#include "configfile.h"
#include "devserver.h"
#include "messagecapture.h"
#include "updater/kzupdater.h"
#include "updater/updateinfo.h"
#include "wiretest.h"

#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Builds expected values with the client's own packing function, so the rows below test text
// parsing and ordering without repeating the bit layout here.
qint64 packed(qint64 major, qint64 minor, qint64 patch, qint64 build)
{
    return Updater::Helper::versionToInt(major, minor, patch, build);
}

// Resolves against the server's base address and then sets the same query that Updater::create()
// is expected to add, so a notifier built directly in a test sends the request a real one would.
QUrl checkUrl(const DevServer &server)
{
    QUrl url = server.url().resolved(QUrl(QStringLiteral("updater/")));
    url.setQuery(Updater::getQueryParams());
    return url;
}

// Waits until the updater's check has ended one way or the other: a state other than "checking", or the
// reply gone. The reply is a child of the access manager until it is deleted.
bool waitForReply(KZUpdater *updater)
{
    // Looks only at the replies, found recursively below the updater, and not at the state.
    // testWatchdogThenLateReply needs this, because there the state has left "checking" while the
    // reply is still on its way. It returns true at once when no reply exists, so call it only
    // after starting a check, and false after 30 seconds.
    return QTest::qWaitFor([updater] {
        const auto replies = updater->findChildren<QNetworkReply *>();
        return replies.isEmpty();
    }, 30000);
}

// Substring match over everything captured so far. The capture must be created before the action
// under test, and cleared between two actions that log the same text.
bool logged(const MessageCapture &capture, const QString &part)
{
    for (const auto &message : capture.messages()) {
        if (message.text.contains(part))
            return true;
    }
    return false;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot named before that suffix. The server starts once in initTestCase
// and lives until the object is destroyed; being declared after the temporary directory, it is
// destroyed first.
class TestUpdater : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    std::unique_ptr<DevServer> _server;

    // Replaces what the server offers. The DELETE comes first so that a document from an earlier
    // row or test cannot remain beside the new one; init() does not do this. A JSON object as the
    // answer counts as success.
    void offer(const QJsonObject &document)
    {
        QVERIFY(_server->control("DELETE", QStringLiteral("updates")).isObject());
        QVERIFY(_server->control("POST", QStringLiteral("updates"), QJsonDocument(document)).isObject());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Must come before any ConfigFile use, so that testScheduler's stored settings land in the
        // temporary directory and not in the user's own configuration.
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // Read when an updater is made through Updater, as testScheduler does with instance().
        // Tests that construct PassiveUpdateNotifier themselves pass their URL in and do not
        // depend on it.
        qputenv("KZM_UPDATE_URL", _server->url().resolved(QUrl(QStringLiteral("updater/?channel=beta"))).toEncoded());
    }

    // Runs before every data row as well as every plain test. Without it a delay or error rule
    // could leak into the next row, and the exact request counts checked later would include older
    // requests.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    void testStringVersion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("value");
        QTest::newRow("empty") << QString() << qint64(0);
        QTest::newRow("four parts") << "2.7.0.10" << packed(2, 7, 0, 10);
        QTest::newRow("three parts: build 0") << "2.7.0" << packed(2, 7, 0, 0);
        QTest::newRow("one part") << "3" << packed(3, 0, 0, 0);
        // Parsing ends at the first part that is not purely a number continuing with a dot: 2 and
        // 8 are kept, and the 4 after "beta" is never read, giving 2.8.0.0.
        QTest::newRow("stops at a word") << "2.8beta.4" << packed(2, 8, 0, 0);
        QTest::newRow("no number at all") << "latest" << qint64(0);
        // A build of -1 has all 64 bits set, so OR-ing it in swamps the major number and the whole
        // result is -1, which sorts below every ordinary version.
        QTest::newRow("negative build sign-extends") << "1.0.0.-1" << (packed(1, 0, 0, 0) | qint64(-1));
        QTest::newRow("fifth part ignored") << "1.2.3.4.5" << packed(1, 2, 3, 4);
    }

    void testStringVersion()
    {
        QFETCH(QString, text);
        QFETCH(qint64, value);
        QCOMPARE(Updater::Helper::stringVersionToInt(text), value);
    }

    void testVersionOrder_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("newer");
        QTest::newRow("2.7.0 reads 2.7.0.0: older") << "2.7.0" << false;
        QTest::newRow("same version") << "2.7.0.10" << false;
        QTest::newRow("next build") << "2.7.0.11" << true;
        QTest::newRow("next minor") << "2.8" << true;
        QTest::newRow("older major") << "1.99.99.99" << false;
        // The major number sits in the top byte of a signed 64-bit value. 128 shifted there sets
        // bit 63, the value turns negative, and the signed comparison puts it below 2.7.0.10.
        QTest::newRow("major 128 sets the sign bit: counts as older") << "128.0" << false;
        // The minor number has eight bits directly below the major. 256 needs a ninth, which lands
        // on the major's lowest bit, so 2.256 compares as 3.0 and counts as newer.
        QTest::newRow("minor 256 spills into the major") << "2.256" << true;
    }

    void testVersionOrder()
    {
        QFETCH(QString, offered);
        QFETCH(bool, newer);
        QCOMPARE(Updater::Helper::currentVersionToInt() < Updater::Helper::stringVersionToInt(offered), newer);
        // Every other expectation in the order rows rests on this value. When the client's version
        // changes, this line, the rows and the query strings further down have to change with it.
        QCOMPARE(Updater::Helper::currentVersionToInt(), packed(2, 7, 0, 10));
    }

    // In the failing rows the version must come back empty even where the text holds one, as in
    // the truncated 2.9. An empty "log" column means no message is checked for that row.
    void testParse_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("web");
        QTest::addColumn<QString>("log");

        QTest::newRow("full document")
            << "<?xml version='1.0'?><kestrumclient><version>2.8.0.1</version><versionstring>Tallowmere 2.8.0</versionstring>"
               "<web>https://example.test/dl</web><downloadurl>https://example.test/f.tar</downloadurl></kestrumclient>"
            << true << "2.8.0.1" << "https://example.test/dl" << QString();
        QTest::newRow("no elements: usable, empty") << "<kestrumclient/>" << true << QString() << QString() << QString();
        QTest::newRow("second version counts") << "<kestrumclient><version>1</version><version>2</version></kestrumclient>"
                                               << true << "2" << QString() << QString();
        QTest::newRow("other, nested and comments skipped")
            << "<kestrumclient a='1'><!-- c --><other><version>9</version></other>text<web>w</web></kestrumclient>"
            << true << QString() << "w" << QString();
        QTest::newRow("empty body") << QString() << false << QString() << QString() << QString();
        QTest::newRow("not XML") << "<kestrumclient><version>2.9" << false << QString() << QString() << " at ";
        QTest::newRow("other root") << "<html><version>9</version></html>" << false << QString() << QString()
                                    << "Expected 'kestrumclient', got 'html'.";
        QTest::newRow("prefixed root does not match")
            << "<k:kestrumclient xmlns:k='urn:x'><version>9</version></k:kestrumclient>" << false << QString() << QString()
            << "Expected 'kestrumclient', got 'k:kestrumclient'.";
    }

    void testParse()
    {
        QFETCH(QString, xml);
        QFETCH(bool, ok);
        QFETCH(QString, version);
        QFETCH(QString, web);
        QFETCH(QString, log);

        MessageCapture capture;
        // Starts as the opposite of the expected result, so the comparison passes only if
        // parseString really writes the flag, for success as well as for failure.
        bool parsedOk = !ok;
        const UpdateInfo info = UpdateInfo::parseString(xml, &parsedOk);
        QCOMPARE(parsedOk, ok);
        QCOMPARE(info.version(), version);
        QCOMPARE(info.web(), web);
        if (!log.isEmpty())
            QVERIFY(logged(capture, log));
    }

    void testCreate_data()
    {
        QTest::addColumn<QByteArray>("env");
        QTest::addColumn<QString>("url"); // empty: no updater
        QTest::newRow("own query is replaced")
            << QByteArray("https://updates.example.test/client/?channel=beta")
            << "https://updates.example.test/client/?version=2.7.0.10&platform=macos&oem=Brannoch&versionsuffix=git";
        // This row and the next end with no updater at all, unlike an unset variable, which falls
        // back to the download page.
        QTest::newRow("host '.' means no check") << QByteArray("http://./x") << QString();
        QTest::newRow("not a URL: no check") << QByteArray("http://[::1") << QString();
        QTest::newRow("unset: the maker's download page")
            << QByteArray() << "https://www.brannoch.example/download/?version=2.7.0.10&platform=macos&oem=Brannoch&versionsuffix=git";
    }

    void testCreate()
    {
        QFETCH(QByteArray, env);
        QFETCH(QString, url);
        // An empty column stands for an unset variable. The saved server address is put back
        // straight after create() and before any check can leave the function, because
        // testScheduler relies on it.
        const QByteArray saved = qgetenv("KZM_UPDATE_URL");
        if (env.isEmpty())
            qunsetenv("KZM_UPDATE_URL");
        else
            qputenv("KZM_UPDATE_URL", env);
        MessageCapture capture;
        std::unique_ptr<Updater> updater(Updater::create());
        qputenv("KZM_UPDATE_URL", saved);

        if (url.isEmpty()) {
            QVERIFY(!updater);
            QVERIFY(logged(capture, QStringLiteral("Not a valid updater URL, will not do update check")));
            return;
        }
        auto *passive = qobject_cast<PassiveUpdateNotifier *>(updater.get());
        QVERIFY(passive);
        QCOMPARE(passive->updateUrl().toString(), url);
        // Creating the updater must not start a check: startup handling reports nothing to do and
        // the state is still Unknown.
        QVERIFY(!passive->handleStartup());
        QCOMPARE(passive->downloadState(), int(KZUpdater::Unknown));
        QCOMPARE(passive->statusString(), QStringLiteral("Update status is unknown: Did not check for new updates."));
    }

    void testCheck_data()
    {
        QTest::addColumn<QJsonObject>("document");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("announcements");

        QTest::newRow("same version: up to date") << QJsonObject{ { "version", "2.7.0.10" } } << int(KZUpdater::UpToDate) << 0;
        QTest::newRow("2.7.0 is older") << QJsonObject{ { "version", "2.7.0" } } << int(KZUpdater::UpToDate) << 0;
        // A missing version reads as an empty string, which packs to 0 and is therefore older than
        // the running client.
        QTest::newRow("no version: up to date") << QJsonObject() << int(KZUpdater::UpToDate) << 0;
        QTest::newRow("newer build")
            << QJsonObject{ { "version", "2.7.0.11" }, { "web", "https://example.test/new" } }
            << int(KZUpdater::UpdateOnlyAvailableThroughSystem) << 1;
        // A reply that arrives but cannot be parsed ends in the same DownloadTimedOut state as a
        // network error, so the state alone does not tell the two apart; the log message does.
        QTest::newRow("broken document: check failed") << QJsonObject{ { "body", "<kestrumclient><version>" } }
                                                       << int(KZUpdater::DownloadTimedOut) << 0;
        QTest::newRow("other document: check failed") << QJsonObject{ { "body", "<html/>" } }
                                                      << int(KZUpdater::DownloadTimedOut) << 0;
    }

    void testCheck()
    {
        QFETCH(QJsonObject, document);
        QFETCH(int, state);
        QFETCH(int, announcements);
        offer(document);

        PassiveUpdateNotifier updater(checkUrl(*_server));
        QSignalSpy announced(&updater, &KZUpdater::newUpdateAvailable);
        MessageCapture capture;
        updater.backgroundCheckForUpdate();
        // Safe to compare here because the event loop has not run since the call, so no reply can
        // have been handled yet.
        QCOMPARE(updater.downloadState(), int(KZUpdater::CheckingServer));
        QVERIFY(waitForReply(&updater));
        QCOMPARE(updater.downloadState(), state);
        QCOMPARE(announced.count(), announcements);
        if (state == KZUpdater::DownloadTimedOut) {
            QVERIFY(logged(capture, QStringLiteral("Could not parse update information.")));
            QCOMPARE(updater.statusString(), QStringLiteral("Could not check for new updates."));
        }

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), QStringLiteral("GET"));
        QCOMPARE(loggedPath(entry), QStringLiteral("/updater/?version=2.7.0.10&platform=macos&oem=Brannoch&versionsuffix=git"));
        QVERIFY(!hasLoggedHeader(entry, QStringLiteral("Authorization")));

        if (announcements) {
            QCOMPARE(announced.first().at(0).toString(), QStringLiteral("Update Check"));
            QCOMPARE(announced.first().at(1).toString(),
                QStringLiteral("New Tallowmere version 2.7.0.11 is available. Please click "
                               "<a href='https://example.test/new'>here</a> to download the update."));
            // No further check while a newer version is known: one tray message per run.
            updater.backgroundCheckForUpdate();
            // Starting a check creates a reply immediately, so an empty list shows that the second
            // call returned without sending anything.
            QCOMPARE(updater.findChildren<QNetworkReply *>().size(), 0);
            QCOMPARE(announced.count(), 1);
        } else if (state == KZUpdater::UpToDate) {
            QCOMPARE(updater.statusString(), QStringLiteral("No updates available. Your installation is at the latest version."));
        }
    }

    void testNetworkErrorKeepsChecking()
    {
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/updater/"), 500)) > 0);
        PassiveUpdateNotifier updater(checkUrl(*_server));
        MessageCapture capture;
        updater.checkForUpdate();
        QVERIFY(waitForReply(&updater));
        // Not "checking" for the rest of the run: the check failed, and the next scheduled one tries again.
        QCOMPARE(updater.downloadState(), int(KZUpdater::DownloadTimedOut));
        QCOMPARE(updater.statusString(), QStringLiteral("Could not check for new updates."));
        QVERIFY(logged(capture, QStringLiteral("Failed to reach version check url: ")));
        QVERIFY(_server->clearFaults());
        offer({ { "version", "2.7.0.11" } });
        updater.backgroundCheckForUpdate();
        QVERIFY(waitForReply(&updater));
        // The log was not cleared in between, so it holds the failed request and the successful
        // one. A failed check must leave the updater able to send again.
        QCOMPARE(_server->requestLog().size(), 2);
        QCOMPARE(updater.downloadState(), int(KZUpdater::UpdateOnlyAvailableThroughSystem));
    }

    void testWatchdogThenLateReply()
    {
        offer({ { "version", "3.0" } });
        // Removing the status turns the error rule into a pure delay: the normal document still
        // arrives, 1.5 seconds late.
        QJsonObject slow = faultRule(QStringLiteral("/updater/"), 0);
        slow.remove(QStringLiteral("status"));
        slow.insert(QStringLiteral("delay_ms"), 1500);
        QVERIFY(_server->addFault(slow) > 0);

        PassiveUpdateNotifier updater(checkUrl(*_server));
        QSignalSpy changed(&updater, &KZUpdater::downloadStateChanged);
        updater.checkForUpdate();
        auto *watchdog = updater.findChild<QTimer *>(QStringLiteral("updateCheckWatchdog"));
        QVERIFY(watchdog);
        QVERIFY(watchdog->isActive());
        QCOMPARE(watchdog->interval(), 30000);
        QVERIFY(!watchdog->isSingleShot());

        // Fires the timer's signal by hand, which spares a 30 second wait and leaves the delayed
        // request outstanding.
        QMetaObject::invokeMethod(watchdog, "timeout");
        QCOMPARE(updater.downloadState(), int(KZUpdater::DownloadTimedOut));
        QCOMPARE(updater.statusString(), QStringLiteral("Could not check for new updates."));

        QVERIFY(waitForReply(&updater));
        // The late answer overrides the timeout, and handling it also stops the repeating
        // watchdog.
        QCOMPARE(updater.downloadState(), int(KZUpdater::UpdateOnlyAvailableThroughSystem));
        QVERIFY(!watchdog->isActive());
        QCOMPARE(changed.count(), 3); // checking, timed out, newer version
    }

    // The version and link come from the server and end up in rich text whose href is in single
    // quotes. Ampersands, quotes and angle brackets must therefore be escaped, and a link that is
    // not a web address is swapped for the download page while the update is still announced.
    void testStatusLink_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("web");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain link") << "2.8" << "https://example.test/dl?a=1&b=2"
                                    << "New Tallowmere version 2.8 is available. Please click "
                                       "<a href='https://example.test/dl?a=1&amp;b=2'>here</a> to download the update.";
        QTest::newRow("quote cannot leave the attribute")
            << "2.8" << "https://example.test/x'onclick='y"
            << "New Tallowmere version 2.8 is available. Please click "
               "<a href='https://example.test/x&#39;onclick=&#39;y'>here</a> to download the update.";
        QTest::newRow("markup in the version is shown as text")
            << "2.8<b>x</b>" << "https://example.test/"
            << "New Tallowmere version 2.8&lt;b&gt;x&lt;/b&gt; is available. Please click "
               "<a href='https://example.test/'>here</a> to download the update.";
        QTest::newRow("non-web link: the maker's download page")
            << "2.8" << "file:///usr/bin/xterm"
            << "New Tallowmere version 2.8 is available. Please click "
               "<a href='https://www.brannoch.example/download/'>here</a> to download the update.";
    }

    void testStatusLink()
    {
        QFETCH(QString, version);
        QFETCH(QString, web);
        QFETCH(QString, text);
        offer({ { "version", version }, { "web", web } });
        PassiveUpdateNotifier updater(checkUrl(*_server));
        QSignalSpy announced(&updater, &KZUpdater::newUpdateAvailable);
        updater.checkForUpdate();
        QVERIFY(waitForReply(&updater));
        QCOMPARE(updater.downloadState(), int(KZUpdater::UpdateOnlyAvailableThroughSystem));
        QCOMPARE(updater.statusString(), text);
        QCOMPARE(announced.count(), 1);
    }

    void testScheduler()
    {
        offer({ { "version", "2.7.0.12" } });
        // Stored before the scheduler is built, since its constructor reads the interval. 60000 ms
        // is under the minimum, so the timer is expected to run at 300000.
        ConfigFile().storeData(QString(), QStringLiteral("updateCheckInterval"), 60000); // below five minutes
        QObject app;
        MessageCapture capture;
        auto *scheduler = new UpdaterScheduler(&app);
        QSignalSpy announcements(scheduler, &UpdaterScheduler::updaterAnnouncement);
        auto *repeating = scheduler->findChild<QTimer *>(QStringLiteral("updateCheckTimer"));
        auto *first = scheduler->findChild<QTimer *>(QStringLiteral("firstUpdateCheckTimer"));
        QVERIFY(repeating && first);
        QVERIFY(repeating->isActive() && !repeating->isSingleShot());
        QCOMPARE(repeating->interval(), 300000);
        QVERIFY(first->isActive() && first->isSingleShot());
        QCOMPARE(first->interval(), 3000);
        QVERIFY(logged(capture, QStringLiteral("Update check interval less than five minutes, resetting to 5 minutes")));

        // The settings file keeps this product's update check switched off whatever it stores: every tick
        // says so and sends nothing, and the timers keep running.
        QMetaObject::invokeMethod(first, "timeout");
        QVERIFY(logged(capture, QStringLiteral("Skipping update check because of config file")));
        QVERIFY(repeating->isActive());

        // A changed interval applies at the next tick.
        ConfigFile().storeData(QString(), QStringLiteral("updateCheckInterval"), 7200000);
        // Drops the messages of the first tick, so the "Skipping" text found below must come from
        // this second one.
        capture.clear();
        QMetaObject::invokeMethod(repeating, "timeout");
        QCOMPARE(repeating->interval(), 7200000);
        QVERIFY(logged(capture, QStringLiteral("Setting new update check interval")));
        QVERIFY(logged(capture, QStringLiteral("Skipping update check because of config file")));
        QVERIFY(repeating->isActive());

        // Lets pending events run before the request log is checked for being empty.
        QTest::qWait(0);
        QCOMPARE(_server->requestLog().size(), 0);
        QCOMPARE(announcements.count(), 0);

        // The scheduler passes the updater's announcements on to the tray.
        auto *updater = qobject_cast<KZUpdater *>(Updater::instance());
        QVERIFY(updater);
        QCOMPARE(updater->updateUrl().path(), QStringLiteral("/updater/"));
        updater->backgroundCheckForUpdate();
        QVERIFY(announcements.wait(30000));
        QCOMPARE(announcements.first().at(0).toString(), QStringLiteral("Update Check"));
    }
};

// Runs with a core application and no GUI, which is enough because announcements are observed as
// signals.
QTEST_GUILESS_MAIN(TestUpdater)
#include "testupdater.moc"
