/*
  ==============================================================================

   JobAbandon.h
   Giving up the running job at once, in the middle of a track: the request,
   and the places of the work that look at it.

  ==============================================================================
*/

#pragma once

namespace sysctl
{

//==============================================================================
/**
    Thrown out of a job's work once the job is abandoned. It is no std::exception
    on purpose: the handlers that end one track as failed (and go on with the next)
    take std::exception only, so this one goes past them to the job itself, which
    removes what the run made and commits nothing.
*/
struct JobAbandoned final {};

/**
    One request per process to abandon the job that runs now, at once (a second
    Ctrl-C at a terminal). A cancel (the job thread's exit flag) lets the tracks in
    progress finish; an abandon does not: the long loops of a track's work (the
    limiter, the meter, the wait for a lame child, which is then killed) look at
    the request and throw JobAbandoned. The saving phase never looks at it, so a
    saving that has begun is finished.

    request() and isRequested() are async-signal-safe and may be called from any
    thread.
*/
namespace JobAbandon
{
    /** Asks the running job's work to stop where it is. Stays set until clear(). */
    void request() noexcept;

    /** True once request() was called (and not cleared since). */
    bool isRequested() noexcept;

    /** Throws JobAbandoned when the job is abandoned; does nothing otherwise. */
    void throwIfRequested();

    /** Forgets the request, before another job runs in this process. */
    void clear() noexcept;
}

} // namespace sysctl
