/*
  ==============================================================================

   HeadlessJob.cpp

  ==============================================================================
*/

#include "app/jobs/HeadlessJob.h"
#include "app/jobs/AnalysisOnlyThread.h"
#include "app/jobs/ProcessingThread.h"
#include "app/scan/ScanThread.h"
#include "engine/AppConstants.h"
#include "engine/system/FileReplace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <mutex>

namespace sysctl
{

namespace
{
    /** {"event": name} followed by the fields, in their order. */
    juce::var event (const juce::String& name, std::initializer_list<std::pair<juce::Identifier, juce::var>> fields = {})
    {
        // The returned var holds the object by reference count. Properties keep the order they are
        // set in, so "event" is always the first key, followed by the fields as listed.
        auto* object = new juce::DynamicObject();
        object->setProperty ("event", name);
        for (const auto& [key, value] : fields)
            object->setProperty (key, value);
        return juce::var (object);
    }

    // State shared by every ReportOutput call: outputLock serialises the writes and guards closed
    // and onClosed, while reportDescriptor changes only in keepStandardOutput.
    std::mutex outputLock;
    int reportDescriptor = STDOUT_FILENO;
    std::function<void()> onClosed;
    bool closed = false;
}

//==============================================================================
juce::var JobEvents::progress (int current, int total)
{
    return event ("progress", { { "current", current }, { "total", total } });
}

juce::var JobEvents::result (const AnalyticsDatapointBundle& record)
{
    // The record's fields are copied in after "event", so the line starts with its kind even
    // though toJsonObject builds an object of its own.
    auto e = event ("result");
    const auto fields = toJsonObject (record);
    for (const auto& property : fields.getDynamicObject()->getProperties())
        e.getDynamicObject()->setProperty (property.name, property.value);
    return e;
}

juce::var JobEvents::phase (const juce::String& phase)     { return event ("phase", { { "phase", phase } }); }
juce::var JobEvents::error (const juce::String& message)   { return event ("error", { { "message", message } }); }
juce::var JobEvents::warning (const juce::String& message) { return event ("warning", { { "message", message } }); }

juce::var JobEvents::complete (bool cancelled, double seconds)
{
    return event ("complete", { { "cancelled", cancelled }, { "seconds", seconds }, { "peakRssMb", peakRssMb() } });
}

double JobEvents::peakRssMb()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_maxrss / 1024.0; // kilobytes on Linux
}

//==============================================================================
void ReportOutput::keepStandardOutput (int replacement)
{
    // Flushed first so that text still buffered by stdio reaches the original output and not the
    // replacement.
    std::fflush (stdout);
    // The copy takes the lowest free descriptor from 3 up, so it never takes the place of 0, 1 or
    // 2.
    const int copy = ::fcntl (STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);   // a child (lame) does not inherit it

    if (copy < 0)
        return;

    // If redirecting fails, the copy is closed and the report stays on descriptor 1, just as when
    // the copy itself could not be made.
    if (::dup2 (replacement, STDOUT_FILENO) < 0)
    {
        ::close (copy);
        return;
    }

    reportDescriptor = copy;
}

void ReportOutput::printJsonLine (const juce::var& object)
{
    print (juce::JSON::toString (object, true, 15).toStdString() + "\n");
}

void ReportOutput::print (const std::string& text)
{
    const std::lock_guard<std::mutex> lock (outputLock);

    // After the first failed write, every later text is dropped without trying again. onClosed
    // runs while outputLock is held, so it must not print.
    if (closed || writeAll (reportDescriptor, text.data(), text.size()))
        return;

    closed = true;

    if (onClosed != nullptr)
        onClosed();
}

void ReportOutput::whenClosed (std::function<void()> callback)
{
    const std::lock_guard<std::mutex> lock (outputLock);
    onClosed = std::move (callback);
}

int ReportOutput::descriptor()
{
    return reportDescriptor;
}

//==============================================================================
bool parseWholeNumber (const juce::String& text, long long low, long long high, long long& value)
{
    // Example: " +42 " is trimmed to "+42", the plus is stepped over and from_chars reads 42.
    // "+-3", "+" alone, "4 2" (parsing stops short of the end) and anything beyond long long
    // (result_out_of_range) all give false and leave value untouched.
    const auto digits = text.trim().toStdString();
    const auto* first = digits.data();
    const auto* last = first + digits.size();

    // from_chars reads a minus sign but not a plus: a plus is stepped over, and takes no minus after it.
    if (first != last && *first == '+' && (++first == last || *first == '-'))
        return false;

    long long parsed = 0;
    const auto [end, error] = std::from_chars (first, last, parsed);

    if (error != std::errc() || end != last || parsed < low || parsed > high)
        return false;

    value = parsed;
    return true;
}

std::unique_ptr<juce::Thread> makeJobThread (bool analyseOnly, ProcessingSettings settings,
                                             JobCompleteCallback onComplete, JobErrorCallback onError)
{
    if (analyseOnly)
        return std::make_unique<AnalysisOnlyThread> (std::move (settings), std::move (onComplete), std::move (onError));

    return std::make_unique<ProcessingThread> (std::move (settings), std::move (onComplete), std::move (onError));
}

juce::Array<InputFileEntry> tracksInFolder (const juce::File& folder, juce::StringArray* warnings)
{
    juce::Array<InputFileEntry> tracks;
    // Each record gives its full path and, as root, the folder's parent. When the folder is not a
    // directory, the scan reports nothing and the list comes back empty.
    scanForAudioFiles (folder, AppConstants::supportedExtensions, [&tracks] (const juce::Array<juce::var>& batch)
    {
        for (const auto& record : batch)
            tracks.add ({ record["path"].toString(), record["inputPath"].toString() });
    },
    [warnings] (const juce::String& text)
    {
        if (warnings != nullptr)
            warnings->add (text);
    });
    return tracks;
}

} // namespace sysctl
