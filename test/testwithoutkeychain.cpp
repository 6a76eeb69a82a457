#include "configfile.h"
#include "foldertest.h"
#include "networksettings.h"

#include <qt5keychain/keychain.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

// The program where no keychain can be reached (CTest starts it with a session bus that does not exist):
// a secret that cannot be stored is not dropped without a word.
class TestWithoutKeychain : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;

    template<class T>
    static T *child(const QWidget &page, const char *name)
    {
        return page.findChild<T *>(QLatin1String(name));
    }

    static void typeInto(const QWidget &page, const char *edit, const QString &text)
    {
        child<QLineEdit>(page, edit)->setText(text);
        emit child<QLineEdit>(page, edit)->editingFinished();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QKeychain::WritePasswordJob job(QStringLiteral("Brannoch-test"));
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(QStringLiteral("probe"));
        job.setTextData(QStringLiteral("probe"));
        QSignalSpy finished(&job, &QKeychain::Job::finished);
        job.start();
        QVERIFY(finished.wait(30000));
        QVERIFY2(job.error() != QKeychain::NoError, "a keychain is reachable");
    }

    void cleanup()
    {
        _env.clearSettings();
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    void testProxyPasswordThatCannotBeStored()
    {
        NetworkSettings page;
        QLabel *notStored = child<QLabel>(page, "passwordNotStoredLabel");
        QVERIFY(notStored);
        child<QRadioButton>(page, "manualProxyRadioButton")->click();
        child<QCheckBox>(page, "authRequiredcheckBox")->setChecked(true);
        typeInto(page, "userLineEdit", QStringLiteral("proxyuser"));
        typeInto(page, "hostLineEdit", QStringLiteral("proxy.example"));
        // No password yet: nothing is lost.
        QVERIFY(notStored->isHidden());

        typeInto(page, "passwordLineEdit", QStringLiteral("proxy-secret"));
        QVERIFY(!notStored->isHidden());
        QVERIFY(notStored->text().contains(QLatin1String("not saved")));
        QFile file(ConfigFile().configFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("proxy-secret"));

        // With no proxy the password matters no more.
        child<QRadioButton>(page, "noProxyRadioButton")->click();
        QVERIFY(notStored->isHidden());
    }
};

QTEST_MAIN(TestWithoutKeychain)
#include "testwithoutkeychain.moc"
