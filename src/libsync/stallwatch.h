#pragma once

#include "tallowmeresynclib.h"

#include <QElapsedTimer>
#include <QtGlobal>

namespace KZM {

/**
 * Tells a transfer that crawls from one that moves, for a server that keeps a connection alive with a trickle
 * of bytes (each of which restarts a job's time-out). Bytes are counted in windows of windowMsec that begin
 * with the first byte; a window that ends with fewer than minimumBytes is a stall, unless this side held data
 * back during it (bandwidth limits). A plain value of the job that reads.
 */
class TALLOWMERESYNC_EXPORT StallWatch
{
public:
    /** Length of a window in milliseconds, for every watch: 3 minutes. Tests shorten it. */
    static qint64 windowMsec;
    /** What a window must bring for the transfer to count as moving: far below any useful rate. */
    static const qint64 minimumBytes;

    /** @p bytes arrived. True when this closed a window that makes the transfer stalled. */
    bool bytesArrived(qint64 bytes);
    /** This side kept arrived data waiting: the current window says nothing about the server. */
    void heldBack() { _heldBack = true; }

private:
    QElapsedTimer _window;
    qint64 _bytes = 0;
    bool _heldBack = false;
};

} // namespace KZM
