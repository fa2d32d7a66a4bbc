/*
  ==============================================================================

   LogRouter.h
   The one logger JUCE knows of, installed once for the life of the program:
   it hands every line to the program's log (or a test's) and lets a thread
   hold its own lines back.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace sysctl
{

//==============================================================================
/**
    JUCE keeps its current logger in a plain pointer that every thread reads
    whenever it logs, so replacing it while other threads log is a data race, and
    a line logged just then can reach a logger that no longer exists. This
    program therefore sets that pointer once, during static initialisation
    (before any thread of its own runs), to the router, and never again;
    everything that wants the lines asks the router instead:

    - setDestination names the logger that receives the lines (the session log, a
      test's capture); the router calls it under a lock, so once setDestination
      has returned no thread is inside the old one any more, and it may go.
    - a ScopedCapture takes the lines that its own thread logs, and only those,
      while it exists (the batch's workers hold a track's lines back with it).

    Apart from the router's own installation, code of this program never calls
    juce::Logger::setCurrentLogger.
*/
class LogRouter
{
public:
    /** The logger that receives every line not captured by its thread; nullptr: JUCE's
        default (juce::Logger::outputDebugString). Waits for lines being handed to the old one.
    */
    static void setDestination (juce::Logger* destination);

    /** The logger given to setDestination. */
    static juce::Logger* getDestination();

    /** True while the router is the logger JUCE calls (always, unless someone replaced it). */
    static bool isInstalled();

    //==============================================================================
    /** While it exists, every line the constructing thread logs goes to `receiver` (on that
        thread) instead of to the destination. Captures nest; the innermost one receives the
        line. Other threads are not affected.
    */
    class ScopedCapture
    {
    public:
        explicit ScopedCapture (std::function<void (const juce::String&)> receiver);
        ~ScopedCapture();

        ScopedCapture (const ScopedCapture&) = delete;
        ScopedCapture& operator= (const ScopedCapture&) = delete;

    private:
        std::function<void (const juce::String&)> receiver;
        const std::function<void (const juce::String&)>* previous;
    };

    LogRouter() = delete;
};

} // namespace sysctl
