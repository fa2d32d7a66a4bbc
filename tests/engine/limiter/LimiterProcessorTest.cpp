// The whole limiter: signal path (LimiterDsp) and the whole-track processor.

#include "engine/limiter/LimiterProcessor.h"
#include "tests/engine/limiter/WholeTrackLimiter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

using namespace sysctl;

namespace
{

LimiterSettings settingsForGain (float gainDb, float ceilingDb = -0.2f)
{
    LimiterSettings settings;
    settings.ceilingDb = ceilingDb;
    settings.driveDb = gainDb - ceilingDb;
    return settings;
}

juce::AudioBuffer<float> makeSquare (double frequency, float amplitude, int length, double rate, int channels)
{
    juce::AudioBuffer<float> buffer (channels, length);
    for (int i = 0; i < length; ++i)
    {
        const auto phase = std::fmod (frequency * i / rate, 1.0);
        for (int ch = 0; ch < channels; ++ch)
            buffer.setSample (ch, i, phase < 0.5 ? amplitude : -amplitude);
    }
    return buffer;
}

juce::AudioBuffer<float> makeNoise (float amplitude, int length, int channels, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    juce::AudioBuffer<float> buffer (channels, length);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            buffer.setSample (ch, i, dist (rng));
    return buffer;
}

float limit (juce::AudioBuffer<float>& buffer, double rate, const LimiterSettings& settings)
{
    LimiterProcessor processor (std::make_unique<LimiterDsp> (settings));
    processor.process (buffer, rate);
    return processor.getMaxGainReductionDb();
}


} // namespace

//==============================================================================
TEST (Limiter, NoOutputSampleAboveTheCeiling)
{
    struct Signal { const char* name; std::function<juce::AudioBuffer<float> (double)> make; float gainDb; };
    const std::vector<Signal> signals {
        { "sine 1 kHz",     [] (double r) { return pwtest::makeSine (1000.0, 0.0, 1.0, r, 2); },               3.0f },
        { "sine 15 kHz",    [] (double r) { return pwtest::makeSine (15000.0, -1.0, 1.0, r, 2); },             4.5f },
        { "square 100 Hz",  [] (double r) { return makeSquare (100.0, 0.9f, (int) r, r, 2); },                  3.0f },
        { "noise",          [] (double r) { return makeNoise (0.5f, (int) r, 2, 9); },                        3.0f },
    };

    for (const auto rate : { 44100.0, 48000.0 })
        for (const auto ceilingDb : { -0.2f, -1.0f })
            for (const auto& signal : signals)
            {
                auto buffer = signal.make (rate);
                ASSERT_NO_THROW (limit (buffer, rate, settingsForGain (signal.gainDb, ceilingDb))) << signal.name;

                const auto ceiling = std::pow (10.0f, ceilingDb / 20.0f);
                EXPECT_LE (buffer.getMagnitude (0, buffer.getNumSamples()), ceiling)
                    << signal.name << " at " << rate << " Hz, ceiling " << ceilingDb;
                EXPECT_GT (buffer.getMagnitude (0, buffer.getNumSamples()), 0.9f * ceiling) << signal.name;
            }
}

TEST (Limiter, LowAndHighSampleRates)
{
    // The rings are sized from the rate; a quiet tone keeps its gain and place, a loud one stays
    // under the ceiling.
    for (const auto rate : { 8000.0, 22050.0, 96000.0, 192000.0 })
    {
        const auto quiet = pwtest::makeSine (300.0, -12.0, 0.5, rate, 2);
        auto output = quiet;
        limit (output, rate, settingsForGain (3.0f));
        const auto gain = std::pow (10.0f, 3.0f / 20.0f);
        for (int i = 64; i < quiet.getNumSamples() - 64; ++i)
            ASSERT_NEAR (output.getSample (1, i), quiet.getSample (1, i) * gain, 0.01f * gain * 0.25f) << rate << " Hz, sample " << i;

        auto loud = pwtest::makeSine (300.0, 0.0, 0.5, rate, 2);
        limit (loud, rate, settingsForGain (4.0f));
        EXPECT_LE (loud.getMagnitude (0, loud.getNumSamples()), std::pow (10.0f, -0.2f / 20.0f)) << rate;
    }
}

TEST (Limiter, QuietSignalComesOutWithTheGainAndNoLagFromTheFirstSample)
{
    // Two tones at -14 dBFS with +6 dB: the limiter never acts, so the output is the input times
    // 10^(6/20), aligned sample for sample, without any fade-in at the start.
    for (const auto rate : { 44100.0, 48000.0 })
    {
        auto input = pwtest::makeSine (440.0, -20.0, 0.5, rate, 2);
        auto second = pwtest::makeSine (3000.0, -20.0, 0.5, rate, 2);
        for (int ch = 0; ch < 2; ++ch)
            input.addFrom (ch, 0, second, ch, 0, input.getNumSamples());

        auto output = input;
        EXPECT_EQ (limit (output, rate, settingsForGain (6.0f)), 0.0f);

        const auto gain = std::pow (10.0f, 6.0f / 20.0f);
        const auto amplitude = input.getMagnitude (0, input.getNumSamples()) * gain;

        // The level over the first milliseconds, where a gain ramping up from silence would show.
        for (const auto milliseconds : { 2, 10, 50 })
        {
            const auto n = (int) (rate * milliseconds / 1000.0);
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_NEAR (output.getRMSLevel (ch, 0, n) / (input.getRMSLevel (ch, 0, n) * gain), 1.0f, 0.02f)
                    << rate << " Hz, first " << milliseconds << " ms, channel " << ch;
        }

        // Sample by sample away from the abrupt start and end, where the oversampling filters ring.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 64; i < input.getNumSamples() - 64; ++i)
                ASSERT_NEAR (output.getSample (ch, i), input.getSample (ch, i) * gain, 0.01f * amplitude)
                    << rate << " Hz, channel " << ch << ", sample " << i;

        // The cross-correlation peaks at lag 0.
        auto correlation = [&] (int lag)
        {
            double sum = 0.0;
            for (int i = 1000; i < input.getNumSamples() - 1000; ++i)
                sum += (double) input.getSample (0, i) * output.getSample (0, i + lag);
            return sum;
        };
        int bestLag = 0;
        for (int lag = -300; lag <= 300; ++lag)
            if (correlation (lag) > correlation (bestLag))
                bestLag = lag;
        EXPECT_EQ (bestLag, 0) << rate;
    }
}

TEST (Limiter, ThreeDecibelsOfDriveGiveAboutThreeDecibelsOfReduction)
{
    auto buffer = pwtest::makeSine (1000.0, 0.0, 2.0, 44100.0, 2);
    const auto reduction = limit (buffer, 44100.0, settingsForGain (3.0f));
    EXPECT_NEAR (reduction, 3.0f, 0.3f);

    // Well after the start the level sits at the ceiling: the reduction is applied, not more.
    const auto tail = buffer.getMagnitude (0, 44100, 44100);
    EXPECT_NEAR (juce::Decibels::gainToDecibels (tail), -0.2f, 0.1f);
}

TEST (Limiter, ExcessiveReductionThrowsAndLeavesTheBufferUntouched)
{
    const auto original = pwtest::makeSine (1000.0, 0.0, 1.0, 44100.0, 2);
    auto buffer = original;

    LimiterProcessor processor (std::make_unique<LimiterDsp> (settingsForGain (6.5f)));
    try
    {
        processor.process (buffer, 44100.0);
        FAIL() << "no exception";
    }
    catch (const ExcessiveGainReductionException& e)
    {
        const std::string message = e.what();
        std::smatch match;
        ASSERT_TRUE (std::regex_match (message, match, std::regex (R"(Excessive gain reduction detected: (\d+\.\d{6}) dB)")))
            << message;
        EXPECT_GT (std::stof (match[1]), 6.0f);
        EXPECT_LT (std::stof (match[1]), 7.5f);
    }

    EXPECT_TRUE (pwtest::sameBits (buffer, original));
    EXPECT_LE (processor.getMaxGainReductionDb(), 6.0f);

    // Caught as the standard exception too.
    EXPECT_THROW (limit (buffer, 44100.0, settingsForGain (6.5f)), std::runtime_error);
}

TEST (Limiter, ExceptionMessageFormat)
{
    EXPECT_EQ (LimiterProcessor::excessiveGainReductionMessage (6.5f), "Excessive gain reduction detected: 6.500000 dB");
    EXPECT_EQ (LimiterProcessor::excessiveGainReductionMessage (6.012345f), "Excessive gain reduction detected: 6.012345 dB");

    const ExcessiveGainReductionException e ("text");
    const auto copy = e;
    EXPECT_STREQ (copy.what(), "text");
}

TEST (Limiter, GainReductionFromTheLowestChannelGain)
{
    struct Case { float gain, reductionDb; };
    for (const auto& c : { Case { 1.0f, 0.0f }, Case { 0.9995f, 0.0f }, Case { 0.999f, 0.0f },
                           Case { 0.998f, 0.0174f }, Case { 0.5f, 6.0206f }, Case { 0.0f, 100.0f },
                           Case { -0.5f, 100.0f } })
        EXPECT_NEAR (LimiterDsp::gainReductionDbFor (c.gain), c.reductionDb, 1e-4f) << c.gain;
}

TEST (Limiter, LatencyOfOversamplerAndLookahead)
{
    struct Case { double rate; float lookaheadMs; int factor, filter; int expected; };
    const Case cases[] = {
        { 44100.0, 5.0f, 4, equirippleFir, 61 + 220 },
        { 48000.0, 5.0f, 4, equirippleFir, 61 + 240 },
        { 22050.0, 5.0f, 4, equirippleFir, 61 + 110 },
        { 44100.0, 0.0f, 4, equirippleFir, 61 + 64 },
        { 44100.0, 5.0f, 4, polyphaseIir,  6 + 220 },
        { 44100.0, 5.0f, 1, equirippleFir, 220 },
    };

    for (const auto& c : cases)
    {
        LimiterSettings settings;
        settings.lookaheadMs = c.lookaheadMs;
        settings.oversamplingFactor = c.factor;
        settings.oversamplingFilter = c.filter;
        LimiterDsp dsp (settings);
        dsp.prepare ({ c.rate, 256, 2 });
        EXPECT_EQ (dsp.getLatencySamples(), c.expected) << c.rate << " Hz, look-ahead " << c.lookaheadMs
                                                        << ", factor " << c.factor << ", filter " << c.filter;
    }
}

TEST (Limiter, EveryFilterAndFactorKeepsAlignmentAndCeiling)
{
    // The processor removes whatever latency the chain reports, so a quiet click stays in place,
    // and a loud signal stays under the ceiling.
    for (const auto& [factor, filter] : { std::pair { 4, 1 }, { 4, 0 }, { 2, 1 }, { 1, 1 }, { 8, 0 } })
    {
        LimiterSettings settings = settingsForGain (0.0f);
        settings.oversamplingFactor = factor;
        settings.oversamplingFilter = filter;

        juce::AudioBuffer<float> click (1, 3000);
        click.clear();
        click.setSample (0, 1234, 0.5f);
        limit (click, 44100.0, settings);
        int peakAt = 0;
        for (int i = 0; i < click.getNumSamples(); ++i)
            if (std::abs (click.getSample (0, i)) > std::abs (click.getSample (0, peakAt)))
                peakAt = i;
        // The linear-phase FIR puts the click back exactly; the IIR's phase response may move
        // its peak by a sample.
        EXPECT_NEAR (peakAt, 1234, filter == equirippleFir || factor == 1 ? 0 : 1)
            << "factor " << factor << " filter " << filter;

        auto loud = makeNoise (0.5f, 20000, 2, 11);
        settings.driveDb = 3.0f - settings.ceilingDb;
        ASSERT_NO_THROW (limit (loud, 44100.0, settings)) << "factor " << factor << " filter " << filter;
        EXPECT_LE (loud.getMagnitude (0, loud.getNumSamples()), std::pow (10.0f, settings.ceilingDb / 20.0f))
            << "factor " << factor << " filter " << filter;
    }
}

TEST (Limiter, BufferLengthsAroundTheBlockSize)
{
    // Empty, shorter than a block, not a multiple of 256, and exact multiples: every sample is
    // processed, the first and last belong to the first and last input samples.
    for (const auto length : { 0, 1, 255, 256, 257, 1000, 2048 })
    {
        auto input = juce::AudioBuffer<float> (2, length);
        for (int i = 0; i < length; ++i)
            for (int ch = 0; ch < 2; ++ch)
                input.setSample (ch, i, 0.3f * (float) std::sin (0.05 * i + ch) * (float) std::sin (0.0021 * i));
        auto output = input;
        LimiterProcessor processor (std::make_unique<LimiterDsp> (settingsForGain (0.0f)));
        processor.process (output, 44100.0);

        ASSERT_EQ (output.getNumSamples(), length);
        EXPECT_EQ (processor.getMaxGainReductionDb(), 0.0f);
        if (length < 1000)
            continue; // too short for the filters to settle; checked for length only

        const auto gain = std::pow (10.0f, 0.0f / 20.0f);
        double error = 0.0, energy = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 64; i < length - 64; ++i)
            {
                error += std::pow (output.getSample (ch, i) - input.getSample (ch, i) * gain, 2.0);
                energy += std::pow (input.getSample (ch, i), 2.0);
            }
        EXPECT_LT (error / energy, 1e-4) << length;
    }
}

TEST (Limiter, ClickAtTheVeryEndIsNotLost)
{
    juce::AudioBuffer<float> buffer (1, 1000);
    buffer.clear();
    buffer.setSample (0, 999, 0.5f);
    limit (buffer, 44100.0, settingsForGain (0.0f));
    // The trailing silence pushes it through the delay; only the filters' spreading takes a little.
    EXPECT_GT (std::abs (buffer.getSample (0, 999)), 0.3f);
}

TEST (Limiter, InvalidArgumentsLeaveTheBufferUntouched)
{
    const auto original = makeNoise (0.5f, 500, 2, 13);
    for (const auto rate : { 0.0, -44100.0, std::nan ("") })
    {
        auto buffer = original;
        EXPECT_THROW (limit (buffer, rate, LimiterSettings()), std::invalid_argument) << rate;
        EXPECT_TRUE (pwtest::sameBits (buffer, original));
    }

    juce::AudioBuffer<float> noChannels;
    EXPECT_EQ (limit (noChannels, 44100.0, LimiterSettings()), 0.0f);

    auto buffer = original;
    LimiterProcessor withoutLimiter (nullptr);
    EXPECT_THROW (withoutLimiter.process (buffer, 44100.0), std::invalid_argument);
}

//==============================================================================
namespace
{

/** Music-like noise whose louder half, every other 0.1 s, goes over full scale with the gain. */
juce::AudioBuffer<float> makeBursts (int length, int channels, double rate, unsigned seed)
{
    auto buffer = makeNoise (0.3f, length, channels, seed);
    for (int i = 0; i < length; ++i)
        if (std::fmod (i / rate, 0.2) < 0.1)
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample (ch, i, buffer.getSample (ch, i) * 1.5f);
    return buffer;
}

/** Runs the track through begin / push / end in pieces of the given sizes (repeated in
    turn) and returns what came out.
*/
juce::AudioBuffer<float> limitStreamed (const juce::AudioBuffer<float>& input, double rate, const LimiterSettings& settings,
                                        const std::vector<int>& pieces, float& largestReduction)
{
    juce::AudioBuffer<float> output (input.getNumChannels(), 0);
    LimiterProcessor processor (std::make_unique<LimiterDsp> (settings));

    processor.begin (input.getNumChannels(), rate, [&] (const juce::AudioBuffer<float>& frames)
    {
        const auto at = output.getNumSamples();
        output.setSize (output.getNumChannels(), at + frames.getNumSamples(), true);
        for (int ch = 0; ch < frames.getNumChannels(); ++ch)
            output.copyFrom (ch, at, frames, ch, 0, frames.getNumSamples());
    });

    std::vector<const float*> channels ((size_t) input.getNumChannels());
    for (int done = 0, piece = 0; done < input.getNumSamples(); ++piece)
    {
        const auto count = std::min (pieces[(size_t) piece % pieces.size()], input.getNumSamples() - done);
        for (int ch = 0; ch < input.getNumChannels(); ++ch)
            channels[(size_t) ch] = input.getReadPointer (ch, done);
        processor.push (channels.data(), count);
        done += count;
    }

    processor.end();
    largestReduction = processor.getMaxGainReductionDb();
    return output;
}

/** A track handed out in blocks; it can fail to decode after a number of frames, and counts what was read. */
class TestSource : public AudioBlockSource
{
public:
    TestSource (const juce::AudioBuffer<float>& samples, double rate, int failAfterFrames = -1)
        : buffer (samples), failAfter (failAfterFrames)
    {
        numChannels = buffer.getNumChannels();
        sampleRate = rate;
        bitsPerSample = 24;
        lengthHint = buffer.getNumSamples();
    }

    int read (float* const* destination, int maxFrames) override
    {
        const auto count = std::min (maxFrames, buffer.getNumSamples() - position);
        if (failAfter >= 0 && position + count > failAfter)
            throw std::runtime_error ("damaged at " + std::to_string (failAfter));
        for (int ch = 0; ch < numChannels; ++ch)
            std::copy_n (buffer.getReadPointer (ch, position), count, destination[ch]);
        position += count;
        return count;
    }

    juce::AudioBuffer<float> buffer;
    int failAfter;
    int position = 0;
};

} // namespace

// A streamed run cuts the track into the blocks of the whole track, whatever sizes it is pushed
// in: the same samples and the same largest gain reduction as the whole track at once, for
// tracks shorter than the latency, around the block size and over several seconds.
TEST (Limiter, StreamedRunGivesExactlyTheWholeTrackRun)
{
    struct Case { const char* name; int length; int channels; double rate; float gainDb; std::vector<int> pieces; };
    const std::vector<Case> cases {
        { "empty",                      0,      2, 44100.0, 3.0f, { 256 } },
        { "one frame",                  1,      2, 44100.0, 3.0f, { 1 } },
        { "shorter than the latency",   300,    1, 48000.0, 3.0f, { 7 } },
        { "one block less one",         255,    2, 44100.0, 3.0f, { 255 } },
        { "one block and one",          257,    2, 44100.0, 3.0f, { 256, 1 } },
        { "frame by frame",             3000,   2, 44100.0, 4.0f, { 1 } },
        { "odd pieces",                 100003, 2, 44100.0, 4.0f, { 300, 7, 4096, 1 } },
        { "decoder-sized pieces",       132301, 2, 96000.0, 3.0f, { 32768 } },
        { "all at once",                88200,  1, 44100.0, 4.5f, { 1 << 20 } },
        { "quiet, no reduction",        44100,  2, 44100.0, -6.0f, { 1000 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto input = makeBursts (c.length, c.channels, c.rate, 5);
        const auto settings = settingsForGain (c.gainDb);

        auto expected = input;
        const auto expectedReduction = limitertest::limitWholeTrack (expected, c.rate, settings);
        if (c.length >= 3000 && c.gainDb > 0.0f)
        {
            EXPECT_GT (expectedReduction, 0.5f);   // the limiter has work to do
        }

        float reduction = -1.0f;
        const auto streamed = limitStreamed (input, c.rate, settings, c.pieces, reduction);
        EXPECT_TRUE (pwtest::sameBits (streamed, expected));
        EXPECT_EQ (reduction, expectedReduction);

        // The whole-buffer call runs on the same blocks.
        auto whole = input;
        EXPECT_EQ (limit (whole, c.rate, settings), expectedReduction);
        EXPECT_TRUE (pwtest::sameBits (whole, expected));

        // And so does a run over a block source.
        TestSource source (input, c.rate);
        juce::AudioBuffer<float> fromSource (c.channels, 0);
        LimiterProcessor processor (std::make_unique<LimiterDsp> (settings));
        EXPECT_EQ (processor.process (source, [&] (const juce::AudioBuffer<float>& frames)
                   {
                       const auto at = fromSource.getNumSamples();
                       fromSource.setSize (c.channels, at + frames.getNumSamples(), true);
                       for (int ch = 0; ch < c.channels; ++ch)
                           fromSource.copyFrom (ch, at, frames, ch, 0, frames.getNumSamples());
                   }), expectedReduction);
        EXPECT_TRUE (pwtest::sameBits (fromSource, expected));
    }
}

// A tap sees exactly the limited frames that the run hands on, in order, at the run's rate,
// also when the run has no output of its own: a meter of what is written sees what is written.
TEST (Limiter, OutputTapSeesEveryLimitedFrameAtTheRunsRate)
{
    const double rate = 48000.0;
    const auto input = makeBursts (100003, 2, rate, 9);
    const auto settings = settingsForGain (4.0f);

    auto expected = input;
    const auto expectedReduction = limitertest::limitWholeTrack (expected, rate, settings);

    for (const bool withOutput : { true, false })
    {
        SCOPED_TRACE (withOutput ? "with an output" : "tap only");
        juce::AudioBuffer<float> tapped (2, 0), handedOn (2, 0);
        const auto append = [] (juce::AudioBuffer<float>& to, const juce::AudioBuffer<float>& frames)
        {
            const auto at = to.getNumSamples();
            to.setSize (frames.getNumChannels(), at + frames.getNumSamples(), true);
            for (int ch = 0; ch < frames.getNumChannels(); ++ch)
                to.copyFrom (ch, at, frames, ch, 0, frames.getNumSamples());
        };

        LimiterProcessor processor (std::make_unique<LimiterDsp> (settings));
        double tappedRate = 0.0;
        processor.setOutputTap ([&] (const juce::AudioBuffer<float>& frames, double sampleRate)
        {
            tappedRate = sampleRate;
            append (tapped, frames);
        });

        TestSource source (input, rate);
        LimiterProcessor::Output output;
        if (withOutput)
            output = [&] (const juce::AudioBuffer<float>& frames) { append (handedOn, frames); };

        EXPECT_EQ (processor.process (source, output), expectedReduction);
        EXPECT_EQ (tappedRate, rate);
        EXPECT_TRUE (pwtest::sameBits (tapped, expected));
        if (withOutput)
        {
            EXPECT_TRUE (pwtest::sameBits (handedOn, expected));
        }
    }
}

// A streamed run refuses a track at the same block as the whole-track run, with the same
// message; over a block source, a read error later in the track still comes first, as it did
// when the whole track was read before it was limited.
TEST (Limiter, StreamedRefusalMatchesTheWholeTrackAndYieldsToReadErrors)
{
    const double rate = 44100.0;
    const auto input = makeBursts (5 * 44100, 2, rate, 11);
    const auto settings = settingsForGain (12.0f);

    std::string expectedMessage;
    auto whole = input;
    try
    {
        limitertest::limitWholeTrack (whole, rate, settings);
        FAIL() << "the reference accepted 12 dB";
    }
    catch (const ExcessiveGainReductionException& e)
    {
        expectedMessage = e.what();
    }

    float reduction = 0.0f;
    try
    {
        limitStreamed (input, rate, settings, { 1000 }, reduction);
        ADD_FAILURE() << "streamed run accepted 12 dB";
    }
    catch (const ExcessiveGainReductionException& e)
    {
        EXPECT_EQ (std::string (e.what()), expectedMessage);
    }

    // The refusal comes early; the rest of the source is read before it is thrown.
    {
        TestSource source (input, rate);
        LimiterProcessor processor (std::make_unique<LimiterDsp> (settings));
        EXPECT_THROW (processor.process (source, {}), ExcessiveGainReductionException);
        EXPECT_EQ (source.position, input.getNumSamples());
    }

    // A source that cannot be read near its end: its error, not the refusal.
    {
        TestSource source (input, rate, input.getNumSamples() - 10);
        LimiterProcessor processor (std::make_unique<LimiterDsp> (settings));
        try
        {
            processor.process (source, {});
            ADD_FAILURE() << "no exception";
        }
        catch (const ExcessiveGainReductionException&)
        {
            ADD_FAILURE() << "the refusal came before the read error";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), "damaged at " + std::to_string (input.getNumSamples() - 10));
        }
    }
}
