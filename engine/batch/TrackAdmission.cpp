/*
 * Carries out the admission checks that both jobs share. It tests the format and whether the file
 * exists, measures the track with the caller's analyser and sorts the analyser's exceptions into
 * outcomes. It also predicts whether the format's rewriter would refuse a measured track. For that
 * prediction it builds the same levelling plan and converts the gain the same way as a run, so the
 * rewriter's check sees the values that a real rewrite would get.
 */
#include "engine/batch/TrackAdmission.h"

#include "engine/AppConstants.h"
#include "engine/analysis/UnsupportedChannelLayoutException.h"
#include "engine/batch/JobRecords.h"
#include "engine/batch/LevellingDecision.h"
#include "engine/batch/ProcessorFactory.h"

namespace sysctl::TrackAdmission
{

namespace
{
    /** decibelsToGain turns any gain at or below this into silence. */
    using AppConstants::decibelFloor;
}

bool isSupported (const juce::File& track)
{
    // Because of &&, the file's existence is checked only when the extension is a supported one.
    return AppConstants::isSupportedFile (track) && track.exists();
}

//==============================================================================
Measurement measure (const juce::File& track, const std::function<AnalysisResult (const juce::File&)>& analyse)
{
    Measurement result;

    try
    {
        result.levels = analyse (track);
        result.outcome = Measurement::Outcome::measured;
    }
    catch (const UnsupportedChannelLayoutException& e)
    {
        // A channel-layout outcome is not logged here; only the general failure below calls
        // logAnalysisFailure.
        result.outcome = Measurement::Outcome::channelLayout;
        result.message = juce::String::fromUTF8 (e.what());
    }
    catch (const std::exception& e)
    {
        result.outcome = Measurement::Outcome::failed;
        result.message = juce::String::fromUTF8 (e.what());
        logAnalysisFailure (track, result.message);
    }

    return result;
}

std::string couldNotAnalyse (const juce::File& track)
{
    return ("Could not analyze '" + track.getFileName()
            + "'. The file may be corrupted or in an unsupported format.").toStdString();
}

void logAnalysisFailure (const juce::File& track, const juce::String& message)
{
    juce::Logger::writeToLog ("Analysis failed for " + track.getFileName() + ": " + message);
}

//==============================================================================
std::optional<RewriteRefusal> refusalOfRewrite (const juce::File& track, const AnalysisResult& levels,
                                                const ProcessingRequest& request, const AnalyticsDatapointBundle& predicted)
{
    // A track that a run skips, or fails before its rewrite, never reaches the rewriter.
    if (! predicted.errorDuringProcessing.empty() || predicted.skippedDueToClipping
        || predicted.skippedDueToExcessiveGainReduction || predicted.skippedDueToLimiterCounterproductive)
        return std::nullopt;

    const auto plan = planLevelling (levels, (float) request.targetLoudness, track.hasFileExtension (".mp3"), request);
    const bool limited = plan.path == LevellingPlan::Path::limiter;

    // Only the limiter and plain-gain paths rewrite the file; any other path never reaches the
    // rewriter, so there is nothing to refuse.
    if (! limited && plan.path != LevellingPlan::Path::plainGain)
        return std::nullopt;

    // The gain as the rewriter gets it: in dB, turned into a factor and back.
    const auto gainDb = juce::Decibels::gainToDecibels (juce::Decibels::decibelsToGain (plan.plainGainDb, decibelFloor),
                                                        decibelFloor);
    // The extension is lower-cased to match the table's keys, so "Song.FLAC" looks up ".flac".
    // gainDb went through a linear factor and back, so any gain at or below decibelFloor arrives
    // as decibelFloor itself.
    return ProcessorFactory::refusalFor (track.getFileExtension().toLowerCase().toStdString(), track, limited, gainDb);
}

} // namespace sysctl::TrackAdmission
