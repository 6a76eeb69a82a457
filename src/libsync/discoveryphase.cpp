/*
 * Gives the sync core's discovery run its server listings, bridging a worker thread that blocks
 * and a main thread that does the networking. DiscoveryJob runs trelk_update() and serves its
 * callbacks; when one needs the server, askMainThread() emits a signal and sleeps on the shared
 * DiscoveryRequestChannel. DiscoveryMainThread receives the signal, starts a
 * DiscoverySingleDirectoryJob or a size query, fills in the worker's waiting record and wakes it.
 * setupHooks() has to run before the worker starts, because it makes the connections that these
 * requests travel through.
 */
#include "discoveryphase.h"

#include "checksums.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "foldermetadata.h"
#include "networkjobs.h"
#include "propagateuploadencrypted.h"
#include "utility.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUrl>

#include <algorithm>
#include <cerrno>

namespace KZM {

Q_LOGGING_CATEGORY(lcDiscovery, "corbelle.sync.discovery", QtInfoMsg)

namespace {

    const char notXmlMessage[] = "Server error: PROPFIND reply is not XML formatted!";

    // @p list is sorted and each entry ends in "/"; true when @p path is one of them or lies below one.
    bool findPathInList(const QStringList &list, const QString &path)
    {
        // A lone "/" covers the whole tree. It needs its own test because the paths looked up
        // carry no leading slash, so the prefix comparison below would not match it.
        if (list.size() == 1 && list.first() == QLatin1String("/"))
            return true;

        // The added slash keeps sibling names apart. With "b/c/" in the list, "b/c/d" is looked up
        // as "b/c/d/" and matches by prefix, while "b/cd" becomes "b/cd/" and does not.
        const QString pathSlash = path + QLatin1Char('/');
        const auto it = std::lower_bound(list.begin(), list.end(), pathSlash);
        if (it != list.end() && *it == pathSlash)
            return true;
        if (it == list.begin())
            return false;
        return pathSlash.startsWith(*(it - 1));
    }

    void registerDiscoveryTypes()
    {
        // Queued signals can only carry argument types known to the meta-type system. Registering
        // the same type again does no harm, so each constructor that relies on it simply calls
        // this function.
        qRegisterMetaType<DiscoveryDirectoryResult *>("KZM::DiscoveryDirectoryResult*");
        qRegisterMetaType<qint64 *>("qint64*");
        qRegisterMetaType<RemotePermissions>("KZM::RemotePermissions");
    }

} // namespace

// ---- errno mapping and entry conversion -------------------------------------------------------------------

int get_errno_from_http_errcode(int httpCode, const QString &httpReason)
{
    // Several statuses share one errno, so the original status cannot be recovered from the
    // result. Codes not listed, such as 500, end up as EIO.
    switch (httpCode) {
    case 301:
    case 303:
    case 404:
    case 410:
        return ENOENT;
    case 400:
    case 409:
    case 411:
    case 412:
    case 414:
    case 415:
    case 424:
    case 501:
        return EINVAL;
    case 401:
    case 402:
    case 405:
    case 407:
        return EPERM;
    case 403:
        return TRELK_ERRNO_FORBIDDEN;
    case 408:
    case 504:
        return EAGAIN;
    case 413:
        return EFBIG;
    case 423:
        return EACCES;
    case 503:
        // The reason phrase is compared whole and case-sensitively; any other wording of a 503 is
        // treated as the service being unavailable.
        if (httpReason == QLatin1String("Storage not available")
            || httpReason == QLatin1String("Storage is temporarily not available")) {
            return TRELK_ERRNO_STORAGE_UNAVAILABLE;
        }
        return TRELK_ERRNO_SERVICE_UNAVAILABLE;
    case 507:
        return ENOSPC;
    default:
        return EIO;
    }
}

std::unique_ptr<trelk_file_stat_s> propertyMapToFileStat(const QString &name, const QMap<QString, QString> &map)
{
    auto entry = std::make_unique<trelk_file_stat_s>();
    entry->path = name.toUtf8();
    // -1 means that no length was given. DiscoverySingleDirectoryJob tests for it to detect an
    // incomplete entry, so it must stay distinct from the 0 of an empty file.
    entry->size = -1;

    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString &property = it.key();
        const QString &value = it.value();
        if (property == QLatin1String("resourcetype")) {
            entry->type = value.contains(QLatin1String("collection")) ? ItemTypeDirectory : ItemTypeFile;
        } else if (property == QLatin1String("getlastmodified")) {
            entry->modtime = kz_httpdate_parse(value.toUtf8().constData());
        } else if (property == QLatin1String("getcontentlength")) {
            bool ok = false;
            const qint64 size = value.toLongLong(&ok, 10);
            // A length that is present but unreadable or negative becomes 0, so "abc" does not
            // count as a missing property.
            entry->size = ok && size >= 0 ? size : 0;
        } else if (property == QLatin1String("getetag")) {
            entry->etag = Utility::normalizeEtag(value.toUtf8());
        } else if (property == QLatin1String("id")) {
            entry->fileId = value.toUtf8();
        } else if (property == QLatin1String("downloadURL")) {
            entry->directDownloadUrl = value.toUtf8();
        } else if (property == QLatin1String("dDC")) {
            entry->directDownloadCookies = value.toUtf8();
        } else if (property == QLatin1String("permissions")) {
            entry->remotePerm = RemotePermissions::fromServerString(value);
        } else if (property == QLatin1String("checksums")) {
            entry->checksumHeader = findBestChecksum(value.toUtf8());
        } else if (property == QLatin1String("share-types") && !value.isEmpty()) {
            // "permissions" sorts before "share-types", so the permissions are in by now.
            if (!entry->remotePerm.isNull())
                entry->remotePerm.setPermission(RemotePermissions::IsShared);
            else
                qCWarning(lcDiscovery) << "Server returned a share type, but no permissions?";
        } else if (property == QLatin1String("getowner")) {
            entry->owner = value.toUtf8();
        }
    }

    // Done after the loop because the map is walked in key order: "getcontentlength" comes before
    // "resourcetype", so the type is not yet known when the length is read. It also gives folders
    // without a length a valid size, which the completeness check needs.
    if (entry->type == ItemTypeDirectory)
        entry->size = 0;
    return entry;
}

// ---- one directory listing --------------------------------------------------------------------------------

DiscoverySingleDirectoryJob::DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path, QObject *parent)
    : QObject(parent)
    , path(path)
    , account(account)
{
    registerDiscoveryTypes();
}

void DiscoverySingleDirectoryJob::start()
{
    auto *lsColJob = new LsColJob(account, path, this);

    const QByteArray kz(kzNamespaceUri);
    QList<QByteArray> props {
        "resourcetype",
        "getlastmodified",
        "getcontentlength",
        "getetag",
        kz + ":id",
        kz + ":downloadURL",
        kz + ":dDC",
        kz + ":permissions",
        kz + ":checksums",
    };
    // The fingerprint is requested for the root only; DiscoveryMainThread takes it from the first
    // listing that succeeds.
    if (isRoot)
        props << kz + ":data-fingerprint";
    if (account->serverVersionInt() >= Account::makeServerVersion(10, 0, 0))
        props << kz + ":share-types";
    // An encrypted folder names its subfolders in its metadata only.
    if (account->capabilities().clientSideEncryptionAvaliable())
        props << QByteArray(cbNamespaceUri) + ":is-encrypted";
    lsColJob->setProperties(props);

    connect(lsColJob, &LsColJob::directoryListingIterated, this, &DiscoverySingleDirectoryJob::directoryListingIteratedSlot);
    connect(lsColJob, &LsColJob::directoryListingUndecodable, this, &DiscoverySingleDirectoryJob::directoryListingUndecodableSlot);
    connect(lsColJob, &LsColJob::finishedWithError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot);
    connect(lsColJob, &LsColJob::finishedWithoutError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot);
    lsColJob->start();
    listingJob = lsColJob;
}

void DiscoverySingleDirectoryJob::abort()
{
    // Before the listing has a reply there is nothing to cancel, and the call has no effect.
    if (listingJob && listingJob->reply())
        listingJob->reply()->abort();
}

// Runs once per listed entry and relies on their order: the first one must be the listed folder
// itself, whose properties set the state used for its children. Later ones become records in
// results. Problems are only noted in errorText, and lsJobFinishedWithoutErrorSlot() turns them
// into a failure once the listing has ended.
void DiscoverySingleDirectoryJob::directoryListingIteratedSlot(const QString &file, const QMap<QString, QString> &map)
{
    // The parser has checked that every entry is the listed directory or lies directly inside it.
    QString listedPath;
    if (listingJob && listingJob->reply())
        listedPath = listingJob->reply()->request().url().path(QUrl::FullyDecoded);
    // Reduces the path to a bare name. For the listed path "/files/Docs", the entry
    // "/files/Docs/a/" leaves "/a/" and then "a", while the folder's own entry leaves an empty
    // name.
    QString name = file.mid(listedPath.size());
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    while (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);

    if (!firstEntrySeen && !name.isEmpty()) {
        // Without the directory's own entry first, an entry would be taken for the directory and dropped:
        // the core would think the server had removed it.
        qCWarning(lcDiscovery) << "The listing of" << path << "does not start with the folder itself but with" << name;
        errorText = tr("The server file discovery reply is missing data.");
        // Marks the folder's entry as seen, so the code below stores this entry as a child instead
        // of reading it as the folder.
        firstEntrySeen = true;
    }

    if (!firstEntrySeen) {
        // The listed directory itself.
        firstEntrySeen = true;
        if (map.contains(QStringLiteral("permissions"))) {
            const RemotePermissions perms = RemotePermissions::fromServerString(map.value(QStringLiteral("permissions")));
            emit firstDirectoryPermissions(perms);
            // Kept for the children that follow: inside mounted storage their own mounted flag is
            // rewritten below.
            insideExternalStorage = perms.hasPermission(RemotePermissions::IsMounted);
        }
        // A missing property reads as 0, so a server that does not send it leaves the folder
        // unencrypted here.
        folderEncrypted = map.value(QStringLiteral("is-encrypted")).toInt() != 0;
        folderId = map.value(QStringLiteral("id")).toUtf8();
        if (map.contains(QStringLiteral("data-fingerprint"))) {
            dataFingerprint = map.value(QStringLiteral("data-fingerprint")).toUtf8();
            // Tells a fingerprint that was sent but empty from one that was not sent at all, which
            // leaves the member empty.
            if (dataFingerprint.isEmpty())
                dataFingerprint = "[empty]";
        }
    } else {
        auto entry = propertyMapToFileStat(name, map);
        // An empty file passes, because only -1 counts as a missing size. An incomplete entry is
        // still stored, but the error text set here makes the whole listing fail, so a partial
        // record does not reach the core as a valid one.
        const bool complete = entry->type != ItemTypeSkip && entry->size != -1 && !entry->remotePerm.isNull()
            && !entry->etag.isEmpty() && !entry->fileId.isEmpty();
        if (!complete) {
            errorText = tr("The server file discovery reply is missing data.");
            qCWarning(lcDiscovery) << "Missing properties:" << name << entry->type << entry->size << entry->modtime
                                   << entry->remotePerm.toString() << entry->etag << entry->fileId;
        }
        if (insideExternalStorage && entry->remotePerm.hasPermission(RemotePermissions::IsMounted)) {
            // Only the mount point itself is mounted; everything below it is inside mounted storage.
            entry->remotePerm.unsetPermission(RemotePermissions::IsMounted);
            entry->remotePerm.unsetPermission(RemotePermissions::IsMountedSub);
            entry->remotePerm.setPermission(RemotePermissions::IsMountedSub);
        }
        results.push_back(std::move(entry));
    }

    const auto etagIt = map.constFind(QStringLiteral("getetag"));
    if (etagIt != map.constEnd()) {
        // Taken from the folder and its children alike, in listing order, and without the
        // normalisation that propertyMapToFileStat() applies. firstEtag keeps the first non-empty
        // value, which is the folder's own if it has one.
        concatenatedEtags += etagIt.value();
        if (firstEtag.isEmpty())
            firstEtag = etagIt.value();
    }
}

void DiscoverySingleDirectoryJob::directoryListingUndecodableSlot(const QByteArray &href, bool isCollection)
{
    // Byte for byte, so that two such names stay two entries; the sync core leaves them out and names them.
    QByteArray listedPath;
    if (listingJob && listingJob->reply())
        listedPath = listingJob->reply()->request().url().path(QUrl::FullyDecoded).toUtf8();
    QByteArray name = href.mid(listedPath.size());
    while (name.startsWith('/'))
        name.remove(0, 1);
    // Only path and type are filled in, and the entry skips the completeness check that decodable
    // entries go through, so one such name does not fail the listing.
    auto entry = std::make_unique<trelk_file_stat_s>();
    entry->path = name;
    entry->type = isCollection ? ItemTypeDirectory : ItemTypeFile;
    results.push_back(std::move(entry));
}

// Picks how the listing ends: an error if no entry came or one was faulty, a detour through the
// folder's metadata if names have to be resolved, or the plain result. In the metadata cases the
// object must outlive this call, so those branches return before the deleteLater() at the end.
void DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot()
{
    if (!firstEntrySeen) {
        emit finishedWithError(TRELK_ERRNO_WRONG_CONTENT, QString::fromLatin1(notXmlMessage));
    } else if (!errorText.isEmpty()) {
        emit finishedWithError(TRELK_ERRNO_WRONG_CONTENT, errorText);
    } else {
        const bool hasFolders = std::any_of(results.cbegin(), results.cend(),
            [](const std::unique_ptr<trelk_file_stat_s> &e) { return e->type == ItemTypeDirectory; });
        if (folderEncrypted && !hasFolders && !results.empty() && EncryptedFolder::isUsableFileId(folderId)) {
            // Its files are listed under random names too. The journal knows their plain names, but a file's
            // new content comes under a new name, which only the metadata gives; without it they keep the
            // names the journal knows.
            auto job = new GetMetadataApiJob(account, folderId);
            connect(job, &GetMetadataApiJob::jsonReceived, this, &DiscoverySingleDirectoryJob::nameFolders);
            // Not an error for the listing: with no subfolders involved, the entries can go out
            // under their names on the server.
            connect(job, &GetMetadataApiJob::error, this, [this, job](const QByteArray &, int) {
                qCWarning(lcDiscovery) << "The files of the encrypted folder" << path << "are not named:" << job->errorString();
                finishWithResult();
            });
            job->start();
            return;
        }
        if (folderEncrypted && hasFolders) {
            // Its subfolders are listed under random names: their plain names come from its metadata.
            if (!EncryptedFolder::isUsableFileId(folderId)) {
                // Without an id there is no metadata to ask for, so the folder takes the same exit
                // as one whose metadata fetch fails.
                failToNameFolders(tr("the server listed no usable id for it"));
                return;
            }
            auto job = new GetMetadataApiJob(account, folderId);
            connect(job, &GetMetadataApiJob::jsonReceived, this, &DiscoverySingleDirectoryJob::nameFolders);
            connect(job, &GetMetadataApiJob::error, this, [this, job](const QByteArray &, int) {
                failToNameFolders(tr("its metadata could not be fetched: %1").arg(job->errorString()));
            });
            job->start();
            return;
        }
        finishWithResult();
        return;
    }
    // Reached only after one of the two errors above; the other paths schedule the deletion when
    // they finish.
    deleteLater();
}

void DiscoverySingleDirectoryJob::finishWithResult()
{
    // The etags go out before finishedWithResult(), because the receiver of that signal takes the
    // entries and may wake the worker. Deletion is deferred, so receivers can still read this
    // job's members.
    emit etag(firstEtag);
    emit etagConcatenation(concatenatedEtags);
    emit finishedWithResult();
    deleteLater();
}

// Serves both metadata requests of lsJobFinishedWithoutErrorSlot(). It builds a table from server
// names to plain names and applies it to the stored entries before reporting the result.
void DiscoverySingleDirectoryJob::nameFolders(const QJsonDocument &json, int statusCode)
{
    const FolderMetadata metadata(account, json.toJson(QJsonDocument::Compact), statusCode);
    // Unreadable metadata matters only when there are subfolders. A folder holding nothing but
    // files is still delivered with the names listed; otherwise the folder is reported as failed.
    if (!account->e2e()->hasPrivateKey() || metadata.metadataKeys().isEmpty()) {
        const bool hasFolders = std::any_of(results.cbegin(), results.cend(),
            [](const std::unique_ptr<trelk_file_stat_s> &e) { return e->type == ItemTypeDirectory; });
        if (!hasFolders) {
            finishWithResult();
            return;
        }
        failToNameFolders(tr("its metadata cannot be read with this account's keys"));
        return;
    }
    QHash<QString, QString> plainNames;
    for (const EncryptedFile &file : metadata.files()) {
        // Both names must pass the check. A rejected pair is not put in the table, so its entry is
        // handled as if the metadata did not mention it.
        if (EncryptedFolder::isSafeName(file.encryptedFilename) && EncryptedFolder::isSafeName(file.filename))
            plainNames.insert(file.encryptedFilename, file.filename);
    }
    // A subfolder without an entry keeps the name it is listed under; the tree finds it by the name on the
    // server, which the entry carries along. A file keeps its name on the server: the tree names it by the
    // journal, or by its entry where the journal knows it under another name.
    for (const std::unique_ptr<trelk_file_stat_s> &entry : results) {
        // With "3f9a" mapped to "Trip", a folder gets the path "Trip" and keeps "3f9a" in
        // encryptedName, while a file keeps the path "3f9a" and gets "Trip" as metadataName.
        const QString plain = plainNames.value(QString::fromUtf8(entry->path));
        if (plain.isEmpty())
            continue;
        if (entry->type != ItemTypeDirectory) {
            entry->metadataName = plain.toUtf8();
            continue;
        }
        // The server name has to be saved before the next line overwrites it.
        entry->encryptedName = entry->path;
        entry->path = plain.toUtf8();
    }
    finishWithResult();
}

void DiscoverySingleDirectoryJob::failToNameFolders(const QString &why)
{
    qCWarning(lcDiscovery) << "The folders in the encrypted folder" << path << "cannot be named:" << why;
    // Left out as a whole, with what it holds: under their names on the server its folders would be new ones.
    leftOutText = tr("The encrypted folder %1 is left out: the names of its folders could not be read, %2")
                      .arg(path, why);
    // leftOutText must be set by now: DiscoveryMainThread reads it from this job while handling
    // the signal and files it under the folder's path.
    emit finishedWithError(TRELK_ERRNO_FORBIDDEN, leftOutText);
    deleteLater();
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot(QNetworkReply *reply)
{
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    // Reads as 0 when no HTTP status arrived, for example after a failed connection.
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString httpReason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    // The job's text: it explains a reply it stopped itself (too large, timed out), and names a proxy that
    // refused us where Qt only says that one asks for a login.
    const QString msg = listingJob ? listingJob->errorString() : networkReplyErrorString(*reply);
    qCWarning(lcDiscovery) << "LSCOL job error" << msg << httpCode << reply->error();

    // The first matching case below wins. A 404 becomes ENOENT, a 200 without a network error
    // becomes wrong content, and a 207 with a malformed body does too. A network error without any
    // status keeps EIO and the job's own message.
    int errnoCode = EIO;
    QString message = msg;
    // For the root there is nothing smaller to leave out, so it keeps EIO and the general message,
    // and leftOutText stays empty.
    if (listingJob && listingJob->listingTooLarge()) {
        // Too large for memory: below the root only this folder is left out, and the rest of the run goes on.
        if (!isRoot) {
            leftOutText = tr("The folder %1 is left out: it lists more entries than fit in the memory one folder's "
                             "listing may take (%2). It is listed again once it changes on the server.")
                              .arg(path, Utility::octetsToString(LsColXMLParser::maxListingMemory));
            errnoCode = TRELK_ERRNO_FORBIDDEN;
            message = leftOutText;
        }
    } else if (reply->error() == QNetworkReply::NoError && httpCode / 100 == 2 && httpCode != 207) {
        // A plain answer, for instance from another host that a redirect led to.
        message = tr("The server's answer is not a folder listing");
        errnoCode = TRELK_ERRNO_WRONG_CONTENT;
    } else if (httpCode != 0 && httpCode != 207) {
        errnoCode = get_errno_from_http_errcode(httpCode, httpReason);
    } else if ((listingJob && listingJob->replyMalformed())
        || (reply->error() == QNetworkReply::NoError && !contentType.contains(QLatin1String("application/xml; charset=utf-8")))) {
        // The request went through, but what came back is no listing we can use.
        const QString encoded = encodedBodyText(*reply);
        // A path outside the folder gets its own message; otherwise the text found in the reply
        // body is preferred, with the general message as a fallback.
        message = listingJob && listingJob->hrefOutsideListing()
            ? tr("Server error: PROPFIND reply names a path outside the listed folder")
            : (encoded.isEmpty() ? QString::fromLatin1(notXmlMessage) : encoded);
        errnoCode = TRELK_ERRNO_WRONG_CONTENT;
    }
    emit finishedWithError(errnoCode, message);
    deleteLater();
}

// ---- the hand-over between the threads --------------------------------------------------------------------

void DiscoveryRequestChannel::answer()
{
    // The worker holds this mutex from posting its request until it waits, so the wake-up cannot
    // be lost. The caller must have written its result beforehand, since the worker reads it as
    // soon as it wakes.
    QMutexLocker locker(&requestMutex);
    pending = false;
    requestDone.wakeAll();
}

void DiscoveryRequestChannel::abort()
{
    QMutexLocker locker(&requestMutex);
    // pending is left as it is, which is how a waiting askMainThread() tells an abort from an
    // answer. The flag stays set, so later requests return at once without being posted.
    aborted = true;
    requestDone.wakeAll();
}

// ---- worker side ------------------------------------------------------------------------------------------

DiscoveryJob::DiscoveryJob(trelk_s *context, QObject *parent)
    : QObject(parent)
    , context(context)
    , channel(std::make_shared<DiscoveryRequestChannel>())
{
    registerDiscoveryTypes();
}

// Runs post, which emits the request signal, then blocks until answer() or abort() is called on
// the channel. Returns true if an answer came and false after an abort. The signal must be
// connected as queued: a slot run directly from here could call answer(), which would lock the
// mutex already held and never return.
template <typename Post>
bool DiscoveryJob::askMainThread(Post post)
{
    QMutexLocker locker(&channel->requestMutex);
    if (channel->aborted)
        return false;
    channel->pending = true;
    post();
    // Holding the mutex until the wait releases it: the answer cannot slip in before we wait.
    while (channel->pending && !channel->aborted)
        channel->requestDone.wait(&channel->requestMutex);
    // Judged by pending and not by aborted, so an answer that came just before an abort still
    // counts.
    const bool answered = !channel->pending;
    channel->pending = false;
    return answered;
}

void DiscoveryJob::start()
{
    // findPathInList() uses a binary search, which needs both lists sorted.
    std::sort(blackList.begin(), blackList.end());
    std::sort(whiteList.begin(), whiteList.end());

    trelk_s::Hooks &hooks = context->hooks;
    hooks.directoryReported = update_job_update_callback;
    hooks.directoryReportedData = this;
    hooks.isBlackListed = isInSelectiveSyncBlackListCallback;
    hooks.checkNewFolder = checkSelectiveSyncNewFolderCallback;
    hooks.selectiveSyncData = this;
    hooks.openRemoteDir = remote_vio_opendir_hook;
    hooks.readRemoteDir = remote_vio_readdir_hook;
    hooks.closeRemoteDir = remote_vio_closedir_hook;
    hooks.remoteDirData = this;

    // An invalid timer lets the first folder be reported without waiting out the interval.
    progressThrottle.invalidate();
    // Blocks for the whole discovery run; the hooks set above are called from inside it.
    const int ret = trelk_update(context);

    hooks.directoryReported = nullptr;
    hooks.directoryReportedData = nullptr;
    hooks.isBlackListed = nullptr;
    hooks.checkNewFolder = nullptr;
    hooks.selectiveSyncData = nullptr;

    emit finished(ret);
    deleteLater();
}

bool DiscoveryJob::isInSelectiveSyncBlackList(const QByteArray &path) const
{
    if (blackList.isEmpty())
        return false;
    // The path under its present name is tried first; the lookup by old name below is needed only
    // when this fails and renames are known.
    if (findPathInList(blackList, Utility::fromUtf8Exact(path)))
        return true;

    // A folder moved on the server keeps its place on the list under its old name.
    if (trelk_rename_count(context) != 0) {
        // If "Old" is on the list and was renamed to "New", the path "New/x" is looked up again as
        // "Old/x".
        const QByteArray adjusted = trelk_rename_adjust_parent_path_source(context, path);
        if (adjusted != path)
            return findPathInList(blackList, Utility::fromUtf8Exact(adjusted));
    }
    return false;
}

// Decides about a folder that is new on the server, returning true only when its size reaches the
// limit. The order matters: mounted folders are announced before the white list is consulted, and
// the size, which costs a request to the server, comes last.
bool DiscoveryJob::checkSelectiveSyncNewFolder(const QString &path, RemotePermissions perms, const QByteArray &owner)
{
    if (perms.hasPermission(RemotePermissions::IsMounted)) {
        emit newExternalFolder(path);
        return false;
    }

    if (findPathInList(whiteList, path))
        return false;

    // Only top-level folders qualify: "Common" splits into one part, "a/Common" into two.
    if (perms.hasPermission(RemotePermissions::IsShared) && owner == "admin"
        && path.split(QLatin1Char('/'), Qt::KeepEmptyParts).size() == 1) {
        emit newSystemShareFolder(path);
        return false;
    }

    // A negative limit switches the size check off, so no request is made.
    const qint64 limit = options.newBigFolderSizeLimit;
    if (limit < 0)
        return false;

    // Stays -1 if the query fails or is aborted. As the limit is at least 0 here, an unknown size
    // counts as below it, which is why the return value of askMainThread() is not needed.
    qint64 size = -1;
    askMainThread([&] { emit doGetSizeSignal(path, &size); });

    if (size >= limit) {
        emit newBigFolder(path, false);
        return true;
    }

    // Small enough: its subfolders need not be asked about again in this run.
    QString pathSlash = path;
    if (!pathSlash.endsWith(QLatin1Char('/')))
        pathSlash += QLatin1Char('/');
    // Inserted at its sorted position to keep the binary search valid: "b/" goes between "a/" and
    // "c/".
    whiteList.insert(std::upper_bound(whiteList.begin(), whiteList.end(), pathSlash), pathSlash);
    return false;
}

bool DiscoveryJob::isInSelectiveSyncBlackListCallback(void *data, const QByteArray &path)
{
    return static_cast<DiscoveryJob *>(data)->isInSelectiveSyncBlackList(path);
}

bool DiscoveryJob::checkSelectiveSyncNewFolderCallback(
    void *data, const QByteArray &path, RemotePermissions perms, const QByteArray &owner)
{
    return static_cast<DiscoveryJob *>(data)->checkSelectiveSyncNewFolder(Utility::fromUtf8Exact(path), perms, owner);
}

// Called by the core on the worker thread and by doOpendirSlot() on the main thread. The two share
// the job's timer without a lock, which works because the worker is blocked while the main thread
// is in here.
void DiscoveryJob::update_job_update_callback(bool local, const char *dirUrl, void *data)
{
    auto *job = static_cast<DiscoveryJob *>(data);
    if (!job)
        return;
    // At most one report per 200 ms; folders that come up sooner are skipped, not queued.
    if (job->progressThrottle.isValid() && job->progressThrottle.elapsed() < 200)
        return;
    job->progressThrottle.start();

    const QString url = QString::fromUtf8(dirUrl);
    const int slash = url.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        emit job->folderDiscovered(local, QUrl::fromPercentEncoding(url.mid(slash + 1).toUtf8()));
}

// Opens a remote folder by having the main thread list it. On success the record is returned as
// the handle and belongs to the core until remote_vio_closedir_hook() deletes it. On failure it is
// deleted here, and the caller gets nullptr, with errno and the context's error string set.
void *DiscoveryJob::remote_vio_opendir_hook(const char *url, void *data)
{
    auto *job = static_cast<DiscoveryJob *>(data);
    if (!job)
        return nullptr;

    qCDebug(lcDiscovery) << job << url << "Calling into main thread...";
    auto *result = new DiscoveryDirectoryResult;
    // Starts out as a failure, so only a main-thread reply that sets the code to 0 can make the
    // open succeed.
    result->code = EIO;
    const bool answered = job->askMainThread([&] { emit job->doOpendirSignal(Utility::fromUtf8Exact(QByteArray(url)), result); });
    if (!answered) {
        result->code = EIO;
        result->message = DiscoveryMainThread::tr("Aborted by the user");
    }
    qCDebug(lcDiscovery) << "...Returned from main thread";

    if (result->code != 0) {
        qCDebug(lcDiscovery) << result->code << "when opening" << url << "msg=" << result->message;
        // Copied because the record is deleted before errno is set; errno comes last since the
        // calls in between may change it.
        const int code = result->code;
        job->context->errorString = result->message.toUtf8();
        delete result;
        errno = code;
        return nullptr;
    }
    return result;
}

// Hands out the entries one at a time and passes ownership of each to the caller. A nullptr marks
// the end of the listing, as well as a missing handle.
trelk_file_stat_s *DiscoveryJob::remote_vio_readdir_hook(void *handle, void *)
{
    auto *result = static_cast<DiscoveryDirectoryResult *>(handle);
    if (!result || result->entries.empty())
        return nullptr;
    trelk_file_stat_s *entry = result->entries.front().release();
    result->entries.pop_front();
    return entry;
}

void DiscoveryJob::remote_vio_closedir_hook(void *handle, void *data)
{
    auto *result = static_cast<DiscoveryDirectoryResult *>(handle);
    if (!result)
        return;
    qCDebug(lcDiscovery) << data << "closedir" << result->path;
    // Entries that were not read out are freed along with the record.
    delete result;
}

// ---- main-thread side -------------------------------------------------------------------------------------

DiscoveryMainThread::DiscoveryMainThread(AccountPtr account, QObject *parent)
    : QObject(parent)
    , account(std::move(account))
{
    registerDiscoveryTypes();
}

void DiscoveryMainThread::setupHooks(DiscoveryJob *job, const QString &remotePath)
{
    discoveryJob = job;
    // A shared copy, because the job deletes itself at the end of its run and abort() may still
    // need the channel after that.
    channel = job->channel;
    this->remotePath = remotePath;
    // Queued, so that the slots run on this object's thread while the worker sleeps.
    connect(job, &DiscoveryJob::doOpendirSignal, this, &DiscoveryMainThread::doOpendirSlot, Qt::QueuedConnection);
    connect(job, &DiscoveryJob::doGetSizeSignal, this, &DiscoveryMainThread::doGetSizeSlot, Qt::QueuedConnection);
}

QString DiscoveryMainThread::fullRemotePath(const QString &url) const
{
    // The result has no trailing slash: "/Team" and "a/b" give "/Team/a/b", while "/" with an
    // empty url gives an empty string.
    QString fullPath = remotePath;
    if (!fullPath.endsWith(QLatin1Char('/')))
        fullPath += QLatin1Char('/');
    fullPath += url;
    while (fullPath.endsWith(QLatin1Char('/')))
        fullPath.chop(1);
    return fullPath;
}

void DiscoveryMainThread::doOpendirSlot(const QString &url, DiscoveryDirectoryResult *r)
{
    // After an abort the worker no longer waits and the record is gone.
    if (aborted)
        return;

    const QString fullPath = fullRemotePath(url);

    // Remote folders report progress like local ones; the worker is blocked, so its job is there.
    DiscoveryJob::update_job_update_callback(false, url.toUtf8().constData(), discoveryJob.data());

    // The record belongs to the worker and may be used only until it is woken. Every path that
    // answers or aborts clears this pointer first, and the result slots take a null pointer as a
    // sign to do nothing.
    currentResult = r;
    currentUrl = url;
    r->path = fullPath;

    // The root may already be on its way through listRootAhead(). If its listing is finished, the
    // worker is answered at once; otherwise asked makes the result or error slot answer later, and
    // no second request is sent.
    if (url.isEmpty() && rootAhead) {
        rootAhead->asked = true;
        if (rootAhead->done)
            answerFromRootAhead();
        return;
    }

    auto *job = new DiscoverySingleDirectoryJob(account, fullPath, this);
    currentListingJob = job;
    connect(job, &DiscoverySingleDirectoryJob::finishedWithResult, this, &DiscoveryMainThread::singleDirectoryJobResultSlot);
    connect(job, &DiscoverySingleDirectoryJob::finishedWithError, this, &DiscoveryMainThread::singleDirectoryJobFinishedWithErrorSlot);
    connect(job, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this,
        &DiscoveryMainThread::singleDirectoryJobFirstDirectoryPermissionsSlot);
    connect(job, &DiscoverySingleDirectoryJob::etagConcatenation, this, &DiscoveryMainThread::etagConcatenation);
    connect(job, &DiscoverySingleDirectoryJob::etag, this, &DiscoveryMainThread::etag);
    // Stays true until a listing succeeds, so a root that failed is requested as root again.
    if (!rootListed)
        job->setIsRoot();
    job->start();
}

// Starts the root listing before the worker asks for it, so that the wait for the network overlaps
// with other work. The outcome is parked in rootAhead until doOpendirSlot() fetches it. Calling it
// again, after an abort or once the root is listed does nothing.
void DiscoveryMainThread::listRootAhead()
{
    if (aborted || rootListed || rootAhead)
        return;
    rootAhead = std::make_unique<RootAhead>();
    auto *job = new DiscoverySingleDirectoryJob(account, fullRemotePath(QString()), this);
    rootAhead->job = job;
    connect(job, &DiscoverySingleDirectoryJob::finishedWithResult, this, &DiscoveryMainThread::rootAheadResultSlot);
    connect(job, &DiscoverySingleDirectoryJob::finishedWithError, this, &DiscoveryMainThread::rootAheadErrorSlot);
    connect(job, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this, &DiscoveryMainThread::rootAheadPermissionsSlot);
    connect(job, &DiscoverySingleDirectoryJob::etagConcatenation, this, &DiscoveryMainThread::etagConcatenation);
    connect(job, &DiscoverySingleDirectoryJob::etag, this, &DiscoveryMainThread::etag);
    job->setIsRoot();
    job->start();
}

void DiscoveryMainThread::rootAheadResultSlot()
{
    rootAhead->done = true;
    rootAhead->result.code = 0;
    if (DiscoverySingleDirectoryJob *job = rootAhead->job.data()) {
        (job->isEncrypted() ? encryptedFolders : plainFolders).insert(QString());
        // Moved out now, because the job deletes itself soon after this signal, possibly before
        // the worker asks.
        rootAhead->result.entries = std::move(job->results);
        job->results.clear();
        rootAhead->dataFingerprint = job->dataFingerprint;
    }
    if (rootAhead->asked)
        answerFromRootAhead();
}

void DiscoveryMainThread::rootAheadErrorSlot(int trelkErrnoCode, const QString &msg)
{
    qCDebug(lcDiscovery) << trelkErrnoCode << msg;
    rootAhead->done = true;
    // A failure is parked like a result and reaches the worker only when it asks for the root.
    rootAhead->result.code = trelkErrnoCode;
    rootAhead->result.message = msg;
    if (rootAhead->asked)
        answerFromRootAhead();
}

void DiscoveryMainThread::rootAheadPermissionsSlot(RemotePermissions perms)
{
    // The worker is not waiting yet: the context gets them with the answer.
    rootAhead->permissions = perms;
}

// Called while the worker waits for the root.
void DiscoveryMainThread::answerFromRootAhead()
{
    // Has to come before currentResult is cleared, since the called slot ignores permissions when
    // no worker is waiting.
    if (!rootAhead->permissions.isNull())
        singleDirectoryJobFirstDirectoryPermissionsSlot(rootAhead->permissions);
    // Taken out of the member, so the parked listing is used once and a later request for the root
    // fetches a new one.
    const std::unique_ptr<RootAhead> ahead = std::move(rootAhead);
    currentResult->entries = std::move(ahead->result.entries);
    currentResult->code = ahead->result.code;
    currentResult->message = ahead->result.message;
    currentResult = nullptr;
    if (ahead->result.code == 0 && !rootListed) {
        rootListed = true;
        dataFingerprint = ahead->dataFingerprint;
    }
    // Comes last: once awake, the worker may read and delete the record.
    channel->answer();
}

void DiscoveryMainThread::singleDirectoryJobResultSlot()
{
    // An abort has already released the worker and given up the record.
    if (!currentResult)
        return;

    auto *job = currentListingJob.data();
    if (job) {
        (job->isEncrypted() ? encryptedFolders : plainFolders).insert(currentUrl);
        // The entries change hands before the worker wakes, so both threads do not touch them at
        // the same time.
        currentResult->entries = std::move(job->results);
        job->results.clear();
    }
    currentResult->code = 0;
    qCDebug(lcDiscovery) << "Have" << currentResult->entries.size() << "results for " << currentResult->path;
    currentResult = nullptr;

    // The first successful listing is the root's, and it alone supplies the fingerprint.
    if (!rootListed) {
        rootListed = true;
        if (job)
            dataFingerprint = job->dataFingerprint;
    }
    channel->answer();
}

void DiscoveryMainThread::singleDirectoryJobFinishedWithErrorSlot(int trelkErrnoCode, const QString &msg)
{
    if (!currentResult)
        return;
    // Only folders that were deliberately left out carry this text; other failures reach the
    // worker through the code and message alone.
    if (currentListingJob && !currentListingJob->leftOutText.isEmpty())
        folderErrors.insert(currentUrl, currentListingJob->leftOutText);
    // Recorded on failure too, because an encrypted folder whose names could not be read still has
    // to be known as encrypted.
    if (currentListingJob && currentListingJob->isEncrypted())
        encryptedFolders.insert(currentUrl);

    qCDebug(lcDiscovery) << trelkErrnoCode << msg;
    currentResult->code = trelkErrnoCode;
    currentResult->message = msg;
    currentResult = nullptr;
    channel->answer();
}

void DiscoveryMainThread::singleDirectoryJobFirstDirectoryPermissionsSlot(RemotePermissions perms)
{
    // Only while the worker waits for this listing may the context be written here.
    if (!currentResult || !discoveryJob)
        return;
    trelk_s *context = discoveryJob->context;
    // Only the first permissions received are kept. Listings of subfolders emit the same signal,
    // but by then the value is set and they change nothing.
    if (context->remoteRootPerms.isNull()) {
        qCDebug(lcDiscovery) << "Permissions for root dir:" << perms.toString();
        context->remoteRootPerms = perms;
    }
}

void DiscoveryMainThread::doGetSizeSlot(const QString &path, qint64 *result)
{
    if (aborted)
        return;

    // Points to a local variable of checkSelectiveSyncNewFolder(), which exists only while the
    // worker waits; the result slots and abort() therefore clear it.
    currentSize = result;
    auto *job = new PropfindJob(account, fullRemotePath(path), this);
    job->setProperties({ "resourcetype", QByteArray(kzNamespaceUri) + ":size" });
    connect(job, &PropfindJob::finishedWithError, this, &DiscoveryMainThread::slotGetSizeFinishedWithError);
    connect(job, &PropfindJob::result, this, &DiscoveryMainThread::slotGetSizeResult);
    job->start();
}

void DiscoveryMainThread::slotGetSizeResult(const QVariantMap &map)
{
    if (!currentSize)
        return;

    bool ok = false;
    const qint64 size = map.value(QStringLiteral("quota-used-bytes")).toString().toLongLong(&ok);
    *currentSize = ok ? size : 0;
    qCDebug(lcDiscovery) << "Size of folder:" << *currentSize;
    currentSize = nullptr;
    channel->answer();
}

void DiscoveryMainThread::slotGetSizeFinishedWithError()
{
    if (!currentSize)
        return;

    qCWarning(lcDiscovery) << "Error getting the size of the directory";
    // The size stays -1: the folder counts as small.
    currentSize = nullptr;
    channel->answer();
}

// Stops the running requests and frees the worker for good. The order counts: the jobs are
// silenced first, the waiting record is completed next, and the channel is released last, because
// the worker may delete the record once it wakes.
void DiscoveryMainThread::abort()
{
    if (currentListingJob) {
        // Disconnected before the abort, as cancelling the reply can make the job report an error
        // that would otherwise be handled here as a normal answer.
        disconnect(currentListingJob.data(), &DiscoverySingleDirectoryJob::finishedWithError, this, nullptr);
        disconnect(currentListingJob.data(), &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this, nullptr);
        disconnect(currentListingJob.data(), &DiscoverySingleDirectoryJob::finishedWithResult, this, nullptr);
        currentListingJob->abort();
    }
    if (rootAhead && rootAhead->job) {
        rootAhead->job->disconnect(this);
        rootAhead->job->abort();
    }
    // Dropping the parked listing also discards a root result that the worker has not asked for
    // yet.
    rootAhead.reset();
    if (currentResult) {
        currentResult->message = tr("Aborted by the user");
        currentResult->code = EIO;
        currentResult = nullptr;
    }
    currentSize = nullptr;

    // Also covers a request still on its way here: the worker stops waiting and asks nothing more.
    aborted = true;
    if (channel)
        channel->abort();
}

} // namespace KZM
