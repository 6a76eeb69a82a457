/*
 * Keeps an encrypted folder locked on the server while the steps of a run change it, and gathers
 * their changes in one shared copy of its metadata. The first step to join sets off a listing, the
 * lock and the metadata fetch, in that order; then the waiting holders are told through the event
 * loop and may call change() or settle(). Metadata stores go out one at a time, and changes made
 * meanwhile wait for the next one. The attempt number marks late answers as stale, and the lock
 * goes back once no holder, request or pending job needs it.
 */
#include "encryptedfoldersession.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "kestrumpropagator.h"
#include "networkjobs.h"
#include "propagateremotedelete.h"
#include "propagateuploadencrypted.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcEncryptedFolderSession, "corbelle.sync.propagator.encryptedfolder.session", QtInfoMsg)

namespace {

    // Whether the job of @p item may still write into its folder on the server, and so needs the folder's lock.
    bool mayChangeServerFolder(const SyncFileItem &item)
    {
        if (item.direction != SyncFileItem::Up)
            return false;
        switch (item.instruction) {
        case TRELK_INSTRUCTION_NEW:
        case TRELK_INSTRUCTION_SYNC:
        case TRELK_INSTRUCTION_CONFLICT:
        case TRELK_INSTRUCTION_TYPE_CHANGE:
        case TRELK_INSTRUCTION_REMOVE:
            return true;
        default:
            return false;
        }
    }

    // The journal's record of the replacements not settled yet: folder and new name -> the replacement.
    const QByteArray replacementsKey = QByteArrayLiteral("e2e_pending_replacements");

    // The new name is part of the key, so two uploads that replace files of one folder have
    // separate records: new names b2 and c3 in Docs give Docs/b2 and Docs/c3. Noting the same
    // folder and new name again overwrites the earlier record.
    QString keyOf(const EncryptedFolderSession::Replacement &replacement)
    {
        return replacement.remoteFolder + QLatin1Char('/') + replacement.newName;
    }

    // A null journal and a value that does not parse as a JSON object both read as no
    // replacements, so callers may read before they check the journal.
    QJsonObject storedReplacements(SyncJournalDb *journal)
    {
        return journal ? QJsonDocument::fromJson(journal->keyValue(replacementsKey)).object() : QJsonObject();
    }

    // Uses the journal unchecked: both callers return on a null one before they get here.
    void storeReplacements(SyncJournalDb *journal, const QJsonObject &all)
    {
        journal->setKeyValue(replacementsKey, all.isEmpty() ? QByteArray() : QJsonDocument(all).toJson(QJsonDocument::Compact));
    }

    // Runs @p call in @p context's thread after the current event, unless @p context is gone by then: a holder
    // hears of the session only from the event loop, never from inside one of its own calls.
    void post(QObject *context, const std::function<void()> &call)
    {
        if (context && call)
            QMetaObject::invokeMethod(context, call, Qt::QueuedConnection);
    }

} // namespace

// One session per remote folder, made on first use and owned by the propagator as its QObject
// parent. The server folder counts only for the call that creates the session; later calls get the
// existing one whatever they pass.
EncryptedFolderSession *EncryptedFolderSession::of(KestrumPropagator *propagator, const QString &remoteFolder,
    const QString &serverFolder)
{
    // A reference into the hash: for an unknown folder operator[] inserts a null pointer, and the
    // assignment below fills that same entry.
    EncryptedFolderSession *&session = propagator->_encryptedSessions[remoteFolder];
    if (!session)
        session = new EncryptedFolderSession(propagator, remoteFolder, serverFolder);
    return session;
}

bool EncryptedFolderSession::releaseAll(KestrumPropagator *propagator, const std::function<void()> &done)
{
    // Shared with the callbacks, which may run long after this function has returned.
    auto waiting = std::make_shared<int>(0);
    const auto sessions = propagator->_encryptedSessions;
    for (EncryptedFolderSession *session : sessions) {
        if (session->_state == Idle)
            continue;
        // Counted before release(), which may call back at once when the server has nothing to
        // answer.
        ++*waiting;
        // The run is over for its steps, too: whoever still holds the session gets no lock any more.
        session->_holders.clear();
        session->release([waiting, done] {
            if (--*waiting == 0 && done)
                done();
        });
    }
    // False means that no callback is outstanding, so the caller need not wait.
    return *waiting > 0;
}

void EncryptedFolderSession::workEnded(KestrumPropagator *propagator)
{
    // Works on a copy, because giving a lock back can run callbacks at once, and these may add
    // sessions to the propagator's hash.
    const auto sessions = propagator->_encryptedSessions;
    for (EncryptedFolderSession *session : sessions)
        session->releaseWhenIdle();
}

// Commits at once, so that the record outlives a crash between the upload and its settling;
// settleLeftovers() picks it up in a later run.
void EncryptedFolderSession::noteReplacement(SyncJournalDb *journal, const Replacement &replacement)
{
    if (!journal)
        return;
    QJsonObject all = storedReplacements(journal);
    all.insert(keyOf(replacement),
        QJsonObject{{QStringLiteral("folder"), replacement.remoteFolder}, {QStringLiteral("server"), replacement.serverFolder},
            {QStringLiteral("old"), replacement.oldName}, {QStringLiteral("new"), replacement.newName}});
    storeReplacements(journal, all);
    journal->commit(QStringLiteral("encrypted upload under a new name"));
}

// Does not commit. settleNext() does so right after the call, and another caller has to do the
// same for the removal to last.
void EncryptedFolderSession::forgetReplacement(SyncJournalDb *journal, const Replacement &replacement)
{
    QJsonObject all = storedReplacements(journal);
    if (!journal || !all.contains(keyOf(replacement)))
        return;
    all.remove(keyOf(replacement));
    storeReplacements(journal, all);
}

QVector<EncryptedFolderSession::Replacement> EncryptedFolderSession::replacements(SyncJournalDb *journal)
{
    QVector<Replacement> out;
    const QJsonObject all = storedReplacements(journal);
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const Replacement replacement{entry.value(QStringLiteral("folder")).toString(),
            entry.value(QStringLiteral("server")).toString(), entry.value(QStringLiteral("old")).toString(),
            entry.value(QStringLiteral("new")).toString()};
        // The names become the last part of a DELETE path in deleteUnnamed(), so a damaged entry
        // must not get that far. It is passed over here but stays in the journal.
        if (replacement.remoteFolder.isEmpty() || !EncryptedFolder::isSafeName(replacement.oldName)
            || !EncryptedFolder::isSafeName(replacement.newName)) {
            continue;
        }
        out.append(replacement);
    }
    return out;
}

// Groups the recorded replacements by folder, so that one lock serves all of a folder's entries.
// False means that there were none and that done will not run. Otherwise done runs after every
// folder has ended, also when some could not be locked and keep their records.
bool EncryptedFolderSession::settleLeftovers(KestrumPropagator *propagator, const std::function<void()> &done)
{
    QHash<QString, QVector<Replacement>> byFolder;
    for (const Replacement &replacement : replacements(propagator->_journal))
        byFolder[replacement.remoteFolder].append(replacement);
    if (byFolder.isEmpty())
        return false;
    // Set to the full number before the first join, so the count cannot reach zero while folders
    // are still being added. With two folders holding three and one replacements, this starts at
    // 2, and each folder counts its own replacements in left, from 3 and from 1.
    auto folders = std::make_shared<int>(byFolder.size());
    const auto folderDone = [folders, done] {
        if (--*folders == 0 && done)
            done();
    };
    for (auto it = byFolder.cbegin(); it != byFolder.cend(); ++it) {
        const QVector<Replacement> list = it.value();
        EncryptedFolderSession *session = of(propagator, it.key(), list.first().serverFolder);
        qCInfo(lcEncryptedFolderSession) << "Settling" << list.size() << "uploads that an earlier run left in" << it.key();
        // The settling's own share of the session.
        auto holder = new QObject(session);
        session->join(holder, nullptr,
            [session, holder, list, folderDone] {
                auto left = std::make_shared<int>(list.size());
                for (const Replacement &replacement : list) {
                    session->settle(replacement, holder, [session, holder, left, folderDone](bool) {
                        if (--*left > 0)
                            return;
                        // Leaves explicitly instead of waiting for the deferred deletion, so the
                        // lock can go back now. The leave() that follows from the destroyed signal
                        // finds no entry and does nothing.
                        session->leave(holder);
                        holder->deleteLater();
                        folderDone();
                    });
                }
            },
            [holder, folderDone](const QString &) {
                // They stay for the next run.
                holder->deleteLater();
                folderDone();
            });
    }
    return true;
}

EncryptedFolderSession::EncryptedFolderSession(KestrumPropagator *propagator, const QString &remoteFolder,
    const QString &serverFolder)
    : QObject(propagator)
    , _propagator(propagator)
    , _remoteFolder(remoteFolder)
    , _serverFolder(serverFolder)
{
}

// A lock still held or asked for goes back with its EncryptedFolderLock.
EncryptedFolderSession::~EncryptedFolderSession() = default;

// Registers the holder and brings the session as far as its state allows: an idle one starts, a
// ready one answers through the event loop, and one on its way tells the holder when it gets
// there. The job may be null; if given, its composite and the parent folder of its destination are
// remembered, so that jobsMayStillChangeFolder() can look for more work of the same kind.
void EncryptedFolderSession::join(QObject *holder, PropagatorJob *job, const std::function<void()> &ready,
    const std::function<void(const QString &)> &failed)
{
    _holders.append({holder, ready, failed, false});
    // A holder destroyed without leaving would otherwise keep the folder locked.
    connect(holder, &QObject::destroyed, this, [this, holder] { leave(holder); });
    if (job && job->_associatedComposite) {
        const QPointer<PropagatorCompositeJob> composite(job->_associatedComposite);
        if (!_composites.contains(composite))
            _composites.append(composite);
    }
    if (auto itemJob = qobject_cast<PropagateItemJob *>(job))
        _plainFolders.insert(EncryptedFolder::parentOf(itemJob->item()->destination()));

    switch (_state) {
    case Idle:
        begin();
        break;
    case Ready:
        tellHolders();
        break;
    case Listing:
    case Locking:
    case Fetching:
    case Releasing: // starts over once the lock is back
        break;
    }
}

// Removes all entries of the holder, so one call ends several joins by the same object. Entries
// whose object has become null go too. An unknown holder changes nothing and does not touch the
// lock.
void EncryptedFolderSession::leave(QObject *holder)
{
    const auto gone = std::remove_if(_holders.begin(), _holders.end(),
        [holder](const Holder &h) { return h.object == holder || !h.object; });
    if (gone == _holders.end())
        return;
    _holders.erase(gone, _holders.end());
    releaseWhenIdle();
}

void EncryptedFolderSession::begin()
{
    // Every callback of this round compares its captured number with this one. If round 3 is given
    // up, release() raises the number to 4, and a late listing that carries 3 is ignored even if a
    // new round is listing by then.
    ++_attempt;
    _state = Listing;
    _listed.clear();
    _folderId.clear();
    _metadata.reset();
    qCInfo(lcEncryptedFolderSession) << "Taking the encrypted folder" << _remoteFolder << "for the changes of this run";
    auto job = new LsColJob(_propagator->account(), _remoteFolder, this);
    job->setProperties({"resourcetype", "getetag", QByteArray(kzNamespaceUri) + ":fileid"});
    connect(job, &LsColJob::directoryListingIterated, this, [this](const QString &href, const QMap<QString, QString> &props) {
        // The last path segment is the name: an href ending in /Docs/ab12 gives ab12, while one
        // that ends in a slash gives nothing and is passed over.
        const QString name = href.mid(href.lastIndexOf(QLatin1Char('/')) + 1);
        if (name.isEmpty())
            return; // the folder itself
        _listed.insert(name, {props.value(QStringLiteral("resourcetype")).contains(QLatin1String("collection")),
                                 Utility::normalizeEtag(props.value(QStringLiteral("getetag")).toUtf8())});
    });
    const int attempt = _attempt;
    connect(job, &LsColJob::directoryListingSubfolders, this, [this, job, attempt](const QStringList &items) {
        if (attempt != _attempt || _state != Listing)
            return;
        // The first listed entry stands for the folder itself; its file id is what the lock and
        // metadata requests need. An empty listing yields an empty id, which the check below has
        // to turn down before anything is locked.
        const QByteArray folderId = items.isEmpty() ? QByteArray() : job->_folderInfos.value(items.first()).fileId;
        if (!EncryptedFolder::isUsableFileId(folderId))
            return fail(tr("The server listed no usable id for the encrypted folder %1").arg(_remoteFolder));
        _folderId = folderId;
        lockFolder();
    });
    connect(job, &LsColJob::finishedWithError, this, [this, attempt] {
        if (attempt == _attempt && _state == Listing)
            fail(tr("The encrypted folder %1 could not be listed on the server").arg(_remoteFolder));
    });
    job->start();
}

void EncryptedFolderSession::lockFolder()
{
    // Set before the request goes out, since fetchMetadata() ignores a grant in any other state.
    _state = Locking;
    // A lock gives back what it held when it goes; each try has its own.
    _lock = std::make_unique<EncryptedFolderLock>(_propagator->account());
    connect(_lock.get(), &EncryptedFolderLock::locked, this, &EncryptedFolderSession::fetchMetadata);
    connect(_lock.get(), &EncryptedFolderLock::lockFailed, this, [this](const QByteArray &, int httpStatus) {
        // Status 200 here means that the lock was granted but its token was lost, so this device
        // cannot unlock the folder itself. 403 and 423 mean that the lock is held; any other
        // status, such as 500, is reported with its number.
        if (httpStatus == 200) {
            return fail(tr("The encrypted folder %1 was locked on the server, but the answer lost what gives the lock "
                           "back; the change is made once the server lets the lock go")
                            .arg(_remoteFolder));
        }
        if (httpStatus != 403 && httpStatus != 423)
            return fail(tr("The encrypted folder %1 could not be locked on the server (status %2)").arg(_remoteFolder).arg(httpStatus));
        fail(_lock->mayHoldLostLock()
                ? tr("The encrypted folder %1 is locked on the server, perhaps still by this device: the answer to one "
                     "of its lock requests lost what gives the lock back. The change is made once the server lets the "
                     "lock go")
                      .arg(_remoteFolder)
                : tr("The encrypted folder %1 is locked on the server by another device or client; the change is "
                     "made once it is free")
                      .arg(_remoteFolder));
    });
    connect(_lock.get(), &EncryptedFolderLock::released, this, &EncryptedFolderSession::released);
    // The journal has to be set before lock(), so that the token is recorded from the moment of
    // the grant.
    _lock->setJournal(_propagator->_journal, _remoteFolder);
    _lock->lock(_folderId);
}

void EncryptedFolderSession::fetchMetadata()
{
    if (_state != Locking)
        return;
    _state = Fetching;
    const int attempt = _attempt;
    auto job = new GetMetadataApiJob(_propagator->account(), _folderId);
    connect(job, &GetMetadataApiJob::jsonReceived, this, [this, attempt](const QJsonDocument &json, int statusCode) {
        if (attempt != _attempt || _state != Fetching)
            return;
        _metadata = std::make_unique<FolderMetadata>(_propagator->account(), json.toJson(QJsonDocument::Compact), statusCode);
        // Without the private key or any metadata key the document cannot be extended, and a store
        // built on it would replace entries that this device could not read.
        if (!_propagator->account()->e2e()->hasPrivateKey() || _metadata->metadataKeys().isEmpty())
            return fail(tr("The metadata of the encrypted folder %1 cannot be read with this account's keys").arg(_remoteFolder));
        becomeReady();
    });
    connect(job, &GetMetadataApiJob::error, this, [this, job, attempt](const QByteArray &, int httpStatus) {
        if (attempt != _attempt || _state != Fetching)
            return;
        // 404 means that the folder has no metadata yet. The state stays Fetching, which the
        // answers to the first store check for.
        if (httpStatus == 404)
            return storeFirstMetadata();
        fail(tr("The metadata of the encrypted folder %1 could not be fetched: %2").arg(_remoteFolder, job->errorString()));
    });
    job->start();
}

void EncryptedFolderSession::storeFirstMetadata()
{
    // A folder marked encrypted whose making stopped before its first metadata: it gets it now, under the lock.
    _metadata = std::make_unique<FolderMetadata>(_propagator->account());
    const QByteArray document = _metadata->encryptedMetadata();
    if (document.isEmpty())
        return fail(tr("The metadata of the encrypted folder %1 could not be written").arg(_remoteFolder));
    const int attempt = _attempt;
    auto job = new StoreMetaDataApiJob(_propagator->account(), _folderId, document);
    connect(job, &StoreMetaDataApiJob::success, this, [this, attempt] {
        if (attempt == _attempt && _state == Fetching)
            becomeReady();
    });
    connect(job, &StoreMetaDataApiJob::error, this, [this, attempt](const QByteArray &, int httpStatus) {
        if (attempt == _attempt && _state == Fetching)
            fail(tr("The first metadata of the encrypted folder %1 could not be stored (status %2)").arg(_remoteFolder).arg(httpStatus));
    });
    job->start();
}

void EncryptedFolderSession::becomeReady()
{
    qCInfo(lcEncryptedFolderSession) << "The encrypted folder" << _remoteFolder << "is locked for this run";
    _state = Ready;
    tellHolders();
    // The holders may have left during the fetch while a pending job kept the session going; if
    // that job is done too, the lock goes straight back.
    releaseWhenIdle();
}

void EncryptedFolderSession::tellHolders()
{
    for (Holder &holder : _holders) {
        if (holder.told || !holder.object)
            continue;
        // Marked before posting, so that a later join, which calls this again, does not tell
        // earlier holders a second time.
        holder.told = true;
        post(holder.object, holder.ready);
    }
}

// Ends the round for everyone who waits. The holders are taken out before release(), because
// released() starts a new round while any are left and would run into the same failure again.
// Changes and settlings are answered here as well, since release() may have to put off its own
// part until a request has ended.
void EncryptedFolderSession::fail(const QString &why)
{
    qCWarning(lcEncryptedFolderSession) << "The encrypted folder" << _remoteFolder << "cannot be changed:" << why;
    // Those who wait hear why; those who come later try again.
    const QVector<Holder> holders = std::exchange(_holders, {});
    for (const Holder &holder : holders) {
        if (holder.object && holder.failed) {
            const auto failed = holder.failed;
            post(holder.object, [failed, why] { failed(why); });
        }
    }
    dropChanges(0);
    dropSettlings();
    release({});
}

// Keeps the listing in step with an upload without asking the server again. The new etag is not
// known here, so the entry has an empty one.
void EncryptedFolderSession::noteStored(const QString &name, bool folder)
{
    _listed.insert(name, {folder, QByteArray()});
}

void EncryptedFolderSession::noteGone(const QString &name)
{
    _listed.remove(name);
}

// Enters the change in the shared metadata at once and stores it with the next request. If A is on
// its way when B and C arrive, both wait and go out together after A's answer. The callback gets
// the outcome from the event loop; false with status 0 means that no HTTP answer stands behind it,
// as when the session is not ready.
void EncryptedFolderSession::change(QObject *holder, const QVector<EncryptedFile> &added, const QStringList &removed,
    const std::function<void(bool, int)> &stored)
{
    Change change{holder, added, removed, stored};
    if (_state != Ready || !_metadata) {
        post(holder, [stored] { stored(false, 0); });
        return;
    }
    apply(change);
    // Queued before the check below, because sendStore() takes its changes from this list.
    _unsent.append(change);
    if (!_storing)
        sendStore();
}

// Removes before it adds, so a change may replace an entry under the same encrypted name. A name
// that the metadata does not hold is passed over, which matters when refetchAfterFailedStore()
// applies a waiting change to a fresh document.
void EncryptedFolderSession::apply(const Change &change)
{
    for (const QString &name : change.removed) {
        for (const EncryptedFile &file : _metadata->files()) {
            if (file.encryptedFilename == name) {
                _metadata->removeEncryptedFile(file);
                // One entry per name goes, and the loop does not run on over a list that has just
                // changed.
                break;
            }
        }
    }
    for (const EncryptedFile &file : change.added)
        _metadata->addEncryptedFile(file);
}

void EncryptedFolderSession::sendStore()
{
    // From here these changes belong to this store and get its answer, while later ones collect in
    // the emptied list.
    _sending = std::exchange(_unsent, {});
    const QByteArray document = _metadata->encryptedMetadata();
    // Set before the empty document is handled: that path goes on to the refetch, during which new
    // changes must queue up instead of starting a store.
    _storing = true;
    if (document.isEmpty()) {
        qCWarning(lcEncryptedFolderSession) << "The metadata of" << _remoteFolder << "could not be written";
        storeEnded(false, 0);
        return;
    }
    qCDebug(lcEncryptedFolderSession) << "Storing the metadata of" << _remoteFolder << "with" << _sending.size() << "changes";
    auto job = new UpdateMetadataApiJob(_propagator->account(), _folderId, document, token());
    connect(job, &UpdateMetadataApiJob::success, this, [this] { storeEnded(true, 200); });
    connect(job, &UpdateMetadataApiJob::error, this, [this](const QByteArray &, int httpStatus) { storeEnded(false, httpStatus); });
    job->start();
}

void EncryptedFolderSession::storeEnded(bool ok, int httpStatus)
{
    const QVector<Change> sent = std::exchange(_sending, {});
    for (const Change &change : sent) {
        const auto stored = change.stored;
        post(change.holder, [stored, ok, httpStatus] { stored(ok, httpStatus); });
    }
    if (!ok) {
        // What the server holds now is not known: it is read again before anything else goes.
        qCWarning(lcEncryptedFolderSession) << "The metadata of" << _remoteFolder << "was not stored:" << httpStatus;
        // The storing flag stays set until the fresh metadata is there, which keeps new changes
        // waiting and puts off a release.
        return refetchAfterFailedStore();
    }
    _storing = false;
    carryOn();
}

// Replaces the local copy with what the server holds. If X failed while Y was waiting, X's holder
// has already been told, the new copy shows whether X got through after all, and Y is applied to
// it again before the next store.
void EncryptedFolderSession::refetchAfterFailedStore()
{
    auto job = new GetMetadataApiJob(_propagator->account(), _folderId);
    connect(job, &GetMetadataApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        _storing = false;
        _metadata = std::make_unique<FolderMetadata>(_propagator->account(), json.toJson(QJsonDocument::Compact), statusCode);
        if (_metadata->metadataKeys().isEmpty())
            return fail(tr("The metadata of the encrypted folder %1 cannot be read with this account's keys").arg(_remoteFolder));
        for (const Change &change : qAsConst(_unsent))
            apply(change);
        carryOn();
    });
    connect(job, &GetMetadataApiJob::error, this, [this, job](const QByteArray &, int) {
        _storing = false;
        fail(tr("The metadata of the encrypted folder %1 could not be fetched: %2").arg(_remoteFolder, job->errorString()));
    });
    job->start();
}

// Picks the next step after a store or deletion has ended. A postponed release comes first and
// answers the waiting changes with false; then come waiting changes, then settlings, which need
// metadata that the server has confirmed, and last the check whether the lock can go back.
void EncryptedFolderSession::carryOn()
{
    if (_releaseAfterStore)
        return release({});
    // Changes made while a store was on its way go with a store of their own (a deletion's end finds the
    // store that carries them still on its way).
    if (!_storing && !_unsent.isEmpty())
        return sendStore();
    settleNext();
    releaseWhenIdle();
}

void EncryptedFolderSession::settle(const Replacement &replacement, QObject *holder,
    const std::function<void(bool)> &settled)
{
    if (_state != Ready) {
        // Nothing can be done now: it stays for the next run.
        if (settled)
            post(holder ? holder : this, [settled] { settled(false); });
        return;
    }
    // Remembers whether there was a holder at all: a null pointer later on means either that none
    // was given, and the session itself is the context, or that the holder is gone and nobody is
    // to be told.
    _toSettle.append({replacement, holder, holder != nullptr, settled});
    settleNext();
}

// Decides by the metadata which of the two files is left over. With old a1 and new b2: if it names
// b2 alone, a1 is deleted; if a1 alone, b2; if neither, both; if both, nothing, and the record is
// simply dropped. Runs one settling at a time and not during a store, whose failure could still
// change what the metadata names.
void EncryptedFolderSession::settleNext()
{
    if (_state != Ready || _storing || _settling || _toSettle.isEmpty())
        return;
    const Settling settling = _toSettle.takeFirst();
    const Replacement &replacement = settling.replacement;
    bool namesNew = false;
    bool namesOld = false;
    for (const EncryptedFile &file : _metadata->files()) {
        namesNew = namesNew || file.encryptedFilename == replacement.newName;
        namesOld = namesOld || file.encryptedFilename == replacement.oldName;
    }
    // Of the two, what the metadata does not name can be read by no one: both, when another device replaced or
    // removed the file since.
    QStringList gone;
    if (!namesNew)
        gone << replacement.newName;
    if (!namesOld)
        gone << replacement.oldName;
    // The journal record goes only when every deletion worked, so that a later run can try again.
    // The callback reports something else: whether the metadata names the new file, even if
    // deleting the old one failed.
    const auto finish = [this, settling, namesNew](bool forgotten) {
        if (forgotten) {
            forgetReplacement(_propagator->_journal, settling.replacement);
            _propagator->_journal->commit(QStringLiteral("encrypted upload settled"));
        }
        if (settling.settled && (!settling.hasHolder || settling.holder)) {
            const auto settled = settling.settled;
            post(settling.hasHolder ? settling.holder.data() : this, [settled, namesNew] { settled(namesNew); });
        }
    };
    if (gone.isEmpty()) {
        finish(true);
        return settleNext();
    }
    qCInfo(lcEncryptedFolderSession) << "Settling the replacement of" << _remoteFolder << "/" << replacement.oldName
                                     << "by" << replacement.newName << "; deleting" << gone;
    _settling = true;
    deleteUnnamed(gone, finish);
}

// Deletes the names one after another, calling itself with the rest after each success. The list
// must not be empty. The first failure ends the chain, and the names after it are not tried.
void EncryptedFolderSession::deleteUnnamed(const QStringList &names, const std::function<void(bool)> &finish)
{
    const QString name = names.first();
    auto job = new DeleteJob(_propagator->account(), QLatin1Char('/') + _remoteFolder + QLatin1Char('/') + name, this);
    job->setFolderToken(token());
    connect(job, &DeleteJob::finishedSignal, this, [this, job, names, finish] {
        const QString name = names.first();
        const int httpStatus = job->reply() ? job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        // 404 counts as deleted, since the file is gone either way; this also lets a settling that
        // was cut short halfway be repeated. Without a reply the status is 0, which counts as a
        // failure.
        const bool deleted = httpStatus == 204 || httpStatus == 404;
        if (deleted)
            noteGone(name);
        else
            qCWarning(lcEncryptedFolderSession) << "Could not delete" << name << "in" << _remoteFolder << httpStatus << "; the next run tries again";
        if (deleted && names.size() > 1)
            return deleteUnnamed(names.mid(1), finish);
        // Cleared before carryOn(), which would otherwise neither start the next settling nor give
        // the lock back.
        _settling = false;
        finish(deleted);
        carryOn();
    });
    job->start();
}

// Answers the changes that no store carries yet. Those already sent hear from storeEnded().
void EncryptedFolderSession::dropChanges(int httpStatus)
{
    const QVector<Change> unsent = std::exchange(_unsent, {});
    for (const Change &change : unsent) {
        const auto stored = change.stored;
        post(change.holder, [stored, httpStatus] { stored(false, httpStatus); });
    }
}

void EncryptedFolderSession::dropSettlings()
{
    // They stay in the journal for the next run.
    for (const Settling &settling : std::exchange(_toSettle, {})) {
        if (settling.settled && (!settling.hasHolder || settling.holder)) {
            const auto settled = settling.settled;
            post(settling.hasHolder ? settling.holder.data() : this, [settled] { settled(false); });
        }
    }
}

// Nothing polls for the end of the work, so whatever may have been the last reason to keep the
// lock has to lead here: a leaving holder, an ended store or deletion, a finished job.
void EncryptedFolderSession::releaseWhenIdle()
{
    if (_state == Idle || _state == Releasing || !_holders.isEmpty() || _storing || !_unsent.isEmpty() || _settling
        || !_toSettle.isEmpty() || jobsMayStillChangeFolder()) {
        return;
    }
    release({});
}

// Keeps the lock between two steps of the same folder. When the first of two uploads has left and
// the second is still a mere task of the composite, no holder exists, yet unlocking now would mean
// listing, locking and fetching all over again. Looks at tasks without a job, waiting jobs and
// running jobs; a directory counts by its first job.
bool EncryptedFolderSession::jobsMayStillChangeFolder() const
{
    const auto inFolder = [this](const SyncFileItem &item) {
        return mayChangeServerFolder(item) && _plainFolders.contains(EncryptedFolder::parentOf(item.destination()));
    };
    const auto pending = [&inFolder](PropagatorJob *job) {
        if (!job || job->_state == PropagatorJob::Finished)
            return false;
        if (auto itemJob = qobject_cast<PropagateItemJob *>(job))
            return inFolder(*itemJob->item());
        if (auto folderJob = qobject_cast<PropagateDirectory *>(job))
            return folderJob->_firstJob && inFolder(*folderJob->_firstJob->item());
        return false;
    };
    for (const QPointer<PropagatorCompositeJob> &composite : _composites) {
        if (!composite || composite->_state == PropagatorJob::Finished)
            continue;
        for (const SyncFileItemPtr &item : composite->_tasksToDo) {
            if (inFolder(*item))
                return true;
        }
        if (std::any_of(composite->_jobsToDo.cbegin(), composite->_jobsToDo.cend(), pending)
            || std::any_of(composite->_runningJobs.cbegin(), composite->_runningJobs.cend(), pending)) {
            return true;
        }
    }
    return false;
}

// May be called in any state and more than once; all callers are answered together when the lock
// is back. An idle session answers at once, within this call.
void EncryptedFolderSession::release(const std::function<void()> &done)
{
    if (done)
        _whenReleased.append(done);
    if (_state == Idle) {
        released();
        return;
    }
    if (_state == Releasing)
        return;
    if (_storing || _settling) {
        // Given back before the server answered a store (or a deletion), the lock would make it refuse it.
        _releaseAfterStore = true;
        return;
    }
    _releaseAfterStore = false;
    // Raised together with the state change, so that answers to a listing or fetch still under way
    // cannot revive this round.
    ++_attempt; // answers still on their way belong to what is given up
    _state = Releasing;
    dropChanges(0);
    dropSettlings();
    qCInfo(lcEncryptedFolderSession) << "Giving back the encrypted folder" << _remoteFolder;
    // When the lock object has nothing to wait for, its released signal will not come, so the end
    // is reached directly.
    if (!_lock || !_lock->release())
        released();
}

void EncryptedFolderSession::released()
{
    // Ignores a signal that arrives after a new round has begun.
    if (_state != Releasing && _state != Idle)
        return;
    _state = Idle;
    for (const auto &done : std::exchange(_whenReleased, {}))
        done();
    // Steps that joined while the lock went back start the next round.
    if (!_holders.isEmpty() && _state == Idle)
        begin();
}

} // namespace KZM
