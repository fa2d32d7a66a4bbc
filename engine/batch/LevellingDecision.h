/*
  ==============================================================================

   LevellingDecision.h
   How a measured track is levelled: plain gain, whole MP3 gain steps, the
   calibrated limiter, or a skip with a reason. A processing run decides with
   it while it rewrites the track; an analysis predicts with it by limiting
   the track without writing it.

  ==============================================================================
*/

#pragma once

#include "engine/analysis/AnalysisResult.h"
#include "engine/batch/AnalyticsDatapointBundle.h"
#include "engine/batch/AudioFileProcessor.h"
#include "engine/limiter/LimiterCalibration.h"
#include "engine/limiter/LimiterSettings.h"

#include <functional>
#include <optional>
#include <vector>

namespace sysctl
{

struct ProcessingRequest;

//==============================================================================
/** The first decision about a measured track, made from its levels and the job's switches. */
struct LevellingPlan
{
    enum class Path
    {
        plainGain,   ///< the adjusted peak stays at or below full scale
        limiter,     ///< above full scale, within the limit, limiter allowed: calibrate and limit
        overLimit,   ///< above the limit of the gain reduction, limiter allowed: skip
        wouldClip,   ///< above full scale, limiter not allowed: skip
        silence      ///< a gain that is not a number or would write silence: an error
    };

    Path path = Path::plainGain;
    float gainDb = 0.0f;             ///< target - loudness
    float adjustedPeakDb = 0.0f;     ///< peak + gain
    bool isMp3 = false;

    /** Plain gain: the gain handed to the rewriter, and what it changes the levels by. For an
        MP3 these are whole lossless steps (one less where the nearest count would clip).
    */
    float plainGainDb = 0.0f;
    float appliedGainDb = 0.0f;
    int mp3Steps = 0;                ///< steps of the nearest count, before one was taken off
    bool mp3StepTakenOff = false;
};

/** Decides a track's path; `isMp3` by its extension. */
LevellingPlan planLevelling (const AnalysisResult& levels, float target, bool isMp3, const ProcessingRequest& request);

//==============================================================================
/** Settings of the limiter that the calibration runs: the ceiling of the track's format and a
    drive that undoes it.
*/
LimiterSettings calibrationSettings (bool isMp3);

/** The calibration request for a track limited with `gainDb` towards `target` (its sample rate
    is left for the caller to fill). `settings` must outlive the request.
*/
LimiterCalibrationRequest calibrationRequest (const AnalysisResult& levels, float gainDb, float target,
                                              const LimiterSettings& settings);

/** Calibrates the limiter for a track on its loudest window, read from the file (the request's
    sample rate and window start are filled from it). Throws the read error of a window that
    cannot be read, and what the calibration throws.
*/
LimiterCalibrationResult calibrateOnWindow (const juce::File& track, LimiterCalibrationRequest request);

/** The gains to level with, largest first: the calibrated one, the largest one the calibration
    limited within the limit, and the initial gain (those that are numbers and smaller).
*/
std::vector<float> limiterGains (const LimiterCalibrationResult& calibration, float initialGainDb);

//==============================================================================
/** One run of the limiter over a track (or its window): the gain it was given and what it reported. */
struct LimitedPass
{
    float gainDb = 0.0f;
    ProcessResult result;
};

/**
    The limiter's levelling of one track, apart from what it runs on.

    `limit` runs one pass from the track's own samples with a gain and says what it wrote
    (measured when asked); it throws ExcessiveGainReductionException when the limiter refuses
    the gain. The gains are tried largest first until one is accepted. Then, while the written
    loudness misses the target by more than 0.1 LU, the gain is searched for:

    - it moves by what the nearest pass missed, scaled by how the loudness followed the gain
      between two passes (a limiter passes on less than the gain it gets); the loudness is
      compared before the encoder's cut (ProcessResult::encoderCutDb), and the next pass is
      expected to be cut as the nearest one was;
    - a raise stays under the gain that is expected to take the gain reduction to 5.95 dB,
      judged from the passes and from a refusal, whose gain reduction tells how far over the
      limit it went, and within the bracket of the gains known to be too loud or refused;
    - it stops within 0.1 LU of the target; at 5.9 dB or more of gain reduction when nothing
      within the limit is known to reach the target (the limit holds the track back); when
      the bracket is too narrow to move in; or after maxLimiterPasses passes in all.

    What is written is the loudest pass that lands at most 0.1 LU above the target (the
    quietest pass when every one lands above). `keepAside` is called before a pass when the
    working copy holds that best pass, and `putBack` at the end when a later pass replaced it.

    Returns the passes that were accepted, in the order they ran, except that the one that is
    written comes last; empty when every gain was refused (the refusal of the last is in
    `refusal`). Other exceptions of the callbacks pass through, after `putBack` when a pass was
    kept aside.
*/
struct LimiterLevelling
{
    std::function<LimitedPass (float gainDb, bool measure)> limit;
    std::function<void()> keepAside, putBack;
    std::function<void (const juce::String&)> log;
    juce::String name;

    std::vector<LimitedPass> run (const std::vector<float>& gains, bool measureFirst, float target,
                                  std::string& refusal) const;
};

/** Passes of the limiter over a whole track, refused ones included, that LimiterLevelling runs
    at most: the first gain and its fall-backs, and the search.
*/
constexpr int maxLimiterPasses = 6;

/** How far from the target a limited track may come out, in LU. */
constexpr float targetToleranceLu = 0.1f;

/** The limit of the limiter's gain reduction, in dB. */
constexpr float gainReductionLimitDb = 6.0f;

/** The gain reduction, in dB, at which the limit counts as reached: a limited track that lands
    below its target with this much has been held back by the limit.
*/
constexpr float heldBackReductionDb = 5.9f;

/** One pass of the limiter that a processing run builds over the whole track, read from the
    file, with what it would write measured on the limiter's output; nothing is written. Throws
    what reading the track throws, and ExcessiveGainReductionException.
*/
LimitedPass limitWithoutWriting (const juce::File& track, float gainDb, bool isMp3);

/** For an MP3, each of whose passes encodes the whole track: the gains to start its passes with.
    The search runs first on the limiter's output alone (limitWithoutWriting, several times
    quicker than a pass that encodes), and the gain it ends with leads, followed by those of
    `gains` below it; `gains` as they are when no rehearsed pass was accepted or reading failed.
*/
std::vector<float> rehearsedGains (const juce::File& track, const std::vector<float>& gains, float target,
                                   const std::function<void (const juce::String&)>& log);

//==============================================================================
/**
    Predicts, without writing anything, what a processing run at the request's target and
    switches does to a measured track, and puts it into the record's processing fields:
    `adjustedLoudness`, `adjustedPeak`, `limiterGainReductionDb`, `actualOutputPeakDb` and the
    skip flags (an `errorDuringProcessing` for a gain that would write silence).

    The decision is the processing run's (planLevelling, the calibration on the loudest window,
    LimiterLevelling with its fall-backs to smaller gains): every pass runs the limiter that
    the run builds over the whole track, read from the file and measured instead of written,
    so that a gain is refused where the run's limiter refuses it. An MP3's passes are not
    encoded, and a run's encoder moves its levels: its prediction through the limiter is marked
    as an estimate (predictionIsEstimate). Throws what reading the track for a pass throws.
*/
void predictLevelling (const juce::File& track, const AnalysisResult& levels, const ProcessingRequest& request,
                       AnalyticsDatapointBundle& record);

} // namespace sysctl
