#include "encryptedfolderlock.h"

#include "account.h"
#include "clientsideencryptionjobs.h"
#include "encryptionhelper.h"

#include <QPointer>

namespace KZM {

EncryptedFolderLock::Timing EncryptedFolderLock::defaultTiming;

namespace {

    // Gives back a lock that nobody will use. The request holds the account and outlives whoever sent it.
    void giveBack(const AccountPtr &account, const QByteArray &folderId, const QByteArray &token)
    {
        auto job = new UnlockEncryptFolderApiJob(account, folderId, token);
        QObject::connect(job, &UnlockEncryptFolderApiJob::error, [folderId](const QByteArray &, int httpStatus) {
            qCWarning(lcCse) << "The lock of folder" << folderId << "could not be given back:" << httpStatus;
        });
        job->start();
    }

} // namespace

EncryptedFolderLock::EncryptedFolderLock(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
    _retryTimer.setSingleShot(true);
    connect(&_retryTimer, &QTimer::timeout, this, &EncryptedFolderLock::sendLockRequest);
}

EncryptedFolderLock::~EncryptedFolderLock()
{
    if (_state == Held) {
        qCInfo(lcCse) << "Giving back the lock of folder" << _folderId << "of a change that ended without it";
        giveBack(_account, _folderId, _token);
    }
    // A lock request still under way finds this object gone and gives back what it is granted.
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
    connect(job, &LockEncryptFolderApiJob::success, job,
        [self, account](const QByteArray &folderId, const QByteArray &token) {
            if (self) {
                self->lockGranted(token);
                return;
            }
            qCInfo(lcCse) << "The lock of folder" << folderId << "came after its change ended; giving it back";
            giveBack(account, folderId, token);
        });
    connect(job, &LockEncryptFolderApiJob::error, job, [self](const QByteArray &, int httpErrorCode) {
        if (self)
            self->lockRefused(httpErrorCode);
    });
    job->start();
}

void EncryptedFolderLock::lockGranted(const QByteArray &token)
{
    _token = token;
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
    qCDebug(lcCse) << "Calling Unlock";
    // No parent: the server must get its lock back even when this object is gone before the answer.
    auto job = new UnlockEncryptFolderApiJob(_account, _folderId, _token);
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this](const QByteArray &) {
        qCDebug(lcCse) << "Successfully Unlocked";
        finishRelease();
    });
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &, int httpStatus) {
        qCWarning(lcCse) << "Unlock Error" << _folderId << httpStatus;
        finishRelease();
    });
    job->start();
}

void EncryptedFolderLock::finishRelease()
{
    _state = Done;
    emit released();
}

} // namespace KZM
