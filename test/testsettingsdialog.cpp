/*
 * Runs a settings window against a server object, a fake tray controller and the process-wide
 * AccountManager, and checks what the user would see. Tests add or delete accounts through the
 * manager and then read the window's tool bar, page stack and action maps, so they cover the path
 * from an account change to the buttons and pages. The test object, its server and its tray live
 * for the whole run, while a window lives only inside the test that builds it. Accounts and
 * settings are wiped after each test, so every test starts without accounts.
 */
#include "account.h"
#include "accountmanager.h"
#include "accountsettings.h"
#include "activitywidget.h"
#include "configfile.h"
#include "foldertest.h"
#include "generalsettings.h"
#include "networksettings.h"
#include "settingsdialog.h"
#include "wiretest.h"

#include <QAction>
#include <QApplication>
#include <QSettings>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QStyleHints>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

// Stands for the tray controller: counts what the window asks of it.
class FakeTray : public QObject
{
    Q_OBJECT
public:
    // The counters are never reset between tests. A test either compares with a value it read
    // earlier or, like the F12 check, relies on being the only one that causes the event.
    int logToggles = 0;
    int foldersChanged = 0;
    int accountWizards = 0;
    QStringList openedAliases;

public slots:
    void slotToggleLogBrowser() { ++logToggles; }
    void slotNewAccountWizard() { ++accountWizards; }
    void slotFoldersChanged() { ++foldersChanged; }
    void slotFolderOpenAction(const QString &alias) { openedAliases << alias; }
    void slotShowOptionalTrayMessage(const QString &, const QString &) { }
};

// QtTest calls the private slots in the order they are declared. The helpers above them are not
// slots, so they are not run as tests.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    // Declared after _env, so it is constructed after the environment and destroyed before it.
    DevServer _server;
    FakeTray _tray;

    static QToolBar *toolBar(SettingsDialog &dialog) { return dialog._toolBar; }
    // The page stack is looked up by its object name. Renaming it in the window makes this return
    // null, and the callers use the result without a check.
    static QStackedWidget *stack(SettingsDialog &dialog) { return dialog.findChild<QStackedWidget *>(QStringLiteral("stack")); }

    // The tool bar read left to right: button texts, "|" for a separator, "" for the anchor, "*" for a widget.
    static QStringList barLayout(SettingsDialog &dialog)
    {
        // With no account the result is "Add account", "", "*", "General", "Network". The tests
        // compare whole lists, so order and separators count too.
        QStringList out;
        for (QAction *a : toolBar(dialog)->actions()) {
            // A hidden action stays in the bar's action list. Without this check "Add account"
            // would still be listed once an account exists.
            if (!a->isVisible())
                continue;
            // The order of the cases matters: separators come first, then foreign widgets. A
            // ToolButtonAction is left out of the "*" case so that it is listed by its text like a
            // plain action.
            if (a->isSeparator())
                out << QStringLiteral("|");
            else if (qobject_cast<QWidgetAction *>(a) && !qobject_cast<ToolButtonAction *>(a))
                out << QStringLiteral("*");
            else
                out << a->text();
        }
        return out;
    }

    AccountState *addAccount(const QString &user)
    {
        // The server already knows its own user; other names must be registered before an account
        // can log in with them. The server outlives the tests, so addUser() is called again for a
        // name such as bob when a later test uses it.
        if (user != _server.user())
            _server.addUser(user, QStringLiteral("pw"));
        return AccountManager::instance()->addAccount(
            folderAccount(_server, user == _server.user() ? QString() : user, QStringLiteral("pw")));
    }

    // Looks through the whole request log for a path containing "notifications". Clear the log
    // before the step under test, or an older request gives a true result.
    bool askedForNotifications()
    {
        for (const QJsonValue &entry : _server.requestLog()) {
            if (loggedPath(entry).contains(QLatin1String("notifications")))
                return true;
        }
        return false;
    }

    static void removeAllAccounts()
    {
        // The list is copied because deleteAccount() changes the manager's own list while the loop
        // runs.
        const auto accounts = AccountManager::instance()->accounts();
        for (const AccountStatePtr &s : accounts)
            AccountManager::instance()->deleteAccount(s.data());
    }

private slots:
    // Runs once before the tests. If a check fails here, QtTest skips all the test functions.
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        // Announces a notifications endpoint to the accounts. testActivityPages() waits for a
        // request to it.
        QVERIFY(_server.mergeCapabilities(
            { { "notifications", QJsonObject { { "ocs-endpoints", QJsonArray { "list" } } } } }));
    }

    // Runs after every test function and data row, also after a failed one. The windows are local
    // to the tests and already destroyed, so no window reacts when the accounts left over are
    // deleted here.
    void cleanup()
    {
        removeAllAccounts();
        _env.clearSettings();
    }

    void testWithoutAccountsShowsTheGeneralPage()
    {
        SettingsDialog dialog(&_tray);
        // No account buttons stand before the anchor here, and "Add account" takes their place.
        QCOMPARE(barLayout(dialog), (QStringList { QStringLiteral("Add account"), QString(), QStringLiteral("*"),
                                        QStringLiteral("General"), QStringLiteral("Network") }));
        QTRY_VERIFY(dialog._actionGroup->checkedAction()); // the first page is chosen after 1 ms
        QVERIFY(qobject_cast<GeneralSettings *>(stack(dialog)->currentWidget()));
        QCOMPARE(dialog.objectName(), QStringLiteral("Settings"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Tallowmere"));
    }

    void testAccountsComeAndGoWithTheirButtons()
    {
        SettingsDialog dialog(&_tray);
        AccountState *a = addAccount(_server.user());
        AccountState *b = addAccount(QStringLiteral("bob"));
        // The end of the bar that stays the same whatever accounts exist. Account buttons are
        // expected in front of the anchor, the empty string.
        const QStringList fixed { QString(), QStringLiteral("*"), QStringLiteral("General"), QStringLiteral("Network") };
        // Each account brings an Account and an Activity button, and a separator goes before the
        // second pair only. "Add account" is hidden by now, so it does not appear.
        QCOMPARE(barLayout(dialog),
            QStringList({ QStringLiteral("Account"), QStringLiteral("Activity"), QStringLiteral("|"),
                QStringLiteral("Account"), QStringLiteral("Activity") })
                + fixed);
        // The last account added is shown.
        auto *current = qobject_cast<AccountSettings *>(stack(dialog)->currentWidget());
        // The cast gives null when another kind of page is shown, so this must come before the
        // pointer is used.
        QVERIFY(current);
        QCOMPARE(current->accountsState(), b);

        AccountManager::instance()->deleteAccount(b);
        // The separator in front of the second account has to go along with its two buttons.
        QCOMPARE(barLayout(dialog), QStringList({ QStringLiteral("Account"), QStringLiteral("Activity") }) + fixed);

        // Account a still exists at this point, so carol's buttons get a separator in front of
        // them.
        AccountState *c = addAccount(QStringLiteral("carol"));
        QVERIFY(c);
        AccountManager::instance()->deleteAccount(a);
        // The second account keeps the separator it was given.
        QCOMPARE(barLayout(dialog),
            QStringList({ QStringLiteral("|"), QStringLiteral("Account"), QStringLiteral("Activity") }) + fixed);
        // The window was never shown, and adding or removing accounts must not open it.
        QVERIFY(dialog.isHidden());
    }

    // The window offers a new account exactly while there is none: it asks the tray controller for the wizard.
    void testAddAccountButton()
    {
        SettingsDialog dialog(&_tray);
        dialog.show();
        QAction *add = dialog._addAccountAction;
        QVERIFY(add->isVisible());
        // Page buttons are checkable and belong to the exclusive choice of page; this one only
        // starts something.
        QVERIFY(!add->isCheckable());
        const int asked = _tray.accountWizards;
        // click() emits its signals before it returns, so the counter can be compared on the next
        // line.
        qobject_cast<QToolButton *>(toolBar(dialog)->widgetForAction(add))->click();
        QCOMPARE(_tray.accountWizards, asked + 1);

        AccountState *a = addAccount(_server.user());
        QVERIFY(!add->isVisible());
        // Deleting the last account also hides the window. The check below still holds because
        // QAction::isVisible() reports the action's own flag, not whether a button is on screen.
        AccountManager::instance()->deleteAccount(a);
        QVERIFY(add->isVisible());
    }

    void testPagesWithTheKeyboard_data()
    {
        // The enum travels as an int, a type QtTest can store without further registration, and is
        // cast back in the test.
        QTest::addColumn<int>("tabFocus");
        QTest::newRow("Tab reaches every control") << int(Qt::TabFocusAllControls);
        // The default of macOS.
        QTest::newRow("Tab reaches text fields and lists") << int(Qt::TabFocusTextControls);
    }

    // With the keyboard alone: Tab reaches every page button, Space presses the one that has the focus, and
    // Ctrl+Tab (Ctrl+Shift+Tab) or Ctrl+PgDown (Ctrl+PgUp) go to the next (previous) page.
    void testPagesWithTheKeyboard()
    {
        QFETCH(int, tabFocus);
        // The Tab behaviour is a setting of the whole application, so the old value is kept for
        // the tests that follow.
        const Qt::TabFocusBehavior desktopTabFocus = QGuiApplication::styleHints()->tabFocusBehavior();
        QGuiApplication::styleHints()->setTabFocusBehavior(Qt::TabFocusBehavior(tabFocus));
        // A failing QVERIFY returns from the function early, and the guard restores the value on
        // that way out too. The window is declared later and so is destroyed before the restore.
        const auto restore = qScopeGuard([&] { QGuiApplication::styleHints()->setTabFocusBehavior(desktopTabFocus); });
        SettingsDialog dialog(&_tray);
        dialog.show();
        // Keyboard focus belongs to the active window. Without this wait focusWidget() could still
        // be null when the first Tab is sent.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QTRY_VERIFY(dialog._actionGroup->checkedAction()); // the first page is chosen after 1 ms

        // The widgets that Tab visits in one round, from wherever the focus is now (a label stays for each of
        // its links).
        const auto tabRound = [&] {
            QList<QWidget *> visited;
            // The limit of 200 only keeps a focus chain that never closes from hanging the test.
            for (int i = 0; i < 200; ++i) {
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog, Qt::Key_Tab);
                QWidget *focus = QApplication::focusWidget();
                // The round ends when the first widget comes up again: A, B, C, A gives A, B, C.
                // The size check covers a label with several links that comes first: L, L, B goes
                // on past the second L, as only one widget has been collected by then.
                if (!focus || (focus == visited.value(0) && visited.size() > 1))
                    break;
                // A label that keeps the focus for several links is collected once.
                if (!visited.contains(focus))
                    visited << focus;
            }
            return visited;
        };
        const auto buttonFor = [&](QAction *action) {
            return qobject_cast<QToolButton *>(toolBar(dialog)->widgetForAction(action));
        };
        // Sends no key if the target already has the focus. After 200 tries it gives up and
        // returns false.
        const auto tabTo = [&](QWidget *target) {
            for (int i = 0; i < 200 && QApplication::focusWidget() != target; ++i)
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog, Qt::Key_Tab);
            return QApplication::focusWidget() == target;
        };

        // No account: "Add account" takes the focus and Space asks for the setup wizard.
        QToolButton *add = buttonFor(dialog._addAccountAction);
        QVERIFY(add);
        // The round leaves the focus wherever it stopped, so tabTo() has to move it to the button
        // before Space is pressed.
        QVERIFY(tabRound().contains(add));
        QVERIFY(tabTo(add));
        const int asked = _tray.accountWizards;
        QTest::keyClick(add, Qt::Key_Space);
        QCOMPARE(_tray.accountWizards, asked + 1);

        AccountState *a = addAccount(_server.user());
        // The group lists actions in the order they were added to it, which differs from the bar:
        // there Account and Activity come before General and Network.
        const QList<QAction *> pages = dialog._actionGroup->actions();
        QCOMPARE(pages.size(), 4); // General, Network, Account, Activity
        for (QAction *page : pages)
            QTRY_VERIFY(buttonFor(page) && buttonFor(page)->isVisible()); // once the bar was laid out
        const QList<QWidget *> round = tabRound();
        for (QAction *page : pages)
            QVERIFY2(round.contains(buttonFor(page)), qPrintable(page->text()));

        // Second in the group but last in the bar, so the next Ctrl+Tab has to wrap round to the
        // first page.
        QAction *network = pages.at(1);
        QCOMPARE(network->text(), QStringLiteral("Network"));
        QVERIFY(tabTo(buttonFor(network)));
        QTest::keyClick(buttonFor(network), Qt::Key_Space);
        QVERIFY(qobject_cast<NetworkSettings *>(stack(dialog)->currentWidget()));

        // From the last page on to the first and back, in the order of the bar.
        QWidget *focus = QApplication::focusWidget();
        // The four key presses below go from Network to Account, on to Activity, back to Account
        // and, wrapping again, back to Network.
        QTest::keyClick(focus, Qt::Key_Tab, Qt::ControlModifier);
        auto *account = qobject_cast<AccountSettings *>(stack(dialog)->currentWidget());
        QVERIFY(account);
        QCOMPARE(account->accountsState(), a);
        // The focus widget is asked for again before each key, because changing the page can move
        // the focus.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown, Qt::ControlModifier);
        QCOMPARE(stack(dialog)->currentWidget(), dialog._activitySettings.value(a));
        // Qt reports Shift+Tab as Key_Backtab, so that key is sent together with the Shift
        // modifier.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(stack(dialog)->currentWidget(), account);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp, Qt::ControlModifier);
        QVERIFY(qobject_cast<NetworkSettings *>(stack(dialog)->currentWidget()));
        QVERIFY(network->isChecked());
    }

    // The page button that has the keyboard's focus is marked, the chosen page's too.
    void testFocusedPageButtonIsMarked()
    {
        SettingsDialog dialog(&_tray);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QTRY_VERIFY(dialog._actionGroup->checkedAction());
        // There is no account in this test, so the pages are General and Network. The loop needs
        // at least two, since a page is unchecked by choosing another one.
        const QList<QAction *> pages = dialog._actionGroup->actions();
        for (QAction *page : pages) {
            auto *button = qobject_cast<QToolButton *>(toolBar(dialog)->widgetForAction(page));
            QVERIFY(button);
            // The unchecked state comes first, then the chosen one, as a highlight for the chosen
            // page could hide the focus mark.
            for (const bool checked : { false, true }) {
                if (checked)
                    page->trigger();
                else
                    pages.at(pages.indexOf(page) == 0 ? 1 : 0)->trigger();
                // Makes sure the button is in the intended state; otherwise the pictures would be
                // compared for the wrong case.
                QCOMPARE(page->isChecked(), checked);
                for (int i = 0; i < 200 && QApplication::focusWidget() != button; ++i)
                    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog, Qt::Key_Tab);
                QCOMPARE(QApplication::focusWidget(), button);
                const QImage focused = button->grab().toImage();
                // Moves the focus away without choosing another page, so the checked state is the
                // same in both pictures and the focus is what differs.
                QTest::keyClick(button, Qt::Key_Tab);
                QVERIFY(!button->hasFocus());
                const QImage unfocused = button->grab().toImage();
                const QString shown = page->text() + (checked ? QStringLiteral(", chosen") : QString());
                QVERIFY2(focused != unfocused, qPrintable(shown));
            }
        }
    }

    void testRemovingTheLastAccountHidesTheWindow()
    {
        SettingsDialog dialog(&_tray);
        AccountState *a = addAccount(_server.user());
        dialog.show();
        QVERIFY(dialog.isVisible());
        // Fetched before the deletion, because the map no longer has the entry afterwards. The
        // page is still read after deleteAccount(), so it must be hidden at once but not destroyed
        // within that call.
        ActivitySettings *activity = dialog._activitySettings.value(a);
        QVERIFY(activity);
        AccountManager::instance()->deleteAccount(a);
        QVERIFY(activity->isHidden());
        QVERIFY(dialog._activitySettings.isEmpty());
        QVERIFY(!dialog.isVisible());
    }

    void testRemovingTheShownAccountShowsAnotherPage()
    {
        SettingsDialog dialog(&_tray);
        AccountState *a = addAccount(_server.user());
        // Adding b brings its page to the front, so a's button has to be triggered before a is
        // deleted as the shown account.
        AccountState *b = addAccount(QStringLiteral("bob"));
        dialog.show();
        // Gives null for any page that is not an account page, and also for one that is not
        // visible. That is why the window is shown first.
        auto shownAccount = [&dialog]() -> AccountState * {
            auto *page = qobject_cast<AccountSettings *>(stack(dialog)->currentWidget());
            return page && page->isVisible() ? page->accountsState() : nullptr;
        };

        // The first account's page is shown; its activity button is the first button until it goes.
        dialog._actionForAccount.value(a->account().data())->trigger();
        // Account b must now be both the page on show and the checked button, so the stack and the
        // bar agree.
        AccountManager::instance()->deleteAccount(a);
        QCOMPARE(shownAccount(), b);
        QVERIFY(dialog._actionForAccount.value(b->account().data())->isChecked());

        // The removed account's activity page was shown.
        AccountState *c = addAccount(QStringLiteral("carol"));
        dialog.showIssuesList(c);
        QVERIFY(qobject_cast<ActivitySettings *>(stack(dialog)->currentWidget()));
        AccountManager::instance()->deleteAccount(c);
        QCOMPARE(shownAccount(), b);

        // Another page stays where it is.
        dialog.showIssuesList(b);
        QWidget *activity = stack(dialog)->currentWidget();
        AccountState *d = addAccount(QStringLiteral("dave"));
        // Adding d switched to its page, so b's activity page is chosen again. Only then does
        // deleting d test the removal of an account that is not shown.
        dialog.showIssuesList(b);
        AccountManager::instance()->deleteAccount(d);
        QCOMPARE(stack(dialog)->currentWidget(), activity);
    }

    void testActivityPages()
    {
        SettingsDialog dialog(&_tray);
        AccountState *a = addAccount(_server.user());
        ActivitySettings *activity = dialog._activitySettings.value(a);
        QVERIFY(activity);
        // The activity page of the newest account is the last one in the stack.
        QCOMPARE(stack(dialog)->indexOf(activity), stack(dialog)->count() - 1);

        // Becoming connected refreshes the page: it asks the server for the account's notifications.
        QVERIFY(_server.clearRequestLog());
        QVERIFY(connectAccount(a));
        // The request goes out asynchronously after the connection, so the event loop is kept
        // running for up to 30 seconds until it shows up in the log.
        QTRY_VERIFY_WITH_TIMEOUT(askedForNotifications(), 30000);

        dialog.showIssuesList(a);
        QCOMPARE(stack(dialog)->currentWidget(), activity);
        // This map is keyed by the Account, whereas _activitySettings is keyed by the
        // AccountState.
        QAction *accountButton = dialog._actionForAccount.value(a->account().data());
        accountButton->trigger();
        QVERIFY(qobject_cast<AccountSettings *>(stack(dialog)->currentWidget()));
    }

    // A port shows up only when it is not the scheme's default: 8443 stays, while 443 for https
    // and 80 for http are dropped.
    void testShortDisplayName_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("host");
        QTest::newRow("odd port") << "https://cloud.example.org:8443/" << "cloud.example.org:8443";
        QTest::newRow("https port") << "https://cloud.example.org:443/" << "cloud.example.org";
        QTest::newRow("http port") << "http://cloud.example.org:80/" << "cloud.example.org";
        QTest::newRow("no port") << "https://cloud.example.org/" << "cloud.example.org";
    }

    void testShortDisplayName()
    {
        QFETCH(QString, url);
        QFETCH(QString, host);
        // The account is not added to the manager; the function under test needs only the Account
        // itself.
        AccountPtr account = serverAccount(_server);
        account->setUrl(QUrl(url));
        account->setDavDisplayName(QStringLiteral("Alice A."));
        // The name and the host come on two lines. A width of 0 means no eliding, so the full text
        // is expected.
        QCOMPARE(SettingsDialogCommon::shortDisplayNameForSettings(account.data(), 0),
            QStringLiteral("Alice A.\n") + host);
    }

    void testShortDisplayNameElidesAndFallsBackToTheLogin()
    {
        AccountPtr account = serverAccount(_server);
        account->setUrl(QUrl(QStringLiteral("https://a-very-long-host-name.subdomain.example.org/")));
        // The fallback applies only while the display name is empty, so that is checked first. The
        // width of -1 below leaves the login unshortened as well.
        QCOMPARE(account->davDisplayName(), QString());
        const QStringList plain = SettingsDialogCommon::shortDisplayNameForSettings(account.data(), -1).split('\n');
        QCOMPARE(plain.value(0), account->credentials()->user());

        account->setDavDisplayName(QStringLiteral("A user with a really rather long display name"));
        // Each line is elided on its own. The name is cut at its end; the host is cut inside, so
        // it keeps its first "a" and the "g" of ".org".
        const QStringList lines = SettingsDialogCommon::shortDisplayNameForSettings(account.data(), 60).split('\n');
        QCOMPARE(lines.size(), 2);
        const QChar ellipsis(0x2026);
        QVERIFY(lines[0].endsWith(ellipsis));
        QVERIFY(lines[0].startsWith(QLatin1String("A")));
        QVERIFY(lines[1].contains(ellipsis));
        QVERIFY(lines[1].startsWith(QLatin1Char('a')));
        QVERIFY(lines[1].endsWith(QLatin1Char('g')));
    }

    void testDisplayNameChangeShowsTheShortName()
    {
        SettingsDialog dialog(&_tray);
        AccountState *a = addAccount(_server.user());
        QAction *button = dialog._actionForAccount.value(a->account().data());
        QCOMPARE(button->text(), QStringLiteral("Account"));
        a->account()->setDavDisplayName(QStringLiteral("Alice"));
        // The test emits the signal itself, so it does not depend on the setter doing so.
        emit a->account()->accountChangedDisplayName();
        QCOMPARE(button->text(), a->account()->displayName());
        // The button carries two texts: text() is the account's full display name, and iconText()
        // is the short form with the name above the host.
        QVERIFY(button->iconText().startsWith(QLatin1String("Alice\n")));
    }

    void testShortcutsAndGeometry()
    {
        {
            // The inner block destroys this window before the settings file is read and the second
            // window is built.
            SettingsDialog dialog(&_tray);
            dialog.resize(1100, 760);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QTest::keyClick(&dialog, Qt::Key_F12);
            // An absolute count: F12 is pressed nowhere else in these tests, and the counter is
            // never reset.
            QCOMPARE(_tray.logToggles, 1);
            QTest::keyClick(&dialog, Qt::Key_W, Qt::ControlModifier);
            QVERIFY(!dialog.isVisible());
        }
        // Opens the file on its own, so the check is on stored settings and not on the window's
        // state.
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QVERIFY(!settings.value(QStringLiteral("Settings/geometry")).toByteArray().isEmpty());

        // The size is compared before show(), so the constructor must already have restored it. A
        // difference below 60 passes: a width of 1159 is accepted, 1160 is not.
        SettingsDialog again(&_tray);
        // The offscreen platform adds its own frame margins.
        QVERIFY2(qAbs(again.width() - 1100) < 60 && qAbs(again.height() - 760) < 60,
            qPrintable(QStringLiteral("%1x%2").arg(again.width()).arg(again.height())));
        again.show();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        again.reject();
        QVERIFY(!again.isVisible());
    }

    void testPaletteChangeRestylesOnce()
    {
        SettingsDialog dialog(&_tray);
        QSignalSpy styled(&dialog, &SettingsDialog::styleChanged);
        // Both colours are set on a copy and applied with a single setPalette() call, so one
        // restyling is expected for the two changes.
        QPalette dark = dialog.palette();
        dark.setColor(QPalette::Base, Qt::black);
        dark.setColor(QPalette::Highlight, QColor(0x12, 0x34, 0x56));
        dialog.setPalette(dark);
        QCOMPARE(styled.count(), 1);
        // The base colour becomes one background in the style sheet and the highlight another:
        // 0x12, 0x34, 0x56 is written as #123456.
        QVERIFY(toolBar(dialog)->styleSheet().contains(QLatin1String("background: #000000")));
        QVERIFY(toolBar(dialog)->styleSheet().contains(QLatin1String("background: #123456")));
        for (QAction *a : dialog._actionGroup->actions())
            QVERIFY(!a->property("iconPath").toString().isEmpty());
    }

    void testSyncBlockIsKept()
    {
        SettingsDialog dialog(&_tray);
        // Both values are set and read back, so a getter that returned a constant would fail one
        // of the two checks.
        dialog.setSyncBlock(true);
        QVERIFY(dialog.syncBlock());
        dialog.setSyncBlock(false);
        QVERIFY(!dialog.syncBlock());
    }
};

// The main function made here creates a QApplication, which widgets need. The moc output is
// included after it because classes with Q_OBJECT are defined in this source file and not in a
// header.
QTEST_MAIN(TestSettingsDialog)
#include "testsettingsdialog.moc"
