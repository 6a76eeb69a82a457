/*
 * Runs ConfigFile against real files in a temporary directory and against the system keychain. The
 * table from allKeys() ties each settings key to its accessors and feeds the tests for defaults,
 * stored values, setters and the system-wide fallback, while writeRaw() and readRaw() go around
 * ConfigFile to prepare and inspect the files. The settings directory is shared by the whole
 * process, so the order of the tests matters: the default path is checked before a directory is
 * set, testFirstWriteCreatesTheFile() then fixes the one most tests use, and the last test moves
 * it away.
 */
#include "configfile.h"
#include "messagecapture.h"
#include "testhelpers.h"
#include "theme.h"

#include <qt5keychain/keychain.h>

#include <QHeaderView>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace KZM;
using namespace std::chrono_literals;

using Getter = std::function<QVariant(const ConfigFile &)>;
using Setter = std::function<void(ConfigFile &, const QVariant &)>;
Q_DECLARE_METATYPE(Getter)
Q_DECLARE_METATYPE(Setter)

namespace {
// Serves two purposes: the settings group of the default connection, and the service name under
// which the keychain entries are looked up.
const QString brannoch = QStringLiteral("Brannoch");
// Passed to MessageCapture::texts() to pick out the messages logged under this category.
const QString configCategory = QStringLiteral("sync.configfile");

// Yields a QVariant of type LongLong. testSystemWideFallback_data() relies on that type to give
// intervals values large enough to pass their lower bounds.
QVariant ms(std::chrono::milliseconds value)
{
    return qlonglong(value.count());
}

// Every key with its accessors, so that the tables below can name a key once.
struct Key
{
    // Also the name keyNamed() searches for, so it must be unique in the table. It can differ from
    // the stored key, as "maxLogLines" does from "Logging/maxLogLines".
    const char *name; // row label
    QString group; // "" top level
    // A slash inside the key is a group separator to QSettings, so "Proxy/host" lands in the
    // section "Proxy" although the group field is empty.
    QString key;
    // The type of the returned QVariant matters as well as its value: two data functions choose
    // their test values by it.
    Getter get;
    Setter set; // empty: no setter
    // True if the system-wide file supplies the value when the user's file has none. With false,
    // testSystemWideFallback() demands the built-in default even though the system-wide file holds
    // the key.
    bool withFallback;
};

// Builds the list anew at each call. A key added here also needs an entry in testDefaults_data(),
// which fails if the two differ. Keys whose value is set together with others, like the proxy
// settings or the big folder limit, have no setter here and are covered by tests of their own.
QList<Key> allKeys()
{
    const QString top;
    return {
        { "optionalServerNotifications", top, "optionalServerNotifications",
            [](const ConfigFile &c) { return QVariant(c.optionalServerNotifications()); },
            [](ConfigFile &c, const QVariant &v) { c.setOptionalServerNotifications(v.toBool()); }, false },
        { "showInExplorerNavigationPane", top, "showInExplorerNavigationPane",
            [](const ConfigFile &c) { return QVariant(c.showInExplorerNavigationPane()); },
            [](ConfigFile &c, const QVariant &v) { c.setShowInExplorerNavigationPane(v.toBool()); }, false },
        { "timeout", top, "timeout", [](const ConfigFile &c) { return QVariant(c.timeout()); }, {}, false },
        { "chunkSize", top, "chunkSize", [](const ConfigFile &c) { return QVariant(c.chunkSize()); }, {}, false },
        { "minChunkSize", top, "minChunkSize", [](const ConfigFile &c) { return QVariant(c.minChunkSize()); }, {}, false },
        { "maxChunkSize", top, "maxChunkSize", [](const ConfigFile &c) { return QVariant(c.maxChunkSize()); }, {}, false },
        { "targetChunkUploadDuration", top, "targetChunkUploadDuration",
            [](const ConfigFile &c) { return ms(c.targetChunkUploadDuration()); }, {}, false },
        { "maxLogLines", top, "Logging/maxLogLines", [](const ConfigFile &c) { return QVariant(c.maxLogLines()); },
            [](ConfigFile &c, const QVariant &v) { c.setMaxLogLines(v.toInt()); }, false },
        { "promptDeleteAllFiles", top, "promptDeleteAllFiles",
            [](const ConfigFile &c) { return QVariant(c.promptDeleteFiles()); },
            [](ConfigFile &c, const QVariant &v) { c.setPromptDeleteFiles(v.toBool()); }, false },
        { "monoIcons", top, "monoIcons", [](const ConfigFile &c) { return QVariant(c.monoIcons()); },
            [](ConfigFile &c, const QVariant &v) { c.setMonoIcons(v.toBool()); }, false },
        { "crashReporter", top, "crashReporter", [](const ConfigFile &c) { return QVariant(c.crashReporter()); },
            [](ConfigFile &c, const QVariant &v) { c.setCrashReporter(v.toBool()); }, false },
        { "logToTemporaryLogDir", top, "logToTemporaryLogDir",
            [](const ConfigFile &c) { return QVariant(c.automaticLogDir()); },
            [](ConfigFile &c, const QVariant &v) { c.setAutomaticLogDir(v.toBool()); }, false },
        { "language", top, "language", [](const ConfigFile &c) { return QVariant(c.language()); },
            [](ConfigFile &c, const QVariant &v) { c.setLanguage(v.toString()); }, false },
        { "systemlanguage", top, "systemlanguage", [](const ConfigFile &c) { return QVariant(c.systemlanguage()); },
            [](ConfigFile &c, const QVariant &v) { c.setSystemLanguage(v.toString()); }, false },
        { "newBigFolderSizeLimit", top, "newBigFolderSizeLimit",
            [](const ConfigFile &c) { return QVariant(c.newBigFolderSizeLimit().second); }, {}, true },
        { "useNewBigFolderSizeLimit", top, "useNewBigFolderSizeLimit",
            [](const ConfigFile &c) { return QVariant(c.newBigFolderSizeLimit().first); }, {}, true },
        { "confirmExternalStorage", top, "confirmExternalStorage",
            [](const ConfigFile &c) { return QVariant(c.confirmExternalStorage()); },
            [](ConfigFile &c, const QVariant &v) { c.setConfirmExternalStorage(v.toBool()); }, true },
        { "moveToTrash", top, "moveToTrash", [](const ConfigFile &c) { return QVariant(c.moveToTrash()); },
            [](ConfigFile &c, const QVariant &v) { c.setMoveToTrash(v.toBool()); }, true },
        { "oauthClientId", top, "oauthClientId", [](const ConfigFile &c) { return QVariant(c.oauthClientId()); }, {}, true },
        { "oauthClientSecret", top, "oauthClientSecret",
            [](const ConfigFile &c) { return QVariant(c.oauthClientSecret()); }, {}, true },
        { "Proxy/type", top, "Proxy/type", [](const ConfigFile &c) { return QVariant(c.proxyType()); }, {}, true },
        { "Proxy/host", top, "Proxy/host", [](const ConfigFile &c) { return QVariant(c.proxyHostName()); }, {}, true },
        { "Proxy/port", top, "Proxy/port", [](const ConfigFile &c) { return QVariant(c.proxyPort()); }, {}, true },
        { "Proxy/needsAuth", top, "Proxy/needsAuth", [](const ConfigFile &c) { return QVariant(c.proxyNeedsAuth()); }, {}, true },
        { "Proxy/user", top, "Proxy/user", [](const ConfigFile &c) { return QVariant(c.proxyUser()); }, {}, true },
        { "BWLimit/useUploadLimit", top, "BWLimit/useUploadLimit",
            [](const ConfigFile &c) { return QVariant(c.useUploadLimit()); },
            [](ConfigFile &c, const QVariant &v) { c.setUseUploadLimit(v.toInt()); }, true },
        { "BWLimit/useDownloadLimit", top, "BWLimit/useDownloadLimit",
            [](const ConfigFile &c) { return QVariant(c.useDownloadLimit()); },
            [](ConfigFile &c, const QVariant &v) { c.setUseDownloadLimit(v.toInt()); }, true },
        { "BWLimit/uploadLimit", top, "BWLimit/uploadLimit", [](const ConfigFile &c) { return QVariant(c.uploadLimit()); },
            [](ConfigFile &c, const QVariant &v) { c.setUploadLimit(v.toInt()); }, true },
        { "BWLimit/downloadLimit", top, "BWLimit/downloadLimit",
            [](const ConfigFile &c) { return QVariant(c.downloadLimit()); },
            [](ConfigFile &c, const QVariant &v) { c.setDownloadLimit(v.toInt()); }, true },
        { "remotePollInterval", brannoch, "remotePollInterval",
            [](const ConfigFile &c) { return ms(c.remotePollInterval()); },
            [](ConfigFile &c, const QVariant &v) { c.setRemotePollInterval(std::chrono::milliseconds(v.toLongLong())); },
            false },
        { "forceSyncInterval", brannoch, "forceSyncInterval", [](const ConfigFile &c) { return ms(c.forceSyncInterval()); },
            {}, false },
        { "fullLocalDiscoveryInterval", brannoch, "fullLocalDiscoveryInterval",
            [](const ConfigFile &c) { return ms(c.fullLocalDiscoveryInterval()); }, {}, false },
        { "notificationRefreshInterval", brannoch, "notificationRefreshInterval",
            [](const ConfigFile &c) { return ms(c.notificationRefreshInterval()); }, {}, false },
        { "updateCheckInterval", brannoch, "updateCheckInterval",
            [](const ConfigFile &c) { return ms(c.updateCheckInterval()); }, {}, false },
        { "skipUpdateCheck", brannoch, "skipUpdateCheck", [](const ConfigFile &c) { return QVariant(c.skipUpdateCheck()); },
            {}, false },
        { "apLastReadTime", top, "apLastReadTime", [](const ConfigFile &c) { return QVariant(c.apLastReadTime()); },
            [](ConfigFile &c, const QVariant &v) { c.setApLastReadTime(v.toInt()); }, false },
        { "delaySyncInterval", top, "delaySyncInterval", [](const ConfigFile &c) { return QVariant(c.delaySyncInterval()); },
            [](ConfigFile &c, const QVariant &v) { c.setDelaySyncInterval(v.toInt()); }, false },
        { "disableShowDeclareRansomDetection", top, "disableShowDeclareRansomDetection",
            [](const ConfigFile &c) { return QVariant(c.disableShowDeclareRansomDetection()); },
            [](ConfigFile &c, const QVariant &v) { c.setDisableShowDeclareRansomDetection(v.toBool()); }, false },
        { "alertransomwareattack", top, "alertransomwareattack",
            [](const ConfigFile &c) { return QVariant(c.alertRansomAttack()); },
            [](ConfigFile &c, const QVariant &v) { c.setAlertRansomAttack(v.toBool()); }, false },
        { "HoneyFilesSettings/work", QStringLiteral("HoneyFilesSettings"), "work",
            [](const ConfigFile &c) { return QVariant(c.honeyFilePlaced(QStringLiteral("work"))); },
            [](ConfigFile &c, const QVariant &v) { c.setHoneyFilesPlaced(QStringLiteral("work"), v.toBool()); }, false },
        { "http_certificatePath", brannoch, "http_certificatePath",
            [](const ConfigFile &c) { return QVariant(c.certificatePath()); },
            [](ConfigFile &c, const QVariant &v) { c.setCertificatePath(v.toString()); }, false },
    };
}

// Returns a copy, since the list searched is a temporary that is gone after the loop. An unknown
// name is a mistake in the test itself, and qFatal() ends the program there, so no value has to be
// returned for it.
Key keyNamed(const QString &name)
{
    for (const Key &k : allKeys()) {
        if (QLatin1String(k.name) == name)
            return k;
    }
    qFatal("no key %s in the table", qPrintable(name));
}

// Turns an asynchronous keychain job into a blocking call: start it, run the event loop until it
// reports that it has finished, then return its error. A job that takes longer than 20 seconds
// counts as OtherError.
QKeychain::Error runJob(QKeychain::Job *job)
{
    // The callers keep their jobs on the stack and read the result afterwards, so the job must not
    // delete itself when it is done.
    job->setAutoDelete(false);
    // Without a usable keychain the job has to fail, not fall back to storing in plain text, or
    // the tests would pass without a keychain.
    job->setInsecureFallback(false);
    // Connected before start(), so that the signal cannot be missed.
    QSignalSpy finished(job, &QKeychain::Job::finished);
    job->start();
    if (!finished.wait(20000))
        return QKeychain::OtherError;
    return job->error();
}

// Reads an entry without going through ConfigFile, which proves where a password is really kept.
// The error pointer must not be null. Callers check it to tell a missing entry from one with an
// empty text.
QString keychainRead(const QString &entry, QKeychain::Error *error)
{
    QKeychain::ReadPasswordJob job(brannoch);
    job.setKey(entry);
    *error = runJob(&job);
    return job.textData();
}

// Cleans up after a test, because the keychain outlives both the process and the temporary
// directory. The result is ignored: an entry that is already gone is no failure.
void keychainDelete(const QString &entry)
{
    QKeychain::DeletePasswordJob job(brannoch);
    job.setKey(entry);
    runJob(&job);
}
} // namespace

class TestConfigFile : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;
    // Stays empty until testFirstWriteCreatesTheFile() sets it, and init() takes the empty value
    // as the sign that there is nothing to clean yet.
    QString _confDir;
    // Stands in for the administrator's settings, so that a file installed on the machine does not
    // influence the results.
    QString _systemFile;
    // Contains the process id, because the keychain is shared with other processes and two runs at
    // the same time must not touch each other's entries. The proxy tests also use different ports,
    // which are part of the entry's name.
    QString _proxyHost;

    // Only meaningful once _confDir is set.
    QString userFile() const { return _confDir + QStringLiteral("/Tallowmere.cfg"); }

    // Writes the value as given, without the checks a ConfigFile setter may apply, so that
    // out-of-range and malformed values can be planted. The local QSettings writes its changes out
    // when it is destroyed on return, and the ConfigFile used next finds them.
    void writeRaw(const QString &file, const QString &group, const QString &key, const QVariant &value)
    {
        QSettings s(file, QSettings::IniFormat);
        if (!group.isEmpty())
            s.beginGroup(group);
        s.setValue(key, value);
    }

    // Looks at the user's file alone, with no default and no fallback, so an invalid QVariant
    // means that the key is not there. An INI file holds text, which is why callers convert the
    // result before comparing it.
    QVariant readRaw(const QString &group, const QString &key) const
    {
        QSettings s(userFile(), QSettings::IniFormat);
        if (!group.isEmpty())
            s.beginGroup(group);
        return s.value(key);
    }

private slots:
    // Runs first: the default directory is computed once per process.
    void testDefaultConfigPathFollowsXdg()
    {
        QVERIFY(_tmp.isValid());
        // Has to be set before the ConfigFile below is made, since the directory would otherwise
        // already be settled. It also keeps the test away from the real settings of whoever runs
        // it.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(_tmp.filePath(QStringLiteral("xdg"))));
        const ConfigFile cfg;
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Tallowmere"));
        QCOMPARE(QSettings::defaultFormat(), QSettings::IniFormat);
        QCOMPARE(cfg.configPath(), _tmp.filePath(QStringLiteral("xdg/Tallowmere/")));
        QCOMPARE(cfg.configFile(), _tmp.filePath(QStringLiteral("xdg/Tallowmere/Tallowmere.cfg")));
        QCOMPARE(cfg.defaultConnection(), brannoch);
    }

    // Qt Test calls this before the first test wherever it is declared, so the system-wide path is
    // already replaced when testDefaultConfigPathFollowsXdg() runs.
    void initTestCase()
    {
        // Leaves the settings directory alone: the first test checks its default.
        _systemFile = _tmp.filePath(QStringLiteral("etc/Tallowmere.cfg"));
        ConfigFile::setSystemConfigFile(_systemFile);
        _proxyHost = QStringLiteral("proxy-%1.example").arg(QCoreApplication::applicationPid());
    }

    // Paths are relative to the temporary directory. The file "afile" is created by the test
    // function itself.
    void testSetConfDir_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("missing directory is created") << "new/conf" << true;
        QTest::newRow("trailing slash kept once") << "slash/" << true;
        QTest::newRow("empty path refused") << "" << false;
        QTest::newRow("regular file refused") << "afile" << false;
    }

    void testSetConfDir()
    {
        QFETCH(QString, given);
        QFETCH(bool, accepted);
        QVERIFY(Test::writeFile(_tmp.filePath(QStringLiteral("afile")), "x"));
        const QString before = ConfigFile().configPath();
        // The empty case needs an empty path of its own: _tmp.filePath() of an empty name would
        // give the temporary directory, which is a valid choice and would be accepted.
        const QString path = given.isEmpty() ? QString() : _tmp.filePath(given);

        Test::MessageCapture capture;
        QCOMPARE(ConfigFile::setConfDir(path), accepted);
        if (!accepted) {
            // A refusal changes nothing and logs nothing, so the return value is the only sign of
            // it.
            QCOMPARE(ConfigFile().configPath(), before);
            QVERIFY(capture.messages().isEmpty());
            return;
        }
        const QString absolute = QFileInfo(path).absoluteFilePath();
        QVERIFY(QFileInfo(absolute).isDir());
        QCOMPARE(Test::modeOf(absolute), 0700); // made for the settings: the user's alone
        QCOMPARE(capture.texts(QtInfoMsg, configCategory), QStringList(QStringLiteral("Using custom config dir ") + absolute));
        const QString configPath = ConfigFile().configPath();
        // The path must end in exactly one slash, whether the given one had a slash or not. For
        // "slash/" a second slash simply appended would fail the next check.
        QVERIFY(configPath.endsWith(QLatin1Char('/')));
        QVERIFY(!configPath.endsWith(QLatin1String("//")));
        // cleanPath() drops the trailing slash on both sides, leaving only the directory to
        // compare.
        QCOMPARE(QDir::cleanPath(configPath), QDir::cleanPath(absolute));
    }

    void testRelativeConfDirIsMadeAbsolute()
    {
        // The working directory is changed only around setConfDir() and put back before the path
        // is read. The result can therefore be right only if the relative path was resolved when
        // it was set, not when it is asked for.
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(_tmp.path());
        QVERIFY(ConfigFile::setConfDir(QStringLiteral("relative")));
        QDir::setCurrent(cwd);
        QCOMPARE(ConfigFile().configPath(), _tmp.filePath(QStringLiteral("relative/")));
    }

    void testFirstWriteCreatesTheFile()
    {
        // From here on the tests work in this directory, and init() starts removing the files
        // before each of them.
        _confDir = _tmp.filePath(QStringLiteral("conf"));
        QVERIFY(ConfigFile::setConfDir(_confDir));
        ConfigFile cfg;
        // Neither choosing the directory nor constructing a ConfigFile may create the file. Only
        // the first setter does.
        QVERIFY(!cfg.exists());
        cfg.setMonoIcons(true);
        QVERIFY(cfg.exists());
        QCOMPARE(cfg.configFile(), userFile());
        // It names servers and accounts: the user's alone, also after the next save.
        QCOMPARE(Test::modeOf(userFile()), 0600);
        // Saving can replace the file by a new one, which would come with default permissions, so
        // the mode is checked a second time.
        cfg.setMonoIcons(false);
        QCOMPARE(Test::modeOf(userFile()), 0600);
    }

    // Qt Test calls this before each test function and each data row, so values planted by one row
    // cannot leak into the next. It does not run before a _data function, whose getters see the
    // files as the preceding test left them.
    void init()
    {
        // With an empty _confDir, userFile() would be "/Tallowmere.cfg" in the root directory,
        // which must not be touched.
        if (_confDir.isEmpty())
            return;
        QFile::remove(userFile());
        QFile::remove(_systemFile);
    }

    // Intervals are in milliseconds: 595000 is 9 minutes 55 seconds, 7200000 is 2 hours and
    // 36000000 is 10 hours.
    void testDefaults_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");
        const QHash<QString, QVariant> defaults = {
            { "optionalServerNotifications", true },
            { "showInExplorerNavigationPane", false },
            { "timeout", 300 },
            { "chunkSize", qint64(10000000) },
            { "minChunkSize", qint64(1000000) },
            { "maxChunkSize", qint64(100000000) },
            { "targetChunkUploadDuration", qlonglong(60000) },
            { "maxLogLines", 20000 },
            { "promptDeleteAllFiles", true },
            { "monoIcons", false },
            { "crashReporter", true },
            { "logToTemporaryLogDir", false },
            { "language", QStringLiteral("system") },
            { "systemlanguage", QStringLiteral("en") },
            { "newBigFolderSizeLimit", qint64(500) },
            { "useNewBigFolderSizeLimit", true },
            { "confirmExternalStorage", true },
            { "moveToTrash", false },
            { "oauthClientId", Theme::instance()->oauthClientId() },
            { "oauthClientSecret", Theme::instance()->oauthClientSecret() },
            { "Proxy/type", 0 },
            { "Proxy/host", QString() },
            { "Proxy/port", 0 },
            { "Proxy/needsAuth", false },
            { "Proxy/user", QString() },
            { "BWLimit/useUploadLimit", 0 },
            { "BWLimit/useDownloadLimit", 0 },
            { "BWLimit/uploadLimit", 10 },
            { "BWLimit/downloadLimit", 80 },
            { "remotePollInterval", qlonglong(595000) },
            { "forceSyncInterval", qlonglong(7200000) },
            { "fullLocalDiscoveryInterval", qlonglong(3600000) },
            { "notificationRefreshInterval", qlonglong(300000) },
            { "updateCheckInterval", qlonglong(36000000) },
            { "skipUpdateCheck", true },
            { "apLastReadTime", 0 },
            { "delaySyncInterval", 15 },
            { "disableShowDeclareRansomDetection", false },
            { "alertransomwareattack", false },
            { "HoneyFilesSettings/work", false },
            { "http_certificatePath", QString() },
        };
        // Equal sizes together with the lookup in the loop mean that the two tables name the same
        // keys, so neither can gain one unnoticed.
        QCOMPARE(defaults.size(), allKeys().size());
        for (const Key &k : allKeys()) {
            QVERIFY2(defaults.contains(QLatin1String(k.name)), k.name);
            QTest::newRow(k.name) << QString::fromLatin1(k.name) << defaults.value(QLatin1String(k.name));
        }
    }

    void testDefaults()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        Test::MessageCapture capture;
        // init() has removed both files, so the value can only come from the code's own default.
        // The default must also pass the getter's range check, as no message is allowed.
        QCOMPARE(keyNamed(key).get(ConfigFile()), expected);
        QVERIFY(capture.messages().isEmpty());
        QVERIFY(!ConfigFile().exists()); // reading never creates the file
    }

    // Rows cover plain values as well as the edges of the ranges. A row with no warning text
    // demands that the getter logs no warning at all.
    void testStoredValue_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QString>("warning");
        const auto row = [](const char *name, const char *key, const QVariant &stored, const QVariant &expected,
                             const QString &warning = QString()) {
            QTest::newRow(name) << QString::fromLatin1(key) << stored << expected << warning;
        };
        // Shared by the two rows that revert. Text such as "often" converts to 0, which is below 5
        // seconds like 4999 is.
        const QString poll = QStringLiteral("Remote Interval is less than 5 seconds, reverting to 595000");
        row("notifications off", "optionalServerNotifications", false, false);
        row("navigation pane on", "showInExplorerNavigationPane", true, true);
        row("timeout", "timeout", 17, 17);
        // 5000000000 does not fit into 32 bits, so a getter that passed through int would return
        // something else.
        row("chunk size 64-bit", "chunkSize", qint64(5000000000), qint64(5000000000));
        row("min chunk", "minChunkSize", 1, qint64(1));
        row("max chunk", "maxChunkSize", 2, qint64(2));
        row("target duration", "targetChunkUploadDuration", 1234, qlonglong(1234));
        // The key is present, so the default of 60000 does not apply. The text converts to 0, and
        // this getter has no lower bound to correct it.
        row("target duration not a number reads 0", "targetChunkUploadDuration", "soon", qlonglong(0));
        row("max log lines", "maxLogLines", 7, 7);
        row("prompt delete", "promptDeleteAllFiles", true, true);
        row("prompt delete off", "promptDeleteAllFiles", false, false);
        row("mono icons", "monoIcons", true, true);
        row("crash reporter off", "crashReporter", false, false);
        row("temporary log dir", "logToTemporaryLogDir", true, true);
        row("language", "language", "de", QStringLiteral("de"));
        row("system language", "systemlanguage", "zh_TW", QStringLiteral("zh_TW"));
        row("big folder limit", "newBigFolderSizeLimit", 42, qint64(42));
        row("negative big folder limit reads 0", "newBigFolderSizeLimit", -1, qint64(0));
        row("confirm external off", "confirmExternalStorage", false, false);
        row("move to trash", "moveToTrash", true, true);
        row("oauth client id override", "oauthClientId", "myclient", QStringLiteral("myclient"));
        row("oauth client secret override", "oauthClientSecret", "mysecret", QStringLiteral("mysecret"));
        row("proxy type", "Proxy/type", 3, 3);
        row("proxy host", "Proxy/host", "p.example", QStringLiteral("p.example"));
        row("proxy port", "Proxy/port", 3128, 3128);
        row("proxy needs auth", "Proxy/needsAuth", true, true);
        row("proxy user", "Proxy/user", "anna", QStringLiteral("anna"));
        row("use upload limit automatic", "BWLimit/useUploadLimit", -1, -1);
        row("use download limit fixed", "BWLimit/useDownloadLimit", 1, 1);
        row("upload limit", "BWLimit/uploadLimit", 55, 55);
        row("download limit", "BWLimit/downloadLimit", 66, 66);
        row("poll 5000 kept", "remotePollInterval", 5000, qlonglong(5000));
        row("poll 4999 reverts", "remotePollInterval", 4999, qlonglong(595000), poll);
        row("poll not a number reverts", "remotePollInterval", "often", qlonglong(595000), poll);
        row("force sync above poll", "forceSyncInterval", 600000, qlonglong(600000));
        // No poll interval is stored here, so it is 595000, and 30000 lies below it. The getter
        // then returns the poll interval and not its own default of 7200000.
        row("force sync below poll reverts", "forceSyncInterval", 30000, qlonglong(595000),
            QStringLiteral("Force sync interval is less than the remote poll inteval, reverting to 595000"));
        // This interval has no lower bound, so negative values pass through unchanged, unlike the
        // neighbouring intervals.
        row("full discovery negative kept", "fullLocalDiscoveryInterval", -1, qlonglong(-1));
        row("full discovery not a number reads 0", "fullLocalDiscoveryInterval", "x", qlonglong(0));
        row("notification 60000 kept", "notificationRefreshInterval", 60000, qlonglong(60000));
        // Falls back to the minimum of 60000, not to the default of 300000. The update check below
        // works the same way: 299999 becomes 300000 and not the default of 36000000.
        row("notification 59999 reverts", "notificationRefreshInterval", 59999, qlonglong(60000),
            QStringLiteral("Notification refresh interval smaller than one minute, setting to one minute"));
        row("update check 300000 kept", "updateCheckInterval", 300000, qlonglong(300000));
        row("update check 299999 reverts", "updateCheckInterval", 299999, qlonglong(300000),
            QStringLiteral("Update check interval less than five minutes, resetting to 5 minutes"));
        // The getter answers true whatever is stored, so this row has a different expectation from
        // the other switches.
        row("skip update check stored false", "skipUpdateCheck", false, true);
        row("last read time", "apLastReadTime", 1700000000, 1700000000);
        row("delay 60", "delaySyncInterval", 60, 60);
        row("delay 0", "delaySyncInterval", 0, 0);
        // The accepted range is 0 to 60, both included. Outside it the getter gives 0 without a
        // warning, not the default of 15.
        row("delay 61 reads 0", "delaySyncInterval", 61, 0);
        row("delay -1 reads 0", "delaySyncInterval", -1, 0);
        row("declare detection", "disableShowDeclareRansomDetection", true, true);
        row("alert attack", "alertransomwareattack", true, true);
        row("honey flag", "HoneyFilesSettings/work", true, true);
        row("certificate path", "http_certificatePath", "/c.p12", QStringLiteral("/c.p12"));
    }

    void testStoredValue()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, expected);
        QFETCH(QString, warning);
        const Key k = keyNamed(key);
        // Planted directly, because a setter might refuse the values that lie out of range.
        writeRaw(userFile(), k.group, k.key, stored);

        Test::MessageCapture capture;
        QCOMPARE(k.get(ConfigFile()), expected);
        // The whole list is compared, so one read may give its warning only once.
        QCOMPARE(capture.texts(QtWarningMsg, configCategory), warning.isEmpty() ? QStringList() : QStringList(warning));
        // A corrected value is only returned: after 4999 was read as 595000, the file must still
        // say 4999.
        QCOMPARE(readRaw(k.group, k.key).toString(), stored.toString()); // a getter never rewrites the file
    }

    void testUpdateCheckWarningComesOnEveryRead()
    {
        // 1 lies below the 300000 minimum, so both reads below must complain. The warning is not
        // held back after the first time.
        writeRaw(userFile(), brannoch, QStringLiteral("updateCheckInterval"), 1);
        Test::MessageCapture capture;
        ConfigFile().updateCheckInterval();
        ConfigFile().updateCheckInterval();
        QCOMPARE(capture.texts(QtWarningMsg, configCategory).size(), 2);
    }

    // Builds one row for each key that has a setter in the table.
    void testSetter_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        for (const Key &k : allKeys()) {
            if (!k.set)
                continue;
            // The type of the current value decides. A boolean is inverted, so that a setter
            // without effect is noticed. Numbers get 42, which lies inside the 0 to 60 range of
            // delaySyncInterval. The poll interval needs its own value, since its setter would
            // refuse 42 milliseconds.
            const QVariant value = k.get(ConfigFile()).type() == QVariant::Bool ? QVariant(!k.get(ConfigFile()).toBool())
                : k.get(ConfigFile()).type() == QVariant::String                ? QVariant(QStringLiteral("zh_CN"))
                : k.key == QLatin1String("remotePollInterval")                    ? QVariant(qlonglong(55000))
                                                                                  : QVariant(42);
            QTest::newRow(k.name) << QString::fromLatin1(k.name) << value;
        }
    }

    void testSetter()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        const Key k = keyNamed(key);
        ConfigFile cfg;
        k.set(cfg, value);
        // Two checks: the value has reached the right group and key in the file, and a new
        // ConfigFile reads it back. Both compare as text because the types on the two sides can
        // differ.
        QCOMPARE(readRaw(k.group, k.key).toString(), value.toString());
        QCOMPARE(k.get(ConfigFile()).toString(), value.toString());
    }

    void testSetRemotePollIntervalRefusesShortIntervals()
    {
        ConfigFile cfg;
        // A valid value goes in first, so that the refused one below can be seen to leave it in
        // the file.
        cfg.setRemotePollInterval(60000ms);
        Test::MessageCapture capture;
        cfg.setRemotePollInterval(4999ms);
        QCOMPARE(capture.texts(QtWarningMsg, configCategory),
            QStringList(QStringLiteral("Remote Poll interval of 4999 is below five seconds.")));
        QCOMPARE(readRaw(brannoch, QStringLiteral("remotePollInterval")).toLongLong(), 60000);
        // Exactly five seconds is the smallest interval accepted.
        cfg.setRemotePollInterval(5000ms);
        QCOMPARE(cfg.remotePollInterval(), 5000ms);
    }

    void testIntervalsOfAnotherConnection()
    {
        // A connection's settings live in a group of its own name. The value for "other" must not
        // show up for the default connection, which still gives 595000.
        writeRaw(userFile(), QStringLiteral("other"), QStringLiteral("remotePollInterval"), 10000);
        ConfigFile cfg;
        QCOMPARE(cfg.remotePollInterval(QStringLiteral("other")), 10000ms);
        QCOMPARE(cfg.remotePollInterval(), 595000ms);
        cfg.setSkipUpdateCheck(false, QStringLiteral("other"));
        QCOMPARE(readRaw(QStringLiteral("other"), QStringLiteral("skipUpdateCheck")).toBool(), false);
        // The stored false is in the file, but the getter answers true for a named connection too.
        QVERIFY(cfg.skipUpdateCheck(QStringLiteral("other")));
    }

    void testBigFolderLimitPair()
    {
        ConfigFile cfg;
        // The switch and the limit are set in one call and are returned as a pair.
        cfg.setNewBigFolderSizeLimit(false, 1234);
        QCOMPARE(cfg.newBigFolderSizeLimit(), qMakePair(false, qint64(1234)));
        QCOMPARE(readRaw(QString(), QStringLiteral("newBigFolderSizeLimit")).toULongLong(), 1234ULL);
        // A negative limit turns the feature off. Although the switch is stored as true, the pair
        // must come out as false and 0.
        writeRaw(userFile(), QString(), QStringLiteral("newBigFolderSizeLimit"), -1);
        writeRaw(userFile(), QString(), QStringLiteral("useNewBigFolderSizeLimit"), true);
        QCOMPARE(cfg.newBigFolderSizeLimit(), qMakePair(false, qint64(0)));
    }

    // Chooses two values for each key that differ from each other, so that the test can tell which
    // file answered. The choice goes by the type of the getter's result.
    void testSystemWideFallback_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("systemValue");
        QTest::addColumn<QVariant>("userValue");
        for (const Key &k : allKeys()) {
            const QVariant base = k.get(ConfigFile());
            QVariant systemValue, userValue;
            if (base.type() == QVariant::Bool) {
                // The system-wide value is the opposite of the current one, and the user's value
                // is the opposite of that again, so each of the two steps has a visible result.
                systemValue = !base.toBool();
                userValue = base.toBool();
            } else if (base.type() == QVariant::String) {
                systemValue = QStringLiteral("system-wide");
                userValue = QStringLiteral("user");
            } else if (base.type() == QVariant::LongLong) { // sizes and intervals: above every bound
                // The force sync interval, for example, is compared with the poll interval of
                // 595000. A smaller number would be corrected by the getter and hide which file it
                // came from.
                systemValue = 7200001;
                userValue = 7200002;
            } else {
                // Both fit into the 0 to 60 range of delaySyncInterval, where a larger number
                // would read as 0.
                systemValue = 51;
                userValue = 52;
            }
            QTest::newRow(k.name) << QString::fromLatin1(k.name) << systemValue << userValue;
        }
    }

    // Reads each key three times: with no files, with the system-wide file only, and with both.
    // The user's file must win in the end, whether or not the key knows the fallback.
    void testSystemWideFallback()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, systemValue);
        QFETCH(QVariant, userValue);
        const Key k = keyNamed(key);
        if (k.key == QLatin1String("skipUpdateCheck"))
            QSKIP("answers true whatever the files hold");
        // Read before anything is written, while the files are still absent.
        const QVariant defaultValue = k.get(ConfigFile());
        writeRaw(_systemFile, k.group, k.key, systemValue);
        QCOMPARE(k.get(ConfigFile()).toString(), (k.withFallback ? systemValue : defaultValue).toString());
        writeRaw(userFile(), k.group, k.key, userValue);
        QCOMPARE(k.get(ConfigFile()).toString(), userValue.toString());
    }

    void testGetValueGroups()
    {
        // The same key at the top level and in a group, with different values, shows that
        // getValue() does not mix the two.
        writeRaw(_systemFile, QString(), QStringLiteral("a"), 1);
        writeRaw(_systemFile, QStringLiteral("g"), QStringLiteral("a"), 2);
        writeRaw(userFile(), QStringLiteral("g"), QStringLiteral("b"), 3);
        ConfigFile cfg;
        QCOMPARE(cfg.getValue(QStringLiteral("a")).toInt(), 1);
        QCOMPARE(cfg.getValue(QStringLiteral("a"), QStringLiteral("g")).toInt(), 2);
        // Found in the user's file, although the system-wide file has a group of the same name
        // without this key. The fallback works key by key, not group by group.
        QCOMPARE(cfg.getValue(QStringLiteral("b"), QStringLiteral("g")).toInt(), 3);
        // In neither file, so the default passed in comes back.
        QCOMPARE(cfg.getValue(QStringLiteral("c"), QStringLiteral("g"), 4).toInt(), 4);
        // The system-wide file holds 1 for this key, yet the default of 5 is expected: policy
        // settings are not read from that file.
        QCOMPARE(cfg.getPolicySetting(QStringLiteral("a"), 5).toInt(), 5);
        QVERIFY(!QFileInfo(_systemFile).lastModified().isNull());
    }

    void testSystemWideFileIsNeverWritten()
    {
        writeRaw(_systemFile, QString(), QStringLiteral("moveToTrash"), true);
        // Comparing the raw bytes would reveal a rewrite even if the values had stayed the same.
        const QByteArray before = Test::readFile(_systemFile);
        ConfigFile cfg;
        cfg.setMoveToTrash(false);
        // A stored false counts as a value of the user's and overrides the administrator's true.
        // Only a missing key falls back.
        QVERIFY(!cfg.moveToTrash());
        QCOMPARE(Test::readFile(_systemFile), before);
        QCOMPARE(ConfigFile::systemConfigFile(), _systemFile);
    }

    void testDataStore()
    {
        ConfigFile cfg;
        QVERIFY(!cfg.dataExists(QString(), QStringLiteral("k")));
        QVERIFY(!cfg.retrieveData(QString(), QStringLiteral("k")).isValid());
        // An empty group name stands for the default connection, which is why the value is then
        // found under its group in the file.
        cfg.storeData(QString(), QStringLiteral("k"), 7);
        QCOMPARE(readRaw(brannoch, QStringLiteral("k")).toInt(), 7);
        QVERIFY(cfg.dataExists(brannoch, QStringLiteral("k")));
        QCOMPARE(cfg.retrieveData(QString(), QStringLiteral("k")).toInt(), 7);
        cfg.storeData(QStringLiteral("other"), QStringLiteral("k"), 8);
        QCOMPARE(cfg.retrieveData(QStringLiteral("other"), QStringLiteral("k")).toInt(), 8);
        cfg.removeData(QString(), QStringLiteral("k"));
        QVERIFY(!cfg.dataExists(QString(), QStringLiteral("k")));
        // Removing a key affects its own group only, and the same key of another connection stays.
        QVERIFY(cfg.dataExists(QStringLiteral("other"), QStringLiteral("k")));
    }

    void testHoneyFileGroup()
    {
        ConfigFile cfg;
        // With no flags stored yet, the reset has nothing to clear and must not create the group.
        cfg.resetHoneyFilesGroup();
        QVERIFY(!cfg.exists() || !QSettings(userFile(), QSettings::IniFormat).childGroups().contains(QStringLiteral("HoneyFilesSettings")));

        // Switches debug output on for this category only while the flags are set. The rules are
        // cleared again so that later tests do not capture it;
        // testUnnamedWidgetAssertsAndCarriesOn(), for one, counts all messages.
        QLoggingCategory::setFilterRules(QStringLiteral("sync.configfile.debug=true"));
        Test::MessageCapture capture;
        cfg.setHoneyFilesPlaced(QStringLiteral("work"), true);
        cfg.setHoneyFilesPlaced(QStringLiteral("home"), false);
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(capture.texts(QtDebugMsg, configCategory),
            QStringList({ QStringLiteral("setHoneyFilesPlaced \"work\" = true"), QStringLiteral("setHoneyFilesPlaced \"home\" = false") }));
        QVERIFY(cfg.honeyFilePlaced(QStringLiteral("work")));

        cfg.resetHoneyFilesGroup();
        QSettings s(userFile(), QSettings::IniFormat);
        s.beginGroup(QStringLiteral("HoneyFilesSettings"));
        // The reset keeps both keys and sets them to false. It does not delete them.
        QCOMPARE(s.childKeys().size(), 2);
        QVERIFY(!cfg.honeyFilePlaced(QStringLiteral("work")));
        QVERIFY(!cfg.honeyFilePlaced(QStringLiteral("home")));
    }

    void testLanguageLists()
    {
        // The two lists belong together by position: the code "zh_CN" at index 1 goes with
        // "Simplified Chinese" at index 1. Reordering one alone would label languages wrongly.
        QCOMPARE(ConfigFile::supportLanguage(), QStringList({ "en", "zh_CN", "zh_TW" }));
        QCOMPARE(ConfigFile::supportLanguageItems(), QStringList({ "English", "Simplified Chinese", "Traditional Chinese" }));
    }

    void testMillisecondsValue()
    {
        writeRaw(userFile(), QString(), QStringLiteral("n"), 12);
        writeRaw(userFile(), QString(), QStringLiteral("t"), QStringLiteral("text"));
        QSettings s(userFile(), QSettings::IniFormat);
        // Only a missing key gives the default. Text that is no number counts as present and reads
        // as 0.
        QCOMPARE(millisecondsValue(s, "n", 5ms), 12ms);
        QCOMPARE(millisecondsValue(s, "t", 5ms), 0ms);
        QCOMPARE(millisecondsValue(s, "absent", 5ms), 5ms);
    }

    void testWindowGeometry()
    {
        QWidget saved;
        // The object name selects the group in which the geometry is stored, so the second widget
        // below must carry the same name to find it.
        saved.setObjectName(QStringLiteral("Settings"));
        saved.setGeometry(30, 40, 310, 220);
        ConfigFile().saveGeometry(&saved);
        QVERIFY(readRaw(QStringLiteral("Settings"), QStringLiteral("geometry")).toByteArray().size() > 0);

        QWidget restored;
        restored.setObjectName(QStringLiteral("Settings"));
        ConfigFile().restoreGeometry(&restored);
        // Only the size is compared. The position is left out, since the platform may place a
        // window differently.
        QCOMPARE(restored.size(), QSize(310, 220));

        QWidget never;
        never.setObjectName(QStringLiteral("LogBrowser"));
        never.resize(123, 45);
        // Nothing is stored under this name, so the widget has to keep the size it has.
        ConfigFile().restoreGeometry(&never);
        QCOMPARE(never.size(), QSize(123, 45));
    }

    void testWindowGeometryFromSystemWideFile()
    {
        QWidget saved;
        saved.setObjectName(QStringLiteral("Settings"));
        saved.setGeometry(10, 10, 250, 150);
        // Saved only to obtain valid geometry data. It is then moved by hand into the system-wide
        // file, and the user's file is removed so that it cannot answer first.
        ConfigFile().saveGeometry(&saved);
        const QByteArray geometry = readRaw(QStringLiteral("Settings"), QStringLiteral("geometry")).toByteArray();
        QFile::remove(userFile());
        writeRaw(_systemFile, QStringLiteral("Settings"), QStringLiteral("geometry"), geometry);
        QWidget restored;
        restored.setObjectName(QStringLiteral("Settings"));
        ConfigFile().restoreGeometry(&restored);
        QCOMPARE(restored.size(), QSize(250, 150));
    }

    void testUnnamedWidgetAssertsAndCarriesOn()
    {
        // A widget without an object name gives no group to store under. The failed assertion is
        // expected as one critical message, and the call must go on and save.
        QWidget unnamed;
        Test::MessageCapture capture;
        ConfigFile().saveGeometry(&unnamed);
        const QList<Test::MessageCapture::Message> messages = capture.messages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].type, QtCriticalMsg);
        // The path and line number are matched loosely, so the check survives changes in the
        // source file.
        QVERIFY(QRegularExpression(QStringLiteral("^ASSERT: \"!widget->objectName\\(\\).isNull\\(\\)\" in file .*configfile.cpp, line \\d+$"))
                    .match(messages[0].text)
                    .hasMatch());
        // With an empty name the geometry ends up at the top level of the file.
        QVERIFY(readRaw(QString(), QStringLiteral("geometry")).isValid());
    }

    void testHeaderState()
    {
        QTableView view;
        QHeaderView *header = view.horizontalHeader();
        header->setObjectName(QStringLiteral("folderHeader"));
        // A header's state goes under the key "geometry" in a group named after the header, as
        // with windows.
        ConfigFile().saveGeometryHeader(header);
        QVERIFY(readRaw(QStringLiteral("folderHeader"), QStringLiteral("geometry")).isValid());
        ConfigFile().restoreGeometryHeader(header);
        // A null header must simply be ignored. There is nothing to compare: the test passes if
        // both calls return.
        ConfigFile().saveGeometryHeader(nullptr);
        ConfigFile().restoreGeometryHeader(nullptr);
    }

    void testProxyPasswordLivesInTheKeychain()
    {
        // Non-ASCII characters, a symbol and quotes show that the text survives the way into the
        // keychain and back.
        const QString password = QStringLiteral("pä55wörd ✓ \"q\"");
        ConfigFile cfg;
        cfg.setProxyType(3, _proxyHost, 3128, true, QStringLiteral("anna"), password);
        QCOMPARE(cfg.proxyType(), 3);
        QCOMPARE(cfg.proxyHostName(), _proxyHost);
        QCOMPARE(cfg.proxyPort(), 3128);
        QVERIFY(cfg.proxyNeedsAuth());
        QCOMPARE(cfg.proxyUser(), QStringLiteral("anna"));
        QCOMPARE(cfg.proxyPassword(), password);
        // Looks for the name of the old key and not for the password, which does not contain
        // "pass". So not even an empty or encoded entry may be left in the file.
        QVERIFY(!Test::readFile(userFile()).contains("pass"));

        QKeychain::Error error;
        // The entry is named after host and port, so passwords for different proxies do not
        // overwrite each other.
        QCOMPARE(keychainRead(_proxyHost + QStringLiteral(":3128/password"), &error), password);
        QCOMPARE(error, QKeychain::NoError);

        // Choosing "no proxy" keeps the manual values for later.
        cfg.setProxyType(2, QStringLiteral("ignored"), 1, false, QStringLiteral("x"), QStringLiteral("y"));
        QCOMPARE(cfg.proxyType(), 2);
        QCOMPARE(cfg.proxyHostName(), _proxyHost);
        QCOMPARE(cfg.proxyUser(), QStringLiteral("anna"));
        QCOMPARE(cfg.proxyPassword(), password);
        keychainDelete(_proxyHost + QStringLiteral(":3128/password"));
    }

    void testEmptyProxyPasswordRemovesTheEntry()
    {
        ConfigFile cfg;
        cfg.setProxyType(1, _proxyHost, 1080, true, QStringLiteral("anna"), QStringLiteral("first"));
        // The first call has stored a password for the same host and port. An empty one must
        // delete that entry and not store an empty text, so the error below has to be
        // EntryNotFound.
        cfg.setProxyType(1, _proxyHost, 1080, false, QString(), QString());
        QCOMPARE(cfg.proxyPassword(), QString());
        QKeychain::Error error;
        keychainRead(_proxyHost + QStringLiteral(":1080/password"), &error);
        QCOMPARE(error, QKeychain::EntryNotFound);
    }

    void testLegacyProxyPasswordMovesToTheKeychainOnce()
    {
        const QString password = QStringLiteral("ölder");
        writeRaw(userFile(), QString(), QStringLiteral("Proxy/host"), _proxyHost);
        writeRaw(userFile(), QString(), QStringLiteral("Proxy/port"), 8080);
        // The old form is the UTF-8 text in base64, kept in the settings file itself.
        writeRaw(userFile(), QString(), QStringLiteral("Proxy/pass"), password.toUtf8().toBase64());

        // The first read does the move: it returns the password, stores it in the keychain and
        // removes the key from the file. The second read below can then only be answered by the
        // keychain.
        QCOMPARE(ConfigFile().proxyPassword(), password);
        QVERIFY(!readRaw(QString(), QStringLiteral("Proxy/pass")).isValid());
        QKeychain::Error error;
        QCOMPARE(keychainRead(_proxyHost + QStringLiteral(":8080/password"), &error), password);
        QCOMPARE(ConfigFile().proxyPassword(), password);
        keychainDelete(_proxyHost + QStringLiteral(":8080/password"));
    }

    void testLegacyProxyPasswordDecoding_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("expected");
        // The length of 7 is needed, because a QByteArray made from the literal alone would
        // already end at the zero byte and the decoder would never see it.
        QTest::newRow("stops at a zero byte") << QByteArray("abc\0def", 7).toBase64() << "abc";
        // "YWJj" is base64 for "abc", and the decoder passes over the "*", which is not in its
        // alphabet.
        QTest::newRow("broken base64 decodes as far as it goes") << QByteArray("YWJj*") << "abc";
        QTest::newRow("empty") << QByteArray() << "";
    }

    void testLegacyProxyPasswordDecoding()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, expected);
        writeRaw(userFile(), QString(), QStringLiteral("Proxy/host"), _proxyHost);
        writeRaw(userFile(), QString(), QStringLiteral("Proxy/port"), 9);
        writeRaw(userFile(), QString(), QStringLiteral("Proxy/pass"), stored);
        QCOMPARE(ConfigFile().proxyPassword(), expected);
        // Reading a password in the old form can put it into the keychain, so the entry for port 9
        // is removed again.
        keychainDelete(_proxyHost + QStringLiteral(":9/password"));
    }

    void testSystemWideProxyPasswordIsADefault()
    {
        // Host, port and password all come from the system-wide file, and the user's file does not
        // exist.
        writeRaw(_systemFile, QString(), QStringLiteral("Proxy/host"), _proxyHost);
        writeRaw(_systemFile, QString(), QStringLiteral("Proxy/port"), 7);
        writeRaw(_systemFile, QString(), QStringLiteral("Proxy/pass"), QByteArray("site").toBase64());
        QCOMPARE(ConfigFile().proxyPassword(), QStringLiteral("site"));
        QVERIFY(Test::readFile(_systemFile).contains("pass")); // never moved out of the administrator's file
    }

    void testCertificatePasswordLivesInTheKeychain()
    {
        ConfigFile cfg;
        cfg.setCertificatePasswd(QStringLiteral("cert-secret"));
        QCOMPARE(cfg.certificatePasswd(), QStringLiteral("cert-secret"));
        // Unlike the proxy test, this one searches for the password itself, so the check holds
        // whatever the key is called.
        QVERIFY(!Test::readFile(userFile()).contains("cert-secret"));
        // Setting an empty password clears the old one, which also leaves nothing behind in the
        // keychain's answer.
        cfg.setCertificatePasswd(QString());
        QCOMPARE(cfg.certificatePasswd(), QString());
    }

    void testCopyDirRecursive()
    {
        const QString src = _tmp.filePath(QStringLiteral("copy/src"));
        const QString dst = _tmp.filePath(QStringLiteral("copy/dst"));
        QVERIFY(Test::writeFile(src + QStringLiteral("/a.txt"), "a"));
        QVERIFY(Test::writeFile(src + QStringLiteral("/sub/deeper/b.txt"), "b"));
        // A link back to the source directory. A copy that followed it would descend into itself
        // without end, so links have to be skipped.
        QVERIFY(QFile::link(src, src + QStringLiteral("/sub/loop")));
        QVERIFY(QDir().mkpath(dst));
        // The target directory exists already and must be accepted. Only files that exist there
        // are refused.
        QVERIFY(copy_dir_recursive(src, dst));
        QCOMPARE(Test::readFile(dst + QStringLiteral("/a.txt")), QByteArray("a"));
        QCOMPARE(Test::readFile(dst + QStringLiteral("/sub/deeper/b.txt")), QByteArray("b"));
        QVERIFY(!QFileInfo::exists(dst + QStringLiteral("/sub/loop")));
        QVERIFY(!copy_dir_recursive(src, dst)); // a.txt exists already
    }

    // The modes follow one rule: what belongs to the program loses the bits of group and others
    // and keeps the owner's. So 0644 and 0664 become 0600, and 0755 becomes 0700. Entries the
    // program does not recognise as its own keep their mode.
    void testProtectConfigDir_data()
    {
        QTest::addColumn<QString>("entry"); // in the settings directory; empty: the directory itself
        // "dir", "file", "link" (to a file outside), "missing" (the directory), "named" (the directory, there
        // before it was named)
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("mode"); // before
        QTest::addColumn<bool>("foreign"); // another user's
        QTest::addColumn<int>("expected"); // after; of a link's target

        QTest::newRow("missing directory made private") << "" << "missing" << 0 << false << 0700;
        QTest::newRow("readable directory narrowed") << "" << "dir" << 0755 << false << 0700;
        // The directory existed before it was chosen, so it belongs to the user and may be shared
        // on purpose. 02775 lets the group write and makes new files inherit it, and 0700 would
        // break that.
        QTest::newRow("a folder of the user's named as settings directory keeps its mode") << "" << "named" << 02775 << false << 02775;
        QTest::newRow("settings file") << "Tallowmere.cfg" << "file" << 0644 << false << 0600;
        QTest::newRow("log folder") << "log" << "dir" << 0755 << false << 0700;
        QTest::newRow("log file in it") << "log/brannoch.log.0" << "file" << 0664 << false << 0600;
        QTest::newRow("an executable of the program's keeps its owner's bits") << "log/tool" << "file" << 0755 << false << 0700;
        QTest::newRow("exclude list") << "sync-exclude.lst" << "file" << 0644 << false << 0600;
        QTest::newRow("honey-file list") << "sync-h-exclude.lst" << "file" << 0664 << false << 0600;
        QTest::newRow("cookie store") << "cookies3.db" << "file" << 0644 << false << 0600;
        QTest::newRow("a group-shared folder of the user's is left alone") << "shared" << "dir" << 02775 << false << 02775;
        QTest::newRow("a web folder's page is left alone") << "www/index.html" << "file" << 0644 << false << 0644;
        QTest::newRow("a file named like the settings in another letter case is left alone") << "tallowmere.cfg" << "file" << 0644 << false << 0644;
        // chmod() follows links, so narrowing the link by its path would change a file outside the
        // settings directory.
        QTest::newRow("a link's target is left alone") << "Tallowmere.cfg" << "link" << 0644 << false << 0644;
        QTest::newRow("another user's file is left alone") << "sync-exclude.lst" << "file" << 0644 << true << 0644;
    }

    void testProtectConfigDir()
    {
        QFETCH(QString, entry);
        QFETCH(QString, kind);
        QFETCH(int, mode);
        QFETCH(bool, foreign);
        QFETCH(int, expected);

        // A directory of its own for each row, so that the mode changes do not reach the one the
        // other tests use.
        QTemporaryDir base;
        const QString dir = base.filePath(QStringLiteral("conf"));
        // Created before setConfDir() and so not by it. This order is what sets "named" apart from
        // the other kinds, where setConfDir() makes the directory.
        if (kind == QLatin1String("named"))
            QVERIFY(QDir().mkpath(dir));
        QVERIFY(ConfigFile::setConfDir(dir));
        const QString path = entry.isEmpty() ? dir : dir + QLatin1Char('/') + entry;
        // The path whose mode is compared at the end. It is the entry itself except for a link,
        // where it is the target.
        QString checked = path;
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        if (kind == QLatin1String("missing")) {
            // Removes the directory that setConfDir() has just made, so that protectConfigDir()
            // has to create it again.
            QVERIFY(QDir().rmdir(dir));
        } else if (kind == QLatin1String("dir") || kind == QLatin1String("named")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("link")) {
            checked = base.filePath(QStringLiteral("outside"));
            QVERIFY(Test::writeFile(checked, "x"));
            QVERIFY(QFile::link(checked, path));
        } else {
            QVERIFY(Test::writeFile(path, "x"));
        }
        if (kind != QLatin1String("missing"))
            QVERIFY(::chmod(QFile::encodeName(checked).constData(), mode_t(mode)) == 0);
        if (foreign && ::chown(QFile::encodeName(path).constData(), 4242, 4242) != 0)
            QSKIP("only root can make a file another user's");

        const bool protectedDir = ConfigFile().protectConfigDir();
        // Put back before the checks, since a failing check returns from the function at once and
        // would leave later tests in a directory that is about to be deleted.
        QVERIFY(ConfigFile::setConfDir(_confDir));
        QVERIFY(protectedDir);
        // Whatever happens to the entry, the directory around it must end up private, unless it
        // was the user's before it was named.
        QCOMPARE(Test::modeOf(dir), kind == QLatin1String("named") ? expected : 0700);
        QCOMPARE(Test::modeOf(checked), expected);
    }

    // Runs last: it moves the settings directory.
    void testSettingsWithGroupKeepsTheFirstPath()
    {
        auto first = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        first->setValue(QStringLiteral("x"), 1);
        // Written out now, so that the value is in the file when the second object looks for it.
        first->sync();
        QCOMPARE(first->fileName(), userFile());
        QCOMPARE(first->group(), QStringLiteral("Accounts"));
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("later"))));
        auto second = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        // The directory has moved, but this function still uses the file it used the first time.
        // Finding the stored 1 below confirms that it is the same file and not an empty one of the
        // same name.
        QCOMPARE(second->fileName(), userFile());
        QCOMPARE(second->value(QStringLiteral("x")).toInt(), 1);
    }
};

// The geometry and header tests create widgets, so this one needs a full QApplication.
QTEST_MAIN(TestConfigFile)
#include "testconfigfile.moc"
