/*
 * Runs the tray controller with real folders and accounts on a development server and reads the
 * results from its members: menus, status line, tool tip, icon, windows and pop-ups. init makes a
 * new folder manager and controller for each test, while the server, its users and the fake
 * notification service last for the whole program, so tests remove the faults and notifications
 * they plant. trayMenu() rebuilds the menu and layout() turns it into strings to compare. Slots
 * that the desktop would trigger are called directly, and answers from the network are waited for.
 */
#include "accountmanager.h"
#include "activitylistmodel.h"
#include "activitywidget.h"
#include "alertpermissionwidget.h"
#include "configfile.h"
#include "fakenotifications.h"
#include "folder.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "foldertest.h"
#include "kestrumgui.h"
#include "logbrowser.h"
#include "ransomattackwidget.h"
#include "settingsdialog.h"
#include "sharedialog.h"
#include "sharemanager.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testhelpers.h"
#include "theme.h"
#include "usernotification.h"
#include "wiretest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

// The menu as one line per entry: "-" for a separator, "Title >" for a submenu, "(text)" for a disabled entry
// and "<status>" for the status line.
QStringList layout(const QMenu *menu, const QAction *status)
{
    // The order of the checks matters. The status line is known by its pointer, because its text
    // changes. A submenu is tested before the disabled state, so "Apps >" reads the same whether
    // the submenu is enabled or not.
    QStringList lines;
    for (QAction *action : menu->actions()) {
        if (action->isSeparator())
            lines << QStringLiteral("-");
        else if (action == status)
            lines << QStringLiteral("<status>");
        else if (action->menu())
            lines << action->menu()->title() + QLatin1String(" >");
        else if (!action->isEnabled())
            lines << QLatin1Char('(') + action->text() + QLatin1Char(')');
        else
            lines << action->text();
    }
    return lines;
}

// Finds the first entry with exactly this text, or gives null. It does not look into submenus, so
// an entry of an account has to be searched in that account's own menu.
QAction *findAction(const QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

// The tray controller offscreen: its menu for no, one and several accounts, the status line and tool tip, the
// recent changes, and the windows it keeps. Real accounts against the development server, real folders.
class TestTray : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    DevServer _server;
    // The controller below works with this folder manager and therefore has to go first. cleanup
    // does so by hand, and the order of the members gives the same result at destruction.
    std::unique_ptr<FolderMan> _man;
    std::unique_ptr<kestrumGui> _gui;
    // The desktop's notifications, for the tests that count them.
    FakeNotifications _notifications;
    // Never set back, so each folder of the whole program gets a directory of its own ("f1/",
    // "f2/" and so on), and files left by an earlier test cannot be synced by a later one.
    int _dirCount = 0;

    // Null means that the connection failed. The account is then still registered, and cleanup
    // deletes it. Without connect the account is added and nothing is waited for.
    AccountState *addAccount(const QString &user, bool connect)
    {
        AccountState *state = AccountManager::instance()->addAccount(folderAccount(_server, user, QStringLiteral("pw")));
        if (connect && !connectAccount(state))
            return nullptr;
        return state;
    }

    Folder *addFolder(AccountState *state, const QString &alias, bool paused = false)
    {
        FolderDefinition def;
        def.alias = alias;
        // Each folder gets a new, empty directory, made before the folder is added. The alias is
        // separate from it and is what progress messages name the folder by.
        def.localPath = _env.path(QStringLiteral("f%1/").arg(++_dirCount));
        QDir().mkpath(def.localPath);
        def.targetPath = QStringLiteral("/");
        def.paused = paused;
        return _man->addFolder(state, def);
    }

    // Rebuilds at once and does not wait for the delayed update, so the result shows the present
    // state of accounts and folders.
    QStringList trayMenu()
    {
        _gui->updateContextMenu();
        return layout(_gui->_contextMenu.get(), _gui->_actionStatus);
    }

    // The desktop notifications sent since the last call, "summary" or "summary / body".
    QStringList popupsSent()
    {
        // Whatever was sent before this one has arrived once it has.
        sendUserNotification(QStringLiteral("end"), QString());
        // The marker was sent last, so once it is here the earlier ones are too. If it does not
        // come within 30 seconds, for example because no service is registered, the text returned
        // makes the caller's comparison fail with a readable reason.
        if (!QTest::qWaitFor([this] { return _notifications.summaries.contains(QLatin1String("end")); }, 30000))
            return QStringList { QStringLiteral("no end") };
        QStringList sent;
        for (int i = 0; i < _notifications.summaries.size(); ++i) {
            // value() gives an empty string if the list of bodies is shorter than the list of
            // summaries.
            const QString body = _notifications.bodies.value(i);
            if (_notifications.summaries.at(i) != QLatin1String("end"))
                sent << _notifications.summaries.at(i) + (body.isEmpty() ? QString() : QStringLiteral(" / ") + body);
        }
        // Forgets what was reported, so the next call starts from here. Tests also call this just
        // to drop what came before.
        _notifications.summaries.clear();
        _notifications.bodies.clear();
        return sent;
    }

    QString quitText() const { return QStringLiteral("Quit ") + Theme::instance()->appNameGUI(); }
    QString tipPrefix() const { return Theme::instance()->appNameGUI() + QLatin1String(": "); }

    // The common tail of the menu, after the account entries.
    QStringList commonPart(bool recent, bool newAccount) const
    {
        // Stops at the last separator and leaves out the quit entry, because the entries to pause
        // and resume come between the two when there are folders.
        QStringList lines { "-", "<status>" };
        if (recent)
            lines << "Recent Changes >";
        lines << "-" << "Apps >" << "-";
        // Offered in the main menu only while there is no account; the tests with accounts pass
        // false.
        if (newAccount)
            lines << "New account ...";
        lines << "Settings ..." << "Help" << "-";
        return lines;
    }

private slots:
    void initTestCase()
    {
        // A failed item is held back for this long, whatever the machine's load between two runs.
        qputenv("KESTRUM_BLACKLIST_TIME_MIN", "3600");
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        // The users live on the server for the whole program. The client's accounts for them are
        // made and deleted by each test.
        QVERIFY(_server.addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        QVERIFY(_server.addUser(QStringLiteral("carol"), QStringLiteral("pw")));
        // The expected menus contain a "Help" entry, so the brand has to have a help address.
        QVERIFY(!Theme::instance()->helpUrl().isEmpty());
    }

    void init()
    {
        // The settings go first, so neither the folder manager nor the controller can pick up what
        // the last test saved.
        _env.clearSettings();
        _man = std::make_unique<FolderMan>();
        _gui = std::make_unique<kestrumGui>(nullptr);
    }

    void cleanup()
    {
        // The reverse of init: first the controller, then the folders, and last the accounts that
        // the folders belong to.
        _gui.reset();
        _man.reset();
        // A copy of the list, because deleteAccount changes the manager's own list during the
        // loop. The shared pointers in it also keep each state alive until its call has returned.
        const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
        for (const AccountStatePtr &state : accounts)
            AccountManager::instance()->deleteAccount(state.data());
    }

    // ---- the menu ----

    void testMenuWithoutAccount()
    {
        // Without an account there are no recent changes and nothing to pause, but there is an
        // entry to add an account.
        QCOMPARE(trayMenu(), commonPart(false, true) << quitText());
    }

    void testMenuOneAccount_data()
    {
        QTest::addColumn<int>("folders");
        QTest::addColumn<bool>("paused");
        QTest::newRow("no folder") << 0 << false;
        QTest::newRow("one folder") << 1 << false;
        QTest::newRow("two paused folders") << 2 << true;
    }

    void testMenuOneAccount()
    {
        QFETCH(int, folders);
        QFETCH(bool, paused);
        AccountState *alice = addAccount(QStringLiteral("bob"), true);
        QVERIFY(alice);
        QStringList folderLines;
        for (int i = 0; i < folders; ++i) {
            Folder *f = addFolder(alice, QStringLiteral("f%1").arg(i), paused);
            QVERIFY(f);
            folderLines << QStringLiteral("Open folder '%1'").arg(f->shortGuiLocalPath());
        }

        // A single account gets no submenu; its entries stand in the main menu itself.
        QStringList expected { "Open Brannoch in browser" };
        if (folders > 0)
            expected << "-" << "(Managed Folders:)" << folderLines;
        // The common part starts with a separator of its own, so two stand side by side here.
        // Without folders the menu begins "Open Brannoch in browser", "-", "-", "<status>".
        expected << "-" << commonPart(true, false);
        // The folders of a row share one state, so one of the two entries is enough. Without a
        // folder neither is shown.
        if (folders > 0)
            expected << (paused ? "Resume synchronization" : "Pause synchronization");
        expected << quitText();
        QCOMPARE(trayMenu(), expected);
    }

    // Several accounts: one submenu each; a paused and an unpaused account give both main entries.
    void testMenuTwoAccounts()
    {
        AccountState *bob = addAccount(QStringLiteral("bob"), true);
        AccountState *carol = addAccount(QStringLiteral("carol"), false);
        QVERIFY(bob && carol);
        carol->signOutByUi();
        QVERIFY(carol->isSignedOut());
        Folder *b1 = addFolder(bob, QStringLiteral("b1"), true);
        Folder *c1 = addFolder(carol, QStringLiteral("c1"), false);
        QVERIFY(b1 && c1);

        const QString bobName = bob->account()->displayName();
        const QString carolName = carol->account()->displayName();
        QStringList expected { bobName + " >", carolName + " >" };
        // One paused folder is enough for the resume entry and one running folder for the pause
        // entry. b1 is paused and c1 is not, so both appear.
        expected << commonPart(true, false) << "Resume all synchronization" << "Pause all synchronization" << quitText();
        QCOMPARE(trayMenu(), expected);

        // The submenus stand in the order in which the accounts were added: bob first, carol
        // second.
        const QMenu *bobMenu = _gui->_accountMenus.value(0);
        const QMenu *carolMenu = _gui->_accountMenus.value(1);
        QVERIFY(bobMenu && carolMenu);
        // The folder is paused, so the submenu offers to resume, and the account is not signed
        // out, so it offers to log out. Carol's submenu below is the opposite in both points.
        QCOMPARE(layout(bobMenu, nullptr),
            QStringList({ "Open in browser", "-", "(Managed Folders:)", QStringLiteral("Open folder '%1'").arg(b1->shortGuiLocalPath()),
                "-", "Resume all folders", "Log out" }));
        QCOMPARE(layout(carolMenu, nullptr),
            QStringList({ "Open in browser", "-", "(Managed Folders:)", QStringLiteral("Open folder '%1'").arg(c1->shortGuiLocalPath()),
                "-", "Pause all folders", "Log in ..." }));

        // The account entries act on their own account only.
        findAction(bobMenu, QStringLiteral("Resume all folders"))->trigger();
        // b1 runs again after bob's entry. c1 was never paused, so it just has to stay as it was;
        // the next step pauses it and checks that b1 is left alone.
        QVERIFY(!b1->syncPaused());
        QVERIFY(!c1->syncPaused());
        findAction(carolMenu, QStringLiteral("Pause all folders"))->trigger();
        QVERIFY(c1->syncPaused());
        QVERIFY(!b1->syncPaused());
        findAction(carolMenu, QStringLiteral("Log in ..."))->trigger();
        // Only the end of the signed-out state is checked; the connection itself is not waited
        // for.
        QVERIFY(!carol->isSignedOut());
    }

    // The main entries act on every account.
    void testPauseAndResumeAll()
    {
        AccountState *bob = addAccount(QStringLiteral("bob"), false);
        AccountState *carol = addAccount(QStringLiteral("carol"), false);
        Folder *b1 = addFolder(bob, QStringLiteral("b1"));
        Folder *c1 = addFolder(carol, QStringLiteral("c1"));
        // The result is not needed, but the call builds the entries that are searched and
        // triggered next.
        trayMenu();
        findAction(_gui->_contextMenu.get(), QStringLiteral("Pause all synchronization"))->trigger();
        QVERIFY(b1->syncPaused() && c1->syncPaused());
        // Looks at the last two entries only. With both folders paused, nothing is left to pause,
        // so the resume entry stands directly before the quit entry.
        QCOMPARE(trayMenu().mid(trayMenu().size() - 2), QStringList({ "Resume all synchronization", quitText() }));
        findAction(_gui->_contextMenu.get(), QStringLiteral("Resume all synchronization"))->trigger();
        QVERIFY(!b1->syncPaused() && !c1->syncPaused());
    }

    // While the menu is open it stays as it is; the change shows once it has closed.
    void testNoRebuildWhileOpen()
    {
        const QStringList before = trayMenu();
        // No menu is opened on the offscreen platform, so the slots for showing and hiding are
        // called by hand.
        _gui->slotContextMenuAboutToShow();
        QVERIFY(_gui->contextMenuVisible());
        addAccount(QStringLiteral("bob"), false);
        // The new account asks for an update, which has to wait in the timer.
        QVERIFY(_gui->_delayedTrayUpdateTimer.isActive());
        // A direct request is refused as well while the menu counts as visible, so the layout
        // equals the one from before the account was added.
        _gui->updateContextMenu();
        QCOMPARE(layout(_gui->_contextMenu.get(), _gui->_actionStatus), before);
        _gui->slotContextMenuAboutToHide();
        QVERIFY(!_gui->contextMenuVisible());
        // trayMenu() asks for the rebuild itself, so this shows that closing the menu lifts the
        // block. It does not show that the timer fires.
        QVERIFY(trayMenu() != before);
        QCOMPARE(trayMenu().first(), QStringLiteral("Open Brannoch in browser"));
    }

    void testWorkarounds_data()
    {
        QTest::addColumn<QByteArrayList>("environment");
        // noabouttoshow, fakedoubleclick, showhide, manualvisibility
        QTest::addColumn<QString>("flags");
        // One digit for each flag in the order given above: "1001" sets the first and the last.
        QTest::newRow("defaults") << QByteArrayList() << "1001";
        QTest::newRow("qdbus work-around") << QByteArrayList { "KESTRUM_FORCE_QDBUS_TRAY_WORKAROUND=1" } << "1111";
        // The general switch turns on all four flags, but a switch of its own for one flag wins
        // over it. Here that takes out the third digit.
        QTest::newRow("qdbus work-around without show-hide")
            << QByteArrayList { "KESTRUM_FORCE_QDBUS_TRAY_WORKAROUND=1", "KESTRUM_FORCE_TRAY_SHOW_HIDE=0" } << "1101";
        QTest::newRow("switches off") << QByteArrayList { "KESTRUM_FORCE_TRAY_NO_ABOUT_TO_SHOW=0", "KESTRUM_FORCE_TRAY_MANUAL_VISIBILITY=0" }
                                      << "0000";
        // Just "0" and "1" count as values. "yes" and "true" leave the default in place, and they
        // do not turn a flag off either.
        QTest::newRow("other values change nothing")
            << QByteArrayList { "KESTRUM_FORCE_TRAY_NO_ABOUT_TO_SHOW=yes", "KESTRUM_FORCE_QDBUS_TRAY_WORKAROUND=true" } << "1001";
    }

    void testWorkarounds()
    {
        QFETCH(QByteArrayList, environment);
        QFETCH(QString, flags);
        // The flags are set when the controller is constructed, so the one made by init has to go
        // and a new one is made once the variables are in place.
        _gui.reset();
        for (const QByteArray &assignment : environment) {
            const QList<QByteArray> parts = assignment.split('=');
            qputenv(parts.at(0).constData(), parts.at(1));
        }
        _gui = std::make_unique<kestrumGui>(nullptr);
        // Removed before the first check, because a failed check leaves the function and the
        // variables would then reach the controllers of later tests.
        for (const QByteArray &assignment : environment)
            qunsetenv(assignment.split('=').at(0).constData());

        // The order has to match the order of the digits in the data table.
        const bool got[] = { _gui->_workaroundNoAboutToShowUpdate, _gui->_workaroundFakeDoubleClick, _gui->_qdbusmenuWorkaround,
            _gui->_workaroundManualVisibility };
        QString gotFlags;
        for (bool flag : got)
            gotFlags += flag ? QLatin1Char('1') : QLatin1Char('0');
        QCOMPARE(gotFlags, flags);
    }

    // ---- status line and tool tip ----

    void testStatus_data()
    {
        QTest::addColumn<QStringList>("accounts"); // "on" connected, "off" disconnected, "out" signed out
        QTest::addColumn<QStringList>("folders"); // "run" unpaused, "paused"
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("toolTip"); // %1, %2: the accounts' lines

        QTest::newRow("no account") << QStringList() << QStringList() << "Signed out" << "Please sign in";
        // The rows cannot know the display names, so %1 and %2 stand for the lines that the test
        // builds for its first and second account.
        QTest::newRow("one signed out") << QStringList { "out" } << QStringList() << "Disconnected" << "Disconnected from accounts:\n\n%1";
        // Only the account without a connection is named, so the tool tip has the second line (%2)
        // and not the first.
        QTest::newRow("one of two connected") << QStringList { "on", "off" } << QStringList() << "Disconnected from some accounts"
                                              << "Disconnected from accounts:\n\n%2";
        QTest::newRow("connected, no folder") << QStringList { "on" } << QStringList() << "Synchronization is paused"
                                              << "Account synchronization is disabled";
        QTest::newRow("connected, paused folder") << QStringList { "on" } << QStringList { "paused" } << "Synchronization is paused"
                                                  << "Account synchronization is disabled";
        // A folder that has never run has no good result yet, and the overall status counts that
        // as an error. "<folders>" is replaced by the folder lines, whose paths are known only at
        // run time.
        QTest::newRow("connected, folder never synced") << QStringList { "on" } << QStringList { "run" } << "Error during synchronization"
                                                        << "<folders>";
    }

    void testStatus()
    {
        QFETCH(QStringList, accounts);
        QFETCH(QStringList, folders);
        QFETCH(QString, status);
        QFETCH(QString, toolTip);

        const QStringList users { "bob", "carol" };
        QStringList accountLines;
        for (int i = 0; i < accounts.size(); ++i) {
            // "off" and "out" are both added without a connection; "out" is then signed out as
            // well, which makes a different state.
            AccountState *state = addAccount(users.at(i), accounts.at(i) == QLatin1String("on"));
            QVERIFY(state);
            if (accounts.at(i) == QLatin1String("out"))
                state->signOutByUi();
            // The text is taken after the sign-out, so it names the state that the controller will
            // see.
            accountLines << QStringLiteral("Account %1: %2").arg(state->account()->displayName(), AccountState::stateString(state->state()));
        }
        QStringList folderLines;
        for (int i = 0; i < folders.size(); ++i) {
            Folder *f = addFolder(AccountManager::instance()->accounts().first().data(), QStringLiteral("f%1").arg(i),
                folders.at(i) == QLatin1String("paused"));
            QVERIFY(f);
            // Uses the program's own function for the status text. The test thus checks which
            // lines the tool tip has and how they are joined, not their wording.
            folderLines << QStringLiteral("Folder %1: %2")
                               .arg(f->shortGuiLocalPath(),
                                   FolderMan::trayTooltipStatusString(f->syncResult().status(), false, f->syncPaused()));
        }
        if (toolTip == QLatin1String("<folders>"))
            toolTip = folderLines.join(QLatin1Char('\n'));
        // A row may hold both, one or none of the markers, so they are replaced one by one.
        // value() gives an empty string where there is no such account.
        toolTip.replace(QLatin1String("%1"), accountLines.value(0)).replace(QLatin1String("%2"), accountLines.value(1));

        _gui->slotComputeOverallSyncStatus();
        QCOMPARE(_gui->_actionStatus->text(), status);
        QCOMPARE(_gui->_tray->toolTip(), tipPrefix() + toolTip);
    }

    void testWaitingQuestionLine_data()
    {
        QTest::addColumn<bool>("otherDisconnected");
        QTest::addColumn<bool>("otherSyncing");
        QTest::newRow("one account") << false << false;
        QTest::newRow("another account disconnected") << true << false;
        QTest::newRow("another folder syncing") << false << true;
    }

    // While a folder waits for an answer, the status line says so, whatever else it would say, and brings the
    // question to the front; answered, the line is a status line again.
    void testWaitingQuestionLine()
    {
        QFETCH(bool, otherDisconnected);
        QFETCH(bool, otherSyncing);
        // The question is asked only with this setting on. The guard turns it off again on each
        // way out of the function, also after a failed check.
        ConfigFile().setPromptDeleteFiles(true);
        const auto promptOff = qScopeGuard([] { ConfigFile().setPromptDeleteFiles(false); });
        AccountState *bob = addAccount(QStringLiteral("bob"), true);
        QVERIFY(bob);
        if (otherDisconnected)
            QVERIFY(addAccount(QStringLiteral("carol"), false));
        Folder *f = addFolder(bob, QStringLiteral("asks"));
        QVERIFY(f);
        _gui->slotComputeOverallSyncStatus();
        // Without a question the line is just text and cannot be clicked. This is compared again
        // at the end.
        QVERIFY(!_gui->_actionStatus->isEnabled());

        bool cancel = false;
        // The signal is sent by hand, so no files have to be deleted. The folder sets the flag
        // before emit returns, which holds the run back until the question is answered.
        emit f->syncEngine().aboutToRemoveAllFiles(SyncFileItem::Up, &cancel, 1, 0);
        QVERIFY(cancel && f->waitsForAnswer());
        QMessageBox *box = nullptr;
        // The message box is a window of its own and no member leads to it, so it is searched
        // among the visible top-level windows by its title.
        for (QWidget *window : QApplication::topLevelWidgets()) {
            auto *b = qobject_cast<QMessageBox *>(window);
            if (b && b->isVisible() && b->windowTitle() == QLatin1String("Delete all files?"))
                box = b;
        }
        QVERIFY(box);
        // Progress of another folder would normally put its own text on the status line, here a
        // check for changes in 'Docs'. The question has to win over it.
        if (otherSyncing) {
            ProgressInfo progress;
            progress._status = ProgressInfo::Discovery;
            progress.discoveredRemoteFolder = QStringLiteral("Docs");
            _gui->slotUpdateProgress(QStringLiteral("other"), progress);
        }
        QCOMPARE(_gui->_actionStatus->text(), QStringLiteral("A folder waits for your answer"));
        QVERIFY(_gui->_actionStatus->isEnabled());
        QVERIFY(trayMenu().contains(QStringLiteral("<status>")));

        // Takes the focus away from the question first. Otherwise the box could be active already,
        // and the click on the status line would prove nothing.
        QWidget other;
        other.show();
        other.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &other);
        _gui->_actionStatus->trigger();
        QTRY_COMPARE(QApplication::activeWindow(), box);

        // Closing the box ends the waiting, so the line loses its text and can no longer be
        // clicked.
        box->done(-1);
        QVERIFY(!f->waitsForAnswer());
        QVERIFY(!_gui->_actionStatus->isEnabled());
        QVERIFY(_gui->_actionStatus->text() != QLatin1String("A folder waits for your answer"));
    }

    // After a run the tray says what the folder row says: the icon, the folder's line in the tool tip and the
    // menu's status line.
    void testStatusAsTheRowSays_data()
    {
        QTest::addColumn<QString>("then"); // after a good run
        QTest::addColumn<bool>("warning");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("folderLine");

        QTest::newRow("synced") << "" << false << "Up to date" << "Last Sync was successful.";
        // The ignore list leaves files out on purpose: no reason to warn.
        QTest::newRow("a file of the ignore list") << "ignored" << false << "Up to date" << "Last Sync was successful.";
        // A server file whose download failed and which the next run holds back stays missing.
        QTest::newRow("a file left out after it failed")
            << "left out" << true << "Some items were not synchronized" << "Some items were not synchronized.";
    }

    void testStatusAsTheRowSays()
    {
        QFETCH(QString, then);
        QFETCH(bool, warning);
        QFETCH(QString, status);
        QFETCH(QString, folderLine);
        const QString user = QStringLiteral("bob");
        // Gives the first run something to download, so that it ends as a good run that changed
        // something.
        QVERIFY(_server.writeUserFile(user, QStringLiteral("Docs/a.txt"), "a"));
        AccountState *bob = addAccount(user, true);
        QVERIFY(bob);
        Folder *f = addFolder(bob, QStringLiteral("f"));
        QVERIFY(f);
        QSignalSpy finished(f, &Folder::syncFinished);
        f->startSync();
        QVERIFY(finished.wait(30000));
        // The starting point for the rows: whatever the tray shows later comes from the runs
        // below.
        QCOMPARE(f->syncResult().status(), SyncResult::Success);
        // The ETag check after a run that changed something enables syncing again: only this test's runs run.
        QTRY_VERIFY(!f->etagJob());
        _man->setSyncEnabled(false);

        if (then == QLatin1String("ignored")) {
            // The name ends in '~', which the ignore list covers. The run itself reports a problem
            // for it, yet the folder row and the tray have to show success.
            QVERIFY(writeFile(f->path() + QLatin1String("notes.txt~"), "draft"));
            f->prepareToSync();
            f->startSync();
            QVERIFY(finished.wait(30000));
            QCOMPARE(f->syncResult().status(), SyncResult::Problem);
        } else if (then == QLatin1String("left out")) {
            QVERIFY(_server.writeUserFile(user, QStringLiteral("Docs/broken.txt"), "b"));
            // The file was put directly into the user's storage, so the server has to look again
            // before it lists the file.
            QVERIFY(_server.rescan(user));
            QJsonObject rule = faultRule(QStringLiteral("*/Docs/broken.txt"), 500);
            // The fault is limited to GET, so the file is still found when the folder is listed
            // and just its download fails.
            rule.insert(QStringLiteral("method"), QStringLiteral("GET"));
            QVERIFY(_server.addFault(rule) >= 0);
            f->prepareToSync();
            f->startSync();
            QVERIFY(finished.wait(30000));
            // Two runs are needed. The first one tries the download and fails with an error; the
            // second one holds the file back, because the time set in initTestCase has not passed,
            // and reports a problem.
            QCOMPARE(f->syncResult().status(), SyncResult::Error);
            f->prepareToSync();
            f->startSync();
            QVERIFY(finished.wait(30000));
            QCOMPARE(f->syncResult().status(), SyncResult::Problem);
            QVERIFY(!QFileInfo::exists(f->path() + QLatin1String("Docs/broken.txt")));
            QVERIFY(_server.clearFaults());
        }

        // Icons cannot be compared directly, so they are drawn at 16 x 16 and compared as images.
        const auto image = [](const QIcon &icon) { return icon.pixmap(16, 16).toImage(); };
        const SyncResult::Status shown = warning ? SyncResult::Problem : SyncResult::Success;
        // If the two tray icons looked the same, the check of the tray icon below would pass with
        // the wrong one, so their difference is made sure of first.
        QVERIFY(image(Theme::instance()->syncStateIcon(SyncResult::Problem, true, false))
            != image(Theme::instance()->syncStateIcon(SyncResult::Success, true, false)));
        FolderStatusModel model;
        // The model builds its rows from the folders of this account. The only folder is row 0,
        // and its icon is the coloured one, not the tray's.
        model.setAccountState(bob);
        QVERIFY(image(qvariant_cast<QIcon>(model.index(0, 0).data(FolderStatusDelegate::StatusIconRole)))
            == image(Theme::instance()->syncStateIcon(shown)));

        _gui->slotComputeOverallSyncStatus();
        // The same status as in the row, but drawn with the tray arguments, for a closed menu.
        QVERIFY(image(_gui->_tray->icon()) == image(Theme::instance()->syncStateIcon(shown, true, false)));
        QCOMPARE(_gui->_actionStatus->text(), status);
        QCOMPARE(_gui->_tray->toolTip(), tipPrefix() + QStringLiteral("Folder %1: %2").arg(f->shortGuiLocalPath(), folderLine));
    }

    // ---- progress and recent changes ----

    void testProgressText_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("text");
        // With both names set, the remote folder is the one shown; the local one counts only when
        // the remote name is empty.
        QTest::newRow("discovery, remote") << int(ProgressInfo::Discovery) << "docs" << "pics" << "Checking for changes in remote 'docs'";
        QTest::newRow("discovery, local") << int(ProgressInfo::Discovery) << "" << "pics" << "Checking for changes in local 'pics'";
        // Discovery without any folder name has nothing to tell, so the general text is used, the
        // same as for the reconcile phase.
        QTest::newRow("discovery, nothing") << int(ProgressInfo::Discovery) << "" << "" << "Unknown status";
        QTest::newRow("propagation, nothing counted") << int(ProgressInfo::Propagation) << "" << "" << "Syncing 0 of 0";
        QTest::newRow("reconcile") << int(ProgressInfo::Reconcile) << "docs" << "" << "Unknown status";
    }

    void testProgressText()
    {
        QFETCH(int, phase);
        QFETCH(QString, remote);
        QFETCH(QString, local);
        QFETCH(QString, text);
        ProgressInfo progress;
        progress._status = ProgressInfo::Status(phase);
        progress.discoveredRemoteFolder = remote;
        progress.discoveredLocalFolder = local;
        // No folder has this name, so the slot also has to cope with progress for a folder it
        // cannot find.
        _gui->slotUpdateProgress(QStringLiteral("nofolder"), progress);
        QCOMPARE(_gui->_actionStatus->text(), text);
    }

    void testRecentChanges()
    {
        AccountState *bob = addAccount(QStringLiteral("bob"), true);
        Folder *f = addFolder(bob, QStringLiteral("f"));
        QVERIFY(f);
        // The one file that really exists: entries for files on disk can be clicked, the others
        // are disabled.
        QFile present(QDir(f->path()).filePath(QStringLiteral("here.txt")));
        QVERIFY(present.open(QIODevice::WriteOnly));
        present.close();

        // Reports one finished item in the same way a running sync does, through the progress slot
        // and its last completed item.
        auto complete = [&](const QString &file, SyncFileItem::Status status, trelk_instructions_e instruction) {
            ProgressInfo progress;
            progress._status = ProgressInfo::Propagation;
            progress.lastCompletedItem.file = file;
            progress.lastCompletedItem.status = status;
            progress.lastCompletedItem.instruction = instruction;
            _gui->slotUpdateProgress(QStringLiteral("f"), progress);
        };

        // Nothing worth listing.
        complete(QStringLiteral("ignored.txt"), SyncFileItem::FileIgnored, TRELK_INSTRUCTION_NEW);
        complete(QStringLiteral("none.txt"), SyncFileItem::Success, TRELK_INSTRUCTION_NONE);
        complete(QStringLiteral("eval.txt"), SyncFileItem::Success, TRELK_INSTRUCTION_EVAL);
        complete(QString(), SyncFileItem::Success, TRELK_INSTRUCTION_NEW);
        // Each of the four calls has one reason to be left out: an ignored status, an instruction
        // that changes nothing, one not yet decided, and an empty file name.
        QVERIFY(_gui->_recentItemsActions.isEmpty());
        _gui->slotRebuildRecentMenus();
        // The placeholder is disabled, and no separator stands between it and the last entry.
        QCOMPARE(layout(_gui->_recentActionsMenu, nullptr), QStringList({ "(No items synced recently)", "View more activity ..." }));

        complete(QStringLiteral("here.txt"), SyncFileItem::Success, TRELK_INSTRUCTION_NEW);
        QCOMPARE(_gui->_recentItemsActions.size(), 1);
        QVERIFY(_gui->_recentItemsActions.first()->isEnabled());
        QVERIFY(_gui->_recentItemsActions.first()->text().startsWith(QLatin1String("here.txt (")));
        // Together with "here.txt" these are seven items, one more than the list keeps.
        for (int i = 1; i <= 6; ++i)
            complete(QStringLiteral("gone%1.txt").arg(i), SyncFileItem::Success, TRELK_INSTRUCTION_SYNC);

        // Six at most: the oldest went; files that are not there give disabled entries.
        QCOMPARE(_gui->_recentItemsActions.size(), 6);
        // The list runs from the oldest to the newest, so "here.txt" has fallen out at the front
        // and "gone6.txt" is at the end.
        QVERIFY(_gui->_recentItemsActions.first()->text().startsWith(QLatin1String("gone1.txt (")));
        QVERIFY(_gui->_recentItemsActions.last()->text().startsWith(QLatin1String("gone6.txt (")));
        QVERIFY(!_gui->_recentItemsActions.first()->isEnabled());
        _gui->slotRebuildRecentMenus();
        const QStringList recent = layout(_gui->_recentActionsMenu, nullptr);
        // Six items, a separator and the entry for more activity: 6 + 2 = 8.
        QCOMPARE(recent.size(), 8);
        QCOMPARE(recent.mid(6), QStringList({ "-", "View more activity ..." }));
    }

    // ---- windows ----

    void testSettingsWindow()
    {
        addAccount(QStringLiteral("bob"), false);
        // The window exists before it is ever shown. The QPointer turns null when the window is
        // deleted, which tells hiding and deleting apart below.
        QPointer<SettingsDialog> first = _gui->_settingsDialog;
        QVERIFY(first);
        QVERIFY(!first->isVisible());
        QVERIFY(!first->parentWidget());

        _gui->slotOpenSettingsDialog();
        QVERIFY(first->isVisible());
        // The slot closes the window only if it is the active one, so the test makes it active and
        // waits until that has taken effect.
        QApplication::setActiveWindow(first);
        QTRY_COMPARE(QApplication::activeWindow(), first.data());
        // A second call on the active window closes it; closing only hides the first window.
        _gui->slotOpenSettingsDialog();
        QVERIFY(!first->isVisible());
        QVERIFY(first);
        _gui->slotOpenSettingsDialog();
        // Shown a third time, it is still the first window and not a new one.
        QCOMPARE(_gui->_settingsDialog.data(), first.data());
        QVERIFY(first->isVisible());

        // Once destroyed, a new window is made, which goes when it is closed.
        delete first.data();
        // The controller has to notice that its window is gone; a plain pointer to the deleted
        // window would be used again here.
        _gui->slotShowSettings();
        QPointer<SettingsDialog> second = _gui->_settingsDialog;
        QVERIFY(second);
        QVERIFY(second->isVisible());
        second->close();
        // The second window deletes itself on closing, but only once the event loop runs, so this
        // waits.
        QTRY_VERIFY(!second);

        // Shutting down has to work when there is no settings window left.
        _gui->slotShutdown();
    }

    void testLogWindowToggles()
    {
        // The log window is made on first use and not together with the controller.
        QVERIFY(!_gui->_logBrowser);
        _gui->slotToggleLogBrowser();
        QVERIFY(_gui->_logBrowser);
        QVERIFY(_gui->_logBrowser->isVisible());
        _gui->slotToggleLogBrowser();
        // The second toggle hides the window and keeps it, so the pointer can still be used here.
        QVERIFY(!_gui->_logBrowser->isVisible());
        // Quitting deletes it.
        _gui->slotShutdown();
        // The deletion goes through the event loop, so the pointer does not turn null at once.
        QTRY_VERIFY(!_gui->_logBrowser);
    }

    void testPermissionAlertShownOnce()
    {
        _gui->alertFolderPermission();
        QPointer<AlertPermissionWidget> alert = _gui->_alertPermissionWidget;
        QVERIFY(alert && alert->isVisible());
        // A title of the test's own works as a marker: if the widget set its texts again, the
        // marker would be gone.
        alert->setWindowTitle(QStringLiteral("changed"));
        _gui->alertFolderPermission();
        QCOMPARE(_gui->_alertPermissionWidget.data(), alert.data());
        // Visible: not translated again.
        QCOMPARE(alert->windowTitle(), QStringLiteral("changed"));
        alert->hide();
        _gui->alertFolderPermission();
        // After hiding, the next alert shows the same widget with its texts set anew, so the
        // marker has been overwritten.
        QVERIFY(alert->windowTitle() != QLatin1String("changed"));
    }

    // The answer to the ransomware alarm: no holds every folder of every account, yes lets them go on.
    void testRansomAttackAnswer()
    {
        AccountState *bob = addAccount(QStringLiteral("bob"), false);
        AccountState *carol = addAccount(QStringLiteral("carol"), false);
        Folder *b1 = addFolder(bob, QStringLiteral("b1"));
        Folder *c1 = addFolder(carol, QStringLiteral("c1"));

        _gui->alertRansomAttack();
        // The alarm does three things at once: it makes the widget, blocks syncing in the settings
        // window and notes the alarm in the configuration file.
        QVERIFY(_gui->_ransomAttackWidget);
        QVERIFY(_gui->_settingsDialog->syncBlock());
        QVERIFY(ConfigFile().alertRansomAttack());

        // "No" pauses the folders of both accounts, but the alarm stays in force: the note in the
        // configuration and the block in the settings window are kept.
        _gui->slotRansomAttackConfrimSync(false);
        QVERIFY(b1->syncPaused() && c1->syncPaused());
        QVERIFY(ConfigFile().alertRansomAttack());
        QVERIFY(_gui->_settingsDialog->syncBlock());

        // "Yes" undoes all of it: the folders run again, the note is cleared and the block is
        // lifted. This also works after an earlier "no".
        _gui->slotRansomAttackConfrimSync(true);
        QVERIFY(!b1->syncPaused() && !c1->syncPaused());
        QVERIFY(!ConfigFile().alertRansomAttack());
        QVERIFY(!_gui->_settingsDialog->syncBlock());
    }

    // One share dialog per local path; a path outside every folder gets none; a journal record without the
    // reshare right opens it without public links (no share manager).
    void testShareDialogs()
    {
        AccountState *bob = addAccount(QStringLiteral("bob"), true);
        QVERIFY(bob);
        Folder *f = addFolder(bob, QStringLiteral("f"));
        QVERIFY(f);
        const QString local = QDir(f->path()).filePath(QStringLiteral("a.txt"));
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(_server.writeUserFile(QStringLiteral("bob"), QStringLiteral("a.txt"), "a"));
        const QVariantMap sharing { { "api_enabled", true }, { "public", QVariantMap { { "enabled", true } } } };
        // Sharing has to be offered by the server. The capabilities are set on the account
        // directly, so the dialog does not depend on what the server announces.
        bob->account()->setCapabilities({ { "files_sharing", sharing } });

        // The local path lies beside the folder and not in it, so there is no folder to share from
        // and nothing may be stored in the map.
        _gui->slotShowShareDialog(QStringLiteral("/x.txt"), _env.path(QStringLiteral("elsewhere/x.txt")), UsersAndGroups);
        QVERIFY(_gui->_shareDialogs.isEmpty());

        // Shown just so that the next call can be seen to hide it: the share dialog takes the
        // place of the settings window.
        _gui->_settingsDialog->show();
        _gui->slotShowShareDialog(QStringLiteral("/a.txt"), local, UsersAndGroups);
        QCOMPARE(_gui->_shareDialogs.size(), 1);
        // The map is keyed by the local path, which is how a second request for the same file
        // finds the open dialog.
        QPointer<QWidget> first = _gui->_shareDialogs.value(local);
        QVERIFY(first && first->isVisible());
        QVERIFY(!first->parentWidget());
        QVERIFY(!_gui->_settingsDialog->isVisible());
        // The journal has no record of this file yet, and then public links are offered; the
        // record written further down changes that.
        QVERIFY(first->findChild<ShareManager *>());

        // Asked again: the same window, raised.
        first->showMinimized();
        _gui->slotShowShareDialog(QStringLiteral("/a.txt"), local, UsersAndGroups);
        QCOMPARE(_gui->_shareDialogs.size(), 1);
        QCOMPARE(_gui->_shareDialogs.value(local).data(), first.data());
        QVERIFY(!first->isMinimized());

        // A click on the tray brings it to the front.
        first->showMinimized();
        // The tray click has to restore an open share dialog even though no path is given.
        _gui->slotTrayClicked(QSystemTrayIcon::Trigger);
        QVERIFY(!first->isMinimized());

        // Closed, it is deleted and forgotten; the next request makes a new one.
        first->close();
        // The dialog is deleted through the event loop. Its entry in the map has to go with it, or
        // the next request would find a dead pointer.
        QTRY_VERIFY(!first);
        QVERIFY(_gui->_shareDialogs.isEmpty());

        SyncJournalFileRecord record;
        record.path = "a.txt";
        record.type = ItemTypeFile;
        record.fileId = "00000042kzdev";
        // The rights in this record do not include resharing.
        record.remotePerm = RemotePermissions("WDNV");
        QVERIFY(f->journalDb().setFileRecord(record));
        _gui->slotShowShareDialog(QStringLiteral("/a.txt"), local, UsersAndGroups);
        QPointer<QWidget> second = _gui->_shareDialogs.value(local);
        // The closed dialog was forgotten, so this request built a new one, and it read the rights
        // from the record just written.
        QVERIFY(second && second != first);
        QVERIFY(!second->findChild<ShareManager *>());
        // Deleting the dialog directly has to clear its entry in the map too, not just closing it.
        delete second.data();
        QVERIFY(_gui->_shareDialogs.isEmpty());
    }

    // The "Apps" submenu from the server's navigation list, fetched again with the ETag it sent.
    void testNavigationApps()
    {
        AccountState *bob = addAccount(QStringLiteral("bob"), true);
        QVERIFY(bob);
        const QString path = QStringLiteral("/ocs/v2.php/core/navigation/apps");
        // Wraps a list of apps in the envelope of an OCS answer, with the list under "data" and
        // the status code under "meta".
        auto reply = [](const QJsonArray &apps) {
            const QJsonObject ocs { { "meta", QJsonObject { { "statuscode", 200 } } }, { "data", apps } };
            return QString::fromUtf8(QJsonDocument(QJsonObject { { "ocs", ocs } }).toJson(QJsonDocument::Compact));
        };
        auto appNames = [this] {
            QStringList names;
            for (QAction *action : _gui->_navLinksMenu->actions())
                names << action->text();
            return names;
        };
        // Gives the first logged request for the list, so the log has to be cleared before each
        // fetch that is looked at. If there was none, the value is null.
        auto fetched = [this, &path] {
            for (const QJsonValue &entry : _server.requestLog()) {
                if (loggedPath(entry).startsWith(path))
                    return entry;
            }
            return QJsonValue();
        };

        // Only web pages are offered: a local file or another scheme never reaches the desktop's handlers.
        const QJsonArray apps { QJsonObject { { "name", "Files" }, { "href", "https://cloud.example/apps/files/" } },
            QJsonObject { { "name", "Local" }, { "href", "file:///bin/sh" } },
            QJsonObject { { "name", "Mail" }, { "href", "http://cloud.example/apps/mail/" } },
            QJsonObject { { "name", "No address" } } };
        QVERIFY(_server.clearRequestLog());
        // A fault with status 200 makes the server send this prepared answer in place of its own.
        QVERIFY(_server.addFault(faultRule(path, 200, { { "ETag", "\"v1\"" }, { "Content-Type", "application/json" } }, reply(apps))) >= 0);
        // Rebuilding the menu starts the request. The reply comes later and enables the submenu,
        // which is what the next step waits for.
        trayMenu();
        QTRY_VERIFY_WITH_TIMEOUT(_gui->_navLinksMenu->isEnabled(), 10000);
        // Of the four entries two are left: the file address is dropped, and so is the entry
        // without any address.
        QCOMPARE(appNames(), QStringList({ "Files", "Mail" }));
        QVERIFY(!hasLoggedHeader(fetched(), QStringLiteral("If-None-Match")));
        // The tag is stored with its quotes, exactly as sent, since it goes back to the server in
        // the same form.
        QCOMPARE(bob->navigationAppsEtagResponseHeader(), QByteArray("\"v1\""));

        // Not modified: the stored list stays.
        QVERIFY(_server.clearFaults());
        QVERIFY(_server.clearRequestLog());
        QVERIFY(_server.addFault(faultRule(path, 304)) >= 0);
        // Emptied by hand, so that entries seen afterwards must come from the stored list; the 304
        // answer has no content.
        _gui->_navLinksMenu->clear();
        trayMenu();
        QTRY_VERIFY_WITH_TIMEOUT(!appNames().isEmpty(), 10000);
        QCOMPARE(appNames(), QStringList({ "Files", "Mail" }));
        QCOMPARE(loggedHeader(fetched(), QStringLiteral("If-None-Match")), QStringLiteral("\"v1\""));

        // A long list: the first 200 entries, in the server's order.
        QJsonArray many;
        for (int i = 1; i <= 5000; ++i)
            many.append(QJsonObject { { "name", QStringLiteral("App %1").arg(i) }, { "href", "https://cloud.example/" } });
        QVERIFY(_server.clearFaults());
        QVERIFY(_server.addFault(faultRule(path, 200, { { "Content-Type", "application/json" } }, reply(many))) >= 0);
        trayMenu();
        // The submenu is still enabled and filled from before, so waiting for that would end too
        // early. The first name shows that the new list has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(appNames().value(0) == QLatin1String("App 1"), 10000);
        QCOMPARE(appNames().size(), 200);
        QCOMPARE(appNames().last(), QStringLiteral("App 200"));

        // An empty list, or one with nothing to open, disables the submenu.
        for (const QJsonArray &list : { QJsonArray(), QJsonArray { apps.at(1) } }) {
            QVERIFY(_server.clearFaults());
            QVERIFY(_server.addFault(faultRule(path, 200, { { "Content-Type", "application/json" } }, reply(list))) >= 0);
            // The reply to the first list has disabled the submenu already. Enabling it again
            // makes sure that the second one has to disable it on its own.
            _gui->_navLinksMenu->setEnabled(true);
            trayMenu();
            QTRY_VERIFY_WITH_TIMEOUT(!_gui->_navLinksMenu->isEnabled(), 10000);
            QVERIFY(appNames().isEmpty());
        }
        // The server is shared by the tests, so the prepared answer must not stay behind.
        QVERIFY(_server.clearFaults());
    }

    // Server notifications reach the desktop once: a burst as a few pop-ups and one that counts the rest, and
    // nothing of them again at the next start. The activity list shows them all.
    void testServerNotificationsAnnouncedOnce()
    {
        QVERIFY(_notifications.registerService());
        // Unregisters on each way out, so a failed check does not leave the service to other
        // tests.
        const auto unregister = qScopeGuard([this] { _notifications.unregisterService(); });
        ConfigFile().setOptionalServerNotifications(true);
        // The client asks for notifications only if the server announces them, so this has to be
        // in place before the account connects below.
        QVERIFY(_server.mergeCapabilities(
            { { "notifications", QJsonObject { { "ocs-endpoints", QJsonArray { "list" } } } } }));
        QVERIFY(_server.control("POST", QStringLiteral("notifications"),
            QJsonDocument(QJsonObject { { "user", "bob" }, { "generate", 250 } })).isObject());
        // Drops any pop-ups left from before, so the first comparison counts just those of this
        // test.
        popupsSent();
        AccountState *bob = addAccount(QStringLiteral("bob"), true);
        QVERIFY(bob);

        // The pop-ups sent while the settings window (made with the tray) fetched them.
        const auto popups = [this] {
            // The activity page is part of the settings window and does the fetching, also while
            // the window is hidden.
            auto *page = _gui->_settingsDialog->findChild<ActivitySettings *>();
            if (!page)
                return QStringList { QStringLiteral("no activity page") };
            const auto listed = [page] {
                const QAbstractItemModel *model = page->activityWidget()->model();
                int n = 0;
                for (int row = 0; row < model->rowCount(); ++row) {
                    // The comparison counts as 1 or 0, so n becomes the number of server
                    // notifications among all activities in the list.
                    n += model->index(row, 0).data(ActivityListModel::ActivityTypeRole).value<Activity::Type>()
                        == Activity::ServerNotificationType;
                }
                return n;
            };
            // The list takes 200 of the 250 that were made. On a timeout the number reached is
            // returned as text, so the failed comparison shows how far it got.
            if (!QTest::qWaitFor([&] { return listed() == 200; }, 30000))
                return QStringList { QStringLiteral("%1 notifications listed").arg(listed()) };
            return popupsSent();
        };

        // Three are shown one by one and one more counts the rest of the 200 listed: 200 - 3 =
        // 197.
        QCOMPARE(popups(), QStringList({ "Notification 1", "Notification 2", "Notification 3", "197 more new notifications" }));

        // The next start: a new tray and settings window, and an account that has no answer of the server yet.
        _gui.reset();
        bob->setNotificationsEtagResponseHeader("*");
        _gui = std::make_unique<kestrumGui>(nullptr);
        // The list was filled with 200 again, or the text about the number listed would be here,
        // yet nothing is announced a second time.
        QCOMPARE(popups(), QStringList());

        // Removes the notifications from the shared server, so that later tests do not get them.
        QVERIFY(_server.control("DELETE", QStringLiteral("activity")).isObject());
    }

    // However many messages come at once, a few pop up, and one more says how many were held back when the
    // burst is over; the next burst starts afresh.
    void testPopupBursts()
    {
        QVERIFY(_notifications.registerService());
        const auto unregister = qScopeGuard([this] { _notifications.unregisterService(); });
        popupsSent();
        for (int i = 1; i <= 10; ++i)
            _gui->slotShowTrayMessage(QStringLiteral("Message %1").arg(i), QStringLiteral("text"));
        // A burst lets four pop-ups through; the other six of the ten are counted and held back.
        QCOMPARE(popupsSent(), QStringList({ "Message 1 / text", "Message 2 / text", "Message 3 / text", "Message 4 / text" }));

        QVERIFY(_gui->_popupBurst.isActive());
        // Ends the burst by hand: the timer is stopped and its slot called, so the test does not
        // have to wait and the timer cannot fire in between.
        _gui->_popupBurst.stop();
        QMetaObject::invokeMethod(_gui.get(), "slotPopupBurstEnded");
        QCOMPARE(popupsSent(), QStringList({ Theme::instance()->appNameGUI() + " / 6 more messages were not shown" }));

        // The count opened a burst of its own: three more go out in it.
        for (int i = 11; i <= 14; ++i)
            _gui->slotShowTrayMessage(QStringLiteral("Message %1").arg(i), QString());
        // The message with the count took the first of the four places in the new burst, so 11, 12
        // and 13 go out and 14 is held back.
        QCOMPARE(popupsSent(), QStringList({ "Message 11", "Message 12", "Message 13" }));
        _gui->_popupBurst.stop();
        QMetaObject::invokeMethod(_gui.get(), "slotPopupBurstEnded");
        // A single message held back gets a wording of its own, without a number.
        QCOMPARE(popupsSent(), QStringList({ Theme::instance()->appNameGUI() + " / One more message was not shown" }));

        // A burst with nothing held back ends without a word.
        _gui->_popupBurst.stop();
        // Ends the burst that the last count opened. Nothing was held back in it, so no further
        // count follows, and "Alone" starts a burst of its own.
        QMetaObject::invokeMethod(_gui.get(), "slotPopupBurstEnded");
        _gui->slotShowTrayMessage(QStringLiteral("Alone"), QString());
        _gui->_popupBurst.stop();
        QMetaObject::invokeMethod(_gui.get(), "slotPopupBurstEnded");
        QCOMPARE(popupsSent(), QStringList({ "Alone" }));
    }

    void testRaiseDialogLeavesChildrenAlone()
    {
        QWidget parent;
        auto child = new QWidget(&parent);
        // A widget with a parent is part of another window, so it is not shown on its own; a null
        // pointer is accepted and ignored.
        kestrumGui::raiseDialog(child);
        QVERIFY(!child->isVisible());
        kestrumGui::raiseDialog(nullptr);
        QWidget top;
        kestrumGui::raiseDialog(&top);
        // A widget without a parent is a window and is shown, even if it was hidden before.
        QVERIFY(top.isVisible());
    }
};

// The menus, dialogs and message boxes are widgets, so the tests need the full application object
// that this macro makes.
QTEST_MAIN(TestTray)
#include "testtray.moc"
