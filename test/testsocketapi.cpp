/*
 * Sends requests over the file-manager channel and compares the lines that come back, along with
 * their side effects: share signals, clipboard text, opened addresses and log output. Extension
 * collects incoming lines while events are processed, and its ask() closes each request with a
 * uniquely numbered status query, so a test knows where an answer ends and can prove silence
 * without sleeping. The test class sets up one server, two accounts and three folders once, and
 * every test shares them, so the tests depend on their order. Folder runs are switched off except
 * inside runSync(), and the final test destroys the folder manager that the others use.
 */
#include "accountmanager.h"
#include "browsercatcher.h"
#include "folder.h"
#include "folderman.h"
#include "foldertest.h"
#include "logger.h"
#include "messagecapture.h"
#include "socketapi.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "theme.h"
#include "wiretest.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace KZM;
using namespace KZM::Test;

namespace {

// A file-manager extension as seen from the client: a local socket speaking lines.
class Extension
{
public:
    // Nothing processes events between connecting and installing the readyRead handler, so the
    // first announcements cannot slip past it. The handler captures this, so the object has to
    // stay where it was built. A failed connection is not reported here; callers check
    // isConnected().
    explicit Extension(const QString &serverName)
    {
        _socket.connectToServer(serverName);
        _socket.waitForConnected(5000);
        QObject::connect(&_socket, &QIODevice::readyRead, [this] {
            // One readyRead may bring several lines or only part of one. The loop takes the
            // complete lines and leaves a partial one in the socket until its newline arrives;
            // chopped(1) then drops that newline.
            while (_socket.canReadLine())
                _lines << QString::fromUtf8(_socket.readLine()).chopped(1);
        });
    }

    bool isConnected() const { return _socket.state() == QLocalSocket::ConnectedState; }
    void write(const QByteArray &bytes)
    {
        // The flush hands the bytes to the system at once, so they leave even if the test does not
        // process events next.
        _socket.write(bytes);
        _socket.flush();
    }
    void disconnect() { _socket.disconnectFromServer(); }

    // Every line that came in up to and including the first one equal to @p last; empty when it never comes.
    QStringList linesUntil(const QString &last)
    {
        QElapsedTimer waited;
        waited.start();
        // Waits in slices of 50 ms so that the 10 second limit is checked even when no event
        // arrives. Processing events is also what lets the channel, which runs in this same
        // process, read the request and answer it.
        while (!_lines.contains(last) && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const int end = _lines.indexOf(last);
        // On a timeout the collected lines stay in _lines, so a later call can still find them.
        if (end < 0)
            return {};
        // Lines after the match are kept for the next call. With A, B, C waiting and B asked for,
        // A and B are returned and C remains.
        const QStringList taken = _lines.mid(0, end + 1);
        _lines = _lines.mid(end + 1);
        return taken;
    }

    // What a command answers: the lines before the answer to a status request sent right after it.
    QStringList ask(const QByteArray &bytes)
    {
        // The number makes each fence unique, so a late answer to an earlier fence cannot end this
        // wait. The first call sends /fence-1, which lies in no synced folder, and therefore waits
        // for STATUS:NOP:/fence-1.
        const QByteArray fence = "/fence-" + QByteArray::number(++_fences);
        // With empty bytes only the fence goes out, and the result is whatever the channel had
        // pushed since the last call. This relies on the channel answering in the order it was
        // asked.
        write(bytes);
        write("RETRIEVE_FILE_STATUS:" + fence + "\n");
        QStringList lines = linesUntil(QStringLiteral("STATUS:NOP:") + QString::fromLatin1(fence));
        // The fence's own answer is removed. On a timeout a marker line is returned instead of an
        // empty list, so a channel that hangs cannot pass for one that rightly stayed silent.
        if (!lines.isEmpty())
            lines.removeLast();
        else
            lines << QStringLiteral("<no answer to the fence>");
        return lines;
    }

    static QString versionLine() { return QStringLiteral("VERSION:2.7.0 (build 10):1.1"); }

    // Lines received but not yet taken by linesUntil(). Public because testLineInTwoPieces checks
    // that nothing has arrived.
    QStringList _lines;

private:
    QLocalSocket _socket;
    int _fences = 0;
};

}

// The file-manager channel from the extension's side: a real local socket to the channel the folder manager
// made, real folders and journals, and runs against the development server that give the files their state.
class TestSocketApi : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    DevServer _server;
    AccountState *_alice = nullptr;
    // Added to the account manager but never connected, which is what makes the NOTCONNECTED
    // answers possible.
    AccountState *_offline = nullptr;
    // Declared before _man, which is built with a clock taken from it, so that it is destroyed
    // after _man.
    ManualClock _clock;
    std::unique_ptr<FolderMan> _man;
    Folder *_photos = nullptr; // syncs /photos
    Folder *_whole = nullptr; // syncs the whole server; never run
    Folder *_away = nullptr; // of an account that is not connected

    // Asks _man each time, so it must not be called once _man has been reset.
    SocketApi *api() const { return _man->socketApi(); }
    // Plain concatenation: it relies on path() ending in a slash, so rel must not start with one.
    // For a path without the trailing slash the tests use cleanPath().
    QString photos(const QString &rel = QString()) const { return _photos->path() + rel; }

    // Fills in the folder paths in expected replies, so that the data rows can be written without
    // knowing the temporary directory.
    QString expand(QString text) const
    {
        text.replace(QLatin1String("{photos}"), _photos->cleanPath());
        text.replace(QLatin1String("{whole}"), _whole->cleanPath());
        text.replace(QLatin1String("{away}"), _away->cleanPath());
        return text;
    }
    // Byte for byte, so that malformed requests stay malformed.
    QByteArray expand(QByteArray bytes) const
    {
        // encodeName gives the bytes the file system uses for the path, while the rest of the
        // request, including NUL and invalid UTF-8, passes through unchanged. Callers wrap their
        // literals in QByteArray(...) because a bare literal converts to either overload's
        // parameter.
        bytes.replace("{photos}", QFile::encodeName(_photos->cleanPath()));
        bytes.replace("{whole}", QFile::encodeName(_whole->cleanPath()));
        bytes.replace("{away}", QFile::encodeName(_away->cleanPath()));
        return bytes;
    }

    static Folder *addFolder(FolderMan &man, AccountState *state, const QString &alias, const QString &dir,
        const QString &target)
    {
        FolderDefinition def;
        def.alias = alias;
        def.localPath = dir;
        def.targetPath = target;
        // The local directory is created first, so the folder never starts out on a path that is
        // missing.
        QDir().mkpath(dir);
        return man.addFolder(state, def);
    }

    // Connects a new extension and consumes the announcements up to lastRegistered, so that the
    // next ask() returns only what belongs to it. Folders are announced in alias order, so callers
    // pass the path of "whole", the last one. Ownership stays with ext; the returned pointer is
    // for convenience and is null if connecting or the announcements failed.
    static Extension *connected(std::unique_ptr<Extension> &ext, const QString &serverName, const QString &lastRegistered)
    {
        ext = std::make_unique<Extension>(serverName);
        if (!ext->isConnected() || ext->linesUntil(QStringLiteral("REGISTER_PATH:") + lastRegistered).isEmpty())
            return nullptr;
        return ext.get();
    }

    // Writes an old file into Photos and waits for its watcher: a run that starts before it noticed the file
    // takes the file's directory from the journal and does not see it.
    bool writeNoticedFile(const QString &rel, const QByteArray &data)
    {
        // The spy exists before the file is written, so a notification that comes quickly is not
        // lost. Only one for exactly this path counts, as the watcher may report others in the
        // meantime.
        QSignalSpy touched(_photos, &Folder::watchedFileChangedExternally);
        return writeOldFile(photos(rel), data) && QTest::qWaitFor([&] {
            return std::any_of(touched.cbegin(), touched.cend(),
                [&](const QList<QVariant> &args) { return args.at(0).toString() == photos(rel); });
        }, 60000);
    }

    // True when no folder is running, none is queued and none has a remote check under way. All
    // three matter, because a check that ends can queue another run.
    bool managerIdle() const
    {
        const auto folders = _man->map();
        return !_man->currentSyncFolder() && _man->scheduleQueue().isEmpty()
            && std::none_of(folders.cbegin(), folders.cend(), [](const Folder *f) { return f->etagJob(); });
    }

    // Runs happen only here. One that a watcher queued would otherwise start whenever its timer says, push
    // its statuses into another test's answers and upload local-only.txt. What else is queued runs too, and
    // the remote checks after the runs (whose answer allows runs again) end before runs are stopped again.
    bool runSync(Folder *f)
    {
        // Set up before syncing is enabled, so that a run that ends early is still recorded.
        QSignalSpy finished(f, &Folder::syncFinished);
        _man->setSyncEnabled(true);
        _man->scheduleFolderNext(f);
        // Waits first for this folder to finish and then for the whole manager to settle, each for
        // up to 60 seconds. Syncing is switched off again before the result is looked at, so a
        // timeout does not leave it on for the tests that follow.
        const bool ended = finished.wait(60000) && QTest::qWaitFor([this] { return managerIdle(); }, 60000);
        _man->setSyncEnabled(false);
        if (!ended)
            return false;
        // The first recorded finish is the one judged, even if the folder ran again before the
        // manager became idle. A run that ended with Problem counts as done, since single files
        // may fail while the rest is synced.
        const SyncResult::Status status = finished.at(0).at(0).value<SyncResult>().status();
        return status == SyncResult::Success || status == SyncResult::Problem;
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy stores signal arguments as QVariant, so this type must be known to the
        // meta-type system before testShareOpensTheDialog spies on the share signal.
        qRegisterMetaType<ShareDialogStartPage>();
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        // Set before the account connects, so that the capabilities it fetches already include
        // sharing. The menu rows depend on it.
        QVERIFY(_server.mergeCapabilities(
            QJsonObject { { QStringLiteral("files_sharing"), QJsonObject { { QStringLiteral("api_enabled"), true } } } }));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("photos/a.txt"), "a"));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("photos/sub/b.txt"), "b"));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("photos/noreshare.txt"), "n"));
        // These permissions produce the disabled "Resharing this file is not allowed" entry that
        // the menu test expects.
        QVERIFY(_server.setPermissions(_server.user(), QStringLiteral("photos/noreshare.txt"), QStringLiteral("WDNV")));
        // The name uses the single character U+00E9. One status row asks for it as a plain e
        // followed by a combining accent.
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("photos/caf\u00e9.txt"), "c"));

        _alice = AccountManager::instance()->addAccount(folderAccount(_server));
        QVERIFY(connectAccount(_alice));
        _offline = AccountManager::instance()->addAccount(folderAccount(_server));

        _man = std::make_unique<FolderMan>(nullptr, _clock.clock());
        // Switched off before any folder is added, so that adding one cannot start a run by
        // itself.
        _man->setSyncEnabled(false);
        connect(_alice, &AccountState::stateChanged, _man.get(), &FolderMan::slotAccountStateChanged);
        QVERIFY(api());
        QVERIFY2(api()->isListening(), qPrintable(api()->serverName()));

        // The aliases decide the announcement order, photos before whole, and connected() is
        // called throughout with whole as the last. An alias that sorts after it would leave an
        // announcement behind in the next answer.
        _photos = addFolder(*_man, _alice, QStringLiteral("photos"), _env.path(QStringLiteral("Photos/")), QStringLiteral("/photos"));
        _whole = addFolder(*_man, _alice, QStringLiteral("whole"), _env.path(QStringLiteral("Whole/")), QStringLiteral("/"));
        _away = addFolder(*_man, _offline, QStringLiteral("away"), _env.path(QStringLiteral("Away/")), QStringLiteral("/"));
        QVERIFY(_photos && _whole && _away);
        // This run fills the journal of Photos. Without it no file there would have the OK status,
        // the share answers or the private links that later tests expect.
        QVERIFY(runSync(_photos));
        QVERIFY(QFile::exists(photos(QStringLiteral("sub/b.txt"))));
        // Waiting for the watcher here keeps its notice from arriving in the middle of a later
        // test. The file must stay absent from the server for the NOTSYNCED and SYNC rows, so
        // tests that need it belong before testStatusPushesFollowARun, which runs this folder
        // again.
        QSignalSpy touched(_photos, &Folder::watchedFileChangedExternally);
        QVERIFY(Test::writeFile(photos(QStringLiteral("local-only.txt")), "not yet uploaded"));
        QTRY_VERIFY(!touched.isEmpty());
    }

    void cleanupTestCase()
    {
        // In a full run the last test has already reset the manager and this does nothing; it
        // matters when only some of the tests are selected.
        _man.reset();
    }

    void testEndpointIsPrivate()
    {
        const QString name = api()->serverName();
        QCOMPARE(name, qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + Theme::instance()->appName()
                + QLatin1String("/socket"));
        struct stat dir {};
        // lstat does not follow links, so a symbolic link in place of the directory would fail the
        // S_ISDIR check rather than be judged by its target.
        QCOMPARE(::lstat(QFile::encodeName(QFileInfo(name).absolutePath()).constData(), &dir), 0);
        QVERIFY(S_ISDIR(dir.st_mode));
        QCOMPARE(dir.st_mode & 0777, mode_t(0700));
        struct stat sock {};
        QCOMPARE(::lstat(QFile::encodeName(name).constData(), &sock), 0);
        QVERIFY(S_ISSOCK(sock.st_mode));
        // Only the group and other bits are checked here; the owner's bits may be anything. The
        // directory above is compared in full and has to be exactly 0700.
        QCOMPARE(sock.st_mode & 077, mode_t(0));
    }

    void testNewConnectionHearsItsFolders()
    {
        // Every folder that can sync, in alias order, before anything else.
        Extension ext(api()->serverName());
        QVERIFY(ext.isConnected());
        QCOMPARE(ext.ask(QByteArray()),
            (QStringList { QStringLiteral("REGISTER_PATH:") + _photos->cleanPath(),
                QStringLiteral("REGISTER_PATH:") + _whole->cleanPath() }));

        // One that writes at once is answered after the announcements.
        Extension eager(api()->serverName());
        // Written before events are processed, so the request is already waiting when the channel
        // takes up the connection. The announcements must still come first.
        eager.write("SHARE_MENU_TITLE\n");
        QCOMPARE(eager.ask(QByteArray()),
            (QStringList { QStringLiteral("REGISTER_PATH:") + _photos->cleanPath(),
                QStringLiteral("REGISTER_PATH:") + _whole->cleanPath(),
                QStringLiteral("SHARE_MENU_TITLE:Share with Tallowmere") }));
    }

    void testCommands_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QStringList>("reply");

        const QStringList none;
        // Converting a string literal to QByteArray stops at the first NUL, so a row with an
        // embedded NUL has to append it separately. The braces {photos}, {whole} and {away} are
        // filled in by testCommands().
        auto row = [](const char *name, const QByteArray &request, const QStringList &reply) {
            QTest::newRow(name) << request << reply;
        };

        row("version without colon", "VERSION\n", { Extension::versionLine() });
        row("version ignores its argument", "VERSION:whatever\n", { Extension::versionLine() });
        row("share menu title", "SHARE_MENU_TITLE\n", { "SHARE_MENU_TITLE:Share with Tallowmere" });

        row("status of a synced file", "RETRIEVE_FILE_STATUS:{photos}/a.txt\n", { "STATUS:OK:{photos}/a.txt" });
        row("status of a synced folder", "RETRIEVE_FOLDER_STATUS:{photos}/sub\n", { "STATUS:OK:{photos}/sub" });
        // Replies repeat the path as it was asked, with its trailing slash or dot-dot parts. An
        // extension can therefore match an answer to its question by comparing text.
        row("status of the folder root", "RETRIEVE_FOLDER_STATUS:{photos}/\n", { "STATUS:OK:{photos}/" });
        row("status of a new local file", "RETRIEVE_FILE_STATUS:{photos}/local-only.txt\n",
            { "STATUS:SYNC:{photos}/local-only.txt" });
        row("status of a file that is not there", "RETRIEVE_FILE_STATUS:{photos}/none.txt\n",
            { "STATUS:NOP:{photos}/none.txt" });
        // No test creates x.part. Exclusion is decided by the name, so the answer is IGNORE and
        // not the NOP given for none.txt.
        row("status of an excluded file", "RETRIEVE_FILE_STATUS:{photos}/x.part\n", { "STATUS:IGNORE:{photos}/x.part" });
        row("path outside every folder", "RETRIEVE_FILE_STATUS:/etc/passwd\n", { "STATUS:NOP:/etc/passwd" });
        row("dot-dot that stays inside", "RETRIEVE_FILE_STATUS:{photos}/sub/../a.txt\n",
            { "STATUS:OK:{photos}/sub/../a.txt" });
        row("dot-dot that climbs out", "RETRIEVE_FILE_STATUS:{photos}/../../../etc/passwd\n",
            { "STATUS:NOP:{photos}/../../../etc/passwd" });
        row("relative path", "RETRIEVE_FILE_STATUS:Photos/a.txt\n", { "STATUS:NOP:Photos/a.txt" });
        // With Photos as the folder, the path asked about is Photos2/a.txt. It begins with the
        // same characters but lies outside, so a match has to end at a path separator.
        row("folder name as a prefix of another", "RETRIEVE_FILE_STATUS:{photos}2/a.txt\n",
            { "STATUS:NOP:{photos}2/a.txt" });
        // Only the first colon separates the verb from its argument. The file does not exist,
        // hence NOP, but its whole name has to come back.
        row("colons stay in the argument", "RETRIEVE_FILE_STATUS:{photos}/a:b:c.txt\n",
            { "STATUS:NOP:{photos}/a:b:c.txt" });
        // The request holds e followed by the bytes CC 81, the combining accent, and the reply
        // holds C3 A9, the composed letter. The path is thus normalised before the lookup, and
        // this is the one row where the reply differs from the request in its spelling.
        row("decomposed name matches the composed one", "RETRIEVE_FILE_STATUS:{photos}/cafe\xcc\x81.txt\n",
            { "STATUS:OK:{photos}/caf\xc3\xa9.txt" });
        // The argument ends at the NUL, so /../x influences neither the lookup nor the echoed
        // path.
        row("bytes after a NUL are ignored", QByteArray("RETRIEVE_FILE_STATUS:{photos}/a.txt") + '\0' + "/../x\n",
            { "STATUS:OK:{photos}/a.txt" });
        row("two lines in one write", "SHARE_MENU_TITLE\nRETRIEVE_FILE_STATUS:{photos}/a.txt\n",
            { "SHARE_MENU_TITLE:Share with Tallowmere", "STATUS:OK:{photos}/a.txt" });

        row("share outside every folder", "SHARE:/tmp/x\n", { "SHARE:NOP:/tmp/x" });
        row("share of a folder whose account is offline", "SHARE:{away}/a.txt\n", { "SHARE:NOTCONNECTED:{away}/a.txt" });
        row("share of a file not yet uploaded", "SHARE:{photos}/local-only.txt\n",
            { "SHARE:NOTSYNCED:{photos}/local-only.txt" });
        row("share of a synced file", "SHARE:{photos}/sub/b.txt\n", { "SHARE:OK:{photos}/sub/b.txt" });
        // Photos syncs /photos, an ordinary directory on the server that can be shared. Whole
        // syncs / itself, which is why the same request on its root is refused in the next row.
        row("share of the root of a subfolder", "SHARE:{photos}\n", { "SHARE:OK:{photos}" });
        row("share of the server root", "SHARE:{whole}/\n", { "SHARE:CANNOTSHAREROOT:{whole}/" });

        // The SHARE_MENU_TITLE string here is "Share options", while the command of the same name
        // answers "Share with Tallowmere". The two texts are separate, and changing one does not
        // change the other.
        row("all strings", "GET_STRINGS\n",
            { "GET_STRINGS:BEGIN", "STRING:SHARE_MENU_TITLE:Share options",
                "STRING:CONTEXT_MENU_TITLE:Share via Tallowmere",
                "STRING:COPY_PRIVATE_LINK_MENU_TITLE:Copy private link to clipboard",
                "STRING:EMAIL_PRIVATE_LINK_MENU_TITLE:Send private link by email ...", "GET_STRINGS:END" });
        row("one string", "GET_STRINGS:CONTEXT_MENU_TITLE\n",
            { "GET_STRINGS:BEGIN", "STRING:CONTEXT_MENU_TITLE:Share via Tallowmere", "GET_STRINGS:END" });
        row("string not in the table", "GET_STRINGS:context_menu_title\n", { "GET_STRINGS:BEGIN", "GET_STRINGS:END" });

        // The field between the two colons is empty for the synced file and d in the next two
        // rows, where the file cannot be shared.
        row("menu of a synced file", "GET_MENU_ITEMS:{photos}/a.txt\n",
            { "GET_MENU_ITEMS:BEGIN", "MENU_ITEM:SHARE::Share options", "GET_MENU_ITEMS:END" });
        row("menu of a file not yet uploaded", "GET_MENU_ITEMS:{photos}/local-only.txt\n",
            { "GET_MENU_ITEMS:BEGIN", "MENU_ITEM:SHARE:d:Share options", "GET_MENU_ITEMS:END" });
        row("menu of a file without reshare permission", "GET_MENU_ITEMS:{photos}/noreshare.txt\n",
            { "GET_MENU_ITEMS:BEGIN", "MENU_ITEM:DISABLED:d:Resharing this file is not allowed", "GET_MENU_ITEMS:END" });
        // The byte 1E separates the paths of a selection. More than one path gives an empty menu,
        // even though each file alone would have a share entry.
        row("menu of several files", "GET_MENU_ITEMS:{photos}/a.txt\x1e{photos}/sub/b.txt\n",
            { "GET_MENU_ITEMS:BEGIN", "GET_MENU_ITEMS:END" });
        row("menu outside every folder", "GET_MENU_ITEMS:/etc/passwd\n", { "GET_MENU_ITEMS:BEGIN", "GET_MENU_ITEMS:END" });
        row("menu of an offline account's folder", "GET_MENU_ITEMS:{away}/a.txt\n",
            { "GET_MENU_ITEMS:BEGIN", "GET_MENU_ITEMS:END" });

        // Both commands are in one request and neither writes a line back, so the fence's answer
        // is the first thing received.
        row("public-link commands are accepted quietly", "MANAGE_PUBLIC_LINKS:{photos}/a.txt\nCOPY_PUBLIC_LINK:{photos}/a.txt\n", none);
        row("private link of an unknown path", "COPY_PRIVATE_LINK:/etc/passwd\n", none);
        row("unknown verb", "FORMAT_DISK:/\n", none);
        row("verbs are case-sensitive", "version\n", none);
        // The text has the form of a method signature with its argument types. It must not be
        // matched to a method in that form.
        row("verb that names no handler", "RETRIEVE_FILE_STATUS(QString,SocketListener*):x\n", none);
        row("empty line", "\n", none);
        row("line that is not UTF-8", "RETRIEVE_FILE_STATUS:{photos}/\xff\xfe.txt\n", none);
        // The literal is split in two because a is a hexadecimal digit and would otherwise be read
        // as part of the \xaf escape. C0 AF is a two-byte spelling of the slash that UTF-8
        // forbids, and the line must be dropped rather than read as {photos}/a.txt.
        row("overlong UTF-8 form of a slash", "RETRIEVE_FILE_STATUS:{photos}\xc0\xaf" "a.txt\n", none);
        row("overlong line", "RETRIEVE_FILE_STATUS:/" + QByteArray(SocketApi::maxLineLength, 'x') + "\n", none);
        // "GET_STRINGS:" takes 12 bytes, so the line has maxLineLength - 1 bytes and reaches
        // exactly maxLineLength with its newline. The previous row goes over the limit by its 22
        // byte prefix alone. Adjust the 13 if the verb here is changed.
        row("line just under the limit", "GET_STRINGS:" + QByteArray(SocketApi::maxLineLength - 13, 'x') + "\n",
            { "GET_STRINGS:BEGIN", "GET_STRINGS:END" });
    }

    void testCommands()
    {
        QFETCH(QByteArray, request);
        QFETCH(QStringList, reply);

        Extension ext(api()->serverName());
        QVERIFY(ext.isConnected());
        // Each row uses a new connection, so one malformed request cannot affect the next. The
        // announcements are consumed first and do not show up in the comparison.
        QVERIFY(!ext.linesUntil(QStringLiteral("REGISTER_PATH:") + _whole->cleanPath()).isEmpty());

        QStringList expected;
        for (const QString &line : qAsConst(reply))
            expected << expand(line);
        QCOMPARE(ext.ask(expand(request)), expected);
    }

    void testShareOpensTheDialog()
    {
        std::unique_ptr<Extension> holder;
        Extension *ext = connected(holder, api()->serverName(), _whole->cleanPath());
        QVERIFY(ext);
        // By name, as the application connects it to the tray.
        QSignalSpy share(api(), SIGNAL(shareCommandReceived(QString, QString, KZM::ShareDialogStartPage)));
        // A signal named by text is only looked up at run time. The spy is invalid if the name or
        // the argument types, including the KZM:: prefix, do not match the declaration.
        QVERIFY(share.isValid());

        QCOMPARE(ext->ask(expand(QByteArray("SHARE:{photos}/sub/b.txt\n"))), QStringList { expand(QStringLiteral("SHARE:OK:{photos}/sub/b.txt")) });
        QCOMPARE(share.count(), 1);
        // The server path is the folder's target plus the relative path: /photos and sub/b.txt
        // give /photos/sub/b.txt.
        QCOMPARE(share.at(0).at(0).toString(), QStringLiteral("/photos/sub/b.txt"));
        QCOMPARE(share.at(0).at(1).toString(), photos(QStringLiteral("sub/b.txt")));
        QCOMPARE(share.at(0).at(2).value<ShareDialogStartPage>(), ShareDialogStartPage(0));

        // The folder's own root is its remote folder.
        QCOMPARE(ext->ask(expand(QByteArray("SHARE:{photos}/\n"))), QStringList { expand(QStringLiteral("SHARE:OK:{photos}/")) });
        QCOMPARE(share.count(), 2);
        QCOMPARE(share.at(1).at(0).toString(), QStringLiteral("/photos"));
        // The signal carries the local path without its trailing slash, although the reply repeats
        // the slash from the request.
        QCOMPARE(share.at(1).at(1).toString(), _photos->cleanPath());

        // Refusals open nothing.
        ext->ask(expand(QByteArray("SHARE:{whole}\nSHARE:{photos}/local-only.txt\nSHARE:{away}/x\nSHARE:/etc\n")));
        // The four requests cover the server root, a file not yet uploaded, an offline account and
        // a path outside. The count stays at the 2 from before, and ask() has already waited until
        // all four were handled.
        QCOMPARE(share.count(), 2);
    }

    void testPrivateLinkToClipboard()
    {
        std::unique_ptr<Extension> holder;
        Extension *ext = connected(holder, api()->serverName(), _whole->cleanPath());
        QVERIFY(ext);
        // Cleared first, so that any text found afterwards must come from this request.
        QApplication::clipboard()->clear();
        QVERIFY(ext->ask(expand(QByteArray("COPY_PRIVATE_LINK:{photos}/a.txt\n"))).isEmpty());
        // The command writes no line back and the link may arrive later than the fence's answer,
        // hence the wait on the clipboard itself.
        QTRY_VERIFY(!QApplication::clipboard()->text().isEmpty());
        const QUrl link(QApplication::clipboard()->text());
        QCOMPARE(link.host(), _server.url().host());
        QCOMPARE(link.port(), _server.url().port());

        // Nothing for a file the journal does not know.
        QApplication::clipboard()->clear();
        QVERIFY(ext->ask(expand(QByteArray("COPY_PRIVATE_LINK:{photos}/local-only.txt\n"))).isEmpty());
        QCoreApplication::processEvents();
        QVERIFY(QApplication::clipboard()->text().isEmpty());
    }

    void testPrivateLinkInBrowserAndMail()
    {
        std::unique_ptr<Extension> holder;
        Extension *ext = connected(holder, api()->serverName(), _whole->cleanPath());
        QVERIFY(ext);
        BrowserCatcher desktop;
        QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &desktop, "openUrl");
        // Declared after desktop and therefore run before desktop is destroyed, so the mailto
        // handler never points at a dead object, even when a check returns early.
        auto forgetMail = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("mailto")); });

        QVERIFY(ext->ask(expand(QByteArray("OPEN_PRIVATE_LINK:{photos}/a.txt\n"))).isEmpty());
        QTRY_COMPARE(desktop.urls().size(), 1);
        const QUrl link = desktop.urls().at(0);
        QCOMPARE(link.host(), _server.url().host());
        QCOMPARE(link.port(), _server.url().port());

        QVERIFY(ext->ask(expand(QByteArray("EMAIL_PRIVATE_LINK:{photos}/a.txt\n"))).isEmpty());
        QTRY_COMPARE(desktop.urls().size(), 2);
        const QUrl mail = desktop.urls().at(1);
        QCOMPARE(mail.scheme(), QStringLiteral("mailto"));
        const QUrlQuery query(mail);
        QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("I shared something with you"));
        // The decoded mail body must be the same address that was opened in the browser, with
        // nothing added around it.
        QCOMPARE(QUrl(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded)), link);

        // Paths outside the folders or unknown to the journal open nothing.
        ext->ask(expand(QByteArray("OPEN_PRIVATE_LINK:/etc/passwd\nEMAIL_PRIVATE_LINK:{photos}/local-only.txt\n")));
        QCoreApplication::processEvents();
        QCOMPARE(desktop.urls().size(), 2);
    }

    void testPrivateLinkFromTheServer_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("web page elsewhere") << "https://elsewhere.example/f/7" << true;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("network share") << "smb://elsewhere.example/share/run.desktop" << false;
        QTest::newRow("file on a host") << "file://elsewhere.example/share/run.desktop" << false;
        QTest::newRow("other program") << "x-handler://elsewhere.example/run" << false;
    }

    // The server names the private link; only a web page is handed to the desktop, which would start other
    // programs, open local files or mount network shares for anything else.
    void testPrivateLinkFromTheServer()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        std::unique_ptr<Extension> holder;
        Extension *ext = connected(holder, api()->serverName(), _whole->cleanPath());
        QVERIFY(ext);
        BrowserCatcher desktop;
        const QStringList otherSchemes { QStringLiteral("file"), QStringLiteral("smb"), QStringLiteral("x-handler") };
        for (const QString &scheme : otherSchemes)
            QDesktopServices::setUrlHandler(scheme, &desktop, "openUrl");
        // Runs on every way out, including a failed check, so that neither the handlers nor the
        // prepared server answer reach the next row. It uses desktop and otherSchemes by reference
        // and must stay declared after both.
        auto forgetHandlers = qScopeGuard([&] {
            for (const QString &scheme : otherSchemes)
                QDesktopServices::unsetUrlHandler(scheme);
            QVERIFY(_server.clearFaults());
        });
        // The link is escaped because it is placed inside XML; a raw & or < would make the answer
        // unreadable and the test would no longer be about the link.
        const QString answer = QStringLiteral(
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:kz=\"urn:corbelle:kz\"><d:response>"
            "<d:href>/a.txt</d:href><d:propstat><d:prop><kz:fileid>7</kz:fileid><kz:privatelink>%1</kz:privatelink>"
            "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>")
                                   .arg(link.toHtmlEscaped());
        QJsonObject rule = faultRule(QStringLiteral("*/photos/a.txt"), 207,
            QJsonObject { { QStringLiteral("Content-Type"), QStringLiteral("application/xml; charset=utf-8") } }, answer);
        // Limits the rule to PROPFIND, so other requests for a.txt still reach the real server.
        rule.insert(QStringLiteral("method"), QStringLiteral("PROPFIND"));
        QVERIFY(_server.addFault(rule) > 0);

        MessageCapture capture;
        QVERIFY(ext->ask(expand(QByteArray("OPEN_PRIVATE_LINK:{photos}/a.txt\n"))).isEmpty());
        const QString refusal = QStringLiteral("Not opening a private link that is no web address: \"%1\"").arg(link);
        // Waits for either outcome, an opened address or the logged refusal. Checking only that
        // nothing was opened would pass too early, before the server's answer had arrived.
        QTRY_VERIFY(!desktop.urls().isEmpty() || capture.texts(QtWarningMsg, QStringLiteral("gui.socketapi")).contains(refusal));
        QCOMPARE(desktop.urls(), opened ? QList<QUrl> { QUrl(link) } : QList<QUrl>());
        // Copied as it is: the clipboard opens nothing.
        QApplication::clipboard()->clear();
        QVERIFY(ext->ask(expand(QByteArray("COPY_PRIVATE_LINK:{photos}/a.txt\n"))).isEmpty());
        QTRY_COMPARE(QApplication::clipboard()->text(), link);
    }

    void testLineInTwoPieces()
    {
        std::unique_ptr<Extension> holder;
        Extension *ext = connected(holder, api()->serverName(), _whole->cleanPath());
        QVERIFY(ext);
        ext->write("SHARE_MENU_");
        // The newest listener is the last in the list and belongs to this connection. Waiting for
        // 11 bytes, the length of SHARE_MENU_, proves that the first piece has arrived but has not
        // been taken as a line. Without this wait both pieces could arrive together and the case
        // would not be tested.
        QIODevice *serverSide = api()->_listeners.back()->socket;
        QTRY_COMPARE(serverSide->bytesAvailable(), qint64(11));
        QVERIFY(ext->_lines.isEmpty());
        QCOMPARE(ext->ask("TITLE\n"), QStringList { QStringLiteral("SHARE_MENU_TITLE:Share with Tallowmere") });
    }

    // The program always logs, with the debug lines of the "gui." categories: a file manager that asks at full
    // speed must not add a line per request and per answer to the log.
    void testRequestsStayOutOfTheForcedLog()
    {
        std::unique_ptr<Extension> holder;
        Extension *ext = connected(holder, api()->serverName(), _whole->cleanPath());
        QVERIFY(ext);
        Logger::instance()->setLogDebug(true);
        const auto restore = qScopeGuard([] {
            Logger::instance()->setLogDebug(false);
            qInstallMessageHandler(nullptr); // the logger took the messages over; the test prints them again
        });
        // Created after the debug log is switched on and destroyed before restore runs, so the
        // capture lies entirely within the logging state under test.
        MessageCapture capture;
        QCOMPARE(ext->ask("SHARE_MENU_TITLE\n"), QStringList { QStringLiteral("SHARE_MENU_TITLE:Share with Tallowmere") });
        QStringList requestLines;
        for (const MessageCapture::Message &message : capture.messages()) {
            // The category is kept with the text, so that a failure shows where the unwanted line
            // was logged.
            if (message.text.contains(QLatin1String("SocketAPI message")))
                requestLines << message.category + QLatin1Char(' ') + message.text;
        }
        QVERIFY2(requestLines.isEmpty(), qPrintable(requestLines.join(QLatin1Char('\n'))));
    }

    void testRegisterAndUnregister()
    {
        std::unique_ptr<Extension> holder;
        Extension *ext = connected(holder, api()->serverName(), _whole->cleanPath());
        QVERIFY(ext);

        // A paused folder's view changes, and it is no longer synced.
        _whole->setSyncPaused(true);
        // The pushes come without a request; asking with empty bytes collects them, and their
        // order is part of the check.
        QCOMPARE(ext->ask(QByteArray()),
            (QStringList { QStringLiteral("UPDATE_VIEW:") + _whole->cleanPath(),
                QStringLiteral("UNREGISTER_PATH:") + _whole->cleanPath() }));
        // The folder manager declines to queue it and has its view refreshed instead.
        _man->scheduleFolder(_whole);
        QCOMPARE(ext->ask(QByteArray()), QStringList { QStringLiteral("UPDATE_VIEW:") + _whole->cleanPath() });
        QVERIFY(!_man->scheduleQueue().contains(_whole));
        _whole->setSyncPaused(false);
        QCOMPARE(ext->ask(QByteArray()), QStringList { QStringLiteral("REGISTER_PATH:") + _whole->cleanPath() });

        // Announced once; an alias without folder is remembered but never sent.
        api()->slotRegisterPath(QStringLiteral("whole"));
        api()->slotRegisterPath(QStringLiteral("nothing"));
        api()->slotRegisterPath(QStringLiteral("nothing"));
        api()->slotUnregisterPath(QStringLiteral("never registered"));
        api()->slotUnregisterPath(QStringLiteral("nothing"));
        api()->slotUpdateFolderView(nullptr);
        QCOMPARE(ext->ask(QByteArray()), QStringList());
    }

    void testStatusPushesFollowARun()
    {
        std::unique_ptr<Extension> curiousHolder;
        std::unique_ptr<Extension> idleHolder;
        Extension *curious = connected(curiousHolder, api()->serverName(), _whole->cleanPath());
        Extension *idle = connected(idleHolder, api()->serverName(), _whole->cleanPath());
        QVERIFY(curious && idle);
        // The curious one looks into sub/ and at the folder itself (whose status lives in its parent directory).
        QCOMPARE(curious->ask(expand(QByteArray("RETRIEVE_FILE_STATUS:{photos}/sub/b.txt\nRETRIEVE_FOLDER_STATUS:{photos}\n"))),
            (QStringList { expand(QStringLiteral("STATUS:OK:{photos}/sub/b.txt")), expand(QStringLiteral("STATUS:OK:{photos}")) }));

        QVERIFY(writeNoticedFile(QStringLiteral("sub/new.txt"), "new"));
        QVERIFY(runSync(_photos));
        QCOMPARE(_server.userFile(_server.user(), QStringLiteral("photos/sub/new.txt")), QByteArray("new"));

        const QString file = photos(QStringLiteral("sub/new.txt"));
        const QString root = _photos->cleanPath();
        // Both connections collect lines during the run, since runSync() processes events while it
        // waits.
        const QStringList seen = curious->ask(QByteArray());
        const int syncing = seen.indexOf(QStringLiteral("STATUS:SYNC:") + file);
        const int done = seen.indexOf(QStringLiteral("STATUS:OK:") + file);
        QVERIFY2(syncing >= 0 && done > syncing, qPrintable(seen.join(QLatin1Char('\n'))));
        QVERIFY(seen.indexOf(QStringLiteral("STATUS:SYNC:") + root) >= 0);
        // The folder's status can change several times during a run, so the last occurrence is
        // taken. The required order is: file OK, then folder OK, then the view update, so an
        // extension that refreshes on UPDATE_VIEW finds the final state.
        const int rootDone = seen.lastIndexOf(QStringLiteral("STATUS:OK:") + root);
        const int updateView = seen.lastIndexOf(QStringLiteral("UPDATE_VIEW:") + root);
        QVERIFY2(rootDone > done && updateView > rootDone, qPrintable(seen.join(QLatin1Char('\n'))));

        // The one that asked about nothing only hears that the folder's view changed.
        const QStringList heard = idle->ask(QByteArray());
        QVERIFY(heard.contains(QStringLiteral("UPDATE_VIEW:") + root));
        for (const QString &line : heard)
            QVERIFY2(!line.startsWith(QLatin1String("STATUS:")), qPrintable(line));

        // A file the run failed on shows an error, its folders a warning.
        QVERIFY(_server.addFault(faultRule(QStringLiteral("/remote.php/dav/files/*/photos/sub/bad.txt"), 403)) >= 0);
        QVERIFY(writeNoticedFile(QStringLiteral("sub/bad.txt"), "refused"));
        // The result is ignored because the run is meant to fail on one file; the statuses
        // afterwards are what counts.
        runSync(_photos);
        QVERIFY(_server.clearFaults());
        const QStringList afterFailure = curious->ask(
            expand(QByteArray("RETRIEVE_FILE_STATUS:{photos}/sub/bad.txt\nRETRIEVE_FOLDER_STATUS:{photos}/sub\n")));
        QVERIFY2(afterFailure.size() >= 2, qPrintable(afterFailure.join(QLatin1Char('\n'))));
        // Pushes from the run may precede the answers, so only the last two lines are compared.
        // The folder's warning is sent as IGNORE, the same word an excluded file gets.
        QCOMPARE(afterFailure.mid(afterFailure.size() - 2),
            (QStringList { expand(QStringLiteral("STATUS:ERROR:{photos}/sub/bad.txt")), expand(QStringLiteral("STATUS:IGNORE:{photos}/sub")) }));
    }

    void testNoShareMenuWithoutTheSharingApi()
    {
        std::unique_ptr<Extension> holder;
        Extension *ext = connected(holder, api()->serverName(), _whole->cleanPath());
        QVERIFY(ext);
        // Replaces only the capabilities held by the client's account object. The server still
        // reports sharing as enabled, which is why connecting again restores them for the tests
        // that follow.
        _alice->account()->setCapabilities(
            { { QStringLiteral("files_sharing"), QVariantMap { { QStringLiteral("api_enabled"), false } } } });
        QCOMPARE(ext->ask(expand(QByteArray("GET_MENU_ITEMS:{photos}/a.txt\n"))),
            (QStringList { QStringLiteral("GET_MENU_ITEMS:BEGIN"), QStringLiteral("GET_MENU_ITEMS:END") }));

        // A new connection check brings the server's capabilities back.
        _alice->freshConnectionAttempt();
        QVERIFY(connectAccount(_alice));
        QVERIFY(_alice->account()->capabilities().shareAPI());
    }

    // An extension that keeps asking and never reads the answers is let go once they pile up.
    void testExtensionThatNeverReads()
    {
        QTRY_COMPARE(api()->_listeners.size(), size_t(0)); // the extensions of the tests before are gone
        // A raw socket is used because Extension reads whenever events are processed. It must be
        // non-blocking: the channel runs in this same process, and a send that blocked here would
        // keep it from ever emptying the socket.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // qstrncpy always ends the copy with a NUL, even if the path were too long for sun_path.
        qstrncpy(addr.sun_path, QFile::encodeName(api()->serverName()).constData(), sizeof addr.sun_path);
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        QTRY_COMPARE(api()->_listeners.size(), size_t(1));

        // Each answer repeats the path it was asked about.
        QLoggingCategory::setFilterRules(QStringLiteral("gui.socketapi.info=false"));
        const auto logAgain = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        MessageCapture capture;
        // The request is 22 + 524288 + 1 = 524311 bytes long. Its answer replaces the 21 byte verb
        // with the 11 bytes of STATUS:NOP: and so is 10 bytes shorter. The unread answers
        // therefore grow almost as fast as the requests are sent.
        const QByteArray request = "RETRIEVE_FILE_STATUS:/" + QByteArray(512 * 1024, 'x') + '\n';
        // Integer division, so the total sent is at most twice the limit. That leaves room for the
        // answers the system's own socket buffer absorbs before the channel has to hold them.
        const qint64 requests = 2 * SocketListener::maxUnsentBytes / request.size();
        qint64 sent = 0;
        while (sent < requests * request.size()) {
            // A send may accept only part of a request, and the remainder tells where to go on.
            // With 525311 bytes sent, one whole request is out and the next continues at offset
            // 1000.
            const qint64 offset = sent % request.size();
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the test program.
            const ssize_t n = ::send(fd, request.constData() + offset, size_t(request.size() - offset), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno == EAGAIN)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            else
                break; // let go
        }
        QTRY_COMPARE_WITH_TIMEOUT(api()->_listeners.size(), size_t(0), 30000);
        // The warning shows that the connection was dropped because of the limit and not for some
        // other reason.
        QVERIFY(!capture.texts(QtWarningMsg, QStringLiteral("gui.socketapi")).filter(QStringLiteral("left more than")).isEmpty());
    }

    void testConnectionEnds()
    {
        // Every extension of the tests before is gone, and its listener with it.
        QTRY_COMPARE(api()->_listeners.size(), size_t(0));
        auto ext = std::make_unique<Extension>(api()->serverName());
        // Waits until the channel has taken up the connection; otherwise the count of 0 below
        // could be true before it ever rose.
        QTRY_COMPARE(api()->_listeners.size(), size_t(1));
        ext->disconnect();
        QTRY_COMPARE(api()->_listeners.size(), size_t(0));
        // Pushes after that reach nobody and break nothing.
        api()->broadcastStatusPushMessage(photos(QStringLiteral("a.txt")), SyncFileStatus(SyncFileStatus::StatusSync));
    }

    void testListen_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("listens");
        QTest::newRow("fresh directory") << "fresh" << true;
        QTest::newRow("directory others may enter is closed") << "loose" << true;
        QTest::newRow("socket file left behind is replaced") << "stale" << true;
        QTest::newRow("another server still listening") << "live" << false;
        QTest::newRow("a plain file at the socket path") << "file" << false;
        QTest::newRow("directory is a symbolic link") << "symlink" << false;
        QTest::newRow("relative path") << "relative" << false;
    }

    void testListen()
    {
        QFETCH(QString, setup);
        QFETCH(bool, listens);

        // Each row gets its own directory. The name is kept short because the whole socket path
        // has to fit into sun_path, which holds 108 bytes on Linux.
        QTemporaryDir base(qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1String("/l-XXXXXX"));
        QVERIFY(base.isValid());
        // For "fresh" and "live" this directory does not exist yet, so listen() has to create it.
        const QString dir = base.filePath(QStringLiteral("app"));
        QString name = dir + QLatin1String("/socket");
        std::unique_ptr<SocketApiServer> other;
        if (setup == QLatin1String("loose")) {
            QVERIFY(QDir().mkpath(dir));
            QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
        } else if (setup == QLatin1String("stale")) {
            QVERIFY(QDir().mkpath(dir));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            qstrncpy(addr.sun_path, QFile::encodeName(name).constData(), sizeof(addr.sun_path));
            // Binding creates the socket file and closing the descriptor does not remove it. What
            // remains is a file with nobody listening, as after a crash.
            QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0);
            ::close(fd);
        } else if (setup == QLatin1String("live")) {
            // Held in a variable outside the branch, so that it is still listening when the second
            // server tries the same path.
            other = std::make_unique<SocketApiServer>();
            QVERIFY(other->listen(name));
        } else if (setup == QLatin1String("file")) {
            QVERIFY(Test::writeFile(name, "not a socket"));
        } else if (setup == QLatin1String("symlink")) {
            QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("real"))));
            // The link points to a real directory, so following it would work. The row expects a
            // refusal because the directory itself must not be a link.
            QVERIFY(QFile::link(base.filePath(QStringLiteral("real")), dir));
        } else if (setup == QLatin1String("relative")) {
            name = QStringLiteral("app/socket");
        }

        SocketApiServer server;
        QCOMPARE(server.listen(name), listens);
        // The failure text has to be empty exactly when listening succeeded, so a refusal always
        // comes with a reason.
        QCOMPARE(server.failureText().isEmpty(), listens);
        // A refused start must leave the user's file as it was, while a leftover socket file may
        // be replaced.
        if (setup == QLatin1String("file"))
            QCOMPARE(Test::readFile(name), QByteArray("not a socket"));
        if (!listens)
            return;

        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(dir).constData(), &info), 0);
        // Holds for a new directory as well as for the "loose" row, whose directory started out as
        // 0755.
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
        QSignalSpy incoming(&server, &QLocalServer::newConnection);
        QLocalSocket client;
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(5000));
        QTRY_COMPARE(incoming.count(), 1);
    }

    // Last: the folder manager and its channel go while an extension is still connected.
    void testQuitWithAnExtensionConnected()
    {
        std::unique_ptr<Extension> holder;
        Extension *ext = connected(holder, api()->serverName(), _whole->cleanPath());
        QVERIFY(ext);
        const QString name = api()->serverName();
        // Every later use of api() would go through a null pointer, so no test that needs the
        // manager may be added after this one. Qt Test runs the slots in the order they are
        // declared.
        _man.reset();
        QVERIFY(!QFileInfo::exists(name));
        // The socket file is gone as soon as the reset returns, but the extension learns of the
        // closed connection only when events are processed, so this check has to wait.
        QTRY_VERIFY(!ext->isConnected());
    }
};

QTEST_MAIN(TestSocketApi)
#include "testsocketapi.moc"
