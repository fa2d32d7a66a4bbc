/*
 * Turns one track's result record into a JSON object for the page: texts go from UTF-8 std::string
 * to juce::String, levels become doubles or void when NaN, and flags stay bools. Keys are set in
 * the record's field order, and the two optional keys are added only when they carry something.
 */
#include "engine/batch/AnalyticsDatapointBundle.h"

#include <cmath>

namespace sysctl
{

juce::var toJsonObject (const AnalyticsDatapointBundle& record)
{
    // Converts exactly s.size() bytes as UTF-8, so the record's texts keep non-ASCII names intact.
    const auto text = [] (const std::string& s) { return juce::var (juce::String::fromUTF8 (s.data(), (int) s.size())); };
    // A NaN level, one never measured, becomes a void var and so null in JSON; -1.5f, for example,
    // becomes the number -1.5.
    const auto level = [] (float value) { return std::isnan (value) ? juce::var() : juce::var ((double) value); };

    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty ("filename", text (record.filename));
    object->setProperty ("filePath", text (record.filePath));
    object->setProperty ("inputPath", text (record.inputPath));
    object->setProperty ("fileExtension", text (record.fileExtension));
    object->setProperty ("originalLoudness", level (record.originalLoudness));
    object->setProperty ("adjustedLoudness", level (record.adjustedLoudness));
    object->setProperty ("originalPeak", level (record.originalPeak));
    object->setProperty ("adjustedPeak", level (record.adjustedPeak));
    object->setProperty ("skippedDueToClipping", record.skippedDueToClipping);
    object->setProperty ("skippedDueToCaching", record.skippedDueToCaching);
    object->setProperty ("skippedDueToUnsupportedFormat", record.skippedDueToUnsupportedFormat);
    object->setProperty ("skippedDueToUnsupportedChannelLayout", record.skippedDueToUnsupportedChannelLayout);
    object->setProperty ("skippedDueToExcessiveGainReduction", record.skippedDueToExcessiveGainReduction);
    object->setProperty ("skippedDueToLimiterCounterproductive", record.skippedDueToLimiterCounterproductive);
    object->setProperty ("skippedDueToConflict", record.skippedDueToConflict);
    object->setProperty ("skippedDueToChangeDuringRun", record.skippedDueToChangeDuringRun);
    // Written without the NaN mapping: the field defaults to 0, which also stands for no limiter.
    object->setProperty ("limiterGainReductionDb", (double) record.limiterGainReductionDb);
    object->setProperty ("actualOutputPeakDb", level (record.actualOutputPeakDb));
    object->setProperty ("errorDuringProcessing", text (record.errorDuringProcessing));
    object->setProperty ("outputPath", text (record.outputPath));

    if (! record.errorReason.empty())
        object->setProperty ("errorReason", text (record.errorReason));

    if (record.predictionIsEstimate)
        object->setProperty ("predictionIsEstimate", true);

    // The var takes over the reference-counted object that the unique_ptr held.
    return juce::var (object.release());
}

} // namespace sysctl
