#pragma once

#include "dravlinlib.h"

#include <QtGlobal>

#include <functional>
#include <memory>

class QThread;

namespace KZM {

/**
 * The low-priority threads that help a sync run (folder readers, record makers, the maker of entries taken from
 * the journal, the releaser of a finished run): one thread per role, started on first use and kept for the
 * life of the process, idle between runs.
 *
 * A thread allocates from a malloc arena of its own. Helpers made anew for every run came to other arenas
 * each time, so every arena kept a run's worth of freed memory and a process that syncs for weeks held
 * several runs' worth; a role that always runs on the same thread allocates where its last run freed.
 *
 * Any thread may start work. Work started for a role whose thread is busy (a run of another folder at the
 * same time) runs on a thread of its own instead, so that no run ever waits for another.
 */
class DRAVLIN_EXPORT HelperThreads
{
public:
    enum Role {
        FolderReader,
        FolderReader2,
        FolderReader3,
        RecordMaker,
        RecordMaker2,
        JournalEntryMaker,
        RoleCount
    };

    /** Work started by start(): wait() returns when it has ended; the destructor waits too. */
    class DRAVLIN_EXPORT Work
    {
    public:
        Work();
        Work(Work &&other) noexcept;
        Work &operator=(Work &&other) noexcept;
        ~Work();
        Q_DISABLE_COPY(Work)

        /** Blocks until the work has ended; nothing when there is none. */
        void wait();

        struct State; // private to the implementation

    private:
        friend class HelperThreads;
        std::shared_ptr<State> _state;
        std::unique_ptr<QThread> _ownThread;
    };

    /** Runs @p work on @p role's thread, or on a new thread while that one is busy. */
    static Work start(Role role, std::function<void()> work);

    /**
     * Runs @p work on the releaser's thread without waiting for it: work released this way runs one after
     * the other, in order. Meant for freeing what a run leaves behind.
     */
    static void release(std::function<void()> work);
};

} // namespace KZM
