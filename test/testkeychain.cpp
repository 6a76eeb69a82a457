/*
 * Drives write, read, delete and a second read of one secret, in that order, through QtKeychain
 * jobs that a shared helper makes synchronous. After the write a separate process looks for the
 * entry, so QtKeychain's own answer is not the only evidence.
 */
#include <qt5keychain/keychain.h>

#include <QProcess>
#include <QtTest>

// Proves that the test session reaches the real Secret Service: a secret written through QtKeychain
// (insecure fallback off) is visible to the Secret Service's own command-line client and reads back intact.
class TestKeychain : public QObject
{
    Q_OBJECT

private:
    static QKeychain::Error run(QKeychain::Job *job)
    {
        // The jobs live on the caller's stack, so QtKeychain must not delete them once they
        // finish.
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        QSignalSpy finished(job, &QKeychain::Job::finished);
        job->start();
        // A job silent for ten seconds counts as an error, so the caller's comparison fails
        // instead of hanging.
        if (!finished.wait(10000))
            return QKeychain::OtherError;
        return job->error();
    }

private slots:
    void testRoundTripThroughSecretService()
    {
        const QString service = QStringLiteral("Brannoch-test");
        // The process id keeps test processes that run side by side off each other's entry.
        const QString key = QStringLiteral("anna:https://h/:%1").arg(QCoreApplication::applicationPid());
        const QString secret = QStringLiteral("s3cret with ünïcode and \"quotes\"");

        QKeychain::WritePasswordJob write(service);
        write.setKey(key);
        write.setTextData(secret);
        QCOMPARE(run(&write), QKeychain::NoError);

        QProcess lookup;
        lookup.start(QStringLiteral("secret-tool"), { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("user"), key });
        QVERIFY(lookup.waitForFinished(10000));
        // The key is looked for in both streams, whichever one the tool prints the attributes on.
        QVERIFY2(lookup.readAllStandardOutput().contains(key.toUtf8())
                || lookup.readAllStandardError().contains(key.toUtf8()),
            "the secret is not in the Secret Service");

        QKeychain::ReadPasswordJob read(service);
        read.setKey(key);
        QCOMPARE(run(&read), QKeychain::NoError);
        QCOMPARE(read.textData(), secret);

        QKeychain::DeletePasswordJob remove(service);
        remove.setKey(key);
        QCOMPARE(run(&remove), QKeychain::NoError);

        QKeychain::ReadPasswordJob readAgain(service);
        readAgain.setKey(key);
        QCOMPARE(run(&readAgain), QKeychain::EntryNotFound);
    }
};

QTEST_GUILESS_MAIN(TestKeychain)
#include "testkeychain.moc"
