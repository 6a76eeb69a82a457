// The exclusion matcher: list syntax, built-in names, hidden files, conflict copies and list loading.

#include "excludedfiles.h"
#include "messagecapture.h"
#include "testhelpers.h"
#include "utility.h"

#include <QtConcurrent>
#include <QtTest>

using KZM::Test::MessageCapture;
using KZM::Test::writeFile;

// Checks ExcludedFiles by writing a pattern list into a temporary folder, loading it with
// reloadExcludeFiles() and comparing the verdicts for chosen paths. There are two ways to ask:
// isExcluded() takes a full path plus a base and answers yes or no, while traversalMatch() and the
// function from trelkTraversalMatchFun() take a relative path with its item type and say why. The
// test functions share one temporary folder, and its config part is cleared before each test and
// each data row. Expected kinds travel through QTest data columns, which is why ExcludeKind has to
// be declared as a metatype here, at namespace scope.
Q_DECLARE_METATYPE(ExcludeKind)

class TestExcludedFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    // The list has a folder of its own because reloadExcludeFiles() also picks up certain lists
    // lying beside it, as testHoneyListBesideTheUserList() shows.
    QString listPath() const { return _dir.filePath(QStringLiteral("config/sync-exclude.lst")); }
    // The trailing slash matters: the tests append relative paths directly to this string.
    QString base() const { return _dir.filePath(QStringLiteral("root/")); }

private slots:
    // QtTest runs this before every test function and every data row. Without it a list written by
    // one row would still be there for the next: the "none" row of the honey list test would find
    // the files of the two rows before it. Files below root/ are not removed.
    void init()
    {
        QDir(_dir.filePath(QStringLiteral("config"))).removeRecursively();
    }

    // Rows with an empty pattern list test the rules that hold without any list. A plain literal
    // streamed into a row is stored as a QString, so the patterns need an explicit QByteArray to
    // fit their column.
    void testIsExcluded_data()
    {
        QTest::addColumn<QByteArray>("patterns");
        QTest::addColumn<QString>("path"); // relative to the base; a trailing "/" marks a folder
        QTest::addColumn<bool>("excludeHidden");
        QTest::addColumn<bool>("expected");

        QTest::newRow("name pattern at any depth") << QByteArray("*.tmp") << "a/b/c.tmp" << false << true;
        QTest::newRow("name pattern is the whole name") << QByteArray("foo") << "a/foobar" << false << false;
        // A pattern without a slash is tried against each part of the path, so x.txt is excluded
        // through its parent folder foo.
        QTest::newRow("name pattern excludes a folder and its contents") << QByteArray("foo") << "a/foo/x.txt" << false << true;
        // A pattern with a slash is compared part by part. Here "*.txt" would have to cover
        // "b/c.txt", which is two parts.
        QTest::newRow("star does not cross a slash") << QByteArray("a/*.txt") << "a/b/c.txt" << false << false;
        QTest::newRow("path pattern with star") << QByteArray("a/*.txt") << "a/c.txt" << false << true;
        QTest::newRow("path pattern is anchored at the base") << QByteArray("docs/build") << "x/docs/build" << false << false;
        QTest::newRow("path pattern covers what is below") << QByteArray("docs/build") << "docs/build/out.o" << false << true;
        // A leading slash ties even a single name to the base: "/build" takes build/ but, in the
        // next row, not src/build/.
        QTest::newRow("leading slash anchors") << QByteArray("/build") << "build/" << false << true;
        QTest::newRow("leading slash: not deeper") << QByteArray("/build") << "src/build/" << false << false;
        QTest::newRow("folders only: folder") << QByteArray("cache/") << "cache/" << false << true;
        QTest::newRow("folders only: file") << QByteArray("cache/") << "cache" << false << false;
        // The slash at the end limits the pattern to folders but does not anchor it, so cache is
        // found below a/. It must be a folder there, since x lies inside it.
        QTest::newRow("folders only: inside the folder") << QByteArray("cache/") << "a/cache/x" << false << true;
        QTest::newRow("question mark is one character") << QByteArray(".*.sw?") << ".x.swp" << false << true;
        QTest::newRow("question mark is not two") << QByteArray(".*.sw?") << ".x.swpp" << false << false;
        QTest::newRow("character class") << QByteArray("file[0-9].txt") << "file3.txt" << false << true;
        QTest::newRow("character class misses") << QByteArray("file[0-9].txt") << "filea.txt" << false << false;
        QTest::newRow("negated class") << QByteArray("[!a]*.log") << "b.log" << false << true;
        QTest::newRow("negated class misses") << QByteArray("[!a]*.log") << "a.log" << false << false;
        // Read as a regular expression, this pattern would match "abxtxt" but not its own text, so
        // the plus sign, brackets and dot must be taken literally.
        QTest::newRow("regex characters are literal") << QByteArray("a+(b).txt") << "a+(b).txt" << false << true;
        // The C++ literal is the pattern \*.txt, which asks for a name that really begins with a
        // star.
        QTest::newRow("backslash escapes a star") << QByteArray("\\*.txt") << "x.txt" << false << false;
        QTest::newRow("blanks in a pattern") << QByteArray("System Volume Information") << "System Volume Information/" << false << true;
        QTest::newRow("leading ] is stripped") << QByteArray("]Thumbs.db") << "Thumbs.db" << false << true;
        QTest::newRow("comment lines are ignored") << QByteArray("#foo") << "#foo" << false << false;
        // If the carriage return stayed on the line, the second pattern would end in "\r" and
        // x.old would not match.
        QTest::newRow("windows line ends") << QByteArray("*.bak\r\n*.old\r\n") << "x.old" << false << true;
        QTest::newRow("case matters here") << QByteArray("*.TMP") << "x.tmp" << false << false;
        // The file config is not hidden itself; the verdict comes from the folder .git above it.
        // The next row differs only in the flag.
        QTest::newRow("hidden when asked") << QByteArray() << ".git/config" << true << true;
        QTest::newRow("hidden allowed") << QByteArray() << ".git/config" << false << false;
        QTest::newRow("hidden folder on the way") << QByteArray() << "a/.cache/b/" << true << true;
        QTest::newRow("journal") << QByteArray() << "kzjournal_0123456789ab.db" << false << true;
        QTest::newRow("journal wal") << QByteArray() << "kzjournal_0123456789ab.db-wal" << false << true;
        QTest::newRow("journal shm") << QByteArray() << "kzjournal_0123456789ab.db-shm" << false << true;
        QTest::newRow("journal rollback") << QByteArray() << "kzjournal_0123456789ab.db-journal" << false << true;
        QTest::newRow("journal ctmp") << QByteArray() << "kzjournal_0123456789ab.db.ctmp" << false << true;
        QTest::newRow("set-aside journal") << QByteArray() << "kzjournal_0123456789ab.db.corrupt-20240102-030405" << false << true;
        QTest::newRow("set-aside journal wal") << QByteArray() << "kzjournal_0123456789ab.db.corrupt-20240102-030405-wal" << false << true;
        // The prefix and the .db ending alone do not make a journal; the part between them has to
        // fit as well. A user's own file with a similar name must still be synchronized.
        QTest::newRow("a look-alike of the journal") << QByteArray() << "kzjournal_notes.db" << false << false;
        QTest::newRow("partial download") << QByteArray() << "a/.report.pdf.~1a2b3c" << false << true;
        QTest::newRow("decryption temp file") << QByteArray() << ".report.pdf_dec.~7f" << false << true;
        // The leading dot and the hexadecimal digits after ".~" are both required; this row and
        // the next drop one of them each, so that ordinary files are not taken for partial
        // downloads.
        QTest::newRow("partial download needs the dot") << QByteArray() << "report.pdf.~1a2b" << false << false;
        QTest::newRow("partial download needs hex") << QByteArray() << ".report.pdf.~xyz" << false << false;
        QTest::newRow("name of 255 bytes") << QByteArray() << QString(255, QLatin1Char('a')) << false << false;
        QTest::newRow("name of 256 bytes") << QByteArray() << QString(256, QLatin1Char('a')) << false << true;
        // The limit counts UTF-8 bytes, not characters: U+00E9 takes two bytes, so 128 of them
        // make 256, one more than the 255 allowed.
        QTest::newRow("name of 256 bytes in 128 characters") << QByteArray() << QString(128, QChar(0xe9)) << false << true;
        // The path equals the base, so nothing is left to match, and even "*" must not exclude the
        // whole tree.
        QTest::newRow("the base itself") << QByteArray("*") << "" << false << false;
        QTest::newRow("range in a class") << QByteArray("v[1-3]") << "v2" << false << true;
        QTest::newRow("range in a class misses") << QByteArray("v[1-3]") << "v4" << false << false;
        QTest::newRow("caret negates a class") << QByteArray("[^a]b") << "cb" << false << true;
        // A closing bracket directly after the opening one is a member of the class, so "[]y]"
        // means either "]" or "y".
        QTest::newRow("closing bracket first in a class") << QByteArray("x[]y]") << "x]" << false << true;
        // With no character after it to end a range, the dash stands for itself: the class holds
        // "a" and "-".
        QTest::newRow("dash at the end of a class") << QByteArray("x[a-]") << "x-" << false << true;
        QTest::newRow("unclosed bracket is literal") << QByteArray("a[b") << "a[b" << false << true;
        QTest::newRow("a class never matches a slash") << QByteArray("a[/]b") << "a/b" << false << false;
        QTest::newRow("backslash at the end is literal") << QByteArray("a\\") << "a\\" << false << true;
        // U+1F600 takes two QChars in a QString and four bytes in UTF-8, so a matcher that stepped
        // by either unit would need more than one question mark.
        QTest::newRow("question mark is one character beyond the BMP")
            << QByteArray("x?y") << QStringLiteral("x\U0001F600y") << false << true;
        QTest::newRow("star between path parts") << QByteArray("a/*/c") << "a/b/c" << false << true;
        // The star matches the folder a/b, and c is excluded because it lies below a match, not
        // because the star crossed a slash.
        QTest::newRow("a star part covers what is below") << QByteArray("a/*") << "a/b/c" << false << true;
        QTest::newRow("stars need their parts") << QByteArray("a/*/c") << "a/c" << false << false;
        // Taking the first "ab" after "y" leaves a final "ab" unmatched. The second star has to
        // grow from "y" to "yab" so that the last "ab" ends the name.
        QTest::newRow("star in the middle backtracks") << QByteArray("*ab*ab") << "xabyabab" << false << true;
        QTest::newRow("star in the middle misses") << QByteArray("*ab*abc") << "xabyabab" << false << false;
        // A run of stars is one star, and matching it stays cheap.
        QTest::newRow("thousands of stars")
            << QByteArray(5000, '*') + "x" << QString(200, QLatin1Char('a')) + QLatin1Char('x') << false << true;
        // A miss is the expensive case: the name holds 100 places where the final "x" fits, and
        // each fails because "y" follows.
        QTest::newRow("thousands of stars miss")
            << QByteArray(5000, '*') + "x" << QString(100, QLatin1Char('x')) + QLatin1String("y") << false << false;
        // Nothing in the name is an "x", so the match must fail, yet the stars could share out the
        // 250 letters in a vast number of ways. A matcher that tried them all would not finish in
        // reasonable time.
        QTest::newRow("stars and question marks")
            << QByteArray("*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?x")
            << QString(250, QLatin1Char('a')) << false << false;
    }

    // Each row gets a new matcher and its own list file, so no pattern carries over from one row
    // to the next. The reload is checked first, since a list that failed to load would let the
    // rows expecting false pass for the wrong reason.
    void testIsExcluded()
    {
        QFETCH(QByteArray, patterns);
        QFETCH(QString, path);
        QFETCH(bool, excludeHidden);
        QFETCH(bool, expected);

        QVERIFY(writeFile(listPath(), patterns));
        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        QVERIFY(excluded.reloadExcludeFiles());
        QCOMPARE(excluded.isExcluded(base() + path, base(), excludeHidden), expected);
    }

    // The pattern "*" together with excludeHidden would exclude anything below the base, so a
    // false answer can only mean that the path was recognised as lying outside. The last check
    // passes a base that differs from the constructor's and has no trailing slash, and both must
    // work.
    void testPathsOutsideTheBase()
    {
        QVERIFY(writeFile(listPath(), "*"));
        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        QVERIFY(excluded.reloadExcludeFiles());
        QVERIFY(!excluded.isExcluded(_dir.filePath(QStringLiteral("elsewhere/a.txt")), base(), true));
        // "rootless" begins with the same letters as "root", so this fails if the base is compared
        // without regard to the slash that ends its last part.
        QVERIFY(!excluded.isExcluded(_dir.filePath(QStringLiteral("rootless/a.txt")), base(), true));
        // Remote use: server paths with the WebDAV prefix as base, folders marked by "/".
        QVERIFY(excluded.isExcluded(QStringLiteral("/remote.php/dav/files/u/a/"), QStringLiteral("/remote.php/dav/files/u"), false));
    }

    // The paths asked about carry no trailing slash, so the matcher has to look at the disk to
    // learn whether a folders-only pattern applies. Writing out.o makes root/build a folder, while
    // root/src/build is created as a file.
    void testFolderTypeFromTheDisk()
    {
        QVERIFY(writeFile(listPath(), "build/"));
        QVERIFY(writeFile(base() + QStringLiteral("build/out.o"), "x"));
        QVERIFY(writeFile(base() + QStringLiteral("src/build"), "a file"));
        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        QVERIFY(excluded.reloadExcludeFiles());
        QVERIFY(excluded.isExcluded(base() + QStringLiteral("build"), base(), false));
        QVERIFY(!excluded.isExcluded(base() + QStringLiteral("src/build"), base(), false));
    }

    void testConflictFiles_data()
    {
        QTest::addColumn<int>("number");
        QTest::newRow("first copy") << 1;
        QTest::newRow("a further copy of the same second") << 2;
    }

    // No list is added and nothing is reloaded: the conflict rule depends only on the switch,
    // which is off in a new matcher and takes effect at once in both directions.
    void testConflictFiles()
    {
        QFETCH(int, number);
        // A fixed UTC time keeps the name the same on every run and in every time zone. Only the
        // number tells apart two copies made in the same second.
        const QString conflict = KZM::Utility::makeConflictFileName(QStringLiteral("a/b.txt"),
            QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC), QString(), number);
        ExcludedFiles excluded(base());
        QVERIFY(!excluded.isExcluded(base() + conflict, base(), false));
        excluded.setExcludeConflictFiles(true);
        QVERIFY(excluded.isExcluded(base() + conflict, base(), false));
        // Unlike isExcluded(), this takes the path relative to the base, as UTF-8 bytes, and the
        // caller supplies the item type.
        QCOMPARE(excluded.traversalMatch(conflict.toUtf8(), ItemTypeFile), ExcludeKind::ConflictFile);
        excluded.setExcludeConflictFiles(false);
        QCOMPARE(excluded.traversalMatch(conflict.toUtf8(), ItemTypeFile), ExcludeKind::NotExcluded);
    }

    void testTraversalKinds_data()
    {
        QTest::addColumn<QByteArray>("path");
        // The type is stored as a plain int and cast back in the test, so ItemType needs no
        // metatype declaration here.
        QTest::addColumn<int>("type");
        QTest::addColumn<ExcludeKind>("kind");

        QTest::newRow("listed name") << QByteArray("x/y.tmp") << int(ItemTypeFile) << ExcludeKind::ExcludedByList;
        // This row and the next use the same path and differ only in the type passed in, which
        // alone decides whether "cache/" applies.
        QTest::newRow("listed folder") << QByteArray("x/cache") << int(ItemTypeDirectory) << ExcludeKind::ExcludedByList;
        QTest::newRow("folder-only pattern on a file") << QByteArray("x/cache") << int(ItemTypeFile) << ExcludeKind::NotExcluded;
        QTest::newRow("journal") << QByteArray("kzjournal_0123456789ab.db") << int(ItemTypeFile) << ExcludeKind::Internal;
        QTest::newRow("journal companion") << QByteArray("kzjournal_0123456789ab.db-wal") << int(ItemTypeFile) << ExcludeKind::Internal;
        QTest::newRow("partial download") << QByteArray("x/.y.txt.~1f2e") << int(ItemTypeFile) << ExcludeKind::Internal;
        // 300 bytes exceed the limit of 255. The reason is reported as a kind of its own, apart
        // from the list and the internal files.
        QTest::newRow("too long") << QByteArray(300, 'n') << int(ItemTypeFile) << ExcludeKind::NameTooLong;
        // The traversal function has no parameter for hidden files, so a leading dot alone does
        // not exclude anything here.
        QTest::newRow("hidden is the core's business") << QByteArray(".hidden") << int(ItemTypeFile) << ExcludeKind::NotExcluded;
        QTest::newRow("plain") << QByteArray("x/y.txt") << int(ItemTypeFile) << ExcludeKind::NotExcluded;
    }

    void testTraversalKinds()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, type);
        QFETCH(ExcludeKind, kind);

        QVERIFY(writeFile(listPath(), "*.tmp\ncache/\n"));
        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        QVERIFY(excluded.reloadExcludeFiles());
        // The rows go through the returned function rather than traversalMatch(), so they also
        // cover what a caller that holds only this function gets.
        const auto hook = excluded.trelkTraversalMatchFun();
        QCOMPARE(hook(path, ItemType(type)), kind);
    }

    // The fingerprint changes exactly when what the matcher leaves out may change.
    void testFingerprint_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("conflictsAfter"); // conflict copies excluded after, never before
        QTest::addColumn<bool>("same");

        // Both lists hold the same two patterns; order, comments and the empty line must not
        // count.
        QTest::newRow("same patterns in another order, with comments") << QByteArray("*.tmp\nfoo/\n") << QByteArray("# x\nfoo/\n\n*.tmp\n") << false << true;
        QTest::newRow("a pattern added") << QByteArray("*.tmp\n") << QByteArray("*.tmp\n*.log\n") << false << false;
        // With the slash, a file named foo is no longer left out, so the fingerprint has to differ
        // although the name is the same.
        QTest::newRow("a pattern for folders only") << QByteArray("foo\n") << QByteArray("foo/\n") << false << false;
        QTest::newRow("conflict copies left out") << QByteArray("*.tmp\n") << QByteArray("*.tmp\n") << true << false;
    }

    void testFingerprint()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(bool, conflictsAfter);
        QFETCH(bool, same);

        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        QVERIFY(writeFile(listPath(), before));
        QVERIFY(excluded.reloadExcludeFiles());
        // Taken with conflict copies still included, the state of a new matcher, so the last row
        // differs from it by the switch alone.
        const QByteArray first = excluded.fingerprint();
        QVERIFY(writeFile(listPath(), after));
        QVERIFY(excluded.reloadExcludeFiles());
        excluded.setExcludeConflictFiles(conflictsAfter);
        // Comparing the result of == with the expected flag lets one line check both the rows that
        // must agree and those that must differ.
        QCOMPARE(excluded.fingerprint() == first, same);

        // Another matcher with the same settings, as the next start of the program makes it, agrees.
        ExcludedFiles again(base());
        again.addExcludeFilePath(listPath());
        QVERIFY(again.reloadExcludeFiles());
        again.setExcludeConflictFiles(conflictsAfter);
        // The first matcher has loaded two lists in turn and this one only the second. Equal
        // fingerprints show that the value depends on the current settings and not on earlier
        // loads.
        QCOMPARE(again.fingerprint(), excluded.fingerprint());
    }

    // A false return reports that some list could not be read, but it does not undo the load: the
    // patterns from the readable list are in force afterwards.
    void testMissingListFailsTheReload()
    {
        QVERIFY(writeFile(listPath(), "*.tmp"));
        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        excluded.addExcludeFilePath(_dir.filePath(QStringLiteral("nowhere/sync-exclude.lst")));
        QVERIFY(!excluded.reloadExcludeFiles());
        QVERIFY(excluded.isExcluded(base() + QStringLiteral("a.tmp"), base(), false)); // what could be read applies
    }

    void testHoneyListBesideTheUserList_data()
    {
        QTest::addColumn<QString>("honeyName");
        QTest::newRow("current name") << "sync-h-exclude.lst";
        QTest::newRow("older name") << "h-exclude.lst";
        QTest::newRow("none") << "";
    }

    // The honey list is never passed to addExcludeFilePath(); the reload has to find it in the
    // folder of the user's list under either name. In the row without one the reload must still
    // succeed, so its absence is no error.
    void testHoneyListBesideTheUserList()
    {
        QFETCH(QString, honeyName);
        QVERIFY(writeFile(listPath(), "*.tmp\n"));
        if (!honeyName.isEmpty())
            QVERIFY(writeFile(_dir.filePath(QStringLiteral("config/") + honeyName), "]~$decoy-0.docx\n]~$decoy-1.pdf\n"));

        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        QVERIFY(excluded.reloadExcludeFiles());
        // The path matches the second line of the honey list, with the leading "]" stripped, and
        // lies in a subfolder, so both lines must be read and apply at any depth. For the row
        // without a honey list the same name must stay included.
        QCOMPARE(excluded.isExcluded(base() + QStringLiteral("sub/~$decoy-1.pdf"), base(), false), !honeyName.isEmpty());
        QVERIFY(excluded.isExcluded(base() + QStringLiteral("a.tmp"), base(), false));
    }

    // A list of 100,000 ordinary lines: every one of them still applies.
    void testLongList()
    {
        QByteArray list;
        // Each round adds four lines of different shape: a name ending, an exact name, a name
        // beginning and an anchored path. 25,000 rounds give the 100,000 lines, numbered 0 to
        // 24999.
        for (int i = 0; i < 25000; ++i) {
            const QByteArray n = QByteArray::number(i);
            list += "*.ext" + n + "\nname" + n + ".dat\ntmp" + n + "_*\ndir" + n + "/sub/*\n";
        }
        list += "*.tmp\n";
        QVERIFY(writeFile(listPath(), list));
        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        QVERIFY(excluded.reloadExcludeFiles());

        QVERIFY(excluded.isExcluded(base() + QStringLiteral("x.tmp"), base(), false));
        // 24999 is the last number written, so this fails if the end of the list is cut off.
        QVERIFY(excluded.isExcluded(base() + QStringLiteral("a/b.ext24999"), base(), false));
        QVERIFY(excluded.isExcluded(base() + QStringLiteral("name12345.dat"), base(), false));
        QVERIFY(excluded.isExcluded(base() + QStringLiteral("q/tmp777_report"), base(), false));
        QVERIFY(excluded.isExcluded(base() + QStringLiteral("dir4242/sub/a.txt"), base(), false));
        QVERIFY(!excluded.isExcluded(base() + QStringLiteral("x.txt"), base(), false));
        // These near misses guard against shortcuts for long lists that are too generous: an exact
        // name must not match as a prefix, and in the next line a path pattern must not match
        // below q/.
        QVERIFY(!excluded.isExcluded(base() + QStringLiteral("name12345.dat2"), base(), false));
        QVERIFY(!excluded.isExcluded(base() + QStringLiteral("q/dir4242/sub/a.txt"), base(), false));
    }

    // A line that cannot be used is left out with a warning that names it; the others apply.
    void testUnusablePatternIsSkipped()
    {
        // The range runs backwards, from z to a, which makes the second line unusable.
        QVERIFY(writeFile(listPath(), "*.tmp\nfile[z-a].txt\n"));
        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        // The capture has to exist before the reload, because the warning is issued while the list
        // is being loaded.
        MessageCapture capture;
        // An unusable line does not fail the reload, in contrast to a list file that cannot be
        // read.
        QVERIFY(excluded.reloadExcludeFiles());
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("dravlin.exclude"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QLatin1String("file[z-a].txt")), qPrintable(warnings.first()));
        QVERIFY(excluded.isExcluded(base() + QStringLiteral("x.tmp"), base(), false));
        // The bad pattern must vanish entirely; "filez.txt" would match if the class were reduced
        // to its end points.
        QVERIFY(!excluded.isExcluded(base() + QStringLiteral("filez.txt"), base(), false));
    }

    // Loads the list from the source tree instead of a written one, and checks files it must catch
    // as well as an ordinary name it must leave alone.
    void testShippedListLoads()
    {
        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(KZM::Test::sourceDir() + QStringLiteral("/resources/sync-exclude.lst"));
        QVERIFY(excluded.reloadExcludeFiles());
        QVERIFY(excluded.isExcluded(base() + QStringLiteral("notes.txt~"), base(), false));
        // excludeHidden is false, so the leading dot cannot be the reason for this match.
        QVERIFY(excluded.isExcluded(base() + QStringLiteral(".~lock.report.odt#"), base(), false));
        QVERIFY(!excluded.isExcluded(base() + QStringLiteral("notes.txt"), base(), false));
    }

    // Every reload reads the same unchanged list, so the right answers never vary. A wrong one
    // would mean that the worker saw the patterns while they were missing or half replaced.
    void testReloadWhileTheWorkerMatches()
    {
        QVERIFY(writeFile(listPath(), "*.tmp\n"));
        ExcludedFiles excluded(base());
        excluded.addExcludeFilePath(listPath());
        QVERIFY(excluded.reloadExcludeFiles());
        const auto hook = excluded.trelkTraversalMatchFun();

        std::atomic<bool> stop { false };
        // The worker counts wrong answers instead of using QVERIFY, which leaves its function with
        // a plain return and so does not fit a lambda that returns an int.
        QFuture<int> worker = QtConcurrent::run([&] {
            int wrong = 0;
            while (!stop) {
                // The comparison adds 1 for a wrong answer and 0 for a right one. This line
                // notices lost patterns, the next one false matches.
                wrong += hook("a/b.tmp", ItemTypeFile) != ExcludeKind::ExcludedByList;
                wrong += hook("a/b.txt", ItemTypeFile) != ExcludeKind::NotExcluded;
            }
            return wrong;
        });
        for (int i = 0; i < 200; ++i)
            QVERIFY(excluded.reloadExcludeFiles());
        // Must come before result(), which blocks until the worker returns; the worker's loop ends
        // only once this flag is set.
        stop = true;
        QCOMPARE(worker.result(), 0);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestExcludedFiles)
#include "testexcludedfiles.moc"
