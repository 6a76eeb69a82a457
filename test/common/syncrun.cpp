/*
 * Runs a sync engine on a temporary folder, collects what its signals report, and compares the
 * outcome on disk, in the journal and on the server. A test builds a SyncFolder, calls run() and
 * inspects the returned SyncRun; treeProblems() and journalMismatches() then check the state left
 * behind, the latter with a listing from listRemote(). davRequest() and davMove() change the
 * server behind the engine's back. Waiting is done by processing events in the calling thread up
 * to a deadline, so signals are delivered while a helper is still on the stack.
 */
#include "syncrun.h"

#include "checksums.h"
#include "discoveryphase.h"
#include "simplenetworkjob.h"
#include "testhelpers.h"
#include "utility.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkReply>
#include <QtTest>

#include <utime.h>

namespace KZM {
namespace Test {

SyncFileItemPtr SyncRun::item(const QString &path) const
{
    for (const SyncFileItemPtr &i : items) {
        if (i->file == path || i->destination() == path)
            return i;
    }
    return {};
}

SyncFileItemPtr SyncRun::completedItem(const QString &path) const
{
    for (const SyncFileItemPtr &i : completed) {
        // Unlike item(), this also compares originalFile, so an item whose file no longer equals
        // the asked path can still be found by it.
        if (i->file == path || i->destination() == path || i->originalFile == path)
            return i;
    }
    return {};
}

QString SyncRun::describe() const
{
    QStringList lines;
    for (const SyncFileItemPtr &i : items) {
        QString line = QStringLiteral("%1 %2 dir=%3").arg(i->file, QString::fromLatin1(trelk_instruction_str(i->instruction))).arg(int(i->direction));
        if (!i->renameTarget.isEmpty())
            line += QStringLiteral(" -> ") + i->renameTarget;
        // The status is added only for items that completed; a line without one means the item was
        // handed over but never reported back.
        if (const SyncFileItemPtr done = completedItem(i->file))
            line += QStringLiteral(" status=%1 %2").arg(int(done->status)).arg(done->errorString);
        lines << line;
    }
    lines << errors;
    return lines.join(QLatin1Char('\n'));
}

SyncFileItemVector SyncRun::work() const
{
    SyncFileItemVector out;
    for (const SyncFileItemPtr &i : items) {
        const bool folderEtag = i->isDirectory() && i->instruction == TRELK_INSTRUCTION_UPDATE_METADATA;
        // An ignored item is dropped unless its status is BlacklistedError, since that one stands
        // for an earlier failure that is still open.
        const bool shownOnly = i->instruction == TRELK_INSTRUCTION_IGNORE && i->status != SyncFileItem::BlacklistedError;
        if (!folderEtag && !shownOnly)
            out << i;
    }
    return out;
}

bool SyncRun::idle() const
{
    for (const SyncFileItemPtr &i : items) {
        // Stricter than work(): a folder's metadata update is left out there but makes the run not
        // idle here. An empty list counts as idle, even if the run ended before the hand-over, so
        // check success or handedOver too.
        if (i->instruction != TRELK_INSTRUCTION_IGNORE || i->status == SyncFileItem::BlacklistedError)
            return false;
    }
    return true;
}

// The initialisers depend on the declaration order in the header: localPath needs dir, and journal
// needs localPath. The engine holds a pointer to the journal and is declared after it, so it is
// destroyed first; dir, declared first, removes the files last.
SyncFolder::SyncFolder(const AccountPtr &account, const QString &remoteFolder, const QString &journalName,
    const QString &localFolder)
    : localPath(dir.filePath(localFolder) + QLatin1Char('/'))
    , journal(journalName.isEmpty() ? dir.filePath(QStringLiteral("journal.db")) : localPath + journalName)
    , remote(remoteFolder)
{
    QDir().mkpath(localPath);
    engine = std::make_unique<SyncEngine>(account, localPath, QLatin1Char('/') + remoteFolder + QLatin1Char('/'), &journal);
}

bool SyncFolder::write(const QString &path, const QByteArray &data) const
{
    return writeFile(local(path), data);
}

SyncRun SyncFolder::run(bool propagate, const std::function<void(SyncFileItemVector &)> &beforePropagation)
{
    SyncRun out;
    // Owns the connections below. Their lambdas refer to locals of this call, so they must be cut
    // when it returns; otherwise a later run of the same engine would write into a dead result.
    QObject context;
    SyncEngine *e = engine.get();
    QObject::connect(e, &SyncEngine::aboutToPropagate, &context, [&](SyncFileItemVector &items) {
        out.handedOver = true;
        // Copies are taken because the propagator goes on to change the originals; out.items keeps
        // the state at the hand-over, out.completed shows the final one.
        for (const SyncFileItemPtr &item : qAsConst(items))
            out.items << SyncFileItemPtr::create(*item);
        // This comes after the copying, so a dry run still reports its items. It also comes before
        // the callback, which therefore sees an empty list when propagate is false.
        if (!propagate)
            items.clear();
        if (beforePropagation)
            beforePropagation(items);
    });
    QObject::connect(e, &SyncEngine::syncError, &context, [&](const QString &message, ErrorCategory) { out.errors << message; });
    QObject::connect(e, &SyncEngine::transmissionProgress, &context, [&](const ProgressInfo &progress) {
        // Repeated reports of one phase are merged, but a phase that returns is listed again: A,
        // A, B, A becomes A, B, A.
        if (out.phases.isEmpty() || out.phases.last() != progress.status())
            out.phases << progress.status();
    });
    QObject::connect(e, &SyncEngine::started, &context, [&] { ++out.started; });
    QObject::connect(e, &SyncEngine::trelkUnavailable, &context, [&] { ++out.unavailable; });
    QObject::connect(e, &SyncEngine::rootEtag, &context, [&](const QString &etag) { out.rootEtags << etag; });
    QObject::connect(e, &SyncEngine::itemCompleted, &context, [&](const SyncFileItemPtr &item) { out.completed << item; });
    QObject::connect(e, &SyncEngine::finished, &context, [&](bool success) {
        out.finished = true;
        out.success = success;
        ++out.finishedCount;
    });
    e->startSync();
    QElapsedTimer timer;
    timer.start();
    // A run that exceeds the limit is not aborted here: the result comes back with finished still
    // false and whatever was reported until then.
    while (!out.finished && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Let queued follow-ups arrive, to see that nothing comes twice.
    QCoreApplication::processEvents();
    return out;
}

// The items must already exist locally. A failing QVERIFY marks the test as failed and returns
// from this function alone, so the remaining records are not written and the caller carries on.
void SyncFolder::recordAsSynced(const SyncRun &run)
{
    for (const SyncFileItemPtr &item : run.items) {
        SyncJournalFileRecord rec = item->toSyncJournalFileRecordWithInode(local(item->file));
        if (item->type == ItemTypeFile) {
            trelk_file_stat_s st;
            QVERIFY(trelk_vio_local_stat(local(item->file).toUtf8().constData(), &st) == 0);
            // Time and size come from the file on disk, not from the item, so the record matches
            // what is really there.
            rec.modtime = st.modtime;
            rec.size = st.size;
            // As the client records every file it transferred: with the checksum of its content.
            if (rec.checksumHeader.isEmpty())
                rec.checksumHeader = makeChecksumHeader("SHA1", computeChecksum(local(item->file), "SHA1"));
        }
        QVERIFY(journal.setFileRecord(rec));
    }
    journal.setDataFingerprint("[empty]");
    journal.close();
}

Tree readTree(const QString &root)
{
    Tree tree;
    // absolutePath() drops a trailing slash, so exactly one is added. The prefix length used below
    // depends on it: with base "/t/sync/", the path "/t/sync/a/b" gets the key "a/b".
    const QString base = QDir(root).absolutePath() + QLatin1Char('/');
    // Hidden brings in dot files, System brings in broken links and special files, which would
    // otherwise go unnoticed in a comparison.
    QDirIterator it(base, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        TreeEntry entry;
        entry.modtime = info.lastModified().toSecsSinceEpoch();
        // The link test comes first because isDir() and isFile() look at the link's target.
        if (info.isSymLink() || !(info.isDir() || info.isFile())) {
            entry.kind = TreeEntry::Other;
        } else if (info.isDir()) {
            entry.kind = TreeEntry::Folder;
        } else {
            entry.content = readFile(path);
        }
        tree.insert(path.mid(base.size()), entry);
    }
    return tree;
}

QStringList treeDifferences(const Tree &local, const Tree &server)
{
    QStringList out;
    const auto show = [](const TreeEntry &e) {
        switch (e.kind) {
        case TreeEntry::Folder:
            return QStringLiteral("folder");
        case TreeEntry::Other:
            return QStringLiteral("other");
        case TreeEntry::File:
            break;
        }
        // Only the first 40 bytes are shown, so two files that differ further on print the same
        // text although they are reported as different.
        return QStringLiteral("\"%1\"").arg(QString::fromUtf8(e.content.left(40)));
    };
    for (auto it = local.begin(); it != local.end(); ++it) {
        const auto other = server.constFind(it.key());
        // Entries are compared by kind and content; a differing modification time alone is not
        // reported.
        if (other == server.constEnd())
            out << QStringLiteral("only local: %1 %2").arg(it.key(), show(*it));
        else if (*other != *it)
            out << QStringLiteral("differs: %1 local %2 server %3").arg(it.key(), show(*it), show(*other));
    }
    for (auto it = server.begin(); it != server.end(); ++it) {
        if (!local.contains(it.key()))
            out << QStringLiteral("only on the server: %1 %2").arg(it.key(), show(*it));
    }
    return out;
}

QStringList treeProblems(const SyncFolder &folder, const QString &serverRoot, const std::function<bool(const QString &)> &leaveOut)
{
    Tree local = readTree(folder.localPath);
    Tree server = readTree(serverRoot);
    for (Tree *tree : { &local, &server }) {
        for (auto it = tree->begin(); it != tree->end();) {
            // Each path is judged by itself. Leaving out "d" does not leave out "d/x"; the
            // predicate has to accept both.
            if (leaveOut && leaveOut(it.key()))
                it = tree->erase(it);
            else
                ++it;
        }
    }
    return treeDifferences(local, server);
}

namespace {

    bool listOneFolder(const AccountPtr &account, const QString &remoteFolder, const QString &relative,
        RemoteListing *listing)
    {
        // With remoteFolder "r", an empty relative path gives "/r" and "b/c" gives "/r/b/c".
        const QString path = QLatin1Char('/') + remoteFolder + (relative.isEmpty() ? QString() : QLatin1Char('/') + relative);
        // The job deletes itself once it has reported.
        auto *job = new DiscoverySingleDirectoryJob(account, path);
        bool ok = false;
        bool ended = false;
        QStringList folders;
        QObject context; // ends the connections when the wait gives up
        QObject::connect(job, &DiscoverySingleDirectoryJob::finishedWithResult, &context, [&, job] {
            ok = ended = true;
            for (const auto &entry : job->results) {
                RemoteEntry out;
                out.isDir = entry->type == ItemTypeDirectory;
                out.etag = entry->etag;
                out.fileId = entry->fileId;
                out.size = entry->size;
                const QString name = Utility::fromUtf8Exact(entry->path);
                // Results carry names relative to the listed folder, so the prefix is put back:
                // "c" found in "a/b" is stored as "a/b/c".
                const QString full = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
                listing->insert(full, out);
                if (out.isDir)
                    folders << full;
            }
        });
        // An error ends the wait but leaves ok false, just as a timeout does, so both make the
        // whole listing fail.
        QObject::connect(job, &DiscoverySingleDirectoryJob::finishedWithError, &context, [&] { ended = true; });
        job->start();
        QElapsedTimer timer;
        timer.start();
        while (!ended && timer.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (!ok)
            return false;
        // Subfolders are visited only after this folder's job has ended, so one request runs at a
        // time, and the first failure stops the descent.
        for (const QString &folder : qAsConst(folders)) {
            if (!listOneFolder(account, remoteFolder, folder, listing))
                return false;
        }
        return true;
    }

} // namespace

bool listRemote(const AccountPtr &account, const QString &remoteFolder, RemoteListing *listing)
{
    // Entries of an earlier call are discarded. After a failure the listing may hold the part read
    // so far, so use it only when true is returned.
    listing->clear();
    return listOneFolder(account, remoteFolder, QString(), listing);
}

QStringList journalMismatches(SyncFolder &folder, const RemoteListing &remote, bool folderEtags,
    const std::function<bool(const QString &)> &skip)
{
    QStringList out;
    QMap<QString, SyncJournalFileRecord> records;
    folder.journal.getAllFileRecords([&records](SyncJournalFileRecord &&rec) {
        records.insert(Utility::fromUtf8Exact(rec.path), std::move(rec));
    });
    const Tree local = readTree(folder.localPath);

    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        const QString &path = it.key();
        if (skip && skip(path))
            continue;
        const SyncJournalFileRecord &rec = *it;
        const auto l = local.constFind(path);
        const auto r = remote.constFind(path);
        // Both iterators are dereferenced further down, so a record lacking either side is
        // reported and done with here.
        if (l == local.constEnd() || r == remote.constEnd()) {
            out << QStringLiteral("record without both sides: %1 (local %2, server %3)")
                       .arg(path)
                       .arg(l != local.constEnd())
                       .arg(r != remote.constEnd());
            continue;
        }
        // Once the types disagree, the remaining comparisons would mean nothing, so they are
        // skipped.
        if (rec.isDirectory() != (l->kind == TreeEntry::Folder) || rec.isDirectory() != r->isDir) {
            out << QStringLiteral("type differs: %1").arg(path);
            continue;
        }
        if (rec.fileId != r->fileId)
            out << QStringLiteral("file id differs: %1 journal %2 server %3").arg(path, QString::fromUtf8(rec.fileId), QString::fromUtf8(r->fileId));
        // ETags of files are compared in every case, those of folders only on request.
        if (!rec.isDirectory() || folderEtags) {
            if (rec.etag != r->etag)
                out << QStringLiteral("ETag differs: %1 journal %2 server %3").arg(path, QString::fromUtf8(rec.etag), QString::fromUtf8(r->etag));
        }
        if (!rec.isDirectory()) {
            // The size has to agree on all three sides: journal, local content and server listing.
            if (rec.size != l->content.size() || rec.size != r->size)
                out << QStringLiteral("size differs: %1 journal %2 local %3 server %4").arg(path).arg(rec.size).arg(l->content.size()).arg(r->size);
            if (rec.modtime != l->modtime)
                out << QStringLiteral("time differs: %1 journal %2 local %3").arg(path).arg(rec.modtime).arg(l->modtime);
        }
    }
    for (auto it = remote.cbegin(); it != remote.cend(); ++it) {
        // Entries present only on the server are passed over here; treeDifferences() is what
        // reports those.
        if ((skip && skip(it.key())) || !local.contains(it.key()))
            continue;
        if (!records.contains(it.key()))
            out << QStringLiteral("no record: %1").arg(it.key());
    }
    return out;
}

int davRequest(const AccountPtr &account, const QByteArray &verb, const QString &path,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &body, QByteArray *replyBody)
{
    auto *job = new SimpleNetworkJob(account);
    int status = 0;
    bool ended = false;
    // Cuts the connection on return, so an answer arriving after the timeout cannot write to the
    // locals above.
    QObject context;
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, &context, [&](QNetworkReply *reply) {
        ended = true;
        // Without an HTTP answer, as after a refused connection, the attribute is invalid and
        // toInt() gives 0, the same value as for a timeout.
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (replyBody)
            *replyBody = reply->readAll();
    });
    QNetworkRequest request;
    for (auto it = headers.begin(); it != headers.end(); ++it)
        request.setRawHeader(it.key(), it.value());
    auto *buffer = new QBuffer;
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    job->startRequest(verb, Utility::concatUrlPath(account->davUrl(), path), request, buffer);
    QElapsedTimer timer;
    timer.start();
    while (!ended && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return status;
}

bool davMove(const AccountPtr &account, const QString &from, const QString &to)
{
    const QUrl destination = Utility::concatUrlPath(account->davUrl(), to);
    // WebDAV takes the target from the Destination header, sent here as a full, percent-encoded
    // URL. The server answers 201 when the target is new and 204 when an existing one was
    // replaced.
    const int status = davRequest(account, "MOVE", from, { { "Destination", destination.toEncoded() } });
    return status == 201 || status == 204;
}

bool setModtime(const QString &path, qint64 modtime)
{
    // utime() sets access and modification time together, so both get the same value, in whole
    // seconds.
    struct utimbuf times { time_t(modtime), time_t(modtime) };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

} // namespace Test
} // namespace KZM
