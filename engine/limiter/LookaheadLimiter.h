/*
  ==============================================================================

   LookaheadLimiter.h
   The limiter's gain computer: a look-ahead delay and one gain envelope per
   channel, optionally linked across channels.

  ==============================================================================
*/

#pragma once

#include "engine/limiter/LimiterChannelEnvelope.h"
#include "engine/limiter/MultiChannelDelay.h"

#include <juce_dsp/juce_dsp.h>

#include <vector>

namespace sysctl
{

/** Sample counts and levels for LookaheadLimiter::prepare (counts at the rate of the blocks). */
struct LookaheadLimiterParams
{
    int   slowAttackSamples  = 0;    ///< base half-life of the slow envelope while it falls
    int   fastReleaseSamples = 0;    ///< half-life of the fast envelope while it recovers
    int   slowReleaseSamples = 0;    ///< base half-life of the slow envelope while it rises
    int   holdSamples        = 0;    ///< how long a gain minimum is held after it entered
    int   lookaheadSamples   = 0;    ///< delay of the signal; also sets the smoothing lengths
    float thresholdDb        = 0.0f; ///< level limited to, dB relative to full scale
    int   smoothingStages    = 3;    ///< smoothing mode (3, 2, other = 1); scales both slow half-lives
    float channelLink        = 1.0f; ///< 0 = channels independent, 1 = all follow the lowest gain
};

//==============================================================================
/**
    Delays each block by a fixed look-ahead and multiplies every delayed sample by a gain
    computed from the samples still ahead of it, so that the gain is already down when a peak
    leaves the delay and no sample exceeds the threshold.

    Every output sample is the input from exactly lookaheadSamples earlier (silence before the
    first input after prepare) times its channel's gain. With channelLink c, a channel's target
    gain g moves towards the lowest target m of all channels: g + c * (m - g).
*/
class LookaheadLimiter
{
public:
    /** Sizes everything for the ProcessSpec's channel count and 100 ms of delay at its rate
        (more when the look-ahead and hold need it), and resets to gain 1 and a silent delay.
    */
    void prepare (const juce::dsp::ProcessSpec& spec, const LookaheadLimiterParams& params);

    /** Processes the block in place; its channel count must be the prepared one. */
    void process (const juce::dsp::AudioBlock<float>& block);

    /** The gain applied to the channel's last processed sample; 1 for an index out of range. */
    float getChannelGain (int channel) const noexcept;

    /** Silent delay and gain 1 in every channel. */
    void reset();

    int getLookaheadSamples() const noexcept   { return lookahead; }

private:
    std::vector<LimiterChannelEnvelope> envelopes;
    MultiChannelDelay delay;
    float threshold = 1.0f;
    int lookahead = 0, hold = 0, slowAttack = 0, fastRelease = 0, slowRelease = 0;
    int smoothingStages = 3;
    float channelLink = 1.0f;
    double sampleRate = 0.0;
    int numChannels = 0;
    std::vector<float> channelGains;

    std::vector<float> targets;   // per-block scratch: target gains, one run per channel
    std::vector<float> lowest;    // per-block scratch: the lowest target of all channels
    int scratchLength = 0;
};

} // namespace sysctl
