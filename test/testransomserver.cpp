/*
 * Drives a HoneyFileHelper against a running development server and checks both ends: the notices,
 * stored settings and decoys on the client, and the requests and reports the server logged. QtTest
 * calls init() before each test and each data row; it empties the settings and the server's
 * ransomware state, faults and log, and the request counts in the tests depend on that. Tests set
 * up the answer through the server's control calls, ask for it with askServer(), and provoke a
 * report by removing a decoy and running check(). The two folder tests add an account and a
 * FolderMan, so that the alarm and the upload delay act on real folders.
 */
#include "accountmanager.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "foldertest.h"
#include "honeyfilehelper.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Serves both as the path of the fault rules and as the path expected in the log, so the two
// cannot drift apart.
const char statusPath[] = "/index.php/settings/admin/ransomware/getDefaultAgentStatus";
// Compared with the logged path as sent, so the escapes must stay encoded here. The server's
// report shows the same msg decoded, as "Honey files err".
const char notifyPath[] = "/index.php/settings/admin/ransomware/ransomwareNotify?type=warning&msg=Honey%20files%20err";
// One of the decoys the helper places in a folder. Tests take its presence as the sign that decoys
// were placed, and remove it to give check() something to find. The name must match the helper's
// own list.
const char decoy[] = "000_system_file_do_not_remove.docx";
// A report goes out over a new connection (with a TLS handshake over https): a busy machine may take seconds.
const int reportWaitMsec = 30000;

// The keys are the ones the helper reads from a folder list. FolderMan::syncFolderList() is passed
// to the same call in the alarm test, so the hand-made entries stand in for real folders.
QVariant folderEntry(const QString &localPath, const QString &alias)
{
    return QVariantMap { { QStringLiteral("localPath"), localPath }, { QStringLiteral("alias"), alias } };
}

// The stored value as written, before the getter's range rule.
QVariant storedDelay()
{
    return QSettings(ConfigFile().configFile(), QSettings::IniFormat).value(QStringLiteral("delaySyncInterval"));
}

} // namespace

// The ransomware protection against the development server's ransomware application: the detection switch
// and its answers, the event report on the wire, where the login may go, and the alarm stopping every folder
// of a real folder manager.
class TestRansomServer : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    DevServer _server;
    std::unique_ptr<HoneyFileHelper> _helper;
    // Not reset in init(): the temporary directory is shared by the whole run, so a counter that
    // goes on keeps one test's decoys out of the next test's folder.
    int _dirCount = 0;

    // The first call gives "r1/", the next "r2/". The closing slash is part of the result, because
    // tests append file names to it directly, as in a + decoy.
    QString freshDir()
    {
        const QString dir = _env.path(QStringLiteral("r%1/").arg(++_dirCount));
        QDir().mkpath(dir);
        return dir;
    }

    // The URL goes first because a login belongs to the server it was set for:
    // testNoLoginNoRequest changes the URL alone and expects no request at all. The server is a
    // parameter since some tests move the helper to a second one.
    void login(HoneyFileHelper *helper, const DevServer &server)
    {
        helper->setUrl(server.url().toString());
        helper->setAccount(server.user(), server.password());
    }

    // A null document from the control call counts as failure, so callers wrap this in QVERIFY
    // rather than go on with a server in an unknown state.
    bool configure(const QJsonObject &settings) { return !_server.control("POST", QStringLiteral("ransomware"), QJsonDocument(settings)).isNull(); }

    // If the control call gives a null document, the chain ends in an empty array. A poll on the
    // size then simply goes on until its timeout.
    QJsonArray reports() { return _server.control("GET", QStringLiteral("ransomware")).object().value(QStringLiteral("reports")).toArray(); }

    // Asks the server and waits for the answer's "settings" notice.
    static QList<QVariant> askServer(HoneyFileHelper *helper, const QList<QVariant> &folders)
    {
        // The spy must exist before the call, because the first notice may be sent while
        // monitorFromSetting() is still running.
        QSignalSpy notify(helper, &HoneyFileHelper::honeyNotify);
        helper->monitorFromSetting(folders);
        // The first notice is the switch-off that comes before the answer, the second is the
        // answer itself, hence at(1). On a timeout the list is empty; callers read it with
        // value(1), which then gives an invalid variant and a failed comparison instead of an
        // index out of range.
        if (!QTest::qWaitFor([&notify] { return notify.count() >= 2; }, 30000))
            return {};
        return notify.at(1);
    }

    // The direct connection runs the worker's check in the calling thread, so it is over when this
    // returns and only the network report is left to wait for. The method is looked up by name at
    // run time: after a rename the code still compiles, but invokeMethod() returns false and the
    // test fails here.
    void check() { QVERIFY(QMetaObject::invokeMethod(_helper.get(), "doThread", Qt::DirectConnection)); }

    // Writes the honey-file exclude list as the application does at start.
    void writeHoneyList()
    {
        QFile list(ConfigFile().excludeFile(ConfigFile::ScopeHoneyFiles));
        QVERIFY(list.open(QIODevice::WriteOnly));
        for (const QString &pattern : _helper->honeyfileIgnoreList())
            list.write("]" + pattern.toUtf8() + "\n");
    }

private slots:
    // QtTest runs none of the tests if this fails, so a server that did not start gives one clear
    // message instead of a failure in each test.
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
    }

    void init()
    {
        // Cleared before the helper is made, so that it cannot pick up values stored by the test
        // before.
        _env.clearSettings();
        QVERIFY(!_server.control("DELETE", QStringLiteral("ransomware")).isNull());
        QVERIFY(_server.clearFaults());
        // Control calls do not appear in this log: testNoLoginNoRequest configures the server and
        // still expects an empty log. What tests count is therefore the helper's own traffic.
        QVERIFY(_server.clearRequestLog());
        _helper = std::make_unique<HoneyFileHelper>();
        // One hour in milliseconds, far longer than a test. Checks then run when a test calls
        // check() or starts the monitor, and no timed one adds a report in between.
        _helper->setPollingInterval(3600 * 1000);
        login(_helper.get(), _server);
    }

    void cleanup()
    {
        // Also runs after a failed test, so a helper left with monitoring on does not reach into
        // the next test's folders.
        _helper.reset();
    }

    // ---- the detection switch ----

    void testDetectionSwitch_data()
    {
        QTest::addColumn<QJsonObject>("settings");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("message"); // of the answer's "settings" notice; "error..." begins so
        QTest::addColumn<bool>("monitoring");
        QTest::addColumn<QVariant>("delay");

        const QJsonObject none;
        // Replaces the body of the status answer, for forms that the server's own settings cannot
        // produce.
        auto body = [](const char *text) {
            return QJsonObject { { "path", statusPath }, { "replace_body", QString::fromLatin1(text) } };
        };
        QTest::newRow("on, 30 s") << QJsonObject { { "detection", true }, { "upload_control_time", 30 } } << none << "true" << true << QVariant(30);
        // A missing time falls back to 15, and so does 2.5 below. A whole number such as 99 is
        // stored unchanged, even where the getter's range rule would not return it.
        QTest::newRow("on, no time given") << QJsonObject { { "detection", true }, { "upload_control_time", QJsonValue::Null } } << none << "true" << true << QVariant(15);
        QTest::newRow("on, 99 s stored as given") << QJsonObject { { "detection", true }, { "upload_control_time", 99 } } << none << "true" << true << QVariant(99);
        QTest::newRow("on, time not a whole number") << none << body(R"({"result":true,"data":{"default_ransomware_detection":true,"default_upload_control_time":2.5}})") << "true" << true << QVariant(15);
        // A valid "off" answer writes 0 as the delay. The error rows below keep 7, the value the
        // test stores beforehand, so a bad answer must leave the setting alone.
        QTest::newRow("off") << QJsonObject { { "detection", false } } << none << "false" << false << QVariant(0);
        QTest::newRow("result as a string") << none << body(R"({"result":"true","data":{"default_ransomware_detection":true}})") << "error" << false << QVariant(7);
        QTest::newRow("result false") << none << body(R"({"result":false})") << "error" << false << QVariant(7);
        QTest::newRow("not JSON") << none << QJsonObject { { "path", statusPath }, { "malformed_body", true } } << "error" << false << QVariant(7);
        QTest::newRow("server error") << none << faultRule(statusPath, 500) << "error..." << false << QVariant(7);
    }

    void testDetectionSwitch()
    {
        QFETCH(QJsonObject, settings);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, message);
        QFETCH(bool, monitoring);
        QFETCH(QVariant, delay);
        QVERIFY(configure(settings));
        if (!fault.isEmpty())
            QVERIFY(_server.addFault(fault) >= 0);
        // 7 differs from the delays that a valid answer leads to in the table (0, 15, 30 and 99),
        // so finding it afterwards proves that nothing was written.
        ConfigFile().setDelaySyncInterval(7);
        const QString a = freshDir();

        QSignalSpy monitor(_helper.get(), &HoneyFileHelper::ransomMonitor);
        const QList<QVariant> answer = askServer(_helper.get(), { folderEntry(a, "a") });
        QCOMPARE(answer.size(), 4);
        QCOMPARE(answer.at(0).toString(), QStringLiteral("settings"));
        // For "error...", chopped(3) leaves "error" as the required start, and a size above 5
        // means that some detail must follow it. Messages without the dots must match exactly, so
        // plain "error" allows no detail.
        if (message.endsWith(QLatin1String("...")))
            QVERIFY2(answer.at(1).toString().startsWith(message.chopped(3)) && answer.at(1).toString().size() > 5, qPrintable(answer.at(1).toString()));
        else
            QCOMPARE(answer.at(1).toString(), message);
        QCOMPARE(_helper->isMonitorEnabled(), monitoring);
        // The signal is expected once when monitoring goes on. Neither an "off" answer nor an
        // error may send it, although both do send a "settings" notice.
        QCOMPARE(monitor.count(), monitoring ? 1 : 0);
        QCOMPARE(storedDelay().toInt(), delay.toInt());
        // Decoys and the folder list follow the switch: after "off" or an error the folder that
        // was passed in must be neither kept nor filled.
        QCOMPARE(QFileInfo::exists(a + decoy), monitoring);
        QCOMPARE(_helper->syncFolderList().size(), monitoring ? 1 : 0);
        QCOMPARE(_helper->honeyFilesPlaced("a"), monitoring);
    }

    void testSettingsRequestOnTheWire()
    {
        // init() has just deleted the server's ransomware settings, and without them the server
        // answers that detection is off.
        QCOMPARE(askServer(_helper.get(), {}).value(1).toString(), QStringLiteral("false"));
        const QJsonValue request = onlyRequest(_server);
        QCOMPARE(loggedMethod(request), QStringLiteral("GET"));
        QCOMPARE(loggedPath(request), QString::fromLatin1(statusPath));
        // The log hides the credentials, so this proves the Basic scheme but not the login itself;
        // testWrongPassword covers that by its 401.
        QCOMPARE(loggedHeader(request, "Authorization"), QStringLiteral("Basic <redacted>"));
        QCOMPARE(loggedHeader(request, "Content-Type"), QStringLiteral("text/xml; charset=utf-8"));
        QCOMPARE(request.toObject().value("status").toInt(), 200);
    }

    void testWrongPassword()
    {
        // Detection is on at the server, so the monitor staying off below comes from the refused
        // login and not from the setting.
        QVERIFY(configure({ { "detection", true } }));
        _helper->setAccount(_server.user(), QStringLiteral("not the password"));
        const QString answer = askServer(_helper.get(), {}).value(1).toString();
        QVERIFY2(answer.startsWith(QLatin1String("error")) && answer.size() > 5, qPrintable(answer));
        QVERIFY(!_helper->isMonitorEnabled());
        QCOMPARE(onlyRequest(_server).toObject().value("status").toInt(), 401);
    }

    void testNoLoginNoRequest_data()
    {
        QTest::addColumn<bool>("otherServer");
        QTest::newRow("no password") << false;
        // An account whose credentials give no login follows one whose do: that login stays with its server.
        QTest::newRow("the login of another server") << true;
    }

    void testNoLoginNoRequest()
    {
        QFETCH(bool, otherServer);
        QVERIFY(configure({ { "detection", true } }));
        std::unique_ptr<DevServer> other;
        if (otherServer) {
            other = std::make_unique<DevServer>();
            QVERIFY(other->isRunning());
            // Only the URL changes here. The login set in init() belongs to _server and must not
            // be sent to this address.
            _helper->setUrl(other->url().toString());
        } else {
            _helper->setAccount(_server.user(), QString());
        }
        QSignalSpy notify(_helper.get(), &HoneyFileHelper::honeyNotify);
        _helper->monitorFromSetting({ folderEntry(freshDir(), "a") });
        // The report is tried as well as the question, since both carry the login and both must
        // hold back.
        _helper->actionNotify("warning", "Honey files error !");
        // Nothing is under way: no request was made.
        QVERIFY(_helper->findChildren<QNetworkReply *>().isEmpty());
        // Lets queued events run first, so that a late notice or request would still be seen by
        // the checks below.
        QCoreApplication::processEvents();
        QCOMPARE(notify.count(), 1); // only the switch-off
        QVERIFY(_server.requestLog().isEmpty());
        QVERIFY(!_helper->isMonitorEnabled());
        if (otherServer) {
            QVERIFY(other->requestLog().isEmpty());
            // Its own login goes there.
            login(_helper.get(), *other);
            // Once the helper has a login for this server the same question goes through, which
            // shows that the missing login, and not the address, held it back.
            QVERIFY(!other->control("POST", QStringLiteral("ransomware"), QJsonDocument(QJsonObject { { "detection", true } })).isNull());
            QCOMPARE(askServer(_helper.get(), {}).value(1).toString(), QStringLiteral("true"));
            QCOMPARE(loggedPath(onlyRequest(*other)), QString::fromLatin1(statusPath));
        }
    }

    // ---- the report ----

    void testReportOnTheWire()
    {
        const QString a = freshDir();
        // Places the decoys without asking the server, so that the report is the only request in
        // the log when onlyRequest() looks at it.
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a") }, true));
        QVERIFY(QFile::remove(a + decoy));
        check();
        QTRY_COMPARE_WITH_TIMEOUT(reports().size(), 1, reportWaitMsec);
        const QJsonObject report = reports().first().toObject();
        QCOMPARE(report.value("user").toString(), _server.user());
        QCOMPARE(report.value("type").toString(), QStringLiteral("warning"));
        // The query carries the short text, while the body below carries the full "Honey files
        // error !".
        QCOMPARE(report.value("msg").toString(), QStringLiteral("Honey files err"));
        QCOMPARE(report.value("body").toString(), QStringLiteral(R"({"type": "warning", "msg":"Honey files error !"})"));
        const QJsonValue request = onlyRequest(_server);
        QCOMPARE(loggedMethod(request), QStringLiteral("PUT"));
        QCOMPARE(loggedPath(request), QString::fromLatin1(notifyPath));
        QCOMPARE(loggedHeader(request, "Content-Type"), QStringLiteral("text/xml; charset=utf-8"));

        // Every fault is reported again.
        QVERIFY(QFile::remove(a + decoy));
        // The removal above can succeed only because the first check put the decoy back. The
        // server keeps its reports, so the count goes from 1 to 2.
        check();
        QTRY_COMPARE_WITH_TIMEOUT(reports().size(), 2, reportWaitMsec);
    }

    // The login never follows a redirect to another server.
    void testRedirectIsNotFollowed()
    {
        DevServer other;
        QVERIFY(other.isRunning());
        // The server's URL already ends in a slash, so the path is added without one.
        const QString elsewhere = other.url().toString() + QStringLiteral("index.php/settings/admin/ransomware/");
        // The wildcard covers both the GET for the status and the PUT for the report, so one rule
        // tests both directions.
        QVERIFY(_server.addFault({ { "path", "/index.php/settings/admin/ransomware/*" }, { "status", 302 },
                    { "headers", QJsonObject { { "Location", elsewhere + "getDefaultAgentStatus" } } } })
            >= 0);
        // The 302 itself is taken as a bad answer, with no detail after "error". Had it been
        // followed, the request would show in the other server's log.
        QCOMPARE(askServer(_helper.get(), {}).value(1).toString(), QStringLiteral("error"));
        QVERIFY(!_helper->isMonitorEnabled());

        const QString a = freshDir();
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a") }, true));
        QVERIFY(QFile::remove(a + decoy));
        check();
        // Two entries are expected: the GET from askServer() and the PUT from check(). Waiting for
        // the second makes sure the report has met the redirect before the other log is checked.
        QTRY_COMPARE_WITH_TIMEOUT(_server.requestLog().size(), 2, reportWaitMsec);
        QCOMPARE(loggedMethod(_server.requestLog().last()), QStringLiteral("PUT"));
        QVERIFY(other.requestLog().isEmpty());
    }

    // Over https only the server's own certificate, approved for the account, is let through.
    void testTls()
    {
        DevServer::Options options;
        options.https = true;
        DevServer secure(options);
        QVERIFY2(secure.isRunning(), qPrintable(secure.errorString()));
        QVERIFY(!secure.control("POST", QStringLiteral("ransomware"), QJsonDocument(QJsonObject { { "detection", true } })).isNull());
        login(_helper.get(), secure);

        const QString refused = askServer(_helper.get(), {}).value(1).toString();
        QVERIFY2(refused.startsWith(QLatin1String("error")) && refused.size() > 5, qPrintable(refused));
        // The handshake failed before any request was sent, so the login did not leave the client.
        QVERIFY(secure.requestLog().isEmpty());

        _helper->setApprovedCerts({ serverCertificate(secure) });
        QCOMPARE(askServer(_helper.get(), {}).value(1).toString(), QStringLiteral("true"));
        QVERIFY(_helper->isMonitorEnabled());
        // Stops the worker that the "true" answer started. Otherwise it could find the missing
        // decoy as well, and the exact count of one report below would depend on timing.
        _helper->setMoitorEnabled(false);

        const QString a = freshDir();
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a") }, true));
        QVERIFY(QFile::remove(a + decoy));
        check();
        // Asks the https server directly, because reports() reads from _server.
        QTRY_COMPARE_WITH_TIMEOUT(secure.control("GET", QStringLiteral("ransomware")).object().value("reports").toArray().size(), 1, reportWaitMsec);
    }

    // ---- the folders ----

    // An alarm on the worker thread reaches the main thread, where every folder is paused and the running
    // run stopped, as the application does; the decoys themselves never reach the server.
    void testAlarmStopsEveryFolder()
    {
        AccountState *alice = AccountManager::instance()->addAccount(folderAccount(_server));
        // The account manager outlives a single test, so this also confirms that no account was
        // left over from an earlier one.
        QCOMPARE(alice->account()->id(), QStringLiteral("0"));
        QVERIFY(connectAccount(alice));
        // On disk before any folder is added; the check at the end that no decoy was uploaded
        // needs the exclude list.
        writeHoneyList();
        FolderMan man;
        QList<Folder *> folders;
        for (const QString &name : { QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C") }) {
            // Writing a file creates the remote folder, so the target path exists before the local
            // folder is tied to it.
            QVERIFY(_server.writeUserFile(_server.user(), name + QStringLiteral("/readme.txt"), "hello"));
            FolderDefinition def;
            def.alias = name.toLower();
            def.localPath = freshDir();
            def.targetPath = QLatin1Char('/') + name;
            // The order fixes the indexes used below: folders[0] is "a", folders[1] is "b" and
            // folders[2] is "c".
            folders << man.addFolder(alice, def);
            QVERIFY(folders.last());
        }
        QCOMPARE(man.syncFolderList().size(), 3);

        // Detection on: decoys in every folder, and the worker checks.
        QVERIFY(configure({ { "detection", true } }));
        QCOMPARE(askServer(_helper.get(), man.syncFolderList()).value(1).toString(), QStringLiteral("true"));
        for (Folder *f : folders)
            QVERIFY(QFileInfo::exists(f->path() + decoy));

        // The application's answer to an alarm.
        QSignalSpy alarm(_helper.get(), &HoneyFileHelper::honeyNotify);
        // With &man as the context object, a signal sent from the worker thread is queued and the
        // lambda runs in the main thread. Without it the lambda would run in the worker and touch
        // folders from there.
        connect(_helper.get(), &HoneyFileHelper::honeyNotify, &man, [&man](const QString &type) {
            if (type != QLatin1String("notify"))
                return;
            for (Folder *f : man.map()) {
                // Paused first, then stopped: the run in "b" is expected to end with the status
                // Paused, and nothing may start it again.
                f->setSyncPaused(true);
                f->slotTerminateSync();
            }
        });

        // "b" is in the middle of a run, held up by a slow server.
        QVERIFY(_server.addFault({ { "method", "PROPFIND" }, { "path", "/remote.php/dav/files/*/B*" }, { "delay_ms", 10000 } }) >= 0);
        QSignalSpy bFinished(folders[1], &Folder::syncFinished);
        man.scheduleFolder(folders[1]);
        QTRY_VERIFY_WITH_TIMEOUT(folders[1]->isBusy(), 10000);

        // Ransomware renames a decoy in "c"; the worker's next check (it checks at every start) finds it.
        QVERIFY(QFile::rename(folders[2]->path() + decoy, folders[2]->path() + decoy + QStringLiteral(".locked")));
        // Off and on again starts the worker anew, so its check comes now and not after the hour
        // set in init().
        _helper->setMoitorEnabled(false);
        _helper->setMoitorEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(alarm.begin(), alarm.end(), [](const QList<QVariant> &s) { return s.at(0) == "notify"; }), 10000);
        // The alarm comes from the worker thread; the answer runs once it reaches the main thread.
        for (Folder *f : folders)
            QTRY_VERIFY2_WITH_TIMEOUT(f->syncPaused(), qPrintable(f->alias()), 10000);
        // The run may already have ended during the waits above, and wait() counts only new
        // signals, so the count is looked at first.
        QVERIFY(bFinished.count() == 1 || bFinished.wait(30000));
        QCOMPARE(bFinished.first().first().value<SyncResult>().status(), SyncResult::Paused);
        QVERIFY(man.scheduleQueue().isEmpty());
        QVERIFY(!man.currentSyncFolder() || !man.currentSyncFolder()->isBusy());

        // The worker reported it and put the decoy back.
        QTRY_COMPARE_WITH_TIMEOUT(reports().size(), 1, reportWaitMsec);
        // The full size shows that the decoy was written again with its content, not just created
        // under its name.
        QCOMPARE(QFileInfo(folders[2]->path() + decoy).size(), 27420);

        // The user resumes "a": its file goes up, its decoys do not.
        _helper->setMoitorEnabled(false);
        QVERIFY(_server.clearFaults());
        QVERIFY(writeFile(folders[0]->path() + QStringLiteral("notes.txt"), "mine"));
        {
            // Old enough to go up at once.
            QFile notes(folders[0]->path() + QStringLiteral("notes.txt"));
            // setFileTime() needs an open file, and the block closes it again before the sync run
            // reads it.
            QVERIFY(notes.open(QIODevice::ReadWrite));
            QVERIFY(notes.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        QSignalSpy aFinished(folders[0], &Folder::syncFinished);
        folders[0]->setSyncPaused(false);
        man.scheduleFolder(folders[0]);
        QVERIFY(aFinished.wait(30000));
        QCOMPARE(_server.userFile(_server.user(), QStringLiteral("A/notes.txt")), QByteArray("mine"));
        // A null result means that the server has no such file, so even an empty decoy there would
        // fail the test.
        for (const honeyfileinfo &file : _helper->honeyFiles())
            QVERIFY2(_server.userFile(_server.user(), QStringLiteral("A/") + file.target).isNull(), qPrintable(file.target));

        // The account manager is shared by the whole process and init() does not clear it, so each
        // test removes the account it added.
        AccountManager::instance()->deleteAccount(alice);
    }

    // The delay needs both monitoring on and an interval above 0. With 30 and monitoring off there
    // is none, with 30 and monitoring on there is one, and with 0 it goes away although monitoring
    // is still on. updateDelaySyncInterval() is called after each change to bring the folder up to
    // date.
    void testUploadDelaySwitch()
    {
        AccountState *alice = AccountManager::instance()->addAccount(folderAccount(_server));
        FolderMan man;
        FolderDefinition def;
        def.alias = QStringLiteral("a");
        def.localPath = freshDir();
        def.targetPath = QStringLiteral("/");
        Folder *folder = man.addFolder(alice, def);
        QVERIFY(folder);

        ConfigFile().setDelaySyncInterval(30);
        man.updateDelaySyncInterval(); // monitoring off: no delay
        QVERIFY(!folder->uploadDelay());
        _helper->setMoitorEnabled(true);
        man.updateDelaySyncInterval();
        QVERIFY(folder->uploadDelay());
        ConfigFile().setDelaySyncInterval(0);
        man.updateDelaySyncInterval();
        QVERIFY(!folder->uploadDelay());
        _helper->setMoitorEnabled(false);
        AccountManager::instance()->deleteAccount(alice);
    }
};

// The Q_OBJECT class is defined in a source file and not in a header, so the moc output has to be
// included here, after the class.
QTEST_MAIN(TestRansomServer)
#include "testransomserver.moc"
