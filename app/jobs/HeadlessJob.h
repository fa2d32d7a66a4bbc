/*
  ==============================================================================

   HeadlessJob.h
   What the programs that run a job without the window (pegelwerk-cli and
   bench/pw_batch) share: the JSON event lines they print, the standard output
   those lines keep to themselves, and how they read a number argument.

  ==============================================================================
*/

#pragma once

#include "engine/batch/AnalyticsDatapointBundle.h"
#include "engine/batch/JobRecords.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace sysctl
{

//==============================================================================
/**
    The events of a job, one JSON object each, as the headless programs print
    them one per line. Every object starts with "event" naming its kind:

        {"event":"progress","current":C,"total":T}
        {"event":"result", ...the fields of toJsonObject of the record...}
        {"event":"phase","phase":"processing"}
        {"event":"error","message":"..."}
        {"event":"warning","message":"..."}        (something that marks nothing as failed)
        {"event":"complete","cancelled":B,"seconds":S,"peakRssMb":M}
*/
namespace JobEvents
{
    juce::var progress (int current, int total);
    juce::var result (const AnalyticsDatapointBundle& record);
    juce::var phase (const juce::String& phase);
    juce::var error (const juce::String& message);
    juce::var warning (const juce::String& message);
    juce::var complete (bool cancelled, double seconds);

    /** The largest resident set size of this process so far, in MiB. */
    double peakRssMb();
}

//==============================================================================
/**
    Standard output reserved for JSON lines (or another report) of the program.

    keepStandardOutput takes the standard output the program was started with
    for itself and points file descriptor 1 at `replacement` (standard error by
    default), so that text the engine prints there itself (the lossless MP3
    gain's messages) cannot come between the lines. A child process (lame) does
    not inherit the kept descriptor. Lines are written whole, one thread at a time.
*/
class ReportOutput
{
public:
    /** Call once, on the main thread, before any job thread runs. */
    static void keepStandardOutput (int replacement = 2);

    /** Writes the object as JSON on one line (at most 15 decimals) followed by "\n". */
    static void printJsonLine (const juce::var& object);

    /** Writes the text as it is. */
    static void print (const std::string& text);

    /** Called once, on the writing thread, when a write fails (the reader has gone): later
        text is dropped. Set it before any job thread runs; SIGPIPE must be ignored for a
        write to a closed pipe to fail rather than end the program.
    */
    static void whenClosed (std::function<void()> callback);

    /** The descriptor the report goes to (1 until keepStandardOutput). */
    static int descriptor();
};

//==============================================================================
/** The job thread of a headless job, not yet started: an AnalysisOnlyThread when
    `analyseOnly`, else a ProcessingThread, each given the settings and callbacks.
*/
std::unique_ptr<juce::Thread> makeJobThread (bool analyseOnly, ProcessingSettings settings,
                                             JobCompleteCallback onComplete, JobErrorCallback onError);

/** The tracks under a folder as the window's scan finds them (scanForAudioFiles), in the
    order it finds them, each with the folder's parent as its root. What the scan leaves out
    and says so (names that are not UTF-8) is appended to `warnings`, when given.
*/
juce::Array<InputFileEntry> tracksInFolder (const juce::File& folder, juce::StringArray* warnings = nullptr);

//==============================================================================
/** A whole number in [low, high], written as an optional sign and decimal digits only (no
    spaces inside, nothing after); false for anything else, also for a number out of range.
*/
bool parseWholeNumber (const juce::String& text, long long low, long long high, long long& value);

} // namespace sysctl
