/*
 * Wraps the monotonic standard clock in a callable that returns whole milliseconds.
 */
#include "steadyclock.h"

namespace KZM {

SteadyClock systemSteadyClock()
{
    return [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
}

} // namespace KZM
