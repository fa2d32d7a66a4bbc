/*
 * Turns the exception in flight into one text that goes to the log and then to onError.
 * reportCurrentException rethrows it to tell a std::exception from anything else. Each logger
 * catches its own failures and falls back to a fixed text through reportCritical, which swallows
 * whatever is left, so no path lets an exception out.
 */
#include "app/jobs/JobExceptionReporting.h"

#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>

namespace sysctl
{

namespace
{
    // An empty callback is skipped, so onError may be left unset.
    void callIfSet (const JobErrorCallback& onError, const juce::String& text)
    {
        if (onError)
            onError (text);
    }

    /** The last resort: nothing may leave a job thread, not even from the error callback itself. */
    void reportCritical (const JobErrorCallback& onError, const juce::String& text)
    {
        try
        {
            juce::Logger::writeToLog (text);
            callIfSet (onError, text);
        }
        catch (...)
        {
        }
    }
}

juce::String exceptionTypeName (const std::exception& e)
{
    const char* mangled = typeid (e).name();
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, which std::free releases. On a non-zero status the
    // mangled name is used instead.
    std::unique_ptr<char, void (*) (void*)> demangled (abi::__cxa_demangle (mangled, nullptr, nullptr, &status), std::free);
    return juce::String::fromUTF8 (status == 0 && demangled != nullptr ? demangled.get() : mangled);
}

void reportCurrentException (JobErrorCallback onError)
{
    auto current = std::current_exception();
    if (current == nullptr)
        return;

    try
    {
        // Rethrown only so the handlers below can pick it by type.
        std::rethrow_exception (current);
    }
    catch (const std::exception& e)
    {
        logStdException (e, onError);
    }
    catch (...)
    {
        logUnknownException (onError);
    }
}

void logStdException (const std::exception& e, JobErrorCallback onError)
{
    try
    {
        const auto text = juce::String ("ERROR Exception thrown: ") + ": Type(" + exceptionTypeName (e) + ") - "
                          + juce::String::fromUTF8 (e.what());
        juce::Logger::writeToLog (text);
        callIfSet (onError, text);
    }
    catch (...)
    {
        reportCritical (onError, "CRITICAL ERROR: Failed to log standard exception.");
    }
}

void logUnknownException (JobErrorCallback onError)
{
    try
    {
        const auto text = juce::String ("ERROR Unexpected Unknown Exception") + ". Non-standard exception caught.";
        juce::Logger::writeToLog (text);
        callIfSet (onError, text);
    }
    catch (...)
    {
        reportCritical (onError, "CRITICAL ERROR: Failed to log unknown exception.");
    }
}

} // namespace sysctl
