/*
  ==============================================================================

   TrackAdmission.h
   Whether a track is taken into a job at all, the same for a processing run
   and an analysis: a file of a format the engine reads, measured with at
   most two channels, and, for an analysis, one that a run could rewrite.

  ==============================================================================
*/

#pragma once

#include "engine/analysis/AnalysisResult.h"
#include "engine/batch/AnalyticsDatapointBundle.h"
#include "engine/formats/RewriteRefusal.h"

#include <functional>
#include <optional>
#include <string>

namespace sysctl
{

struct ProcessingRequest;

//==============================================================================
/**
    The steps that admit a track to either job, with their texts. Each job reports what
    they find in its own way: a processing run through its ResultReporter, an analysis in
    the record it returns.

    1. isSupported: the extension, lower-cased, is one of the supported ones and the file
       exists; otherwise the track is skipped as unsupported
       (ResultReporter::markUnsupported).
    2. measure: the levels, or more than two channels (skipped for its layout), or a
       failure ("Could not analyze '<name>'. ...", couldNotAnalyse).
    3. refusalOfRewrite (analysis): a measured track that a run would rewrite, and whose
       format's rewriter refuses it, fails as one that could not be analysed, with the
       rewriter's reason (a run fails it when its rewriter refuses it).
*/
namespace TrackAdmission
{
    /** True when the track's extension, lower-cased, is a supported one and the file exists. */
    bool isSupported (const juce::File& track);

    //==============================================================================
    /** What measuring a track came to. */
    struct Measurement
    {
        enum class Outcome
        {
            measured,
            channelLayout,   ///< more than two channels: skipped
            failed           ///< could not be measured
        };

        Outcome outcome = Outcome::failed;
        AnalysisResult levels {};
        juce::String message;   ///< channelLayout and failed: the exception's text
    };

    /** Measures the track with `analyse`. UnsupportedChannelLayoutException gives channelLayout;
        any other std::exception gives failed, logged as "Analysis failed for <name>: <message>".
        Other exceptions pass through.
    */
    Measurement measure (const juce::File& track, const std::function<AnalysisResult (const juce::File&)>& analyse);

    /** The error text of a track that could not be analysed: "Could not analyze '<name>'. The
        file may be corrupted or in an unsupported format." */
    std::string couldNotAnalyse (const juce::File& track);

    /** Logs "Analysis failed for <name>: <message>". */
    void logAnalysisFailure (const juce::File& track, const juce::String& message);

    //==============================================================================
    /** Why a processing run at the request would fail the measured track in its rewrite, or
        nothing. `predicted` is the track's record as predictLevelling leaves it: a track that
        the run skips (also after limiting all of it, as a FLAC is limited before its depth is
        refused) never reaches the rewriter. Otherwise the rewriter of the track's format is
        asked, for the path and gain the run takes, by the same reading of the header that it
        rewrites by (ProcessorFactory::refusalFor).
    */
    std::optional<RewriteRefusal> refusalOfRewrite (const juce::File& track, const AnalysisResult& levels,
                                                    const ProcessingRequest& request, const AnalyticsDatapointBundle& predicted);
}

} // namespace sysctl
