/*
 * Exercises HoneyFileHelper, which puts six decoy files into each sync folder, remembers by alias
 * whether that was done and reports a decoy that is missing or has another size. init() gives each
 * test cleared settings and a new helper. A test then makes numbered folders, hands them over as
 * entries of path and alias, disturbs some files and calls check(). The outcome is read from three
 * places: the files on disk, the placed flag of the alias and the signals the helper emitted. The
 * flag decides how a gap is treated: with it a missing decoy is a fault, without it the files are
 * simply placed.
 */
#include "configfile.h"
#include "excludedfiles.h"
#include "foldertest.h"
#include "honeyfilehelper.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Builds an entry in the form the helper's folder list uses. syncFolderList() returns equal maps,
// so the tests compare its result with entries made here.
QVariant folderEntry(const QString &localPath, const QString &alias)
{
    return QVariantMap { { QStringLiteral("localPath"), localPath }, { QStringLiteral("alias"), alias } };
}

// Tests address these names by index, so the order must match the helper's table: docx, pdf, jpg,
// first visible and then hidden. Entries i and i + 3 come from the same template; 1 is the visible
// pdf and 4 the hidden one. A hidden name has a leading dot and an h before its extension.
const QStringList englishTargets = {
    QStringLiteral("000_system_file_do_not_remove.docx"),
    QStringLiteral("~~_system_file_do_not_remove.pdf"),
    QStringLiteral("zzz_system_file_do_not_remove.jpg"),
    QStringLiteral(".000_system_file_do_not_removeh.docx"),
    QStringLiteral(".~~_system_file_do_not_removeh.pdf"),
    QStringLiteral(".zzz_system_file_do_not_removeh.jpg"),
};

} // namespace

// The honey-file set, its placement into sync folders and the check that finds a missing or changed decoy.
// The check is driven through its slot on the test's thread; one test runs it on the real worker thread.
class TestHoneyFiles : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    // instance() returns this object, so there must be only one helper at a time.
    std::unique_ptr<HoneyFileHelper> _helper;
    // Not reset between tests, so a folder name is never used twice and no test meets the files of
    // another.
    int _dirCount = 0;

    // The path ends in a slash. Some tests append names to it directly, and others cut the slash
    // off again.
    QString freshDir()
    {
        const QString dir = _env.path(QStringLiteral("f%1/").arg(++_dirCount));
        QDir().mkpath(dir);
        return dir;
    }

    // QDir adds the separator where it is needed, so folder may be given with or without the
    // trailing slash.
    static QString at(const QString &folder, const QString &name) { return QDir(folder).filePath(name); }

    // Goes by the helper's current table, and therefore by its current language. Name and size
    // must fit; the content is not read.
    static bool allPlaced(const QString &folder)
    {
        for (const honeyfileinfo &file : HoneyFileHelper::instance()->honeyFiles()) {
            const QFileInfo info(at(folder, file.target));
            if (!info.isFile() || info.size() != file.size)
                return false;
        }
        return true;
    }

    // Looks for the English names whatever language is set. After a change of language it
    // therefore shows that the old files are gone, not that the folder is empty.
    static bool nonePlaced(const QString &folder)
    {
        for (const QString &name : englishTargets) {
            if (QFileInfo::exists(at(folder, name)))
                return false;
        }
        return true;
    }

    // Runs one check on the calling thread and returns when it is done, so signals and files can
    // be examined right after it. The slot is called by name, and the QVERIFY fails if it cannot
    // be invoked.
    void check() { QVERIFY(QMetaObject::invokeMethod(_helper.get(), "doThread", Qt::DirectConnection)); }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
    }

    void init()
    {
        // Cleared before the helper is built, so that it starts with the default language and
        // without flags from the previous test.
        _env.clearSettings();
        _helper = std::make_unique<HoneyFileHelper>();
        QCOMPARE(HoneyFileHelper::instance(), _helper.get());
    }

    void cleanup()
    {
        // Destroys the helper here because the assignment in init() would build the new one while
        // the old one was still alive.
        _helper.reset();
    }

    // ---- the set ----

    void testTemplatesMatchTheTable()
    {
        // The check compares placed files with the size in this table. A template of any other
        // length would make each fresh copy of it look like a changed decoy.
        const QList<honeyfileinfo> files = _helper->honeyFiles();
        QCOMPARE(files.size(), 6);
        for (const honeyfileinfo &file : files) {
            const QFileInfo info(HoneyFileHelper::getHoneyFilesSource(file.source));
            QVERIFY2(info.isFile(), qPrintable(info.filePath()));
            QCOMPARE(info.size(), file.size);
        }
        // Real documents: a Word document (zip), a PDF and a JPEG picture.
        QCOMPARE(readFile(HoneyFileHelper::getHoneyFilesSource(QStringLiteral("ransomware_warning.dll"))).left(4), QByteArray("PK\x03\x04"));
        QCOMPARE(readFile(HoneyFileHelper::getHoneyFilesSource(QStringLiteral("ransomware_warning.bin"))).left(5), QByteArray("%PDF-"));
        QCOMPARE(readFile(HoneyFileHelper::getHoneyFilesSource(QStringLiteral("ransomware_warning.sys"))).left(3), QByteArray("\xff\xd8\xff"));
    }

    void testTable_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("targets");
        QTest::newRow("en") << "en" << englishTargets;
        // Without translated names the file type and the language code make up the name, and the
        // hidden form is built from it in the usual way.
        QTest::newRow("zh_CN without a catalogue") << "zh_CN"
                                                   << QStringList { "docx_zh_CN.docx", "pdf_zh_CN.pdf", "jpg_zh_CN.jpg",
                                                          ".docx_zh_CNh.docx", ".pdf_zh_CNh.pdf", ".jpg_zh_CNh.jpg" };
    }

    void testTable()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, targets);
        _helper->setHoneyFileLanguage(language);
        const QList<honeyfileinfo> files = _helper->honeyFiles();
        QStringList names;
        for (int i = 0; i < files.size(); ++i) {
            names << files[i].target;
            // Entry 4, for example, is hidden because 4 >= 3, and 4 % 3 = 1 gives it the second
            // template with 79506 bytes.
            QCOMPARE(files[i].hidden, i >= 3);
            // The extra parentheses keep the macro from taking the commas inside the braces as
            // separators of its own arguments.
            QCOMPARE(files[i].source, (QStringList { "ransomware_warning.dll", "ransomware_warning.bin", "ransomware_warning.sys" })[i % 3]);
            QCOMPARE(files[i].size, (QList<qint64> { 27420, 79506, 77859 })[i % 3]);
        }
        QCOMPARE(names, targets);
    }

    // The list the application writes at start keeps every decoy out of the sync.
    void testIgnoreListKeepsDecoysOutOfTheSync_data()
    {
        QTest::addColumn<QString>("language");
        // One row per supported language, so a language added to that list is tested without a
        // change here.
        for (const QString &language : ConfigFile::supportLanguage())
            QTest::newRow(qPrintable(language)) << language;
    }

    void testIgnoreListKeepsDecoysOutOfTheSync()
    {
        QFETCH(QString, language);
        const QStringList patterns = _helper->honeyfileIgnoreList();
        QCOMPARE(patterns.size(), 36);
        // The first name appears in four forms: plain, with the h, with a dot and with both. Only
        // the first and the last of these are names the helper really places.
        QCOMPARE(patterns.mid(0, 4), (QStringList { "000_system_file_do_not_remove.docx", "000_system_file_do_not_removeh.docx",
                                         ".000_system_file_do_not_remove.docx", ".000_system_file_do_not_removeh.docx" }));

        // Written to the honey-file list, while only the user's list is added by name below. The
        // decoys are excluded only if the first one is picked up as well.
        QFile list(ConfigFile().excludeFile(ConfigFile::ScopeHoneyFiles));
        QVERIFY(list.open(QIODevice::WriteOnly));
        for (const QString &pattern : patterns)
            list.write("]" + pattern.toUtf8() + "\n");
        list.close();

        const QString base = freshDir();
        ExcludedFiles excluded(base);
        excluded.addExcludeFilePath(ConfigFile().excludeFile(ConfigFile::ScopeUser));
        QVERIFY(excluded.reloadExcludeFiles());
        _helper->setHoneyFileLanguage(language);
        for (const honeyfileinfo &file : _helper->honeyFiles()) {
            QVERIFY2(excluded.isExcluded(base + file.target, base, false), qPrintable(file.target));
            // A decoy name is excluded at any depth tried here, not just at the top of the sync
            // folder.
            QVERIFY2(excluded.isExcluded(base + QStringLiteral("sub/") + file.target, base, false), qPrintable(file.target));
        }
        // The common part of the names without its prefix is an ordinary file. It shows that the
        // patterns are not so wide that they hide files of the user.
        QVERIFY(!excluded.isExcluded(base + QStringLiteral("system_file_do_not_remove.docx"), base, false));
        // Taken away again so that the list does not affect the tests that follow.
        QFile::remove(list.fileName());
    }

    // ---- placing ----

    void testCopyHoneyFiles_data()
    {
        QTest::addColumn<bool>("trailingSeparator");
        QTest::newRow("folder path with a trailing /") << true;
        QTest::newRow("folder path without") << false;
    }

    void testCopyHoneyFiles()
    {
        QFETCH(bool, trailingSeparator);
        QString folder = freshDir();
        // freshDir() returns a trailing slash; the second row drops it to show that names are
        // joined properly either way.
        if (!trailingSeparator)
            folder.chop(1);
        QVERIFY(_helper->copyHoneyFiles(folder));
        QVERIFY(allPlaced(folder));
        // Counts hidden files too. Six means that all decoys are there and that nothing else, such
        // as a temporary file, was left behind.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 6);
        // Copies of the templates are replaced.
        QVERIFY(_helper->copyHoneyFiles(folder));
        QVERIFY(allPlaced(folder));

        // Removes the decoys only; the folder itself must survive.
        QVERIFY(_helper->removeHoneyFiles(folder));
        QVERIFY(nonePlaced(folder));
        QVERIFY(QDir(folder).exists());
    }

    void testCopyHoneyFilesFailures()
    {
        // An empty path is refused by all three calls. It must not end up meaning the current
        // directory.
        QVERIFY(!_helper->copyHoneyFiles(QString()));
        QVERIFY(!_helper->copyHoneyFilesForce(QString()));
        QVERIFY(!_helper->removeHoneyFiles(QString()));
        const QString gone = _env.path(QStringLiteral("never-made"));
        // A missing folder is a failure, and it is not created on the way.
        QVERIFY(!_helper->copyHoneyFiles(gone));
        QVERIFY(!QFileInfo::exists(gone));
    }

    // A file of the user under a decoy's name is never deleted or overwritten.
    void testUsersFileIsKept_data()
    {
        QTest::addColumn<int>("row");
        // One row for each decoy, so the file of the user is met at the first, a middle and the
        // last step of copying.
        for (int row = 0; row < 6; ++row)
            QTest::newRow(qPrintable(englishTargets[row])) << row;
    }

    void testUsersFileIsKept()
    {
        QFETCH(int, row);
        const QString folder = freshDir();
        const QString mine = at(folder, englishTargets[row]);
        QVERIFY(writeFile(mine, "my own notes"));
        // The plain copy reports failure as soon as one name is taken by a file that is not a
        // decoy.
        QVERIFY(!_helper->copyHoneyFiles(folder));
        QCOMPARE(readFile(mine), QByteArray("my own notes"));

        // Completing leaves it alone too.
        QVERIFY(_helper->copyHoneyFilesForce(folder));
        QCOMPARE(readFile(mine), QByteArray("my own notes"));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 6);
    }

    void testCopyHoneyFilesForce()
    {
        const QString folder = freshDir();
        QVERIFY(_helper->copyHoneyFiles(folder));
        QVERIFY(QFile::remove(at(folder, englishTargets[1])));
        // The name is the hidden pdf. With only 5 bytes it differs from the template, yet the
        // forced copy fills in missing names and does not repair existing files.
        QVERIFY(writeFile(at(folder, englishTargets[4]), "short")); // the wrong size stays
        QVERIFY(_helper->copyHoneyFilesForce(folder));
        QCOMPARE(QFileInfo(at(folder, englishTargets[1])).size(), 79506);
        QCOMPARE(readFile(at(folder, englishTargets[4])), QByteArray("short"));
        QVERIFY(!_helper->copyHoneyFilesForce(_env.path(QStringLiteral("never-made"))));
    }

    // ---- the folder list ----

    void testUpdateSyncFolderListNeedsMonitoringOrForce()
    {
        const QString a = freshDir();
        // With monitoring off and no force the call changes nothing: no files appear, and the
        // folder is not even added to the list.
        QVERIFY(!_helper->updateSyncFolderList({ folderEntry(a, "a") }, false));
        QVERIFY(nonePlaced(a));
        QVERIFY(_helper->syncFolderList().isEmpty());

        // The same call with the same arguments now succeeds, so the switch alone made the
        // difference.
        _helper->setMoitorEnabled(true);
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a") }, false));
        QVERIFY(allPlaced(a));
        QVERIFY(_helper->honeyFilesPlaced("a"));
    }

    void testUpdateSyncFolderList()
    {
        const QString a = freshDir();
        const QString b = freshDir();
        const QString c = freshDir();
        QSignalSpy errors(_helper.get(), &HoneyFileHelper::userFolderError);
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a"), folderEntry(b, "b") }, true));
        QVERIFY(allPlaced(a) && allPlaced(b));
        QVERIFY(_helper->honeyFilesPlaced("a") && _helper->honeyFilesPlaced("b"));
        QCOMPARE(errors.count(), 0);

        // "a" stays listed: it gets nothing, even with its files gone. "b" is dropped. "c" is new but still
        // flagged from an earlier run: it gets nothing either.
        _helper->removeHoneyFiles(a);
        _helper->setHoneyFilesPlaced("c", true);
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a"), folderEntry(c, "c") }, true));
        QVERIFY(nonePlaced(a));
        QVERIFY(_helper->honeyFilesPlaced("a"));
        QVERIFY(nonePlaced(b));
        QVERIFY(!_helper->honeyFilesPlaced("b"));
        QVERIFY(nonePlaced(c));
        // The helper ends up with the new list, including the folders that got no files in this
        // round.
        QCOMPARE(_helper->syncFolderList(), (QList<QVariant> { folderEntry(a, "a"), folderEntry(c, "c") }));
    }

    void testUpdateSyncFolderListReportsTheFirstFailure()
    {
        const QString good = freshDir();
        const QString gone1 = _env.path(QStringLiteral("gone1"));
        const QString gone2 = _env.path(QStringLiteral("gone2"));
        QSignalSpy errors(_helper.get(), &HoneyFileHelper::userFolderError);
        // Three of the four entries cannot take files, yet the call returns true: the result tells
        // that the list was taken over, not that each folder was filled. The good folder between
        // the bad ones shows that a failure does not stop the loop.
        QVERIFY(_helper->updateSyncFolderList(
            { folderEntry(gone1, "g1"), folderEntry(good, "good"), folderEntry(gone2, "g2"), folderEntry(QString(), "empty") }, true));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0), (QList<QVariant> { gone1, QStringLiteral("g1"), 2 }));
        QVERIFY(allPlaced(good));
        QVERIFY(!_helper->honeyFilesPlaced("g1"));
        QCOMPARE(_helper->syncFolderList().size(), 4); // a later check tries again
    }

    void testSetSyncFolderList()
    {
        const QString a = freshDir();
        const QString b = freshDir();
        _helper->setSyncFolderList({ folderEntry(a, "a") });
        // The second call has no effect, because a list that already has entries is not replaced
        // this way. Neither call places files.
        _helper->setSyncFolderList({ folderEntry(b, "b") });
        QCOMPARE(_helper->syncFolderList(), (QList<QVariant> { folderEntry(a, "a") }));
        QVERIFY(nonePlaced(a));
    }

    void testRemoveAndReplace()
    {
        const QString a = freshDir();
        const QString b = freshDir();
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a"), folderEntry(b, "b") }, true));
        QVERIFY(writeFile(at(a, "keep.txt"), "x"));
        // Takes the decoys and the flags of all listed folders away but keeps the list, because
        // replaceHoneyFiles() finds the folders through it.
        _helper->removeAllHoneyFiles();
        QVERIFY(nonePlaced(a) && nonePlaced(b));
        QVERIFY(!_helper->honeyFilesPlaced("a") && !_helper->honeyFilesPlaced("b"));
        QVERIFY(QFileInfo::exists(at(a, "keep.txt")));
        QCOMPARE(_helper->syncFolderList().size(), 2);

        _helper->replaceHoneyFiles();
        QVERIFY(allPlaced(a) && allPlaced(b));
        QVERIFY(_helper->honeyFilesPlaced("a") && _helper->honeyFilesPlaced("b"));
    }

    // A new language takes the old names away; the next check places the new ones.
    void testLanguageChange()
    {
        const QString a = freshDir();
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a") }, true));
        _helper->setHoneyFileLanguage("zh_TW");
        QVERIFY(nonePlaced(a));
        QVERIFY(!_helper->honeyFilesPlaced("a"));
        QCOMPARE(_helper->honeyFileLanguage(), QStringLiteral("zh_TW"));

        QSignalSpy notify(_helper.get(), &HoneyFileHelper::honeyNotify);
        // The cleared flag makes the check place the new files instead of reporting the old ones
        // as missing, hence no notification.
        check();
        QCOMPARE(notify.count(), 0);
        QVERIFY(QFileInfo::exists(at(a, "docx_zh_TW.docx")));
        QVERIFY(QFileInfo::exists(at(a, ".jpg_zh_TWh.jpg")));
        QVERIFY(_helper->honeyFilesPlaced("a"));
    }

    void testPlacedFlagsResetForANewProgramFile()
    {
        ConfigFile cfg;
        _helper->setHoneyFilesPlaced("a", true);
        _helper->setHoneyFilesPlaced(QString(), true); // no flag without an alias
        QVERIFY(!_helper->honeyFilesPlaced(QString()));
        _helper->checkHoneyFileConfigure(); // the time is the stored one
        QVERIFY(_helper->honeyFilesPlaced("a"));

        const int seen = cfg.apLastReadTime();
        // Shifts the stored time by one so that it no longer equals the actual one. The helper
        // then drops the placed flags and stores the actual time again.
        cfg.setApLastReadTime(seen - 1);
        _helper->checkHoneyFileConfigure();
        QVERIFY(!_helper->honeyFilesPlaced("a"));
        QCOMPARE(cfg.apLastReadTime(), seen);
    }

    // ---- the check ----

    void testCheck_data()
    {
        QTest::addColumn<QString>("change"); // what happens to the file of the row
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("message"); // empty: no fault

        QTest::newRow("all in place") << "" << 0 << "";
        // The message depends on the kind of fault: a missing file is a "miss", a file of another
        // size an "error". Rows 0 and 5 are the first and the last decoy, so the whole table has
        // to be walked.
        QTest::newRow("visible docx missing") << "delete" << 0 << "Honey file miss";
        QTest::newRow("hidden jpg missing") << "delete" << 5 << "Honey file miss";
        QTest::newRow("pdf resized") << "resize" << 1 << "Honey file error";
        QTest::newRow("hidden docx emptied") << "empty" << 3 << "Honey file error";
        // Only the size is compared, so new content of equal length raises no fault and stays in
        // place.
        QTest::newRow("jpg replaced, same size") << "same-size" << 2 << "";
    }

    void testCheck()
    {
        QFETCH(QString, change);
        QFETCH(int, row);
        QFETCH(QString, message);
        const QString a = freshDir();
        // The fault goes into the second folder, so the check has to get past an intact one, and
        // the notification must name the right alias.
        const QString b = freshDir();
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a"), folderEntry(b, "b") }, true));
        const QString target = englishTargets[row];
        const QString path = at(b, target);
        // Taken before the file is changed, as the new contents are measured against it.
        const qint64 size = QFileInfo(path).size();
        if (change == QLatin1String("delete"))
            QVERIFY(QFile::remove(path));
        else if (change == QLatin1String("resize"))
            QVERIFY(writeFile(path, QByteArray(size + 1, 'x')));
        else if (change == QLatin1String("empty"))
            QVERIFY(writeFile(path, QByteArray()));
        else if (change == QLatin1String("same-size"))
            QVERIFY(writeFile(path, QByteArray(size, 'e')));

        QSignalSpy notify(_helper.get(), &HoneyFileHelper::honeyNotify);
        QSignalSpy errors(_helper.get(), &HoneyFileHelper::userFolderError);
        check();
        QCOMPARE(errors.count(), 0);
        if (message.isEmpty()) {
            QCOMPARE(notify.count(), 0);
            if (change == QLatin1String("same-size"))
                QCOMPARE(readFile(path), QByteArray(size, 'e'));
            return;
        }
        QCOMPARE(notify.count(), 1);
        // The arguments are the kind of message, the text, the alias of the folder and the name of
        // the decoy.
        QCOMPARE(notify.at(0), (QList<QVariant> { "notify", message, "b", target }));
        // Every decoy of every folder was put back.
        QVERIFY(allPlaced(a) && allPlaced(b));
        QVERIFY(_helper->honeyFilesPlaced("a") && _helper->honeyFilesPlaced("b"));
        // The first check repaired the files, so a second one finds nothing to report. A changed
        // decoy in a flagged folder is therefore written anew, although copyHoneyFilesForce()
        // alone would leave it.
        check();
        QCOMPARE(notify.count(), 1);
    }

    void testCheckReportsTheFirstFaultOnly()
    {
        const QString a = freshDir();
        const QString b = freshDir();
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a"), folderEntry(b, "b") }, true));
        // Three faults, made in another order than the one they are found in. Folders go in list
        // order and files in table order, so entry 2 of "a" comes before entry 4 of "a" and before
        // entry 0 of "b".
        QVERIFY(QFile::remove(at(b, englishTargets[0])));
        QVERIFY(QFile::remove(at(a, englishTargets[4])));
        QVERIFY(writeFile(at(a, englishTargets[2]), "x"));
        QSignalSpy notify(_helper.get(), &HoneyFileHelper::honeyNotify);
        check();
        QCOMPARE(notify.count(), 1);
        QCOMPARE(notify.at(0), (QList<QVariant> { "notify", "Honey file error", "a", englishTargets[2] }));
        QVERIFY(allPlaced(a) && allPlaced(b));
    }

    void testCheckSkips()
    {
        const QString vanished = freshDir();
        const QString foreign = freshDir();
        const QString unflagged = freshDir();
        QVERIFY(_helper->updateSyncFolderList(
            { folderEntry(vanished, "vanished"), folderEntry(foreign, "foreign"), folderEntry(unflagged, "unflagged"),
                folderEntry(freshDir(), QString()) },
            true));
        // A folder whose directory has gone is not examined.
        QVERIFY(QDir(vanished).removeRecursively());
        // One that could not take the files is skipped quietly, every time.
        _helper->removeHoneyFiles(foreign);
        // The flag has to be cleared as well, or the missing files would be reported as a fault.
        _helper->setHoneyFilesPlaced("foreign", false);
        QVERIFY(writeFile(at(foreign, englishTargets[1]), "the user's"));
        // One without its flag gets its files first.
        _helper->removeHoneyFiles(unflagged);
        _helper->setHoneyFilesPlaced("unflagged", false);

        QSignalSpy notify(_helper.get(), &HoneyFileHelper::honeyNotify);
        QSignalSpy errors(_helper.get(), &HoneyFileHelper::userFolderError);
        check();
        // The second round shows that a skipped folder stays quiet and that nothing done in the
        // first round turns into a fault later.
        check();
        QCOMPARE(notify.count(), 0);
        QCOMPARE(errors.count(), 0);
        QVERIFY(!QFileInfo::exists(vanished));
        QCOMPARE(readFile(at(foreign, englishTargets[1])), QByteArray("the user's"));
        // The flag stays off because the user's file still occupies one of the names.
        QVERIFY(!_helper->honeyFilesPlaced("foreign"));
        QVERIFY(allPlaced(unflagged));
        QVERIFY(_helper->honeyFilesPlaced("unflagged"));
    }

    void testEmptyFolderListChecksNothing()
    {
        QSignalSpy notify(_helper.get(), &HoneyFileHelper::honeyNotify);
        check();
        QCOMPARE(notify.count(), 0);
    }

    // A flagged folder that cannot take its files back after a fault is reported and loses its flag.
    void testFolderLostDuringFaultReaction()
    {
        const QString a = freshDir();
        const QString b = freshDir();
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a"), folderEntry(b, "b") }, true));
        QVERIFY(QFile::remove(at(a, englishTargets[0])));
        // The folder is there when the check looks at it, and a file in place of it when the decoys go back:
        // simplest by taking b's folder away and leaving a file of that name.
        QVERIFY(QDir(b).removeRecursively());
        // Cutting the trailing slash gives the file exactly the name the folder had, so the decoys
        // have nowhere to go.
        QVERIFY(writeFile(b.chopped(1), "not a folder"));

        QSignalSpy notify(_helper.get(), &HoneyFileHelper::honeyNotify);
        QSignalSpy errors(_helper.get(), &HoneyFileHelper::userFolderError);
        check();
        // The one notification comes from the file missing in "a". The error comes afterwards,
        // when the decoys are put back into all folders and "b" cannot take them.
        QCOMPARE(notify.count(), 1);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0), (QList<QVariant> { b, "b", 1 }));
        QVERIFY(!_helper->honeyFilesPlaced("b"));
        QVERIFY(allPlaced(a));
    }

    // ---- monitoring ----

    void testMonitorSwitch()
    {
        QSignalSpy monitor(_helper.get(), &HoneyFileHelper::ransomMonitor);
        QSignalSpy notify(_helper.get(), &HoneyFileHelper::honeyNotify);
        // Monitoring is off already, but the settings message is sent all the same. takeFirst()
        // removes it, so the count below starts from zero.
        _helper->setMoitorEnabled(false);
        QCOMPARE(notify.takeFirst(), (QList<QVariant> { "settings", "false", QString(), QString() }));
        _helper->setMoitorEnabled(true);
        _helper->setMoitorEnabled(true);
        // ransomMonitor reports changes only: switching off while off and switching on twice make
        // a single signal. The settings message goes out on each call.
        QCOMPARE(monitor.count(), 1);
        QCOMPARE(monitor.at(0), QList<QVariant> { true });
        QCOMPARE(notify.count(), 2);
        QCOMPARE(notify.at(1), (QList<QVariant> { "settings", "true", QString(), QString() }));
        QVERIFY(_helper->isMonitorEnabled());
        _helper->setMoitorEnabled(false);
        QVERIFY(!_helper->isMonitorEnabled());
    }

    // The worker checks at once when it starts, and its finding reaches this thread queued.
    void testWorkerThread()
    {
        const QString a = freshDir();
        QVERIFY(_helper->updateSyncFolderList({ folderEntry(a, "a") }, true));
        // The fault is in place before the worker starts, so its very first check must find it.
        QVERIFY(QFile::remove(at(a, englishTargets[2])));
        // An hour between checks rules out that a finding in this test comes from the timer rather
        // than from the start of the worker.
        _helper->setPollingInterval(3600 * 1000);

        // Written on the worker thread and read on this one, hence an atomic pointer with release
        // and acquire.
        QAtomicPointer<QThread> emittedOn;
        connect(_helper.get(), &HoneyFileHelper::honeyNotify, this,
            [&emittedOn](const QString &type) {
                // The settings message is sent by the switch itself, from this thread, and has to
                // be left out. The direct connection below runs the lambda on the emitting thread,
                // so currentThread() names the worker.
                if (type == QLatin1String("notify"))
                    emittedOn.storeRelease(QThread::currentThread());
            },
            Qt::DirectConnection);
        QSignalSpy notify(_helper.get(), &HoneyFileHelper::honeyNotify);
        _helper->setMoitorEnabled(true);
        QTRY_VERIFY(emittedOn.loadAcquire());
        // The helper's thread object is its child, which is how the test gets hold of it.
        QCOMPARE(emittedOn.loadAcquire(), _helper->findChild<QThread *>());
        QVERIFY(emittedOn.loadAcquire() != QThread::currentThread());
        // Delivered to this thread's objects queued, through its event loop.
        QTRY_COMPARE(notify.count(), 2);
        QCOMPARE(notify.at(1).at(0).toString(), QStringLiteral("notify"));
        // The notification does not mean the repair is finished, so the files are waited for.
        QTRY_VERIFY(allPlaced(a));

        // Off, and on again before the worker has wound down: it runs again and checks again.
        QVERIFY(QFile::remove(at(a, englishTargets[0])));
        // Reset before the switch is used, so that a value found later can only come from the
        // second run.
        emittedOn.storeRelease(nullptr);
        _helper->setMoitorEnabled(false);
        _helper->setMoitorEnabled(true);
        QTRY_VERIFY(emittedOn.loadAcquire());
        QTRY_VERIFY(_helper->findChild<QThread *>()->isRunning());
        _helper->setMoitorEnabled(false);
        // The worker is allowed to finish before cleanup() destroys the helper.
        QTRY_VERIFY(_helper->findChild<QThread *>()->isFinished());
    }

    void testPollingInterval()
    {
        QCOMPARE(_helper->pollingInterval(), 30000);
        _helper->setPollingInterval(5000);
        // A negative interval is ignored, and the 5000 set before it stays.
        _helper->setPollingInterval(-1);
        QCOMPARE(_helper->pollingInterval(), 5000);
    }

    void testUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("base");
        QTest::newRow("plain") << "https://cloud.example" << "https://cloud.example";
        QTest::newRow("one slash") << "https://cloud.example/" << "https://cloud.example";
        // Only one slash is removed from the end, so the address built from this row still has two
        // in front of index.php.
        QTest::newRow("two slashes keep one") << "https://cloud.example//" << "https://cloud.example/";
        QTest::newRow("with a path") << "http://127.0.0.1:8080/cloud/" << "http://127.0.0.1:8080/cloud";
    }

    void testUrls()
    {
        QFETCH(QString, url);
        QFETCH(QString, base);
        _helper->setUrl(url);
        QCOMPARE(_helper->settingsUrl(), base + "/index.php/settings/admin/ransomware/getDefaultAgentStatus");
        QCOMPARE(_helper->notifyUrl(), base + "/index.php/settings/admin/ransomware/ransomwareNotify?type=warning&msg=Honey%20files%20err");
    }

    void testInstanceIsCreatedOnce()
    {
        // With no helper left, instance() has to create one and then keep returning it. The test
        // deletes that one itself before it builds the next, so there are never two.
        _helper.reset();
        HoneyFileHelper *helper = HoneyFileHelper::instance();
        QVERIFY(helper);
        QCOMPARE(HoneyFileHelper::instance(), helper);
        delete helper;
        _helper = std::make_unique<HoneyFileHelper>();
    }
};

// No widgets are involved, but the worker test needs the event loop of the core application for
// its waits.
QTEST_GUILESS_MAIN(TestHoneyFiles)
#include "testhoneyfiles.moc"
