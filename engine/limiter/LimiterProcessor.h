/*
  ==============================================================================

   LimiterProcessor.h
   Runs a whole track through a LimiterDsp, with the limiter's delay removed.

  ==============================================================================
*/

#pragma once

#include "engine/limiter/ExcessiveGainReductionException.h"
#include "engine/limiter/LimiterDsp.h"

#include <memory>
#include <string>

namespace sysctl
{

/**
    Limits a whole decoded track (or a calibration window) in place.

    Typical use:
    @code
    LimiterSettings settings;
    settings.driveDb = gainDb - settings.ceilingDb;
    LimiterProcessor limiter (std::make_unique<LimiterDsp> (settings));
    limiter.process (audio, sampleRate);          // may throw ExcessiveGainReductionException
    auto reduction = limiter.getMaxGainReductionDb();
    @endcode

    The track is processed in blocks of 256 samples in a working copy that is longer by the
    limiter's latency; the output is aligned with the input (output sample i belongs to input
    sample i). When the gain reduction at the end of a block exceeds 6 dB the run stops with
    ExcessiveGainReductionException and the caller's buffer is left exactly as it was.

    One object serves one track: every call prepares the LimiterDsp afresh.
*/
class LimiterProcessor
{
public:
    /** Takes ownership of the limiter that process() will use. */
    explicit LimiterProcessor (std::unique_ptr<LimiterDsp> limiterDsp);

    /** Limits every channel of the buffer in place.

        @throws ExcessiveGainReductionException  when a block ends with more than 6 dB of gain
                                                 reduction; the buffer is then unchanged.
        @throws std::invalid_argument            when the sample rate is not a positive number,
                                                 or no limiter was given; the buffer is unchanged.
    */
    void process (juce::AudioBuffer<float>& buffer, double sampleRate);

    /** The largest end-of-block gain reduction of the last process() call, in dB (0 or more). */
    float getMaxGainReductionDb() const noexcept { return maxGainReductionDb; }

    /** The exception text for a gain reduction: "Excessive gain reduction detected: 6.500000 dB". */
    static std::string excessiveGainReductionMessage (float gainReductionDb);

    /** Block length, in samples of the track's rate, in which the track is processed. */
    static constexpr int blockSize = 256;

    /** Gain reduction, in dB, above which a track is refused. */
    static constexpr float maxAllowedGainReductionDb = 6.0f;

private:
    std::unique_ptr<LimiterDsp> dsp;
    float maxGainReductionDb = 0.0f;

    JUCE_DECLARE_NON_COPYABLE (LimiterProcessor)
};

} // namespace sysctl
