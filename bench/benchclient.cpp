// The sync client as bench/transferspeed runs it: one sync run of a local folder against a folder on a
// running server, with the engine, journal and settings a folder of the program uses. Prints one line of
// figures: the seconds the run took (from its start to its end, after the account was set up), the CPU
// seconds (user and system, all threads) of the run, whether it succeeded, the items it handed to
// propagation and the peak resident memory of this process.
//
//   benchclient [--runs=N] <server-url> <user> <password> sync <local folder> <journal file> <remote folder>
//   benchclient <server-url> <user> <password> prime <local folder> <journal file> <remote folder>
//
// --runs=N starts N runs of the same engine one after the other, each when the last has ended, as a folder
// of the program does over a long life; "seconds" is then the median run, and the first run's peak memory
// and the runs' own times are printed too.
//
// An https server's self-signed certificate may follow as a last argument (a PEM file): the account trusts it
// as a certificate its user approved, the way the program trusts one.
//
// "prime" runs discovery only and records every item as synchronised, so that a tree that is already the
// same on both sides (same content and times) needs no transfers before a no-change run.

#include "account.h"
#include "configfile.h"
#include "excludedfiles.h"
#include "jsonapijob.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "wiretest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

using namespace KZM;

namespace {

long peakResidentKb()
{
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

double cpuSeconds()
{
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server's capabilities, as the connection check of the program sets them before any run.
bool fetchCapabilities(const AccountPtr &account)
{
    auto job = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"));
    bool ok = false;
    bool done = false;
    QObject::connect(job, &JsonApiJob::jsonReceived, [&](const QJsonDocument &json, int) {
        const QJsonObject data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        account->setCapabilities(data.value(QStringLiteral("capabilities")).toObject().toVariantMap());
        const QString version = data.value(QStringLiteral("version")).toObject().value(QStringLiteral("string")).toString();
        if (!version.isEmpty())
            account->setServerVersion(version);
        ok = !data.isEmpty();
        done = true;
    });
    job->start();
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    QStringList args = app.arguments();
    int runs = 1;
    if (args.size() > 1 && args[1].startsWith(QLatin1String("--runs=")))
        runs = args.takeAt(1).mid(7).toInt();
    if ((args.size() != 8 && args.size() != 9) || (args[4] != QLatin1String("sync") && args[4] != QLatin1String("prime"))
        || runs < 1 || (runs > 1 && args[4] != QLatin1String("sync"))) {
        std::fprintf(stderr,
            "usage: %s [--runs=N] <server-url> <user> <password> sync|prime <local folder> <journal> <remote folder> [<server certificate>]\n",
            argv[0]);
        return 2;
    }
    const bool prime = args[4] == QLatin1String("prime");

    QTemporaryDir configDir;
    ConfigFile::setConfDir(configDir.path());

    AccountPtr account = Account::create();
    account->setUrl(QUrl(args[1]));
    account->setCredentials(new Test::PlainHttpCredentials(args[2], args[3]));
    if (args.size() == 9) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(args[8]);
        if (certificates.isEmpty()) {
            std::fprintf(stderr, "no certificate in %s\n", qPrintable(args[8]));
            return 2;
        }
        account->setApprovedCerts(certificates);
    }
    if (!fetchCapabilities(account)) {
        std::fprintf(stderr, "could not read the server's capabilities\n");
        return 1;
    }

    QString localPath = QDir(args[5]).absolutePath();
    if (!localPath.endsWith(QLatin1Char('/')))
        localPath += QLatin1Char('/');
    SyncJournalDb journal(args[6]);
    SyncEngine engine(account, localPath, QLatin1Char('/') + args[7] + QLatin1Char('/'), &journal);
    ConfigFile::setupDefaultExcludeFilePaths(engine.exclusionList());
    engine.exclusionList().reloadExcludeFiles();
    engine.setLocalDiscoveryOptions(FilesystemOnly);

    bool finished = false;
    bool success = false;
    int items = 0;
    SyncFileItemVector discovered;
    QObject::connect(&engine, &SyncEngine::aboutToPropagate, [&](SyncFileItemVector &list) {
        items = list.size();
        if (prime) {
            discovered = list;
            list.clear();
        }
    });
    QObject::connect(&engine, &SyncEngine::finished, [&](bool ok) {
        success = ok;
        finished = true;
    });

    // An event loop as the program runs one: processEvents() with a time limit never waits, and its busy loop
    // would take a core from the run it measures.
    QEventLoop loop;
    QObject::connect(&engine, &SyncEngine::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    std::vector<double> times;
    long firstPeakKb = 0;
    const double cpuBefore = cpuSeconds();
    for (int run = 0; run < runs && (run == 0 || success); ++run) {
        finished = false;
        QElapsedTimer timer;
        timer.start();
        engine.startSync();
        if (!finished)
            loop.exec();
        times.push_back(timer.nsecsElapsed() / 1e9);
        if (run == 0)
            firstPeakKb = peakResidentKb();
    }
    const double cpu = cpuSeconds() - cpuBefore;
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double seconds = sorted[sorted.size() / 2];

    if (prime) {
        for (const SyncFileItemPtr &item : qAsConst(discovered)) {
            SyncJournalFileRecord record = item->toSyncJournalFileRecordWithInode(localPath + item->file);
            if (!item->isDirectory()) {
                const QFileInfo info(localPath + item->file);
                record.size = info.size();
                record.modtime = info.lastModified().toSecsSinceEpoch();
            }
            success = success && journal.setFileRecord(record);
        }
        journal.commit(QStringLiteral("bench prime"));
        journal.close();
    }

    std::printf("seconds=%.3f cpu_seconds=%.3f success=%d items=%d peak_rss_kb=%ld", seconds, cpu / times.size(),
        success ? 1 : 0, items, peakResidentKb());
    if (runs > 1) {
        std::printf(" runs=%d first_peak_rss_kb=%ld run_seconds=", int(times.size()), firstPeakKb);
        for (size_t i = 0; i < times.size(); ++i)
            std::printf(i ? ",%.3f" : "%.3f", times[i]);
    }
    std::printf("\n");
    return success ? 0 : 1;
}
