// The committed findings under tests/fuzz/corpus/reader and tests/fuzz/corpus/wav_aiff_rewriter:
// tiny WAV and AIFF files with damaged headers. Each ends as a clear analysis error, none is
// rewritten (the rewriters read the header as the reader does), and a batch over all of them
// leaves every byte as it was.

#include "engine/analysis/AudioAnalyzer.h"
#include "engine/formats/AiffFileProcessingStrategy.h"
#include "engine/formats/WavFileProcessingStrategy.h"

#include "tests/support/FormatFixtures.h"
#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;

namespace
{

juce::File corpus (const char* folder)
{
    return juce::File (juce::SystemStats::getEnvironmentVariable ("PW_SOURCE_DIR", {}))
               .getChildFile ("tests/fuzz/corpus").getChildFile (folder);
}

struct Finding
{
    const char* name;
    const char* analysis;   ///< what is wrong with the header; a text starting "Unsupported" is the whole
                            ///< reason, one starting "Surround" the whole message of the layout skip
    const char* rewrite;    ///< the rewriter's refusal; nullptr when the file is levelled
};

const Finding findings[] = {
    { "wav-channels-0xffff.wav", "the block size of 4 bytes does not fit 65535 channels of 16 bits",
      "ERROR: Invalid WAV header: the block size of 4 bytes does not fit 65535 channels of 16 bits" },
    { "aifc-channels-0xffff.aif", "the header gives -1 channels", "ERROR: Invalid channel count: -1" },
    { "aiff-1-bit-no-ssnd.aif", "the file has no SSND chunk", "ERROR: SSND chunk has invalid size: -1" },
    { "aifc-bits-0xfffe.aif", "the samples have -2 bits, which cannot be read", "ERROR: Unsupported bit depth: -2" },
    { "aiff-no-ssnd-frames-0x7fffff7f.aif", "the file has no SSND chunk", "ERROR: SSND chunk has invalid size: -1" },
    { "aiff-no-ssnd-frames-1e8.aif", "the file has no SSND chunk", "ERROR: SSND chunk has invalid size: -1" },
    { "aiff-second-comm-32514-channels.aif", "the file has more than one COMM chunk",
      "ERROR: Invalid AIFF header: the file has more than one COMM chunk" },
    { "aiff-second-comm-rate-2.3e38.aif", "the file has more than one COMM chunk",
      "ERROR: Invalid AIFF header: the file has more than one COMM chunk" },
    { "wav-bext-claims-0xffffffff.wav", "the 'bext' chunk at byte 12 claims 4294967295 bytes, more than the file holds",
      "WARNING: Failed to parse essential WAV metadata (fmt/data chunks)." },
    { "wav-rate-2000.wav", "Unsupported sample rate: 2000 Hz is below the lowest sample rate that can be measured (3364 Hz)", nullptr },
    { "wav-second-fmt-6-channels.wav", "the file has more than one 'fmt ' chunk",
      "ERROR: Invalid WAV header: the file has more than one 'fmt ' chunk" },
    { "wav-block-align-mismatch.wav", "the block size of 6 bytes does not fit 2 channels of 16 bits",
      "ERROR: Invalid WAV header: the block size of 6 bytes does not fit 2 channels of 16 bits" },
    { "aiff-rate-exponent-0x7fff.aif", "the sample rate of inf Hz is not valid",
      "ERROR: Invalid AIFF header: the sample rate of inf Hz is not valid" },
    { "wav-zero-channels.wav", "the header gives 0 channels", "WARNING: Failed to parse essential WAV metadata (fmt/data chunks)." },
    { "aiff-ssnd-offset-beyond-chunk.aif", "the SSND chunk's data offset (100 bytes) lies beyond its end",
      "ERROR: Unsupported SSND data offset: 100" },
    { "aiff-32514-channels-ssnd-0xfffffff0.aif",
      "Surround/multichannel audio is not supported (32514 channels); only mono and stereo files can be processed.",
      "ERROR: Failed to read SSND chunk data" },
};

/** The message analyse() throws for the file, or "" when it measures it. */
std::string analysisError (AudioAnalyzer& analyzer, const juce::File& file)
{
    try
    {
        analyzer.analyse (file);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return {};
}

} // namespace

TEST (HostileWavAiff, EveryFindingIsAnAnalysisErrorThatSaysWhatIsWrong)
{
    AudioAnalyzer analyzer;

    for (const auto& f : findings)
    {
        SCOPED_TRACE (f.name);
        const auto file = corpus ("reader").getChildFile (f.name);
        ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName();

        const std::string reason = f.analysis;
        const auto startsWith = [&reason] (const char* text) { return reason.rfind (text, 0) == 0; };
        const auto expected = startsWith ("Surround") ? reason
                            : "Failed to analyze file '" + std::string (f.name) + "': "
                                + (startsWith ("Unsupported") ? reason
                                                              : "Error reading audio data from file: "
                                                                    + file.getFullPathName().toStdString() + " (" + reason + ")");
        EXPECT_EQ (analysisError (analyzer, file), expected);
    }

    // COMM claims 0x7ffffff0 frames and SSND 0xfffffff0 bytes in front of 0.2 s of tone: the
    // 1600 frames that are there are measured, nothing more.
    const auto capped = corpus ("reader").getChildFile ("aiff-frames-0x7ffffff0-ssnd-0xfffffff0.aif");
    EXPECT_EQ (AudioReader().read (capped).buffer.getNumSamples(), 1600);
    EXPECT_NEAR (analyzer.analyse (capped).peakDb, -6.02f, 0.01f);
}

TEST (HostileWavAiff, NoFindingIsRewritten)
{
    pwtest::TempDir dir;
    pwtest::LogCapture log;

    for (const auto& f : findings)
    {
        SCOPED_TRACE (f.name);
        const auto original = corpus ("wav_aiff_rewriter").getChildFile (f.name);
        const auto file = dir.file (f.name);
        ASSERT_TRUE (original.copyFileTo (file));
        const auto before = pwtest::fileBytes (file);

        std::unique_ptr<IAudioFileProcessingStrategy> rewriter;
        if (file.hasFileExtension ("wav"))
            rewriter = std::make_unique<WavFileProcessingStrategy>();
        else
            rewriter = std::make_unique<AiffFileProcessingStrategy>();

        std::string error;
        try
        {
            rewriter->process (file, 0.5f, nullptr);
        }
        catch (const std::runtime_error& e)
        {
            error = e.what();
        }

        if (f.rewrite == nullptr)
        {
            EXPECT_EQ (error, "");
            EXPECT_NE (pwtest::fileBytes (file), before);
            EXPECT_EQ (pwtest::fileBytes (file).size(), before.size());
        }
        else
        {
            EXPECT_EQ (error, f.rewrite);
            EXPECT_TRUE (pwtest::fileBytes (file) == before) << "the file was changed";
        }
    }
}

// All these findings in one processing run with backups: every track ends with an error (or the layout
// skip), the job goes on to the end, and not one byte of the folder changes.
TEST (HostileWavAiff, ABatchOverTheFindingsChangesNothing)
{
    pwtest::TempDir temp;
    const auto home = temp.file ("home");
    const auto music = temp.file ("Music");
    const auto backups = temp.file ("Backups");
    home.createDirectory();
    music.createDirectory();
    backups.createDirectory();

    for (const auto& f : findings)
        ASSERT_TRUE (corpus ("reader").getChildFile (f.name).copyFileTo (music.getChildFile (f.name)));

    const auto capped = "aiff-frames-0x7ffffff0-ssnd-0xfffffff0.aif";
    ASSERT_TRUE (corpus ("reader").getChildFile (capped).copyFileTo (music.getChildFile (capped)));

    const auto before = pwtest::snapshotFolder (music);
    const auto run = pwtest::runPwBatch (home, { "process", "--target", "-14", "--backup", backups.getFullPathName(),
                                                 music.getFullPathName() });

    EXPECT_EQ (run.events.empty() ? juce::String() : run.events.back()["event"].toString(), "complete");
    const auto results = run.lastResults();
    EXPECT_EQ (results.size(), before.size());

    for (const auto& [name, record] : results)
    {
        SCOPED_TRACE (name);
        const auto error = record["errorDuringProcessing"].toString();
        EXPECT_TRUE (error.startsWith ("Could not analyze '" + name + "'") || error.startsWith ("Could not process '" + name + "'")
                     || (bool) record["skippedDueToUnsupportedChannelLayout"])
            << error;
        EXPECT_EQ (record["outputPath"].toString(), "");
    }

    EXPECT_TRUE (pwtest::snapshotFolder (music) == before);

    // A backup, where one was made before the rewrite was refused, is the original.
    for (const auto& [path, bytes] : pwtest::snapshotFolder (backups))
    {
        SCOPED_TRACE (path);
        const auto name = path.fromLastOccurrenceOf ("/", false, false);
        ASSERT_EQ (before.count (name), 1u);
        EXPECT_TRUE (before.at (name) == bytes);
    }
}
