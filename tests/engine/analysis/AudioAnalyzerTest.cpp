/*
 * Runs AudioAnalyzer::analyse end to end on files written to a temporary folder. It checks
 * loudness, peak and loudest-window start of synthetic tracks, and that WAV, AIFF, FLAC and MP3
 * copies of one signal agree. It also checks that files with more than two channels are refused,
 * and the exact error text for unusable rates, non-finite samples, oversized or unreadable files.
 * analysisError turns whatever analyse throws into one comparable string, so each expectation pins
 * the whole message. The last test runs the pw_analyse bench tool found through PW_BINARY_DIR and
 * parses its one-JSON-object-per-line output.
 */
#include "engine/analysis/AudioAnalyzer.h"
#include "tests/engine/analysis/AnalysisFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace sysctl;
using namespace analysisfixtures;

namespace
{
    /** The message of the exception analyse() throws for the file, or "" when it throws none. */
    std::string analysisError (AudioAnalyzer& analyzer, const juce::File& file)
    {
        // An empty string means analyse returned normally, so a test expecting an error fails
        // visibly when none is thrown.
        try
        {
            analyzer.analyse (file);
        }
        catch (const UnsupportedChannelLayoutException& e)
        {
            // The prefix separates the layout exception from every other std::exception, so a test
            // proves which type was thrown, not only what it said.
            return std::string ("layout: ") + e.what();
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return {};
    }

    // Writes the values in order, the whole sequence `repeat` times, as raw floats for a float WAV
    // data chunk: four values repeated 4000 times give 16000 floats, the 4 * 16000 bytes declared
    // in the headers below.
    juce::MemoryBlock floats (std::initializer_list<float> values, int repeat)
    {
        juce::MemoryOutputStream out;
        for (int i = 0; i < repeat; ++i)
            for (float v : values)
                out.writeFloat (v);
        return out.getMemoryBlock();
    }
}

TEST (AudioAnalyzer, LoudnessPeakAndWindowStartOfKnownTracks)
{
    pwtest::TempDir dir;
    const double rate = 48000.0;

    // Peak 0.5 in one channel only, the other quieter: -6.0206 dB whichever channel holds it.
    auto halfLeft = pwtest::makeSine (997.0, -20.0, 4.0, rate, 2);
    // 20 * log10 (0.5) = -6.0206 dB, far above the 0.1 peak of the -20 dB sine, so this one sample
    // sets the peak.
    halfLeft.setSample (0, 1000, 0.5f);
    auto halfRight = pwtest::makeSine (997.0, -20.0, 4.0, rate, 2);
    // Negative on the other channel: the expected peak is the same -6.0206 dB, so the peak is
    // taken from the magnitude and from either channel.
    halfRight.setSample (1, 3000, -0.5f);

    // Five seconds of zeros: loudness is the -300 floor, and the expected start 2 * 48000 is that
    // of the last full 3 s window (5 s - 3 s).
    juce::AudioBuffer<float> silent (2, 5 * 48000);
    silent.clear();

    // Shorter than one 100 ms bin: nothing measured, but the peak is.
    const auto tiny = pwtest::makeSine (997.0, -3.0, 0.05, rate, 1);

    // Loud part in the middle of quiet noise-free tone.
    juce::AudioBuffer<float> middle (2, 12 * 48000);
    middle.clear();
    // The -10 dB tone fills 6 s to 9 s and all else is zero, so exactly one 3 s window holds it,
    // starting at sample 6 * 48000.
    const auto loud = pwtest::makeSine (997.0, -10.0, 3.0, rate, 2);
    for (int ch = 0; ch < 2; ++ch)
        middle.copyFrom (ch, 6 * 48000, loud, ch, 0, loud.getNumSamples());

    pwtest::writeWav (dir.file ("halfLeft.wav"), halfLeft, rate, 32, true);
    pwtest::writeWav (dir.file ("halfRight.wav"), halfRight, rate, 32, true);
    pwtest::writeWav (dir.file ("silent.wav"), silent, rate, 16);
    pwtest::writeWav (dir.file ("tiny.wav"), tiny, rate, 32, true);
    pwtest::writeWav (dir.file ("middle.wav"), middle, rate, 32, true);
    pwtest::writeWav (dir.file ("ebu-23.wav"), pwtest::makeSine (1000.0, -23.0, 20.0, rate, 2), rate, 24);

    struct Case { const char* name; float loudness; float loudnessTolerance; float peak; int start; };
    // -300 with zero tolerance is the value for nothing measured, and -100 is the peak expected
    // for all-zero audio. A start of -1 skips the window check for steady signals, where many
    // windows measure alike.
    const Case cases[] = {
        { "halfLeft.wav",  -20.0f,  0.01f, -6.0206f, -1 },
        { "halfRight.wav", -20.0f,  0.01f, -6.0206f, -1 },
        { "silent.wav",    -300.0f, 0.0f,  -100.0f,  2 * 48000 },
        { "tiny.wav",      -300.0f, 0.0f,  -3.0f,    0 },
        { "middle.wav",    -10.0f,  0.01f, -10.0f,   6 * 48000 },
        { "ebu-23.wav",    -23.0f,  0.1f,  -23.0f,   -1 },
    };

    // One analyser serves every case, so each result must not depend on the files analysed before
    // it.
    AudioAnalyzer analyzer;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = analyzer.analyse (dir.file (c.name));
        EXPECT_NEAR (result.loudnessLufs, c.loudness, c.loudnessTolerance);
        EXPECT_NEAR (result.peakDb, c.peak, 0.001f);
        if (c.start >= 0)
        {
            EXPECT_EQ (result.loudestWindowStart, c.start);
        }
    }
}

TEST (AudioAnalyzer, LosslessFormatsMeasureAlikeAndMp3Closely)
{
    pwtest::TempDir dir;
    const double rate = 44100.0;
    // The 24-bit WAV is the source; sox, flac and lame make the other three formats from it, so
    // the lossless copies hold the same samples.
    pwtest::writeWav (dir.file ("a.wav"), twoToneStereo (6.0, rate), rate, 24);
    run ({ "sox", dir.file ("a.wav").getFullPathName(), dir.file ("a.aiff").getFullPathName() });
    run ({ "flac", "-s", "-f", "-o", dir.file ("a.flac").getFullPathName(), dir.file ("a.wav").getFullPathName() });
    // The capitalised name also exercises a file whose extension is in upper case.
    run ({ "lame", "--quiet", "-b", "256", dir.file ("a.wav").getFullPathName(), dir.file ("A.MP3").getFullPathName() });

    AudioAnalyzer analyzer;
    const auto wav = analyzer.analyse (dir.file ("a.wav"));
    for (const auto* name : { "a.aiff", "a.flac" })
    {
        SCOPED_TRACE (name);
        const auto other = analyzer.analyse (dir.file (name));
        // Exact equality: identical decoded samples must give bit-identical float results, window
        // start included.
        EXPECT_EQ (other.loudnessLufs, wav.loudnessLufs);
        EXPECT_EQ (other.peakDb, wav.peakDb);
        EXPECT_EQ (other.loudestWindowStart, wav.loudestWindowStart);
    }

    const auto mp3 = analyzer.analyse (dir.file ("A.MP3"));
    // MP3 is lossy, so only closeness is asked: 0.1 LU loudness, 0.3 dB peak, and the window start
    // is not compared.
    EXPECT_NEAR (mp3.loudnessLufs, wav.loudnessLufs, 0.1f);
    EXPECT_NEAR (mp3.peakDb, wav.peakDb, 0.3f);
}

TEST (AudioAnalyzer, MoreThanTwoChannelsAreRefusedForTheirLayout)
{
    pwtest::TempDir dir;
    pwtest::writeWav (dir.file ("six.wav"), pwtest::makeSine (997.0, -6.0, 0.5, 48000.0, 6), 48000.0, 16);
    // The same header claiming 8.6 GB of float samples: refused before anything is decoded.
    writeFile (dir.file ("huge six.wav"), wavHeader (6, 48000, 16, 0xfffffff0u), juce::MemoryBlock (1200, true));
    pwtest::writeWav (dir.file ("three.wav"), pwtest::makeSine (997.0, -6.0, 0.5, 48000.0, 3), 48000.0, 24);

    AudioAnalyzer analyzer;
    // The message is split so that only the channel count differs between cases; the "layout: "
    // prefix added by analysisError proves the layout exception type.
    const std::string message = "layout: Surround/multichannel audio is not supported (";
    const std::string tail = " channels); only mono and stereo files can be processed.";
    EXPECT_EQ (analysisError (analyzer, dir.file ("six.wav")), message + "6" + tail);
    // Same text as the small six-channel file: the refusal does not depend on the declared data
    // size or on the 1200 bytes that really follow.
    EXPECT_EQ (analysisError (analyzer, dir.file ("huge six.wav")), message + "6" + tail);
    EXPECT_EQ (analysisError (analyzer, dir.file ("three.wav")), message + "3" + tail);
}

TEST (AudioAnalyzer, FailuresNameTheFileAndTheReason)
{
    pwtest::TempDir dir;

    // A rate of 5 Hz: the K-weighting cannot be derived; 2 GHz: no WAV is read at such a rate.
    writeFile (dir.file ("slow.wav"), wavHeader (1, 5, 16, 200), juce::MemoryBlock (200, true));
    writeFile (dir.file ("fast.wav"), wavHeader (1, 2000000000u, 16, 200), juce::MemoryBlock (200, true));
    // Float samples that are not numbers, are infinite, or whose squares overflow.
    writeFile (dir.file ("nan.wav"), wavHeader (1, 8000, 32, 4 * 16000, 3),
               floats ({ 0.1f, -0.1f, std::numeric_limits<float>::quiet_NaN(), 0.2f }, 4000));
    // Stereo here, so the values form frames (0.1, -0.1) and (0.3, -inf): the infinity always
    // lands in the second channel. 16000 floats make 8000 frames, 1 s at 8000 Hz.
    writeFile (dir.file ("inf.wav"), wavHeader (2, 8000, 32, 4 * 16000, 3),
               floats ({ 0.1f, -0.1f, 0.3f, -std::numeric_limits<float>::infinity() }, 4000));
    // 1e30 is finite but its square, 1e60, is beyond float range; the expected message differs
    // from the one for NaN or infinity.
    writeFile (dir.file ("huge.wav"), wavHeader (1, 8000, 32, 4 * 16000, 3), floats ({ 1.0e30f, -1.0e30f }, 8000));
    // A non-finite sample after the last completed bin still counts for the peak.
    writeFile (dir.file ("nan-tail.wav"), wavHeader (1, 8000, 32, 4 * 8100, 3),
               [] { auto b = floats ({ 0.1f }, 8100); static_cast<float*> (b.getData())[8050] = NAN; return b; }());
    // Too long for one buffer.
    writeFile (dir.file ("long.wav"), wavHeader (1, 8000, 8, 0xfffffffeu), juce::MemoryBlock (800, true));
    // The header declares 0xfffffffe one-byte frames, and the file is grown past that size, so the
    // only reason to refuse is the frame count: 4294967294 is above the int limit 2147483647.
    extendSparse (dir.file ("long.wav"), 44 + 0xfffffffell);
    // Not audio.
    ASSERT_TRUE (dir.file ("text.flac").replaceWithText ("this is no FLAC stream"));

    AudioAnalyzer analyzer;
    // Failure messages quote only the file name; the full path appears again only after "Error
    // reading audio data from file: ".
    const auto prefix = [&] (const char* name)
    {
        return "Failed to analyze file '" + std::string (name) + "': ";
    };
    const auto path = [&] (const char* name) { return dir.file (name).getFullPathName().toStdString(); };

    struct Case { const char* name; std::string expected; };
    // vanished.wav and vanished.ogg are never written: a missing file gets the read error, and the
    // .ogg name gets the same text, with no separate message for its extension.
    const Case cases[] = {
        { "slow.wav", prefix ("slow.wav") + "Unsupported sample rate: 5 Hz is below the lowest sample rate that can be measured (3364 Hz)" },
        { "fast.wav", prefix ("fast.wav") + "Error reading audio data from file: " + path ("fast.wav")
                          + " (the sample rate of 2000000000 Hz is above 768000 Hz, the highest that is read)" },
        { "nan.wav", prefix ("nan.wav") + "The audio data contains samples that are not finite numbers (NaN or infinity)" },
        { "inf.wav", prefix ("inf.wav") + "The audio data contains samples that are not finite numbers (NaN or infinity)" },
        { "nan-tail.wav", prefix ("nan-tail.wav") + "The audio data contains samples that are not finite numbers (NaN or infinity)" },
        { "huge.wav", prefix ("huge.wav") + "The loudness cannot be measured: the samples are too large for it to be a finite number" },
        { "long.wav", prefix ("long.wav") + "Error reading audio data from file: " + path ("long.wav")
                          + " (the track is too long: 4294967294 sample frames, at most 2147483647 can be read)" },
        { "text.flac", prefix ("text.flac") + "Error reading audio data from file: " + path ("text.flac") },
        // The file went away between the caller's check and the read.
        { "vanished.wav", prefix ("vanished.wav") + "Error reading audio data from file: " + path ("vanished.wav") },
        { "vanished.ogg", prefix ("vanished.ogg") + "Error reading audio data from file: " + path ("vanished.ogg") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (analysisError (analyzer, dir.file (c.name)), c.expected);
    }

    // The analyser goes on working after failures.
    pwtest::writeWav (dir.file ("fine.wav"), pwtest::makeSine (997.0, 0.0, 3.0, 44100.0, 1), 44100.0);
    // A 0 dBFS mono sine has mean power 0.5, about -3.01 dB, which the expected -3.01 LUFS matches
    // at 997 Hz.
    EXPECT_NEAR (analyzer.analyse (dir.file ("fine.wav")).loudnessLufs, -3.01f, 0.01f);
}

// Below the lowest rate the K-weighting can be derived for, every format is refused with a message
// that names the rate, before a sample is measured (the NaN samples are never blamed).
TEST (AudioAnalyzer, RatesTooLowForTheKWeightingAreRefusedUpFront)
{
    pwtest::TempDir dir;
    // The tone is 2000 Hz sampled, below the 3364 Hz minimum; sox and flac give the same rate in
    // AIFF and FLAC, so each decoder path is refused alike.
    const auto tone = pwtest::makeSine (440.0, -6.0, 3.5, 2000.0, 1);
    pwtest::writeWav (dir.file ("tone.wav"), tone, 2000.0, 16);
    run ({ "sox", dir.file ("tone.wav").getFullPathName(), dir.file ("tone.aiff").getFullPathName() });
    run ({ "flac", "-s", "-f", "-o", dir.file ("tone.flac").getFullPathName(), dir.file ("tone.wav").getFullPathName() });
    writeFile (dir.file ("nan.wav"), wavHeader (1, 2000, 32, 4 * 8000, 3),
               floats ({ std::numeric_limits<float>::quiet_NaN() }, 8000));
    // 3363 Hz sits one below the minimum, and lowest.wav at 3364 Hz below sits on it, pinning the
    // edge from both sides.
    writeFile (dir.file ("edge.wav"), wavHeader (1, 3363, 16, 2 * 12000), juce::MemoryBlock (2 * 12000, true));

    AudioAnalyzer analyzer;
    const std::string below = "Unsupported sample rate: 2000 Hz is below the lowest sample rate that can be measured (3364 Hz)";
    for (const auto* name : { "tone.wav", "tone.aiff", "tone.flac", "nan.wav" })
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (analysisError (analyzer, dir.file (name)), "Failed to analyze file '" + std::string (name) + "': " + below);
    }

    EXPECT_EQ (analysisError (analyzer, dir.file ("edge.wav")),
               "Failed to analyze file 'edge.wav': Unsupported sample rate: 3363 Hz is below the lowest sample rate that can be measured (3364 Hz)");

    // From the lowest rate on, tracks are measured.
    const auto lowest = pwtest::makeSine (997.0, 0.0, 4.0, 3364.0, 1);
    pwtest::writeWav (dir.file ("lowest.wav"), lowest, 3364.0, 24);
    // Only closeness to -3 LUFS is asked, within 1 LU, at this lowest rate.
    EXPECT_NEAR (analyzer.analyse (dir.file ("lowest.wav")).loudnessLufs, -3.0f, 1.0f);
}

TEST (AudioAnalyzer, FileNamesKeepEveryUnicodeCharacter)
{
    pwtest::TempDir dir;
    // A name with non-ASCII characters given as UTF-8 bytes; both the read and the later error
    // must carry it unchanged.
    const auto file = dir.file (juce::String::fromUTF8 ("Tr\xc3\xa4umerei \xe2\x80\x93 \xe6\x9b\xb2.wav"));
    pwtest::writeWav (file, pwtest::makeSine (997.0, -6.0, 3.0, 44100.0, 2), 44100.0);

    AudioAnalyzer analyzer;
    EXPECT_NEAR (analyzer.analyse (file).loudnessLufs, -6.0f, 0.01f);

    // After deletion the error must quote the same name and full path, so any character lost on
    // the way into the std::string message shows as a mismatch.
    ASSERT_TRUE (file.deleteFile());
    EXPECT_EQ (analysisError (analyzer, file),
               "Failed to analyze file '" + file.getFileName().toStdString() + "': Error reading audio data from file: "
                   + file.getFullPathName().toStdString());
}

//==============================================================================
TEST (AnalyseTool, PrintsOneJsonLinePerFile)
{
    // PW_BINARY_DIR must point at the build tree; the assertion prints the path it looked at when
    // the tool is missing.
    const auto tool = juce::File (juce::SystemStats::getEnvironmentVariable ("PW_BINARY_DIR", {})).getChildFile ("bench/pw_analyse");
    ASSERT_TRUE (tool.existsAsFile()) << tool.getFullPathName();

    pwtest::TempDir dir;
    // Quotes in the name check the tool's JSON escaping: the parsed "file" field must give back
    // the exact path.
    pwtest::writeWav (dir.file ("tone \"quoted\".wav"), pwtest::makeSine (997.0, -6.0, 4.0, 44100.0, 2), 44100.0);

    const auto result = pwtest::runTool ({ tool.getFullPathName(), dir.file ("tone \"quoted\".wav").getFullPathName(),
                                           dir.file ("missing.wav").getFullPathName() });
    // With one good and one missing file the tool exits with 1, yet a line is still printed for
    // each file.
    EXPECT_EQ (result.exitCode, 1);

    const auto lines = juce::StringArray::fromLines (result.output.trim());
    // One line per file argument, in argument order: the good file first, the missing one second.
    ASSERT_EQ (lines.size(), 2) << result.output;

    const auto good = juce::JSON::parse (lines[0]);
    EXPECT_EQ (good["file"].toString(), dir.file ("tone \"quoted\".wav").getFullPathName());
    EXPECT_NEAR ((double) good["loudness"], -6.0, 0.01);
    EXPECT_NEAR ((double) good["peak"], -6.0, 0.01);
    EXPECT_EQ ((double) good["sampleRate"], 44100.0);
    EXPECT_EQ ((int) good["channels"], 2);
    EXPECT_TRUE (good.hasProperty ("windowStart"));
    EXPECT_GT ((double) good["seconds"], 0.0);

    const auto bad = juce::JSON::parse (lines[1]);
    EXPECT_EQ (bad["file"].toString(), dir.file ("missing.wav").getFullPathName());
    EXPECT_TRUE (bad["error"].toString().startsWith ("Failed to analyze file 'missing.wav'"));
    // A failed file's object has "file" and "error" but no measured fields.
    EXPECT_FALSE (bad.hasProperty ("loudness"));

    // With no file arguments the tool exits with 2, unlike the 1 of a failed analysis.
    EXPECT_EQ (pwtest::runTool ({ tool.getFullPathName() }).exitCode, 2);
}
