// WAV and AIFF files as sox and ffmpeg write them, with the oddities real files have: metadata
// chunks before and after the samples, odd-sized chunks with pad bytes, WAVE_FORMAT_EXTENSIBLE,
// RF64, RIFX, AIFF-C, the placeholder sizes of streaming writers, a file cut short. Every one
// holding the same samples measures exactly as the plain WAV does; the rewriters level what
// they can rewrite and leave the rest as it was, with their reason.

#include "engine/analysis/AudioAnalyzer.h"
#include "engine/formats/AiffFileProcessingStrategy.h"
#include "engine/decoding/PcmLayout.h"
#include "engine/formats/WavFileProcessingStrategy.h"

#include "tests/support/FormatFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

using namespace sysctl;
using pwtest::Bytes;

namespace
{

constexpr int frames = 4 * 44100;

class RealWavAiffFiles : public ::testing::Test
{
protected:
    static inline std::unique_ptr<pwtest::TempDir> dir;

    static juce::File file (const char* name)    { return dir->file (name); }
    static juce::String path (const char* name)  { return file (name).getFullPathName(); }

    static void tool (const juce::StringArray& arguments)
    {
        const auto result = pwtest::runTool (arguments);
        ASSERT_EQ (result.exitCode, 0) << arguments.joinIntoString (" ") << "\n" << result.output;
    }

    /** Runs a writer whose output goes to a pipe, as a streaming writer leaves it. */
    static void piped (const juce::String& command, const char* name)
    {
        tool ({ "sh", "-c", command + " | cat > '" + path (name) + "'" });
    }

    static void patch (const char* from, const char* to, const std::function<void (Bytes&)>& change)
    {
        auto bytes = pwtest::fileBytes (file (from));
        change (bytes);
        pwtest::writeBytes (file (to), bytes);
    }

    static void putLE (Bytes& bytes, size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + (size_t) i] = (uint8_t) (value >> (8 * i));
    }

    static void SetUpTestSuite()
    {
        dir = std::make_unique<pwtest::TempDir>();
        const auto clean = path ("clean.wav");

        // Four seconds of repeatable pink noise, 16-bit stereo: fmt, then data at byte 36.
        tool ({ "sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", clean, "synth", "4", "pinknoise", "vol", "0.3" });

        // bext and LIST chunks before the samples.
        tool ({ "ffmpeg", "-v", "error", "-i", clean, "-write_bext", "1", "-metadata", "title=odd", "-metadata", "artist=abcde",
                "-c:a", "pcm_s16le", path ("metadata.wav") });
        // An odd-sized chunk with its pad byte in front of fmt, a LIST (odd) and an id3 chunk behind the samples.
        patch ("clean.wav", "odd.wav", [] (Bytes& b)
        {
            const Bytes junk { 'j', 'u', 'n', 'k', 3, 0, 0, 0, 1, 2, 3, 0 };
            b.insert (b.begin() + 12, junk.begin(), junk.end());
            const Bytes tail { 'L', 'I', 'S', 'T', 5, 0, 0, 0, 'I', 'N', 'F', 'O', 'x', 0,
                               'i', 'd', '3', ' ', 4, 0, 0, 0, 'I', 'D', '3', 4 };
            b.insert (b.end(), tail.begin(), tail.end());
            putLE (b, 4, (uint32_t) b.size() - 8);
        });
        tool ({ "ffmpeg", "-v", "error", "-i", clean, "-rf64", "always", path ("rf64.wav") });
        tool ({ "sox", clean, "-B", path ("rifx.wav") });
        tool ({ "sox", clean, "-B", "-b", "24", path ("rifx24.wav") }); // WAVE_FORMAT_EXTENSIBLE, big-endian
        tool ({ "sox", clean, "-b", "24", path ("extensible24.wav") });
        tool ({ "sox", clean, "-e", "floating-point", path ("float.wav") });
        tool ({ "sox", clean, "-e", "floating-point", "-b", "64", path ("float64.wav") });
        tool ({ "sox", clean, path ("plain.aiff") });
        tool ({ "ffmpeg", "-v", "error", "-i", clean, "-write_id3v2", "1", "-metadata", "title=x", path ("id3.aiff") });
        tool ({ "ffmpeg", "-v", "error", "-i", clean, "-c:a", "pcm_s16le", path ("sowt.aiff") });
        tool ({ "sox", clean, "-e", "floating-point", "-t", "aifc", path ("fl32.aif") });
        tool ({ "sox", "-D", clean, "-b", "8", "-e", "unsigned", path ("unsigned8.wav") });
        tool ({ "sox", "-D", clean, "-b", "8", path ("signed8.aiff") });

        // Streaming writers (sox only when it does not know the length beforehand): sizes
        // 0xFFFFFFFF (ffmpeg) or near 2 GB (sox) in a WAV, 0 (ffmpeg) or near 2 GB (sox) in an
        // AIFF; and a RIFF and data size of 0, never filled in.
        piped ("ffmpeg -v error -i '" + clean + "' -f wav pipe:1", "ffmpeg-pipe.wav");
        const auto rawSamples = "tail -c +45 '" + clean + "' | sox -t raw -r 44100 -e signed -b 16 -c 2 - ";
        piped (rawSamples + "-t wav - 2>/dev/null", "sox-pipe.wav");
        piped ("ffmpeg -v error -i '" + clean + "' -f aiff pipe:1", "ffmpeg-pipe.aiff");
        piped (rawSamples + "-t aiff - 2>/dev/null", "sox-pipe.aiff");
        patch ("clean.wav", "unfinished.wav", [] (Bytes& b) { putLE (b, 4, 0); putLE (b, 40, 0); });

        // Cut in the middle of a frame, 60 % into the samples; the reference holds its whole frames.
        patch ("clean.wav", "cut.wav", [] (Bytes& b) { b.resize (44 + (size_t) frames * 4 * 6 / 10 + 3); });
        tool ({ "sox", clean, path ("prefix.wav"), "trim", "0", juce::String (frames * 6 / 10) + "s" });
    }

    static void TearDownTestSuite()    { dir.reset(); }

    struct Case
    {
        const char* name;
        const char* reference;      ///< the file it must measure exactly like
        const char* rewriteError;   ///< the rewriter's refusal, nullptr when it is levelled
    };

    static std::vector<Case> cases()
    {
        return {
            { "clean.wav",          "clean.wav",  nullptr },
            { "metadata.wav",       "clean.wav",  nullptr },
            { "odd.wav",            "clean.wav",  nullptr },
            { "rifx.wav",           "clean.wav",  nullptr },
            { "rifx24.wav",         "clean.wav",  nullptr },
            { "extensible24.wav",   "clean.wav",  nullptr },
            { "float.wav",          "clean.wav",  nullptr },
            { "plain.aiff",         "clean.wav",  nullptr },
            { "id3.aiff",           "clean.wav",  nullptr },
            { "rf64.wav",           "clean.wav",  "WARNING: Not a valid RIFF/RIFX file." },
            { "float64.wav",        "clean.wav",  "ERROR: Unsupported bit depth: 64" },
            { "sowt.aiff",          "clean.wav",  "ERROR: Unsupported AIFF-C compression type: sowt" },
            { "fl32.aif",           "clean.wav",  "ERROR: Unsupported AIFF-C compression type: fl32" },
            { "ffmpeg-pipe.wav",    "clean.wav",  "ERROR: Failed to read WAV data chunk" },
            { "sox-pipe.wav",       "clean.wav",  "ERROR: Failed to read WAV data chunk" },
            { "ffmpeg-pipe.aiff",   "clean.wav",  "WARNING: Found SSND chunk but size (0) is too small." },
            { "sox-pipe.aiff",      "clean.wav",  "ERROR: Failed to read SSND chunk data" },
            { "unfinished.wav",     "clean.wav",  "WARNING: Failed to parse essential WAV metadata (fmt/data chunks)." },
            { "cut.wav",            "prefix.wav", "ERROR: Failed to read WAV data chunk" },
            { "unsigned8.wav",      "signed8.aiff", "ERROR: Unsupported bit depth: 8" },
            { "signed8.aiff",       "unsigned8.wav", "ERROR: Unsupported bit depth: 8" },
        };
    }

    static std::unique_ptr<IAudioFileProcessingStrategy> rewriterFor (const juce::File& f)
    {
        if (f.hasFileExtension ("wav"))
            return std::make_unique<WavFileProcessingStrategy>();

        return std::make_unique<AiffFileProcessingStrategy>();
    }

    static PcmLayout layoutOf (const juce::File& f)
    {
        std::ifstream in (f.getFullPathName().toStdString(), std::ios::binary);
        return PcmLayout::read (in);
    }
};

} // namespace

TEST_F (RealWavAiffFiles, MeasureExactlyAsTheFileWithTheSameSamples)
{
    AudioAnalyzer analyzer;

    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.name);
        const auto result = analyzer.analyse (file (c.name));
        const auto reference = analyzer.analyse (file (c.reference));
        EXPECT_EQ (result.loudnessLufs, reference.loudnessLufs);
        EXPECT_EQ (result.peakDb, reference.peakDb);
        EXPECT_EQ (result.loudestWindowStart, reference.loudestWindowStart);
        EXPECT_GT (result.loudnessLufs, -40.0f);
    }

    // The reader delivers the frames that are there: all of them, or the whole ones of a cut file.
    AudioReader reader;
    EXPECT_EQ (reader.read (file ("ffmpeg-pipe.aiff")).buffer.getNumSamples(), frames);
    EXPECT_EQ (reader.read (file ("sox-pipe.wav")).buffer.getNumSamples(), frames);
    EXPECT_EQ (reader.read (file ("cut.wav")).buffer.getNumSamples(), frames * 6 / 10);
    EXPECT_EQ (reader.read (file ("rifx.wav")).sampleRate, 44100.0);
}

TEST_F (RealWavAiffFiles, RewritersLevelWhatTheyCanAndLeaveTheRestAlone)
{
    pwtest::LogCapture log;
    AudioAnalyzer analyzer;
    const auto target = analyzer.analyse (file ("clean.wav"));

    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.name);
        const auto original = file (c.name);
        const auto work = dir->file (juce::String ("work.") + original.getFileExtension().substring (1));
        ASSERT_TRUE (original.copyFileTo (work));
        const auto before = pwtest::fileBytes (work);

        std::string error;
        try
        {
            rewriterFor (work)->process (work, 0.5f, nullptr);
        }
        catch (const std::runtime_error& e)
        {
            error = e.what();
        }

        const auto after = pwtest::fileBytes (work);

        if (c.rewriteError != nullptr)
        {
            EXPECT_EQ (error, c.rewriteError);
            EXPECT_TRUE (after == before) << "the file was changed";
            continue;
        }

        EXPECT_EQ (error, "");
        ASSERT_EQ (after.size(), before.size());

        // Half the level, and not one byte outside the samples changed.
        const auto levelled = analyzer.analyse (work);
        EXPECT_NEAR (levelled.loudnessLufs, target.loudnessLufs - 6.02f, 0.01f);
        EXPECT_NEAR (levelled.peakDb, target.peakDb - 6.02f, 0.01f);

        const auto layout = layoutOf (original);
        const auto begin = (size_t) layout.dataOffset;
        const auto end = begin + (size_t) (layout.getNumFrames() * layout.getFrameBytes());
        EXPECT_TRUE (std::equal (before.begin(), before.begin() + (long) begin, after.begin()));
        EXPECT_TRUE (std::equal (before.begin() + (long) end, before.end(), after.begin() + (long) end));
    }
}

// An analysis asks the rewriter whether it would take a file: the answer comes from the same
// reading of the header, so it refuses exactly the files that process() refuses, naming the
// same line, and is thrown with the same refusal.
TEST_F (RealWavAiffFiles, RefusalForNamesWhatProcessRefuses)
{
    pwtest::LogCapture log;

    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.name);
        const auto original = file (c.name);
        const auto refusal = original.hasFileExtension ("wav") ? WavFileProcessingStrategy::refusalFor (original)
                                                               : AiffFileProcessingStrategy::refusalFor (original);
        ASSERT_EQ (refusal.has_value(), c.rewriteError != nullptr);

        if (! refusal)
            continue;

        EXPECT_EQ (refusal->cause, c.rewriteError);
        EXPECT_TRUE (refusal->reason.isNotEmpty());

        const auto work = dir->file (juce::String ("refused.") + original.getFileExtension().substring (1));
        ASSERT_TRUE (original.copyFileTo (work));

        try
        {
            rewriterFor (work)->process (work, 0.5f, nullptr);
            ADD_FAILURE() << "not refused";
        }
        catch (const RewriteRefusedException& e)
        {
            EXPECT_EQ (e.getRefusal().cause, refusal->cause);
            EXPECT_EQ (e.getRefusal().reason, refusal->reason);
        }

        work.deleteFile();
    }
}
