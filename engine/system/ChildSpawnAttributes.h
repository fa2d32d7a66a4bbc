/*
  ==============================================================================

   ChildSpawnAttributes.h

  ==============================================================================
*/

#pragma once

#include <csignal>
#include <spawn.h>

namespace sysctl
{

//==============================================================================
/**
    The posix_spawn attributes of a child program: it starts with no blocked
    signals and with SIGPIPE at its default action, whatever signal mask the
    spawning thread has and whatever this process does with SIGPIPE.

    The attributes are made with the object and destroyed with it.
*/
class ChildSpawnAttributes
{
public:
    ChildSpawnAttributes()
    {
        posix_spawnattr_init (&attributes);
        sigset_t noSignals, defaults;
        sigemptyset (&noSignals);
        sigemptyset (&defaults);
        sigaddset (&defaults, SIGPIPE);
        posix_spawnattr_setsigmask (&attributes, &noSignals);
        posix_spawnattr_setsigdefault (&attributes, &defaults);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    ~ChildSpawnAttributes()
    {
        posix_spawnattr_destroy (&attributes);
    }

    ChildSpawnAttributes (const ChildSpawnAttributes&) = delete;
    ChildSpawnAttributes& operator= (const ChildSpawnAttributes&) = delete;

    /** For posix_spawn and posix_spawnp. */
    const posix_spawnattr_t* get() const noexcept    { return &attributes; }

private:
    posix_spawnattr_t attributes;
};

} // namespace sysctl
