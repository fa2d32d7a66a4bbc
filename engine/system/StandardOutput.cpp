/*
  ==============================================================================

   StandardOutput.cpp

  ==============================================================================
*/

#include "engine/system/StandardOutput.h"

#include <cstdio>

namespace sysctl
{

namespace
{
    // Each thread keeps its own innermost redirect, so a redirect on one thread never catches
    // another thread's text; null means the text goes straight to stdout.
    thread_local ScopedStandardOutputRedirect* currentRedirect = nullptr;
}

void writeStandardOutput (const std::string& text)
{
    if (auto* redirect = currentRedirect)
    {
        redirect->receiver (text);
        return;
    }

    std::fwrite (text.data(), 1, text.size(), stdout);
    std::fflush (stdout);
}

ScopedStandardOutputRedirect::ScopedStandardOutputRedirect (std::function<void (const std::string&)> r)
    : receiver (std::move (r)),
      previous (currentRedirect)
{
    // Pushes this redirect on the thread's chain: the saved outer one comes back when this one
    // ends.
    currentRedirect = this;
}

ScopedStandardOutputRedirect::~ScopedStandardOutputRedirect()
{
    // Restores the outer redirect, so nested redirects have to end in the reverse order of their
    // creation, on the thread that made them.
    currentRedirect = previous;
}

} // namespace sysctl
