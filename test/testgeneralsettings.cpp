/*
 * Builds the general settings page and checks that its widgets, the raw keys in the settings file
 * and the values ConfigFile returns agree. Tests of loading store a value first and then construct
 * the page; tests of saving act on a widget and read the file back straight away. One environment
 * object serves the whole class, and its settings are cleared after each test, so a page starts
 * from the defaults unless the test stores something first.
 */
#include "accountmanager.h"
#include "configfile.h"
#include "folderman.h"
#include "foldertest.h"
#include "generalsettings.h"
#include "theme.h"
#include "ui_generalsettings.h"
#include "utility.h"
#include "wiretest.h"

#include <QSettings>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

class TestGeneralSettings : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;

    // Reads the raw key through a new QSettings object instead of a ConfigFile getter. An absent
    // key gives an invalid QVariant, which lets a test tell "nothing stored" from a default.
    static QVariant stored(const QString &key)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        return settings.value(key);
    }

    static Ui::GeneralSettings &ui(GeneralSettings &page) { return *page._ui; }

private slots:
    void initTestCase() { QVERIFY(_env.isValid()); }
    // Qt Test calls this after each data row too, so an interval stored by one row is gone before
    // the next.
    void cleanup() { _env.clearSettings(); }

    void testPollIntervalIsShown_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("checked");
        // Stored values are milliseconds, five seconds less than the label says: 60000 - 5000 =
        // 55000, and for an hour 3600000 - 5000 = 3595000.
        QTest::newRow("1 minute is stored 5 s short") << 55000 << "oneMinuteRadioButton";
        QTest::newRow("5 minutes") << 295000 << "fiveMinutesRadioButton";
        QTest::newRow("30 minutes") << 1795000 << "thirtyMinutesRadioButton";
        QTest::newRow("60 minutes") << 3595000 << "sixtyMinutesRadioButton";
        // Only the shortened values select their button. 60000 matches none of them, so the page
        // falls back to ten minutes.
        QTest::newRow("a full minute is no choice") << 60000 << "tenMinutesRadioButton";
        QTest::newRow("below five seconds reads as the default") << 4000 << "tenMinutesRadioButton";
    }

    void testPollIntervalIsShown()
    {
        // This local hides the static stored() helper, which is why the last check names it with
        // its class.
        QFETCH(int, stored);
        QFETCH(QString, checked);
        ConfigFile().setValue(QStringLiteral("Brannoch/remotePollInterval"), stored);
        GeneralSettings page;
        auto *button = page.findChild<QRadioButton *>(checked);
        QVERIFY(button);
        QVERIFY(button->isChecked());
        // Showing never rewrites the stored value.
        QCOMPARE(TestGeneralSettings::stored(QStringLiteral("Brannoch/remotePollInterval")).toInt(), stored);
    }

    void testClickingAnIntervalStoresIt_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("expected");
        QTest::newRow("1 minute") << "oneMinuteRadioButton" << 55000;
        QTest::newRow("10 minutes") << "tenMinutesRadioButton" << 595000;
        QTest::newRow("60 minutes") << "sixtyMinutesRadioButton" << 3595000;
    }

    void testClickingAnIntervalStoresIt()
    {
        QFETCH(QString, button);
        QFETCH(int, expected);
        {
            // The inner scope destroys the first page before the second is built, so the second
            // can know the choice only from what was saved.
            GeneralSettings page;
            // click() emits clicked() as a user's click does; setChecked() would not.
            page.findChild<QRadioButton *>(button)->click();
            QCOMPARE(stored(QStringLiteral("Brannoch/remotePollInterval")).toInt(), expected);
            QCOMPARE(ConfigFile().remotePollInterval().count(), qint64(expected));
        }
        GeneralSettings again;
        QVERIFY(again.findChild<QRadioButton *>(button)->isChecked());
    }

    void testFolderSizeLimit()
    {
        GeneralSettings page;
        QVERIFY(ui(page).newFolderLimitCheckBox->isChecked());
        QCOMPARE(ui(page).newFolderLimitSpinBox->value(), 500);
        QVERIFY(!stored(QStringLiteral("newBigFolderSizeLimit")).isValid()); // loading writes nothing

        // Changing the number stores both keys at once, the limit and the flag that it is in use.
        ui(page).newFolderLimitSpinBox->setValue(750);
        QCOMPARE(stored(QStringLiteral("newBigFolderSizeLimit")).toInt(), 750);
        QCOMPARE(stored(QStringLiteral("useNewBigFolderSizeLimit")).toBool(), true);

        // Switching the limit off keeps the number: the pair read back is (false, 750), not
        // (false, 500).
        ui(page).newFolderLimitCheckBox->setChecked(false);
        QVERIFY(!ui(page).newFolderLimitSpinBox->isEnabled());
        QCOMPARE(stored(QStringLiteral("useNewBigFolderSizeLimit")).toBool(), false);
        QCOMPARE(stored(QStringLiteral("newBigFolderSizeLimit")).toInt(), 750);
        QCOMPARE(ConfigFile().newBigFolderSizeLimit(), qMakePair(false, qint64(750)));
    }

    void testAddedAccountReloadsWithoutWriting()
    {
        GeneralSettings page;
        ConfigFile cfg;
        {
            // The page is already built, so these values change behind its back. Leaving the scope
            // destroys the QSettings object, which writes them to disk before the bytes are read
            // below.
            QSettings settings(cfg.configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("newBigFolderSizeLimit"), 42);
            settings.setValue(QStringLiteral("useNewBigFolderSizeLimit"), false);
            settings.setValue(QStringLiteral("optionalServerNotifications"), false);
        }
        const QByteArray before = [&] {
            QFile f(cfg.configFile());
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        DevServer server;
        QVERIFY(server.isRunning());
        // The checks follow without a wait, so the page must have reloaded by the time this call
        // returns.
        AccountState *state = AccountManager::instance()->addAccount(folderAccount(server));
        QCOMPARE(ui(page).newFolderLimitSpinBox->value(), 42);
        QVERIFY(!ui(page).newFolderLimitCheckBox->isChecked());
        QVERIFY(!ui(page).serverNotificationsCheckBox->isChecked());
        QFile f(cfg.configFile());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        // The account manager is a singleton; an account left in it would reach the later tests.
        AccountManager::instance()->deleteAccount(state);
    }

    void testServerNotificationsSwitch()
    {
        GeneralSettings page;
        QVERIFY(ui(page).serverNotificationsCheckBox->isChecked()); // default on
        ui(page).serverNotificationsCheckBox->setChecked(false);
        QCOMPARE(stored(QStringLiteral("optionalServerNotifications")).toBool(), false);
        QVERIFY(!ConfigFile().optionalServerNotifications());
        ui(page).serverNotificationsCheckBox->setChecked(true);
        QVERIFY(ConfigFile().optionalServerNotifications());
    }

    void testNavigationPaneFollowsTheSettingsFile()
    {
        ConfigFile().setShowInExplorerNavigationPane(true);
        FolderMan folderMan;
        GeneralSettings page;
        // The page is never shown, so isVisible() would be false for all its children. isHidden()
        // tells which were hidden explicitly.
        QVERIFY(ui(page).showInExplorerNavigationPaneCheckBox->isHidden());
        QCOMPARE(ui(page).showInExplorerNavigationPaneCheckBox->text(),
            QStringLiteral("Show sync folders in &Finder's Navigation Pane"));
        QVERIFY(ui(page).showInExplorerNavigationPaneCheckBox->isChecked());
        QVERIFY(folderMan.navigationPaneHelper().showInExplorerNavigationPane());
    }

    void testLaunchAtLogin()
    {
        const QString appName = Theme::instance()->appName();
        // Switched off explicitly, so the first check does not depend on an earlier registration.
        Utility::setLaunchOnStartup(appName, Theme::instance()->appNameGUI(), false);
        GeneralSettings page;
        QVERIFY(!ui(page).autostartCheckBox->isChecked());
        ui(page).autostartCheckBox->setChecked(true);
        QVERIFY(Utility::hasLaunchOnStartup(appName));
        {
            GeneralSettings again;
            QVERIFY(ui(again).autostartCheckBox->isChecked());
        }
        ui(page).autostartCheckBox->setChecked(false);
        QVERIFY(!Utility::hasLaunchOnStartup(appName));
    }

    void testHiddenParts()
    {
        GeneralSettings page;
        QVERIFY(ui(page).crashreporterCheckBox->isHidden());
        QVERIFY(ui(page).updatesGroupBox->isHidden());
        QVERIFY(ui(page).restartButton->isHidden());
        QVERIFY(ui(page).aboutLabel->text().contains(QLatin1String("Version")));
        QCOMPARE(page.sizeHint().width(), 800);
    }
};

// Widgets need a QApplication, which the guiless main does not create. The moc include is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestGeneralSettings)
#include "testgeneralsettings.moc"
