/*
 * Tests Mp3BlockSource by encoding synthetic programmes with lame or ffmpeg, decoding them block
 * by block and checking the results three ways: against JUCE's MP3 reader, against sample counts
 * taken from a frame-header walk, and against clean copies of the same stream. Helpers in the
 * anonymous namespace build the inputs (tags, random junk, byte slices) and measure the outputs.
 * Each test that needs an encoder skips when lame or ffmpeg is missing. Damaged, hostile and
 * non-MP3 files check that open returns null, or that decoding ends or throws std::runtime_error
 * instead of crashing.
 */
#include "engine/analysis/AudioAnalyzer.h"
#include "engine/decoding/AudioReader.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/decoding/Mp3BlockSource.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/decoding/Mp3StreamParser.h"
#include "tests/support/Mp3TestFixtures.h"

#include <juce_graphics/juce_graphics.h>
#include <gtest/gtest.h>

using namespace sysctl;
using pwtest::TempDir;
namespace fx = pwtest::mp3;

namespace
{
    // Both tools are required together because the kind-of-stream table mixes lame cases with one
    // ffmpeg case; the other tests reuse the same check even where they call only lame.
    bool haveEncoders() { return pwtest::haveTool ("lame") && pwtest::haveTool ("ffmpeg"); }

    /** Every sample of the source, read `blockSize` frames at a time. */
    juce::AudioBuffer<float> decodeAll (AudioBlockSource& source, int blockSize = 4096)
    {
        // The block buffer is reused for every read, and the result grows by exactly the count
        // returned, so a short last block adds only its valid frames.
        const auto channels = source.getNumChannels();
        juce::AudioBuffer<float> all (channels, 0), block (channels, blockSize);
        int total = 0;

        for (;;)
        {
            // read writes up to blockSize frames into each channel pointer and returns how many it
            // wrote; a return of 0 is taken as the end of the stream.
            const auto count = source.read (block.getArrayOfWritePointers(), blockSize);

            if (count == 0)
                break;

            // keepExisting preserves the frames already gathered; the new tail is left uncleared
            // because copyFrom overwrites it at once, and avoidReallocating lets later growth
            // reuse spare capacity.
            all.setSize (channels, total + count, true, false, true);
            for (int ch = 0; ch < channels; ++ch)
                all.copyFrom (ch, total, block, ch, 0, count);
            total += count;
        }

        return all;
    }

    juce::AudioBuffer<float> decodeFile (const juce::File& file)
    {
        auto source = Mp3BlockSource::open (file);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function; a failed
        // open gives an empty buffer, which then fails any comparison with a non-empty reference.
        EXPECT_NE (source, nullptr) << file.getFileName();
        return source != nullptr ? decodeAll (*source) : juce::AudioBuffer<float>();
    }

    /** What JUCE's own MP3 reader makes of the file: the decoder the engine used before. */
    juce::AudioBuffer<float> decodeWithJuce (const juce::File& file)
    {
        juce::MP3AudioFormat format;
        // createReaderFor receives the released stream, and its second argument true makes it
        // delete that stream if no reader can be made.
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (file.createInputStream().release(), true));
        EXPECT_NE (reader, nullptr);

        if (reader == nullptr)
            return {};

        // The buffer is sized from the reader's own lengthInSamples, so comparisons use exactly
        // the length JUCE reports.
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        EXPECT_TRUE (reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true));
        return buffer;
    }

    // Only the overlapping channels and samples are compared, so buffers of different sizes can
    // still give 0; sameSamples adds the size checks for that reason.
    float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        float largest = 0.0f;

        for (int ch = 0; ch < std::min (a.getNumChannels(), b.getNumChannels()); ++ch)
            for (int i = 0; i < std::min (a.getNumSamples(), b.getNumSamples()); ++i)
                largest = std::max (largest, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));

        return largest;
    }

    bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        return a.getNumChannels() == b.getNumChannels() && a.getNumSamples() == b.getNumSamples()
               && largestDifference (a, b) == 0.0f;
    }

    /** Samples held by the audio frames of a file whose first frame follows its ID3v2 tag
        (if any) at once: every frame the header walk finds, less a leading Xing/Info frame. */
    int samplesInFrames (const juce::File& mp3)
    {
        const auto bytes = pwtest::readBytes (mp3);
        uint64_t start = 0;
        // The walk starts at the offset the parser reports after any ID3v2 tag, which is why the
        // first frame must follow the tag directly.
        EXPECT_TRUE (Mp3StreamParser (mp3).getAudioDataOffset (start).wasOk());
        const auto frames = fx::walkFrames (bytes, (int64_t) start);
        const auto* data = static_cast<const char*> (bytes.getData()) + start;

        if (frames.empty())
            return 0;

        // Only the first frame's bytes are searched as text, and either identifier anywhere in
        // them marks it as the Info frame.
        const std::string first (data, (size_t) frames[0].length);
        const bool infoFrame = first.find ("Xing") != std::string::npos || first.find ("Info") != std::string::npos;
        const auto header = Mp3FrameHeader::parse (reinterpret_cast<const uint8_t*> (data));
        // Every frame is assumed to hold as many samples as the first header says; for example,
        // 194 frames led by an Info frame give 193 × 1152 = 222336.
        return (int) (frames.size() - (infoFrame ? 1 : 0)) * header->samplesPerFrame;
    }

    juce::File writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
    {
        EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        return file;
    }

    // With withoutSync, each 0xFF becomes 0x7F, so the junk has no byte that can begin a frame
    // sync; the same seed always yields the same bytes.
    juce::MemoryBlock randomBytes (int size, juce::int64 seed, bool withoutSync = false)
    {
        juce::MemoryBlock block ((size_t) size);
        juce::Random random (seed);
        auto* b = static_cast<uint8_t*> (block.getData());

        for (int i = 0; i < size; ++i)
        {
            b[i] = (uint8_t) random.nextInt (256);
            if (withoutSync && b[i] == 0xFF)
                b[i] = 0x7F;
        }

        return block;
    }

    // Nothing is bounds-checked: start + length must lie within bytes.
    juce::MemoryBlock slice (const juce::MemoryBlock& bytes, size_t start, size_t length)
    {
        return juce::MemoryBlock (static_cast<const char*> (bytes.getData()) + start, length);
    }

    /** A 128-byte APEv2 tag with one item, header and footer. */
    juce::MemoryBlock makeApeTag()
    {
        // The single item is a little-endian value length (5), a flags word (0), the key with its
        // terminating NUL (6 bytes), and the value without one.
        juce::MemoryOutputStream items;
        items.writeInt (5);
        items.writeInt (0);
        items.write ("Title", 6);
        items.write ("Hello", 5);

        const auto headerOrFooter = [&] (juce::uint32 flags)
        {
            juce::MemoryOutputStream out;
            out.write ("APETAGEX", 8);
            out.writeInt (2000);
            // The size field counts the items plus one 32-byte block; header and footer carry the
            // same figure.
            out.writeInt ((int) items.getDataSize() + 32);
            out.writeInt (1);
            out.writeInt ((int) flags);
            // Eight zero bytes complete each block at 32 bytes: an 8-byte identifier, four 4-byte
            // fields, then these 8.
            out.writeRepeatedByte (0, 8);
            return out.getMemoryBlock();
        };

        // One builder makes both the header and the footer, which differ only in the flags word;
        // the tag is laid out as header, items, footer.
        juce::MemoryBlock tag (headerOrFooter (0xA0000000u));
        tag.append (items.getData(), items.getDataSize());
        const auto footer = headerOrFooter (0x80000000u);
        tag.append (footer.getData(), footer.getSize());
        return tag;
    }
}

//==============================================================================
/*  The decoder must keep the sample positions of JUCE's decoder, which the engine used
    before: every frame decoded, the encoder's delay and padding kept, the Info frame not
    decoded. MPEG-1 streams are compared with JUCE's decoder sample for sample; MPEG-2
    and 2.5 streams, which JUCE's reader misreads (it counts 1152 samples per frame), by
    their frame count and by where the programme lies in them.
*/
TEST (Mp3BlockSource, DecodesEveryFrameOfEveryKindOfStream)
{
    if (! haveEncoders())
        GTEST_SKIP();

    struct Case
    {
        const char* name;
        double rate;
        int channels;
        juce::StringArray lame;   // empty: ffmpeg at 192 kbit/s
        // mpeg1 selects the sample-for-sample comparison with JUCE; the MPEG-2 and 2.5 rates are
        // checked only by frame count and lag.
        bool mpeg1;
    };

    const Case cases[] = {
        { "cbr.mp3",         44100.0, 2, { "-b", "128" },           true },
        { "vbr.mp3",         44100.0, 2, { "-V", "2" },             true },
        { "abr.mp3",         44100.0, 2, { "--abr", "160" },        true },
        { "joint.mp3",       44100.0, 2, { "-b", "192", "-m", "j" }, true },
        { "stereo.mp3",      44100.0, 2, { "-b", "192", "-m", "s" }, true },
        { "mono.mp3",        44100.0, 1, { "-b", "96" },            true },
        { "monovbr.mp3",     44100.0, 1, { "-V", "4" },             true },
        { "48k.mp3",         48000.0, 2, { "-b", "192" },           true },
        { "32k.mp3",         32000.0, 2, { "-b", "128" },           true },
        { "noinfo.mp3",      44100.0, 2, { "-t", "-b", "128" },     true },
        { "crc.mp3",         44100.0, 2, { "-p", "-b", "128" },     true },
        { "ffmpeg.mp3",      44100.0, 2, {},                        true },
        { "mpeg2-22k.mp3",   22050.0, 2, { "-b", "64" },            false },
        { "mpeg2-24k.mp3",   24000.0, 1, { "-b", "48" },            false },
        { "mpeg2-16k.mp3",   16000.0, 2, { "-V", "5" },             false },
        { "mpeg25-11k.mp3",  11025.0, 2, { "-b", "32" },            false },
        { "mpeg25-8k.mp3",    8000.0, 1, { "-b", "16" },            false },
    };

    TempDir dir;
    AudioAnalyzer analyzer;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto programme = fx::makeProgramme (3.0, c.rate, c.channels, 0.2f);
        const auto mp3 = c.lame.isEmpty() ? fx::encodeWithFfmpeg (dir, c.name, programme, c.rate, "192k")
                                          : fx::encodeWithLame (dir, c.name, programme, c.rate, c.lame);

        auto source = Mp3BlockSource::open (mp3);
        ASSERT_NE (source, nullptr);
        EXPECT_EQ (source->getSampleRate(), c.rate);
        EXPECT_EQ (source->getNumChannels(), c.channels);
        // Output is reported as 32-bit samples for every case, whatever the bitrate or encoder.
        EXPECT_EQ (source->getBitsPerSample(), 32);

        const auto decoded = decodeAll (*source);
        // The decoded length matches the frame walk's count, so the Info frame yields no samples
        // while the encoder's delay and padding stay in the output.
        EXPECT_EQ (decoded.getNumSamples(), samplesInFrames (mp3));

        // The programme starts after the encoder's delay (576) and the decoder's (529).
        EXPECT_EQ (fx::bestLag (programme, decoded, 1500, 20000), 1105);

        if (c.mpeg1)
        {
            const auto before = decodeWithJuce (mp3);
            EXPECT_EQ (decoded.getNumSamples(), before.getNumSamples());
            // The lengths must match exactly, but the values only within 1e-5, leaving room for
            // small float differences between the two decoders.
            EXPECT_LT (largestDifference (decoded, before), 1.0e-5f);

            // And so the analyser's figures stay where they were.
            LoudnessMeter meter (c.rate, c.channels);
            // The meter measures JUCE's decode of the file, and the analyser run on the same file
            // must land within 0.01 LU of it, at the same loudest-window start, and within 0.001
            // dB of its peak.
            const auto loudnessBefore = meter.getMaxShortTermLoudness (before);
            const auto result = analyzer.analyse (mp3);
            EXPECT_NEAR (result.loudnessLufs, loudnessBefore, 0.01f);
            EXPECT_EQ (result.loudestWindowStart, meter.getLoudestWindowStart());
            EXPECT_NEAR (result.peakDb, pwtest::peakDb (before), 0.001);
        }
    }
}

TEST (Mp3BlockSource, FiveSecondsFromLameAreTheUsual193Frames)
{
    if (! haveEncoders())
        GTEST_SKIP();

    TempDir dir;
    const auto mp3 = fx::encodeWithLame (dir, "five.mp3", fx::makeProgramme (5.0, 44100.0, 2), 44100.0, { "-b", "128" });
    auto source = Mp3BlockSource::open (mp3);
    ASSERT_NE (source, nullptr);
    // 222336 is 193 × 1152: the length hint read from the stream already equals the decoded count,
    // which leaves out the Info frame.
    EXPECT_EQ (source->getLengthHint(), 222336);
    EXPECT_EQ (decodeAll (*source).getNumSamples(), 222336);
}

//==============================================================================
TEST (Mp3BlockSource, TagsAndJunkAroundTheAudioChangeNoSample)
{
    if (! haveEncoders())
        GTEST_SKIP();

    TempDir dir;
    const auto programme = fx::makeProgramme (2.0, 44100.0, 2);
    const auto plain = fx::encodeWithLame (dir, "plain.mp3", programme, 44100.0, { "-b", "128" });
    // The untagged file's decode is the reference: every variant below must reproduce it exactly,
    // in length and in every value.
    const auto reference = decodeFile (plain);
    const auto audio = pwtest::readBytes (plain);

    // A tag with a 60 KB picture, as lame writes it.
    juce::Image cover (juce::Image::RGB, 256, 256, false);
    {
        juce::Random random (7);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                cover.setPixelAt (x, y, juce::Colour ((juce::uint32) random.nextInt() | 0xff000000u));
        // The stream exists only until the end of this block, so the PNG is complete on disk
        // before lame is handed its path.
        juce::FileOutputStream out (dir.file ("cover.png"));
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (cover, out));
    }
    const auto pictured = fx::encodeWithLame (dir, "pictured.mp3", programme, 44100.0,
                                              { "-b", "128", "--add-id3v2", "--tt", "Title", "--ti",
                                                dir.file ("cover.png").getFullPathName() });
    const auto picturedBytes = pwtest::readBytes (pictured);
    // The pictured file must be more than 50000 bytes larger than the plain one, which confirms
    // the picture really went into the tag.
    ASSERT_GT (picturedBytes.getSize(), audio.getSize() + 50000);

    const auto tag = fx::makeId3v2Tag (4096);
    const auto id3v1 = fx::makeId3v1Tag ("Title");
    const auto ape = makeApeTag();

    // concatenate writes the parts back to back, in the order listed.
    struct Case { const char* name; std::vector<juce::MemoryBlock> parts; };
    const Case cases[] = {
        { "id3v2.mp3",          { tag, audio } },
        { "two-id3v2.mp3",      { tag, tag, audio } },
        { "id3v1.mp3",          { audio, id3v1 } },
        { "ape.mp3",            { audio, ape } },
        { "ape-id3v1.mp3",      { tag, audio, ape, id3v1 } },
        { "junk.mp3",           { randomBytes (700, 1, true), audio } },
        { "junk-with-ff.mp3",   { randomBytes (3000, 2), audio } },
        { "zeros-100k.mp3",     { juce::MemoryBlock (100000, true), audio } },
        { "tag-then-junk.mp3",  { tag, randomBytes (37, 3), audio, id3v1 } },
    };

    // Each case covers one layout: junk with no sync byte, junk that may contain false syncs, a
    // 100000-byte run of zeros, and tags in front of or behind the audio.
    for (const auto& c : cases)
        EXPECT_TRUE (sameSamples (decodeFile (fx::concatenate (dir.file (c.name), c.parts)), reference)) << c.name;

    // lame's own tag with the picture: the same audio frames behind it.
    const auto picturedAudio = decodeFile (pictured);
    EXPECT_TRUE (sameSamples (picturedAudio, reference));
}

TEST (Mp3BlockSource, DamagedStreamsDecodeWhatIsThere)
{
    if (! haveEncoders())
        GTEST_SKIP();

    TempDir dir;
    const auto programme = fx::makeProgramme (3.0, 44100.0, 2);
    const auto cbr = fx::encodeWithLame (dir, "cbr.mp3", programme, 44100.0, { "-b", "128" });
    const auto vbr = fx::encodeWithLame (dir, "vbr.mp3", programme, 44100.0, { "-V", "2" });
    const auto whole = decodeFile (cbr);
    const auto cbrBytes = pwtest::readBytes (cbr);
    const auto vbrBytes = pwtest::readBytes (vbr);

    // Cut off in the middle of a frame: the complete frames before the cut, as they were.
    const auto cut = writeBytes (dir.file ("cut.mp3"), slice (cbrBytes, 0, cbrBytes.getSize() - 200));
    const auto cutDecoded = decodeFile (cut);
    EXPECT_EQ (cutDecoded.getNumSamples(), samplesInFrames (cut));
    EXPECT_EQ (cutDecoded.getNumSamples(), whole.getNumSamples() - 1152);
    EXPECT_EQ (largestDifference (cutDecoded, whole), 0.0f);

    // A VBR stream whose Info frame announces more frames than are left: the length is only
    // a hint, the decode ends with the data and without an error.
    const auto shortVbr = writeBytes (dir.file ("short-vbr.mp3"), slice (vbrBytes, 0, vbrBytes.getSize() / 3));
    auto source = Mp3BlockSource::open (shortVbr);
    ASSERT_NE (source, nullptr);
    const auto shortDecoded = decodeAll (*source);
    EXPECT_EQ (source->getLengthHint(), whole.getNumSamples());
    EXPECT_EQ (shortDecoded.getNumSamples(), samplesInFrames (shortVbr));
    EXPECT_LT (shortDecoded.getNumSamples(), whole.getNumSamples() / 2);

    // 5000 zero bytes in the middle of the stream: decoding resumes after them.
    const auto middle = (size_t) fx::walkFrames (cbrBytes, 0)[60].start;
    const auto gap = fx::concatenate (dir.file ("gap.mp3"), { slice (cbrBytes, 0, middle), juce::MemoryBlock (5000, true),
                                                              slice (cbrBytes, middle, cbrBytes.getSize() - middle) });
    const auto gapDecoded = decodeFile (gap);
    // The total length is unchanged, so no frame after the gap is lost while decoding resumes.
    EXPECT_EQ (gapDecoded.getNumSamples(), whole.getNumSamples());
    juce::AudioBuffer<float> beforeGap (2, 59 * 1152), wholeBeforeGap (2, 59 * 1152);
    for (int ch = 0; ch < 2; ++ch)
    {
        beforeGap.copyFrom (ch, 0, gapDecoded, ch, 0, 59 * 1152);
        wholeBeforeGap.copyFrom (ch, 0, whole, ch, 0, 59 * 1152);
    }
    EXPECT_TRUE (sameSamples (beforeGap, wholeBeforeGap));
}

//==============================================================================
/*  What libmpg123 refuses goes to the external decoder: a file in which it finds no
    frame, and a lone frame that no second frame confirms.
*/
TEST (Mp3BlockSource, RefusesFilesWithoutAStreamOfFrames)
{
    TempDir dir;
    std::vector<juce::File> files;

    files.push_back (writeBytes (dir.file ("empty.mp3"), {}));
    files.push_back (dir.file ("missing.mp3"));
    files.push_back (writeBytes (dir.file ("zeros.mp3"), juce::MemoryBlock (5000, true)));
    // The random bytes keep their 0xFF values here, so chance syncs may appear, but no confirmed
    // stream of frames.
    files.push_back (writeBytes (dir.file ("random.mp3"), randomBytes (70000, 11)));
    files.push_back (writeBytes (dir.file ("tag-only.mp3"), fx::makeId3v2Tag (4096)));
    {
        juce::MemoryOutputStream text;
        text << juce::String::repeatedString ("not audio at all ", 200);
        files.push_back (writeBytes (dir.file ("text.mp3"), text.getMemoryBlock()));
    }

    if (haveEncoders())
    {
        const auto noInfo = fx::encodeWithLame (dir, "noinfo.mp3", fx::makeProgramme (0.5, 44100.0, 2), 44100.0,
                                                { "-t", "-b", "128" });
        const auto bytes = pwtest::readBytes (noInfo);
        const auto frames = fx::walkFrames (bytes, 0);
        ASSERT_GT (frames.size(), 3u);
        // noinfo has no Info frame, so its first frame is an audio frame; written alone, it has no
        // second frame to confirm it, and open must refuse it.
        files.push_back (writeBytes (dir.file ("one-frame.mp3"), slice (bytes, (size_t) frames[0].start, (size_t) frames[0].length)));

        // The FLAC file is encoded from the WAV this test expects at noinfo.mp3.src.wav; its .mp3
        // name checks that open goes by content, not by extension.
        const auto wav = dir.file ("noinfo.mp3.src.wav");
        files.push_back (dir.file ("flac-named-mp3.mp3"));
        ASSERT_EQ (pwtest::runTool ({ "flac", "-s", "-f", "-o", files.back().getFullPathName(), wav.getFullPathName() }).exitCode, 0);
    }

    for (const auto& file : files)
        EXPECT_EQ (Mp3BlockSource::open (file), nullptr) << file.getFileName();
}

TEST (Mp3BlockSource, AStreamThatChangesItsFormatFailsPartWay)
{
    if (! haveEncoders())
        GTEST_SKIP();

    TempDir dir;
    // a.mp3 sets the starting format; b.mp3 differs only in rate and c.mp3 only in channel count.
    const auto first = fx::encodeWithLame (dir, "a.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0, { "-b", "128" });
    const auto rate = fx::encodeWithLame (dir, "b.mp3", fx::makeProgramme (1.0, 48000.0, 2), 48000.0, { "-b", "128" });
    const auto mono = fx::encodeWithLame (dir, "c.mp3", fx::makeProgramme (1.0, 44100.0, 1), 44100.0, { "-b", "128" });

    struct Case { const char* name; juce::File second; const char* change; };
    const Case cases[] = { { "rate.mp3", rate, "to 2 channels at 48000 Hz" }, { "channels.mp3", mono, "to 1 channels at 44100 Hz" } };

    for (const auto& c : cases)
    {
        // The second file is appended whole, Info frame included; open succeeds on the first
        // stream, and the change shows up only while reading.
        const auto file = fx::concatenate (dir.file (c.name), { pwtest::readBytes (first), pwtest::readBytes (c.second) });
        auto source = Mp3BlockSource::open (file);
        ASSERT_NE (source, nullptr) << c.name;

        try
        {
            decodeAll (*source);
            // Reached only if decodeAll returns normally, which counts as a failure here.
            ADD_FAILURE() << "no error for " << c.name;
        }
        catch (const std::runtime_error& e)
        {
            // The message names the file and both formats, old then new, each as "N channels at R
            // Hz".
            EXPECT_EQ (std::string (e.what()), "Error reading audio data from file: " + file.getFullPathName().toStdString()
                                                   + " (the stream changes from 2 channels at 44100 Hz " + c.change + ")");
        }
    }
}

TEST (Mp3BlockSource, BlockSizesDoNotChangeTheSamples)
{
    if (! haveEncoders())
        GTEST_SKIP();

    TempDir dir;
    const auto mp3 = fx::encodeWithLame (dir, "t.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0, { "-V", "3" });
    const auto reference = decodeFile (mp3);
    ASSERT_GT (reference.getNumSamples(), 44100);

    // Block sizes of 1, just over half a frame, exactly one frame, one frame plus one, and far
    // more than the file, so reads split frames at different points.
    for (const int blockSize : { 1, 577, 1152, 1153, 1 << 20 })
    {
        auto source = Mp3BlockSource::open (mp3);
        ASSERT_NE (source, nullptr);
        EXPECT_TRUE (sameSamples (decodeAll (*source, blockSize), reference)) << blockSize;

        // The end stays the end.
        juce::AudioBuffer<float> more (2, 16);
        // Once the end has been reached, a further read still returns 0, rather than restarting or
        // throwing.
        EXPECT_EQ (source->read (more.getArrayOfWritePointers(), 16), 0);
    }
}

//==============================================================================
/*  Small hostile files (frame headers with garbage, a free-format frame far larger than any
    real one, Info frames claiming billions of frames, random side information in MPEG-1, 2 and
    2.5 frames, and mutants of real files on which JUCE's decoder copied from a null pointer or
    wrote past a 576-sample granule): each one ends in a result or a read error, never in a
    crash, a hang or an allocation by what a header claims.
*/
TEST (Mp3BlockSource, HostileFilesEndInAResultOrAnError)
{
    // The corpus path comes from PW_SOURCE_DIR; if the variable is unset, the ASSERT below fails
    // and prints the path it searched.
    const auto corpus = juce::File (juce::SystemStats::getEnvironmentVariable ("PW_SOURCE_DIR", {}))
                            .getChildFile ("tests/fuzz/corpus/reader");
    // Not recursive: only files named mp3-*.mp3 directly in the corpus folder.
    const auto files = corpus.findChildFiles (juce::File::findFiles, false, "mp3-*.mp3");
    ASSERT_GE (files.size(), 10) << corpus.getFullPathName();

    AudioAnalyzer analyzer;
    AudioReader reader;

    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName());
        // The timer covers both the analyser and the reader, so each file must finish both within
        // 20 seconds.
        const auto started = juce::Time::getMillisecondCounterHiRes();

        // A runtime_error is an accepted outcome; only a crash, a hang or another exception type
        // fails the test.
        try { analyzer.analyse (file); }
        catch (const std::runtime_error&) {}

        try { reader.read (file); }
        catch (const std::runtime_error&) {}

        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 20000.0);
    }

    // The Info frame claims 4294967280 frames; three are there.
    const auto claims = corpus.getChildFile ("mp3-info-frame-claims-4-billion-frames.mp3");
    auto source = Mp3BlockSource::open (claims);
    ASSERT_NE (source, nullptr);
    // The ll suffix keeps the product 4294967280 × 1152 from overflowing 32 bits; the hint is the
    // Info frame's claim, unchecked against the file's size.
    EXPECT_EQ (source->getLengthHint(), 4294967280ll * 1152);
    // The reader returns only the three frames present, so nothing is sized by the claim.
    EXPECT_EQ (reader.read (claims).buffer.getNumSamples(), 3 * 1152);

    // No stream of frames at all: refused here, and the external decoder finds none either.
    for (const auto* name : { "mp3-two-frame-headers-in-17-bytes.mp3", "mp3-302-bytes-info-frame-claims-2-billion-frames.mp3",
                              "mp3-free-format-frame-of-40-kb.mp3" })
    {
        const auto file = corpus.getChildFile (name);
        // Each of these must be refused by open, and AudioReader must then throw rather than
        // return an empty result.
        EXPECT_EQ (Mp3BlockSource::open (file), nullptr) << name;
        EXPECT_THROW (reader.read (file), std::runtime_error) << name;
    }
}
