#pragma once

#include "tallowmeresynclib.h"

namespace KZM {

/**
 * The outcome of one folder's current or last sync run.
 * Only the status enumeration is here so far; the fields, counters and their rules follow with the sync item.
 */
class TALLOWMERESYNC_EXPORT SyncResult
{
public:
    // The numbers are stored and compared by callers; keep them.
    enum Status {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6,
        Error = 7,
        SetupError = 8,
        Paused = 9,
    };
};

} // namespace KZM
