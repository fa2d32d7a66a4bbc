/*
  ==============================================================================

   LimiterCalibration.cpp

  ==============================================================================
*/

#include "engine/limiter/LimiterCalibration.h"

#include "engine/analysis/LoudnessMeter.h"
#include "engine/decoding/WindowPlacement.h"
#include "engine/limiter/LimiterProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sysctl
{

namespace
{
    // Gives the log line its outcome text; an enum value outside the three named ones prints as
    // "unknown".
    const char* outcomeName (CalibrationOutcome outcome)
    {
        switch (outcome)
        {
            case CalibrationOutcome::success:                return "success";
            case CalibrationOutcome::counterproductive:      return "counterproductive";
            case CalibrationOutcome::excessiveGainReduction: return "excessive gain reduction";
        }

        return "unknown";
    }
}

juce::AudioBuffer<float> LimiterCalibration::extractWindow (const juce::AudioBuffer<float>& audio,
                                                            int windowStart, double sampleRate) const
{
    // WindowPlacement moves the window back so it fits inside the audio, or shortens it to the
    // whole audio, so the copy below never reads past the end.
    const auto placed = WindowPlacement::place (windowStart, windowLength (sampleRate), audio.getNumSamples());
    const auto start = (int) placed.start;
    const auto n = (int) placed.length;

    juce::AudioBuffer<float> window (audio.getNumChannels(), n);
    for (int c = 0; c < audio.getNumChannels(); ++c)
        window.copyFrom (c, 0, audio, c, start, n);

    return window;
}

float LimiterCalibration::measureWindowLoudness (const juce::AudioBuffer<float>& buffer, double sampleRate) const
{
    // A new meter for each measurement, so no gating history carries over between the baseline and
    // the passes.
    LoudnessMeter meter (sampleRate, buffer.getNumChannels());
    return meter.getIntegratedLoudness (buffer);
}

bool LimiterCalibration::isCounterproductive (float achievedDb, float gainDb) noexcept
{
    // Written as "not greater than zero" so that a NaN rise also counts as nothing gained; a rise
    // of exactly 0 dB does too.
    return ! (achievedDb > 0.0f) || gainDb <= 0.0f;
}

float LimiterCalibration::updateGain (float requiredDb, float gainDb, float achievedDb,
                                      float lowDb, float highDb) noexcept
{
    // Efficiency is the share of the gain that arrived as loudness; dividing the required rise by
    // it scales the gain up. Example: required 6, g 6, achieved 4 gives 0.667, candidate 9,
    // clamped to [6, 12] gives 9. calibrate only calls this after isCounterproductive has ruled
    // out g <= 0 and achieved <= 0, so the division is by a positive number.
    const auto efficiency = achievedDb / gainDb;
    const auto candidate = requiredDb / efficiency;
    return std::clamp (candidate, lowDb, highDb);
}

LimiterCalibrationResult LimiterCalibration::calibrate (const juce::AudioBuffer<float>& audio,
                                                        const LimiterCalibrationRequest& request) const
{
    // Checked before any measuring, so a request without settings does no work.
    if (request.settings == nullptr)
        throw std::invalid_argument ("Limiter calibration: no limiter settings given");

    // The baseline loudness of the unscaled window, measured once; each pass's rise is taken
    // against it.
    const auto windowInput = measureWindowLoudness (extractWindow (audio, request.windowStart, request.sampleRate),
                                                    request.sampleRate);

    // The bounds come from the initial gain: the corrected gain stays between it and twice it.
    const auto required = request.targetLoudness - request.measuredLoudness;
    const auto low = request.gainDb;
    const auto high = request.gainDb * 2.0f;
    auto g = request.gainDb;
    auto outcome = CalibrationOutcome::success;
    // Stays NaN until a pass gets through the limiter without a refusal; the catch below uses that
    // to tell a refused initial gain from a refused raised one.
    auto largestWithinLimit = std::numeric_limits<float>::quiet_NaN();
    bool fellBack = false;

    // With passes at 0 or below, the loop never runs and the result is the initial gain, success,
    // and a NaN fallback.
    for (int pass = 1; pass <= request.passes; ++pass)
    {
        // A fresh copy each pass, so gains never compound across passes.
        auto window = extractWindow (audio, request.windowStart, request.sampleRate);
        window.applyGain (juce::Decibels::decibelsToGain (g));

        // A new limiter over a copy of the settings each pass, so no envelope state leaks from one
        // pass into the next.
        LimiterProcessor limiter (std::make_unique<LimiterDsp> (LimiterSettings (*request.settings)));
        try
        {
            limiter.process (window, request.sampleRate);
        }
        catch (const ExcessiveGainReductionException& e)
        {
            juce::Logger::writeToLog ("Calibration detected excessive gain reduction on pass " + juce::String (pass)
                                      + ": " + juce::String::fromUTF8 (e.what()));

            // Only the initial gain being refused rules the limiter out; a raised gain that
            // is refused gives way to the largest one that was not.
            if (std::isnan (largestWithinLimit))
            {
                outcome = CalibrationOutcome::excessiveGainReduction;
            }
            else
            {
                juce::Logger::writeToLog ("Calibration: falling back to " + juce::String (largestWithinLimit, 2)
                                          + " dB, the largest gain within the limit");
                g = largestWithinLimit;
                fellBack = true;
            }

            break;
        }

        if (std::isnan (largestWithinLimit) || g > largestWithinLimit)
            largestWithinLimit = g;

        // The loudness rise in dB that the gain and the limiting actually produced.
        const auto achieved = measureWindowLoudness (window, request.sampleRate) - windowInput;

        if (isCounterproductive (achieved, g))
        {
            juce::Logger::writeToLog ("Calibration: limiter is counterproductive on pass " + juce::String (pass)
                                      + " (GR >= gain), will skip limiter");
            outcome = CalibrationOutcome::counterproductive;
            break;
        }

        // The gain of the last pass's update is returned without any pass having tried it; this is
        // why fallbackGainDb exists.
        g = updateGain (required, g, achieved, low, high);
    }

    juce::Logger::writeToLog ("Limiter calibration: initial gain=" + juce::String (request.gainDb, 2)
                              + " dB, window input=" + juce::String (windowInput, 2)
                              + " LUFS, passes=" + juce::String ((int) request.passes)
                              + ", corrected gain=" + juce::String (g, 2)
                              + " dB, outcome="
                              + outcomeName (outcome));

    return { g, outcome, largestWithinLimit, fellBack };
}

} // namespace sysctl
