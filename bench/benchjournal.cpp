// Writes 100,000 file records into a fresh journal in one transaction, then loads them all back the way
// the sync core does at the start of a run, and prints records per second for both.

#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVector>

using namespace KZM;

// All records are built before the clock starts, so the write figure holds the journal's work and
// not the cost of making strings. The three timed steps build on each other: write and close, open
// again, load. A failed step or a wrong record count ends the program with 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    QTextStream out(stdout);

    QTemporaryDir dir;
    const QString dbFile = dir.filePath(QStringLiteral("kzjournal_bench.db"));
    SyncJournalDb db(dbFile);
    if (!db.isConnected()) {
        out << "cannot create the journal in " << dir.path() << Qt::endl;
        return 1;
    }

    // Realistic shapes: 100 files per folder, server ids, checksums and ETags of the usual length.
    QVector<SyncJournalFileRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        SyncJournalFileRecord rec;
        // For i = 12345 this gives folder123/report-12345.odt, so each path is distinct and
        // folders fill 100 at a time.
        rec.path = QStringLiteral("Documents/projects/folder%1/report-%2.odt").arg(i / 100).arg(i).toUtf8();
        rec.type = ItemTypeFile;
        rec.inode = quint64(1000000 + i);
        rec.modtime = 1700000000 + i;
        rec.size = 4096 + i;
        rec.etag = QByteArray::number(0x5f3a000000LL + i, 16);
        rec.fileId = QByteArray::number(10000000 + i).rightJustified(8, '0') + "kzdev";
        rec.remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVR"));
        // The digits are repeated and cut to the 40 characters of a SHA-1 in hex; even the one
        // digit of i = 0 gives enough.
        rec.checksumHeader = "SHA1:" + QByteArray::number(i).repeated(40).left(40);
        records.append(rec);
    }

    QElapsedTimer timer;
    timer.start();
    db.commit(QStringLiteral("bench start"), true);
    for (const SyncJournalFileRecord &rec : qAsConst(records)) {
        if (!db.setFileRecord(rec)) {
            out << "write failed" << Qt::endl;
            return 1;
        }
    }
    // Inside the timed part, so that the cost of committing the transaction counts as writing.
    db.commit(QStringLiteral("bench end"), false);
    const qint64 writeNs = timer.nsecsElapsed();
    // Closed so that the next isConnected() has to open the file again; the open figure would
    // otherwise time a journal already open.
    db.close();

    timer.restart();
    const bool opened = db.isConnected(); // includes the structure check every run pays
    const qint64 openNs = timer.nsecsElapsed();

    timer.restart();
    QVector<SyncJournalFileRecord> loaded;
    loaded.reserve(count);
    const bool ok = opened && db.getAllFileRecords([&](SyncJournalFileRecord &&rec) { loaded.append(std::move(rec)); });
    const qint64 loadNs = timer.nsecsElapsed();
    if (!ok || loaded.size() != count) {
        out << "load failed: " << loaded.size() << " of " << count << Qt::endl;
        return 1;
    }

    // 100,000 records in 2,000,000,000 ns give 50,000 per second. qMax() keeps a time of 0 ns from
    // dividing by zero.
    const auto perSecond = [count](qint64 ns) { return qint64(double(count) * 1e9 / double(qMax<qint64>(ns, 1))); };
    out << "journal write: " << count << " records in one transaction in " << writeNs / 1000000 << " ms, "
        << perSecond(writeNs) << " records/s (goal >= 50000)" << Qt::endl;
    out << "journal open with check: " << openNs / 1000000 << " ms" << Qt::endl;
    out << "journal full load: " << count << " records in " << loadNs / 1000000 << " ms, " << perSecond(loadNs)
        << " records/s (goal < 500 ms)" << Qt::endl;
    return 0;
}
