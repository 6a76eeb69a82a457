#include "helperthreads.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <deque>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace KZM {

namespace {
struct Worker;
}

struct HelperThreads::Work::State
{
    Worker *worker;
    std::function<void()> work;
    bool done = false; // guarded by the worker's mutex
};

namespace {

// One role's thread and what it is asked to do; everything guarded by mutex.
struct Worker
{
    QMutex mutex;
    QWaitCondition changed;
    std::deque<std::shared_ptr<HelperThreads::Work::State>> queue;
    bool busy = false;
    bool stop = false;
    std::unique_ptr<QThread> thread;

    void loop()
    {
        QMutexLocker locker(&mutex);
        for (;;) {
            while (queue.empty() && !stop)
                changed.wait(&mutex);
            if (queue.empty())
                return;
            const std::shared_ptr<HelperThreads::Work::State> state = queue.front();
            queue.pop_front();
            busy = true;
            locker.unlock();
            state->work();
            state->work = nullptr; // what it held goes here, on this thread
            locker.relock();
            busy = false;
            state->done = true;
            changed.wakeAll();
        }
    }

    // Called with the mutex held.
    void ensureThread()
    {
        if (thread)
            return;
        thread.reset(QThread::create([this] { loop(); }));
        thread->setObjectName(QStringLiteral("SyncHelper"));
        thread->start(QThread::LowPriority);
    }
};

// The releaser is the last role; it takes no work through start().
constexpr int releaser = HelperThreads::RoleCount;

struct Workers
{
    Worker worker[HelperThreads::RoleCount + 1];

    Workers()
    {
#ifdef __GLIBC__
        // A kept thread's next run allocates from the blocks its last run freed. Small blocks kept apart
        // for quick reuse never merge again, so that run got its paths and records scattered over the
        // whole heap, and comparing them cost a third more. Merged when freed, they come back in one piece.
        // The setting is the whole process's: glibc has none per thread.
        mallopt(M_MXFAST, 0);
#endif
    }

    ~Workers()
    {
        for (Worker &w : worker) {
            {
                QMutexLocker locker(&w.mutex);
                w.stop = true;
                w.changed.wakeAll();
            }
            if (w.thread)
                w.thread->wait();
        }
    }
};

Workers &workers()
{
    static Workers all;
    return all;
}

} // namespace

HelperThreads::Work::Work() = default;
HelperThreads::Work::Work(Work &&other) noexcept = default;

HelperThreads::Work &HelperThreads::Work::operator=(Work &&other) noexcept
{
    if (this != &other) {
        wait();
        _state = std::move(other._state);
        _ownThread = std::move(other._ownThread);
    }
    return *this;
}

HelperThreads::Work::~Work()
{
    wait();
}

void HelperThreads::Work::wait()
{
    if (_ownThread) {
        _ownThread->wait();
        _ownThread.reset();
    }
    if (!_state)
        return;
    Worker *w = _state->worker;
    QMutexLocker locker(&w->mutex);
    while (!_state->done)
        w->changed.wait(&w->mutex);
    locker.unlock();
    _state.reset();
}

HelperThreads::Work HelperThreads::start(Role role, std::function<void()> work)
{
    Work started;
    Worker &w = workers().worker[role];
    {
        QMutexLocker locker(&w.mutex);
        if (!w.busy && w.queue.empty()) {
            w.ensureThread();
            started._state = std::make_shared<Work::State>();
            started._state->worker = &w;
            started._state->work = std::move(work);
            w.queue.push_back(started._state);
            w.changed.wakeAll();
            return started;
        }
    }
    started._ownThread.reset(QThread::create(std::move(work)));
    started._ownThread->start(QThread::LowPriority);
    return started;
}

void HelperThreads::release(std::function<void()> work)
{
    Worker &w = workers().worker[releaser];
    QMutexLocker locker(&w.mutex);
    w.ensureThread();
    auto state = std::make_shared<Work::State>();
    state->worker = &w;
    state->work = std::move(work);
    w.queue.push_back(std::move(state));
    w.changed.wakeAll();
}

} // namespace KZM
