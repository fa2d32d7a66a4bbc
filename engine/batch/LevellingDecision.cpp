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
#include <limits>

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
namespace
{
    /** Where a raise aims the limiter's gain reduction: close under the limit, with room for
        what a gain reduction estimated from other passes may miss by. */
    constexpr float reductionAimDb = 5.95f;

    /** Gains closer than this give the same pass, in dB. */
    constexpr float smallestStepDb = 0.01f;

    /** How the loudness follows the gain through the limiter, at most and at least. */
    constexpr float steepestLoudnessSlope = 1.0f, flattestLoudnessSlope = 0.1f;

    /** How the gain reduction follows the gain, at most and at least, when passes tell it. */
    constexpr float steepestReductionSlope = 2.0f, flattestReductionSlope = 0.5f;

    /** A gain that the limiter refused, and the gain reduction of the block it refused. */
    struct RefusedGain
    {
        float gainDb;
        float reductionDb;   // NaN when not known
    };

    /** What the search for a limited track's gain knows: the passes the limiter accepted and
        the gains it refused. Every decision of LimiterLevelling::run about the next gain and the
        pass to write is made here, from these alone. */
    class GainSearch
    {
    public:
        explicit GainSearch (float targetLufs) : target (targetLufs) {}

        std::vector<LimitedPass> passes;
        std::vector<RefusedGain> refusals;

        static bool isMeasured (const LimitedPass& pass)
        {
            return pass.result.writtenLevels.has_value() && std::isfinite (pass.result.writtenLevels->loudnessLufs);
        }

        static float loudnessOf (const LimitedPass& pass)    { return pass.result.writtenLevels->loudnessLufs; }

        /** The loudness as the limiter handed it on, before the encoder's cut. */
        static float beforeCut (const LimitedPass& pass)     { return loudnessOf (pass) + pass.result.encoderCutDb; }

        static float reductionOf (const LimitedPass& pass)   { return pass.result.limiterGainReductionDb; }

        bool landsAbove (const LimitedPass& pass) const      { return loudnessOf (pass) > target + targetToleranceLu; }

        /** The pass to write: the loudest measured one that does not land above the target,
            else the quietest; the last pass when none is measured. */
        std::optional<size_t> best() const
        {
            std::optional<size_t> within, quietest;

            for (size_t i = 0; i < passes.size(); ++i)
            {
                if (! isMeasured (passes[i]))
                    continue;

                if (! landsAbove (passes[i]))
                {
                    if (! within || loudnessOf (passes[i]) > loudnessOf (passes[*within]))
                        within = i;
                }
                else if (! quietest || loudnessOf (passes[i]) < loudnessOf (passes[*quietest]))
                {
                    quietest = i;
                }
            }

            if (within)
                return within;

            if (quietest)
                return quietest;

            if (passes.empty())
                return std::nullopt;

            return passes.size() - 1;
        }

        /** Why the search ends with the best pass, or nothing when another pass may do better. */
        enum class Stop { goOn, onTarget, heldBack, noRoom, notMeasured };

        /** The gain of the next pass, or why there is none. */
        std::optional<float> nextGain (Stop& stop) const
        {
            stop = Stop::notMeasured;
            const auto chosen = best();

            if (! chosen || ! isMeasured (passes[*chosen]))
                return std::nullopt;

            const auto& nearest = passes[*chosen];
            const auto miss = target - loudnessOf (nearest);

            if (std::abs (miss) <= targetToleranceLu)
            {
                stop = Stop::onTarget;
                return std::nullopt;
            }

            // Every pass lands above the target (the nearest is the quietest): lower the gain.
            if (miss < 0.0f)
            {
                const auto gain = nearest.gainDb + miss / loudnessSlopeAround (*chosen);
                stop = wasTried (gain) ? Stop::noRoom : Stop::goOn;
                return stop == Stop::goOn ? std::optional<float> (gain) : std::nullopt;
            }

            // Short of the target: raise the gain, below every gain known to land above the
            // target or to be refused, and below where the gain reduction is expected to reach
            // the limit. An MP3 encoder's cut changes from pass to pass: a pass above the target
            // bounds the gain, and so does one that would be above had it been cut as the nearest
            // one was.
            auto upper = std::numeric_limits<float>::infinity();
            bool reachable = false;

            for (const auto& pass : passes)
            {
                if (isMeasured (pass) && pass.gainDb > nearest.gainDb
                    && (landsAbove (pass) || beforeCut (pass) - nearest.result.encoderCutDb > target + targetToleranceLu))
                {
                    upper = std::min (upper, pass.gainDb);
                    reachable = true;
                }
            }

            for (const auto& refused : refusals)
                if (refused.gainDb > nearest.gainDb)
                    upper = std::min (upper, refused.gainDb);

            if (! reachable && reductionOf (nearest) >= heldBackReductionDb)
            {
                stop = Stop::heldBack;
                return std::nullopt;
            }

            auto gain = std::min (nearest.gainDb + miss / loudnessSlopeAround (*chosen), reductionCap());

            if (gain >= upper - smallestStepDb)
                gain = 0.5f * (nearest.gainDb + upper);

            if (! (gain - nearest.gainDb >= smallestStepDb))
            {
                stop = reachable ? Stop::noRoom : Stop::heldBack;
                return std::nullopt;
            }

            // A pass gives what it gave before: an MP3 whose encoder cuts it more the higher its
            // gain may come out quieter above the nearest pass, and nothing here is louder.
            if (wasTried (gain))
            {
                stop = Stop::noRoom;
                return std::nullopt;
            }

            stop = Stop::goOn;
            return gain;
        }

    private:
        /** True when a pass with this gain, or one within smallestStepDb of it, ran already. */
        bool wasTried (float gainDb) const
        {
            const auto near = [gainDb] (float other) { return std::abs (other - gainDb) < smallestStepDb; };
            return std::any_of (passes.begin(), passes.end(), [&] (const LimitedPass& p) { return near (p.gainDb); })
                || std::any_of (refusals.begin(), refusals.end(), [&] (const RefusedGain& r) { return near (r.gainDb); });
        }

        /** How the loudness before the encoder's cut followed the gain, between the pass at
            `index` and the measured pass next to it in gain (on the other side of the target
            when there is one): a cut that differs from pass to pass is no change of the gain's. */
        float loudnessSlopeAround (size_t index) const
        {
            const auto& anchor = passes[index];
            const auto anchorSide = loudnessOf (anchor) > target;
            std::optional<size_t> other;

            const auto isBetterPartner = [&] (size_t candidate)
            {
                if (! other)
                    return true;

                const auto oppositeCandidate = (loudnessOf (passes[candidate]) > target) != anchorSide;
                const auto oppositeOther = (loudnessOf (passes[*other]) > target) != anchorSide;

                if (oppositeCandidate != oppositeOther)
                    return oppositeCandidate;

                return std::abs (passes[candidate].gainDb - anchor.gainDb) < std::abs (passes[*other].gainDb - anchor.gainDb);
            };

            for (size_t i = 0; i < passes.size(); ++i)
                if (i != index && isMeasured (passes[i]) && std::abs (passes[i].gainDb - anchor.gainDb) >= smallestStepDb
                    && isBetterPartner (i))
                    other = i;

            if (! other)
                return steepestLoudnessSlope;

            const auto& partner = passes[*other];
            const auto slope = (beforeCut (anchor) - beforeCut (partner)) / (anchor.gainDb - partner.gainDb);

            return std::isfinite (slope) ? juce::jlimit (flattestLoudnessSlope, steepestLoudnessSlope, slope)
                                         : steepestLoudnessSlope;
        }

        /** The largest gain expected to keep the gain reduction at or below reductionAimDb,
            never below the largest gain accepted under the lowest refusal. Between that gain and
            the refusal, by the refused block's gain reduction (halfway when it is not known);
            without a refusal, from the accepted pass with the largest gain, with the gain
            reduction following the gain as two passes show (one for one from a single pass). */
        float reductionCap() const
        {
            std::optional<RefusedGain> lowestRefusal;

            for (const auto& refused : refusals)
                if (! lowestRefusal || refused.gainDb < lowestRefusal->gainDb)
                    lowestRefusal = refused;

            // The accepted passes under the refusal, highest gain first.
            std::vector<const LimitedPass*> under;

            for (const auto& pass : passes)
                if (! lowestRefusal || pass.gainDb < lowestRefusal->gainDb)
                    under.push_back (&pass);

            std::sort (under.begin(), under.end(), [] (auto* a, auto* b) { return a->gainDb > b->gainDb; });

            if (under.empty())
                return lowestRefusal ? lowestRefusal->gainDb : std::numeric_limits<float>::infinity();

            const auto& top = *under.front();
            const auto nextBelow = std::find_if (under.begin(), under.end(),
                                                 [&] (auto* pass) { return pass->gainDb < top.gainDb - smallestStepDb; });
            auto cap = std::numeric_limits<float>::infinity();

            if (lowestRefusal)
            {
                const auto span = lowestRefusal->gainDb - top.gainDb;
                const auto rise = lowestRefusal->reductionDb - reductionOf (top);

                cap = std::isfinite (rise) && rise > 0.0f ? top.gainDb + (reductionAimDb - reductionOf (top)) * span / rise
                                                          : top.gainDb + 0.5f * span;
                cap = std::min (cap, lowestRefusal->gainDb);
            }
            else
            {
                auto slope = 1.0f;

                if (nextBelow != under.end())
                {
                    const auto& below = **nextBelow;
                    const auto measured = (reductionOf (top) - reductionOf (below)) / (top.gainDb - below.gainDb);

                    if (std::isfinite (measured))
                        slope = juce::jlimit (flattestReductionSlope, steepestReductionSlope, measured);
                }

                cap = top.gainDb + (reductionAimDb - reductionOf (top)) / slope;
            }

            return std::max (cap, top.gainDb);
        }

        float target;
    };
}

std::vector<LimitedPass> LimiterLevelling::run (const std::vector<float>& gains, bool measureFirst, float target,
                                                std::string& refusal) const
{
    const auto note = [this] (const juce::String& line)
    {
        if (log)
            log (line);
    };

    GainSearch search (target);
    int passesRun = 0;
    std::optional<size_t> inWorkingCopy, keptAside;

    const auto refuse = [&] (float gainDb, const ExcessiveGainReductionException& e)
    {
        refusal = e.what();
        search.refusals.push_back ({ gainDb, e.getGainReductionDb() });
        inWorkingCopy.reset();
    };

    for (size_t attempt = 0; attempt < gains.size() && search.passes.empty() && passesRun < maxLimiterPasses; ++attempt)
    {
        ++passesRun;

        try
        {
            search.passes.push_back (limit (gains[attempt], attempt > 0 || measureFirst));
            inWorkingCopy = search.passes.size() - 1;
        }
        catch (const ExcessiveGainReductionException& e)
        {
            refuse (gains[attempt], e);

            if (attempt + 1 < gains.size())
                note ("Limiter refused a gain of " + juce::String (gains[attempt], 2) + " dB for " + name + " ("
                      + juce::String::fromUTF8 (e.what()) + "), levelling with " + juce::String (gains[attempt + 1], 2) + " dB");
        }
    }

    if (search.passes.empty())
        return {};

    // The whole track may come out of the limiter louder or quieter than its loudest window
    // did in the calibration: it is limited again from its own samples while a gain within the
    // limit may bring it closer to the target.
    auto stop = GainSearch::Stop::goOn;

    while (passesRun < maxLimiterPasses)
    {
        const auto next = search.nextGain (stop);

        if (! next.has_value())
            break;

        const auto best = search.best();
        note ("Limiting " + name + " again with " + juce::String (*next, 2) + " dB: it came out at "
              + juce::String (GainSearch::loudnessOf (search.passes[*best]), 2) + " LUFS");

        // The best pass so far is not given up for one that may turn out worse.
        if (inWorkingCopy == best && keptAside != best)
        {
            if (keepAside)
                keepAside();

            keptAside = best;
        }

        ++passesRun;

        try
        {
            search.passes.push_back (limit (*next, true));
            inWorkingCopy = search.passes.size() - 1;
        }
        catch (const ExcessiveGainReductionException& e)
        {
            refuse (*next, e);
            note ("Limiter refused a gain of " + juce::String (*next, 2) + " dB for " + name + " ("
                  + juce::String::fromUTF8 (e.what()) + "), searching below it");
        }
        catch (...)
        {
            if (keptAside && putBack)
                putBack();

            throw;
        }
    }

    const auto chosen = *search.best();
    auto& written = search.passes[chosen];

    if (stop == GainSearch::Stop::heldBack && GainSearch::isMeasured (written))
        note (name + " is held back by the limiter's limit: " + juce::String (GainSearch::loudnessOf (written), 2)
              + " LUFS with " + juce::String (GainSearch::reductionOf (written), 2) + " dB of gain reduction");
    else if (stop == GainSearch::Stop::goOn)
        note ("Limiting " + name + " ends after " + juce::String (passesRun) + " passes");

    if (inWorkingCopy != chosen)
    {
        jassert (keptAside == chosen);

        if (putBack)
            putBack();

        note ("Keeping the pass of " + name + " with " + juce::String (written.gainDb, 2) + " dB: it came out at "
              + juce::String (GainSearch::loudnessOf (written), 2) + " LUFS");
    }

    // The pass that is written goes last.
    std::rotate (search.passes.begin() + (std::ptrdiff_t) chosen, search.passes.begin() + (std::ptrdiff_t) chosen + 1,
                 search.passes.end());
    return std::move (search.passes);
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

std::vector<float> rehearsedGains (const juce::File& track, const std::vector<float>& gains, float target,
                                   const std::function<void (const juce::String&)>& log)
{
    LimiterLevelling rehearsal;
    rehearsal.name = track.getFileName();
    rehearsal.limit = [&] (float gainDb, bool) { return limitWithoutWriting (track, gainDb, true); };

    std::vector<LimitedPass> passes;
    std::string refusal;

    try
    {
        passes = rehearsal.run (gains, true, target, refusal);
    }
    catch (const std::exception& e)
    {
        if (log)
            log ("Could not rehearse the limiter on " + track.getFileName() + ": " + juce::String::fromUTF8 (e.what()));
        return gains;
    }

    if (passes.empty() || ! passes.back().result.writtenLevels.has_value())
        return gains;

    // The rehearsed gain leads; the gains below it stay behind it for a track whose decoded
    // samples the limiter takes otherwise.
    const auto rehearsed = passes.back().gainDb;
    std::vector<float> result { rehearsed };

    for (const auto gain : gains)
        if (gain < rehearsed)
            result.push_back (gain);

    if (log)
        log ("Rehearsed the limiter on " + track.getFileName() + ": encoding it first with " + juce::String (rehearsed, 2) + " dB, which the limiter brings to "
             + juce::String (passes.back().result.writtenLevels->loudnessLufs, 2) + " LUFS");

    return result;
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

    // An MP3 is decoded by lame, limited and encoded again by a run, and the encoder moves its
    // loudness and peaks (and may lower it to keep it under full scale): limiting the decoded
    // track without encoding it only estimates what a run writes.
    record.predictionIsEstimate = plan.isMp3;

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
