/*
 * Makes each track's result record, fills in its levels and sends it through the job's callback.
 * Each report method sets the outcome's flag or error text, writes one log line and then emits the
 * record. createResult, setLevels and markUnsupported are static and never send anything;
 * reportUnsupported adds the send to markUnsupported. Text moves between juce::String and
 * std::string as UTF-8 in both directions.
 */
#include "engine/batch/ResultReporter.h"

#include "engine/staging/StagingArea.h"

#include <string>

namespace sysctl
{

namespace
{
    // Passes the byte count of the std::string, so the conversion does not depend on a terminator
    // and decodes the UTF-8 that toStdString produces.
    juce::String fromUtf8 (const std::string& text)
    {
        return juce::String::fromUTF8 (text.data(), (int) text.size());
    }
}

ResultReporter::ResultReporter (TrackResultCallback callback)
    : onTrackResult (std::move (callback))
{
}

AnalyticsDatapointBundle ResultReporter::createResult (const juce::File& track, const juce::String& rootText)
{
    AnalyticsDatapointBundle record;
    record.filename = track.getFileName().toStdString();
    record.filePath = track.getFullPathName().toStdString();
    record.inputPath = rootText.toStdString();
    record.fileExtension = track.getFileExtension().toStdString();
    return record;
}

// adjustedLoudness is simply the target, but adjustedPeak is the measured peak moved by the gain
// in dB: a peak of -3 with a gain of +5 gives 2, which reportWouldClip logs as "would be clipped
// by 2.000000dB".
void ResultReporter::setLevels (AnalyticsDatapointBundle& record, float loudness, float peak, float target, float gain)
{
    record.originalLoudness = loudness;
    record.originalPeak = peak;
    record.adjustedLoudness = target;
    record.adjustedPeak = peak + gain;
}

void ResultReporter::emit (const AnalyticsDatapointBundle& record) const
{
    onTrackResult (record);
}

void ResultReporter::markUnsupported (AnalyticsDatapointBundle& record, const juce::File& track)
{
    record.skippedDueToUnsupportedFormat = true;
    juce::Logger::writeToLog ("Skipping file: '" + track.getFullPathName() + ": Unsupported format or does not exist.");
}

void ResultReporter::reportUnsupported (AnalyticsDatapointBundle& record, const juce::File& track) const
{
    markUnsupported (record, track);
    emit (record);
}

void ResultReporter::reportChannelLayout (AnalyticsDatapointBundle& record, const std::string& message) const
{
    record.skippedDueToUnsupportedChannelLayout = true;
    juce::Logger::writeToLog ("Skipping file '" + fromUtf8 (record.filename) + "': " + fromUtf8 (message));
    emit (record);
}

void ResultReporter::reportError (AnalyticsDatapointBundle& record, const std::string& message) const
{
    record.errorDuringProcessing = message;
    juce::Logger::writeToLog ("ERROR: " + fromUtf8 (message));
    emit (record);
}

void ResultReporter::reportCached (AnalyticsDatapointBundle& record, const juce::File& track) const
{
    juce::Logger::writeToLog ("Skipping cached file: '" + track.getFullPathName());
    emit (record);
}

void ResultReporter::reportWouldClip (AnalyticsDatapointBundle& record, const juce::File& track) const
{
    juce::Logger::writeToLog ("WARNING: " + track.getFileName() + " would be clipped by "
                              + juce::String (std::to_string (record.adjustedPeak)) + "dB, skipping processing");
    emit (record);
}

void ResultReporter::reportSkipped (AnalyticsDatapointBundle& record, const juce::String& reason) const
{
    const auto name = fromUtf8 (record.filename);
    // Only the record's text ends with a full stop: the reason "too short" gives "Skipped 'a.wav':
    // too short." here, and the log line below has no full stop.
    record.errorDuringProcessing = ("Skipped '" + name + "': " + reason + ".").toStdString();
    juce::Logger::writeToLog ("Skipping file '" + name + "': " + reason);
    emit (record);
}

void ResultReporter::reportChangedDuringRun (AnalyticsDatapointBundle& record) const
{
    record.skippedDueToChangeDuringRun = true;
    // Clears outputPath, so the record names no output for a track that was not written.
    record.outputPath.clear();
    record.errorDuringProcessing = changedDuringRunReason;
    juce::Logger::writeToLog ("Skipping file '" + fromUtf8 (record.filename) + "': changed during the run, left as it is now");
    emit (record);
}

} // namespace sysctl
