// Transfer speed of the propagator against the development server over loopback: one large download and
// one large upload in each upload form (fixed chunks one at a time and in parallel, dynamic chunks), many
// small files both ways, and a few small files under each kind of bandwidth limit (where the size over the
// limit is what they should take). Every figure covers the whole item job: checksums, journal and renames.
// Last, what cuts cost a large upload in dynamic chunks: the bytes sent in all, run after run, until it is up.
// "benchtransfer cuts" runs only that part.

#include "filesystem.h"
#include "kestrumpropagator.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "wiretest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

constexpr qint64 bigSize = 256 * 1024 * 1024;
constexpr int smallFiles = 500;
constexpr int smallSize = 16 * 1024;
constexpr int limitedFiles = 30;
constexpr int limitedSize = 10 * 1000;

bool writeData(const QString &path, qint64 size, quint32 seed)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    quint32 x = seed | 1;
    for (qint64 written = 0; written < size;) {
        for (int i = 0; i < block.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            block[i] = static_cast<char>(x);
        }
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
        written += n;
    }
    file.close();
    // Old enough to be uploaded at once.
    return FileSystem::setModTime(path, QDateTime::currentSecsSinceEpoch() - 3600);
}

// One propagator run over a fresh sync folder and journal; the seconds it took, or -1 when an item failed.
// @p limit applies to both directions: bytes per second, 0 for none, below 0 automatic.
double propagate(const AccountPtr &account, const QString &local, const SyncFileItemVector &items,
    const SyncOptions &options = SyncOptions(), int limit = 0)
{
    QTemporaryDir journalDir;
    SyncJournalDb journal(journalDir.filePath(QStringLiteral("journal.db")));
    KestrumPropagator propagator(account, local, QStringLiteral("/"), &journal);
    propagator.setSyncOptions(options);
    propagator._uploadLimit.storeRelease(limit);
    propagator._downloadLimit.storeRelease(limit);
    QSignalSpy finished(&propagator, &KestrumPropagator::finished);
    QElapsedTimer timer;
    timer.start();
    propagator.start(items);
    if (!finished.wait(30 * 60 * 1000) || !finished.first().first().toBool())
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

SyncFileItemPtr item(const QString &path, SyncFileItem::Direction direction, qint64 size, qint64 modtime,
    const QByteArray &etag = QByteArray())
{
    auto it = SyncFileItemPtr::create();
    it->file = path;
    it->originalFile = path;
    it->type = ItemTypeFile;
    it->direction = direction;
    it->instruction = TRELK_INSTRUCTION_NEW;
    it->size = size;
    it->modtime = modtime;
    it->etag = etag;
    return it;
}

QVariantMap capabilities(bool newChunking)
{
    return {
        { QStringLiteral("dav"), QVariantMap{ { QStringLiteral("chunking"), newChunking ? QStringLiteral("1.0") : QString() } } },
        { QStringLiteral("checksums"),
            QVariantMap{ { QStringLiteral("supportedTypes"), QStringList{ QStringLiteral("SHA1") } } } },
    };
}

// Uploads @p name in runs over one journal; run k < @p cuts is stopped once the upload reached (2k + 1) / 2K of
// the file, as a lost connection or a pause would. Returns the bytes sent in all runs, or -1 when it failed.
qint64 cutUpload(DevServer &server, const AccountPtr &account, const QString &local, const QString &name, int cuts)
{
    const qint64 size = FileSystem::getSize(local + name);
    QTemporaryDir journalDir;
    SyncJournalDb journal(journalDir.filePath(QStringLiteral("journal.db")));
    qint64 sent = 0;
    for (int run = 0; run <= cuts; ++run) {
        KestrumPropagator propagator(account, local, QStringLiteral("/"), &journal);
        propagator.setSyncOptions(SyncOptions());
        const qint64 cutAt = run < cuts ? size * (2 * run + 1) / (2 * cuts) : size + 1;
        qint64 reached = 0;
        QObject::connect(&propagator, &KestrumPropagator::progress, &propagator,
            [&](const SyncFileItem &, qulonglong bytes) {
                reached = qint64(bytes);
                if (reached >= cutAt)
                    propagator.abort();
            });
        QSignalSpy finished(&propagator, &KestrumPropagator::finished);
        server.clearRequestLog();
        propagator.start({ item(name, SyncFileItem::Up, size, FileSystem::getModTime(local + name)) });
        if (!finished.wait(30 * 60 * 1000) || finished.first().first().toBool() != (run == cuts))
            return -1;
        // The run sent from where the server's chunks ended to where it was stopped.
        qint64 start = -1;
        for (const QJsonValue &entry : server.requestLog()) {
            if (loggedMethod(entry) == QLatin1String("PUT")) {
                const qint64 offset = loggedHeader(entry, QStringLiteral("KZ-Chunk-Offset")).toLongLong();
                start = start < 0 ? offset : qMin(start, offset);
            }
        }
        if (start >= 0)
            sent += (run == cuts ? size : reached) - start;
    }
    return sent;
}

void report(const char *what, double seconds, double megabytes)
{
    if (seconds < 0)
        std::printf("%-52s FAILED\n", what);
    else
        std::printf("%-52s %8.2f s  %8.1f MB/s\n", what, seconds, megabytes / seconds);
    std::fflush(stdout);
}

void reportFiles(const char *what, double seconds, int files)
{
    if (seconds < 0)
        std::printf("%-52s FAILED\n", what);
    else
        std::printf("%-52s %8.2f s  %8.0f files/s\n", what, seconds, files / seconds);
    std::fflush(stdout);
}

bool allTransfers(DevServer &server, const QTemporaryDir &work)
{
    const QString user = server.user();
    const double bigMegabytes = bigSize / 1e6;
    std::printf("Transfers over loopback, %lld MiB file, %d files of %d KiB\n", bigSize / (1024 * 1024), smallFiles,
        smallSize / 1024);
    const QString source = work.filePath(QStringLiteral("source/"));

    // Download of one large file into an empty folder.
    if (!writeData(server.userFilePath(user, QStringLiteral("big.bin")), bigSize, 1) || !server.rescan(user))
        return false;
    {
        AccountPtr account = serverAccount(server);
        const QString local = work.filePath(QStringLiteral("down/"));
        QDir().mkpath(local);
        auto down = item(QStringLiteral("big.bin"), SyncFileItem::Down, bigSize, 0);
        report("download, one file", propagate(account, local, { down }), bigMegabytes);
    }

    // Uploads of one large file, each form into its own name.
    if (!writeData(source + QStringLiteral("big.bin"), bigSize, 2))
        return false;
    const qint64 modtime = FileSystem::getModTime(source + QStringLiteral("big.bin"));
    struct Form
    {
        const char *name;
        bool newChunking;
        QString serverVersion;
    };
    const Form forms[] = {
        { "upload, fixed 10 MB chunks, one at a time", false, QStringLiteral("8.0.0") },
        { "upload, fixed 10 MB chunks, in parallel", false, QStringLiteral("10.0.0") },
        { "upload, dynamic chunks", true, QStringLiteral("10.0.0") },
    };
    int n = 0;
    for (const Form &form : forms) {
        AccountPtr account = serverAccount(server, form.serverVersion);
        account->setCapabilities(capabilities(form.newChunking));
        const QString name = QStringLiteral("up%1.bin").arg(++n);
        if (!QFile::copy(source + QStringLiteral("big.bin"), source + name)
            || !FileSystem::setModTime(source + name, modtime))
            return false;
        report(form.name, propagate(account, source, { item(name, SyncFileItem::Up, bigSize, modtime) }), bigMegabytes);
    }

    // Many small files, both ways, in one run each.
    {
        AccountPtr account = serverAccount(server);
        account->setCapabilities(capabilities(false));
        const QString local = work.filePath(QStringLiteral("small/"));
        SyncFileItemVector ups;
        for (int i = 0; i < smallFiles; ++i) {
            const QString name = QStringLiteral("s%1.bin").arg(i);
            if (!writeData(local + name, smallSize, quint32(100 + i)))
                return false;
            ups.append(item(name, SyncFileItem::Up, smallSize, FileSystem::getModTime(local + name)));
        }
        reportFiles("upload, small files", propagate(account, local, ups), smallFiles);

        const QString back = work.filePath(QStringLiteral("back/"));
        QDir().mkpath(back);
        SyncFileItemVector downs;
        for (int i = 0; i < smallFiles; ++i)
            downs.append(item(QStringLiteral("s%1.bin").arg(i), SyncFileItem::Down, smallSize, 0));
        reportFiles("download, small files", propagate(account, back, downs), smallFiles);
    }

    // A few small files under a limit take about their size over it, not a wait per file.
    {
        AccountPtr account = serverAccount(server);
        account->setCapabilities(capabilities(false));
        const QString local = work.filePath(QStringLiteral("limited/"));
        struct Limit
        {
            const char *upload;
            const char *download;
            int limit;
        };
        const Limit limits[] = {
            { "upload, 30 files of 10 kB, no limit", "download, 30 files of 10 kB, no limit", 0 },
            { "upload, 30 files of 10 kB, 500 kB/s (0.6 s ideal)", "download, 30 files of 10 kB, 500 kB/s (0.6 s ideal)", 500 * 1000 },
            { "upload, 30 files of 10 kB, automatic limit", "download, 30 files of 10 kB, automatic limit", -75 },
        };
        int round = 0;
        for (const Limit &limit : limits) {
            ++round;
            SyncFileItemVector ups;
            SyncFileItemVector downs;
            for (int i = 0; i < limitedFiles; ++i) {
                const QString name = QStringLiteral("l%1-%2.bin").arg(round).arg(i);
                if (!writeData(local + name, limitedSize, quint32(1000 + i)))
                    return false;
                ups.append(item(name, SyncFileItem::Up, limitedSize, FileSystem::getModTime(local + name)));
                downs.append(item(name, SyncFileItem::Down, limitedSize, 0));
            }
            const QString back = work.filePath(QStringLiteral("limited-back%1/").arg(round));
            QDir().mkpath(back);
            reportFiles(limit.upload, propagate(account, local, ups, SyncOptions(), limit.limit), limitedFiles);
            reportFiles(limit.download, propagate(account, back, downs, SyncOptions(), limit.limit), limitedFiles);
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool onlyCuts = argc > 1 && qstrcmp(argv[1], "cuts") == 0;
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.warning=false"));

    DevServer server;
    if (!server.isRunning()) {
        std::fprintf(stderr, "development server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("source/"));
    if (!onlyCuts && !allTransfers(server, work))
        return 1;

    // What cuts cost an upload in dynamic chunks: the server keeps only the whole chunks it took.
    {
        AccountPtr account = serverAccount(server, QStringLiteral("10.0.0"));
        account->setCapabilities(capabilities(true));
        const qint64 size = 200 * 1000 * 1000;
        const int cutCounts[] = { 1, 4 };
        for (const int cuts : cutCounts) {
            const QString name = QStringLiteral("cut%1.bin").arg(cuts);
            if (!writeData(source + name, size, quint32(200 + cuts)))
                return 1;
            const qint64 sent = cutUpload(server, account, source, name, cuts);
            const QByteArray what = QStringLiteral("upload, 200 MB in dynamic chunks, %1 cut(s)").arg(cuts).toUtf8();
            if (sent < 0)
                std::printf("%-52s FAILED\n", what.constData());
            else
                std::printf("%-52s %8.1f MB sent, %3.0f %% twice\n", what.constData(), sent / 1e6,
                    100.0 * double(sent - size) / double(size));
            std::fflush(stdout);
        }
    }
    return 0;
}
