#pragma once

#include "tallowmeresynclib.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSharedPointer>
#include <QTimer>

namespace KZM {

class Account;
using AccountPtr = QSharedPointer<Account>;

/**
 * The server-side lock of one encrypted folder, taken for one change of its metadata. It asks for the lock,
 * asks again while another change holds it (within a time limit), keeps the token, and gives the lock back on
 * every outcome: release(), or its own destruction. A lock that the server grants after its owner gave up or
 * went away is given back as soon as the answer arrives. Main thread.
 */
class TALLOWMERESYNC_EXPORT EncryptedFolderLock : public QObject
{
    Q_OBJECT
public:
    struct Timing
    {
        /** Milliseconds between a refusal and the next request. */
        int retryIntervalMs = 5000;
        /** How long after the first request a refusal is still followed by another request. */
        int retryLimitMs = 300000;
    };
    /** What new locks start with; tests shorten it. */
    static Timing defaultTiming;

    explicit EncryptedFolderLock(AccountPtr account, QObject *parent = nullptr);
    /** Gives a held lock back; a request still under way gives back what it is granted. */
    ~EncryptedFolderLock() override;

    void setTiming(const Timing &timing) { _timing = timing; }
    const Timing &timing() const { return _timing; }

    /** Asks for the lock of the folder with the file id @p folderId; ends in locked() or lockFailed(). Once. */
    void lock(const QByteArray &folderId);
    /**
     * Gives the lock back, or stops asking for it. True when the server has yet to answer: released() follows
     * (also when the unlock is refused, since nothing more can be done). False when nothing is or will be held.
     */
    bool release();

    bool isLocked() const { return _state == Held; }
    QByteArray folderId() const { return _folderId; }
    /** The token of the held lock; empty before the lock was granted. */
    QByteArray token() const { return _token; }

Q_SIGNALS:
    void locked(const QByteArray &folderId, const QByteArray &token);
    /** The server refused the lock (again after the limit) or could not be asked; nothing is held. */
    void lockFailed(const QByteArray &folderId, int httpErrorCode);
    void released();

private:
    enum State { Idle, Requesting, WaitingToRetry, Held, Releasing, Done };

    void sendLockRequest();
    void lockGranted(const QByteArray &token);
    void lockRefused(int httpErrorCode);
    void sendUnlock();
    void finishRelease();

    AccountPtr _account;
    QByteArray _folderId;
    QByteArray _token;
    State _state = Idle;
    Timing _timing = defaultTiming;
    QElapsedTimer _firstRequest;
    QTimer _retryTimer;
};

} // namespace KZM
