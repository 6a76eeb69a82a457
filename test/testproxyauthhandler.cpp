#include "accountmanager.h"
#include "configfile.h"
#include "devproxy.h"
#include "devserver.h"
#include "e2etest.h"
#include "messagecapture.h"
#include "messagecapture.h"
#include "proxyauthdialog.h"
#include "proxyauthhandler.h"
#include "wiretest.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QPointer>
#include <QScopedValueRollback>
#include <QtTest>

#include <functional>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Answers the proxy dialog whenever it shows up, once the test's condition holds.
class DialogBot : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        bool accept = true;
        QString user;
        QString password;
    };

    DialogBot()
    {
        connect(&_timer, &QTimer::timeout, this, &DialogBot::poll);
        _timer.start(10);
    }

    QList<Answer> answers; // taken in order; when empty, the dialog is cancelled
    std::function<bool()> readyToAnswer = [] { return true; };
    int shown = 0;
    QStringList addresses;

private Q_SLOTS:
    void poll()
    {
        QPointer<ProxyAuthDialog> dialog;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto d = qobject_cast<ProxyAuthDialog *>(w); d && d->isVisible())
                dialog = d;
        }
        if (!dialog) {
            _seen = false;
            return;
        }
        if (!_seen) {
            _seen = true;
            ++shown;
            addresses << dialog->findChild<QLabel *>(QStringLiteral("proxyAddress"))->text();
        }
        if (_busy)
            return;
        // Conditions must not run event loops; should one do so, no answer starts inside another.
        const QScopedValueRollback<bool> busy(_busy, true);
        if (!readyToAnswer())
            return;
        if (!dialog || !dialog->isVisible()) {
            _seen = false;
            return;
        }
        const Answer answer = answers.isEmpty() ? Answer{ false, {}, {} } : answers.takeFirst();
        dialog->findChild<QLineEdit *>(QStringLiteral("usernameEdit"))->setText(answer.user);
        dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(answer.password);
        if (answer.accept)
            dialog->accept();
        else
            dialog->reject();
        _seen = false;
    }

private:
    QTimer _timer;
    bool _seen = false;
    bool _busy = false;
};

} // namespace

class TestProxyAuthHandler : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    std::unique_ptr<DevServer> _server;

    // An account made like every account of the program, going through @p proxy.
    AccountPtr proxiedAccount(const DevProxy &proxy)
    {
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_server->url());
        account->setCredentials(new PlainHttpCredentials(_server->user(), _server->password()));
        account->networkAccessManager()->setProxy(proxy.proxy());
        return account;
    }

    QNetworkReply *startGet(const AccountPtr &account)
    {
        return account->networkAccessManager()->get(QNetworkRequest(_server->url().resolved(QUrl(QStringLiteral("status.php")))));
    }

    // The error of one request through the account's manager.
    QNetworkReply::NetworkError get(const AccountPtr &account)
    {
        QScopedPointer<QNetworkReply> reply(startGet(account));
        QSignalSpy finished(reply.data(), &QNetworkReply::finished);
        if (!reply->isFinished() && !finished.wait(60000))
            return QNetworkReply::TimeoutError;
        return reply->error();
    }

    static QString key(const DevProxy &proxy) { return QStringLiteral("127.0.0.1:%1").arg(proxy.port()); }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        ConfigFile().setProxyType(0);
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    void testDialogAnswerIsStored()
    {
        DevProxy proxy({ QStringLiteral("pat:pr0xy") });
        QVERIFY(proxy.isRunning());
        DialogBot bot;
        bot.answers = { { true, QStringLiteral("pat"), QStringLiteral("pr0xy") } };

        AccountPtr account = proxiedAccount(proxy);
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(bot.shown, 1);
        QCOMPARE(bot.addresses, QStringList{ key(proxy) });
        QCOMPARE(proxy.requestLog().last().toObject().value(QStringLiteral("proxy_user")).toString(), QStringLiteral("pat"));

        // The user name in the settings file, the password in the keychain, where the settings keep a
        // configured proxy's password too.
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Proxy/Credentials/%1/username").arg(key(proxy))).toString(), QStringLiteral("pat"));
        QFile file(ConfigFile().configFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("pr0xy"));
        QCOMPARE(readKeychain(ConfigFile::proxyPasswordKeychainKey(QStringLiteral("127.0.0.1"), proxy.port()), true), QByteArray("pr0xy"));

        // The same manager keeps them; no second question.
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(bot.shown, 1);
    }

    void testWrongPasswordAsksAgainWithoutKeychain()
    {
        DevProxy proxy({ QStringLiteral("pat:pr0xy") });
        DialogBot bot;
        bot.answers = { { true, QStringLiteral("pat"), QStringLiteral("wrong") }, { true, QStringLiteral("pat"), QStringLiteral("pr0xy") } };
        AccountPtr account = proxiedAccount(proxy);
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(bot.shown, 2);
        QCOMPARE(readKeychain(ConfigFile::proxyPasswordKeychainKey(QStringLiteral("127.0.0.1"), proxy.port()), true), QByteArray("pr0xy"));
    }

    void testRequestsWhileTheDialogIsOpenShareIt()
    {
        DevProxy proxy({ QStringLiteral("pat:pr0xy") });
        DialogBot bot;
        bot.answers = { { true, QStringLiteral("pat"), QStringLiteral("pr0xy") } };
        // Answered once both requests wait for it. The condition runs inside the wait: it must not start an event
        // loop of its own, in which the second request would wait below the robot.
        MessageCapture capture;
        bot.readyToAnswer = [&] {
            return capture.texts(QtInfoMsg, QStringLiteral("corbelle.gui.credentials.proxy"))
                       .filter(QStringLiteral("Proxy auth required"))
                       .size()
                >= 2;
        };

        AccountPtr first = proxiedAccount(proxy);
        AccountPtr second = proxiedAccount(proxy);
        QScopedPointer<QNetworkReply> a(startGet(first));
        QScopedPointer<QNetworkReply> b(startGet(second));
        QTRY_VERIFY_WITH_TIMEOUT(a->isFinished() && b->isFinished(), 60000);
        QCOMPARE(a->error(), QNetworkReply::NoError);
        QCOMPARE(b->error(), QNetworkReply::NoError);
        QCOMPARE(bot.shown, 1);
    }

    void testAnotherProxyWhileTheDialogIsOpenGetsNothing()
    {
        DevProxy proxy({ QStringLiteral("pat:pr0xy") });
        DevProxy other({ QStringLiteral("pat:pr0xy") });
        MessageCapture capture;
        DialogBot bot;
        bot.answers = { { true, QStringLiteral("pat"), QStringLiteral("pr0xy") } };
        // The dialog for the first proxy is answered once the other proxy's request has reached the handler.
        bot.readyToAnswer = [&] {
            return capture.texts(QtInfoMsg, QStringLiteral("corbelle.gui.credentials.proxy")).join(QLatin1Char('\n')).contains(key(other));
        };

        AccountPtr first = proxiedAccount(proxy);
        AccountPtr second = proxiedAccount(other);
        QScopedPointer<QNetworkReply> a(startGet(first));
        QScopedPointer<QNetworkReply> b;
        // The second request starts while the dialog is open, inside the handler's wait.
        QTimer starter;
        connect(&starter, &QTimer::timeout, this, [&] {
            if (bot.shown == 1 && !b)
                b.reset(startGet(second));
        });
        starter.start(10);
        QTRY_VERIFY_WITH_TIMEOUT(a->isFinished() && b && b->isFinished(), 60000);
        QCOMPARE(a->error(), QNetworkReply::NoError);
        // What the user typed for the first proxy never goes to the other one.
        QCOMPARE(b->error(), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(bot.addresses, QStringList{ key(proxy) });
        for (const QJsonValue &entry : other.requestLog())
            QVERIFY(entry.toObject().value(QStringLiteral("proxy_user")).isNull());

        // Asked again, the other proxy gets its own question.
        bot.answers = { { true, QStringLiteral("pat"), QStringLiteral("pr0xy") } };
        bot.readyToAnswer = [] { return true; };
        QCOMPARE(get(second), QNetworkReply::NoError);
        QCOMPARE(bot.addresses, (QStringList{ key(proxy), key(other) }));
    }

    void testCancelBlocksThisProxyOnly()
    {
        DevProxy proxy({ QStringLiteral("pat:pr0xy") });
        DevProxy other({ QStringLiteral("pat:pr0xy") });
        DialogBot bot; // no answers: cancel
        AccountPtr account = proxiedAccount(proxy);
        QCOMPARE(get(account), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(bot.shown, 1);

        // Not asked again for this proxy, even from another account.
        QCOMPARE(get(proxiedAccount(proxy)), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(bot.shown, 1);

        // Another proxy is asked about.
        bot.answers = { { true, QStringLiteral("pat"), QStringLiteral("pr0xy") } };
        QCOMPARE(get(proxiedAccount(other)), QNetworkReply::NoError);
        QCOMPARE(bot.shown, 2);
        QCOMPARE(bot.addresses.last(), key(other));
    }

    void testStoredCredentialsNeedNoDialog()
    {
        DevProxy proxy({ QStringLiteral("pat:pr0xy") });
        DevProxy other({ QStringLiteral("pat:pr0xy") });
        DialogBot bot;
        bot.answers = { { true, QStringLiteral("pat"), QStringLiteral("pr0xy") }, { true, QStringLiteral("pat"), QStringLiteral("pr0xy") } };
        QCOMPARE(get(proxiedAccount(proxy)), QNetworkReply::NoError);
        QCOMPARE(get(proxiedAccount(other)), QNetworkReply::NoError);
        QCOMPARE(bot.shown, 2);

        // Back to the first proxy with a fresh manager, as after a restart: the keychain answers.
        QCOMPARE(get(proxiedAccount(proxy)), QNetworkReply::NoError);
        QCOMPARE(bot.shown, 2);
    }

    void testConfiguredHttpProxyIsNeverAskedAbout()
    {
        ConfigFile().setProxyType(3);
        DevProxy proxy({ QStringLiteral("pat:pr0xy") });
        DialogBot bot;
        QCOMPARE(get(proxiedAccount(proxy)), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(bot.shown, 0);
        ConfigFile().setProxyType(0);
    }
};

QTEST_MAIN(TestProxyAuthHandler)
#include "testproxyauthhandler.moc"
