// The search for a limited track's gain (LimiterLevelling), on model tracks: how the written
// loudness, the limiter's gain reduction and an MP3 encoder's cut follow the gain is known, so
// every pass the search runs, what it keeps and what it writes can be checked against it.

#include "engine/batch/LevellingDecision.h"
#include "engine/limiter/ExcessiveGainReductionException.h"
#include "engine/limiter/LimiterProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

using namespace sysctl;

namespace
{

/** A track as the limiter sees it, by gain in dB. */
struct ModelTrack
{
    std::function<float (float)> loudness;            // as the limiter hands it on, LUFS
    std::function<float (float)> reduction;           // largest gain reduction, dB
    std::function<float (float, int)> cut = [] (float, int) { return 0.0f; };   // encoder's cut, by gain and pass
    float refusedReportFraction = 1.0f;               // how much of the excess over 6 dB a refusal reports
};

/** Runs the search on a model track with a working copy that holds the gain of the pass last
    written into it (nothing while a pass rewrites it or after a refused one), and the pass
    kept aside. */
struct SearchRun
{
    std::vector<float> tried;                         // every pass, refused ones included
    std::vector<LimitedPass> passes;                  // what run() returned
    std::optional<float> workingCopy, keptAside;
    int keptAsideCalls = 0;
    std::string refusal;

    SearchRun (const ModelTrack& track, const std::vector<float>& gains, float target, bool measureFirst = true)
    {
        LimiterLevelling levelling;
        levelling.name = "model";
        levelling.limit = [&] (float gainDb, bool measure)
        {
            tried.push_back (gainDb);
            workingCopy.reset();
            const auto reduction = track.reduction (gainDb);

            if (reduction > gainReductionLimitDb)
            {
                const auto reported = gainReductionLimitDb + track.refusedReportFraction * (reduction - gainReductionLimitDb);
                throw ExcessiveGainReductionException (LimiterProcessor::excessiveGainReductionMessage (reported), reported);
            }

            LimitedPass pass;
            pass.gainDb = gainDb;
            pass.result.limiterGainReductionDb = reduction;
            pass.result.encoderCutDb = track.cut ? track.cut (gainDb, (int) tried.size()) : 0.0f;

            if (measure)
                pass.result.writtenLevels = AnalysisResult { track.loudness (gainDb) - pass.result.encoderCutDb, -1.0f, 0 };

            workingCopy = gainDb;
            return pass;
        };
        levelling.keepAside = [&]
        {
            ASSERT_TRUE (workingCopy.has_value());
            keptAside = std::exchange (workingCopy, std::nullopt);
            ++keptAsideCalls;
        };
        levelling.putBack = [&]
        {
            ASSERT_TRUE (keptAside.has_value());
            workingCopy = std::exchange (keptAside, std::nullopt);
        };

        passes = levelling.run (gains, measureFirst, target, refusal);
    }

    float writtenLoudness() const    { return passes.back().result.writtenLevels->loudnessLufs; }
    float writtenReduction() const   { return passes.back().result.limiterGainReductionDb; }
};

/** Loudness that follows the gain by `slope` from `loudnessAt` at `gain`. */
std::function<float (float)> line (float gain, float loudnessAt, float slope)
{
    return [=] (float g) { return loudnessAt + slope * (g - gain); };
}

} // namespace

// Whatever the track, the search writes the pass it returns last, runs at most six passes, never
// writes a track more than 0.1 LU above its target, and ends within 0.1 LU of it, or below it
// with at least 5.9 dB of gain reduction where the limit holds it back.
TEST (LimiterLevelling, EndsOnTheTargetOrAtTheLimitAndNeverAboveIt)
{
    const auto oneForOne = [] (float from) { return [from] (float g) { return std::max (0.0f, g - from); }; };
    const auto convex = [] (float g) { return 3.8f + (g - 7.6f) + 0.1f * (g - 7.6f) * (g - 7.6f); };

    struct Case
    {
        const char* name;
        ModelTrack track;
        std::vector<float> gains;
        float target;
        enum { reachable, heldBack, anyNotAbove } end;   // within 0.1 LU; there, or at 5.9 dB or more; not above
        int passes;                   // exactly, or 0 for "at most six"
    };

    const Case cases[] = {
        // A pass that lands within 0.1 LU is all the track needs, as before.
        { "on the target at once", { line (7.6f, -8.05f, 0.3f), oneForOne (3.8f) }, { 7.6f }, -8.0f, Case::reachable, 1 },
        // A mono AIFF at -8: 0.5 LU short with 3.8 dB of gain reduction, the loudness follows a
        // quarter of the gain and the gain reduction a little more than all of it. A step to the
        // limit is refused; the target lies within it.
        { "short, the target close under the limit", { line (7.6f, -8.52f, 0.25f), convex }, { 7.6f }, -8.0f, Case::reachable, 0 },
        // The same with the refusal reporting only part of its excess (its first block over the limit).
        { "short, a refusal that understates", { line (7.6f, -8.52f, 0.25f), convex, {}, 0.2f }, { 7.6f }, -8.0f, Case::reachable, 0 },
        { "short, the gain reduction following one for one", { line (7.6f, -8.52f, 0.25f), oneForOne (3.8f) },
          { 7.6f }, -8.0f, Case::reachable, 0 },
        // A 2 s track at -9: far short, the loudness hardly follows; the limit holds it back.
        { "held back by the limit", { line (11.0f, -11.16f, 0.1f), oneForOne (6.13f) }, { 11.0f }, -9.0f, Case::heldBack, 0 },
        // The gain reduction follows twice as fast as the gain.
        { "a steep gain reduction", { line (8.0f, -9.0f, 0.5f), [] (float g) { return std::max (0.0f, 2.0f * (g - 6.0f)); } },
          { 8.0f }, -8.0f, Case::heldBack, 0 },
        // Above the target: the gain comes down.
        { "above the target", { line (6.5f, -13.5f, 0.5f), oneForOne (4.0f) }, { 6.5f }, -14.0f, Case::reachable, 0 },
        // The calibrated gain is refused by the whole track, the fall-back short of the target.
        { "the first gain refused", { line (8.0f, -8.4f, 0.5f), oneForOne (3.0f) }, { 10.0f, 8.0f }, -8.0f, Case::reachable, 0 },
        // An MP3 whose encoder cuts the first pass by 0.59 dB and the next ones by 1.00 dB: a slope
        // across the two cuts would jump far; the search compares the loudness before the cut.
        { "MP3 with passes cut differently", { line (6.0f, -14.6f + 0.59f, 0.6f), oneForOne (2.0f),
                                               [] (float, int pass) { return pass == 1 ? 0.59f : 1.00f; } },
          { 6.0f }, -14.0f, Case::reachable, 0 },
        // An MP3 cut by 0.56 dB at its first gain and not at all above it: a step by the slope
        // before the cut lands above the target, and the search goes on below that.
        { "MP3 cut at its first gain only", { line (12.41f, -13.21f, 0.6f), oneForOne (8.5f),
                                              [] (float g, int) { return g < 12.6f ? 0.56f : 0.0f; } },
          { 12.41f }, -13.0f, Case::reachable, 0 },
        // An MP3 whose cut changes from pass to pass, every other pass landing above the target:
        // those are never the one written.
        { "MP3 whose cut wanders", { line (6.0f, -14.9f + 1.0f, 0.8f), oneForOne (2.0f),
                                     [] (float, int pass) { return pass % 2 == 1 ? 1.0f : 0.3f; } },
          { 6.0f }, -14.0f, Case::anyNotAbove, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto target = c.target;
        const SearchRun run (c.track, c.gains, target);

        ASSERT_FALSE (run.passes.empty());
        ASSERT_TRUE (run.passes.back().result.writtenLevels.has_value());
        EXPECT_LE ((int) run.tried.size(), maxLimiterPasses);
        if (c.passes > 0)
        {
            EXPECT_EQ ((int) run.tried.size(), c.passes);
        }

        // What is written is the pass returned last, and it is the loudest that is not above the target.
        ASSERT_TRUE (run.workingCopy.has_value());
        EXPECT_FLOAT_EQ (*run.workingCopy, run.passes.back().gainDb);
        EXPECT_LE (run.writtenLoudness(), target + targetToleranceLu);
        for (const auto& pass : run.passes)
        {
            if (pass.result.writtenLevels->loudnessLufs <= target + targetToleranceLu)
            {
                EXPECT_LE (pass.result.writtenLevels->loudnessLufs, run.writtenLoudness());
            }
        }

        EXPECT_LE (run.writtenReduction(), gainReductionLimitDb);
        if (c.end == Case::reachable)
        {
            EXPECT_NEAR (run.writtenLoudness(), target, targetToleranceLu);
        }
        else if (c.end == Case::heldBack && run.writtenLoudness() < target - targetToleranceLu)
        {
            EXPECT_GE (run.writtenReduction(), heldBackReductionDb);
        }
    }
}

// Before a pass that may turn out worse, the best pass so far is kept aside, once; it is put back
// only when no later pass beats it. A first pass that lands on the target keeps nothing aside.
TEST (LimiterLevelling, KeepsTheBestPassAsideAndPutsItBackOnlyWhenALaterOneIsWorse)
{
    const auto oneForOne = [] (float g) { return std::max (0.0f, g - 3.8f); };

    // On the target at once.
    {
        const SearchRun run ({ line (7.6f, -8.05f, 0.3f), oneForOne }, { 7.6f }, -8.0f);
        EXPECT_EQ (run.keptAsideCalls, 0);
        EXPECT_EQ (run.tried, std::vector<float> { 7.6f });
    }

    // The gain reduction rises faster than two passes show, and the raise to the limit is
    // refused; the search goes on below the refusal and ends on the target. Both times the
    // working copy held the best pass, it was kept aside first.
    {
        const auto convex = [] (float g) { return 3.8f + (g - 7.6f) + 0.3f * (g - 7.6f) * (g - 7.6f); };
        const SearchRun run ({ line (7.6f, -8.45f, 0.25f), convex }, { 7.6f }, -8.0f);
        ASSERT_EQ (run.tried.size(), 4u);
        EXPECT_GT (convex (run.tried[2]), gainReductionLimitDb);
        EXPECT_NEAR (run.writtenLoudness(), -8.0f, targetToleranceLu);
        EXPECT_FLOAT_EQ (*run.workingCopy, run.tried.back());
        EXPECT_EQ (run.keptAsideCalls, 2);
    }

    // Every raise is refused, however small: the first pass is put back, after six passes in all.
    {
        const ModelTrack track { line (7.6f, -9.0f, 0.5f), [] (float g) { return g > 7.601f ? 6.5f : 5.5f; } };
        const SearchRun run (track, { 7.6f }, -8.0f);
        EXPECT_EQ ((int) run.tried.size(), maxLimiterPasses);
        ASSERT_EQ (run.passes.size(), 1u);
        EXPECT_FLOAT_EQ (*run.workingCopy, 7.6f);
        EXPECT_EQ (run.keptAsideCalls, 1);
    }

    // At 5.92 dB of gain reduction the limit is reached: no raise is tried.
    {
        const ModelTrack track { line (7.6f, -9.0f, 0.5f), [] (float) { return 5.92f; } };
        EXPECT_EQ (SearchRun (track, { 7.6f }, -8.0f).tried.size(), 1u);
    }

    // An MP3 whose first pass was cut by 1 dB and lands short, and whose later passes, cut by
    // nothing, all land above the target: the first one is put back.
    {
        const ModelTrack track { line (6.0f, -14.3f + 1.0f, 0.9f), [] (float g) { return std::max (0.0f, g - 2.0f); },
                                 [] (float, int pass) { return pass == 1 ? 1.0f : 0.0f; } };
        const SearchRun run (track, { 6.0f }, -14.0f);
        EXPECT_GT (run.tried.size(), 1u);
        EXPECT_FLOAT_EQ (run.passes.back().gainDb, 6.0f);
        EXPECT_FLOAT_EQ (run.writtenLoudness(), -14.3f);
        EXPECT_FLOAT_EQ (*run.workingCopy, 6.0f);
    }
}

// A first pass that is not measured (a rewriter that does not meter what it writes, and a gain
// that needs no check) is written as it is; a track whose every gain is refused returns nothing.
TEST (LimiterLevelling, UnmeasuredOrRefusedFirstPasses)
{
    const ModelTrack track { line (7.0f, -9.0f, 0.5f), [] (float g) { return g - 2.0f; } };

    const SearchRun unmeasured (track, { 7.0f }, -8.0f, false);
    EXPECT_EQ (unmeasured.tried, std::vector<float> { 7.0f });
    ASSERT_EQ (unmeasured.passes.size(), 1u);
    EXPECT_FALSE (unmeasured.passes.back().result.writtenLevels.has_value());

    const SearchRun refused (track, { 9.0f, 8.5f, 8.1f }, -8.0f);
    EXPECT_TRUE (refused.passes.empty());
    EXPECT_EQ (refused.tried, (std::vector<float> { 9.0f, 8.5f, 8.1f }));
    EXPECT_EQ (juce::String (refused.refusal), juce::String (LimiterProcessor::excessiveGainReductionMessage (6.1f)));
}
