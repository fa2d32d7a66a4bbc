/*
  ==============================================================================

   FlacDecoderTest.cpp
   The FLAC decoder behind the reader and the rewriter: unusual but valid
   streams decode exactly (every depth, odd rates, variable block sizes, no
   length, ID3v2 tags in front, also with a footer), real files decode as
   JUCE's reader decodes them, and every kind of damage is an error, never
   audio.

  ==============================================================================
*/

#include "engine/analysis/AudioAnalyzer.h"
#include "engine/decoding/AudioReader.h"
#include "engine/decoding/FlacDecoder.h"
#include "tests/engine/formats/FlacTestFixtures.h"

#include <gtest/gtest.h>

using namespace pwtest;
using namespace pwtest::flac;

namespace
{

/** Writes bytes to a file; the test fails when it cannot. */
juce::File writeFile (const juce::File& file, const juce::MemoryBlock& bytes)
{
    EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    return file;
}

//==============================================================================
struct StreamCase
{
    friend void PrintTo (const StreamCase& c, std::ostream* os) { *os << c.name; }

    const char* name;
    int bits;
    int channels;
    int sampleRate;
    std::vector<int> blockSizes;
    bool variableBlocks;
    bool withTotalSamples;
    bool id3v2InFront;
};

class FlacHandMadeStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P (FlacHandMadeStreams, DecodeToEveryIntegerSampleOverTwoToTheBitsMinusOne)
{
    const auto& param = GetParam();
    TempDir dir;

    HandMadeStream stream;
    stream.bits = param.bits;
    stream.sampleRate = param.sampleRate;
    stream.blockSizes = param.blockSizes;
    stream.variableBlocks = param.variableBlocks;
    stream.withTotalSamples = param.withTotalSamples;
    // 10007 divides by none of the block sizes listed, so in every case the sample count ends
    // part-way through a block.
    for (int ch = 0; ch < param.channels; ++ch)
        stream.channels.push_back (fullRangeSamples (10007, param.bits, 0.01 * (ch + 1), ch));

    const auto file = writeFile (dir.file ("hand made.flac"), handMadeFlac (stream));
    if (param.id3v2InFront)
        prependId3v2 (file, "in front of the stream", {});

    // When the reference `flac` tool is installed it must accept the fixture first, so that a
    // failure further down points at the decoder and not at a bad hand-made file.
    if (haveTool ("flac"))
    {
        const auto test = testStream (file);
        ASSERT_EQ (test.exitCode, 0) << "the fixture itself is broken: " << test.output;
    }

    sysctl::AudioReader reader;
    const auto data = reader.read (file);

    ASSERT_EQ (data.buffer.getNumChannels(), param.channels);
    ASSERT_EQ (data.buffer.getNumSamples(), 10007);
    EXPECT_EQ (data.sampleRate, (double) param.sampleRate);
    EXPECT_EQ (data.bitsPerSample, param.bits);

    // The expected float is the integer scaled by 2^-(bits-1): at 16 bits the scale is 1/32768, so
    // a sample of 16384 must read back as exactly 0.5, and the comparison below allows no
    // tolerance at all.
    const auto scale = std::ldexp (1.0, -(param.bits - 1));
    for (int ch = 0; ch < param.channels; ++ch)
        for (int i = 0; i < 10007; ++i)
            ASSERT_EQ (data.buffer.getSample (ch, i), (float) ((double) stream.channels[(size_t) ch][(size_t) i] * scale))
                << "channel " << ch << ", sample " << i;
}

// The cases cover 4 to 32 bits, one and two channels, rates that no common table holds such as
// 44101, fixed and variable block sizes, a stream without a total length, and one with an ID3v2
// tag in front.
INSTANTIATE_TEST_SUITE_P (Layouts, FlacHandMadeStreams, ::testing::Values (
    StreamCase { "Mono4Bit8k",                   4, 1,   8000, { 4096 },                  false, true,  false },
    StreamCase { "Stereo8Bit11k",                8, 2,  11025, { 1152 },                  false, true,  false },
    StreamCase { "Mono12BitVariableBlocks",     12, 1,  22050, { 1000, 4096, 37, 2500 },  true,  true,  false },
    StreamCase { "Stereo16BitOddRate",          16, 2,  44101, { 4096 },                  false, true,  false },
    StreamCase { "Stereo20BitVariableNoLength", 20, 2,  96000, { 576, 1152, 4608 },       true,  false, false },
    StreamCase { "Mono24Bit192k",               24, 1, 192000, { 4096 },                  false, true,  false },
    StreamCase { "Stereo32Bit",                 32, 2,  48000, { 4096 },                  false, true,  false },
    StreamCase { "Stereo16BitBehindId3v2",      16, 2,  44100, { 4096 },                  false, true,  true }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (FlacRealFiles, DecodeExactlyAsJucesReaderDecodesThem)
{
    // The files are made with sox and flac, and JUCE's reader is the reference, so without these
    // tools there is nothing to compare against.
    if (! haveFlacTools() || ! haveTool ("sox") || ! haveTool ("ffmpeg"))
        GTEST_SKIP() << "flac, sox and ffmpeg are needed";

    TempDir dir;
    const auto noise = dir.file ("noise.wav");

    struct Case { const char* name; int bits; int channels; };
    for (const auto& c : { Case { "8bit.flac", 8, 1 }, Case { "16bit.flac", 16, 2 },
                           Case { "24bit.flac", 24, 2 }, Case { "32bit.flac", 32, 1 } })
    {
        SCOPED_TRACE (c.name);
        // With -R sox output repeats from run to run; 1.5 s at 44100 Hz gives 66150 frames, which
        // clears the 60000-frame floor checked below.
        ASSERT_EQ (runTool ({ "sox", "-R", "-n", "-r", "44100", "-c", juce::String (c.channels), "-b", juce::String (c.bits),
                              noise.getFullPathName(), "synth", "1.5", "pinknoise", "vol", "0.7" }).exitCode, 0);
        ASSERT_EQ (runTool ({ "flac", "-s", "-f", "-o", dir.file (c.name).getFullPathName(), noise.getFullPathName() }).exitCode, 0);
    }

    // In the damage cases the same pipe-made stream carries a zero total length and an all-zero
    // signature, so it can only be checked frame by frame.
    makePipeFlac (dir.file ("pipe.flac"), makeSine (440.0, -3.0, 1.5, 44100.0, 2));

    sysctl::AudioReader reader;
    for (const auto* name : { "8bit.flac", "16bit.flac", "24bit.flac", "32bit.flac", "pipe.flac" })
    {
        SCOPED_TRACE (name);
        const auto ours = reader.read (dir.file (name)).buffer;
        const auto juces = readAudio (dir.file (name));
        ASSERT_EQ (ours.getNumChannels(), juces.getNumChannels());
        ASSERT_EQ (ours.getNumSamples(), juces.getNumSamples());
        ASSERT_GT (ours.getNumSamples(), 60000);

        for (int ch = 0; ch < ours.getNumChannels(); ++ch)
            ASSERT_EQ (std::memcmp (ours.getReadPointer (ch), juces.getReadPointer (ch),
                                    sizeof (float) * (size_t) ours.getNumSamples()), 0) << "channel " << ch;
    }
}

//==============================================================================
/** A mono 16-bit hand-made stream of 20000 samples in frames of 4096. */
HandMadeStream monoStream()
{
    HandMadeStream stream;
    stream.channels = { fullRangeSamples (20000, 16, 0.02, 1) };
    stream.blockSizes = { 4096 };
    return stream;
}

struct DamageCase
{
    friend void PrintTo (const DamageCase& c, std::ostream* os) { *os << c.name; }

    const char* name;
    // Writes the damaged file at the path it is given; its own ASSERTs check that the damage
    // really took.
    std::function<void (const juce::File&)> make;
    // Passed as the second argument of FlacDecoder::open, which turns on the signature check.
    bool checkSignature;
    const char* detail;   // what the error names; nullptr when the file does not even open
};

class FlacDamage : public ::testing::TestWithParam<DamageCase>
{
protected:
    void SetUp() override
    {
        if (! haveFlacTools() || ! haveTool ("ffmpeg"))
            GTEST_SKIP() << "flac, metaflac and ffmpeg are needed";
    }

    TempDir dir;
};

TEST_P (FlacDamage, IsAnErrorNeverAudio)
{
    const auto& param = GetParam();
    const auto file = dir.file ("5_Damaged.flac");
    param.make (file);

    // The decoder must either refuse to open the file, when `detail` is nullptr, or open it and
    // then throw while reading; it may never read to the end in silence.
    auto decoder = sysctl::FlacDecoder::open (file, param.checkSignature);

    if (param.detail == nullptr)
    {
        EXPECT_EQ (decoder, nullptr);
    }
    else
    {
        ASSERT_NE (decoder, nullptr);
        juce::AudioBuffer<float> block (decoder->getNumChannels(), 1000);

        try
        {
            // Reads in blocks of 1000 frames until read returns 0, which is only allowed to happen
            // after an exception.
            while (decoder->read (block.getArrayOfWritePointers(), 1000) > 0) {}
            FAIL() << "read to the end without an error";
        }
        catch (const std::runtime_error& e)
        {
            const juce::String message (e.what());
            // Errors have the form "FLAC stream is damaged (<detail>): <full path>"; an empty
            // `detail`, as in the pipe cases, accepts any wording inside the brackets.
            EXPECT_TRUE (message.startsWith ("FLAC stream is damaged (")) << message;
            EXPECT_TRUE (message.contains (param.detail)) << message;
            EXPECT_TRUE (message.endsWith ("): " + file.getFullPathName())) << message;
        }
    }

    // The measurement fails on it with the read error; a stream whose frames are intact
    // but whose signature is wrong is the rewriter's to refuse.
    if (param.checkSignature)
        return;

    LogCapture log;
    sysctl::AudioAnalyzer analyzer;
    try
    {
        analyzer.analyse (file);
        FAIL() << "measured a damaged stream";
    }
    catch (const std::runtime_error& e)
    {
        // The analyser message names the file by its name alone and then gives the full path at
        // the end, and it is the same whether the decoder failed to open or failed part-way.
        EXPECT_EQ (std::string (e.what()), "Failed to analyze file '5_Damaged.flac': Error reading audio data from file: "
                                               + file.getFullPathName().toStdString());
    }

    // A stream that opened and failed part-way goes the way of any decoder that fails.
    EXPECT_EQ (log.contains ("fallback audio reader invoked " + file.getFullPathName()), param.detail != nullptr);
}

INSTANTIATE_TEST_SUITE_P (Streams, FlacDamage, ::testing::Values (
    DamageCase { "PipeStreamWithOverwrittenAudio", [] (const juce::File& f)
                 {
                     makePipeFlac (f, makeSine (440.0, -6.0, 3.0, 44100.0, 2));
                     // listBlocks is read twice here because each ASSERT checks a different field
                     // of the first metadata block.
                     ASSERT_EQ (listBlocks (f)[0]["total samples"], "0");
                     ASSERT_EQ (listBlocks (f)[0]["MD5 signature"], "00000000000000000000000000000000");
                     damageBytes (f, 0.5, 300);
                     // The reference tool must reject the file as well, which shows that the
                     // change really damaged frames that carry no length or signature.
                     ASSERT_NE (testStream (f).exitCode, 0);
                 }, false, "" },
    DamageCase { "PipeStreamCutInAFrame", [] (const juce::File& f)
                 {
                     makePipeFlac (f, makeSine (440.0, -6.0, 3.0, 44100.0, 2));
                     // Keeps three quarters of the file's bytes, so the stream ends in the middle
                     // of a frame rather than on a frame boundary.
                     ASSERT_TRUE (f.replaceWithData (readBytes (f).getData(), (size_t) (f.getSize() * 3 / 4)));
                 }, false, "" },
    DamageCase { "StreamEndingBeforeItsLength", [] (const juce::File& f)
                 {
                     auto stream = monoStream();
                     // The stream holds 20000 frames but claims far more, so the decoder has to
                     // notice the shortfall when the data runs out, not when it opens the file.
                     stream.claimedTotal = 1770000000;
                     writeFile (f, handMadeFlac (stream));
                 }, false, "it ends after 20000 sample frames, its header announces 1770000000" },
    DamageCase { "FrameWithTwoChannelsInAMonoStream", [] (const juce::File& f)
                 {
                     auto stream = monoStream();
                     // The stream header says mono while the frames say two channels, which must
                     // be caught as a mismatch and never decoded as a second channel.
                     stream.frameChannelsOverride = 2;
                     writeFile (f, handMadeFlac (stream));
                 }, false, "channels, depth or rate differ" },
    DamageCase { "SignatureOfOtherAudio", [] (const juce::File& f)
                 {
                     auto stream = monoStream();
                     // Only the signature is wrong, so this is the single case that needs
                     // checkSignature set to true to fail.
                     stream.md5 = pictureBytes (3, 16);
                     writeFile (f, handMadeFlac (stream));
                 }, true, "the decoded audio does not match its header's signature" },
    DamageCase { "SecondStreamInfoClaimingBillionsOfSamples", [] (const juce::File& f)
                 {
                     writeFile (f, handMadeFlac (monoStream()));
                     // 407122 Hz, mono, 16 bits, 1770000000 samples
                     BitWriter info;
                     // Each put writes the value in the given number of bits, laid out as
                     // STREAMINFO fields: block sizes 16+16, frame sizes 24+24, rate 20, channels
                     // minus one 3, bits minus one 5, total 36 and the signature 64+64, 272 bits
                     // or 34 bytes in all.
                     info.put (4096, 16); info.put (4096, 16); info.put (0, 24); info.put (0, 24);
                     info.put (407122, 20); info.put (0, 3); info.put (15, 5); info.put (1770000000, 36);
                     info.put (0, 64); info.put (0, 64);
                     // Inserted at index 0, the new block comes before the stream's own metadata,
                     // and a file laid out this way must not open.
                     insertBlock (f, 0, juce::MemoryBlock (info.bytes.data(), info.bytes.size()));
                 }, false, nullptr },
    DamageCase { "TextWithAFlacName", [] (const juce::File& f)
                 {
                     // The repeated text is 17 bytes × 200 = 3400 bytes with no FLAC marker
                     // anywhere, so open must return nullptr and not try to decode.
                     ASSERT_TRUE (f.replaceWithText (juce::String::repeatedString ("not audio at all ", 200)));
                 }, false, nullptr }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (FlacTrailingData, BehindAStreamOfKnownLengthIsPassedOverAndOtherwiseIsDamage)
{
    // An ID3v1 tag appended by a tagger: `flac -t` reports lost sync on it either way.
    TempDir dir;
    juce::MemoryBlock id3v1 ("TAG", 3);
    // "TAG" plus 125 padded bytes makes the 128-byte ID3v1 block that taggers append at the end of
    // a file.
    id3v1.append (juce::String ("Title").paddedRight (' ', 125).toRawUTF8(), 125);

    for (const auto withLength : { true, false })
    {
        SCOPED_TRACE (withLength);
        auto stream = monoStream();
        stream.withTotalSamples = withLength;
        auto bytes = handMadeFlac (stream);
        bytes.append (id3v1.getData(), id3v1.getSize());
        const auto file = writeFile (dir.file ("id3v1.flac"), bytes);

        // Both passes check the signature; with a known length, reading stops at frame 20000 and
        // never reaches the tag.
        auto decoder = sysctl::FlacDecoder::open (file, true);
        ASSERT_NE (decoder, nullptr);
        juce::AudioBuffer<float> block (1, 8192);
        int total = 0;

        try
        {
            for (int n; (n = decoder->read (block.getArrayOfWritePointers(), 8192)) > 0;)
                total += n;
            EXPECT_TRUE (withLength);
            EXPECT_EQ (total, 20000);
        }
        catch (const std::runtime_error& e)
        {
            // Without a length the decoder cannot tell the tag from the data, so the bytes after
            // the last frame count as lost sync at frame 20000.
            EXPECT_FALSE (withLength);
            EXPECT_TRUE (juce::String (e.what()).startsWith ("FLAC stream is damaged (lost sync at sample frame 20000)")) << e.what();
        }
    }
}

TEST (FlacBehindId3v2Tags, OpenAsTheStreamAloneWhateverTagsATaggerPutInFront)
{
    // Where libFLAC finds no stream by itself (a footer, a second tag), the decoder finds it:
    // the reader, the analyser and the rewriter then see the stream as if it stood alone.
    TempDir dir;
    const auto plain = writeFile (dir.file ("plain.flac"), handMadeFlac (monoStream()));
    // The untagged file's audio and levels are the reference that every tagged copy must match
    // exactly.
    const auto plainAudio = sysctl::AudioReader().read (plain).buffer;
    const auto plainLevels = sysctl::AudioAnalyzer().analyse (plain);

    struct Case { const char* name; std::function<void (const juce::File&)> tag; bool libflacAloneFindsIt; };
    const Case cases[] = {
        { "an ID3v2.3 tag with padding", [] (const juce::File& f) { prependId3v2 (f, "Title", {}); }, true },
        { "an ID3v2.4 tag with a footer", [] (const juce::File& f) { prependId3v24WithFooter (f, "Title"); }, false },
        { "an ID3v2.4 tag with a footer, then an ID3v2.3 tag", [] (const juce::File& f)
          {
              prependId3v2 (f, "Second", {});
              prependId3v24WithFooter (f, "First");
          }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = dir.file ("tagged.flac");
        // Each case starts again from a fresh copy of the plain file, so tags from one case never
        // pile onto the next.
        ASSERT_TRUE (plain.copyFileTo (file));
        c.tag (file);

        if (haveTool ("flac"))
        {
            // Records which layouts the reference tool handles by itself; the decoder must open
            // all three either way.
            EXPECT_EQ (testStream (file).exitCode == 0, c.libflacAloneFindsIt) << testStream (file).output;
        }

        auto decoder = sysctl::FlacDecoder::open (file, true);
        ASSERT_NE (decoder, nullptr);
        EXPECT_EQ (decoder->getDeclaredLength(), 20000);

        const auto audio = sysctl::AudioReader().read (file).buffer;
        ASSERT_EQ (audio.getNumSamples(), plainAudio.getNumSamples());
        // Equal bytes here, and exactly equal loudness and peak below, show that no tag byte was
        // decoded as audio.
        EXPECT_EQ (std::memcmp (audio.getReadPointer (0), plainAudio.getReadPointer (0), sizeof (float) * (size_t) audio.getNumSamples()), 0);

        const auto levels = sysctl::AudioAnalyzer().analyse (file);
        EXPECT_EQ (levels.loudnessLufs, plainLevels.loudnessLufs);
        EXPECT_EQ (levels.peakDb, plainLevels.peakDb);
    }

    // A tag that hides the stream: one claiming more than the file holds, or other bytes
    // between the tag and the stream. Neither opens.
    const auto withPrefix = [&] (const char* name, juce::MemoryBlock prefix)
    {
        // The prefix comes first and the untouched plain stream follows it, so the only difference
        // from the plain file is the bytes in front.
        prefix.append (readBytes (plain).getData(), readBytes (plain).getSize());
        return writeFile (dir.file (name), prefix);
    };

    EXPECT_EQ (sysctl::FlacDecoder::open (withPrefix ("long tag.flac", juce::MemoryBlock ("ID3\4\0\0\x7f\x7f\x7f\x7f", 10))), nullptr);
    EXPECT_EQ (sysctl::FlacDecoder::open (withPrefix ("gap.flac", juce::MemoryBlock ("ID3\4\0\0\0\0\0\0xx", 12))), nullptr);
}

TEST (FlacSignature, IsCheckedOnlyWhenAskedForAndOnlyWhenTheStreamHasOne)
{
    TempDir dir;
    auto stream = monoStream();
    stream.md5 = pictureBytes (3, 16);
    const auto wrong = writeFile (dir.file ("wrong.flac"), handMadeFlac (stream));

    auto decoder = sysctl::FlacDecoder::open (wrong);
    ASSERT_NE (decoder, nullptr);
    juce::AudioBuffer<float> block (1, 8192);
    int total = 0;
    for (int n; (n = decoder->read (block.getArrayOfWritePointers(), 8192)) > 0;)
        total += n;
    EXPECT_EQ (total, 20000);

    // No signature: nothing to check, also when asked.
    stream.md5.reset();
    decoder = sysctl::FlacDecoder::open (writeFile (dir.file ("none.flac"), handMadeFlac (stream)), true);
    ASSERT_NE (decoder, nullptr);
    total = 0;
    for (int n; (n = decoder->read (block.getArrayOfWritePointers(), 8192)) > 0;)
        total += n;
    EXPECT_EQ (total, 20000);
}

} // namespace
