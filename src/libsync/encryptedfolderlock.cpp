#include "encryptedfolderlock.h"

#include "account.h"
#include "clientsideencryptionjobs.h"
#include "encryptionhelper.h"
#include "syncjournaldb.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace KZM {

EncryptedFolderLock::Timing EncryptedFolderLock::defaultTiming;

namespace {

    // The journal's record of the locks taken and not yet given back: folder id -> token and folder.
    const QByteArray heldLocksKey = QByteArrayLiteral("e2e_held_locks");

    QJsonObject heldLocks(SyncJournalDb *journal)
    {
        return journal ? QJsonDocument::fromJson(journal->keyValue(heldLocksKey)).object() : QJsonObject();
    }

    // Notes a granted lock (or, with an empty token, that the server has it back), committed at once: a crash
    // right after must still find it.
    void noteLock(SyncJournalDb *journal, const QByteArray &folderId, const QByteArray &token, const QString &folder)
    {
        if (!journal)
            return;
        QJsonObject locks = heldLocks(journal);
        const QString id = QString::fromLatin1(folderId);
        if (token.isEmpty() && !locks.contains(id))
            return;
        if (token.isEmpty())
            locks.remove(id);
        else
            locks.insert(id, QJsonObject{{QStringLiteral("token"), QString::fromLatin1(token)}, {QStringLiteral("folder"), folder}});
        journal->setKeyValue(heldLocksKey, locks.isEmpty() ? QByteArray() : QJsonDocument(locks).toJson(QJsonDocument::Compact));
        journal->commit(QStringLiteral("encrypted folder lock"));
    }

    // The journal's record of the locks the server granted whose answers lost their token on the way: folder
    // id -> folder. The server holds such a lock until it lets it go; nobody can give it back before.
    const QByteArray lostLocksKey = QByteArrayLiteral("e2e_lost_locks");

    void noteLostLock(SyncJournalDb *journal, const QByteArray &folderId, const QString &folder, bool lost)
    {
        if (!journal)
            return;
        QJsonObject locks = QJsonDocument::fromJson(journal->keyValue(lostLocksKey)).object();
        const QString id = QString::fromLatin1(folderId);
        if (lost == locks.contains(id))
            return;
        if (lost)
            locks.insert(id, folder);
        else
            locks.remove(id);
        journal->setKeyValue(lostLocksKey, locks.isEmpty() ? QByteArray() : QJsonDocument(locks).toJson(QJsonDocument::Compact));
        journal->commit(QStringLiteral("encrypted folder lock"));
    }

    // The server answered an unlock: on these the lock is no longer held with that token, so sending it again
    // cannot help.
    bool lockGoneAfter(int httpStatus)
    {
        return httpStatus == 200 || httpStatus == 403 || httpStatus == 404;
    }

    // Gives back a lock that nobody will use; @p answered (may be empty) runs once the server answered. The
    // request holds the account and outlives whoever sent it.
    void giveBack(const AccountPtr &account, const QPointer<SyncJournalDb> &journal, const QByteArray &folderId,
        const QByteArray &token, QObject *context = nullptr, const std::function<void()> &answered = {})
    {
        auto job = new UnlockEncryptFolderApiJob(account, folderId, token);
        const auto onAnswer = [journal, folderId, answered](int httpStatus) {
            if (lockGoneAfter(httpStatus))
                noteLock(journal, folderId, QByteArray(), QString());
            else
                qCWarning(lcCse) << "The lock of folder" << folderId << "could not be given back:" << httpStatus;
            if (answered)
                answered();
        };
        QObject *receiver = context ? context : job;
        QObject::connect(job, &UnlockEncryptFolderApiJob::success, receiver, [onAnswer] { onAnswer(200); });
        QObject::connect(job, &UnlockEncryptFolderApiJob::error, receiver,
            [onAnswer](const QByteArray &, int httpStatus) { onAnswer(httpStatus); });
        job->start();
    }

} // namespace

EncryptedFolderLock::EncryptedFolderLock(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
    _retryTimer.setSingleShot(true);
    connect(&_retryTimer, &QTimer::timeout, this, [this] {
        if (_state == Releasing)
            sendUnlock();
        else
            sendLockRequest();
    });
}

EncryptedFolderLock::~EncryptedFolderLock()
{
    if (_state == Held) {
        qCInfo(lcCse) << "Giving back the lock of folder" << _folderId << "of a change that ended without it";
        giveBack(_account, _journal, _folderId, _token);
    }
    // A lock request still under way finds this object gone and gives back what it is granted.
}

void EncryptedFolderLock::setJournal(SyncJournalDb *journal, const QString &folder)
{
    _journal = journal;
    _folder = folder;
}

bool EncryptedFolderLock::giveBackLeftovers(const AccountPtr &account, SyncJournalDb *journal, QObject *receiver,
    const std::function<void()> &done)
{
    const QJsonObject locks = heldLocks(journal);
    if (locks.isEmpty())
        return false;
    auto waiting = QSharedPointer<int>::create(locks.size());
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        qCInfo(lcCse) << "Giving back the lock of folder" << it.key() << "that an earlier run kept";
        giveBack(account, journal, it.key().toLatin1(), it.value().toObject().value(QStringLiteral("token")).toString().toLatin1(),
            receiver, [waiting, done] {
                if (--*waiting == 0)
                    done();
            });
    }
    return true;
}

bool EncryptedFolderLock::mayHoldLostLock() const
{
    return _journal && QJsonDocument::fromJson(_journal->keyValue(lostLocksKey)).object().contains(QString::fromLatin1(_folderId));
}

QStringList EncryptedFolderLock::leftoverFolders(SyncJournalDb *journal)
{
    QStringList folders;
    const QJsonObject locks = heldLocks(journal);
    for (auto it = locks.begin(); it != locks.end(); ++it)
        folders.append(it.value().toObject().value(QStringLiteral("folder")).toString());
    return folders;
}

void EncryptedFolderLock::lock(const QByteArray &folderId)
{
    if (_state != Idle)
        return;
    _folderId = folderId;
    _firstRequest.start();
    sendLockRequest();
}

void EncryptedFolderLock::sendLockRequest()
{
    _state = Requesting;
    // No parent: a lock the server grants must be given back even when this object is gone by then.
    auto job = new LockEncryptFolderApiJob(_account, _folderId);
    const QPointer<EncryptedFolderLock> self(this);
    const AccountPtr account = _account;
    const QPointer<SyncJournalDb> journal = _journal;
    const QString folder = _folder;
    connect(job, &LockEncryptFolderApiJob::success, job,
        [self, account, journal, folder](const QByteArray &folderId, const QByteArray &token) {
            if (self) {
                self->lockGranted(token);
                return;
            }
            qCInfo(lcCse) << "The lock of folder" << folderId << "came after its change ended; giving it back";
            noteLock(journal, folderId, token, folder);
            giveBack(account, journal, folderId, token);
        });
    connect(job, &LockEncryptFolderApiJob::error, job, [self, journal, folder](const QByteArray &folderId, int httpErrorCode) {
        // Granted, and its token lost on the way: this device may hold the folder until the server lets it go.
        if (httpErrorCode == 200) {
            qCWarning(lcCse) << "The lock of folder" << folderId << "was granted without a token that could give it back";
            noteLostLock(journal, folderId, folder, true);
        }
        if (self)
            self->lockRefused(httpErrorCode);
    });
    job->start();
}

void EncryptedFolderLock::lockGranted(const QByteArray &token)
{
    _token = token;
    noteLock(_journal, _folderId, _token, _folder);
    // Whatever lock of it was lost, the server let it go.
    noteLostLock(_journal, _folderId, _folder, false);
    if (_state == Releasing) {
        // Given up while the request was on its way.
        sendUnlock();
        return;
    }
    _state = Held;
    emit locked(_folderId, _token);
}

void EncryptedFolderLock::lockRefused(int httpErrorCode)
{
    if (_state == Releasing) {
        finishRelease();
        return;
    }
    // 403 or 423: another change holds the folder. It is waited for, within the limit.
    const bool heldByOther = httpErrorCode == 403 || httpErrorCode == 423;
    if (heldByOther && _firstRequest.elapsed() < _timing.retryLimitMs) {
        qCDebug(lcCse) << "Folder" << _folderId << "is locked, asking again in" << _timing.retryIntervalMs << "ms";
        _state = WaitingToRetry;
        _retryTimer.start(_timing.retryIntervalMs);
        return;
    }
    if (heldByOther)
        qCDebug(lcCse) << "One minute passed, ignoring more attemps to lock the folder.";
    _state = Done;
    emit lockFailed(_folderId, httpErrorCode);
}

bool EncryptedFolderLock::release()
{
    switch (_state) {
    case Idle:
    case Done:
        return false;
    case WaitingToRetry:
        _retryTimer.stop();
        _state = Done;
        return false;
    case Requesting:
        // The answer decides: a granted lock is given back at once.
        _state = Releasing;
        return true;
    case Held:
        sendUnlock();
        return true;
    case Releasing:
        return true;
    }
    return false;
}

void EncryptedFolderLock::sendUnlock()
{
    _state = Releasing;
    ++_unlockAttempts;
    qCDebug(lcCse) << "Calling Unlock";
    // No parent: the server must get its lock back even when this object is gone before the answer.
    auto job = new UnlockEncryptFolderApiJob(_account, _folderId, _token);
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this] { unlockAnswered(200); });
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &, int httpStatus) { unlockAnswered(httpStatus); });
    job->start();
}

void EncryptedFolderLock::unlockAnswered(int httpStatus)
{
    if (lockGoneAfter(httpStatus)) {
        if (httpStatus == 200)
            qCDebug(lcCse) << "Successfully Unlocked";
        else
            qCWarning(lcCse) << "The server no longer holds the lock of folder" << _folderId << ":" << httpStatus;
        noteLock(_journal, _folderId, QByteArray(), _folder);
        finishRelease();
        return;
    }
    qCWarning(lcCse) << "Unlock Error" << _folderId << httpStatus;
    if (_unlockAttempts < _timing.unlockAttempts) {
        _retryTimer.start(_timing.retryIntervalMs);
        return;
    }
    // Nothing more can be done now: the journal keeps the token for the next run.
    qCWarning(lcCse) << "The lock of folder" << _folderId << "is left for the next run to give back";
    finishRelease();
}

void EncryptedFolderLock::finishRelease()
{
    _state = Done;
    emit released();
}

} // namespace KZM
