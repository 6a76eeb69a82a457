#include "foldersettler.h"

#include "discoveryphase.h"
#include "kestrumpropagator_p.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QLoggingCategory>

#include <utility>

namespace KZM {

Q_LOGGING_CATEGORY(lcFolderSettler, "corbelle.sync.propagator.settle", QtInfoMsg)

struct FolderSettler::Listing
{
    QString folder;
    QString etag; ///< the folder's own, as the server sent it
    QString etagConcatenation; ///< the folder's and its entries', as the server sent them
    QPointer<DiscoverySingleDirectoryJob> job;
};

namespace {

    int depthOf(const QString &folder)
    {
        return folder.isEmpty() ? 0 : folder.count(QLatin1Char('/')) + 1;
    }

    QByteArray childPath(const QString &folder, const QByteArray &name)
    {
        return folder.isEmpty() ? name : folder.toUtf8() + '/' + name;
    }

} // namespace

FolderSettler::FolderSettler(KestrumPropagator *propagator, const QSet<QString> &folders,
    const QHash<QString, KestrumPropagator::PermissionsToFill> &permissionsToFill, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _permissionsToFill(permissionsToFill)
{
    for (const QString &folder : folders)
        _levels[depthOf(folder)].append(folder);
}

FolderSettler::~FolderSettler() = default;

void FolderSettler::start()
{
    startNext();
}

void FolderSettler::abort()
{
    _aborted = true;
    // What an aborted listing still reports is not looked at.
    const auto running = std::exchange(_running, {});
    for (const QPointer<DiscoverySingleDirectoryJob> &job : running) {
        if (job)
            job->abort();
    }
    startNext();
}

// One level at a time: a folder's listing is compared with its subfolders' records, which the level below
// may just have brought up to date.
void FolderSettler::startNext()
{
    KestrumPropagator *prop = _propagator;
    const bool stopped = _aborted || !prop || prop->isAborting();
    while (!stopped) {
        if (_waiting.isEmpty()) {
            if (!_running.isEmpty() || _levels.empty())
                break;
            const auto deepest = std::prev(_levels.end());
            _waiting = deepest->second;
            _levels.erase(deepest);
        }
        if (_running.size() >= prop->hardMaximumActiveJob())
            return;
        listFolder(_waiting.takeFirst());
    }
    if (_running.isEmpty() && (stopped || _levels.empty()) && !_finished) {
        _finished = true;
        emit finished();
    }
}

void FolderSettler::listFolder(const QString &folder)
{
    KestrumPropagator *prop = _propagator;
    const auto fill = _permissionsToFill.constFind(folder);
    // Inside an end-to-end-encrypted folder only the uploads know the folder's name on the server.
    QString path = prop->_remoteFolder + (fill != _permissionsToFill.constEnd() ? fill->remoteFolder : folder);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    auto listing = std::make_shared<Listing>();
    listing->folder = folder;
    auto *job = new DiscoverySingleDirectoryJob(prop->account(), path, this);
    listing->job = job;
    connect(job, &DiscoverySingleDirectoryJob::etag, this, [listing](const QString &etag) { listing->etag = etag; });
    connect(job, &DiscoverySingleDirectoryJob::etagConcatenation, this,
        [listing](const QString &etags) { listing->etagConcatenation = etags; });
    connect(job, &DiscoverySingleDirectoryJob::finishedWithResult, this, [this, listing] { listed(listing, true); });
    connect(job, &DiscoverySingleDirectoryJob::finishedWithError, this, [this, listing] { listed(listing, false); });
    _running.append(job);
    job->start();
}

void FolderSettler::listed(const std::shared_ptr<Listing> &listing, bool ok)
{
    _running.removeAll(listing->job);
    KestrumPropagator *prop = _propagator;
    if (ok && listing->job && prop && !prop->isAborting() && !_aborted) {
        const Entries entries = std::move(listing->job->results);
        fillUploadPermissions(listing->folder, entries);
        bool holdsLeftOut = false;
        if (showsJournal(listing->folder, entries, &holdsLeftOut))
            settle(*listing, entries, holdsLeftOut);
        else
            qCInfo(lcFolderSettler) << "The server holds more or other than the journal in" << listing->folder
                                    << "; it is listed again next time";
    }
    startNext();
}

void FolderSettler::fillUploadPermissions(const QString &folder, const Entries &entries)
{
    const auto fill = _permissionsToFill.constFind(folder);
    if (fill == _permissionsToFill.constEnd())
        return;
    SyncJournalDb *journal = _propagator->_journal;
    for (const auto &entry : entries) {
        const SyncFileItemPtr item = fill->uploads.value(Utility::fromUtf8Exact(entry->path));
        // Changed again since the upload: the next run lists it anyway.
        if (!item || entry->remotePerm.isNull() || entry->etag != item->etag)
            continue;
        item->remotePermissions = entry->remotePerm;
        SyncJournalFileRecord record;
        if (journal->getFileRecord(journalPath(*item), &record) && record.isValid() && record.etag == item->etag) {
            record.remotePerm = item->remotePermissions;
            journal->setFileRecord(record);
        }
    }
}

// Every entry has a record of its type, ETag and file id (a file also of its permissions), and every record in
// the folder has its entry. What discovery leaves out on purpose counts as matching, listed or recorded or not.
bool FolderSettler::showsJournal(const QString &folder, const Entries &entries, bool *holdsLeftOut)
{
    const auto &leftOut = _propagator->_leftOutOnPurpose;
    const QByteArray folderPath = folder.toUtf8();
    QHash<QByteArray, SyncJournalFileRecord> records;
    const bool read = _propagator->_journal->getFileRecordsInFolder(folderPath, [&](SyncJournalFileRecord &&record) {
        if (!leftOut || !leftOut(record.path, record.type == ItemTypeDirectory))
            records.insert(record.path.mid(record.path.lastIndexOf('/') + 1), std::move(record));
    });
    if (!read)
        return false;
    for (const auto &entry : entries) {
        const bool folderEntry = entry->type == ItemTypeDirectory;
        if (leftOut && leftOut(childPath(folder, entry->path), folderEntry)) {
            *holdsLeftOut = true;
            continue;
        }
        const SyncJournalFileRecord record = records.take(entry->path);
        if (!record.isValid() || (record.type == ItemTypeDirectory) != folderEntry || entry->etag.isEmpty()
            || record.etag != entry->etag || (!record.fileId.isEmpty() && record.fileId != entry->fileId)
            || (!folderEntry && record.remotePerm != entry->remotePerm)) {
            return false;
        }
    }
    return records.isEmpty();
}

void FolderSettler::settle(const Listing &listing, const Entries &entries, bool holdsLeftOut)
{
    KestrumPropagator *prop = _propagator;
    SyncJournalDb *journal = prop->_journal;
    // New subfolders were recorded without the permissions the folder creation does not tell.
    for (const auto &entry : entries) {
        if (entry->type != ItemTypeDirectory || entry->remotePerm.isNull())
            continue;
        SyncJournalFileRecord record;
        if (journal->getFileRecord(childPath(listing.folder, entry->path), &record) && record.isValid()
            && record.remotePerm != entry->remotePerm) {
            record.remotePerm = entry->remotePerm;
            journal->setFileRecord(record);
        }
    }
    if (listing.folder.isEmpty()) {
        prop->_settledRootEtag = listing.etag;
        prop->_settledRootEtagConcatenation = listing.etagConcatenation;
        return;
    }
    SyncJournalFileRecord record;
    if (!journal->getFileRecord(listing.folder, &record) || !record.isValid() || record.type != ItemTypeDirectory)
        return;
    record.etag = Utility::normalizeEtag(listing.etag.toUtf8());
    // A folder the server holds more in than this client syncs is never removed on the server.
    record.serverHasIgnoredFiles = holdsLeftOut;
    if (!journal->setFileRecord(record))
        qCWarning(lcFolderSettler) << "Could not store the new ETag of" << listing.folder;
}

} // namespace KZM
