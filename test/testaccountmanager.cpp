/*
 * Drives the AccountManager singleton through restoring, adding, saving, deleting and shutting
 * down accounts, and checks the results in the settings file, the cookie files and the keychain. A
 * test puts keys into the file with writeSettings() or builds accounts with accountWithId(), calls
 * the manager, and reads back with readSetting() or accountIds(). The manager and the settings
 * file are shared by the whole run, so init() empties both before each test function and each data
 * row. initTestCase() must come first, since it moves home and configuration into a temporary
 * folder and makes the certificates. Two further tests cover the credentials factory and the
 * mnemonic dialog.
 */
#include "accountmanager.h"
#include "configfile.h"
#include "cookiejar.h"
#include "creds/credentialsfactory.h"
#include "creds/httpcredentialsgui.h"
#include "dummycredentials.h"
#include "e2etest.h"
#include "messagecapture.h"
#include "simplenetworkjob.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTextEdit>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

namespace {

using Values = QMap<QString, QVariant>;

// Writes @p values (keys with "/" paths) into the settings file.
void writeSettings(const Values &values)
{
    // The empty group opens the file at its root, so keys have to be given in full, such as
    // Accounts/0/url.
    auto settings = ConfigFile::settingsWithGroup(QString());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings->setValue(it.key(), it.value());
    // Puts the values into the file before returning, instead of leaving that to a later pass of
    // the event loop.
    settings->sync();
}

// Opens the settings anew for each call. A missing key gives an invalid QVariant, which is how the
// tests tell an entry that is absent from one that is merely empty.
QVariant readSetting(const QString &key)
{
    return ConfigFile::settingsWithGroup(QString())->value(key);
}

// Keeps the order of the manager's list, so a comparison with the result checks the order of the
// accounts as well as their ids.
QStringList accountIds()
{
    QStringList ids;
    for (const AccountStatePtr &state : AccountManager::instance()->accounts())
        ids << state->account()->id();
    return ids;
}

// The account is not yet known to the manager; the caller passes it to addAccount(). A null id is
// allowed and leaves the choice to addAccount(). Host and password are the same for each account
// made here, so two of them differ just by id and user.
AccountPtr accountWithId(const QString &id, const QString &user = QStringLiteral("anna"))
{
    AccountPtr account = AccountManager::createAccount();
    account->setId(id);
    account->setUrl(QUrl(QStringLiteral("https://cloud.example/")));
    account->setCredentials(new HttpCredentialsGui(user, QStringLiteral("pw")));
    return account;
}

// Needs the openssl command on the search path. The key file and the certificate go into dir, both
// named after cn, so two calls need different names. An empty result means failure, which
// initTestCase() turns into a failed run.
QByteArray selfSignedPem(const QString &dir, const QString &cn)
{
    const QString certPath = dir + QLatin1Char('/') + cn + QStringLiteral(".pem");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            dir + QLatin1Char('/') + cn + QStringLiteral(".key"), "-out", certPath, "-days", "30", "-subj",
            QStringLiteral("/CN=") + cn });
    // waitForFinished() also returns false if the program could not be started, so a missing
    // openssl ends here just like one that takes longer than 30 seconds. The exit code is looked
    // at only after a finished run.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return QByteArray();
    return readFile(certPath);
}

} // namespace

// Qt Test calls the private slots in the order of their declaration. A slot whose name ends in
// _data supplies the rows for the slot of the same name without that ending.
class TestAccountManager : public QObject
{
    Q_OBJECT

private:
    // Holds the private home, the configuration folder and the certificate files; it is removed
    // together with the test object.
    QTemporaryDir _tmp;
    // PEM text of two different certificates, made once because each needs an external process.
    // Two are needed to see that a list of certificates keeps its content and order.
    QByteArray _certA;
    QByteArray _certB;

private slots:
    // The environment has to be in place before the first ConfigFile or standard path is used, or
    // paths of the real user could be picked up. If a check fails here, Qt Test runs none of the
    // test functions.
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Cookie files go below the home directory: a private one, so that no other test meets them.
        qputenv("HOME", QFile::encodeName(_tmp.filePath(QStringLiteral("home"))));
        qunsetenv("XDG_CONFIG_HOME");
        // Moves the standard locations to folders of their own for tests, apart from those of
        // normal programs.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        const ConfigFile cfg; // names the application, which names the cookie files' folder
        // With the default folder present, testCookieFileInConfigurationFolder() cannot find it
        // free of a cookie file merely because the folder was missing.
        QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)));
        _certA = selfSignedPem(_tmp.path(), QStringLiteral("a"));
        _certB = selfSignedPem(_tmp.path(), QStringLiteral("b"));
        QVERIFY(!_certA.isEmpty() && !_certB.isEmpty());
    }

    // Runs before each data row too. The manager is emptied first and the settings are cleared
    // afterwards, so that anything stored in the course of the shutdown is wiped as well.
    void init()
    {
        AccountManager::instance()->shutdown();
        auto settings = ConfigFile::settingsWithGroup(QString());
        settings->clear();
        settings->sync();
    }

    // The lists ids, authTypes and users run in parallel, one entry per expected account. An empty
    // warning means that restoring must give no warning whatsoever.
    void testRestore_data()
    {
        QTest::addColumn<Values>("stored");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("authTypes");
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<QString>("warning");

        // Nothing below Accounts exists here, which is what lets the old keys be read.
        QTest::newRow("no accounts section: the old single account is taken over as 0")
            << Values{ { "Brannoch/url", "https://old.example/" }, { "Brannoch/http_user", "olga" },
                   { "Brannoch/authType", "http" } }
            << QStringList{ "0" } << QStringList{ "http" } << QStringList{ "olga" } << QString();
        // One key below Accounts is enough to prevent the takeover: the old url is present, yet no
        // account comes out.
        QTest::newRow("only the version: no migration, no account")
            << Values{ { "Accounts/version", 2 }, { "Brannoch/url", "https://old.example/" } } << QStringList()
            << QStringList() << QStringList() << QString();
        // The gap at 1 stays: ids 0 and 2 are not renumbered on loading, as the account's other
        // stored data depends on the id.
        QTest::newRow("ids kept as stored")
            << Values{ { "Accounts/version", 2 }, { "Accounts/0/url", "https://a.example/" },
                   { "Accounts/0/http_user", "anna" }, { "Accounts/0/authType", "http" },
                   { "Accounts/2/url", "https://b.example/" }, { "Accounts/2/http_user", "bert" },
                   { "Accounts/2/authType", "http" } }
            << QStringList{ "0", "2" } << QStringList{ "http", "http" } << QStringList{ "anna", "bert" } << QString();
        QTest::newRow("dummy with an http user is http")
            << Values{ { "Accounts/version", 2 }, { "Accounts/0/url", "https://a.example/" },
                   { "Accounts/0/http_user", "anna" }, { "Accounts/0/authType", "dummy" } }
            << QStringList{ "0" } << QStringList{ "http" } << QStringList{ "anna" } << QString();
        // The account is still restored, with dummy credentials and an empty user in place of the
        // unknown type. The stored user name sam is not taken over.
        QTest::newRow("dummy with a shibboleth user is shibboleth, which is unknown")
            << Values{ { "Accounts/version", 2 }, { "Accounts/0/url", "https://a.example/" },
                   { "Accounts/0/shibboleth_shib_user", "sam" }, { "Accounts/0/authType", "dummy" } }
            << QStringList{ "0" } << QStringList{ "dummy" } << QStringList{ "" }
            << "Unknown credentials type: shibboleth";
        // The user comes from the key without a prefix here, as there is no http_user.
        QTest::newRow("no auth type is http")
            << Values{ { "Accounts/version", 2 }, { "Accounts/0/url", "https://a.example/" },
                   { "Accounts/0/user", "anna" } }
            << QStringList{ "0" } << QStringList{ "http" } << QStringList{ "anna" } << QString();
        // Group 0 has a user but no url, so account 1 is the sole result. The two spaces and the
        // quotes in the warning come from the way QDebug separates its items and prints a QString;
        // the text has to match exactly.
        QTest::newRow("a group without url is skipped")
            << Values{ { "Accounts/version", 2 }, { "Accounts/0/http_user", "anna" },
                   { "Accounts/1/url", "https://b.example/" }, { "Accounts/1/http_user", "bert" },
                   { "Accounts/1/authType", "http" } }
            << QStringList{ "1" } << QStringList{ "http" } << QStringList{ "bert" } << "No URL for account  \"Accounts/0\"";
    }

    void testRestore()
    {
        QFETCH(Values, stored);
        QFETCH(QStringList, ids);
        QFETCH(QStringList, authTypes);
        QFETCH(QStringList, users);
        QFETCH(QString, warning);

        // The settings are written before the capture begins, so messages from preparing the file
        // do not count as warnings of restore().
        writeSettings(stored);
        MessageCapture capture;
        QVERIFY(AccountManager::instance()->restore());
        QCOMPARE(accountIds(), ids);
        QStringList gotTypes, gotUsers;
        for (const AccountStatePtr &state : AccountManager::instance()->accounts()) {
            gotTypes << state->account()->credentials()->authType();
            gotUsers << state->account()->credentials()->user();
            // Loading by itself does not connect: each account starts out as Disconnected.
            QCOMPARE(state->state(), AccountState::Disconnected);
        }
        QCOMPARE(gotTypes, authTypes);
        QCOMPARE(gotUsers, users);

        QStringList warnings;
        for (const auto &m : capture.messages()) {
            if (m.type == QtWarningMsg)
                warnings << m.text;
        }
        // An expected warning has to equal one whole message, but others may stand beside it.
        // Without an expected one the check is stricter and lists the unexpected texts on failure.
        if (warning.isEmpty())
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
        else
            QVERIFY2(warnings.contains(warning), qPrintable(warnings.join(QLatin1Char('\n'))));
    }

    // One group holds settings of two kinds. With authType http, the http_ keys and the plain user
    // are kept, while webflow_user is left out.
    void testRestoreTakesOnlyTheKindsOwnSettings()
    {
        writeSettings({ { "Accounts/version", 2 }, { "Accounts/7/url", "https://a.example/" },
            { "Accounts/7/authType", "http" }, { "Accounts/7/user", "plain" }, { "Accounts/7/http_user", "anna" },
            { "Accounts/7/http_oauth", false }, { "Accounts/7/webflow_user", "other" },
            { "Accounts/7/serverVersion", "10.0.3" } });
        QVERIFY(AccountManager::instance()->restore());
        QCOMPARE(accountIds(), QStringList{ "7" });
        const AccountPtr account = AccountManager::instance()->accounts().first()->account();
        // The map returns its keys sorted, hence this order. The keys url, authType and
        // serverVersion are missing from it because they are not credential settings; the url and
        // the version are checked through their own getters below.
        QCOMPARE(account->settingsMap().keys(), (QList<QString>{ "http_oauth", "http_user", "user" }));
        QCOMPARE(account->settingsMap().value(QStringLiteral("user")).toString(), QStringLiteral("plain"));
        QCOMPARE(account->serverVersion(), QStringLiteral("10.0.3"));
        QCOMPARE(account->url(), QUrl(QStringLiteral("https://a.example/")));
        QVERIFY(qobject_cast<HttpCredentialsGui *>(account->credentials()));
    }

    void testCertificatesRoundTrip()
    {
        AccountPtr account = accountWithId(QStringLiteral("0"));
        // fromData() reads every certificate in the joined PEM text, so the account gets two, in
        // the order a, b.
        account->setApprovedCerts(QSslCertificate::fromData(_certA + _certB));
        QCOMPARE(account->approvedCerts().size(), 2);
        AccountManager::instance()->addAccount(account);
        AccountManager::instance()->save(false);
        // The stored value is the PEM text of each certificate in list order, each followed by one
        // more newline.
        QCOMPARE(readSetting(QStringLiteral("Accounts/0/General/CaCertificates")).toByteArray(),
            account->approvedCerts().at(0).toPem() + '\n' + account->approvedCerts().at(1).toPem() + '\n');

        // Saving without certificates leaves the stored ones.
        account->setApprovedCerts({});
        AccountManager::instance()->save(false);
        QVERIFY(!readSetting(QStringLiteral("Accounts/0/General/CaCertificates")).toByteArray().isEmpty());

        // Garbage around them is dropped on loading.
        writeSettings({ { "Accounts/0/General/CaCertificates", QByteArray("junk\n") + _certB } });
        // Stands for a restart: the account in memory is dropped, so what restore() returns can
        // come just from the file.
        AccountManager::instance()->shutdown();
        QVERIFY(AccountManager::instance()->restore());
        const AccountPtr restored = AccountManager::instance()->accounts().value(0)->account();
        QCOMPARE(restored->approvedCerts(), QSslCertificate::fromData(_certB));
    }

    // A free id is kept, be it a number or a name. A null or taken id is replaced by the lowest
    // free number: with 0 and 2 in use that is 1, and a request for 1 beside 0 and 1 gives 2.
    void testAddAccountIds_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none: 0") << QStringList() << QString() << "0";
        QTest::newRow("0 and 2: the gap") << QStringList{ "0", "2" } << QString() << "1";
        QTest::newRow("a free id is kept") << QStringList{ "0" } << "5" << "5";
        QTest::newRow("a taken id is replaced") << QStringList{ "0", "1" } << "1" << "2";
        QTest::newRow("a name is kept") << QStringList{ "0" } << "work" << "work";
    }

    void testAddAccountIds()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, requested);
        QFETCH(QString, expected);
        // These accounts are added before the spy exists, so its count of 1 belongs to the
        // addition under test alone.
        for (const QString &id : existing)
            AccountManager::instance()->addAccount(accountWithId(id));
        QSignalSpy added(AccountManager::instance(), &AccountManager::accountAdded);
        AccountState *state = AccountManager::instance()->addAccount(accountWithId(requested));
        QCOMPARE(state->account()->id(), expected);
        QCOMPARE(added.count(), 1);
        // The signal carries the same state object that addAccount() returns, and the new account
        // stands at the end of the list.
        QCOMPARE(added.first().first().value<AccountState *>(), state);
        QCOMPARE(AccountManager::instance()->accounts().last().data(), state);
    }

    void testSaveWritesTheAccountSection()
    {
        AccountPtr account = accountWithId(QStringLiteral("3"), QStringLiteral("anna"));
        account->setServerVersion(QStringLiteral("10.1.2"));
        // Credential settings are given here by their bare name and stored with the type in front:
        // oauth is read back below as http_oauth. The user is expected under two keys, http_user
        // and plain user.
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("anna"));
        account->setCredentialSetting(QStringLiteral("oauth"), false);
        AccountManager::instance()->addAccount(account);
        AccountManager::instance()->save(false);

        QCOMPARE(readSetting(QStringLiteral("Accounts/version")).toInt(), 2);
        QCOMPARE(readSetting(QStringLiteral("Accounts/3/url")).toString(), QStringLiteral("https://cloud.example/"));
        QCOMPARE(readSetting(QStringLiteral("Accounts/3/serverVersion")).toString(), QStringLiteral("10.1.2"));
        QCOMPARE(readSetting(QStringLiteral("Accounts/3/authType")).toString(), QStringLiteral("http"));
        QCOMPARE(readSetting(QStringLiteral("Accounts/3/http_user")).toString(), QStringLiteral("anna"));
        QCOMPARE(readSetting(QStringLiteral("Accounts/3/user")).toString(), QStringLiteral("anna"));
        QCOMPARE(readSetting(QStringLiteral("Accounts/3/http_oauth")).toBool(), false);
        // No secret in the settings file.
        QVERIFY(!readFile(ConfigFile().configFile()).contains("pw"));

        // And back.
        AccountManager::instance()->shutdown();
        QVERIFY(AccountManager::instance()->restore());
        QCOMPARE(accountIds(), QStringList{ "3" });
        QCOMPARE(AccountManager::instance()->accounts().first()->account()->credentials()->user(), QStringLiteral("anna"));
    }

    void testAccountAsksToBeSaved()
    {
        AccountPtr account = accountWithId(QStringLiteral("0"));
        AccountManager::instance()->addAccount(account);
        // Adding an account does not write it; that takes a save or the signal below.
        QVERIFY(!readSetting(QStringLiteral("Accounts/0/url")).isValid());
        account->setUrl(QUrl(QStringLiteral("https://moved.example/")));
        // The file is read directly after the emit, so the manager has to save within the signal,
        // without waiting for the event loop.
        emit account->wantsAccountSaved(account.data());
        QCOMPARE(readSetting(QStringLiteral("Accounts/0/url")).toString(), QStringLiteral("https://moved.example/"));
        // Only the account, not the section's version.
        QVERIFY(!readSetting(QStringLiteral("Accounts/version")).isValid());

        // Once deleted, a late request (a check or a request still under way) brings nothing back, neither
        // the account nor over a newer account that took its id.
        AccountManager::instance()->deleteAccount(AccountManager::instance()->accounts().first().data());
        // The test's own AccountPtr keeps the deleted account alive, so it can still send the
        // signal as a late request would.
        emit account->wantsAccountSaved(account.data());
        QVERIFY(!readSetting(QStringLiteral("Accounts/0/url")).isValid());
        // Asks for no particular id, so it receives the 0 that the deletion set free. Old and new
        // account now share an id, and a save that went by the id alone would mix them up.
        AccountPtr successor = accountWithId(QString());
        successor->setUrl(QUrl(QStringLiteral("https://successor.example/")));
        AccountManager::instance()->addAccount(successor);
        QCOMPARE(successor->id(), QStringLiteral("0"));
        // The successor is stored first, so there is an entry the old account could overwrite. The
        // old one then tries both ways, the signal and a direct saveAccount().
        emit successor->wantsAccountSaved(successor.data());
        emit account->wantsAccountSaved(account.data());
        AccountManager::instance()->saveAccount(account.data());
        QCOMPARE(readSetting(QStringLiteral("Accounts/0/url")).toString(), QStringLiteral("https://successor.example/"));
    }

    void testSaveWritesCookies()
    {
        AccountPtr account = accountWithId(QStringLiteral("0"));
        AccountManager::instance()->addAccount(account);
        QNetworkCookie cookie("session", "v1");
        cookie.setDomain(QStringLiteral("cloud.example"));
        cookie.setPath(QStringLiteral("/"));
        // An expiry date in the future makes this a persistent cookie and not one that ends with
        // the session.
        cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
        account->networkAccessManager()->cookieJar()->insertCookie(cookie);
        // Also when the folder of the cookie files does not exist yet.
        QVERIFY(QDir(QFileInfo(account->cookieJarPath()).absolutePath()).removeRecursively());
        AccountManager::instance()->save(false);
        QVERIFY(QFile::exists(account->cookieJarPath()));
    }

    // A cookie the development server set is saved in the configuration folder in use, the one given on the
    // command line, not in the default one.
    void testCookieFileInConfigurationFolder()
    {
        DevServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
        // The rule makes the server answer status.php with a cookie that lasts an hour, so the
        // cookie reaches the jar through a real reply and is not inserted by hand.
        QVERIFY(server.addFault(faultRule(QStringLiteral("/status.php"), 200,
                    { { "Set-Cookie", "session=from-server; Max-Age=3600; Path=/" } }, QStringLiteral("{}")))
            >= 0);
        AccountPtr account = serverAccount(server);
        // The id is part of the file name: 0 leads to cookies0.db, the name looked for in both
        // folders below.
        account->setId(QStringLiteral("0"));
        AccountManager::instance()->addAccount(account);
        SimpleNetworkJob *job = account->sendRequest("GET", QUrl(server.url().toString() + QStringLiteral("status.php")));
        // The spy is in place before wait() runs the event loop in which the reply arrives.
        QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(finished.wait(30000));

        AccountManager::instance()->save(false);
        const QString inUse = ConfigFile().configPath() + QStringLiteral("cookies0.db");
        QCOMPARE(account->cookieJarPath(), inUse);
        QVERIFY(!QFile::exists(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/cookies0.db")));
        // A fresh jar has no memory of the request, so the cookie found in it must have come from
        // the file.
        CookieJar restored;
        restored.restore(inUse);
        QCOMPARE(restored.cookiesForUrl(server.url()).size(), 1);
        QCOMPARE(restored.cookiesForUrl(server.url()).first().value(), QByteArray("from-server"));
    }

    void testDeleteAccount()
    {
        AccountPtr keep = accountWithId(QStringLiteral("0"));
        // The keychain is not in the temporary folder. The process id in the user name keeps the
        // entries of this run apart from those of another one.
        AccountPtr gone = accountWithId(QStringLiteral("1"), QStringLiteral("del-%1").arg(QCoreApplication::applicationPid()));
        AccountManager::instance()->addAccount(keep);
        AccountState *goneState = AccountManager::instance()->addAccount(gone);
        AccountManager::instance()->save(false);
        // A key nested deeper in the account's group shows whether deletion removes the whole
        // group or just the account's own values.
        writeSettings({ { "Accounts/1/Folders/f1/localPath", "/tmp/x/" } });
        // Puts a file in place by hand, so there is one to delete no matter what the save above
        // wrote.
        QVERIFY(writeFile(gone->cookieJarPath(), "cookies"));

        // The password is in the keychain.
        gone->credentials()->persist();
        const QString key = AbstractCredentials::keychainKey(gone->url().toString(), gone->credentials()->user(), gone->id());
        // The keychain is written asynchronously, so the test polls. It has to see the entry
        // before deleting, or its absence afterwards would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(!readKeychain(key).isNull(), 30000);
        gone->writeAppPasswordOnce(QStringLiteral("app-secret"));
        // The app password has an entry of its own: the same url and id, but with a suffix on the
        // user name. Deletion has to remove both entries.
        const QString appKey = AbstractCredentials::keychainKey(gone->url().toString(),
            gone->credentials()->user() + QStringLiteral("_app-password"), gone->id());
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(appKey), QByteArray("app-secret"), 30000);

        // Turns null when the state object is destroyed, which shows below that nothing holds it
        // any longer.
        QPointer<AccountState> watch(goneState);
        QStringList removed;
        auto c = connect(AccountManager::instance(), &AccountManager::accountRemoved, this,
            [&](AccountState *s) { removed << s->account()->id(); }); // still valid while announced
        QSignalSpy removeFolders(AccountManager::instance(), &AccountManager::removeAccountFolders);
        AccountManager::instance()->deleteAccount(goneState);
        QCOMPARE(removed, QStringList{ "1" });
        // Deleting announces accountRemoved but not removeAccountFolders; shutdown() sends both,
        // as testShutdownOrder() shows.
        QCOMPARE(removeFolders.count(), 0);
        QCOMPARE(accountIds(), QStringList{ "0" });
        QVERIFY(!readSetting(QStringLiteral("Accounts/1/url")).isValid());
        QVERIFY(!readSetting(QStringLiteral("Accounts/1/Folders/f1/localPath")).isValid());
        QVERIFY(readSetting(QStringLiteral("Accounts/0/url")).isValid());
        QVERIFY(!QFile::exists(gone->cookieJarPath()));
        // gone is still held by the test, so its credentials can be asked after the deletion; they
        // must have been forgotten in memory too.
        QVERIFY(!gone->credentials()->ready());
        QTRY_VERIFY_WITH_TIMEOUT(readKeychain(key).isNull(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(readKeychain(appKey).isNull(), 30000);
        // The list held the last reference.
        QVERIFY(!watch);

        // Deleting an account that is not in the list changes nothing.
        AccountState stranger(accountWithId(QStringLiteral("9")));
        AccountManager::instance()->deleteAccount(&stranger);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(accountIds(), QStringList{ "0" });
        // The lambda writes to the local list removed. Account 0 is still in the manager, so the
        // shutdown() in the next init() would announce it and reach a list that no longer exists.
        disconnect(c);
    }

    // The signals come in pairs per account, in the order of adding: removed and folders for 0,
    // then the same for 1.
    void testShutdownOrder()
    {
        AccountState *first = AccountManager::instance()->addAccount(accountWithId(QString()));
        AccountState *second = AccountManager::instance()->addAccount(accountWithId(QString()));
        QStringList events;
        QList<int> sizes;
        auto manager = AccountManager::instance();
        auto c1 = connect(manager, &AccountManager::accountRemoved, this, [&](AccountState *s) {
            events << QStringLiteral("removed ") + s->account()->id();
            // Records how long the list is while the signal is being handled. With two accounts
            // the expected sizes are 0 and 0, not 1 and 0: the manager empties its list before the
            // first announcement, so a handler finds no accounts there.
            sizes << manager->accounts().size();
        });
        auto c2 = connect(manager, &AccountManager::removeAccountFolders, this,
            [&](AccountState *s) { events << QStringLiteral("folders ") + s->account()->id(); });
        manager->shutdown();
        // Both lambdas use local variables, so they must not outlive this function.
        disconnect(c1);
        disconnect(c2);
        QCOMPARE(events, (QStringList{ "removed 0", "folders 0", "removed 1", "folders 1" }));
        QCOMPARE(sizes, (QList<int>{ 0, 0 }));
        Q_UNUSED(first);
        Q_UNUSED(second);
    }

    // The display name is the user and the host joined by @. The accounts with ids 0 and 1 share
    // one, and the lookup returns the one added first; a name without a match gives a null
    // pointer.
    void testAccountByDisplayName()
    {
        AccountState *first = AccountManager::instance()->addAccount(accountWithId(QString()));
        AccountManager::instance()->addAccount(accountWithId(QString()));
        AccountManager::instance()->addAccount(accountWithId(QString(), QStringLiteral("bert")));
        QCOMPARE(AccountManager::instance()->account(QStringLiteral("anna@cloud.example")).data(), first);
        QCOMPARE(AccountManager::instance()->account(QStringLiteral("bert@cloud.example"))->account()->id(), QStringLiteral("2"));
        QVERIFY(!AccountManager::instance()->account(QStringLiteral("carl@cloud.example")));
    }

    // An empty or null type counts as http without a warning. The comparison is case sensitive, so
    // HTTP is unknown and ends as dummy credentials with a warning.
    void testCredentialsFactory_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("authType");
        QTest::addColumn<bool>("warns");
        QTest::newRow("http") << "http" << "http" << false;
        QTest::newRow("empty") << "" << "http" << false;
        QTest::newRow("null") << QString() << "http" << false;
        QTest::newRow("dummy") << "dummy" << "dummy" << false;
        QTest::newRow("another letter case is unknown") << "HTTP" << "dummy" << true;
    }

    void testCredentialsFactory()
    {
        QFETCH(QString, type);
        QFETCH(QString, authType);
        QFETCH(bool, warns);
        MessageCapture capture;
        // The test owns the credentials created here and frees them at the end of each row.
        std::unique_ptr<AbstractCredentials> creds(CredentialsFactory::create(type));
        QCOMPARE(creds->authType(), authType);
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.credentials"));
        // Compares the whole list for this logging category, so a second warning would fail the
        // row as well.
        QCOMPARE(warnings, warns ? QStringList{ QStringLiteral("Unknown credentials type: ") + type } : QStringList());
    }

    void testMnemonicDialog()
    {
        QString title, label, text, selected;
        Qt::Alignment alignment;
        // displayMnemonic() returns only after its dialog is closed, so the inspection has to be
        // queued before the call. The timer then fires inside the dialog's own event loop.
        QTimer::singleShot(0, this, [&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto dialog = qobject_cast<QDialog *>(w);
                // Other top-level widgets may exist, so only a visible dialog with this object
                // name is examined.
                if (!dialog || !dialog->isVisible() || dialog->objectName() != QLatin1String("Dialog"))
                    continue;
                title = dialog->windowTitle();
                label = dialog->findChild<QLabel *>(QStringLiteral("label"))->text();
                auto edit = dialog->findChild<QTextEdit *>(QStringLiteral("textEdit"));
                text = edit->toPlainText();
                selected = edit->textCursor().selectedText();
                alignment = edit->alignment();
                // Closes the dialog, which lets displayMnemonic() return; without this the test
                // would hang. The values are copied out beforehand, so the checks need no dialog.
                dialog->accept();
            }
        });
        AccountManager::displayMnemonic(QStringLiteral("alpha bravo charlie"));
        QCOMPARE(title, QStringLiteral("End to end encryption mnemonic"));
        QVERIFY(label.startsWith(QStringLiteral("To protect your Cryptographic Identity, we encrypt it with a mnemonic of 12 dictionary words.")));
        QCOMPARE(text, QStringLiteral("alpha bravo charlie"));
        // The whole text is expected to be selected, ready for copying. selectedText() gives line
        // breaks as a different character, so this comparison works for a text on one line.
        QCOMPARE(selected, text);
        QCOMPARE(alignment, Qt::AlignCenter);
    }

    void testRestoreFailsOnUnreadableSettings()
    {
        // A settings file that is a folder can be neither read nor written.
        const QString file = ConfigFile().configFile();
        // A folder cannot take the name while the file is there, so the file has to go first.
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkpath(file));
        MessageCapture capture;
        QVERIFY(!AccountManager::instance()->restore());
        // A failed restore leaves the manager without accounts, and the failure is reported by
        // exactly one warning.
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.account.manager"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().startsWith(QStringLiteral("Could not read settings from")));
        // Frees the name again, so settings can be written by whatever runs after this test.
        QVERIFY(QDir(file).removeRecursively());
    }
};

// With Qt Widgets included this creates a QApplication, which the dialog test needs. The moc file
// is included afterwards because the class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_MAIN(TestAccountManager)
#include "testaccountmanager.moc"
