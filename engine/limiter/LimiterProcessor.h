/*
  ==============================================================================

   LimiterProcessor.h
   Runs a whole track through a LimiterDsp, with the limiter's delay removed:
   all of it at once, or a block at a time as it is read.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/AudioBlockSource.h"
#include "engine/limiter/ExcessiveGainReductionException.h"
#include "engine/limiter/LimiterDsp.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sysctl
{

/**
    Limits a whole decoded track (or a calibration window) in place, or a track streamed
    through it.

    Typical use:
    @code
    LimiterSettings settings;
    settings.driveDb = gainDb - settings.ceilingDb;
    LimiterProcessor limiter (std::make_unique<LimiterDsp> (settings));
    limiter.process (audio, sampleRate);          // may throw ExcessiveGainReductionException
    auto reduction = limiter.getMaxGainReductionDb();
    @endcode

    The track is processed in blocks of 256 samples, followed by the limiter's latency in
    silence; the output is aligned with the input (output sample i belongs to input sample i).
    When the gain reduction at the end of a block exceeds 6 dB the run stops with
    ExcessiveGainReductionException; when the job is abandoned (JobAbandon), before the
    next block, with JobAbandoned.

    A streamed run (begin(), push(), end(), or process() of a block source) cuts the track
    into exactly the same blocks whatever the sizes it is pushed in, so its output is the
    same, sample for sample, as that of the whole track at once; it holds one block and
    hands the limited samples on as soon as the latency lets them out.

    One object serves one track: every run prepares the LimiterDsp afresh.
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

    //==============================================================================
    /** Receives the limited frames of a streamed run, in order and without gaps: the frames
        of every call follow those of the one before. The buffer refers to the limiter's own
        memory and is only valid during the call.
    */
    using Output = std::function<void (const juce::AudioBuffer<float>& frames)>;

    /** Starts a streamed run of a track of numChannels channels; output receives its frames.

        @throws std::invalid_argument  as process() does.
    */
    void begin (int numChannels, double sampleRate, Output output);

    /** Limits the next numFrames frames of channels[0 .. numChannels - 1]. Hands on what the
        latency lets out, which may be fewer or (from frames pushed before) more frames.

        @throws ExcessiveGainReductionException  when a block ends with more than 6 dB of gain
                                                 reduction; the run is then over.
    */
    void push (const float* const* channels, int numFrames);

    /** Flushes the latency: hands on every frame pushed and not yet handed on.

        @throws ExcessiveGainReductionException  as push() does.
    */
    void end();

    /** A streamed run over every frame of a track: read from the source a block at a time,
        limited, and handed to output; returns the largest gain reduction in dB.

        The source's read errors (std::runtime_error) pass through. When the limiter refuses
        the track, the rest of the source is still read before the refusal is thrown, so that a
        track that cannot be read fails as it does when it is read whole before it is limited.

        @throws ExcessiveGainReductionException, std::invalid_argument  as above.
    */
    float process (AudioBlockSource& source, Output output);

    //==============================================================================
    /** Sees the limited frames of every run (streamed or whole) as they are handed on, with
        the run's sample rate: a meter of what is written, say. The frames are the same that
        the run's output receives, and only valid during the call. Set it before a run.
    */
    using Tap = std::function<void (const juce::AudioBuffer<float>& frames, double sampleRate)>;

    void setOutputTap (Tap tapToUse)    { tap = std::move (tapToUse); }

    //==============================================================================
    /** The largest end-of-block gain reduction of the last run, in dB (0 or more). */
    float getMaxGainReductionDb() const noexcept { return maxGainReductionDb; }

    /** The exception text for a gain reduction: "Excessive gain reduction detected: 6.500000 dB". */
    static std::string excessiveGainReductionMessage (float gainReductionDb);

    /** Block length, in samples of the track's rate, in which the track is processed. */
    static constexpr int blockSize = 256;

    /** Gain reduction, in dB, above which a track is refused. */
    static constexpr float maxAllowedGainReductionDb = 6.0f;

private:
    void addSilence (int numFrames);
    void processBlock();

    std::unique_ptr<LimiterDsp> dsp;
    float maxGainReductionDb = 0.0f;

    Tap tap;

    // The streamed run
    Output output;
    double runSampleRate = 0.0;
    juce::AudioBuffer<float> block;     // the block being filled, then limited in place
    int filled = 0;                     // frames of it filled so far
    int latency = 0;
    int toDrop = 0;                     // limited frames still to drop: the limiter's delay
    int numChannels = 0;                // 0: no run (or a track without channels)

    JUCE_DECLARE_NON_COPYABLE (LimiterProcessor)
};

} // namespace sysctl
