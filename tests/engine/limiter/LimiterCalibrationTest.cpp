// Limiter calibration: the update rule, the window, the outcomes and the log lines.

#include "engine/analysis/LoudnessMeter.h"
#include "engine/limiter/LimiterCalibration.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/system/LogRouter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;

namespace
{

/** Collects the log lines written while it exists. */
struct LogCapture : juce::Logger
{
    // Each capture sets itself as the router's destination and its destructor resets it to nullptr
    // rather than restoring an earlier one, so only one capture should be alive at a time. The
    // tests that loop create one per iteration, so each case sees only its own lines.
    LogCapture()           { sysctl::LogRouter::setDestination (this); }
    ~LogCapture() override { sysctl::LogRouter::setDestination (nullptr); }
    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::StringArray lines;
};

// Drive is set to minus the ceiling, which under the relation used in loudnessAfterLimiting below
// (drive = gain − ceiling) is the setting for 0 dB of gain; the default ceiling of -0.2 dB gives a
// drive of 0.2 dB.
LimiterSettings calibrationSettings (float ceilingDb = -0.2f)
{
    LimiterSettings settings;
    settings.ceilingDb = ceilingDb;
    settings.driveDb = -ceilingDb;
    return settings;
}

// Loudness of the audio's loudest 3 s window, as the analysis measures it.
float trackLoudness (const juce::AudioBuffer<float>& audio, double rate, int* windowStart = nullptr)
{
    // When windowStart is given, it receives the meter's start of the loudest window. The tests
    // pass that value on as request.windowStart, so calibration looks at the same span the
    // analysis measured.
    LoudnessMeter meter (rate, audio.getNumChannels());
    const auto loudness = meter.getMaxShortTermLoudness (audio);
    if (windowStart != nullptr)
        *windowStart = meter.getLoudestWindowStart();
    return loudness;
}

// A tone at -6 dBFS with a short loud burst every second: limiting the bursts costs a little
// of the loudness that the gain should bring.
juce::AudioBuffer<float> peakyTrack (double rate, double seconds)
{
    auto audio = pwtest::makeSine (220.0, -6.0, seconds, rate, 2);
    // At 44100 Hz the burst is 220 samples long. The bursts start at sample 0 and then every rate
    // samples, one per second, and overwrite the tone on both channels.
    const auto burst = (int) (0.005 * rate);
    for (int i = 0; i < audio.getNumSamples(); i += (int) rate)
        for (int k = 0; k < burst && i + k < audio.getNumSamples(); ++k)
            for (int ch = 0; ch < 2; ++ch)
                audio.setSample (ch, i + k, 0.95f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1500.0 * k / rate));
    return audio;
}

} // namespace

//==============================================================================
TEST (LimiterCalibration, UpdateRule)
{
    // The expected values follow gain × required / achieved, clamped to [low, high]. For example,
    // 4 × 4 / 3.2 = 5, and 5 × 4 / 4.1 ≈ 4.878. The raw 10 dB of the third case is clamped to 8,
    // and the raw 3.64 dB of the fifth case is raised to 4.
    struct Case { float required, gain, achieved, low, high, expected; };
    const Case cases[] = {
        { 4.0f, 4.0f, 3.2f, 4.0f, 8.0f, 5.0f },      // efficiency 0.8
        { 4.0f, 5.0f, 4.1f, 4.0f, 8.0f, 4.878049f }, // second pass of the same track
        { 4.0f, 4.0f, 1.6f, 4.0f, 8.0f, 8.0f },      // efficiency 0.4: at most twice the initial gain
        { 4.0f, 4.0f, 2.0f, 4.0f, 8.0f, 8.0f },      // efficiency exactly 0.5
        { 4.0f, 4.0f, 4.4f, 4.0f, 8.0f, 4.0f },      // efficiency above 1: never below the initial gain
        { 2.5f, 2.5f, 2.5f, 2.5f, 5.0f, 2.5f },      // lossless
    };
    for (const auto& c : cases)
        EXPECT_NEAR (LimiterCalibration::updateGain (c.required, c.gain, c.achieved, c.low, c.high), c.expected, 1e-5f)
            << c.gain << " dB gave " << c.achieved;
}

TEST (LimiterCalibration, CounterproductiveWhenNothingIsGainedOrGainIsNotPositive)
{
    // A case counts as counterproductive when the achieved loudness gain is zero or below, when
    // the gain is zero or below, or when the achieved value is NaN. Any positive achieved value
    // with a positive gain, even 0.001, is not.
    struct Case { float achieved, gain; bool counterproductive; };
    const Case cases[] = {
        { 3.0f, 4.0f, false }, { 0.001f, 4.0f, false },
        { 0.0f, 4.0f, true }, { -0.5f, 4.0f, true },
        { 1.0f, 0.0f, true }, { 1.0f, -2.0f, true },
        { std::nanf (""), 4.0f, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LimiterCalibration::isCounterproductive (c.achieved, c.gain), c.counterproductive)
            << "achieved " << c.achieved << " with gain " << c.gain;
}

TEST (LimiterCalibration, WindowPlacement)
{
    // A rate of 1000 keeps the arithmetic readable: the 3 s window is 3000 samples long.
    const double rate = 1000.0; // a 3 s window is 3000 samples
    juce::AudioBuffer<float> audio (2, 10000);
    // Each sample holds its own index, plus 0.5 on channel 1, so a window's first and last values
    // reveal both its offset and whether the channels were kept apart.
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            audio.setSample (ch, i, (float) i + 0.5f * (float) ch);

    struct Case { int length, windowStart, expectedStart, expectedLength; };
    // The expected start is the requested start clamped to [0, length − 3000]. A track shorter
    // than 3 s is returned whole, and an empty track gives an empty window.
    const Case cases[] = {
        { 10000, 2000, 2000, 3000 },
        { 10000, 0, 0, 3000 },
        { 10000, 7000, 7000, 3000 },  // the last full window
        { 10000, 9000, 7000, 3000 },  // beyond it: the last 3 s
        { 10000, -50, 0, 3000 },
        { 2000, 0, 0, 2000 },         // shorter than 3 s: all of it
        { 2000, 1500, 0, 2000 },
        { 0, 0, 0, 0 },
    };

    const LimiterCalibration calibration;
    for (const auto& c : cases)
    {
        // Each case copies the first length samples of the ramp, so the values still match their
        // indices; a length of 0 copies nothing.
        juce::AudioBuffer<float> track (2, c.length);
        for (int ch = 0; ch < 2; ++ch)
            track.copyFrom (ch, 0, audio, ch, 0, c.length);

        const auto window = calibration.extractWindow (track, c.windowStart, rate);
        ASSERT_EQ (window.getNumChannels(), 2);
        ASSERT_EQ (window.getNumSamples(), c.expectedLength) << c.length << " / " << c.windowStart;
        if (c.expectedLength > 0)
        {
            // Checking channel 0's first sample and channel 1's last sample proves the start
            // offset, the length and the channel order all at once.
            EXPECT_EQ (window.getSample (0, 0), (float) c.expectedStart);
            EXPECT_EQ (window.getSample (1, c.expectedLength - 1), (float) (c.expectedStart + c.expectedLength - 1) + 0.5f);
        }
    }
}

//==============================================================================
TEST (LimiterCalibration, RaisesTheGainSoTheLimitedWindowReachesTheTarget)
{
    const double rate = 44100.0;
    const auto audio = peakyTrack (rate, 8.0);
    int windowStart = 0;
    const auto measured = trackLoudness (audio, rate, &windowStart);
    // Rounding before adding 3 dB makes the initial gain fall between 2.5 and 3.5 dB. For example,
    // a measurement of -9.3 LUFS gives a target of -6 and a gain of 3.3 dB.
    const auto target = std::round (measured) + 3.0f;
    const auto settings = calibrationSettings();

    LimiterCalibrationRequest request;
    request.sampleRate = rate;
    request.windowStart = windowStart;
    request.measuredLoudness = measured;
    request.gainDb = target - measured;
    request.targetLoudness = target;
    request.settings = &settings;
    // Two passes let the second pass refine the gain from the first and leave a fallback gain
    // behind.
    request.passes = 2;

    LogCapture log;
    const auto result = LimiterCalibration().calibrate (audio, request);

    ASSERT_EQ (result.outcome, CalibrationOutcome::success) << log.lines.joinIntoString ("\n") << " measured " << measured;
    // The corrected gain must rise by more than 0.1 dB, but no further than twice the initial
    // gain, which is the upper clamp of the update rule.
    EXPECT_GT (result.gainDb, request.gainDb + 0.1f);
    EXPECT_LE (result.gainDb, 2.0f * request.gainDb);

    // The gain of pass 2 stayed within the limit: it is the one to fall back to.
    EXPECT_GT (result.fallbackGainDb, request.gainDb);
    EXPECT_LE (result.fallbackGainDb, 2.0f * request.gainDb);

    // Limiting the track with the corrected gain lands nearer the target than the plain gain.
    auto loudnessAfterLimiting = [&] (float gainDb)
    {
        auto copy = audio;
        LimiterSettings trackSettings;
        // Drive is the gain minus the default ceiling, the same relation calibrationSettings uses
        // for zero gain.
        trackSettings.driveDb = gainDb - trackSettings.ceilingDb;
        // The processor takes ownership of the DSP object through the unique_ptr and limits the
        // copy in place.
        LimiterProcessor (std::make_unique<LimiterDsp> (trackSettings)).process (copy, rate);
        return trackLoudness (copy, rate);
    };
    const auto plainError = std::abs (loudnessAfterLimiting (request.gainDb) - target);
    const auto calibratedError = std::abs (loudnessAfterLimiting (result.gainDb) - target);
    EXPECT_LT (calibratedError, plainError);
    EXPECT_LT (calibratedError, 0.5f);

    // A successful run writes exactly one line, the summary; gain values in it are formatted with
    // two decimals.
    ASSERT_EQ (log.lines.size(), 1) << log.lines.joinIntoString ("\n");
    EXPECT_TRUE (log.lines[0].startsWith ("Limiter calibration: initial gain=" + juce::String (request.gainDb, 2) + " dB, window input="));
    EXPECT_TRUE (log.lines[0].endsWith (" LUFS, passes=2, corrected gain=" + juce::String (result.gainDb, 2) + " dB, outcome=success"))
        << log.lines[0];
}

TEST (LimiterCalibration, SilenceIsCounterproductive)
{
    // Four seconds of digital silence: there is nothing for the limited window to gain, so pass 1
    // has to give up.
    juce::AudioBuffer<float> audio (2, 44100 * 4);
    audio.clear();
    const auto settings = calibrationSettings();

    LimiterCalibrationRequest request;
    request.sampleRate = 44100.0;
    request.measuredLoudness = -20.0f;
    request.gainDb = 6.0f;
    request.targetLoudness = -14.0f;
    request.settings = &settings;

    LogCapture log;
    const auto result = LimiterCalibration().calibrate (audio, request);

    EXPECT_EQ (result.outcome, CalibrationOutcome::counterproductive);
    // A counterproductive outcome returns the initial gain unchanged, as the summary line also
    // shows.
    EXPECT_EQ (result.gainDb, 6.0f);
    ASSERT_EQ (log.lines.size(), 2);
    EXPECT_EQ (log.lines[0], "Calibration: limiter is counterproductive on pass 1 (GR >= gain), will skip limiter");
    // The expected line shows the meter reporting -300 LUFS for silence, and passes=2 even though
    // passes was never set on the request.
    EXPECT_EQ (log.lines[1], "Limiter calibration: initial gain=6.00 dB, window input=-300.00 LUFS, passes=2, "
                             "corrected gain=6.00 dB, outcome=counterproductive");
}

TEST (LimiterCalibration, NonPositiveGainIsCounterproductiveAfterOnePass)
{
    const auto audio = peakyTrack (48000.0, 4.0);
    // A ceiling of -1 dB gives a drive of 1 dB, which is the zero-gain setting for this ceiling.
    const auto settings = calibrationSettings (-1.0f);

    for (const auto gain : { 0.0f, -1.5f })
    {
        LimiterCalibrationRequest request;
        request.sampleRate = 48000.0;
        request.measuredLoudness = -10.0f;
        request.gainDb = gain;
        // The target is the measured loudness plus the gain, so the request is consistent. The
        // outcome depends only on the gain not being positive, so it is decided on pass 1.
        request.targetLoudness = -10.0f + gain;
        request.settings = &settings;

        LogCapture log;
        const auto result = LimiterCalibration().calibrate (audio, request);
        EXPECT_EQ (result.outcome, CalibrationOutcome::counterproductive) << gain;
        EXPECT_EQ (result.gainDb, gain);
        ASSERT_EQ (log.lines.size(), 2);
        EXPECT_TRUE (log.lines[0].startsWith ("Calibration: limiter is counterproductive on pass 1"));
    }
}

// A plain tone at -1.94 dBFS gains only the difference up to the ceiling, so pass 1 asks for
// twice the gain. Raised that far, the tone needs more than 6 dB of reduction.
TEST (LimiterCalibration, RefusedGainFallsBackToTheLargestGainWithinTheLimit)
{
    const double rate = 44100.0;
    const auto audio = pwtest::makeSine (997.0, -1.94, 5.0, rate, 2);
    const auto settings = calibrationSettings();

    struct Case
    {
        const char* name;
        float gainDb;
        CalibrationOutcome outcome;
        float resultDb;          // the gain returned
        // The expected fallback is NaN when no gain within the limit was found.
        float fallbackDb;        // NaN: none
        const char* firstLine;
        const char* lastLineEnd;
    };

    // Both cases measure -5 LUFS. The first expects its refused pass-2 gain to fall back to 4.5 dB
    // with success. The second refuses the initial gain on pass 1, so it reports no fallback and
    // an excessive-gain-reduction outcome while still returning 8.5 dB.
    const Case cases[] = {
        // +4.5 dB needs about 2.6 dB of reduction; the raised 9 dB is refused on pass 2: the
        // track is levelled with the initial gain, the largest one within the limit.
        { "raised gain refused", 4.5f, CalibrationOutcome::success, 4.5f, 4.5f,
          "Calibration detected excessive gain reduction on pass 2: Excessive gain reduction detected: ",
          ", passes=2, corrected gain=4.50 dB, outcome=success" },
        // +8.5 dB already needs about 6.8 dB: the limiter is no way to level this track.
        { "initial gain refused", 8.5f, CalibrationOutcome::excessiveGainReduction, 8.5f, std::nanf (""),
          "Calibration detected excessive gain reduction on pass 1: Excessive gain reduction detected: ",
          ", passes=2, corrected gain=8.50 dB, outcome=excessive gain reduction" },
    };

    for (const auto& c : cases)
    {
        // Labels every failure in this iteration with the case name.
        SCOPED_TRACE (c.name);
        LimiterCalibrationRequest request;
        request.sampleRate = rate;
        request.windowStart = 0;
        request.measuredLoudness = -5.0f;
        request.gainDb = c.gainDb;
        request.targetLoudness = -5.0f + c.gainDb;
        request.settings = &settings;

        LogCapture log;
        const auto result = LimiterCalibration().calibrate (audio, request);

        EXPECT_EQ (result.outcome, c.outcome);
        EXPECT_FLOAT_EQ (result.gainDb, c.resultDb);
        // NaN never compares equal to itself, so the test first matches whether both values are
        // NaN and compares the values only when a fallback is expected.
        EXPECT_EQ (std::isnan (result.fallbackGainDb), std::isnan (c.fallbackDb));
        if (! std::isnan (c.fallbackDb))
        {
            EXPECT_FLOAT_EQ (result.fallbackGainDb, c.fallbackDb);
        }
        // The first line names the failing pass; the last line is always the summary. The lines in
        // between are not checked.
        ASSERT_GE (log.lines.size(), 2) << log.lines.joinIntoString ("\n");
        EXPECT_TRUE (log.lines[0].startsWith (c.firstLine)) << log.lines[0];
        EXPECT_TRUE (log.lines[log.lines.size() - 1].endsWith (c.lastLineEnd)) << log.lines[log.lines.size() - 1];
    }
}

TEST (LimiterCalibration, ZeroPassesReturnTheInitialGain)
{
    const auto audio = peakyTrack (44100.0, 4.0);
    const auto settings = calibrationSettings();
    LimiterCalibrationRequest request;
    request.sampleRate = 44100.0;
    request.gainDb = 3.0f;
    request.settings = &settings;
    // With no passes, nothing is limited: the initial gain comes back as a success, with the
    // summary as the only line. The loudness fields are left unset.
    request.passes = 0;

    LogCapture log;
    const auto result = LimiterCalibration().calibrate (audio, request);
    EXPECT_EQ (result.outcome, CalibrationOutcome::success);
    EXPECT_EQ (result.gainDb, 3.0f);
    ASSERT_EQ (log.lines.size(), 1);
    EXPECT_TRUE (log.lines[0].contains ("passes=0, corrected gain=3.00 dB, outcome=success"));
}

TEST (LimiterCalibration, RequestWithoutSettingsIsRefused)
{
    const auto audio = peakyTrack (44100.0, 1.0);
    LimiterCalibrationRequest request;
    request.sampleRate = 44100.0;
    request.gainDb = 3.0f;
    // settings is left unset, and calibrate must refuse the request with std::invalid_argument
    // rather than run.
    EXPECT_THROW (LimiterCalibration().calibrate (audio, request), std::invalid_argument);
}
