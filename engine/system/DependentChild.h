/*
  ==============================================================================

   DependentChild.h
   Starting a helper program that never outlives this process.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace sysctl
{

//==============================================================================
/**
    Starts the program `arguments[0]` (a path; the PATH is not searched) with the
    other entries as its arguments and this process's environment, and returns
    its process id, or -1 with errno set when it cannot be started (missing, not
    executable, no process left).

    The child starts with its standard input, output and error on /dev/null (so a
    chatty program never blocks on a full pipe), no signal blocked and SIGPIPE at
    its default action, whatever this thread and process do with them, in a
    process group of its own (so that one kill of the group reaches whatever it
    starts in turn), and with SIGKILL as its parent-death signal: the kernel kills
    it when the thread that started it ends, and so at the latest when this
    process ends, by a kill -9 too. The caller waits for (and reaps) the child on
    the thread that started it.

    posix_spawn cannot set a parent-death signal, so the child is made with vfork
    and sets it itself before exec; if this process was already gone by then, the
    child ends at once instead of running. Only system calls run between the vfork
    and the exec, on data prepared before it.
*/
pid_t startDependentChild (const juce::StringArray& arguments);

} // namespace sysctl
