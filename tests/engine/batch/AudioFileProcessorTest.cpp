#include "engine/batch/ProcessorFactory.h"

#include "tests/support/FormatFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace sysctl;
using namespace pwtest;

namespace
{

/** What a strategy was handed. */
struct Call
{
    juce::File file;
    float gain = 0.0f;
    bool hadLimiter = false;
    double quietGainDb = 0.0;   ///< net gain the limiter gave a signal far below its threshold
    double loudPeakDb = 0.0;    ///< output peak of a signal driven well into limiting
};

/** Records its calls; a limiter it is given is run on a quiet-then-loud test signal. */
class RecordingStrategy final : public IAudioFileProcessingStrategy
{
public:
    explicit RecordingStrategy (std::vector<Call>& callsToFill) : calls (callsToFill) {}

    float process (const juce::File& workingFile, float linearGain, std::unique_ptr<LimiterProcessor> limiter) override
    {
        Call call { workingFile, linearGain, limiter != nullptr };
        float result = 1.25f;

        if (limiter != nullptr)
        {
            // 1 s at -30 dBFS, then 1 s at -10 dBFS
            const double rate = 44100.0;
            auto signal = makeSine (997.0, -30.0, 2.0, rate, 2);
            signal.applyGain (44100, 44100, std::pow (10.0f, 20.0f / 20.0f));
            limiter->process (signal, rate);

            call.quietGainDb = juce::Decibels::gainToDecibels ((double) signal.getMagnitude (0, 4410, 17640)) + 30.0;
            call.loudPeakDb = juce::Decibels::gainToDecibels ((double) signal.getMagnitude (66150, 22050), -200.0);
            result = limiter->getMaxGainReductionDb();
        }

        calls.push_back (call);
        return result;
    }

private:
    std::vector<Call>& calls;
};

} // namespace

// The limiter is built only when asked for, with the ceiling of the working copy's format and a
// drive that makes the net gain of unlimited samples the track's gain.
TEST (AudioFileProcessor, BuildsTheLimiterOnlyWhenAsked)
{
    struct Case { const char* name; bool useLimiter; float ceilingDb; };
    const Case cases[] = {
        { "track.wav", false, NAN }, { "track.mp3", false, NAN },
        { "track.wav", true, -0.2f }, { "track.AIFF", true, -0.2f }, { "track.aif", true, -0.2f },
        { "track.flac", true, -0.2f }, { "track.mp3", true, -1.0f }, { "track.MP3", true, -1.0f },
    };

    TempDir dir;
    const float gain = 4.0f; // +12.04 dB: the loud part is limited by about 2 dB, the quiet part not at all

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.name) + (c.useLimiter ? " with limiter" : " without limiter"));
        LogCapture log;
        std::vector<Call> calls;
        const auto working = dir.file (c.name);
        working.replaceWithText ("x");

        AudioFileProcessor processor (std::make_unique<RecordingStrategy> (calls));
        const auto result = processor.process (working, dir.file ("out").getChildFile (c.name), gain, c.useLimiter);

        ASSERT_EQ (calls.size(), 1u);
        EXPECT_EQ (calls[0].file, working);
        EXPECT_EQ (calls[0].gain, gain);
        EXPECT_EQ (calls[0].hadLimiter, c.useLimiter);
        EXPECT_FALSE (dir.file ("out").exists()) << "the destination's folder is made when the copy is committed";

        if (! c.useLimiter)
        {
            EXPECT_EQ (result.limiterGainReductionDb, 1.25f);
            EXPECT_TRUE (std::isnan (result.limiterCeilingDb));
            EXPECT_EQ (log.lines.size(), 0) << log.lines.joinIntoString ("\n");
            continue;
        }

        EXPECT_EQ (result.limiterCeilingDb, c.ceilingDb);
        EXPECT_GT (result.limiterGainReductionDb, 1.0f);
        EXPECT_LT (result.limiterGainReductionDb, 4.0f);
        EXPECT_NEAR (calls[0].quietGainDb, 20.0 * std::log10 (gain), 0.05);
        EXPECT_LE (calls[0].loudPeakDb, c.ceilingDb + 1e-4);
        EXPECT_GT (calls[0].loudPeakDb, c.ceilingDb - 0.3);
        EXPECT_TRUE (log.contains ("Creating limiter for " + juce::String (c.name) + " (wouldClip=true, gainAdjustment=4)"))
            << log.lines.joinIntoString ("\n");
    }
}

TEST (AudioFileProcessor, FailsWhenTheDestinationFolderCannotBeMade)
{
    TempDir dir;
    LogCapture log;
    const auto working = dir.file ("1_track.wav");
    working.replaceWithText ("unchanged");
    const auto plainFile = dir.file ("plain");
    plainFile.replaceWithText ("a file where a folder should be");
    const auto folder = plainFile.getChildFile ("sub");

    std::vector<Call> calls;
    AudioFileProcessor processor (std::make_unique<RecordingStrategy> (calls));

    try
    {
        processor.process (working, folder.getChildFile ("track.wav"), 2.0f, false);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        const juce::String text (e.what());
        EXPECT_TRUE (text.startsWith ("ERROR: Failed to create output directory: " + folder.getFullPathName() + " - Error: ")) << text;
        EXPECT_TRUE (log.contains (text));
    }

    EXPECT_TRUE (calls.empty()) << "the strategy must not run";
    EXPECT_EQ (working.loadFileAsString(), "unchanged");
}

TEST (AudioFileProcessor, MissingWorkingFileIsReportedAndStillHandedOver)
{
    TempDir dir;
    LogCapture log;
    const auto working = dir.file ("gone.wav");
    std::vector<Call> calls;

    AudioFileProcessor (std::make_unique<RecordingStrategy> (calls)).process (working, dir.file ("gone.wav"), 1.0f, false);

    EXPECT_EQ (calls.size(), 1u);
    juce::StringArray expected;
    expected.add ("WARNING: audio file doesn't exist: " + working.getFullPathName());
    expected.add ("WARNING: audio file can't be read (no permission): " + working.getFullPathName());
    EXPECT_EQ (log.lines, expected);
}

TEST (AudioFileProcessor, StrategyExceptionsPassThroughUnchanged)
{
    struct Throwing final : IAudioFileProcessingStrategy
    {
        float process (const juce::File&, float, std::unique_ptr<LimiterProcessor>) override
        {
            throw ExcessiveGainReductionException ("Excessive gain reduction detected: 6.500000 dB");
        }
    };

    TempDir dir;
    LogCapture log;
    const auto working = dir.file ("t.wav");
    working.replaceWithText ("x");

    EXPECT_THROW (AudioFileProcessor (std::make_unique<Throwing>()).process (working, working, 1.0f, false),
                  ExcessiveGainReductionException);
}

// A float WAV whose samples are not all finite numbers comes out of the limiter with such samples
// too: the rewrite is refused before its new file takes the working copy's place, so the working
// copy is left byte for byte as it was. (Without the limiter, the gain keeps such samples as they
// are, as the codec's tests show.)
TEST (AudioFileProcessor, LimitedSamplesThatAreNotFiniteLeaveTheWorkingCopyAsItWas)
{
    struct Case { const char* name; float value; int at; };
    const Case cases[] = {
        { "NaN at the start", NAN, 0 },
        { "NaN in the second second", NAN, 2 * 50000 },
        { "+infinity at the end", INFINITY, 2 * 88199 + 1 },
        { "largest float", 3.4e38f, 2 * 44100 },
    };

    TempDir dir;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LogCapture log;

        std::vector<float> samples (2 * 88200);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * (float) std::sin ((double) (i / 2) * 0.0627);
        samples[(size_t) c.at] = c.value;

        const auto bytes = riffFile (false, { { "fmt ", fmtBody (false, 3, 2, 44100, 32) },
                                              { "data", floatSamples (samples, false) } });
        const auto working = dir.file ("float.wav");
        writeBytes (working, bytes);

        EXPECT_THROW (ProcessorFactory().create (".wav")->process (working, working, 1.4125f, true), std::runtime_error);
        EXPECT_TRUE (fileBytes (working) == bytes);
        EXPECT_EQ (dir.path().getNumberOfChildFiles (juce::File::findFiles), 1);
    }
}

//==============================================================================
TEST (ProcessorFactory, RefusesExtensionsWithoutARow)
{
    // Every supported format has its row; lower-casing and the dot are the caller's job, so
    // every other spelling is refused.
    for (const std::string extension : { ".FLAC", ".MP3", "mp3", ".WAV", "wav", ".Aiff", ".ogg", ".wave", "" })
    {
        try
        {
            ProcessorFactory().create (extension);
            ADD_FAILURE() << "made a processor for '" << extension << "'";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), "Unsupported file format: " + extension);
        }
    }
}

// Each row makes a processor for its own format: it levels a file of that format and refuses
// one of the other.
TEST (ProcessorFactory, EachRowMakesTheStrategyOfItsFormat)
{
    TempDir dir;
    LogCapture log;

    const auto wavBytes = riffFile (false, { { "fmt ", fmtBody (false, 1, 1, 44100, 16) },
                                             { "data", intSamples ({ 1000, -1000 }, 2, false) } });
    const auto aiffBytes = aiffFile ({ { "COMM", commBody (1, 2, 16, 44100.0) },
                                       { "SSND", ssndBody (intSamples ({ 1000, -1000 }, 2, true)) } });

    struct Case { std::string extension; bool isWav; };
    const Case cases[] = { { ".wav", true }, { ".aiff", false }, { ".aif", false } };

    // Two more rows, ".flac" and ".mp3", are checked with their rewriters' tests.
    EXPECT_EQ (processorFactories.size(), std::size (cases) + 2);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.extension);
        const auto own = dir.file ("own");
        const auto other = dir.file ("other");
        writeBytes (own, c.isWav ? wavBytes : aiffBytes);
        writeBytes (other, c.isWav ? aiffBytes : wavBytes);

        ProcessorFactory().create (c.extension)->process (own, own, 0.5f, false);
        const auto rewritten = fileBytes (own);
        EXPECT_EQ (readIntSamples (rewritten, rewritten.size() - 4, 2, 2, ! c.isWav), (std::vector<int64_t> { 499, -499 }));

        EXPECT_THROW (ProcessorFactory().create (c.extension)->process (other, other, 0.5f, false), std::runtime_error);
        EXPECT_TRUE (fileBytes (other) == (c.isWav ? aiffBytes : wavBytes));
    }
}
