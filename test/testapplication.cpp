#include "accountmanager.h"
#include "application.h"
#include "folder.h"
#include "folderman.h"
#include "honeyfilehelper.h"
#include "foldertest.h"
#include "kestrumgui.h"
#include "kestrumsetupwizard.h"
#include "proxyauthdialog.h"
#include "ransomattackwidget.h"
#include "settingsdialog.h"
#include "sharedialog.h"
#include "sslerrordialog.h"
#include "systray.h"
#include "wizard/kestrumwizard.h"
#include "wizard/postfixlineedit.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace KZM;
using namespace KZM::Test;

// The application object in this process, as the program runs it: the setup wizard that a start without an
// account opens, the tray's way to it, and its result, which becomes an account with a folder that syncs.
// Against the development server, with the real keychain and journals.
class TestApplication : public QObject
{
    Q_OBJECT

    DevServer _server;

    static Application *app() { return static_cast<Application *>(qApp); }

    static KestrumWizard *wizard()
    {
        return KestrumSetupWizard::instance() ? KestrumSetupWizard::instance()->wizard() : nullptr;
    }

    static QSystemTrayIcon *tray() { return app()->_gui->findChild<QSystemTrayIcon *>(); }

    // The tray menu's entry that adds an account, when the menu has one.
    static QAction *newAccountEntry()
    {
        for (QAction *action : tray()->contextMenu()->actions()) {
            if (action->text() == QLatin1String("New account ..."))
                return action;
        }
        return nullptr;
    }

    static int wizardWindows()
    {
        int count = 0;
        for (QWidget *widget : QApplication::topLevelWidgets())
            count += qobject_cast<KestrumWizard *>(widget) != nullptr;
        return count;
    }

    static SettingsDialog *visibleSettingsWindow()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto settings = qobject_cast<SettingsDialog *>(widget); settings && settings->isVisible())
                return settings;
        }
        return nullptr;
    }

    static QWidget *visibleWindow()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && !widget->parentWidget())
                return widget;
        }
        return nullptr;
    }

    // The settings window's button that adds an account, while it shows one.
    static QAction *addAccountButton(SettingsDialog *settings)
    {
        for (QAction *action : settings->findChildren<QAction *>()) {
            if (action->text() == QLatin1String("Add account") && action->isVisible())
                return action;
        }
        return nullptr;
    }

    static RansomAttackWidget *visibleAlarmWindow()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto alarm = qobject_cast<RansomAttackWidget *>(widget); alarm && alarm->isVisible())
                return alarm;
        }
        return nullptr;
    }

    template <typename T>
    static T *field(const char *name)
    {
        return wizard()->currentPage()->findChild<T *>(QString::fromLatin1(name));
    }

    enum Window { SettingsWindow, SetupWizard, LogWindow, OtherFolderBox, CertificateQuestion, ProxyLogin, RansomAlert };

    // Shows @p kind as the program does and returns it.
    QWidget *showWindow(Window kind)
    {
        switch (kind) {
        case SettingsWindow:
            app()->showSettingsDialog();
            return visibleSettingsWindow();
        case SetupWizard: {
            // The tray menu is rebuilt a moment after the accounts changed.
            QAction *entry = nullptr;
            if (QTest::qWaitFor([&entry] { return (entry = newAccountEntry()) != nullptr; }, 10000))
                entry->trigger();
            return wizard();
        }
        case LogWindow: {
            // From the settings window, which the user then closes.
            app()->showSettingsDialog();
            SettingsDialog *settings = visibleSettingsWindow();
            for (QAction *action : settings->actions()) {
                if (action->shortcut() == QKeySequence(Qt::Key_F12))
                    action->trigger();
            }
            settings->close();
            return visibleWindow();
        }
        case OtherFolderBox:
            app()->slotParseMessage(QStringLiteral("MSG_PARSEOPTIONS:Tallowmere|--confdir|") + QDir::tempPath(), nullptr);
            return visibleWindow();
        case CertificateQuestion: {
            auto question = new SslErrorDialog(AccountPtr());
            question->setAttribute(Qt::WA_DeleteOnClose);
            question->open();
            return question;
        }
        case ProxyLogin: {
            auto login = new ProxyAuthDialog;
            login->setAttribute(Qt::WA_DeleteOnClose);
            login->open();
            return login;
        }
        case RansomAlert:
            app()->_gui->alertRansomAttack();
            return visibleAlarmWindow();
        }
        return nullptr;
    }

public:
    enum Outcome { Quits, SettingsWindowShown, NoWindow };
    Q_ENUM(Outcome)

private:

    // Runs @p close within the program's event loop, and the loop until what that set off is over: the program
    // quit by itself, the settings window is on screen, or the program goes on with no window at all.
    static Outcome afterClosing(const std::function<void()> &close)
    {
        Outcome outcome = Quits;
        QTimer::singleShot(0, [&] {
            QEventLoop row;
            // The program's reactions to the closing are queued; this check comes after the first of them.
            QTimer check;
            check.setInterval(10);
            connect(&check, &QTimer::timeout, [&] {
                // A quit ended this loop too; then there is nothing to check.
                if (!row.isRunning())
                    return;
                if (visibleSettingsWindow())
                    row.exit(SettingsWindowShown);
                else if (!visibleWindow() && !KestrumSetupWizard::instance())
                    row.exit(NoWindow);
            });
            close();
            QMetaObject::invokeMethod(&check, [&check] { check.start(); }, Qt::QueuedConnection);
            outcome = Outcome(row.exec());
            QCoreApplication::exit();
        });
        app()->exec();
        return outcome;
    }

    // Until the end of the returned guard: no tray (unless @p tray), and the event loop may end without the
    // program's quit taking it down.
    static auto desktop(bool tray)
    {
        Systray::setAvailabilityCheck([tray] { return tray; });
        disconnect(app(), &QCoreApplication::aboutToQuit, app(), &Application::slotCleanup);
        return qScopeGuard([] {
            connect(app(), &QCoreApplication::aboutToQuit, app(), &Application::slotCleanup);
            Systray::setAvailabilityCheck([] { return true; });
            if (SettingsDialog *settings = visibleSettingsWindow())
                settings->close();
            // What the closing set off is over before the next test.
            QCoreApplication::processEvents();
        });
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        // The program as on a desktop with a tray, unless a test says otherwise.
        Systray::setAvailabilityCheck([] { return true; });
    }

    // The first connection check finds no account and opens the wizard, and checks no more.
    void testStartWithoutAccountOpensWizard()
    {
        QTRY_VERIFY(wizard());
        QVERIFY(wizard()->isVisible());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_ServerSetup));
        QVERIFY(!app()->_checkConnectionTimer.isActive());
        QCOMPARE(wizardWindows(), 1);
    }

    // The tray's entry and a click on the icon bring the running wizard back; no second one is made.
    void testTrayBringsTheRunningWizardToFront()
    {
        KestrumSetupWizard *running = KestrumSetupWizard::instance();
        QVERIFY(running);
        QAction *entry = newAccountEntry();
        QVERIFY(entry);
        QVERIFY(entry->isEnabled());

        wizard()->showMinimized();
        QVERIFY(wizard()->isMinimized());
        entry->trigger();
        QCOMPARE(KestrumSetupWizard::instance(), running);
        QVERIFY(!wizard()->isMinimized());
        QVERIFY(wizard()->isVisible());

        wizard()->showMinimized();
        emit tray()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!wizard()->isMinimized());
        QVERIFY(!visibleSettingsWindow());
        QCOMPARE(KestrumSetupWizard::instance(), running);
        QCOMPARE(wizardWindows(), 1);
    }

    // Finishing the wizard registers the account and its first folder, switches syncing on again and resumes
    // the connection checks: the server's file arrives in the new folder.
    void testFinishedWizardSetsUpASyncingFolder()
    {
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("/from-server.txt"), "hello"));
        QVERIFY(wizard());

        field<PostfixLineEdit>("leUrl")->setText(_server.url().toString());
        wizard()->next();
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(KestrumWizard::Page_HttpCreds), 30000);
        field<QLineEdit>("leUsername")->setText(_server.user());
        field<QLineEdit>("lePassword")->setText(_server.password());
        wizard()->next();
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(KestrumWizard::Page_AdvancedSetup), 30000);
        const QString localFolder = wizard()->property("localFolder").toString();
        QVERIFY(localFolder.startsWith(QDir::homePath()));
        wizard()->next();

        QTRY_VERIFY_WITH_TIMEOUT(!KestrumSetupWizard::instance(), 30000);
        const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        QCOMPARE(accounts.first()->account()->url(), _server.url());
        const Folder::Map folders = FolderMan::instance()->map();
        QCOMPARE(folders.size(), 1);
        QCOMPARE(folders.first()->path(), localFolder + QLatin1Char('/'));
        QCOMPARE(folders.first()->accountState(), accounts.first().data());

        QVERIFY(app()->_checkConnectionTimer.isActive());
        QVERIFY(visibleSettingsWindow());
        QVERIFY(!addAccountButton(visibleSettingsWindow()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(localFolder + QLatin1String("/from-server.txt")), 60000);
        QVERIFY(accounts.first()->isConnected());

        // With an account the menu no longer offers one.
        QTRY_VERIFY_WITH_TIMEOUT(!newAccountEntry(), 10000);
        QCOMPARE(wizardWindows(), 0);
    }

    // A touched honey file holds every folder until the user lets it go on; the server's switch of the
    // protection turns syncing on again. A request for the settings right after the start is taken for a
    // second start by the session and ignored.
    void testHoneyAlarmAndEarlySettingsRequest()
    {
        const Folder::Map folders = FolderMan::instance()->map();
        QVERIFY(!folders.isEmpty());
        app()->slotHoneyNotify(QStringLiteral("notify"), QStringLiteral("a honey file is gone"), QString(), QString());
        for (Folder *folder : folders)
            QVERIFY(folder->syncPaused());
        // The alarm tells the user why.
        RansomAttackWidget *alarm = visibleAlarmWindow();
        QVERIFY(alarm);

        FolderMan::instance()->setSyncEnabled(false);
        app()->slotHoneyNotify(QStringLiteral("settings"), QStringLiteral("false"), QString(), QString());
        QVERIFY(FolderMan::instance()->_syncEnabled);
        for (Folder *folder : folders)
            QVERIFY(folder->syncPaused());

        // The user confirms having read it: every folder goes on.
        alarm->findChild<QCheckBox *>(QStringLiteral("_chkSync"))->setChecked(true);
        QTest::mouseClick(alarm->findChild<QPushButton *>(QStringLiteral("_pushOK")), Qt::LeftButton);
        QVERIFY(!visibleAlarmWindow());
        for (Folder *folder : folders)
            QVERIFY(!folder->syncPaused());

        SettingsDialog *settings = visibleSettingsWindow();
        if (settings)
            settings->close();
        QVERIFY(!visibleSettingsWindow());
        app()->_startedAt.restart();
        app()->slotParseMessage(QStringLiteral("MSG_SHOWSETTINGS"), nullptr);
        QVERIFY(!visibleSettingsWindow());
    }

    // A click on the tray icon brings the closed settings window back.
    void testTrayClickShowsTheSettingsWindow()
    {
        if (SettingsDialog *settings = visibleSettingsWindow())
            settings->close();
        QVERIFY(!visibleSettingsWindow());
        emit tray()->activated(QSystemTrayIcon::Trigger);
        SettingsDialog *settings = visibleSettingsWindow();
        QVERIFY(settings);
        settings->close();
    }

    // While the protection is on, a folder that is added gets the decoys at once, and one that is removed loses
    // them and is watched no more: decoys left in a folder that no longer syncs would raise an alarm when the
    // user clears them away.
    void testDecoysFollowTheFolderList()
    {
        QVERIFY(!_server.control("POST", QStringLiteral("ransomware"), QJsonDocument(QJsonObject { { "detection", true } })).isNull());
        HoneyFileHelper *helper = HoneyFileHelper::instance();
        const QString decoy = QStringLiteral("000_system_file_do_not_remove.docx");
        Folder *first = FolderMan::instance()->map().first();
        // The first account connected: the application asks the server, which switches the protection on.
        app()->slotAccountStateChanged();
        QTRY_VERIFY_WITH_TIMEOUT(helper->isMonitorEnabled() && helper->syncFolderList().size() == 1, 30000);
        QVERIFY(QFileInfo::exists(first->path() + decoy));

        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("second/readme.txt"), "hello"));
        FolderDefinition def;
        def.alias = QStringLiteral("second");
        def.localPath = QDir::homePath() + QStringLiteral("/second-folder/");
        def.targetPath = QStringLiteral("/second");
        QVERIFY(QDir().mkpath(def.localPath));
        Folder *second = FolderMan::instance()->addFolder(first->accountState(), def);
        QVERIFY(second);
        QVERIFY(QFileInfo::exists(def.localPath + decoy));
        QCOMPARE(helper->syncFolderList().size(), 2);

        FolderMan::instance()->removeFolder(second);
        QVERIFY(!QFileInfo::exists(def.localPath + decoy));
        QCOMPARE(helper->syncFolderList().size(), 1);
        QVERIFY(QFileInfo::exists(first->path() + decoy));

        helper->setMoitorEnabled(false);
        QVERIFY(!_server.control("DELETE", QStringLiteral("ransomware")).isNull());
    }

    // Without a tray, the share dialog that the file manager asks for takes the settings window's place;
    // closing it brings the settings window back.
    void testShareDialogWithoutATray()
    {
        Folder *folder = FolderMan::instance()->map().first();
        const QString local = folder->path() + QLatin1String("from-server.txt");
        QVERIFY(QFile::exists(local));
        app()->showSettingsDialog();
        QVERIFY(visibleSettingsWindow());
        const auto noTray = desktop(false);
        app()->_gui->slotShowShareDialog(QStringLiteral("/from-server.txt"), local, UsersAndGroups);
        ShareDialog *share = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto dialog = qobject_cast<ShareDialog *>(widget); dialog && dialog->isVisible())
                share = dialog;
        }
        QVERIFY(share);
        QVERIFY(!visibleSettingsWindow());

        QCOMPARE(afterClosing([share] { share->close(); }), SettingsWindowShown);
    }

    // Removing the last account (as the settings window does) hides the settings window and asks for a new
    // one. Closing that wizard sets nothing up and leaves the local files; without a tray the settings window
    // comes back, offering "Add account", as at a start without an account.
    void testRemovingTheLastAccountOpensTheWizard()
    {
        const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        const QString localFile = FolderMan::instance()->map().first()->path() + QLatin1String("from-server.txt");
        app()->showSettingsDialog();
        QVERIFY(visibleSettingsWindow());
        const auto noTray = desktop(false);
        AccountManager::instance()->deleteAccount(accounts.first().data());
        AccountManager::instance()->save();
        FolderMan::instance()->slotWipeDatabaseForAccount(accounts.first().data());
        QVERIFY(!visibleSettingsWindow());
        QVERIFY(wizard());
        QVERIFY(wizard()->isVisible());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_ServerSetup));

        QCOMPARE(afterClosing([] { wizard()->reject(); }), SettingsWindowShown);
        QVERIFY(addAccountButton(visibleSettingsWindow()));
        QTRY_VERIFY(!KestrumSetupWizard::instance());
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QVERIFY(FolderMan::instance()->map().isEmpty());
        QVERIFY(QFile::exists(localFile));
        QTRY_VERIFY_WITH_TIMEOUT(newAccountEntry(), 10000);
    }

    // Without an account the settings window offers one: without a tray, closing the wizard would otherwise
    // leave no way to it but quitting and starting again. The same button brings a running wizard back.
    void testSettingsWindowWithoutAccountAddsOne()
    {
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        app()->showSettingsDialog();
        SettingsDialog *settings = visibleSettingsWindow();
        QVERIFY(settings);
        QAction *add = addAccountButton(settings);
        QVERIFY(add);
        add->trigger();
        QVERIFY(wizard() && wizard()->isVisible());
        QCOMPARE(wizard()->currentId(), int(KestrumWizard::Page_ServerSetup));
        wizard()->showMinimized();
        add->trigger();
        QVERIFY(!wizard()->isMinimized());
        QCOMPARE(wizardWindows(), 1);

        wizard()->reject();
        QTRY_VERIFY(!KestrumSetupWizard::instance());
        QCOMPARE(visibleSettingsWindow(), settings);
        QCOMPARE(addAccountButton(settings), add);
        settings->close();
    }

    // The user closes the last window while the program runs as main() runs it. With a tray it goes on, to be
    // reached through the icon. Without one a window stays on screen while it runs, by one rule: closing the
    // settings window with its close button quits (nothing would be left to reach or quit it with); any other
    // window closed last, the setup wizard, the log window, a question or message it showed by itself, brings
    // the settings window back, so that syncing never goes on unseen and never stops unasked. Escape does not
    // close the settings window then.
    void testClosingTheLastWindow_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<bool>("escape"); // closed with Escape, else as with its close button
        QTest::addColumn<bool>("tray");
        QTest::addColumn<int>("outcome");
        QTest::newRow("settings window, with a tray") << int(SettingsWindow) << false << true << int(NoWindow);
        QTest::newRow("settings window, without a tray") << int(SettingsWindow) << false << false << int(Quits);
        QTest::newRow("Escape in the settings window, with a tray") << int(SettingsWindow) << true << true << int(NoWindow);
        QTest::newRow("Escape in the settings window, without a tray")
            << int(SettingsWindow) << true << false << int(SettingsWindowShown);
        QTest::newRow("setup wizard without an account, with a tray") << int(SetupWizard) << false << true << int(NoWindow);
        QTest::newRow("setup wizard without an account, without a tray")
            << int(SetupWizard) << false << false << int(SettingsWindowShown);
        QTest::newRow("log window after the settings window, with a tray") << int(LogWindow) << false << true << int(NoWindow);
        QTest::newRow("log window after the settings window, without a tray")
            << int(LogWindow) << false << false << int(SettingsWindowShown);
        QTest::newRow("box about another configuration folder, without a tray")
            << int(OtherFolderBox) << false << false << int(SettingsWindowShown);
        QTest::newRow("certificate question, without a tray") << int(CertificateQuestion) << false << false << int(SettingsWindowShown);
        QTest::newRow("proxy login, without a tray") << int(ProxyLogin) << false << false << int(SettingsWindowShown);
        QTest::newRow("ransomware alert, without a tray") << int(RansomAlert) << false << false << int(SettingsWindowShown);
    }

    void testClosingTheLastWindow()
    {
        QFETCH(int, window);
        QFETCH(bool, escape);
        QFETCH(bool, tray);
        QFETCH(int, outcome);
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QWidget *shown = showWindow(Window(window));
        QVERIFY(shown && shown->isVisible());
        for (QWidget *other : QApplication::topLevelWidgets())
            QVERIFY(other == shown || !other->isVisible() || other->parentWidget());

        // Each row ends the event loop; the program's objects stay for the next one.
        const auto restore = desktop(tray);
        // Syncing is not held back by the alarm for the next row.
        const auto confirmAlarm = qScopeGuard([] { app()->_gui->slotRansomAttackConfrimSync(true); });

        QCOMPARE(afterClosing([shown, escape] {
            if (escape)
                QTest::keyClick(shown, Qt::Key_Escape);
            else
                shown->close();
        }),
            Outcome(outcome));
        if (outcome != SettingsWindowShown)
            QVERIFY(!visibleWindow());
    }
};

int main(int argc, char **argv)
{
    // Settings, home and the single-instance registry are this test's own, before the application reads them.
    FolderTestEnvironment env;
    const QString tmp = env.path(QStringLiteral("tmp"));
    if (!env.isValid() || !QDir().mkpath(tmp))
        return 1;
    qputenv("TMPDIR", QFile::encodeName(tmp));

    // The program's own command line would refuse the test runner's options.
    int appArgc = 1;
    char *appArgv[] = { argv[0], nullptr };
    Application app(appArgc, appArgv);

    int result = 0;
    {
        TestApplication test;
        result = QTest::qExec(&test, argc, argv);
    }
    // Quit as the program does, so the tray and its windows go before the application object.
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    app.exec();
    return result;
}

#include "testapplication.moc"
