#include "engine/mp3/Mp3FileProcessingStrategy.h"
#include "engine/batch/ProcessorFactory.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/mp3/Mp3LosslessGain.h"
#include "tests/engine/mp3/FakeLame.h"
#include "tests/support/Mp3TestFixtures.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

using namespace sysctl;
using pwtest::TempDir;
namespace fx = pwtest::mp3;

namespace
{
    const juce::File realLame ("/usr/bin/lame");

    bool haveTools()
    {
        return realLame.existsAsFile() && pwtest::haveTool ("ffmpeg") && pwtest::haveTool ("ffprobe");
    }

    std::unique_ptr<LimiterProcessor> makeLimiter (float gainDb)
    {
        LimiterSettings settings;
        settings.ceilingDb = -1.0f;
        settings.driveDb = gainDb - settings.ceilingDb;
        return std::make_unique<LimiterProcessor> (std::make_unique<LimiterDsp> (settings));
    }

    std::string processFailure (Mp3FileProcessingStrategy& strategy, const juce::File& file, float gainDb, bool limit)
    {
        try
        {
            strategy.process (file, juce::Decibels::decibelsToGain (gainDb), limit ? makeLimiter (gainDb) : nullptr);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }

        return "no exception";
    }

    /** Names of everything in a folder, for spotting leftovers. */
    juce::StringArray folderContents (const juce::File& folder)
    {
        juce::StringArray names;
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (f.getFileName());
        names.sort (false);
        return names;
    }

    const uint8_t* bytesOf (const juce::MemoryBlock& b) { return static_cast<const uint8_t*> (b.getData()); }

    bool startsWith (const juce::MemoryBlock& whole, const juce::MemoryBlock& part)
    {
        return part.isEmpty()
            || (whole.getSize() >= part.getSize() && std::memcmp (whole.getData(), part.getData(), part.getSize()) == 0);
    }

    bool endsWith (const juce::MemoryBlock& whole, const juce::MemoryBlock& part)
    {
        return part.isEmpty()
            || (whole.getSize() >= part.getSize()
                && std::memcmp (bytesOf (whole) + whole.getSize() - part.getSize(), part.getData(), part.getSize()) == 0);
    }

    double ffprobeStartTime (const juce::File& file)
    {
        const auto result = pwtest::runTool ({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                               "stream=start_time", "-of", "default=nw=1:nk=1", file.getFullPathName() });
        return result.output.trim().getDoubleValue();
    }
}

//==============================================================================
TEST (Mp3FileProcessingStrategy, LosslessPathReplacesTheWorkingCopy)
{
    if (! realLame.existsAsFile())
        GTEST_SKIP();

    TempDir dir;
    auto source = fx::encodeWithLame (dir, "src.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0, { "-b", "128" });
    auto work = dir.file ("work");
    work.createDirectory();

    for (float gainDb : { 0.0f, 3.0f, -4.5f })
    {
        auto working = work.getChildFile ("3_Song.mp3");
        ASSERT_TRUE (source.copyFileTo (working));
        auto reference = dir.file ("reference.mp3");
        ASSERT_TRUE (source.copyFileTo (reference));
        ASSERT_EQ (Mp3LosslessGain::applyGain (reference.getFullPathName().toRawUTF8(), gainDb), 0);

        Mp3FileProcessingStrategy strategy (realLame, 60000);
        EXPECT_EQ (strategy.process (working, juce::Decibels::decibelsToGain (gainDb), nullptr), 0.0f);
        EXPECT_EQ (pwtest::readBytes (working), pwtest::readBytes (reference)) << gainDb;
        EXPECT_EQ (folderContents (work), juce::StringArray ({ "3_Song.mp3" })) << gainDb;
    }
}

TEST (Mp3FileProcessingStrategy, LosslessFailuresKeepTheWorkingCopy)
{
    if (! pwtest::haveTool ("ffmpeg"))
        GTEST_SKIP();

    TempDir dir;
    auto work = dir.file ("work");
    work.createDirectory();
    auto wav = dir.file ("src.wav");
    pwtest::writeWav (wav, fx::makeProgramme (1.0, 44100.0, 2), 44100.0, 16);
    auto layer2 = work.getChildFile ("Layer2.mp3");
    ASSERT_EQ (pwtest::runTool ({ "ffmpeg", "-v", "error", "-i", wav.getFullPathName(), "-c:a", "mp2", "-f", "mp2",
                                  layer2.getFullPathName() }).exitCode, 0);
    const auto before = pwtest::readBytes (layer2);

    Mp3FileProcessingStrategy strategy (realLame, 60000);
    pwtest::LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ (processFailure (strategy, layer2, 3.0f, false),
               "Legacy MP3 processing failed for: Layer2.mp3 (no MPEG Layer III audio frames found)");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE (log.contains ("Legacy MP3 processing failed for: Layer2.mp3"));
    EXPECT_EQ (pwtest::readBytes (layer2), before);
    EXPECT_EQ (folderContents (work), juce::StringArray ({ "Layer2.mp3" }));

    EXPECT_EQ (processFailure (strategy, work.getChildFile ("Gone.mp3"), 3.0f, false),
               "Failed to stage file for processing: Gone.mp3");
    EXPECT_EQ (folderContents (work), juce::StringArray ({ "Layer2.mp3" }));
}

// What refusalFor tells of a file is what process() does with it on the same path: Layer II
// cannot take lossless steps but is decoded and encoded again through the limiter, free format
// is refused on both paths, and a gain of no step leaves any file alone.
TEST (Mp3FileProcessingStrategy, RefusalForTellsWhatProcessDoesOnEachPath)
{
    if (! haveTools())
        GTEST_SKIP();

    TempDir dir;
    auto wav = dir.file ("src.wav");
    pwtest::writeWav (wav, fx::makeProgramme (2.0, 44100.0, 2, 0.25f), 44100.0, 16);
    const auto layer2 = dir.file ("Layer2.mp3");
    const auto free = dir.file ("Free.mp3");
    ASSERT_EQ (pwtest::runTool ({ "ffmpeg", "-v", "error", "-i", wav.getFullPathName(), "-c:a", "mp2", "-f", "mp2",
                                  layer2.getFullPathName() }).exitCode, 0);
    ASSERT_EQ (pwtest::runTool ({ realLame.getFullPathName(), "--quiet", "--freeformat", "-b", "400", wav.getFullPathName(),
                                  free.getFullPathName() }).exitCode, 0);

    struct Case
    {
        juce::File file;
        bool limited;
        float gainDb;
        const char* reason;   // nullptr: rewritten
    };

    const Case cases[] = {
        { layer2, false, 3.0f, "MPEG Layer I or II audio" },
        { layer2, false, 0.0f, nullptr },
        { layer2, true,  3.0f, nullptr },
        { free,   false, 3.0f, "MP3 in free format, or without Layer III audio frames" },
        { free,   true,  3.0f, "MP3 in free format, or without MPEG audio frames" },
    };

    Mp3FileProcessingStrategy strategy (realLame, 60000);
    testing::internal::CaptureStdout();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFileName() + (c.limited ? " limited" : " plain ") + juce::String (c.gainDb));
        const auto working = dir.file ("work.mp3");
        ASSERT_TRUE (c.file.copyFileTo (working));
        const auto refusal = Mp3FileProcessingStrategy::refusalFor (working, c.limited, c.gainDb);
        EXPECT_EQ (refusal.has_value(), c.reason != nullptr);

        try
        {
            strategy.process (working, juce::Decibels::decibelsToGain (c.gainDb), c.limited ? makeLimiter (c.gainDb) : nullptr);
            EXPECT_EQ (c.reason, nullptr);
        }
        catch (const RewriteRefusedException& e)
        {
            ASSERT_TRUE (refusal.has_value());
            EXPECT_EQ (e.getRefusal().reason, c.reason);
            EXPECT_EQ (e.getRefusal().cause, refusal->cause);
            EXPECT_EQ (refusal->reason, c.reason);
            EXPECT_EQ (pwtest::readBytes (working), pwtest::readBytes (c.file));
        }

        working.deleteFile();
    }

    testing::internal::GetCapturedStdout();
}

//==============================================================================
// The limiter path: the rewritten track must play in step with its source in a decoder
// that knows nothing of this program, keep both tags byte for byte, and be a complete file.
TEST (Mp3FileProcessingStrategy, LimitedTrackStaysAlignedAndKeepsItsTags)
{
    if (! haveTools())
        GTEST_SKIP();

    TempDir dir;
    const auto stereo = fx::makeProgramme (3.0, 44100.0, 2, 0.25f);
    const auto mono = fx::makeProgramme (3.0, 44100.0, 1, 0.25f);
    const auto id3v2 = fx::makeId3v2Tag (3000);
    const auto id3v1 = fx::makeId3v1Tag ("Levelled");

    struct Case
    {
        const char* name;
        juce::File source;
        bool tags;
        int expectedKbps;   // bitrate of the rewritten audio frames
    };

    const Case cases[] = {
        { "lame-tagged.mp3", fx::encodeWithLame (dir, "lame-tagged.mp3", stereo, 44100.0, { "-b", "192" }), true, 192 },
        { "no-tag.mp3",      fx::encodeWithLame (dir, "no-tag.mp3", stereo, 44100.0, { "-t", "-b", "128" }), true, 128 },
        { "ffmpeg.mp3",      fx::encodeWithFfmpeg (dir, "ffmpeg.mp3", stereo, 44100.0, "160k"), false, 160 },
        { "mpeg2-mono.mp3",  fx::encodeWithLame (dir, "mpeg2-mono.mp3", mono, 44100.0, { "--resample", "22.05", "-b", "64" }), false, 64 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto work = dir.file (juce::String ("work-") + c.name);
        work.createDirectory();
        auto working = work.getChildFile (c.name);

        if (c.tags)
            fx::concatenate (working, { id3v2, pwtest::readBytes (c.source), id3v1 });
        else
            ASSERT_TRUE (c.source.copyFileTo (working));

        const auto before = pwtest::readBytes (working);
        double sourceRate = 0;
        const auto sourceDecoded = fx::decodeWithFfmpeg (working, &sourceRate);

        fx::ScopedTempFolder tmp (dir);
        Mp3FileProcessingStrategy strategy (realLame, 60000);
        const float reduction = strategy.process (working, juce::Decibels::decibelsToGain (6.0f), makeLimiter (6.0f));
        EXPECT_GT (reduction, 0.0f);
        EXPECT_LE (reduction, 6.0f);

        const auto after = pwtest::readBytes (working);
        EXPECT_NE (after, before);
        EXPECT_EQ (folderContents (work), juce::StringArray ({ c.name }));
        EXPECT_EQ (tmp.numFiles(), 0);

        // Tags, byte for byte, around the new audio.
        juce::MemoryBlock sourceV2, sourceV1;
        {
            Mp3StreamParser parser (c.source);
            ASSERT_TRUE (parser.readId3v2Tag (sourceV2).wasOk());
        }
        const auto& expectedV2 = c.tags ? id3v2 : sourceV2;
        EXPECT_TRUE (startsWith (after, expectedV2));
        EXPECT_EQ (endsWith (after, id3v1), c.tags);

        // Every audio frame is whole and at the wanted bitrate, and the first frame keeps the
        // source's channel-mode byte.
        const auto audioStart = (int64_t) expectedV2.getSize();
        const auto frames = fx::walkFrames (after, audioStart);
        ASSERT_GT (frames.size(), 10u);
        const auto lastEnd = frames.back().start + frames.back().length;
        EXPECT_EQ (lastEnd, (int64_t) after.getSize() - (c.tags ? 128 : 0));
        const auto h = *Mp3FrameHeader::parse (bytesOf (after) + frames[3].start);
        EXPECT_EQ (h.bitrateKbps, c.expectedKbps);
        EXPECT_EQ (bytesOf (after)[audioStart + 3], bytesOf (before)[audioStart + 3]);

        // In step with the source in an independent decoder, and just as long.
        double rate = 0;
        const auto decoded = fx::decodeWithFfmpeg (working, &rate);
        EXPECT_EQ (rate, sourceRate);
        EXPECT_EQ (decoded.getNumSamples(), sourceDecoded.getNumSamples());
        EXPECT_EQ (fx::bestLag (sourceDecoded, decoded, 1500, sourceDecoded.getNumSamples()), 0);

        // The limiter kept the peaks under its -1 dB ceiling (plus a little codec overshoot).
        EXPECT_LT (pwtest::peakDb (decoded), -0.3);
    }
}

// At low bitrates LAME encodes at a lower sample rate than it is given; the rewrite must keep
// the source's rate (so its bandwidth), in step and just as long, at the lowest bitrate that does.
TEST (Mp3FileProcessingStrategy, LowBitrateSourceKeepsItsSampleRateAndDuration)
{
    if (! haveTools())
        GTEST_SKIP();

    struct Case { const char* name; double rate; int channels; const char* bitrate; int expectedKbps; };
    const Case cases[] = {
        { "stereo 96k at 44.1 kHz", 44100.0, 2, "96", 112 },   // LAME alone: 32 kHz
        { "stereo 64k at 48 kHz",   48000.0, 2, "64", 128 },   // LAME alone: 24 kHz, and 44.1 kHz at 112
        { "mono 40k at 44.1 kHz",   44100.0, 1, "40", 64 },    // LAME alone: 24 kHz
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempDir dir;
        const auto rateText = juce::String (c.rate / 1000.0);
        auto working = fx::encodeWithLame (dir, "low.mp3", fx::makeProgramme (2.0, c.rate, c.channels, 0.25f), c.rate,
                                           { "-b", c.bitrate, "--resample", rateText });
        double sourceRate = 0;
        const auto sourceDecoded = fx::decodeWithFfmpeg (working, &sourceRate);
        ASSERT_EQ (sourceRate, c.rate);

        Mp3FileProcessingStrategy strategy (realLame, 60000);
        pwtest::LogCapture log;
        strategy.process (working, juce::Decibels::decibelsToGain (6.0f), makeLimiter (6.0f));

        double rate = 0;
        const auto decoded = fx::decodeWithFfmpeg (working, &rate);
        EXPECT_EQ (rate, c.rate);
        EXPECT_EQ (decoded.getNumChannels(), c.channels);
        EXPECT_EQ (decoded.getNumSamples(), sourceDecoded.getNumSamples());
        EXPECT_EQ (fx::bestLag (sourceDecoded, decoded, 1500, sourceDecoded.getNumSamples()), 0);
        EXPECT_TRUE (log.contains ("Encoder lowered the sample rate"));

        const auto after = pwtest::readBytes (working);
        const auto frames = fx::walkFrames (after, 0);
        ASSERT_GT (frames.size(), 10u);
        EXPECT_EQ (Mp3FrameHeader::parse (bytesOf (after) + frames[3].start)->bitrateKbps, c.expectedKbps);
    }
}

TEST (Mp3FileProcessingStrategy, SourceFrameFlagsAreCarriedAndTheLameTagChecksumKeptValid)
{
    if (! haveTools())
        GTEST_SKIP();

    TempDir dir;
    Mp3FileProcessingStrategy strategy (realLame, 60000);
    Mp3RewriteParams params;
    params.firstFrameHeader = std::array<uint8_t, 4> { 0xFF, 0xFB, 0x90, 0x44 };   // stereo, original bit set
    params.trailingData = fx::makeId3v1Tag ("tail");

    const auto out = dir.file ("out_temp.mp3");
    ASSERT_TRUE (strategy.encodeAndAssemble (fx::makeProgramme (2.0, 44100.0, 2), out, params));
    EXPECT_FALSE (dir.file ("out_temp_audio.mp3").exists());

    const auto bytes = pwtest::readBytes (out);
    EXPECT_EQ (bytesOf (bytes)[3], 0x44);

    Mp3StreamParser parser (out);
    XingInfo info;
    ASSERT_TRUE (parser.readXingInfo (info).wasOk());
    ASSERT_TRUE (info.isLame);
    EXPECT_EQ (info.encoderDelay, 576);   // lame's own, which describes the stream it wrote

    // The tag's checksum (CRC-16/ARC of everything before it) still matches: the same
    // function reproduces the checksum lame wrote into an untouched file.
    const auto tagStart = info.lameDelayFieldOffset - 21;
    const auto storedCrc = [] (const juce::MemoryBlock& b, int64_t at) { return (bytesOf (b)[at] << 8) | bytesOf (b)[at + 1]; };
    EXPECT_EQ (crc16Arc (bytesOf (bytes), (size_t) tagStart + 34), storedCrc (bytes, tagStart + 34));

    const auto pristine = fx::encodeWithLame (dir, "pristine.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0, { "-b", "128" });
    const auto pristineBytes = pwtest::readBytes (pristine);
    EXPECT_EQ (crc16Arc (bytesOf (pristineBytes), (size_t) tagStart + 34), storedCrc (pristineBytes, tagStart + 34));

    // ffprobe takes the tag as valid: it starts the stream after its delay plus the decoder's 529 samples.
    EXPECT_NEAR (ffprobeStartTime (out), (576 + 529) / 44100.0, 1.0e-5);
}

//==============================================================================
TEST (Mp3FileProcessingStrategy, EncoderFailuresLeaveTheWorkingCopyAlone)
{
    if (! realLame.existsAsFile())
        GTEST_SKIP();

    TempDir dir;
    auto source = fx::encodeWithLame (dir, "src.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0, { "-b", "128" });

    // Programs that decode properly (so the track gets as far as encoding) and then fail.
    const auto decodeThen = [&] (const char* name, const juce::String& encodeBody) {
        return fx::makeScript (dir, name, "case \"$*\" in *--decode*) exec /usr/bin/lame \"$@\";; esac\n" + encodeBody);
    };

    struct Case
    {
        const char* what;
        juce::File program;
        int timeoutMs;
        juce::String expected;
    };

    const Case cases[] = {
        { "no program",          dir.file ("absent"), 60000, "LAME encoder not available. Cannot process MP3 file: 1_Song.mp3" },
        { "encoder writes nothing", decodeThen ("silent", "exit 0"), 60000, "Failed to encode processed MP3: 1_Song.mp3" },
        { "encoder writes junk", decodeThen ("junk", "for last; do :; done; echo not-an-mp3 > \"$last\""), 60000,
          "Failed to encode processed MP3: 1_Song.mp3" },
        { "decoder hangs",       fx::makeScript (dir, "hang", "sleep 30"), 500, "Error reading audio data from file: " },
        { "encoder hangs",       decodeThen ("encodehang", "sleep 30"), 3000, "Failed to encode processed MP3: 1_Song.mp3" },
        { "encoder fails",       decodeThen ("encodefail", "/usr/bin/lame \"$@\"; exit 1"), 60000,
          "Failed to encode processed MP3: 1_Song.mp3" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto work = dir.file ("work" + juce::String (&c - cases));
        work.createDirectory();
        auto working = work.getChildFile ("1_Song.mp3");
        ASSERT_TRUE (source.copyFileTo (working));
        const auto before = pwtest::readBytes (working);

        fx::ScopedTempFolder tmp (dir);
        Mp3FileProcessingStrategy strategy (c.program, c.timeoutMs);
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto message = processFailure (strategy, working, 6.0f, true);
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 20000.0); // a hung program is ended on time
        EXPECT_EQ (message.substr (0, (size_t) c.expected.length()), c.expected.toStdString());
        EXPECT_EQ (pwtest::readBytes (working), before);
        EXPECT_EQ (folderContents (work), juce::StringArray ({ "1_Song.mp3" }));
        EXPECT_EQ (tmp.numFiles(), 0);
    }

    // Without the program, tracks that need no limiter are still levelled.
    auto work = dir.file ("lossless");
    work.createDirectory();
    auto working = work.getChildFile ("2_Song.mp3");
    ASSERT_TRUE (source.copyFileTo (working));
    Mp3FileProcessingStrategy strategy (dir.file ("absent"), 60000);
    EXPECT_EQ (strategy.process (working, juce::Decibels::decibelsToGain (3.0f), nullptr), 0.0f);
    EXPECT_NE (pwtest::readBytes (working), pwtest::readBytes (source));
}

TEST (Mp3FileProcessingStrategy, ExcessiveGainReductionLeavesTheWorkingCopyAlone)
{
    if (! realLame.existsAsFile())
        GTEST_SKIP();

    TempDir dir;
    auto working = fx::encodeWithLame (dir, "loud.mp3", fx::makeProgramme (1.0, 44100.0, 2, 0.5f), 44100.0, { "-b", "128" });
    const auto before = pwtest::readBytes (working);
    Mp3FileProcessingStrategy strategy (realLame, 60000);
    EXPECT_THROW (strategy.process (working, juce::Decibels::decibelsToGain (20.0f), makeLimiter (20.0f)),
                  ExcessiveGainReductionException);
    EXPECT_EQ (pwtest::readBytes (working), before);
}

//==============================================================================
TEST (Mp3FileProcessingStrategy, FactoryRowMakesTheMp3Rewriter)
{
    if (! haveTools())
        GTEST_SKIP();

    TempDir dir;
    auto source = fx::encodeWithLame (dir, "src.mp3", fx::makeProgramme (1.0, 44100.0, 2, 0.25f), 44100.0, { "-b", "128" });
    auto working = dir.file ("4_Song.mp3");
    auto reference = dir.file ("reference.mp3");
    ASSERT_TRUE (source.copyFileTo (working));
    ASSERT_TRUE (source.copyFileTo (reference));
    ASSERT_EQ (Mp3LosslessGain::applyGain (reference.getFullPathName().toRawUTF8(), 3.0f), 0);

    const auto plain = ProcessorFactory().create (".mp3")->process (working, dir.file ("out/4_Song.mp3"),
                                                                    juce::Decibels::decibelsToGain (3.0f), false);
    EXPECT_EQ (plain.limiterGainReductionDb, 0.0f);
    EXPECT_EQ (pwtest::readBytes (working), pwtest::readBytes (reference));

    // Through the limiter, with the MP3 ceiling of -1 dB.
    ASSERT_TRUE (source.copyFileTo (working));
    const auto limited = ProcessorFactory().create (".mp3")->process (working, dir.file ("out/4_Song.mp3"),
                                                                      juce::Decibels::decibelsToGain (6.0f), true);
    EXPECT_EQ (limited.limiterCeilingDb, -1.0f);
    EXPECT_GT (limited.limiterGainReductionDb, 0.0f);

    // A WAV file is not an MP3: refused, and left as it was.
    auto wav = dir.file ("5_Song.mp3");
    pwtest::writeWav (wav, fx::makeProgramme (0.5, 44100.0, 2), 44100.0, 16);
    const auto wavBytes = pwtest::readBytes (wav);
    testing::internal::CaptureStdout();
    EXPECT_THROW (ProcessorFactory().create (".mp3")->process (wav, dir.file ("out/5_Song.mp3"), 2.0f, false),
                  std::runtime_error);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ (pwtest::readBytes (wav), wavBytes);
}

//==============================================================================
namespace
{
    /** The stream's bit rate as ffprobe tells it (the average of a VBR stream), in kbit/s. */
    int ffprobeKbps (const juce::File& file)
    {
        const auto result = pwtest::runTool ({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                               "stream=bit_rate", "-of", "default=nw=1:nk=1", file.getFullPathName() });
        return juce::roundToInt (result.output.trim().getDoubleValue() / 1000.0);
    }

    juce::MemoryBlock bytesBetween (const juce::MemoryBlock& b, size_t start, size_t end)
    {
        return juce::MemoryBlock (bytesOf (b) + start, end - start);
    }

}

// The limiter path on the kinds of file that came out late and long (no room for a LAME tag in
// 32 kbit/s frames at 22.05 kHz), at 320 kbit/s (junk or a second tag before the first frame),
// without their APE tag, or above full scale: each plays in step with its source and just as
// long in a gapless decoder, keeps the source's bitrate (or the nearest one lame offers), keeps
// every tag byte for byte and decodes at or below full scale.
TEST (Mp3FileProcessingStrategy, LimitedTrackLinesUpKeepsItsBitrateAndEveryTagAndDoesNotClip)
{
    if (! haveTools() || ! pwtest::haveTool ("mpg123"))
        GTEST_SKIP();

    TempDir dir;
    const auto mono = fx::makeProgramme (3.0, 22050.0, 1, 0.2f);
    const auto stereo = fx::makeProgramme (3.0, 44100.0, 2, 0.2f);
    const auto id3v2 = fx::makeId3v2Tag (2000);
    const auto stackedId3v2 = fx::makeId3v2Tag (700);
    const auto id3v1 = fx::makeId3v1Tag ("Levelled");
    const juce::MemoryBlock notes ("Ripped in 2003; checked twice.\n", 31);

    const auto cbr32 = fx::encodeWithLame (dir, "cbr32.mp3", mono, 22050.0, { "-m", "m", "-b", "32" });
    const auto cbr128 = fx::encodeWithLame (dir, "cbr128.mp3", stereo, 44100.0, { "-b", "128" });
    const auto cbr160 = fx::encodeWithLame (dir, "cbr160.mp3", stereo, 44100.0, { "-b", "160" });
    const auto ff32 = fx::encodeWithFfmpeg (dir, "ff32.mp3", mono, 22050.0, "32k");
    juce::MemoryBlock ff32Tag;   // ffmpeg writes an ID3v2 tag of its own
    ASSERT_TRUE (Mp3StreamParser (ff32).readId3v2Tag (ff32Tag).wasOk());

    struct Case
    {
        const char* name;
        juce::File audio;                       // the source's frames
        std::vector<juce::MemoryBlock> lead;    // in front of them
        std::vector<juce::MemoryBlock> tail;    // behind them
        juce::MemoryBlock expectedLead;         // what the output starts with
    };

    const Case cases[] = {
        { "32 kbit/s 22.05 kHz mono", cbr32, {}, {}, {} },
        { "lame -V 9 mono", fx::encodeWithLame (dir, "v9.mp3", mono, 22050.0, { "-m", "m", "-V", "9" }), {}, {}, {} },
        { "MPEG-2 mono with CRC", fx::encodeWithLame (dir, "crc48.mp3", mono, 22050.0, { "-m", "m", "-p", "-b", "48" }), {}, {}, {} },
        { "ffmpeg 32 kbit/s", ff32, {}, {}, ff32Tag },
        { "junk before the first frame", cbr128, { id3v2, fx::junkBytes (3000) }, { id3v1 }, id3v2 },
        { "zero bytes after the ID3v2 tag", cbr128, { id3v2, juce::MemoryBlock (1024, true) }, {}, id3v2 },
        { "stacked ID3v2 tag", cbr32, { id3v2, stackedId3v2 }, { id3v1 }, fx::join ({ id3v2, stackedId3v2 }) },
        { "APEv2 with header and ID3v1", cbr160, { id3v2 }, { fx::makeApeTag (true), id3v1 }, id3v2 },
        { "APEv2 at the end", cbr160, {}, { fx::makeApeTag (false) }, {} },
        { "Lyrics3 and notes before ID3v1", cbr128, { id3v2 }, { fx::makeLyrics3Tag ("La la la"), notes, id3v1 }, id3v2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto work = dir.file (juce::String ("work-") + juce::String (&c - cases));
        work.createDirectory();
        auto working = work.getChildFile ("7_Song.mp3");

        std::vector<juce::MemoryBlock> parts (c.lead);
        parts.push_back (pwtest::readBytes (c.audio));
        parts.insert (parts.end(), c.tail.begin(), c.tail.end());
        fx::concatenate (working, parts);

        const auto& expectedLead = c.expectedLead;
        const auto expectedTail = fx::join (c.tail);

        // The source as a gapless decoder plays it (with junk in front, ffmpeg misses the LAME tag).
        const auto sourceDecoded = fx::decodeGaplessWithMpg123 (working);

        fx::ScopedTempFolder tmp (dir);
        pwtest::LogCapture log;
        Mp3FileProcessingStrategy strategy (realLame, 60000);
        EXPECT_GT (strategy.process (working, juce::Decibels::decibelsToGain (6.0f), makeLimiter (6.0f)), 0.0f);
        EXPECT_EQ (folderContents (work), juce::StringArray ({ "7_Song.mp3" }));
        EXPECT_EQ (tmp.numFiles(), 0);

        // Every tag byte for byte, and nothing but whole audio frames between them.
        const auto after = pwtest::readBytes (working);
        ASSERT_GT (after.getSize(), expectedLead.getSize() + expectedTail.getSize());
        EXPECT_EQ (bytesBetween (after, 0, expectedLead.getSize()), expectedLead);
        EXPECT_EQ (bytesBetween (after, after.getSize() - expectedTail.getSize(), after.getSize()), expectedTail);
        const auto frames = fx::walkFrames (after, (int64_t) expectedLead.getSize());
        ASSERT_GT (frames.size(), 10u);
        EXPECT_EQ (frames.back().start + frames.back().length, (int64_t) (after.getSize() - expectedTail.getSize()));

        // The source's bitrate, or the nearest that lame offers.
        EXPECT_EQ (Mp3FrameHeader::parse (bytesOf (after) + frames[3].start)->bitrateKbps,
                   LameEncoder::nearestBitrate (ffprobeKbps (c.audio)));

        // In step and just as long in both gapless decoders.
        for (const auto& decoded : { fx::decodeGaplessWithMpg123 (working), fx::decodeWithFfmpeg (working) })
        {
            EXPECT_EQ (decoded.getNumSamples(), sourceDecoded.getNumSamples());
            EXPECT_EQ (fx::bestLag (sourceDecoded, decoded, 1500, sourceDecoded.getNumSamples()), 0);
            EXPECT_LE (pwtest::peakDb (decoded), 0.0);
        }

        // Never more than two encodes after the first.
        EXPECT_LE (log.countStartingWith ("Encoded MP3 peaks at +"), 2);
    }
}

// A limited square wave at a low bitrate decodes up to 1 dB above the limiter's ceiling: the
// track is encoded again, lower by the excess, and what is written does not clip, in step and
// just as long as before.
TEST (Mp3FileProcessingStrategy, EncodedTrackAboveFullScaleIsEncodedAgainLower)
{
    if (! haveTools() || ! pwtest::haveTool ("mpg123"))
        GTEST_SKIP();

    struct Case { const char* name; double rate; const char* bitrate; };
    const Case cases[] = {
        { "2.5 kHz square, 22.05 kHz at 32 kbit/s", 22050.0, "32" },
        { "2.5 kHz square, 44.1 kHz at 64 kbit/s", 44100.0, "64" },
    };

    int reencodes = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempDir dir;
        juce::AudioBuffer<float> square (1, (int) c.rate * 2);
        for (int i = 0; i < square.getNumSamples(); ++i)
            square.setSample (0, i, (int) (i * 2500 * 2 / c.rate) % 2 == 0 ? 0.4f : -0.4f);

        auto working = fx::encodeWithLame (dir, "square.mp3", square, c.rate,
                                           { "-m", "m", "-b", c.bitrate, "--resample", juce::String (c.rate / 1000.0) });
        const auto sourceDecoded = fx::decodeGaplessWithMpg123 (working);

        pwtest::LogCapture log;
        Mp3FileProcessingStrategy strategy (realLame, 60000);
        EXPECT_GT (strategy.process (working, juce::Decibels::decibelsToGain (6.0f), makeLimiter (6.0f)), 0.0f);

        const auto lowered = log.countStartingWith ("Encoded MP3 peaks at +");
        EXPECT_LE (lowered, 2);
        EXPECT_FALSE (log.contains ("still peaks above full scale"));
        reencodes += lowered;

        for (const auto& decoded : { fx::decodeGaplessWithMpg123 (working), fx::decodeWithFfmpeg (working) })
        {
            EXPECT_LE (pwtest::peakDb (decoded), 0.0);
            EXPECT_EQ (decoded.getNumSamples(), sourceDecoded.getNumSamples());
            EXPECT_EQ (fx::bestLag (sourceDecoded, decoded, 1500, sourceDecoded.getNumSamples()), 0);
        }
    }

    EXPECT_GT (reencodes, 0); // the fixtures do overshoot
}

// What cannot be told apart from the audio is never dropped: the track fails with the reason
// and its working copy stays as it was.
TEST (Mp3FileProcessingStrategy, DataInsideTheStreamFailsTheTrackUntouched)
{
    if (! realLame.existsAsFile())
        GTEST_SKIP();

    TempDir dir;
    const auto track = pwtest::readBytes (fx::encodeWithLame (dir, "a.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0,
                                                              { "-b", "128" }));
    const auto tag = fx::makeId3v2Tag (600);

    struct Case
    {
        const char* what;
        std::vector<juce::MemoryBlock> parts;
        juce::String reason;
    };

    const Case cases[] = {
        { "two tagged tracks joined", { tag, track, tag, track, fx::makeId3v1Tag ("x") },
          "Audio frames follow other data at byte " + juce::String ((juce::int64) (tag.getSize() + track.getSize())) },
        { "junk inside the stream", { track, fx::junkBytes (700), track },
          "Audio frames follow other data at byte " + juce::String ((juce::int64) track.getSize()) },
        { "no frames at all", { tag, fx::junkBytes (5000) }, "No audio frames found" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto work = dir.file ("work" + juce::String (&c - cases));
        work.createDirectory();
        auto working = fx::concatenate (work.getChildFile ("1_Song.mp3"), c.parts);
        const auto before = pwtest::readBytes (working);

        fx::ScopedTempFolder tmp (dir);
        Mp3FileProcessingStrategy strategy (realLame, 60000);
        EXPECT_EQ (processFailure (strategy, working, 6.0f, true),
                   ("Failed to extract the data around the audio from: 1_Song.mp3 (" + c.reason + ")").toStdString());
        EXPECT_EQ (pwtest::readBytes (working), before);
        EXPECT_EQ (folderContents (work), juce::StringArray ({ "1_Song.mp3" }));
        EXPECT_EQ (tmp.numFiles(), 0);
    }
}

//==============================================================================
// A leading ID3v2 tag whose size bytes have their top bit set is read as the other readers read
// it (the bits masked): the limiter path keeps it byte for byte in front of the new audio.
TEST (Mp3FileProcessingStrategy, LeadingTagWithTopBitsInItsSizeBytesIsKept)
{
    if (! haveTools())
        GTEST_SKIP();

    TempDir dir;
    const auto audio = pwtest::readBytes (fx::encodeWithLame (dir, "a.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0,
                                                              { "-b", "128" }));

    struct Case { const char* what; uint8_t sizeBytes[4]; };
    const Case cases[] = {
        { "size bytes 00 00 02 AC", { 0x00, 0x00, 0x02, 0xAC } },
        { "size bytes 00 00 82 AC", { 0x00, 0x00, 0x82, 0xAC } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto tag = fx::makeId3v2Tag (310);
        std::memcpy (static_cast<uint8_t*> (tag.getData()) + 6, c.sizeBytes, 4);

        auto work = dir.file ("work" + juce::String (&c - cases));
        work.createDirectory();
        auto working = fx::concatenate (work.getChildFile ("2_Song.mp3"), { tag, audio, fx::makeId3v1Tag ("End") });

        pwtest::LogCapture log;
        Mp3FileProcessingStrategy strategy (realLame, 60000);
        strategy.process (working, juce::Decibels::decibelsToGain (6.0f), makeLimiter (6.0f));
        EXPECT_FALSE (log.contains ("Leaving out"));

        const auto after = pwtest::readBytes (working);
        ASSERT_GT (after.getSize(), 310u + 128u);
        EXPECT_EQ (bytesBetween (after, 0, 310), tag);
        EXPECT_EQ (bytesBetween (after, after.getSize() - 128, after.getSize()), fx::makeId3v1Tag ("End"));
        const auto frames = fx::walkFrames (after, 310);
        ASSERT_GT (frames.size(), 10u);
        EXPECT_EQ (frames.back().start + frames.back().length, (int64_t) after.getSize() - 128);
    }
}

// A VBRI header (byte 36 of the first frame, as Fraunhofer's encoders write it) makes its frame
// a header frame, as a Xing header does: no audio. The written track carries an Info frame and
// plays under ffmpeg and under mpg123 --gapless as the source plays under ffmpeg, which skips
// the VBRI frame and trims nothing else (mpg123 plays that frame as 1152 samples of silence).
TEST (Mp3FileProcessingStrategy, VbriHeaderFrameIsNoAudio)
{
    if (! haveTools() || ! pwtest::haveTool ("mpg123"))
        GTEST_SKIP();

    TempDir dir;
    const auto encoded = fx::encodeWithLame (dir, "cbr.mp3", fx::makeProgramme (2.0, 44100.0, 2, 0.2f), 44100.0, { "-b", "128" });
    Mp3StreamParser::AudioSpan span;
    ASSERT_TRUE (Mp3StreamParser (encoded).locateAudio (span).wasOk());
    ASSERT_EQ (span.firstFrame, 0);
    const auto audioFrames = span.numFrames - 1;

    const auto bytes = fx::withVbriHeaderFrame (pwtest::readBytes (encoded), audioFrames);

    auto work = dir.file ("work");
    work.createDirectory();
    const auto working = fx::concatenate (work.getChildFile ("3_Song.mp3"), { fx::makeId3v2Tag (500), bytes });

    XingInfo sourceHeader;
    ASSERT_TRUE (Mp3StreamParser (working).readXingInfo (sourceHeader).wasOk());
    EXPECT_FALSE (sourceHeader.hasXingHeader);
    EXPECT_TRUE (sourceHeader.hasVbriHeader);
    EXPECT_EQ (sourceHeader.frameCount, (uint32_t) audioFrames);

    const auto reference = fx::decodeWithFfmpeg (working);
    ASSERT_EQ (reference.getNumSamples(), audioFrames * 1152);
    EXPECT_EQ (fx::decodeGaplessWithMpg123 (working).getNumSamples(), (audioFrames + 1) * 1152);

    Mp3FileProcessingStrategy strategy (realLame, 60000);
    EXPECT_GT (strategy.process (working, juce::Decibels::decibelsToGain (6.0f), makeLimiter (6.0f)), 0.0f);

    XingInfo written;
    ASSERT_TRUE (Mp3StreamParser (working).readXingInfo (written).wasOk());
    EXPECT_TRUE (written.hasXingHeader);
    EXPECT_FALSE (written.hasVbriHeader);

    for (const auto& decoded : { fx::decodeWithFfmpeg (working), fx::decodeGaplessWithMpg123 (working) })
    {
        EXPECT_EQ (decoded.getNumSamples(), reference.getNumSamples());
        EXPECT_EQ (fx::bestLag (reference, decoded, 1500, reference.getNumSamples()), 0);
    }

    EXPECT_EQ (ffprobeKbps (working), 128);
}

// A short CBR track is written at its own bitrate: the bitrate estimate counts neither the
// bytes nor the frame of the Info frame, which holds no audio.
TEST (Mp3FileProcessingStrategy, ShortConstantBitrateTrackKeepsItsBitrate)
{
    if (! haveTools())
        GTEST_SKIP();

    struct Case { const char* what; const char* bitrate; int samples; int audioFrames; };
    const Case cases[] = {
        { "nine frames at 192 kbit/s", "192", 9216, 9 },
        { "four frames at 128 kbit/s", "128", 3400, 4 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempDir dir;
        juce::AudioBuffer<float> programme (fx::makeProgramme (1.0, 44100.0, 2, 0.2f));
        programme.setSize (2, c.samples, true);
        auto working = fx::encodeWithLame (dir, "4_Song.mp3", programme, 44100.0, { "-b", c.bitrate });

        Mp3StreamParser::AudioSpan span;
        ASSERT_TRUE (Mp3StreamParser (working).locateAudio (span).wasOk());
        ASSERT_EQ (span.numFrames, c.audioFrames + 1);   // the Info frame and the audio

        Mp3FileProcessingStrategy strategy (realLame, 60000);
        strategy.process (working, juce::Decibels::decibelsToGain (6.0f), makeLimiter (6.0f));

        const auto after = pwtest::readBytes (working);
        const auto frames = fx::walkFrames (after, 0);
        ASSERT_GE (frames.size(), 2u);

        for (const auto& frame : frames)
            EXPECT_EQ (Mp3FrameHeader::parse (bytesOf (after) + frame.start)->bitrateKbps, juce::String (c.bitrate).getIntValue());
    }
}
