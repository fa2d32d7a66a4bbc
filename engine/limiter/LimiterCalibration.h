/*
  ==============================================================================

   LimiterCalibration.h
   Finds the gain that brings a limited track to its target loudness, measured
   on the track's loudest three seconds.

  ==============================================================================
*/

#pragma once

#include "engine/limiter/LimiterSettings.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <limits>

namespace sysctl
{

/** What a calibration asks for. */
struct LimiterCalibrationRequest
{
    double sampleRate = 0.0;                 ///< rate of the decoded audio
    int windowStart = 0;                     ///< first sample of the loudest 3 s window
    float measuredLoudness = 0.0f;           ///< the track's loudness (its loudest window), LUFS
    float gainDb = 0.0f;                     ///< the uncalibrated gain (target - measured)
    float targetLoudness = 0.0f;             ///< the job's target loudness, LUFS
    const LimiterSettings* settings = nullptr; ///< limiter settings for every pass (driveDb = -ceilingDb)
    std::int16_t passes = 2;                 ///< number of passes
};

/** How a calibration ended. */
enum class CalibrationOutcome : std::int32_t
{
    success = 0,                ///< limit the track with the returned gain
    counterproductive = 1,      ///< limiting does not work on this track: skip it
    excessiveGainReduction = 2  ///< even the initial gain needs more gain reduction than the limiter allows: skip it
};

/** What a calibration found. */
struct LimiterCalibrationResult
{
    float gainDb = 0.0f;    ///< the corrected gain
    CalibrationOutcome outcome = CalibrationOutcome::success;

    /** The largest gain that a pass limited within the limiter's limit (never below the initial
        gain); the gain to fall back to when the track as a whole refuses gainDb, which no pass
        has tried. Not a number when no pass got that far.
    */
    float fallbackGainDb = std::numeric_limits<float>::quiet_NaN();

    /** True when a pass refused a raised gain and gainDb is the fallback gain: limited with it,
        the track comes out below the target by what the limiter takes away.
    */
    bool fellBack = false;
};

//==============================================================================
/**
    A limiter takes loudness away where it reduces peaks, so a track limited with exactly the
    gain its measurement asks for ends up below the target. The calibration limits the track's
    loudest three seconds with that gain, measures how much loudness actually arrived, and
    scales the gain up to make up for the loss (never below the initial gain, never above
    twice it); a second pass refines the estimate.

    When the limited window comes out no louder than the original, or when the gain is not
    positive, the outcome is counterproductive and the track should be skipped. When the
    limiter refuses the initial gain (more than 6 dB of gain reduction), the outcome is
    excessiveGainReduction and the track should be skipped too. When it refuses a raised gain,
    the calibration falls back to the largest gain that a pass limited within the limit (at
    least the initial gain) and succeeds with it: raising the gain never costs the track its
    levelling.

    The calibration keeps no state; it writes only log lines.
*/
class LimiterCalibration
{
public:
    /** Runs the passes on the audio's loudest window and returns the corrected gain.

        Exceptions other than the limiter's refusal (from the loudness meter, allocation, an
        invalid sample rate, a request without settings) propagate to the caller.
    */
    LimiterCalibrationResult calibrate (const juce::AudioBuffer<float>& audio,
                                        const LimiterCalibrationRequest& request) const;

    /** A copy of the 3 s window from windowStart, placed by WindowPlacement::place: moved back
        to fit inside the audio, the whole audio when it is shorter than 3 s. (AudioReader::readWindow
        takes the same window from a file with windowLength.)
    */
    juce::AudioBuffer<float> extractWindow (const juce::AudioBuffer<float>& audio, int windowStart,
                                            double sampleRate) const;

    /** Frames of the 3 s window at a sample rate. */
    static int windowLength (double sampleRate) noexcept    { return (int) (3.0 * sampleRate); }

    /** Gated integrated loudness of the buffer in LUFS (-300 when nothing passes the gates). */
    float measureWindowLoudness (const juce::AudioBuffer<float>& buffer, double sampleRate) const;

    /** True when a pass with gain g, which raised the window's loudness by `achieved` dB, shows
        that limiting does not pay: nothing gained, or no positive gain to begin with. A loudness
        rise that is not a number counts as nothing gained.
    */
    static bool isCounterproductive (float achievedDb, float gainDb) noexcept;

    /** The next gain after a pass with gain g that raised the loudness by `achieved` dB:
        required / (achieved / g), clamped to [low, high].
    */
    static float updateGain (float requiredDb, float gainDb, float achievedDb,
                             float lowDb, float highDb) noexcept;
};

} // namespace sysctl
