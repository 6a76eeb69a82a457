/*
 * Drives the network settings page through its widgets and checks what ends up in the config file,
 * in the application-wide proxy and on the account's connection. A test builds a page, clicks or
 * types, and then reads the settings back past the page; several build a second page to see the
 * same values loaded again. One server and one account, made in initTestCase, serve all the tests.
 * The settings and the application proxy are shared by the whole process, so cleanup resets both
 * before the next test or data row builds its page.
 */
#include "account.h"
#include "accountmanager.h"
#include "configfile.h"
#include "folderman.h"
#include "foldertest.h"
#include "networksettings.h"
#include "ui_networksettings.h"
#include "wiretest.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

class TestNetworkSettings : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    DevServer _server;
    // Set once in initTestCase from what the account manager returns; the tests use it but do not
    // delete it.
    AccountState *_alice = nullptr;

    // Reads past the page, so a value counts as stored even if no widget shows it. A missing key
    // gives an invalid QVariant, which the tests use to show that something was not written.
    static QVariant stored(const QString &key)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        return settings.value(key);
    }

    // The local QSettings writes its change out when it is destroyed at the end of the call, so a
    // page built afterwards finds the value.
    static void store(const QString &key, const QVariant &value)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        settings.setValue(key, value);
    }

    static Ui::NetworkSettings &ui(NetworkSettings &page) { return *page._ui; }

    // setText() does not emit editingFinished, so the signal is emitted by hand, as it would be
    // when the user leaves the field or presses Enter.
    static void typeInto(QLineEdit *edit, const QString &text)
    {
        edit->setText(text);
        emit edit->editingFinished();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        // On some platforms Qt takes the system proxy from these variables, so a proxy set on the
        // developer's machine could otherwise change the results.
        for (const char *name : { "http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "no_proxy" })
            qunsetenv(name);
        _alice = AccountManager::instance()->addAccount(folderAccount(_server));
    }

    // Qt Test runs this after each test function and each data row, also after a failed one.
    void cleanup()
    {
        _env.clearSettings();
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    // The types are QNetworkProxy::ProxyType values: 1 is SOCKS5, 2 no proxy, 3 HTTP. An invalid
    // QVariant means that the key is left out of the file. A port that is missing or stored as 0
    // is shown as 8080, and a type outside the known ones, such as 7, selects no proxy.
    void testLoadingTheProxy_data()
    {
        QTest::addColumn<QVariant>("type");
        QTest::addColumn<QVariant>("port");
        QTest::addColumn<QString>("checked");
        QTest::addColumn<int>("portShown");
        QTest::newRow("nothing stored: system proxy") << QVariant() << QVariant() << "systemProxyRadioButton" << 8080;
        QTest::newRow("no proxy") << QVariant(2) << QVariant(0) << "noProxyRadioButton" << 8080;
        QTest::newRow("http") << QVariant(3) << QVariant(3128) << "manualProxyRadioButton" << 3128;
        QTest::newRow("socks5") << QVariant(1) << QVariant(1080) << "manualProxyRadioButton" << 1080;
        QTest::newRow("unknown type") << QVariant(7) << QVariant() << "noProxyRadioButton" << 8080;
    }

    void testLoadingTheProxy()
    {
        QFETCH(QVariant, type);
        QFETCH(QVariant, port);
        QFETCH(QString, checked);
        QFETCH(int, portShown);
        // The host is the same in every row, so the selected button depends on the type alone.
        store(QStringLiteral("Proxy/host"), QStringLiteral("proxy.example"));
        if (type.isValid())
            store(QStringLiteral("Proxy/type"), type);
        if (port.isValid())
            store(QStringLiteral("Proxy/port"), port);
        NetworkSettings page;
        // The button is found by its object name, so a row's text must match the name in the .ui
        // file exactly.
        QVERIFY(page.findChild<QRadioButton *>(checked)->isChecked());
        QCOMPARE(ui(page).portSpinBox->value(), portShown);
        // An unset type equals neither number, so the system proxy row takes the else branch,
        // where the manual fields must be disabled.
        if (type == 1 || type == 3) {
            QCOMPARE(ui(page).typeComboBox->currentData().toInt(), type.toInt());
            QVERIFY(ui(page).manualSettings->isEnabled());
            QVERIFY(ui(page).typeComboBox->isEnabled());
        } else {
            QVERIFY(!ui(page).manualSettings->isEnabled());
        }
    }

    void testManualProxyWithoutHostStoresNoProxy()
    {
        NetworkSettings page;
        // The settings are empty here, so the page has no host yet. Choosing the manual proxy then
        // stores 2 (no proxy) instead of 3 and marks the host field red.
        ui(page).manualProxyRadioButton->click();
        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), 2);
        QVERIFY(ui(page).hostLineEdit->styleSheet().contains(QLatin1String("red")));
        QVERIFY(!stored(QStringLiteral("Proxy/host")).isValid());
        // Finishing the host completes the choice: the mark goes away and the type becomes 3,
        // although the type box was not touched.
        typeInto(ui(page).hostLineEdit, QStringLiteral("proxy.example"));
        QVERIFY(ui(page).hostLineEdit->styleSheet().isEmpty());
        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), 3);

        // Shown again with the host emptied, the page falls back to no proxy and stores it.
        ui(page).hostLineEdit->clear();
        page.show();
        QVERIFY(ui(page).noProxyRadioButton->isChecked());
        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), 2);
    }

    void testManualProxyGoesToTheApplicationAndTheKeychain()
    {
        // The folder's account connection gets the new proxy too.
        FolderMan folderMan;
        FolderDefinition def;
        def.localPath = _env.path(QStringLiteral("proxyfolder/"));
        QDir().mkpath(def.localPath);
        def.targetPath = QStringLiteral("/");
        QVERIFY(folderMan.addFolder(_alice, def));
        // Starts from an explicit NoProxy, so that finding DefaultProxy at the end proves the page
        // changed the connection.
        _alice->account()->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QSignalSpy states(_alice, &AccountState::stateChanged);

        NetworkSettings page;
        ui(page).manualProxyRadioButton->click();
        // Finds the entry by its proxy type, so the test does not depend on the order in the box.
        ui(page).typeComboBox->setCurrentIndex(ui(page).typeComboBox->findData(QNetworkProxy::HttpProxy));
        ui(page).portSpinBox->setValue(3128);
        ui(page).authRequiredcheckBox->setChecked(true);
        typeInto(ui(page).userLineEdit, QStringLiteral("proxyuser"));
        typeInto(ui(page).passwordLineEdit, QStringLiteral("proxy-secret"));
        // The account has to be connected before the proxy changes, or there would be no drop to
        // Disconnected to see. The signals of this connecting are then cleared.
        QVERIFY(connectAccount(_alice));
        states.clear();
        // The host comes last on purpose: without it the manual proxy is not stored, so this one
        // step applies all the values entered above.
        typeInto(ui(page).hostLineEdit, QStringLiteral("proxy.example"));

        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), 3);
        QCOMPARE(stored(QStringLiteral("Proxy/host")).toString(), QStringLiteral("proxy.example"));
        QCOMPARE(stored(QStringLiteral("Proxy/port")).toInt(), 3128);
        QCOMPARE(stored(QStringLiteral("Proxy/needsAuth")).toBool(), true);
        QCOMPARE(stored(QStringLiteral("Proxy/user")).toString(), QStringLiteral("proxyuser"));
        // The password lives in the keychain only.
        QVERIFY(!stored(QStringLiteral("Proxy/pass")).isValid());
        // Searches the raw bytes of the file, so the password would be found under any key, not
        // just Proxy/pass.
        QFile file(ConfigFile().configFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("proxy-secret"));
        QCOMPARE(ConfigFile().proxyPassword(), QStringLiteral("proxy-secret"));

        const QNetworkProxy applied = QNetworkProxy::applicationProxy();
        QCOMPARE(applied.type(), QNetworkProxy::HttpProxy);
        QCOMPARE(applied.hostName(), QStringLiteral("proxy.example"));
        QCOMPARE(applied.port(), quint16(3128));
        QCOMPARE(applied.user(), QStringLiteral("proxyuser"));
        QCOMPARE(applied.password(), QStringLiteral("proxy-secret"));
        // DefaultProxy makes the connection follow the application proxy, so it picks up later
        // changes as well.
        QCOMPARE(_alice->account()->networkAccessManager()->proxy().type(), QNetworkProxy::DefaultProxy);
        // A connected account starts a fresh connection check. (Loopback is never proxied, so that check may
        // already have connected again while the keychain was read above.)
        QVERIFY(!states.isEmpty());
        QCOMPARE(states.first().first().toInt(), int(AccountState::Disconnected));

        // A new page shows it all again, the password from the keychain.
        NetworkSettings again;
        QVERIFY(ui(again).manualProxyRadioButton->isChecked());
        QCOMPARE(ui(again).hostLineEdit->text(), QStringLiteral("proxy.example"));
        QCOMPARE(ui(again).passwordLineEdit->text(), QStringLiteral("proxy-secret"));
        QVERIFY(ui(again).authWidgets->isEnabled());

        // Switching to SOCKS5 stores the type at once.
        ui(again).typeComboBox->setCurrentIndex(ui(again).typeComboBox->findData(QNetworkProxy::Socks5Proxy));
        // One change of the box is enough here, because this page has already loaded a host.
        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), 1);
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::Socks5Proxy);

        ui(again).noProxyRadioButton->click();
        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), 2);
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
        // Proxy details stay for the next time the manual proxy is chosen.
        QCOMPARE(stored(QStringLiteral("Proxy/host")).toString(), QStringLiteral("proxy.example"));
    }

    // The mode is stored as -1 for automatic, 0 for none and 1 for a fixed limit. The number
    // beside it is stored in every mode, so "automatic" still writes 80 for downloads and 10 for
    // uploads.
    void testLimits_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("useKey");
        QTest::addColumn<int>("use");
        QTest::addColumn<QString>("limitKey");
        QTest::addColumn<int>("limit");
        QTest::newRow("download automatic") << "autoDownloadLimitRadioButton" << "BWLimit/useDownloadLimit" << -1
                                            << "BWLimit/downloadLimit" << 80;
        QTest::newRow("download fixed") << "downloadLimitRadioButton" << "BWLimit/useDownloadLimit" << 1
                                        << "BWLimit/downloadLimit" << 80;
        QTest::newRow("upload automatic") << "autoUploadLimitRadioButton" << "BWLimit/useUploadLimit" << -1
                                          << "BWLimit/uploadLimit" << 10;
        QTest::newRow("upload none") << "noUploadLimitRadioButton" << "BWLimit/useUploadLimit" << 0
                                     << "BWLimit/uploadLimit" << 10;
    }

    void testLimits()
    {
        QFETCH(QString, button);
        QFETCH(QString, useKey);
        QFETCH(int, use);
        QFETCH(QString, limitKey);
        QFETCH(int, limit);
        {
            // The inner block destroys this page before the next one is built, so the second page
            // can know the choice only from the settings.
            NetworkSettings page;
            page.findChild<QRadioButton *>(button)->click();
            QCOMPARE(stored(useKey).toInt(), use);
            QCOMPARE(stored(limitKey).toInt(), limit);
        }
        NetworkSettings again;
        QVERIFY(again.findChild<QRadioButton *>(button)->isChecked());
    }

    void testSpinBoxesStoreEveryStep()
    {
        NetworkSettings page;
        ui(page).downloadLimitRadioButton->click();
        QVERIFY(ui(page).downloadSpinBox->isEnabled());
        QVERIFY(!ui(page).uploadSpinBox->isEnabled());
        ui(page).downloadSpinBox->setValue(0);
        QCOMPARE(ConfigFile().downloadLimit(), 0);
        // The upload box is disabled, but setValue() still works on it. Its minimum is 1, so 0
        // becomes 1 and 1 is stored, whereas the download box accepts 0.
        ui(page).uploadSpinBox->setValue(0);
        QCOMPARE(ui(page).uploadSpinBox->value(), 1);
        QCOMPARE(ConfigFile().uploadLimit(), 1);
        // Changing the numbers leaves the mode alone: the download limit is still fixed.
        QCOMPARE(ConfigFile().useDownloadLimit(), 1);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(TestNetworkSettings)
#include "testnetworksettings.moc"
