#pragma once

#include "tallowmeresynclib.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace KZM {

class Account;
using AccountPtr = QSharedPointer<Account>;
class SyncJournalDb;

/**
 * The server-side lock of one encrypted folder, taken for changes of its metadata. It asks for the lock,
 * asks again while another change holds it (within a time limit), keeps the token, and gives the lock back on
 * every outcome: release(), or its own destruction. A lock that the server grants after its owner gave up or
 * went away is given back as soon as the answer arrives. An unlock that fails for a passing reason is sent
 * again a few times. With a journal, the token is kept there from the grant until the server took the lock
 * back, so that a lock a crash or a failed unlock left behind is given back by the next run
 * (giveBackLeftovers()). Main thread.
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
        /** Unlock requests sent before a lock is left for the next run; a refusal of the token ends sooner. */
        int unlockAttempts = 3;
    };
    /** What new locks start with; tests shorten it. */
    static Timing defaultTiming;

    explicit EncryptedFolderLock(AccountPtr account, QObject *parent = nullptr);
    /** Gives a held lock back; a request still under way gives back what it is granted. */
    ~EncryptedFolderLock() override;

    void setTiming(const Timing &timing) { _timing = timing; }
    const Timing &timing() const { return _timing; }
    /**
     * Keeps the token of a granted lock in @p journal until the server has the lock back; @p folder (relative to
     * the WebDAV root) names the folder to the user. Call before lock(). The journal may go before this object.
     */
    void setJournal(SyncJournalDb *journal, const QString &folder);

    /**
     * Gives back the locks that an earlier run took with @p journal and did not give back; @p done runs (in the
     * context of @p receiver) once the server answered each. False, and nothing is sent, when there are none.
     */
    static bool giveBackLeftovers(const AccountPtr &account, SyncJournalDb *journal, QObject *receiver,
        const std::function<void()> &done);
    /** The folders (relative to the WebDAV root) whose locks @p journal still holds. */
    static QStringList leftoverFolders(SyncJournalDb *journal);

    /** Asks for the lock of the folder with the file id @p folderId; ends in locked() or lockFailed(). Once. */
    void lock(const QByteArray &folderId);
    /**
     * Gives the lock back, or stops asking for it. True when the server has yet to answer: released() follows
     * (also when the unlock is refused, since nothing more can be done). False when nothing is or will be held.
     */
    bool release();

    bool isLocked() const { return _state == Held; }
    /**
     * Whether the server granted a lock of the folder to this device in an answer that lost its token on the way
     * (lockFailed() with 200), and has not granted one since: a refusal may then be that lock, which the server
     * keeps until it lets it go. Needs the journal.
     */
    bool mayHoldLostLock() const;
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
    void unlockAnswered(int httpStatus);
    void finishRelease();

    AccountPtr _account;
    QPointer<SyncJournalDb> _journal;
    QString _folder;
    int _unlockAttempts = 0;
    QByteArray _folderId;
    QByteArray _token;
    State _state = Idle;
    Timing _timing = defaultTiming;
    QElapsedTimer _firstRequest;
    QTimer _retryTimer;
};

} // namespace KZM
