/*
  ==============================================================================

   StandardOutput.h
   Messages for standard output, which a thread can hold back and hand on in
   an order of its caller's choosing.

  ==============================================================================
*/

#pragma once

#include <functional>
#include <string>

namespace sysctl
{

//==============================================================================
/** Writes the text to standard output and flushes it, or, while the calling thread has a
    ScopedStandardOutputRedirect, hands it to that redirect instead.
*/
void writeStandardOutput (const std::string& text);

//==============================================================================
/**
    While it exists, everything the constructing thread writes through writeStandardOutput
    goes to the given function instead (on that thread). Redirects nest; the innermost one
    receives the text. Other threads are not affected.
*/
class ScopedStandardOutputRedirect
{
public:
    explicit ScopedStandardOutputRedirect (std::function<void (const std::string&)> receiver);
    ~ScopedStandardOutputRedirect();

    ScopedStandardOutputRedirect (const ScopedStandardOutputRedirect&) = delete;
    ScopedStandardOutputRedirect& operator= (const ScopedStandardOutputRedirect&) = delete;

private:
    std::function<void (const std::string&)> receiver;
    ScopedStandardOutputRedirect* previous;

    friend void writeStandardOutput (const std::string&);
};

} // namespace sysctl
