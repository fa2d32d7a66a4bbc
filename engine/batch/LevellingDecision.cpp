/*
  ==============================================================================

   LevellingDecision.cpp

  ==============================================================================
*/

#include "engine/batch/LevellingDecision.h"

#include "engine/AppConstants.h"
#include "engine/decoding/AudioReader.h"
#include "engine/analysis/TrackLevelMeter.h"
#include "engine/batch/AudioFileProcessor.h"
#include "engine/batch/JobRecords.h"
#include "engine/batch/ResultReporter.h"
#include "engine/limiter/ExcessiveGainReductionException.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/mp3/Mp3LosslessGain.h"

#include <algorithm>
#include <cmath>

namespace sysctl
{

namespace
{
    /** The adjusted peak lies strictly above this: the track would clip. */
    constexpr float clipThresholdDb = 0.0f;

    /** Ceiling of the limiter for MP3 tracks (other formats keep the default). */
    using AppConstants::mp3LimiterCeilingDb;

    constexpr short calibrationPasses = 2;

    /** decibelsToGain turns any gain at or below this into silence. */
    using AppConstants::decibelFloor;

    /** One global_gain step of the lossless MP3 gain, which rounds a gain to the nearest step. */
    constexpr float mp3GainStepDb = Mp3LosslessGain::stepDb;

    /** The whole steps that the lossless MP3 gain applies for a plain gain in dB: the gain
        reaches it as a linear factor and is turned back into dB before it is rounded.
    */
    int losslessMp3Steps (float gainDb)
    {
        const auto linear = juce::Decibels::decibelsToGain (gainDb, decibelFloor);
        return Mp3LosslessGain::stepsForGain (juce::Decibels::gainToDecibels (linear, decibelFloor));
    }
}

//==============================================================================
LevellingPlan planLevelling (const AnalysisResult& levels, float target, bool isMp3, const ProcessingRequest& request)
{
    LevellingPlan plan;
    plan.isMp3 = isMp3;
    plan.gainDb = target - levels.loudnessLufs;
    plan.adjustedPeakDb = levels.peakDb + plan.gainDb;
    plan.plainGainDb = plan.appliedGainDb = plan.gainDb;

    // A gain at or below the floor of decibelsToGain (or one that is not a number) would write
    // silence in place of the music.
    if (! std::isfinite (plan.gainDb) || plan.gainDb <= decibelFloor)
    {
        plan.path = LevellingPlan::Path::silence;
        return plan;
    }

    const bool limiterAllowed = request.useLimiter && (! isMp3 || request.limiterForMp3);

    if (plan.adjustedPeakDb <= clipThresholdDb)
    {
        plan.path = LevellingPlan::Path::plainGain;

        // An MP3 gets whole steps, rounded to the nearest one; where rounding up would take its
        // peak over full scale, it gets one step less, so that it does not clip.
        if (isMp3)
        {
            plan.mp3Steps = losslessMp3Steps (plan.gainDb);
            plan.appliedGainDb = (float) plan.mp3Steps * mp3GainStepDb;

            if (levels.peakDb + plan.appliedGainDb > clipThresholdDb)
            {
                plan.mp3StepTakenOff = true;
                plan.plainGainDb = (float) (plan.mp3Steps - 1) * mp3GainStepDb;
                plan.appliedGainDb = (float) losslessMp3Steps (plan.plainGainDb) * mp3GainStepDb;
            }
        }
    }
    else if (! limiterAllowed)
    {
        plan.path = LevellingPlan::Path::wouldClip;
    }
    else
    {
        plan.path = plan.adjustedPeakDb <= gainReductionLimitDb ? LevellingPlan::Path::limiter
                                                                : LevellingPlan::Path::overLimit;
    }

    return plan;
}

//==============================================================================
LimiterSettings calibrationSettings (bool isMp3)
{
    LimiterSettings settings;
    if (isMp3)
        settings.ceilingDb = mp3LimiterCeilingDb;
    settings.driveDb = -settings.ceilingDb;
    return settings;
}

LimiterCalibrationRequest calibrationRequest (const AnalysisResult& levels, float gainDb, float target,
                                              const LimiterSettings& settings)
{
    LimiterCalibrationRequest request;
    request.sampleRate = 0.0;
    request.windowStart = levels.loudestWindowStart;
    request.measuredLoudness = levels.loudnessLufs;
    request.gainDb = gainDb;
    request.targetLoudness = target;
    request.settings = &settings;
    request.passes = calibrationPasses;
    return request;
}

std::vector<float> limiterGains (const LimiterCalibrationResult& calibration, float initialGainDb)
{
    std::vector<float> gains { calibration.gainDb };

    for (const auto lower : { calibration.fallbackGainDb, initialGainDb })
        if (std::isfinite (lower) && lower < gains.back())
            gains.push_back (lower);

    return gains;
}

//==============================================================================
std::optional<float> correctedGain (const std::vector<LimitedPass>& passes, float target)
{
    // The gain moves by what the last pass missed, scaled by how the loudness followed the gain
    // between the last two passes (a limiter passes on less than the gain it gets); a raise is
    // kept within the room that the last pass left under the limit.
    const auto& last = passes.back();

    if (! last.result.writtenLevels.has_value())
        return std::nullopt;

    const auto miss = target - last.result.writtenLevels->loudnessLufs;

    if (! std::isfinite (miss) || std::abs (miss) <= targetToleranceLu)
        return std::nullopt;

    auto slope = 1.0f;

    if (passes.size() > 1)
    {
        const auto& before = passes[passes.size() - 2];

        if (before.result.writtenLevels.has_value() && last.gainDb != before.gainDb)
        {
            const auto measured = (last.result.writtenLevels->loudnessLufs - before.result.writtenLevels->loudnessLufs)
                                  / (last.gainDb - before.gainDb);

            if (std::isfinite (measured))
                slope = juce::jlimit (0.25f, 1.0f, measured);
        }
    }

    auto step = miss / slope;

    if (step > 0.0f)
    {
        const auto room = gainReductionLimitDb - last.result.limiterGainReductionDb;

        if (room <= 0.01f)
            return std::nullopt;

        step = std::min (step, room);
    }

    return last.gainDb + step;
}

std::vector<LimitedPass> LimiterLevelling::run (const std::vector<float>& gains, bool measureFirst, float target,
                                                std::string& refusal) const
{
    const auto note = [this] (const juce::String& line)
    {
        if (log)
            log (line);
    };

    std::vector<LimitedPass> passes;

    for (size_t attempt = 0; attempt < gains.size() && passes.empty(); ++attempt)
    {
        try
        {
            passes.push_back (limit (gains[attempt], attempt > 0 || measureFirst));
        }
        catch (const ExcessiveGainReductionException& e)
        {
            refusal = e.what();

            if (attempt + 1 < gains.size())
                note ("Limiter refused a gain of " + juce::String (gains[attempt], 2) + " dB for " + name + " ("
                      + juce::String::fromUTF8 (e.what()) + "), levelling with " + juce::String (gains[attempt + 1], 2) + " dB");
        }
    }

    // The whole track may come out of the limiter louder or quieter than its loudest window
    // did in the calibration: it is limited again with the gain corrected by what it missed.
    for (int pass = 0; pass < maxCorrectivePasses && ! passes.empty(); ++pass)
    {
        const auto next = correctedGain (passes, target);

        if (! next.has_value())
            break;

        note ("Limiting " + name + " again with " + juce::String (*next, 2) + " dB: it came out at "
              + juce::String (passes.back().result.writtenLevels->loudnessLufs, 2) + " LUFS");

        if (keepAside)
            keepAside();

        try
        {
            passes.push_back (limit (*next, true));
        }
        catch (const ExcessiveGainReductionException& e)
        {
            note ("Limiter refused a gain of " + juce::String (*next, 2) + " dB for " + name + " ("
                  + juce::String::fromUTF8 (e.what()) + "), keeping the pass before");

            if (putBack)
                putBack();

            break;
        }
        catch (...)
        {
            if (putBack)
                putBack();

            throw;
        }
    }

    return passes;
}

//==============================================================================
LimiterCalibrationResult calibrateOnWindow (const juce::File& track, LimiterCalibrationRequest request)
{
    // Only the track's loudest window is read (WAV, AIFF and FLAC from the window on; an MP3 is
    // decoded whole and the window kept): the calibration looks at nothing else.
    const auto window = AudioReader().readWindow (track, request.windowStart, LimiterCalibration::windowLength);

    if (window.buffer.getNumSamples() == 0 || window.sampleRate <= 0.0)
        throw readError (track);

    request.sampleRate = window.sampleRate;
    request.windowStart = 0;
    return LimiterCalibration().calibrate (window.buffer, request);
}

namespace
{
    /** One pass of the limiter over the whole track, as a processing run limits its working copy,
        with what it would write measured on the way; nothing is written.
    */
    LimitedPass limitWithoutWriting (const juce::File& track, float gainDb, bool isMp3)
    {
        auto source = AudioReader().openSource (track);

        if (source == nullptr)
            throw readError (track);

        std::unique_ptr<TrackLevelMeter> meter;
        const auto limiter = AudioFileProcessor::createLimiter (juce::Decibels::decibelsToGain (gainDb, decibelFloor),
                                                                isMp3, &meter);

        LimitedPass pass;
        pass.gainDb = gainDb;
        pass.result.limiterGainReductionDb = limiter->process (*source, {});
        pass.result.limiterCeilingDb = calibrationSettings (isMp3).ceilingDb;

        if (meter != nullptr)
            pass.result.writtenLevels = meter->getResult();

        return pass;
    }
}

void predictLevelling (const juce::File& track, const AnalysisResult& levels, const ProcessingRequest& request,
                       AnalyticsDatapointBundle& record)
{
    const auto target = (float) request.targetLoudness;
    const auto plan = planLevelling (levels, target, track.hasFileExtension (".mp3"), request);
    ResultReporter::setLevels (record, levels.loudnessLufs, levels.peakDb, target, plan.gainDb);

    switch (plan.path)
    {
        case LevellingPlan::Path::silence:
            record.errorDuringProcessing = ("Could not process '" + track.getFileName() + "'. A gain of "
                                            + juce::String (plan.gainDb) + " dB would turn it into silence.").toStdString();
            return;

        case LevellingPlan::Path::plainGain:
            ResultReporter::setLevels (record, levels.loudnessLufs, levels.peakDb,
                                       levels.loudnessLufs + plan.appliedGainDb, plan.appliedGainDb);
            return;

        case LevellingPlan::Path::wouldClip:
            record.skippedDueToClipping = true;
            return;

        case LevellingPlan::Path::overLimit:
            record.skippedDueToExcessiveGainReduction = true;
            return;

        case LevellingPlan::Path::limiter:
            break;
    }

    const auto settings = calibrationSettings (plan.isMp3);
    auto calibration = LimiterCalibrationResult { plan.gainDb, CalibrationOutcome::success };

    try
    {
        calibration = calibrateOnWindow (track, calibrationRequest (levels, plan.gainDb, target, settings));
    }
    catch (const std::exception&)
    {
        // A processing run limits with the initial gain too.
    }

    if (calibration.outcome != CalibrationOutcome::success)
    {
        (calibration.outcome == CalibrationOutcome::counterproductive ? record.skippedDueToLimiterCounterproductive
                                                                      : record.skippedDueToExcessiveGainReduction) = true;
        return;
    }

    // Whether the limiter takes a gain is up to every block of the track, the corrective passes
    // of a processing run go right up to the limit, and a pass that the limiter refuses leaves the
    // one before it: only the whole track tells which gain a run ends with, so each pass limits
    // all of it (nothing is written).
    LimiterLevelling levelling;
    levelling.name = track.getFileName();
    levelling.limit = [&] (float gainDb, bool)
    {
        return limitWithoutWriting (track, gainDb, plan.isMp3);
    };

    std::string refusal;
    const auto passes = levelling.run (limiterGains (calibration, plan.gainDb), true, target, refusal);

    if (passes.empty())
    {
        record.skippedDueToExcessiveGainReduction = true;
        return;
    }

    const auto& last = passes.back().result;
    record.limiterGainReductionDb = last.limiterGainReductionDb;
    record.actualOutputPeakDb = last.limiterCeilingDb;

    if (last.writtenLevels.has_value())
    {
        record.adjustedLoudness = last.writtenLevels->loudnessLufs;
        record.actualOutputPeakDb = last.writtenLevels->peakDb;
    }
}

} // namespace sysctl
