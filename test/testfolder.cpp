/*
 * Tests a sync folder from the outside and from within: many tests call its slots and set its
 * private state in place of the engine, while others start real runs and wait for syncFinished.
 * What happened is read from the sync result, the journal's lists, the manager's queue and the
 * signals of the logger and the progress dispatcher. Server and accounts last for all tests,
 * whereas the settings are cleared and the folder manager is built anew before each one. Folder
 * pointers therefore end with their test at the latest. The clock is moved by hand and not set
 * back, so tests compare distances in time and not absolute values.
 */
#include "accountmanager.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "foldertest.h"
#include "folderwatcher.h"
#include "logger.h"
#include "syncrunfilelog.h"
#include "testhelpers.h"
#include "theme.h"
#include "wiretest.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace KZM;
using namespace KZM::Test;
using namespace std::chrono_literals;

// One sync folder: its stored definition, the state and options of its runs, its reactions to the engine's
// reports and to changes on disk, and the wiping of its journal. Real journal, real local folders, and the
// development server behind the account.
class TestFolder : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    DevServer _server;
    // Both states come from AccountManager::addAccount() in initTestCase and are not deleted here.
    // The second belongs to another user of the same server and serves the tests in which two
    // accounts share a path.
    AccountState *_state = nullptr;
    AccountState *_otherState = nullptr;
    // Declared before the manager, which is given a clock function made from it. Members are
    // destroyed in reverse order, so the manager goes first.
    ManualClock _clock;
    std::unique_ptr<FolderMan> _man;
    // Counts on through the whole program, so no two tests are given the same directory and
    // leftovers of one cannot reach another.
    int _dirCount = 0;

    // A new local directory for a folder.
    QString freshDir(bool create = true)
    {
        // The trailing slash is part of the result, as in "f1/" for the first call. With create
        // false the name is used up but nothing is made on disk.
        const QString dir = _env.path(QStringLiteral("f%1/").arg(++_dirCount));
        if (create)
            QDir().mkpath(dir);
        return dir;
    }

    // Adds a folder through the manager, for the first account unless another is given. The
    // definition names no journal path. The manager keeps the folder, so the pointer holds until
    // the folder is removed or cleanup() resets the manager.
    Folder *addFolder(const QString &alias, const QString &localPath, AccountState *state = nullptr,
        const QString &target = QStringLiteral("/"))
    {
        FolderDefinition def;
        def.alias = alias;
        def.localPath = localPath;
        def.targetPath = target;
        return _man->addFolder(state ? state : _state, def);
    }

    // Gives the caller an object of its own, with its own position in the groups. Tests ask for a
    // new one after a save instead of reading on with the old.
    static std::unique_ptr<QSettings> accountSettings(AccountState *state)
    {
        return state->settings();
    }

    // Builds the report of one finished file as the engine would send it, with just the fields
    // that the folder's reactions are tested on.
    static SyncFileItemPtr item(const QString &file, trelk_instructions_e instruction, SyncFileItem::Status status,
        SyncFileItem::Direction dir = SyncFileItem::Up)
    {
        auto i = SyncFileItemPtr::create();
        i->file = file;
        i->instruction = instruction;
        i->status = status;
        i->direction = dir;
        return i;
    }

    // Turns the folder's ordered set into the type the expectations and data columns are written
    // in.
    static QSet<QByteArray> asSet(const std::set<QByteArray> &s) { return QSet<QByteArray>(s.begin(), s.end()); }

    // Waits for the folder's run to end (its delayed syncFinished).
    static bool waitForRun(Folder *f)
    {
        // The spy sees only what comes after it is made. Call this right after startSync(): the
        // signal is sent with a delay, so it cannot have passed before the event loop runs.
        QSignalSpy finished(f, &Folder::syncFinished);
        return finished.wait(30000);
    }

    // Clicks the button labelled @p text of @p f's open question, or closes it without a choice when empty.
    static bool answer(Folder *f, const QString &text)
    {
        QMessageBox *box = f->_question;
        // A modal box is turned down as well, since the questions must not hold up the other
        // windows. False therefore means that there is no usable question or that no button has
        // this text.
        if (!box || !box->isVisible() || box->isModal())
            return false;
        if (text.isEmpty()) {
            // A result code that belongs to no button, as when the window is closed without a
            // choice.
            box->done(-1);
            return true;
        }
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == text) {
                b->click();
                return true;
            }
        }
        return false;
    }

    // The journal record of a.txt, as a synced folder has it.
    static bool recordAFile(Folder *f)
    {
        // One record is enough for the tests to tell a journal that was kept from one that was
        // forgotten.
        SyncJournalFileRecord rec;
        rec.path = "a.txt";
        rec.type = ItemTypeFile;
        rec.etag = "e";
        return f->_journal.setFileRecord(rec);
    }

    // What @p f answers to the remove-all question of a run; true when that run goes on.
    static bool removeAllGoesOn(Folder *f, SyncFileItem::Direction direction, int up, int down)
    {
        // Starts as false, so a slot that leaves the flag alone lets the run go on. The slot is
        // called directly and no engine is involved.
        bool cancel = false;
        f->slotAboutToRemoveAllFiles(direction, &cancel, up, down);
        return !cancel;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        // The second user has to exist on the server before an account can connect with that name.
        QVERIFY(_server.addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        _state = AccountManager::instance()->addAccount(folderAccount(_server));
        QVERIFY(connectAccount(_state));

        AccountPtr bob = folderAccount(_server, QStringLiteral("bob"), QStringLiteral("pw"));
        _otherState = AccountManager::instance()->addAccount(bob);
        QVERIFY(connectAccount(_otherState));
    }

    void init()
    {
        // Comes before the new manager, so that definitions saved by the previous test are gone
        // when it starts.
        _env.clearSettings();
        _man = std::make_unique<FolderMan>(nullptr, _clock.clock());
    }

    void cleanup()
    {
        // Takes the folders away with it, before the variables that shaped their options are
        // unset.
        _man.reset();
        // Environment variables belong to the process. Without this, the 5000000 set by one row of
        // testSyncOptions would still be there in the next.
        qunsetenv("KESTRUM_CHUNK_SIZE");
        qunsetenv("KESTRUM_MIN_CHUNK_SIZE");
        qunsetenv("KESTRUM_MAX_CHUNK_SIZE");
        qunsetenv("KESTRUM_TARGET_CHUNK_UPLOAD_DURATION");
    }

    // ---- the definition and its settings ----

    void testAliasEscaping_data()
    {
        // The alias serves as the name of a settings group, where a slash would open a subgroup
        // and other characters may be trouble as well; each one is replaced by a token. The second
        // row runs through all twelve.
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("group");
        QTest::newRow("slash colon star") << "a/b:c*" << "a__SLASH__b__COLON__c__STAR__";
        QTest::newRow("every character")
            << "/\\?%*:|\"<>[]"
            << "__SLASH____BSLASH____QMARK____PERCENT____STAR____COLON____PIPE____QUOTE____LESS_THAN____GREATER_THAN__"
               "__PAR_OPEN____PAR_CLOSE__";
        QTest::newRow("plain") << "Documents" << "Documents";
    }

    void testAliasEscaping()
    {
        QFETCH(QString, alias);
        QFETCH(QString, group);
        QCOMPARE(FolderMan::escapeAlias(alias), group);
        QCOMPARE(FolderMan::unescapeAlias(group), alias);

        // Through the settings file and back.
        FolderDefinition def;
        def.alias = alias;
        def.localPath = QStringLiteral("/l/");
        auto settings = accountSettings(_state);
        settings->beginGroup(QStringLiteral("Folders"));
        FolderDefinition::save(*settings, def);
        // Exactly one group, with the escaped name. If the slash of "a/b:c*" had been left in, the
        // group found here would be "a", with another one inside it.
        QCOMPARE(settings->childGroups(), QStringList { group });
        FolderDefinition loaded;
        QVERIFY(FolderDefinition::load(*settings, group, &loaded));
        QCOMPARE(loaded.alias, alias);
    }

    void testTokenInAliasLoadsAsItsCharacter()
    {
        // Unescaping cannot tell a token that the user typed from one that escaping made, so this
        // text comes back with a star.
        QCOMPARE(FolderMan::unescapeAlias(QStringLiteral("x__STAR__y")), QStringLiteral("x*y"));
    }

    void testPrepareTargetPath_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        // The form kept is a leading slash and no trailing one, with "/" standing for the root.
        // The empty path becomes the root as well.
        QTest::newRow("empty") << "" << "/";
        QTest::newRow("root") << "/" << "/";
        QTest::newRow("trailing") << "docs/" << "/docs";
        QTest::newRow("clean") << "/docs" << "/docs";
        // One slash is cut from the end, not all of them: "/docs//" becomes "/docs/".
        QTest::newRow("one slash only") << "/docs//" << "/docs/";
    }

    void testPrepareTargetPath()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(FolderDefinition::prepareTargetPath(in), out);
    }

    void testPrepareLocalPath_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        // Local paths go the other way and end in a slash, so that a file name can be appended
        // directly. A slash that is already there is not doubled.
        QTest::newRow("without slash") << "/Users/u/Sync" << "/Users/u/Sync/";
        QTest::newRow("with slash") << "/Users/u/Sync/" << "/Users/u/Sync/";
    }

    void testPrepareLocalPath()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(FolderDefinition::prepareLocalPath(in), out);
    }

    void testJournalPaths()
    {
        FolderDefinition def;
        def.localPath = QStringLiteral("/home/u/Sync/");
        // A relative journal path is taken from the local folder, so the definition stays valid
        // wherever that folder lies. An absolute one is used as it stands.
        def.journalPath = QStringLiteral("journal.db");
        QCOMPARE(def.absoluteJournalPath(), QStringLiteral("/home/u/Sync/journal.db"));
        def.journalPath = QStringLiteral("/var/j.db");
        QCOMPARE(def.absoluteJournalPath(), QStringLiteral("/var/j.db"));

        def.targetPath = QStringLiteral("/Photos");
        const AccountPtr account = _state->account();
        // The default name is made from the account's address, the remote path and the user name,
        // so the target path has to be set before it is asked for.
        QCOMPARE(def.defaultJournalPath(account),
            SyncJournalDb::makeDbName(account->url(), QStringLiteral("/Photos"), _server.user()));
        QVERIFY(!def.defaultJournalPath(account).startsWith(QLatin1Char('.')));
    }

    void testStoredDefaults()
    {
        // A definition made in code keeps hidden files; one stored without the key ignores them.
        QVERIFY(!FolderDefinition().ignoreHiddenFiles);
        auto settings = accountSettings(_state);
        settings->beginGroup(QStringLiteral("Folders"));
        // Just one key is stored. What the loaded definition holds beyond the path and the alias
        // taken from the group's name is therefore a default.
        settings->setValue(QStringLiteral("bare/localPath"), QStringLiteral("/l"));
        FolderDefinition def;
        QVERIFY(FolderDefinition::load(*settings, QStringLiteral("bare"), &def));
        QCOMPARE(def.alias, QStringLiteral("bare"));
        // Loading also brings the path into its normal form: the stored "/l" becomes "/l/".
        QCOMPARE(def.localPath, QStringLiteral("/l/"));
        QCOMPARE(def.targetPath, QStringLiteral("/"));
        // No journal path is invented while loading; the field stays empty for whoever uses the
        // definition.
        QVERIFY(def.journalPath.isEmpty());
        QVERIFY(!def.paused);
        QVERIFY(def.ignoreHiddenFiles);
        QVERIFY(def.navigationPaneClsid.isNull());
    }

    void testSaveKeysAndNullIdentifier()
    {
        FolderDefinition def;
        def.alias = QStringLiteral("a");
        def.localPath = QStringLiteral("/l/");
        def.journalPath = QStringLiteral("j.db");
        def.targetPath = QStringLiteral("/t");
        def.paused = true;
        def.navigationPaneClsid = QUuid::createUuid();
        auto settings = accountSettings(_state);
        settings->beginGroup(QStringLiteral("Folders"));
        FolderDefinition::save(*settings, def);
        settings->beginGroup(QStringLiteral("a"));
        // The alias is not among the six keys, because it is the group's name. A key added to or
        // dropped from save() changes this number.
        QCOMPARE(settings->childKeys().size(), 6);
        QCOMPARE(settings->value(QStringLiteral("navigationPaneClsid")).toUuid(), def.navigationPaneClsid);
        // Back to "Folders", since load() and save() open the alias's group themselves.
        settings->endGroup();

        FolderDefinition loaded;
        // Every stored value has to survive the way through the settings, the identifier included.
        FolderDefinition::load(*settings, QStringLiteral("a"), &loaded);
        QCOMPARE(loaded.journalPath, def.journalPath);
        QCOMPARE(loaded.targetPath, def.targetPath);
        QVERIFY(loaded.paused);
        QCOMPARE(loaded.navigationPaneClsid, def.navigationPaneClsid);

        // Saving a null identifier over a real one has to remove the old key. If it were merely
        // skipped, the next load would bring the old identifier back.
        def.navigationPaneClsid = QUuid();
        FolderDefinition::save(*settings, def);
        QVERIFY(!settings->contains(QStringLiteral("a/navigationPaneClsid")));
    }

    void testSettingsGroupFollowsSharedPaths()
    {
        const QString dir = freshDir();
        // Two accounts sync the same local directory. The order of the two calls matters, since
        // the first folder on a path is the one that gets the flag.
        Folder *mine = addFolder(QStringLiteral("mine"), dir);
        Folder *bobs = addFolder(QStringLiteral("bobs"), dir, _otherState);
        QVERIFY(mine && bobs);

        // The first folder of the path is flagged; the second, sharing it, goes to "Multifolders".
        auto alice = accountSettings(_state);
        auto bob = accountSettings(_otherState);
        QVERIFY(alice->contains(QStringLiteral("Folders/mine/localPath")));
        QVERIFY(bob->contains(QStringLiteral("Multifolders/bobs/localPath")));
        QVERIFY(!bob->contains(QStringLiteral("Folders/bobs/localPath")));

        // Alone on the path again, it moves to "Folders" at its next save, whatever its flag.
        _man->removeFolder(mine);
        // The move takes place during the save, which writes the new group and takes the old one
        // away; the two checks below cover both halves.
        bobs->saveToSettings();
        bob = accountSettings(_otherState);
        QVERIFY(bob->contains(QStringLiteral("Folders/bobs/localPath")));
        QVERIFY(!bob->contains(QStringLiteral("Multifolders/bobs/localPath")));
        // Removing a folder through the manager also deletes its stored definition.
        QVERIFY(!accountSettings(_state)->contains(QStringLiteral("Folders/mine/localPath")));
    }

    // ---- the folder object ----

    void testLocalPathCheck_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error"); // %1: the configured path
        // An empty error means that the path is accepted. The other rows give the message, with
        // the configured path to be filled in.
        QTest::newRow("directory") << "dir" << "";
        QTest::newRow("missing") << "missing" << "Local folder %1 does not exist.";
        QTest::newRow("a file") << "file" << "%1 should be a folder but is not.";
        QTest::newRow("dangling link") << "dangling" << "%1 should be a folder but is not.";
        QTest::newRow("link to a directory") << "link" << "";
    }

    void testLocalPathCheck()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error);

        // Only a name so far; each kind of path is put there below, or nothing at all for
        // "missing".
        const QString base = freshDir(false);
        QString target = base;
        QString configured = base;
        if (kind == QLatin1String("dir")) {
            QDir().mkpath(base);
        } else if (kind == QLatin1String("file")) {
            // The final slash has to go, because a path that ends in one cannot name a plain file.
            QVERIFY(Test::writeFile(base.chopped(1), "x"));
        } else if (kind == QLatin1String("dangling") || kind == QLatin1String("link")) {
            // Uses the number that freshDir() has just given out, so the link and its target
            // belong together. For the dangling link the target is not created.
            target = _env.path(QStringLiteral("target%1/").arg(_dirCount));
            if (kind == QLatin1String("link"))
                QDir().mkpath(target);
            QVERIFY(QFile::link(target.chopped(1), base.chopped(1)));
        }

        FolderDefinition def;
        def.alias = kind;
        def.localPath = configured;
        def.targetPath = QStringLiteral("/");
        // Built without a manager, so the status seen below is the one that the constructor's own
        // check has set.
        Folder folder(def, _state, nullptr, _clock.clock());
        if (error.isEmpty()) {
            QCOMPARE(folder.syncResult().status(), SyncResult::NotYetStarted);
            // A link is followed: the folder works with the real directory behind it.
            // canonicalFilePath() drops the final slash, which is why one is added here.
            QCOMPARE(folder.path(), QFileInfo(target).canonicalFilePath() + QLatin1Char('/'));
        } else {
            QCOMPARE(folder.syncResult().status(), SyncResult::SetupError);
            // The message names the path as the user configured it and not the target of a link.
            QCOMPARE(folder.syncResult().errorStrings(), QStringList { error.arg(configured) });
        }
        // Nothing can be resolved in these two cases, and canonicalFilePath() would be empty. The
        // folder then keeps the configured path instead of losing it.
        if (kind == QLatin1String("dangling") || kind == QLatin1String("missing"))
            QCOMPARE(folder.path(), configured);
        QVERIFY(folder.path().endsWith(QLatin1Char('/')));
    }

    void testUnreadableLocalPath()
    {
        // Permission bits do not stop root, so the directory would be readable in spite of its
        // mode.
        if (::geteuid() == 0)
            QSKIP("root reads every directory");
        const QString dir = freshDir();
        // Takes away the owner's rights too. They are given back at the end, since a locked
        // directory would get in the way when the temporary directory is removed.
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0) == 0);
        FolderDefinition def;
        def.alias = QStringLiteral("locked");
        def.localPath = dir;
        Folder folder(def, _state, nullptr, _clock.clock());
        QCOMPARE(folder.syncResult().errorStrings(), QStringList { QStringLiteral("%1 is not readable.").arg(dir) });
        ::chmod(QFile::encodeName(dir).constData(), 0755);
    }

    void testDisplayPaths()
    {
        const QString home = QDir::homePath();
        QVERIFY(QDir().mkpath(home + QLatin1String("/Sync")));
        FolderDefinition def;
        def.alias = QStringLiteral("d");
        def.localPath = home + QLatin1String("/Sync/");
        def.targetPath = QStringLiteral("/Photos/2024");
        Folder folder(def, _state, nullptr, _clock.clock());
        // Below the home directory the path is shown without the home part and without slashes at
        // its ends, so "<home>/Sync/" reads "Sync".
        QCOMPARE(folder.shortGuiLocalPath(), QStringLiteral("Sync"));
        QCOMPARE(folder.shortGuiRemotePathOrAppName(), QStringLiteral("Photos/2024"));
        QVERIFY(folder.remoteUrl().toString().startsWith(_state->account()->davUrl().toString()));
        // The remote address is the account's WebDAV address with the target path behind it; this
        // and the line before check the two ends.
        QVERIFY(folder.remoteUrl().toString().endsWith(QLatin1String("/Photos/2024")));
        QCOMPARE(folder.cleanPath(), home + QLatin1String("/Sync"));

        def.targetPath = QStringLiteral("/");
        Folder root(def, _state, nullptr, _clock.clock());
        // The root would leave nothing to show once its slash is cut off, so the application's
        // name stands in for it.
        QCOMPARE(root.shortGuiRemotePathOrAppName(), Theme::instance()->appNameGUI());
    }

    void testSyncOptions_data()
    {
        QTest::addColumn<QStringList>("env"); // NAME=value
        QTest::addColumn<qint64>("initial");
        QTest::addColumn<qint64>("min");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<qint64>("duration");

        // The first row sets no variable and gives the values to compare the others with; each
        // further row differs from it just where its variables say so.
        QTest::newRow("configuration") << QStringList() << qint64(10000000) << qint64(1000000) << qint64(100000000)
                                       << qint64(60000);
        QTest::newRow("environment") << QStringList { "KESTRUM_CHUNK_SIZE=5000000", "KESTRUM_MIN_CHUNK_SIZE=100",
            "KESTRUM_MAX_CHUNK_SIZE=9000000", "KESTRUM_TARGET_CHUNK_UPLOAD_DURATION=30" }
                                     << qint64(5000000) << qint64(100) << qint64(9000000) << qint64(30);
        // The limits give way to the initial size and not the other way round: a minimum of
        // 20000000 over an initial 10000000 is lowered to 10000000.
        QTest::newRow("minimum lowered to the initial size") << QStringList { "KESTRUM_MIN_CHUNK_SIZE=20000000" }
                                                             << qint64(10000000) << qint64(10000000)
                                                             << qint64(100000000) << qint64(60000);
        // The same on the upper side: a maximum of 5 lies below the initial 10000000 and is raised
        // to it.
        QTest::newRow("maximum raised to the initial size") << QStringList { "KESTRUM_MAX_CHUNK_SIZE=5" }
                                                            << qint64(10000000) << qint64(1000000)
                                                            << qint64(10000000) << qint64(60000);
        // A variable that is set but holds no number is not ignored: "soon" is read as 0. An empty
        // one counts as not set, as the next row shows.
        QTest::newRow("unparsable is 0") << QStringList { "KESTRUM_TARGET_CHUNK_UPLOAD_DURATION=soon" }
                                         << qint64(10000000) << qint64(1000000) << qint64(100000000) << qint64(0);
        QTest::newRow("empty is unset") << QStringList { "KESTRUM_CHUNK_SIZE=" } << qint64(10000000)
                                        << qint64(1000000) << qint64(100000000) << qint64(60000);
    }

    void testSyncOptions()
    {
        QFETCH(QStringList, env);
        QFETCH(qint64, initial);
        QFETCH(qint64, min);
        QFETCH(qint64, max);
        QFETCH(qint64, duration);
        for (const QString &e : env) {
            // Splits at the first equals sign. "KESTRUM_CHUNK_SIZE=" therefore gives an empty
            // value, which the last row needs.
            const int eq = e.indexOf(QLatin1Char('='));
            qputenv(e.left(eq).toLatin1().constData(), e.mid(eq + 1).toUtf8());
        }
        Folder *f = addFolder(QStringLiteral("opts"), freshDir());
        // Reads the configuration and the variables at the time of the call, so the environment
        // has to be complete by now.
        f->setSyncOptions();
        const SyncOptions o = f->syncEngine().syncOptions();
        QCOMPARE(o.initialChunkSize, initial);
        QCOMPARE(o.minChunkSize, min);
        QCOMPARE(o.maxChunkSize, max);
        QCOMPARE(o.targetChunkUploadDuration, duration);
        // Megabytes are counted in thousands: 500 MB are 500000000 bytes.
        QCOMPARE(o.newBigFolderSizeLimit, qint64(500) * 1000 * 1000);
        QVERIFY(o.parallelNetworkJobs);
    }

    void testBigFolderLimitOff()
    {
        ConfigFile().setNewBigFolderSizeLimit(false, 50);
        Folder *f = addFolder(QStringLiteral("opts"), freshDir());
        f->setSyncOptions();
        // With the limit switched off the engine gets -1 and not the stored 50, and not 0, which
        // would read as a limit of no size at all.
        QCOMPARE(f->syncEngine().syncOptions().newBigFolderSizeLimit, qint64(-1));
    }

    void testNetworkLimits_data()
    {
        QTest::addColumn<int>("use");
        QTest::addColumn<int>("kbytes");
        QTest::addColumn<int>("expected");
        QTest::newRow("none") << 0 << 50 << 0;
        // The setting is in kilobytes of 1000 bytes and the result in bytes: 50 becomes 50000. A
        // limit that is not used gives 0, although the 50 is still stored.
        QTest::newRow("fixed") << 1 << 50 << 50000;
        // The automatic setting is told apart by its sign: the result is negative and no rate in
        // bytes.
        QTest::newRow("automatic") << -1 << 50 << -75;
    }

    void testNetworkLimits()
    {
        QFETCH(int, use);
        QFETCH(int, kbytes);
        QFETCH(int, expected);
        ConfigFile cfg;
        cfg.setUseUploadLimit(use);
        cfg.setUploadLimit(kbytes);
        cfg.setUseDownloadLimit(use);
        cfg.setDownloadLimit(kbytes);
        // Upload and download are set alike, so both halves of the pair must follow the same rule.
        QCOMPARE(Folder::configuredNetworkLimits(), qMakePair(expected, expected));
    }

    void testPauseAndResume()
    {
        Folder *f = addFolder(QStringLiteral("p"), freshDir());
        QSignalSpy paused(f, &Folder::syncPausedChanged);
        QSignalSpy canSync(f, &Folder::canSyncChanged);
        QVERIFY(f->canSync());
        // Pausing sets the status, reports that syncing is no longer possible and saves the
        // definition, all within the call, so a restart right afterwards would find the folder
        // paused.
        f->setSyncPaused(true);
        QCOMPARE(paused.count(), 1);
        QCOMPARE(canSync.count(), 1);
        QCOMPARE(f->syncResult().status(), SyncResult::Paused);
        QVERIFY(!f->canSync());
        QVERIFY(accountSettings(_state)->value(QStringLiteral("Folders/p/paused")).toBool());
        // Setting the state it already has changes nothing and sends no signal, hence the count of
        // 1 again.
        f->setSyncPaused(true);
        QCOMPARE(paused.count(), 1);
        f->setSyncPaused(false);
        // Resuming does not bring back the result of an earlier run; the folder stands as if it
        // had not run yet.
        QCOMPARE(f->syncResult().status(), SyncResult::NotYetStarted);
        QCOMPARE(paused.count(), 2);
    }

    // ---- the end of a run ----

    void testFinalStatus_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("status");
        // Not a number of failures but whether the run adds to the row of failed ones: 0 sets the
        // count back, anything else raises it.
        QTest::addColumn<int>("failures");
        QTest::newRow("clean") << "" << true << int(SyncResult::Success) << 0;
        QTest::newRow("error text") << "error" << true << int(SyncResult::Error) << 1;
        QTest::newRow("core unavailable") << "core" << true << int(SyncResult::Error) << 1;
        QTest::newRow("files not synced") << "unsynced" << true << int(SyncResult::Problem) << 0;
        // A pause in the middle of a run counts as a failed run, so that what it left undone is
        // not taken for done.
        QTest::newRow("paused during the run") << "paused" << true << int(SyncResult::Paused) << 1;
        // The status follows the errors that were collected and not the engine's flag: with no
        // error text it is Success. What the flag still decides is the white list, checked in the
        // test.
        QTest::newRow("engine failed without a text") << "" << false << int(SyncResult::Success) << 0;
    }

    void testFinalStatus()
    {
        QFETCH(QString, situation);
        QFETCH(bool, success);
        QFETCH(int, status);
        QFETCH(int, failures);

        Folder *f = addFolder(QStringLiteral("s"), freshDir());
        // Three failures beforehand, so that the count shows both outcomes: 4 after another
        // failure, 0 after a good run.
        f->_consecutiveFailingSyncs = 3;
        // The white list holds choices that a run still has to carry out. It is there to show
        // whether the end of the run forgets them.
        f->_journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("chosen/") });
        // Brings the folder into the state that a run would have left behind, by calling the slots
        // the engine would call. The pause is written straight into the definition, without the
        // effects of setSyncPaused().
        if (situation == QLatin1String("error"))
            f->slotSyncError(QStringLiteral("boom"));
        else if (situation == QLatin1String("core"))
            f->slotTrelkUnavailable();
        else if (situation == QLatin1String("unsynced"))
            f->slotItemCompleted(item(QStringLiteral("x"), TRELK_INSTRUCTION_IGNORE, SyncFileItem::FileIgnored));
        else if (situation == QLatin1String("paused"))
            f->_definition.paused = true;

        QSignalSpy finished(f, &Folder::syncFinished);
        f->slotSyncFinished(success);
        QCOMPARE(int(f->syncResult().status()), status);
        QCOMPARE(f->consecutiveFailingSyncs(), failures ? 4 : 0);
        bool ok = false;
        const QStringList white = f->_journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
        // The list is emptied only when the status is Success and the engine reported success too.
        // In the last row the status alone is good, and the list has to stay.
        QCOMPARE(white.isEmpty(), status == SyncResult::Success && success);
        // The manager hears of it a moment later, even when the folder was queued again meanwhile.
        f->prepareToSync();
        QCOMPARE(finished.count(), 0);
        QVERIFY(finished.wait());
        // The signal carries the result of the run that ended, not the state that prepareToSync()
        // has set since.
        QCOMPARE(int(finished.first().first().value<SyncResult>().status()), status);
    }

    void testRunTimesAreMeasuredOnTheClock()
    {
        Folder *f = addFolder(QStringLiteral("t"), freshDir());
        // Stands in for a start: the duration is the time from this point to slotSyncFinished(),
        // here the 10 seconds that the clock is moved on.
        f->_timeSinceLastSyncStart = _clock.now;
        _clock.advance(10s);
        f->slotSyncFinished(true);
        QCOMPARE(f->msecLastSyncDuration(), 10000ms);
        // Counted from the end of the run, so it is 0 right after it and grows with the clock. Had
        // it been counted from the start, it would be 10000 ms already.
        QCOMPARE(f->msecSinceLastSync(), 0ms);
        _clock.advance(2s);
        QCOMPARE(f->msecSinceLastSync(), 2000ms);
    }

    void testLocalDiscoveryStyle()
    {
        // A real run each time: the style and the paths the engine is given, and what the folder keeps.
        Folder *f = addFolder(QStringLiteral("style"), freshDir());
        QVERIFY(f->folderWatcher());
        // A static value that applies to all folders. It is reset at the end of the test;
        // otherwise later tests would run with the last interval set here.
        Folder::s_fullLocalDiscoveryInterval = 3600000ms;

        f->startSync();
        QVERIFY(f->syncEngine().shouldDiscoverLocally("anything")); // never a whole run yet: style 0
        // This first whole run also sets the time from which the interval counts, so the next run
        // may rely on the reported paths.
        QVERIFY(waitForRun(f));
        QCOMPARE(f->syncEngine().previousDiscoveryStyle(), FilesystemOnly);

        f->_localDiscoveryPaths = { "a/b.txt" };
        f->startSync();
        // "a" must be read because it is on the way to "a/b.txt". Nothing was reported below "c",
        // so it is taken from the journal.
        QVERIFY(f->syncEngine().shouldDiscoverLocally("a"));
        QVERIFY(!f->syncEngine().shouldDiscoverLocally("c"));
        // The start hands the paths over: they leave the set that gathers reports and wait in the
        // other one until the run has ended. Reports that come in meanwhile are thus kept apart
        // from those the run covers.
        QVERIFY(f->_localDiscoveryPaths.empty());
        QCOMPARE(asSet(f->_previousLocalDiscoveryPaths), QSet<QByteArray> { "a/b.txt" });
        QVERIFY(waitForRun(f));
        QCOMPARE(f->syncEngine().previousDiscoveryStyle(), DatabaseAndFilesystem);
        // The run went well, so the paths it was handed are settled and can be forgotten.
        QVERIFY(f->_previousLocalDiscoveryPaths.empty());

        // An hour later the whole tree is read again.
        _clock.advance(3600001ms);
        f->startSync();
        QVERIFY(f->syncEngine().shouldDiscoverLocally("c"));
        QVERIFY(waitForRun(f));

        // A negative interval never forces it; 0 always does.
        Folder::s_fullLocalDiscoveryInterval = -1ms;
        _clock.advance(100 * 3600000ms);
        // The last whole read is now 100 hours old on the folder's clock, and still the run stays
        // with the reported paths.
        f->startSync();
        QVERIFY(!f->syncEngine().shouldDiscoverLocally("c"));
        QVERIFY(waitForRun(f));
        Folder::s_fullLocalDiscoveryInterval = 0ms;
        // A single millisecond is enough, so that some time has passed since the last whole read.
        _clock.advance(1ms);
        f->startSync();
        QVERIFY(f->syncEngine().shouldDiscoverLocally("c"));
        QVERIFY(waitForRun(f));
        Folder::s_fullLocalDiscoveryInterval.reset();
    }

    void testFailedRunKeepsItsPaths()
    {
        Folder *f = addFolder(QStringLiteral("keep"), freshDir());
        // The state in the middle of a run: one path handed to the engine, another reported while
        // it was working.
        f->_previousLocalDiscoveryPaths = { "handed/over" };
        f->_localDiscoveryPaths = { "since" };
        f->slotSyncError(QStringLiteral("boom"));
        f->slotSyncFinished(false);
        // The two sets are joined. If the handed paths were dropped after a failure, the change
        // behind them would not be looked at until the next whole read.
        QCOMPARE(asSet(f->_localDiscoveryPaths), (QSet<QByteArray> { "handed/over", "since" }));

        // A good run with status Problem forgets them.
        Folder *g = addFolder(QStringLiteral("problem"), freshDir());
        g->_previousLocalDiscoveryPaths = { "handed/over" };
        g->slotItemCompleted(item(QStringLiteral("x"), TRELK_INSTRUCTION_IGNORE, SyncFileItem::FileIgnored));
        g->slotSyncFinished(true);
        QCOMPARE(g->syncResult().status(), SyncResult::Problem);
        QVERIFY(g->_localDiscoveryPaths.empty());
        // Files left out are a Problem in the status but no failed run.
        QCOMPARE(g->consecutiveFailingSyncs(), 0);
    }

    void testUnreadableExcludeListFailsTheRun()
    {
        Folder *f = addFolder(QStringLiteral("noexcl"), freshDir());
        // The run cannot go without its exclude list, since files meant to stay out might then be
        // synced. The list is shared by all tests, so its content is saved here and put back at
        // the end.
        const QString list = ConfigFile().excludeFile(ConfigFile::ScopeUser);
        const QByteArray saved = Test::readFile(list);
        QVERIFY(QFile::remove(list));
        QVERIFY(QDir().mkdir(list)); // a list that cannot be read
        f->startSync();
        // The failure is reported the usual way, through syncFinished, so those who wait for the
        // run are not left hanging.
        QVERIFY(waitForRun(f));
        QCOMPARE(f->syncResult().status(), SyncResult::Error);
        QCOMPARE(f->syncResult().errorStrings(), QStringList { QStringLiteral("Could not read system exclude file") });
        QCOMPARE(f->consecutiveFailingSyncs(), 1);
        // The directory has to go first, because the file is written back under the same name.
        QVERIFY(QDir().rmdir(list));
        QVERIFY(Test::writeFile(list, saved));
    }

    void testSecondStartIsRefused()
    {
        Folder *f = addFolder(QStringLiteral("twice"), freshDir());
        f->startSync();
        // Makes sure that the first run is really under way when the second start comes.
        QTRY_VERIFY(f->isBusy());
        f->startSync(); // logged and ignored
        // The first run must come to its end undisturbed, and the folder must be free afterwards.
        QVERIFY(waitForRun(f));
        QVERIFY(!f->isBusy());
    }

    void testTerminatedBeforeTheRunBegins_data()
    {
        QTest::addColumn<bool>("pendingPolls");
        QTest::newRow("before the engine is told") << false;
        QTest::newRow("while the last run's polls are finished") << true;
    }

    // A folder removed, wiped or disconnected right after its run was started: the run ends without reading
    // or changing anything, and the next one runs as usual.
    void testTerminatedBeforeTheRunBegins()
    {
        QFETCH(bool, pendingPolls);
        // A remote directory for each row, "early0" and "early1", so that one row does not meet
        // the file of the other.
        const QString remote = QStringLiteral("early%1/remote.txt").arg(int(pendingPolls));
        QVERIFY(_server.writeUserFile(_server.user(), remote, "r"));
        // The first part of the remote path becomes the target, so "early0/remote.txt" gives
        // "/early0" and the file lies at the top of the folder.
        Folder *f = addFolder(QStringLiteral("early"), freshDir(), nullptr,
            QLatin1Char('/') + remote.section(QLatin1Char('/'), 0, 0));
        if (pendingPolls) {
            // An upload of the last run whose outcome the server has not told yet, slow to answer.
            QVERIFY(_server.addFault(QJsonObject { { "path", "/slowpoll/*" }, { "delay_ms", 3000 } }) >= 0);
            // A stored poll makes the next run ask for its outcome before it begins. With the
            // answer held back for 3 seconds, the run stays in that phase long enough to be
            // terminated there.
            f->journalDb().setPollInfo({ QStringLiteral("up.txt"), QStringLiteral("/slowpoll/up"), 1500000000 });
        }

        // Made before the start, so that an end that comes quickly is not missed.
        QSignalSpy finished(f, &Folder::syncFinished);
        f->startSync();
        // Waits until the engine is in its starting phase. In the other row the termination
        // follows startSync() directly, before the event loop has run at all.
        if (pendingPolls)
            QTRY_VERIFY(f->syncEngine().isStarting());
        f->slotTerminateSync();
        QVERIFY(finished.wait(30000));
        QVERIFY(!f->isBusy());
        QVERIFY(!f->syncEngine().isStarting());
        // The server has a file that a complete run would have fetched. Its absence shows that the
        // run did not get that far.
        QVERIFY(!QFileInfo::exists(f->path() + QLatin1String("remote.txt")));

        QVERIFY(_server.clearFaults());
        // The termination must leave no mark: with the slow answer gone, the same folder starts
        // again and fetches the file.
        f->startSync();
        QVERIFY(waitForRun(f));
        QCOMPARE(Test::readFile(f->path() + QLatin1String("remote.txt")), QByteArray("r"));
    }

    // ---- reactions to the engine ----

    void testItemCompletion_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("renameTarget");
        QTest::addColumn<QSet<QByteArray>>("next"); // paths for the next run, "handed" was handed to this one
        // What is left of the paths handed to this run. A path that is struck off is not looked at
        // again, even when the run as a whole fails later.
        QTest::addColumn<QSet<QByteArray>>("handed");
        QTest::addColumn<bool>("counted");

        const QSet<QByteArray> handed { "f", "other" };
        // These two instructions mean that no file content was touched. They are passed over
        // entirely, even with an error status, so they neither change the paths nor count as an
        // activity.
        QTest::newRow("metadata only") << int(TRELK_INSTRUCTION_UPDATE_METADATA) << int(SyncFileItem::NormalError)
                                       << "" << QSet<QByteArray>() << handed << false;
        QTest::newRow("none") << int(TRELK_INSTRUCTION_NONE) << int(SyncFileItem::Success) << ""
                              << QSet<QByteArray>() << handed << false;
        // The file is settled, so it is struck from the handed paths; "other" is still open and
        // stays.
        QTest::newRow("success wipes") << int(TRELK_INSTRUCTION_SYNC) << int(SyncFileItem::Success) << ""
                                       << QSet<QByteArray>() << QSet<QByteArray> { "other" } << true;
        QTest::newRow("ignored wipes") << int(TRELK_INSTRUCTION_NEW) << int(SyncFileItem::FileIgnored) << ""
                                       << QSet<QByteArray>() << QSet<QByteArray> { "other" } << true;
        // After an error the file stays among the handed paths and is also noted for the next run,
        // which makes sure of it even when this run ends well.
        QTest::newRow("soft error looks again") << int(TRELK_INSTRUCTION_SYNC) << int(SyncFileItem::SoftError) << ""
                                                << QSet<QByteArray> { "f" } << handed << true;
        // After a failed move it is not known at which of the two places the file is now, so both
        // names are noted.
        QTest::newRow("failed move looks at both places")
            << int(TRELK_INSTRUCTION_RENAME) << int(SyncFileItem::NormalError) << "d/g"
            << QSet<QByteArray> { "f", "d/g" } << handed << true;
        // A conflict is struck off like a success and yet sends the next run back to both handed
        // paths.
        QTest::newRow("conflict looks at its folder and at what the run was handed again")
            << int(TRELK_INSTRUCTION_CONFLICT) << int(SyncFileItem::Conflict) << ""
            << QSet<QByteArray> { "f", "other" } << QSet<QByteArray> { "other" } << true;
        QTest::newRow("type change looks at its folder again")
            << int(TRELK_INSTRUCTION_TYPE_CHANGE) << int(SyncFileItem::Success) << ""
            << QSet<QByteArray> { "f" } << QSet<QByteArray> { "other" } << true;
    }

    void testItemCompletion()
    {
        QFETCH(int, instruction);
        QFETCH(int, status);
        QFETCH(QString, renameTarget);
        QFETCH(QSet<QByteArray>, next);
        QFETCH(QSet<QByteArray>, handed);
        QFETCH(bool, counted);

        Folder *f = addFolder(QStringLiteral("items"), freshDir());
        f->_previousLocalDiscoveryPaths = { "f", "other" };
        // The run log takes lines only between start() and finish(), and no real run opens it
        // here.
        f->_runLog->start(f->path());
        QSignalSpy dispatched(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted);

        SyncFileItemPtr i = item(QStringLiteral("f"), trelk_instructions_e(instruction), SyncFileItem::Status(status));
        i->renameTarget = renameTarget;
        f->slotItemCompleted(i);
        // Closes the log before it is read below.
        f->_runLog->finish();

        QCOMPARE(asSet(f->_localDiscoveryPaths), next);
        QCOMPARE(asSet(f->_previousLocalDiscoveryPaths), handed);
        // Whatever is passed on as an activity is also written to the run log, so the same flag
        // decides both checks.
        QCOMPARE(dispatched.count(), counted ? 1 : 0);
        int itemLines = 0;
        for (const QByteArray &line : Test::readFile(f->_runLog->fileName()).split('\n')) {
            // A moved file is logged as "f -> d/g", any other with just its name between the bars.
            // Either form counts as one line.
            if (line.contains("|f|") || line.contains("|f -> "))
                ++itemLines;
        }
        QCOMPARE(itemLines, counted ? 1 : 0);
    }

    void testNewBigFolder()
    {
        Folder *f = addFolder(QStringLiteral("big"), freshDir());
        QSignalSpy discovered(f, &Folder::newBigFolderDiscovered);
        QSignalSpy posted(Logger::instance(), &Logger::optionalGuiLog);
        // The user has picked this folder already, so its size must not put it on the black list.
        f->_journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("chosen/") });

        // The same folder with and without a slash. Both are stored as "huge/", so the second
        // report adds no entry and no signal, though it does post its message.
        f->slotNewBigFolderDiscovered(QStringLiteral("huge"), false);
        f->slotNewBigFolderDiscovered(QStringLiteral("huge/"), false);
        f->slotNewBigFolderDiscovered(QStringLiteral("chosen"), false);
        f->slotNewBigFolderDiscovered(QStringLiteral("usb"), true);

        bool ok = false;
        // "chosen/" is missing here because of the white list but appears among the undecided ones
        // below.
        QCOMPARE(f->_journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            (QStringList { "huge/", "usb/" }));
        QCOMPARE(f->_journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok),
            (QStringList { "huge/", "chosen/", "usb/" }));
        // One signal for each new entry among the undecided folders: "huge/", "chosen/" and
        // "usb/". Messages are posted for all four reports.
        QCOMPARE(discovered.count(), 3);
        QCOMPARE(posted.count(), 4);
        // The size in the text is the configured limit and not the size of the folder.
        QCOMPARE(posted.at(0).at(1).toString(),
            QStringLiteral("A new folder larger than 500 MB has been added: huge.\n"
                           "Please go in the settings to select it if you wish to download it."));
        QCOMPARE(posted.at(3).at(1).toString(),
            QStringLiteral("A folder from an external storage has been added.\n"
                           "Please go in the settings to select it if you wish to download it."));

        // Shares and external folders only go on the black list.
        f->slotNewSystemShareFolderDiscovered(QStringLiteral("share"));
        f->slotNewExternalFolderDiscovered(QStringLiteral("ext/"));
        // The two names are appended, with the slash added to "share". No message and no signal
        // came with them, so the counts below are the same as before.
        QCOMPARE(f->_journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            (QStringList { "huge/", "usb/", "share/", "ext/" }));
        QCOMPARE(discovered.count(), 3);
        QCOMPARE(posted.count(), 4);
    }

    void testConflictCount_data()
    {
        QTest::addColumn<int>("paths");
        QTest::addColumn<int>("old");
        // The journal knows of 5 conflict files, and 2 of them are new in this run, so 5 - 2 = 3
        // are old ones.
        QTest::newRow("more files than counted") << 5 << 3;
        // Here 2 - 2 would give 0, but one old conflict has been counted during the run, and the
        // count does not go below that.
        QTest::newRow("fewer files") << 2 << 1;
    }

    void testConflictCount()
    {
        QFETCH(int, paths);
        QFETCH(int, old);
        Folder *f = addFolder(QStringLiteral("c"), freshDir());
        // A new conflict is told by its instruction: "a" and "b" have it, while "c" has the
        // conflict status with an ignore instruction and counts as an old one.
        f->slotItemCompleted(item(QStringLiteral("a"), TRELK_INSTRUCTION_CONFLICT, SyncFileItem::Conflict));
        f->slotItemCompleted(item(QStringLiteral("b"), TRELK_INSTRUCTION_CONFLICT, SyncFileItem::Conflict));
        f->slotItemCompleted(item(QStringLiteral("c"), TRELK_INSTRUCTION_IGNORE, SyncFileItem::Conflict));
        QStringList list;
        for (int i = 0; i < paths; ++i)
            list << QStringLiteral("p%1").arg(i);
        // The dispatcher speaks to all folders at once. A list meant for another alias must leave
        // this folder's count at 1.
        emit ProgressDispatcher::instance()->folderConflicts(QStringLiteral("another"), list);
        QCOMPARE(f->syncResult().oldConflictCount(), 1);
        emit ProgressDispatcher::instance()->folderConflicts(f->alias(), list);
        QCOMPARE(f->syncResult().newConflictCount(), 2);
        QCOMPARE(f->syncResult().oldConflictCount(), old);
    }

    void testEndOfRunMessages()
    {
        Folder *f = addFolder(QStringLiteral("msg"), freshDir());
        QSignalSpy posted(Logger::instance(), &Logger::optionalGuiLog);
        // Eleven failed files give one message and not eleven: the first is named, and the other
        // 10 are counted.
        for (int i = 0; i < 11; ++i)
            f->slotItemCompleted(item(QStringLiteral("dir/e%1").arg(i), TRELK_INSTRUCTION_SYNC, SyncFileItem::NormalError));
        f->slotItemCompleted(item(QStringLiteral("k"), TRELK_INSTRUCTION_CONFLICT, SyncFileItem::Conflict));
        f->slotItemCompleted(item(QStringLiteral("n"), TRELK_INSTRUCTION_NEW, SyncFileItem::Success, SyncFileItem::Down));
        f->slotSyncFinished(true);
        // One message for the conflict and one for the errors. The new file from the server is not
        // worth a message of its own here.
        QCOMPARE(posted.count(), 2);
        QCOMPARE(posted.at(0).at(0).toString(), QStringLiteral("Sync Activity"));
        QCOMPARE(posted.at(0).at(1).toString(), QStringLiteral("k has a sync conflict. Please check the conflict file!"));
        QCOMPARE(posted.at(1).at(1).toString(),
            QStringLiteral("dir/e0 and 10 other file(s) could not be synced due to errors. See the log for details."));
    }

    void testDeleteAllPrompt_data()
    {
        // Each row is one way to end the question; the last three columns say what becomes of the
        // journal, the queue and the next run.
        QTest::addColumn<bool>("prompt");
        QTest::addColumn<QString>("answer"); // empty: closed without a choice
        QTest::addColumn<bool>("restored"); // the journal forgotten, so that each side's files are new
        QTest::addColumn<bool>("queued"); // by the answer
        QTest::addColumn<bool>("confirmed"); // the next run goes on without asking
        QTest::newRow("no prompt") << false << "" << false << false << true;
        QTest::newRow("delete") << true << "Delete all files" << false << true << true;
        QTest::newRow("restore") << true << "Restore deleted files" << true << true << false;
        QTest::newRow("closed") << true << "" << false << false << false;
    }

    // The run that asks ends; its folder waits for the answer without syncing, and the answer lets it go on:
    // it is queued, and its next run takes the answer.
    void testDeleteAllPrompt()
    {
        QFETCH(bool, prompt);
        QFETCH(QString, answer);
        QFETCH(bool, restored);
        QFETCH(bool, queued);
        QFETCH(bool, confirmed);

        ConfigFile().setPromptDeleteFiles(prompt);
        // Turns the question off again on every way out, including the early return of a failed
        // check; later tests that remove files would otherwise be stopped by it.
        const auto promptOff = qScopeGuard([] { ConfigFile().setPromptDeleteFiles(false); });
        Folder *f = addFolder(QStringLiteral("del"), freshDir());
        QVERIFY(recordAFile(f));
        // Any text will do, as long as it is not empty: a restore has to clear it, so that the
        // next answer from the server counts as a change.
        f->_lastEtag = QStringLiteral("root");
        QSignalSpy notified(Logger::instance(), &Logger::guiLog);

        // This call is the run that finds everything removed. Without the prompt it simply goes
        // on.
        QCOMPARE(removeAllGoesOn(f, SyncFileItem::Down, 0, 1), !prompt);
        QCOMPARE(f->waitsForAnswer(), prompt);
        if (prompt) {
            QVERIFY(!f->canSync());
            QCOMPARE(f->syncResult().status(), SyncResult::WaitingForAnswer);
            QCOMPARE(notified.count(), 1);
            QVERIFY(notified.at(0).at(1).toString().contains(f->shortGuiLocalPath()));
            // A waiting folder is not taken into the queue, so neither the poll nor a change on
            // disk can start a run before the user has answered.
            _man->scheduleFolder(f);
            QVERIFY(_man->scheduleQueue().isEmpty());
            // The class name is needed because the data column "answer" hides the helper of the
            // same name.
            QVERIFY(TestFolder::answer(f, answer));
            QVERIFY(!f->waitsForAnswer());
            QVERIFY(f->canSync());
            QVERIFY(f->syncResult().status() != SyncResult::WaitingForAnswer);
        }
        SyncJournalFileRecord after;
        QVERIFY(f->_journal.getFileRecord(QByteArray("a.txt"), &after));
        // Restoring works by forgetting the journal: with no record of a.txt, the copy that is
        // left looks new and is synced back instead of being removed.
        QCOMPARE(after.isValid(), !restored);
        QCOMPARE(f->_lastEtag.isEmpty(), restored);
        QCOMPARE(_man->scheduleQueue().contains(f), queued);

        // The same finding again, as the next run would report it. After "delete" it goes on;
        // after a restore or a closed question nothing is confirmed, so the user is asked once
        // more.
        QCOMPARE(removeAllGoesOn(f, SyncFileItem::Down, 0, 1), confirmed);
        QCOMPARE(f->waitsForAnswer(), !confirmed);
    }

    void testDeleteAllConfirmation_data()
    {
        QTest::addColumn<SyncFileItem::Direction>("direction"); // of the next run's question
        QTest::addColumn<int>("up");
        QTest::addColumn<int>("down");
        QTest::addColumn<bool>("propagated"); // a run got past its questions meanwhile
        QTest::addColumn<bool>("goesOn");
        // The user was told of 2 removals on the server and now there are 3. The sides matter and
        // not the numbers, so the answer still holds.
        QTest::newRow("the same side") << SyncFileItem::Down << 0 << 3 << false << true;
        QTest::newRow("the other side") << SyncFileItem::Up << 3 << 0 << false << false;
        // The single removal on the local side is new. The user was not told of that side, so the
        // answer does not cover it.
        QTest::newRow("both sides now") << SyncFileItem::Down << 1 << 3 << false << false;
        // An answer is good for one run. One that got past its questions has used it up, even if
        // it did not need it.
        QTest::newRow("a run went on meanwhile") << SyncFileItem::Down << 0 << 3 << true << false;
    }

    // "Delete all files" holds for the next run that finds the removals on the sides the user was told of.
    void testDeleteAllConfirmation()
    {
        QFETCH(SyncFileItem::Direction, direction);
        QFETCH(int, up);
        QFETCH(int, down);
        QFETCH(bool, propagated);
        QFETCH(bool, goesOn);

        ConfigFile().setPromptDeleteFiles(true);
        const auto promptOff = qScopeGuard([] { ConfigFile().setPromptDeleteFiles(false); });
        Folder *f = addFolder(QStringLiteral("confirm"), freshDir());
        // Sets up the question whose answer is tested: removals on the server side, none here.
        QVERIFY(!removeAllGoesOn(f, SyncFileItem::Down, 0, 2));
        QVERIFY(answer(f, QStringLiteral("Delete all files")));
        if (propagated) {
            SyncFileItemVector items;
            // The engine's signal that a run goes on to change files, sent here without such a
            // run.
            emit f->syncEngine().aboutToPropagate(items);
        }
        QCOMPARE(removeAllGoesOn(f, direction, up, down), goesOn);
        QCOMPARE(f->waitsForAnswer(), !goesOn);
    }

    void testQuestionOutlivedByItsFolder_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("paused, answered, resumed") << "paused";
        QTest::newRow("folder removed") << "removed";
        QTest::newRow("folders unloaded at quit") << "unloaded";
    }

    // What becomes of an open question when its folder is paused, removed or unloaded before the answer.
    void testQuestionOutlivedByItsFolder()
    {
        QFETCH(QString, what);
        ConfigFile().setPromptDeleteFiles(true);
        const auto promptOff = qScopeGuard([] { ConfigFile().setPromptDeleteFiles(false); });
        Folder *f = addFolder(QStringLiteral("outlived"), freshDir());
        QVERIFY(recordAFile(f));
        QVERIFY(!removeAllGoesOn(f, SyncFileItem::Up, 1, 0));
        // A guarded pointer becomes null by itself when the box is deleted, which is how its end
        // is noticed below.
        const QPointer<QMessageBox> box = f->_question;
        QVERIFY(box && box->isVisible());

        if (what == QLatin1String("paused")) {
            f->setSyncPaused(true);
            QVERIFY(box->isVisible());
            QVERIFY(answer(f, QStringLiteral("Delete all files")));
            // The answer is taken, but a paused folder is not queued for it.
            QVERIFY(_man->scheduleQueue().isEmpty());
            QCOMPARE(f->syncResult().status(), SyncResult::Paused);
            f->setSyncPaused(false);
            QCOMPARE(_man->scheduleQueue(), QList<Folder *> { f });
            // The answer given during the pause was kept, so the run after resuming goes on
            // without asking again.
            QVERIFY(removeAllGoesOn(f, SyncFileItem::Up, 1, 0));
            return;
        }
        // Read now, because the folder no longer exists once it has been removed or unloaded.
        const QString journal = f->journalDb().databaseFilePath();
        if (what == QLatin1String("removed")) {
            _man->removeFolder(f);
        } else {
            _man->unloadAndDeleteAllFolders();
            // Nothing was decided: the journal keeps its records, and the next start asks again.
            SyncJournalDb db(journal);
            SyncJournalFileRecord record;
            QVERIFY(db.getFileRecord(QByteArray("a.txt"), &record));
            QVERIFY(record.isValid());
        }
        // The box must go with its folder, or a later click would answer for one that is gone. It
        // may be deleted a moment later, hence the wait.
        QTRY_VERIFY(!box);
        QVERIFY(_man->scheduleQueue().isEmpty());
    }

    // Two folders asking at once: each waits for its own answer, and an answer lets only its own folder go on.
    void testTwoFoldersAsking()
    {
        ConfigFile().setPromptDeleteFiles(true);
        const auto promptOff = qScopeGuard([] { ConfigFile().setPromptDeleteFiles(false); });
        Folder *first = addFolder(QStringLiteral("first"), freshDir());
        Folder *second = addFolder(QStringLiteral("second"), freshDir());
        QVERIFY(recordAFile(first) && recordAFile(second));
        QVERIFY(!removeAllGoesOn(first, SyncFileItem::Up, 2, 0));
        QVERIFY(!removeAllGoesOn(second, SyncFileItem::Down, 0, 2));
        QVERIFY(first->waitsForAnswer() && second->waitsForAnswer());
        // A box of its own for each folder; with a shared one it would not be clear whose files
        // the answer is about.
        QVERIFY(first->_question != second->_question);

        QVERIFY(answer(second, QStringLiteral("Restore deleted files")));
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { second });
        QVERIFY(first->waitsForAnswer());
        SyncJournalFileRecord record;
        // The restore has cleared the journal of the second folder. The first one's record must
        // still be there.
        QVERIFY(first->_journal.getFileRecord(QByteArray("a.txt"), &record));
        QVERIFY(record.isValid());

        QVERIFY(answer(first, QStringLiteral("Delete all files")));
        // The queue follows the order of the answers: the second folder was answered first.
        QCOMPARE(_man->scheduleQueue(), (QList<Folder *> { second, first }));
        QVERIFY(removeAllGoesOn(first, SyncFileItem::Up, 2, 0));
    }

    void testQuestionComesToTheFront_data()
    {
        QTest::addColumn<QString>("question");
        QTest::newRow("remove all") << "remove all";
        QTest::newRow("backup") << "backup";
    }

    // A question stays above the other windows, without holding them, and the folder brings it to the front again
    // when the user asks for it; answered, there is nothing to bring.
    void testQuestionComesToTheFront()
    {
        QFETCH(QString, question);
        ConfigFile().setPromptDeleteFiles(true);
        const auto promptOff = qScopeGuard([] { ConfigFile().setPromptDeleteFiles(false); });
        Folder *f = addFolder(QStringLiteral("front"), freshDir());
        // With no open question there is nothing to show, and the call says so by returning false.
        QVERIFY(!f->showQuestion());
        bool cancel = false;
        bool restore = false;
        // Both kinds of question share the same box member and the same way to the front, so one
        // test covers them.
        if (question == QLatin1String("remove all"))
            f->slotAboutToRemoveAllFiles(SyncFileItem::Up, &cancel, 1, 0);
        else
            f->slotAboutToRestoreBackup(&restore, &cancel);
        QVERIFY(cancel);
        const QPointer<QMessageBox> box = f->_question;
        QVERIFY(box && box->isVisible());
        // The flags are printed in hexadecimal when the check fails, because they are a set of
        // bits.
        QVERIFY2(box->windowFlags() & Qt::WindowStaysOnTopHint, qPrintable(QString::number(box->windowFlags(), 16)));
        QVERIFY(!box->isModal());

        // The user works in another window meanwhile.
        QWidget other;
        other.show();
        other.activateWindow();
        // Waits until the other window is really active, so that the change back is an effect of
        // showQuestion() and not the state from before.
        QTRY_COMPARE(QApplication::activeWindow(), &other);
        QVERIFY(f->showQuestion());
        QTRY_COMPARE(QApplication::activeWindow(), box.data());

        // Minimised, it comes back too.
        box->showMinimized();
        QTRY_VERIFY(box->isMinimized());
        QVERIFY(f->showQuestion());
        QTRY_VERIFY(!box->isMinimized() && box->isVisible());

        // Closing the box without a choice is enough for the question to be over.
        QVERIFY(answer(f, QString()));
        QVERIFY(!f->showQuestion());
    }

    // Several questions open at once are seen as several: none opens on top of another.
    void testQuestionsOpenApart()
    {
        ConfigFile().setPromptDeleteFiles(true);
        const auto promptOff = qScopeGuard([] { ConfigFile().setPromptDeleteFiles(false); });
        QList<QPointer<QMessageBox>> boxes;
        for (const QString &alias : { QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("six") }) {
            Folder *f = addFolder(alias, freshDir());
            QVERIFY(!removeAllGoesOn(f, SyncFileItem::Up, 1, 0));
            boxes.append(f->_question);
        }
        // One line of text is the least distance: a box moved by that much still leaves the edge
        // of the one below it in sight.
        const int line = boxes.first()->fontMetrics().height();
        for (int i = 0; i < boxes.size(); ++i) {
            QVERIFY(boxes.at(i) && boxes.at(i)->isVisible());
            // Compares each pair once, three pairs for the three boxes.
            for (int j = i + 1; j < boxes.size(); ++j) {
                const QPoint a = boxes.at(i)->pos();
                const QPoint b = boxes.at(j)->pos();
                // A distance in one direction is enough, so boxes side by side pass as well as
                // boxes set one below the other.
                QVERIFY2(qAbs(a.x() - b.x()) >= line || qAbs(a.y() - b.y()) >= line,
                    qPrintable(QStringLiteral("%1,%2 and %3,%4").arg(a.x()).arg(a.y()).arg(b.x()).arg(b.y())));
            }
        }
    }

    // The question names the side that holds the removals, and both when both remove.
    void testRemoveAllQuestionText_data()
    {
        QTest::addColumn<SyncFileItem::Direction>("direction");
        QTest::addColumn<int>("up");
        QTest::addColumn<int>("down");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("saysNot");
        // The server alone holds the removals, so the text must not name the local folder as their
        // place.
        QTest::newRow("all on the server") << SyncFileItem::Down << 0 << 6 << "were deleted on the server."
                                           << "local sync folder '";
        QTest::newRow("all here") << SyncFileItem::Up << 6 << 0 << "got deleted from your local sync folder"
                                  << "on the server";
        // With removals on both sides the text gives the larger share and the total: 10 of 10 + 2
        // = 12.
        QTest::newRow("most here") << SyncFileItem::Up << 10 << 2
                                   << "Most of them (10 of 12) were deleted in your local sync folder."
                                   << "All files got deleted";
        // The larger share is the server's here: 4 of 1 + 4 = 5.
        QTest::newRow("most on the server") << SyncFileItem::Down << 1 << 4
                                            << "Most of them (4 of 5) were deleted on the server."
                                            << "unless you are the owner";
        // With 3 on each side there is no larger share, so the word "Most" would be wrong.
        QTest::newRow("as many on each side") << SyncFileItem::Up << 3 << 3
                                              << "As many were deleted on either side (3 each)." << "Most";
    }

    void testRemoveAllQuestionText()
    {
        QFETCH(SyncFileItem::Direction, direction);
        QFETCH(int, up);
        QFETCH(int, down);
        QFETCH(QString, says);
        QFETCH(QString, saysNot);
        Folder *f = addFolder(QStringLiteral("q"), freshDir());
        // Asks for the text alone, without opening a box.
        const QString text = f->removeAllQuestionText(direction, up, down);
        QVERIFY2(text.contains(says), qPrintable(text));
        QVERIFY2(!text.contains(saysNot), qPrintable(text));
        // Several folders can ask at the same time, so the text has to say which one it is about.
        QVERIFY2(text.contains(QLatin1Char('\'') + f->shortGuiLocalPath() + QLatin1Char('\'')), qPrintable(text));
    }

    void testBackupPrompt_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("restore");
        QTest::newRow("keep") << "Keep Local Files as Conflict" << true;
        QTest::newRow("normal") << "Normal Synchronisation" << false;
        // Closing the question counts as keeping the local files, the choice by which none of them
        // is lost.
        QTest::newRow("closed") << "" << true;
    }

    // As the remove-all question: the run that asks ends, and the next run takes the answer.
    void testBackupPrompt()
    {
        QFETCH(QString, answer);
        QFETCH(bool, restore);
        Folder *f = addFolder(QStringLiteral("backup"), freshDir());
        bool restoreAnswer = false;
        bool cancel = false;
        f->slotAboutToRestoreBackup(&restoreAnswer, &cancel);
        QVERIFY(cancel);
        QVERIFY(f->waitsForAnswer());
        QVERIFY(!f->canSync());
        QVERIFY(TestFolder::answer(f, answer));
        QVERIFY(!f->waitsForAnswer());
        // Unlike the remove-all question, this one queues its folder even when it is closed,
        // because closing has a meaning here.
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { f });

        // Set to the opposite of what is expected, so that the check passes only if the slot
        // really writes the answer.
        restoreAnswer = !restore;
        cancel = false;
        f->slotAboutToRestoreBackup(&restoreAnswer, &cancel);
        QVERIFY(!cancel);
        QCOMPARE(restoreAnswer, restore);
        QVERIFY(!f->waitsForAnswer());
    }

    // ---- changes on disk and on the server ----

    void testWatcherReports()
    {
        Folder *f = addFolder(QStringLiteral("w"), freshDir());
        QSignalSpy touched(f, &Folder::watchedFileChangedExternally);
        const QString known = f->path() + QLatin1String("known.txt");
        QVERIFY(Test::writeFile(known, "same"));
        SyncJournalFileRecord rec;
        rec.path = "known.txt";
        rec.type = ItemTypeFile;
        rec.size = 4;
        // Type, size ("same" has 4 bytes) and time match the file on disk, so a report about it
        // tells nothing new.
        rec.modtime = QFileInfo(known).lastModified().toSecsSinceEpoch();
        QVERIFY(f->_journal.setFileRecord(rec));

        // Outside the folder, though beginning alike.
        f->slotWatchedPathChanged(f->cleanPath() + QLatin1String("2/x"));
        QVERIFY(f->_localDiscoveryPaths.empty());

        // Known just so to the journal: no news, but looked at next time all the same.
        f->slotWatchedPathChanged(known);
        QCOMPARE(asSet(f->_localDiscoveryPaths), QSet<QByteArray> { "known.txt" });
        // A file that is as the journal has it must not start a run; a mere touch of its
        // attributes would otherwise cause one.
        QVERIFY(!f->_scheduleSelfTimer.isActive());
        QCOMPARE(touched.count(), 0);

        // What the engine itself just wrote.
        const QString own = f->path() + QLatin1String("own.txt");
        // Tells the engine that it has written this file, through the slot's name, as a real run
        // would do when it downloads one.
        QVERIFY(QMetaObject::invokeMethod(&f->syncEngine(), "slotAddTouchedFile", Q_ARG(QString, own)));
        f->slotWatchedPathChanged(own);
        QVERIFY(!f->_scheduleSelfTimer.isActive());

        // A change: the folder schedules itself once, 2 s after the first report.
        for (int i = 0; i < 10; ++i)
            f->slotWatchedPathChanged(f->path() + QStringLiteral("new%1.txt").arg(i));
        QVERIFY(f->_scheduleSelfTimer.isActive());
        // The interval stays at 2 seconds through all ten reports, so a stream of changes is
        // gathered into one run.
        QCOMPARE(f->_scheduleSelfTimer.interval(), 2000);
        QCOMPARE(touched.count(), 10);
        // Ten new files, known.txt and own.txt. The last two are no news but are noted all the
        // same.
        QCOMPARE(f->_localDiscoveryPaths.size(), size_t(12));
        // Fires the timer without the wait. The empty braces make the private argument that
        // QTimer::timeout takes to keep others from emitting it.
        emit f->_scheduleSelfTimer.timeout({});
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { f });
    }

    void testPausedFolderCollectsPaths()
    {
        Folder *f = addFolder(QStringLiteral("pz"), freshDir());
        f->setSyncPaused(true);
        f->slotWatchedPathChanged(f->path() + QLatin1String("x"));
        // The report is kept during the pause, so the first run after resuming will look at this
        // path.
        QCOMPARE(asSet(f->_localDiscoveryPaths), QSet<QByteArray> { "x" });
        emit f->_scheduleSelfTimer.timeout({});
        // The timer may run out during a pause, but it must not put the folder into the queue.
        QVERIFY(_man->scheduleQueue().isEmpty());
    }

    void testWatcherDrivenReport()
    {
        // The real chain: a file made on disk reaches the folder through its watcher.
        Folder *f = addFolder(QStringLiteral("chain"), freshDir());
        QSignalSpy touched(f, &Folder::watchedFileChangedExternally);
        QVERIFY(Test::writeFile(f->path() + QLatin1String("made.txt"), "x"));
        // Events from the system arrive through the event loop, and one new file may cause more
        // than one, so at least one is asked for.
        QTRY_VERIFY(touched.count() >= 1);
        QCOMPARE(touched.at(0).at(0).toString(), f->path() + QLatin1String("made.txt"));
        // The journal is in the folder; its own writes are excluded.
        for (const QList<QVariant> &args : touched)
            QVERIFY(!args.at(0).toString().contains(QLatin1String(".db")));
    }

    void testNewlyMadeExcludedItem_data()
    {
        QTest::addColumn<bool>("dir");
        // Whether the journal has a record of the item. If so, it was synced before and is not
        // newly made, and the user is not told.
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("message"); // %1: the full path
        QTest::newRow("folder") << true << false
                                << "The folder %1 was created but was excluded from synchronization previously. Data "
                                   "inside it will not be synchronized.";
        QTest::newRow("file") << false << false
                              << "The file %1 was created but was excluded from synchronization previously. It will "
                                 "not be synchronized.";
        QTest::newRow("known to the journal") << true << true << "";
    }

    void testNewlyMadeExcludedItem()
    {
        QFETCH(bool, dir);
        QFETCH(bool, known);
        QFETCH(QString, message);
        Folder *f = addFolder(QStringLiteral("ex"), freshDir());
        // The list holds "out/" with a slash, and it has to match the plain path of a file or a
        // directory called "out".
        f->_journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("out/") });
        const QString full = f->path() + QLatin1String("out");
        if (dir)
            QVERIFY(QDir().mkdir(full));
        else
            QVERIFY(Test::writeFile(full, "x"));
        if (known) {
            SyncJournalFileRecord rec;
            rec.path = "out";
            rec.type = ItemTypeDirectory;
            QVERIFY(f->_journal.setFileRecord(rec));
        }
        QSignalSpy posted(Logger::instance(), &Logger::optionalGuiLog);
        // The item was made on disk above; reporting it by hand keeps the test independent of the
        // watcher's timing.
        f->slotWatchedPathChanged(full);
        QCOMPARE(posted.count(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty())
            QCOMPARE(posted.at(0).at(1).toString(), message.arg(full));
    }

    void testLostAndUnreliableWatcher()
    {
        Folder *f = addFolder(QStringLiteral("lost"), freshDir());
        // Pretends that the whole folder has just been read, so that the loss of that mark can be
        // seen.
        f->_timeSinceLastFullLocalDiscovery = _clock.now;
        emit f->folderWatcher()->lostChanges();
        // Without this time the next run reads the whole tree. That is the one way to find changes
        // whose reports were lost.
        QVERIFY(!f->_timeSinceLastFullLocalDiscovery);
        QVERIFY(f->_scheduleSelfTimer.isActive());

        QSignalSpy posted(Logger::instance(), &Logger::guiLog);
        // The reason is passed through to the end of the message, behind the fixed text.
        emit f->folderWatcher()->becameUnreliable(QStringLiteral("why"));
        QCOMPARE(posted.count(), 1);
        QVERIFY(posted.at(0).at(1).toString().startsWith(
            QLatin1String("Changes in synchronized folders could not be tracked reliably.\n\n")));
        QVERIFY(posted.at(0).at(1).toString().endsWith(QLatin1String("(every two hours by default).\n\nwhy")));
    }

    void testWatcherAfterTheFolderCameBack()
    {
        // A drive unmounted and mounted again: the folder goes away and comes back at the same place.
        Folder *f = addFolder(QStringLiteral("back"), freshDir());
        // Queued runs stay queued here.
        disconnect(&_man->_startTimer, nullptr, _man.get(), nullptr);
        QVERIFY(f->folderWatcher() && f->folderWatcher()->isReliable());
        f->_timeSinceLastFullLocalDiscovery = _clock.now;
        // A name that does not exist yet, so that the rename below moves the whole directory
        // there.
        const QString away = freshDir(false);
        QSignalSpy posted(Logger::instance(), &Logger::guiLog);
        QVERIFY(QDir().rename(f->cleanPath(), away));

        // Its changes may be lost: the folder runs soon, and reads everything then.
        QTRY_VERIFY(!f->folderWatcher()->isReliable());
        // Reports may have been missed, so the reported paths can no longer be relied on.
        QVERIFY(!f->_timeSinceLastFullLocalDiscovery);
        QVERIFY(f->_scheduleSelfTimer.isActive());
        // The user learns what happened and what comes next: no word of a watcher that failed for good.
        QCOMPARE(posted.count(), 1);
        QCOMPARE(posted.at(0).at(1).toString(),
            QStringLiteral("The synchronized folder %1 is missing: it was moved, renamed or removed, or its drive is "
                           "not mounted.\n\nSyncing of this folder resumes once it is back in its place.")
                .arg(f->cleanPath()));

        // Each run's start asks for a watcher; one comes once there is a folder to watch again.
        f->registerFolderWatcher();
        // The place is still empty, so asking for a watcher changes nothing yet, and it must do no
        // harm to ask.
        QVERIFY(!f->folderWatcher()->isReliable());
        // A new directory at the same place will do; it does not have to be the one that was moved
        // away.
        QVERIFY(QDir().mkpath(f->path()));
        f->registerFolderWatcher();
        QVERIFY(f->folderWatcher()->isReliable());

        // Reliable is not enough: the new watcher also has to be connected to the folder, which a
        // real change shows.
        QSignalSpy changed(f, &Folder::watchedFileChangedExternally);
        QVERIFY(Test::writeFile(f->path() + QLatin1String("later.txt"), "x"));
        QTRY_VERIFY(!changed.isEmpty());
        QCOMPARE(changed.first().first().toString(), f->path() + QLatin1String("later.txt"));
    }

    void testOwnDeletionsAreNoNews()
    {
        // Queued runs stay queued here: only the runs started by the test run.
        disconnect(&_man->_startTimer, nullptr, _man.get(), nullptr);
        const QString user = _server.user();
        QVERIFY(QDir().mkpath(_server.userFilePath(user, QStringLiteral("own"))));
        // The directory was made behind the server's back, in its storage, so the server has to
        // look through its files before it can know of it.
        QVERIFY(_server.rescan());
        Folder *f = addFolder(QStringLiteral("own"), freshDir(), nullptr, QStringLiteral("/own"));
        // Made here and uploaded: the engine never wrote them.
        QVERIFY(writeOldFile(f->path() + QLatin1String("a.txt"), "a"));
        QVERIFY(writeOldFile(f->path() + QLatin1String("dir/b.txt"), "b"));
        f->startSync();
        QVERIFY(waitForRun(f));
        QCOMPARE(_server.userFile(user, QStringLiteral("own/dir/b.txt")), QByteArray("b"));

        // Gone from the server: the next run removes them here, and the watcher sees it do so. Every file goes,
        // and the setting says not to ask first.
        ConfigFile().setPromptDeleteFiles(false);
        QVERIFY(QFile::remove(_server.userFilePath(user, QStringLiteral("own/a.txt"))));
        QVERIFY(QDir(_server.userFilePath(user, QStringLiteral("own/dir"))).removeRecursively());
        QVERIFY(_server.rescan());
        // Made after the upload run, so that it sees only what the second run causes.
        QSignalSpy changed(f, &Folder::watchedFileChangedExternally);
        f->startSync();
        QVERIFY(waitForRun(f));
        QVERIFY(!QFileInfo::exists(f->path() + QLatin1String("a.txt")));
        QVERIFY(!QFileInfo::exists(f->path() + QLatin1String("dir")));
        // The two paths are noted for the next run, which shows that the watcher's reports have
        // arrived. Only then does the empty list of changes below mean that they were recognised
        // as the engine's own doing.
        QTRY_VERIFY(f->_localDiscoveryPaths.count("a.txt") && f->_localDiscoveryPaths.count("dir"));
        QVERIFY2(changed.isEmpty(), qPrintable(changed.value(0).value(0).toString()));
    }

    void testFailedRunLetsTheAccountCheck()
    {
        // The server stops answering right after a good run: that run's ETag must not keep the account
        // "connected" until the poll interval is over.
        QVERIFY(_server.addUser(QStringLiteral("carol"), QStringLiteral("pw")));
        AccountState *carol = AccountManager::instance()->addAccount(
            folderAccount(_server, QStringLiteral("carol"), QStringLiteral("pw")));
        QVERIFY(connectAccount(carol));
        Folder *f = addFolder(QStringLiteral("carol"), freshDir(), carol);
        disconnect(&_man->_startTimer, nullptr, _man.get(), nullptr);
        f->startSync();
        QVERIFY(waitForRun(f));
        // The good run comes first, because its ETag is what could make the account believe that
        // it is still connected.
        QCOMPARE(f->syncResult().status(), SyncResult::Success);

        // Drops connections on this user's files alone, so nothing else on the server is
        // disturbed.
        const QJsonObject down { { "path", "/remote.php/dav/files/carol*" }, { "close", true } };
        QVERIFY(_server.addFault(down) >= 0);
        f->startSync();
        QVERIFY(waitForRun(f));
        QCOMPARE(f->syncResult().status(), SyncResult::Error);

        // The application's periodic check.
        carol->checkConnectivity();
        // The check really has to ask the server now. If it took the recent ETag as proof, the
        // state would stay connected and this wait would run out.
        QTRY_COMPARE(carol->state(), AccountState::NetworkError);
        QVERIFY(_server.clearFaults());
        // The manager's folder belongs to this account, so it has to go before the account does.
        // cleanup() resets the pointer again, which does nothing.
        _man.reset();
        AccountManager::instance()->deleteAccount(carol);
    }

    void testEtagCheck()
    {
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("etag/a.txt"), "a"));
        Folder *f = addFolder(QStringLiteral("etag"), freshDir(), nullptr, QStringLiteral("/etag"));
        // Queued runs stay queued here.
        disconnect(&_man->_startTimer, nullptr, _man.get(), nullptr);

        // The first answer after start always schedules.
        _man->setSyncEnabled(false);
        f->slotRunEtagJob();
        QVERIFY(f->etagJob());
        // Kept to compare with: the second call must leave the running job in place and not start
        // another.
        RequestEtagJob *first = f->etagJob();
        f->slotRunEtagJob(); // one at a time
        QCOMPARE(f->etagJob(), first);
        QTRY_VERIFY(!f->etagJob());
        QVERIFY(_man->_syncEnabled);
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { f });
        const QString etag = f->_lastEtag;
        QVERIFY(!etag.isEmpty());

        // The same ETag again, as a run reported it: nothing to do.
        _man->_syncQueue.clear();
        // A run reports the ETag it has seen. Without this, the folder's own sync would look like
        // a change on the server and start another run.
        f->etagRetreivedFromSyncEngine(etag);
        f->slotRunEtagJob();
        QTRY_VERIFY(!f->etagJob());
        QVERIFY(_man->scheduleQueue().isEmpty());

        // A change on the server.
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("etag/b.txt"), "b"));
        f->slotRunEtagJob();
        QTRY_VERIFY(!f->etagJob());
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { f });
        // The new value is remembered, so the same change does not queue the folder again at the
        // next poll.
        QVERIFY(f->_lastEtag != etag);

        // A paused folder does not ask.
        f->setSyncPaused(true);
        f->slotRunEtagJob();
        QVERIFY(!f->etagJob());
    }

    // ---- wipe ----

    void testWipe_data()
    {
        QTest::addColumn<bool>("journalThere");
        // With the journal gone, nothing tells which temporary files belonged to it; its companion
        // files must be removed all the same.
        QTest::newRow("journal and companions") << true;
        QTest::newRow("journal already gone") << false;
    }

    void testWipe()
    {
        QFETCH(bool, journalThere);
        Folder *f = addFolder(QStringLiteral("wipe"), freshDir());
        // The record of an unfinished download. Its temporary file is useless without the journal,
        // so the wipe has to delete it too.
        SyncJournalDb::DownloadInfo info;
        info.tmpfile = QStringLiteral(".a.txt.~1234");
        info.etag = "e";
        info.valid = true;
        f->_journal.setDownloadInfo(QStringLiteral("a.txt"), info);
        QVERIFY(Test::writeFile(f->path() + info.tmpfile, "partial"));
        // Records whose names lead out of the folder, by ".." or through a linked directory, delete nothing.
        const QString outside = freshDir();
        QVERIFY(Test::writeFile(outside + QLatin1String(".b.txt.~1"), "not the folder's"));
        QVERIFY(QFile::link(outside, f->path() + QLatin1String("link")));
        // Gives a path such as "../f9/.b.txt.~1", which is relative to the folder but ends outside
        // it.
        const QString upAndOut = QStringLiteral("../") + QDir(outside).dirName() + QLatin1String("/.b.txt.~1");
        // The second name has no ".." in it and leads out through the link, so looking at the text
        // alone would not be enough to stop it.
        for (const QString &tmpfile : { upAndOut, QStringLiteral("link/.b.txt.~1") }) {
            info.tmpfile = tmpfile;
            f->_journal.setDownloadInfo(tmpfile, info);
        }
        // Back to the name inside the folder, which the check after the wipe uses.
        info.tmpfile = QStringLiteral(".a.txt.~1234");
        const QString db = f->_journal.databaseFilePath();
        QVERIFY(QFile::exists(db));
        // Closed first, so that the files below are deleted or written with no open database
        // behind them.
        f->_journal.close();
        if (!journalThere)
            QVERIFY(QFile::remove(db));
        // Written by hand, because a cleanly closed database may leave none of these files behind.
        for (const char *suffix : { ".ctmp", "-shm", "-wal", "-journal" })
            QVERIFY(Test::writeFile(db + QLatin1String(suffix), "x"));

        QVERIFY(Test::writeFile(f->path() + QLatin1String("kept.txt"), "mine"));
        f->wipe();
        for (const char *suffix : { "", ".ctmp", "-shm", "-wal", "-journal" })
            QVERIFY2(!QFile::exists(db + QLatin1String(suffix)), suffix);
        // The partial download has to be gone when the journal was there to name it. Without the
        // journal this check asks for nothing.
        QVERIFY(!QFile::exists(f->path() + info.tmpfile) || !journalThere);
        // A wipe is about the journal and unfinished downloads; the user's own files must stay as
        // they are.
        QCOMPARE(Test::readFile(f->path() + QLatin1String("kept.txt")), QByteArray("mine"));
        QCOMPARE(Test::readFile(outside + QLatin1String(".b.txt.~1")), QByteArray("not the folder's"));
        // The folder goes on with a new journal.
        QVERIFY(f->_journal.isConnected());
    }
};

// The questions are real message boxes, so the tests need the application object that this macro
// creates. The moc include below it belongs to the class defined in this source file.
QTEST_MAIN(TestFolder)
#include "testfolder.moc"
