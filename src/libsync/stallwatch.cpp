#include "stallwatch.h"

namespace KZM {

qint64 StallWatch::windowMsec = 3 * 60 * 1000;
const qint64 StallWatch::minimumBytes = 16 * 1024;

bool StallWatch::bytesArrived(qint64 bytes)
{
    // The first window begins with the first byte: waiting for an answer is the time-out's business.
    if (!_window.isValid())
        _window.start();
    _bytes += bytes;
    if (_window.elapsed() < windowMsec)
        return false;
    const bool stalled = !_heldBack && _bytes < minimumBytes;
    _window.restart();
    _bytes = 0;
    _heldBack = false;
    return stalled;
}

} // namespace KZM
