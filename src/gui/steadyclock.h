#pragma once

#include <chrono>
#include <functional>

namespace KZM {

/**
 * A source of milliseconds that never jumps (only differences mean anything). Objects with timing rules take
 * one, so that tests can move time forward without waiting.
 */
using SteadyClock = std::function<std::chrono::milliseconds()>;

/** Reads std::chrono::steady_clock. */
SteadyClock systemSteadyClock();

} // namespace KZM
