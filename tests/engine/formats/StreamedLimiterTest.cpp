/*
  ==============================================================================

   StreamedLimiterTest.cpp
   The limiter's path through WAV, AIFF and FLAC working copies goes a block at a
   time; on short tracks made by sox and flac, of every format and depth, the file
   it writes must be byte for byte the one that limiting the whole decoded track
   at once gives, and a track it refuses must be left exactly as it was.

  ==============================================================================
*/

#include "engine/decoding/AudioReader.h"
#include "engine/decoding/FlacDecoder.h"
#include "engine/formats/FlacEncoder.h"
#include "engine/formats/FlacMetadata.h"
#include "engine/decoding/PcmLayout.h"
#include "engine/batch/ProcessorFactory.h"
#include "tests/engine/limiter/WholeTrackLimiter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace sysctl;

namespace
{

/** The limiter settings that the file processor builds for a linear gain (WAV, AIFF, FLAC). */
LimiterSettings settingsFor (float linearGain)
{
    LimiterSettings settings;
    settings.driveDb = juce::Decibels::gainToDecibels (linearGain, -100.0f) - settings.ceilingDb;
    return settings;
}

/** A WAV or AIFF file with its samples limited whole and written back over the same bytes. */
juce::MemoryBlock wholeTrackPcm (const juce::File& file, float linearGain)
{
    auto bytes = pwtest::readBytes (file);
    std::ifstream stream (file.getFullPathName().toStdString(), std::ios::binary);
    const auto layout = PcmLayout::read (stream);
    const auto encoding = layout.getCodecEncoding();

    EXPECT_TRUE (encoding.has_value() && layout.getProblem().isEmpty()) << layout.getProblem();
    if (! encoding.has_value())
        return {};

    auto* samples = static_cast<uint8_t*> (bytes.getData()) + layout.dataOffset;
    juce::AudioBuffer<float> track (layout.numChannels, (int) layout.getNumFrames());
    PcmSampleCodec::decode (samples, *encoding, layout.samplesAreBigEndian(), track);
    limitertest::limitWholeTrack (track, layout.sampleRate, settingsFor (linearGain));
    PcmSampleCodec::encode (track, *encoding, layout.samplesAreBigEndian(), samples);
    return bytes;
}

/** A FLAC file decoded whole, limited whole and encoded in one write with the file's metadata. */
juce::MemoryBlock wholeTrackFlac (const juce::File& file, float linearGain, const juce::File& scratch)
{
    auto decoder = FlacDecoder::open (file, true);
    EXPECT_NE (decoder, nullptr);
    if (decoder == nullptr)
        return {};

    auto track = AudioReader::readAll (*decoder, file);
    limitertest::limitWholeTrack (track.buffer, track.sampleRate, settingsFor (linearGain));

    const FlacEncoder::Format format { decoder->getSampleRate(), decoder->getNumChannels(), decoder->getBitsPerSample() };
    FlacEncoder encoder (scratch, format, readFlacMetadata (file).blocks, track.buffer.getNumSamples());
    EXPECT_EQ (encoder.getStatus(), FlacEncoder::Status::ready);
    EXPECT_TRUE (encoder.write (track.buffer.getArrayOfReadPointers(), track.buffer.getNumSamples()));
    EXPECT_TRUE (encoder.finish());
    return pwtest::readBytes (scratch);
}

/** Appends a chunk after everything else in a RIFF file and corrects the RIFF size. */
void appendRiffChunk (const juce::File& file, const char* id, const juce::String& text)
{
    auto bytes = pwtest::readBytes (file);
    juce::MemoryOutputStream out (bytes, true);
    out.write (id, 4);
    out.writeInt ((int) text.getNumBytesAsUTF8() + 1);
    out.write (text.toRawUTF8(), text.getNumBytesAsUTF8() + 1);
    if ((text.getNumBytesAsUTF8() + 1) % 2 != 0)
        out.writeByte (0);
    out.flush();
    bytes.setSize ((size_t) out.getPosition());
    const auto riffSize = (juce::uint32) bytes.getSize() - 8;
    bytes.copyFrom (&riffSize, 4, 4);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

struct Case
{
    friend void PrintTo (const Case& c, std::ostream* os) { *os << c.name; }

    const char* name;
    const char* fileName;
    juce::StringArray soxOutput;   // sox arguments that turn the source into the working copy (before its name)
    const char* flacOptions;       // for FLAC: how flac encodes sox's WAV ("pipe": stereo raw samples through a pipe, without a length)
    std::function<void (const juce::File&)> finish;
};

/** Makes the working copies of the cases in a folder of their own. */
class LimiterTracks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const auto* tool : { "sox", "flac", "metaflac" })
            if (! pwtest::haveTool (tool))
                GTEST_SKIP() << tool << " is missing";
    }

    /** Noise with clicks over it, 3.3 s long, so that a few dB of gain need the limiter. */
    juce::File makeTrack (const Case& c)
    {
        const auto noise = dir.file ("noise.wav");
        const auto clicks = dir.file ("clicks.wav");
        const auto mixed = dir.file ("mixed.wav");
        pwtest::makeWithSox ({ "-n", "-r", "44100", "-b", "24", "-c", "2", noise.getFullPathName(), "synth", "3.3", "pinknoise", "vol", "0.3" });
        pwtest::makeWithSox ({ "-n", "-r", "44100", "-b", "24", "-c", "2", clicks.getFullPathName(), "synth", "3.3", "square", "3", "vol", "0.5", "highpass", "3000" });
        pwtest::makeWithSox ({ "-m", noise.getFullPathName(), clicks.getFullPathName(), mixed.getFullPathName() });

        const auto working = dir.file (c.fileName);

        if (juce::String (c.flacOptions).isNotEmpty())
        {
            const auto wav = dir.file ("for-flac.wav");
            auto args = c.soxOutput;
            args.insert (0, mixed.getFullPathName());
            args.add (wav.getFullPathName());
            pwtest::makeWithSox (args);

            if (juce::String (c.flacOptions) == "pipe")
            {
                // Raw samples on a pipe: flac cannot know the length, nor go back to write it.
                const auto bits = c.soxOutput[c.soxOutput.indexOf ("-b") + 1];
                const auto result = pwtest::runTool ({ "sh", "-c", "sox -R '" + wav.getFullPathName() + "' -t raw - | flac -s --force-raw-format"
                                                       " --endian=little --sign=signed --channels=2 --bps=" + bits + " --sample-rate=44100 -c - > '"
                                                       + working.getFullPathName() + "'" });
                EXPECT_EQ (result.exitCode, 0) << result.output;
                EXPECT_EQ (pwtest::runTool ({ "metaflac", "--show-total-samples", working.getFullPathName() }).output.trim(), "0");
            }
            else
            {
                juce::StringArray flac { "flac", "-s", "-f" };
                flac.addTokens (c.flacOptions, false);
                flac.addArray ({ "-o", working.getFullPathName(), wav.getFullPathName() });
                pwtest::makeWithTool (flac);
            }
        }
        else
        {
            auto args = c.soxOutput;
            args.insert (0, mixed.getFullPathName());
            args.add (working.getFullPathName());
            pwtest::makeWithSox (args);
        }

        if (c.finish)
            c.finish (working);

        for (const auto& f : { noise, clicks, mixed, dir.file ("for-flac.wav") })
            f.deleteFile();

        return working;
    }

    /** The files in the folder besides the working copy. */
    juce::StringArray othersBeside (const juce::File& working) const
    {
        juce::StringArray names;
        for (const auto& f : dir.path().findChildFiles (juce::File::findFiles, false))
            if (f != working)
                names.add (f.getFileName());
        return names;
    }

    pwtest::TempDir dir;
};

class StreamedLimiter : public LimiterTracks,
                        public ::testing::WithParamInterface<Case> {};

// The peaks lie near -7 dBFS: 10 dB of gain takes them some 3 dB over the ceiling.
TEST_P (StreamedLimiter, WritesExactlyWhatLimitingTheWholeTrackWrites)
{
    const auto& c = GetParam();
    const auto working = makeTrack (c);
    const auto extension = working.getFileExtension().toLowerCase().toStdString();
    const auto gain = juce::Decibels::decibelsToGain (10.0f);
    const auto isFlac = working.hasFileExtension ("flac");

    const auto expected = isFlac ? wholeTrackFlac (working, gain, dir.file ("reference.bin")) : wholeTrackPcm (working, gain);
    dir.file ("reference.bin").deleteFile();
    ASSERT_GT (expected.getSize(), 0u);

    const auto result = ProcessorFactory().create (extension)->process (working, working, gain, true);

    EXPECT_GT (result.limiterGainReductionDb, 1.0f);   // the limiter had work to do
    EXPECT_TRUE (pwtest::readBytes (working) == expected) << "the streamed file differs from the whole-track one";
    EXPECT_TRUE (othersBeside (working).isEmpty()) << othersBeside (working).joinIntoString (", ");
}

// 20 dB would need far more than 6 dB of reduction: refused part-way, the working copy as it was.
TEST_P (StreamedLimiter, RefusalLeavesTheWorkingCopyAsItWas)
{
    const auto& c = GetParam();
    const auto working = makeTrack (c);
    const auto before = pwtest::readBytes (working);

    EXPECT_THROW (ProcessorFactory().create (working.getFileExtension().toLowerCase().toStdString())
                      ->process (working, working, juce::Decibels::decibelsToGain (20.0f), true),
                  ExcessiveGainReductionException);

    EXPECT_TRUE (pwtest::readBytes (working) == before);
    EXPECT_TRUE (othersBeside (working).isEmpty()) << othersBeside (working).joinIntoString (", ");
}

INSTANTIATE_TEST_SUITE_P (Formats, StreamedLimiter, ::testing::Values (
    Case { "Wav16", "2_w16.wav", { "-b", "16" }, "", {} },
    Case { "Wav24", "2_w24.wav", { "-b", "24" }, "", {} },
    Case { "Wav32Int", "2_w32.wav", { "-b", "32", "-e", "signed-integer" }, "", {} },
    Case { "Wav32Float", "2_wf.wav", { "-b", "32", "-e", "floating-point" }, "", {} },
    Case { "Wav16Mono48k", "2_wm.wav", { "-b", "16", "-c", "1", "-r", "48000" }, "", {} },
    Case { "Rifx24", "2_rifx.wav", { "-b", "24", "-B" }, "", {} },
    Case { "Wav24WithAChunkAfterTheData", "2_list.wav", { "-b", "24" }, "",
           [] (const juce::File& f) { appendRiffChunk (f, "note", "kept after the samples"); } },
    Case { "Aiff16", "2_a16.aiff", { "-b", "16" }, "", {} },
    Case { "Aiff24", "2_a24.aif", { "-b", "24" }, "", {} },
    Case { "Aiff32", "2_a32.aiff", { "-b", "32" }, "", {} },
    Case { "AiffC24", "2_ac.aiff", { "-t", "aifc", "-b", "24" }, "", {} },
    Case { "Flac16", "2_f16.flac", { "-b", "16" }, "--no-seektable", {} },
    Case { "Flac24", "2_f24.flac", { "-b", "24" }, "-8", {} },
    Case { "Flac24Mono96k", "2_fm.flac", { "-b", "24", "-c", "1", "-r", "96000" }, "-5", {} },
    Case { "Flac16WithoutLength", "2_fp.flac", { "-b", "16" }, "pipe", {} },
    Case { "Flac24WithoutLength", "2_fp24.flac", { "-b", "24" }, "pipe", {} },
    Case { "Flac24WithTags", "2_ft.flac", { "-b", "24" }, "-T ARTIST=Someone -T REPLAYGAIN_TRACK_GAIN=-3.1", {} }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct OrderCase
{
    friend void PrintTo (const OrderCase& c, std::ostream* os) { *os << c.name; }

    const char* name;
    Case track;
    float gainDb;
    const char* errorStart;   // nullptr: the limiter's refusal
};

class LimiterFailureOrder : public LimiterTracks,
                            public ::testing::WithParamInterface<OrderCase> {};

// Of several problems, the one that the whole track showed first still comes first: a stream
// damaged near its end fails for its damage although the limiter refuses it early on, and the
// limiter's refusal comes before a writer that cannot take the track's depth.
TEST_P (LimiterFailureOrder, FailsAsTheWholeTrackDid)
{
    const auto& c = GetParam();
    const auto working = makeTrack (c.track);
    const auto before = pwtest::readBytes (working);
    auto processor = ProcessorFactory().create (working.getFileExtension().toLowerCase().toStdString());

    try
    {
        processor->process (working, working, juce::Decibels::decibelsToGain (c.gainDb), true);
        ADD_FAILURE() << "no exception";
    }
    catch (const ExcessiveGainReductionException& e)
    {
        EXPECT_EQ (c.errorStart, nullptr) << "refused (" << e.what() << ") instead of failing";
    }
    catch (const std::runtime_error& e)
    {
        ASSERT_NE (c.errorStart, nullptr) << "failed (" << e.what() << ") instead of being refused";
        EXPECT_TRUE (juce::String (e.what()).startsWith (c.errorStart)) << e.what();
    }

    EXPECT_TRUE (pwtest::readBytes (working) == before);
    EXPECT_TRUE (othersBeside (working).isEmpty()) << othersBeside (working).joinIntoString (", ");
}

void damageNearTheEnd (const juce::File& file)
{
    auto bytes = pwtest::readBytes (file);
    for (auto i = bytes.getSize() - 2000; i < bytes.getSize() - 1700; ++i)
        bytes[i] = (char) (bytes[i] ^ 0x5a);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

INSTANTIATE_TEST_SUITE_P (Formats, LimiterFailureOrder, ::testing::Values (
    OrderCase { "DamagedFlacThatTheLimiterRefuses", { "", "3_d.flac", { "-b", "16" }, "--no-seektable", damageNearTheEnd }, 20.0f,
                "FLAC stream is damaged (" },
    OrderCase { "DamagedFlacWithoutLengthThatTheLimiterRefuses", { "", "3_dp.flac", { "-b", "16" }, "pipe", damageNearTheEnd }, 20.0f,
                "FLAC stream is damaged (" },
    OrderCase { "EightBitFlacThatTheLimiterRefuses", { "", "3_e.flac", { "-b", "8" }, "-5", {} }, 20.0f, nullptr },
    OrderCase { "EightBitFlacThatTheLimiterTakes", { "", "3_e.flac", { "-b", "8" }, "-5", {} }, 10.0f,
                "Failed to create FLAC writer for: " }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
