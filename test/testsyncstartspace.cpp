#include "account.h"
#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "syncjournaldb.h"
#include "syncrun.h"
#include "utility.h"

#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

// The start of a run on a disk with less free space than a run needs. The limits are read once per process:
// this program sets them above what any disk has before anything reads them.
class TestSyncStartSpace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("KESTRUM_FREE_SPACE_BYTES", "9000000000000000000");
        qputenv("KESTRUM_CRITICAL_FREE_SPACE_BYTES", "9000000000000000000");
        QVERIFY(Utility::freeDiskSpace(QDir::tempPath()) < criticalFreeSpaceLimit());
    }

    void testPartialDownloadsGoBeforeTheRunIsRefused()
    {
        // A partial download of an earlier run, perhaps what filled the disk: no later run would start to
        // remove it.
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/"))); // never asked
        SyncFolder folder(account, QStringLiteral("unused"));
        SyncJournalDb::DownloadInfo info;
        info.tmpfile = QStringLiteral(".big.bin.~1a2b");
        info.etag = "e";
        info.valid = true;
        folder.journal.setDownloadInfo(QStringLiteral("big.bin"), info);
        QVERIFY(folder.write(info.tmpfile, "partial"));

        MessageCapture capture;
        const SyncRun run = folder.run();
        QVERIFY(run.finished);
        QVERIFY(!run.success);
        QCOMPARE(run.errors.size(), 1);
        QVERIFY2(run.errors.first().startsWith(QLatin1String("Only ")), qPrintable(run.errors.first()));
        QVERIFY(!folder.journal.getDownloadInfo(QStringLiteral("big.bin")).valid);
        QVERIFY(!QFile::exists(folder.local(info.tmpfile)));
    }
};

QTEST_GUILESS_MAIN(TestSyncStartSpace)
#include "testsyncstartspace.moc"
