/*
  ==============================================================================

   JobAbandon.cpp

  ==============================================================================
*/

#include "engine/system/JobAbandon.h"

#include <atomic>

namespace sysctl
{

namespace
{
    // One flag for the whole process, shared by every thread; it stays true from request() until
    // clear().
    std::atomic<bool> abandoned { false };
    // A lock-free atomic takes no lock, so request() can store it from a signal handler without
    // waiting on the thread it interrupted.
    static_assert (std::atomic<bool>::is_always_lock_free, "request() must be async-signal-safe");
}

void JobAbandon::request() noexcept       { abandoned.store (true); }
bool JobAbandon::isRequested() noexcept   { return abandoned.load (std::memory_order_relaxed); }
void JobAbandon::clear() noexcept         { abandoned.store (false); }

void JobAbandon::throwIfRequested()
{
    // Polled inside long loops, so an abandon takes effect at the next check rather than at once.
    if (isRequested())
        throw JobAbandoned {};
}

} // namespace sysctl
