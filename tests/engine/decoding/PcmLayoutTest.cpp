// The one reading of WAV and AIFF headers that the reader and both rewriters share: what it
// finds in the shapes real and damaged files come in, and what it calls a problem.

#include "engine/decoding/PcmFileSource.h"
#include "engine/decoding/PcmLayout.h"

#include "tests/support/FormatFixtures.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace sysctl;
using namespace pwtest;

namespace
{

PcmLayout layoutOf (const Bytes& bytes)
{
    std::istringstream stream (std::string (bytes.begin(), bytes.end()));
    return PcmLayout::read (stream);
}

Bytes withFormSize (Bytes bytes, uint32_t size, bool bigEndian)
{
    Bytes field;
    put (field, size, 4, bigEndian);
    std::copy (field.begin(), field.end(), bytes.begin() + 4);
    return bytes;
}

Bytes concat (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

const Bytes stereo16 = intSamples ({ 100, -100, 200, -200, 300, -300, 400, -400 }, 2, false); // 4 frames
const Bytes stereo16be = intSamples ({ 100, -100, 200, -200, 300, -300, 400, -400 }, 2, true);
const Chunk fmtStereo16 { "fmt ", fmtBody (false, 1, 2, 44100, 16) };
const Chunk commStereo16 { "COMM", commBody (2, 4, 16, 44100.0) };

/** An RF64 file: ds64 with the real sizes (or the given data size), fmt, data with the 32-bit
    size 0xFFFFFFFF, LIST. */
Bytes rf64File (uint64_t ds64DataSize = stereo16.size())
{
    Bytes ds64;
    put (ds64, 0, 8, false);                        // RIFF size: not used
    put (ds64, ds64DataSize, 8, false);             // data size
    put (ds64, 4, 8, false);                        // sample count
    put (ds64, 0, 4, false);                        // no table
    return riffFile (false, { { "ds64", ds64 }, fmtStereo16, { "data", stereo16, 0xFFFFFFFF },
                              { "LIST", { 'I', 'N', 'F', 'O' } } },
                     nullptr, "RF64");
}

} // namespace

// Where the samples are and how many whole frames the file really holds, for the shapes in
// which real files come: streaming writers' placeholder sizes, RF64, truncation, SSND offsets.
TEST (PcmLayout, FindsTheFramesTheFileReallyHolds)
{
    struct Case { const char* name; Bytes bytes; int64_t frames; int64_t dataOffset; };

    const auto plain = riffFile (false, { fmtStereo16, { "data", stereo16 } });
    const auto streamed = riffFile (false, { fmtStereo16, { "data", stereo16, 0xFFFFFFFF } });
    const auto zeroData = riffFile (false, { fmtStereo16, { "data", stereo16, 0 } });
    const auto emptyThenList = riffFile (false, { fmtStereo16, { "data", {} }, { "LIST", Bytes (8, 'x') } });
    const auto oddAndPadded = riffFile (false, { { "junk", { 1, 2, 3 } }, fmtStereo16, { "data", concat (stereo16, { 7 }) },
                                                 { "id3 ", { 'I', 'D', '3' } } });
    const auto aiff = aiffFile ({ commStereo16, { "SSND", ssndBody (stereo16be) } });

    const Case cases[] = {
        { "plain WAV", plain, 4, 44 },
        { "odd chunks with pad bytes, a partial frame", oddAndPadded, 4, 56 },
        { "data size 0xFFFFFFFF: to the end", streamed, 4, 44 },
        { "data size 0 under a RIFF size of 0", withFormSize (zeroData, 0, false), 4, 44 },
        { "data size 0 under a RIFF size of 0xFFFFFFFF", withFormSize (zeroData, 0xFFFFFFFF, false), 4, 44 },
        { "data size 0 under a RIFF size that ends before it", withFormSize (zeroData, 36, false), 4, 44 },
        { "data size 0 under a finished RIFF size", zeroData, 0, 44 },
        { "an empty data chunk before a LIST chunk", emptyThenList, 0, 44 },
        { "data cut short", Bytes (plain.begin(), plain.end() - 5), 2, 44 },
        { "RF64: the size from ds64", rf64File(), 4, 80 },
        // A ds64 size beyond the file runs to its end (the LIST chunk's 12 bytes then count as
        // three more frames), however large: the check must not overflow.
        { "RF64: ds64 size one byte more than the file", rf64File (stereo16.size() + 12 + 1), 7, 80 },
        { "RF64: ds64 size 0x7FFFFFFFFFFFFFFF", rf64File (0x7FFFFFFFFFFFFFFFull), 7, 80 },
        { "RF64: ds64 size 0x7FFFFFFFFFFFFFB0", rf64File (0x7FFFFFFFFFFFFFB0ull), 7, 80 },
        { "RF64: ds64 size 0xFFFFFFFFFFFFFFFF", rf64File (0xFFFFFFFFFFFFFFFFull), 7, 80 },
        { "RIFX", riffFile (true, { { "fmt ", fmtBody (true, 1, 2, 44100, 16) }, { "data", stereo16be } }), 4, 44 },
        { "AIFF", aiff, 4, 54 },
        { "AIFF, COMM claims fewer frames", aiffFile ({ { "COMM", commBody (2, 3, 16, 44100.0) }, { "SSND", ssndBody (stereo16be) } }), 3, 54 },
        { "AIFF, COMM claims 0x7ffffff0 frames, SSND 0xfffffff0 bytes",
          aiffFile ({ { "COMM", commBody (2, 0x7ffffff0, 16, 44100.0) }, { "SSND", ssndBody (stereo16be), 0xfffffff0 } }), 4, 54 },
        { "AIFF streamed: COMM and SSND sizes 0",
          withFormSize (aiffFile ({ { "COMM", commBody (2, 0, 16, 44100.0) }, { "SSND", ssndBody (stereo16be), 0 } }), 0, true), 4, 54 },
        { "AIFF, SSND with 4 alignment bytes", aiffFile ({ commStereo16, { "SSND", ssndBody (concat ({ 0, 0, 0, 0 }, stereo16be), 4) } }), 4, 58 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto layout = layoutOf (c.bytes);
        EXPECT_EQ (layout.getProblem(), "");
        EXPECT_EQ (layout.getNumFrames(), c.frames);
        EXPECT_EQ (layout.dataOffset, c.dataOffset);
        EXPECT_EQ (layout.numChannels, 2);
        EXPECT_EQ (layout.sampleRate, 44100.0);
    }
}

// WAVE_FORMAT_EXTENSIBLE in a RIFX file: big-endian writers store the sub-format's leading
// format code in the file's byte order (sox: as a 16-bit number; others swap every field of the
// identifier). Each is the PCM or float identifier; anything else stays unreadable.
TEST (PcmLayout, ReadsTheSubFormatOfBigEndianExtensibleFiles)
{
    struct Case { const char* name; bool bigEndian; Bytes subFormat; uint16_t bits; PcmLayout::SampleType type; };

    const Bytes tail { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
    const auto guid = [&] (Bytes head) { head.insert (head.end(), tail.begin(), tail.end()); return head; };
    using T = PcmLayout::SampleType;

    const Case cases[] = {
        { "RIFF, PCM",                              false, guid ({ 1, 0, 0, 0, 0, 0, 0x10, 0 }), 24, T::int24 },
        { "RIFX, PCM with the code as sox stores it", true, guid ({ 0, 1, 0, 0, 0, 0, 0x10, 0 }), 24, T::int24 },
        { "RIFX, float with the code as sox stores it", true, guid ({ 0, 3, 0, 0, 0, 0, 0x10, 0 }), 32, T::float32 },
        { "RIFX, PCM with every field swapped",     true, guid ({ 0, 0, 0, 1, 0, 0, 0, 0x10 }), 16, T::int16 },
        { "RIFX, PCM as a little-endian writer stores it", true, guid ({ 1, 0, 0, 0, 0, 0, 0x10, 0 }), 24, T::int24 },
        { "RIFX, an unknown sub-format",            true, guid ({ 0, 2, 0, 0, 0, 0, 0x10, 0 }), 16, T::unsupported },
        { "RIFX, code 1 with a foreign tail",       true, Bytes { 0, 1, 0, 0, 0, 0, 0x10, 0, 1, 2, 3, 4, 5, 6, 7, 8 }, 16, T::unsupported },
        { "RIFF, the code big-endian",              false, guid ({ 0, 1, 0, 0, 0, 0, 0x10, 0 }), 16, T::unsupported },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_EQ (c.subFormat.size(), 16u);
        const auto samples = intSamples (std::vector<int64_t> (8, 5), c.bits / 8, c.bigEndian);
        const auto layout = layoutOf (riffFile (c.bigEndian, { { "fmt ", fmtBody (c.bigEndian, 0xFFFE, 2, 44100, c.bits, c.subFormat.data()) },
                                                               { "data", samples } }));
        EXPECT_EQ (layout.getSampleType(), c.type);
        EXPECT_EQ (layout.getProblem().isEmpty(), c.type != T::unsupported) << layout.getProblem();
    }
}

// Damaged headers: each problem is named, and nothing the file cannot back is believed.
TEST (PcmLayout, NamesWhatMakesAHeaderUnreadable)
{
    struct Case { const char* name; Bytes bytes; juce::String problem; };

    const Bytes bextClaimingEverything { 'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'A', 'V', 'E', 'b', 'e', 'x', 't', 0xFF, 0xFF, 0xFF, 0xFF };
    const Bytes sixteenFrames = intSamples (std::vector<int64_t> (32, 5), 2, false);

    const Case cases[] = {
        { "not audio", Bytes (40, 'x'), "neither a WAV nor an AIFF file" },
        { "RIFF without WAVE", riffFile (false, { fmtStereo16 }, nullptr, nullptr, "AVI "), "neither a WAV nor an AIFF file" },
        { "a bext chunk claiming 4 GB", bextClaimingEverything, "the 'bext' chunk at byte 12 claims 4294967295 bytes, more than the file holds" },
        { "fmt cut short", [] { auto b = riffFile (false, { fmtStereo16 }); b.resize (30); return b; }(),
          "the 'fmt ' chunk at byte 12 claims 16 bytes, more than the file holds" },
        { "two data chunks", riffFile (false, { fmtStereo16, { "data", stereo16 }, { "data", stereo16 } }), "the file has more than one data chunk" },
        { "two fmt chunks", riffFile (false, { fmtStereo16, { "data", stereo16 }, fmtStereo16 }), "the file has more than one 'fmt ' chunk" },
        { "two COMM chunks", aiffFile ({ commStereo16, { "SSND", ssndBody (stereo16be) }, commStereo16 }), "the file has more than one COMM chunk" },
        { "two SSND chunks", aiffFile ({ commStereo16, { "SSND", ssndBody (stereo16be) }, { "SSND", ssndBody (stereo16be) } }),
          "the file has more than one SSND chunk" },
        { "no fmt chunk", riffFile (false, { { "data", stereo16 } }), "the file has no 'fmt ' chunk" },
        { "no fmt chunk before a streamed data chunk", riffFile (false, { { "data", stereo16, 0xFFFFFFFF } }), "the file has no 'fmt ' chunk" },
        { "no SSND chunk", aiffFile ({ commStereo16 }), "the file has no SSND chunk" },
        { "fmt of 14 bytes", riffFile (false, { { "fmt ", Bytes (14, 1) }, { "data", stereo16 } }), "the 'fmt ' chunk is too short (14 bytes)" },
        { "SSND of 4 bytes", aiffFile ({ commStereo16, { "SSND", { 0, 0, 0, 0 } } }), "the SSND chunk is too short (4 bytes)" },
        { "SSND offset past its end", aiffFile ({ commStereo16, { "SSND", ssndBody (stereo16be, 100) } }),
          "the SSND chunk's data offset (100 bytes) lies beyond its end" },
        { "0 channels", riffFile (false, { { "fmt ", fmtBody (false, 1, 0, 44100, 16) }, { "data", stereo16 } }), "the header gives 0 channels" },
        { "AIFF channels 0xFFFF", aiffFile ({ { "COMM", commBody (-1, 4, 16, 44100.0) }, { "SSND", ssndBody (stereo16be) } }),
          "the header gives -1 channels" },
        { "ADPCM", riffFile (false, { { "fmt ", fmtBody (false, 2, 1, 8000, 4) }, { "data", stereo16 } }),
          "the samples are of format code 2, neither PCM nor IEEE float" },
        { "12 bits", riffFile (false, { { "fmt ", fmtBody (false, 1, 1, 8000, 12) }, { "data", stereo16 } }),
          "the samples have 12 bits, which cannot be read" },
        { "AIFF 1 bit", aiffFile ({ { "COMM", commBody (1, 4, 1, 44100.0) }, { "SSND", ssndBody (stereo16be) } }),
          "the samples have 1 bits, which cannot be read" },
        { "AIFF-C ima4", aiffFile ({ { "COMM", commBody (1, 4, 16, 44100.0, "ima4") }, { "SSND", ssndBody (stereo16be) } }, nullptr, "AIFC"),
          "the samples are of compression type 'ima4'" },
        { "block size against 65535 channels",
          [&] { auto fmt = fmtBody (false, 1, 2, 44100, 16); fmt[2] = fmt[3] = 0xFF; return riffFile (false, { { "fmt ", fmt }, { "data", stereo16 } }); }(),
          "the block size of 4 bytes does not fit 65535 channels of 16 bits" },
        { "rate 0", riffFile (false, { { "fmt ", fmtBody (false, 1, 2, 0, 16) }, { "data", stereo16 } }), "the sample rate of 0 Hz is not valid" },
        { "rate 768001", riffFile (false, { { "fmt ", fmtBody (false, 1, 2, 768001, 16) }, { "data", sixteenFrames } }),
          "the sample rate of 768001 Hz is above 768000 Hz, the highest that is read" },
        { "negative AIFF rate",
          [] { auto comm = commBody (2, 4, 16, 44100.0); comm[8] |= 0x80; return aiffFile ({ { "COMM", comm }, { "SSND", ssndBody (stereo16be) } }); }(),
          "the sample rate of -44100 Hz is not valid" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (layoutOf (c.bytes).getProblem(), c.problem);
    }

    // 768000 Hz itself is read.
    EXPECT_EQ (layoutOf (riffFile (false, { { "fmt ", fmtBody (false, 1, 2, 768000, 16) }, { "data", stereo16 } })).getProblem(), "");
}

// The walk stays inside the form and stops after a bounded number of chunks, so that bytes
// behind the form and a file made of empty chunks cost nothing.
TEST (PcmLayout, TheWalkIsBoundedByTheFormAndTheChunkCount)
{
    // A tag appended behind the RIFF form, which happens to hold a second fmt chunk: not part of the form.
    const auto form = riffFile (false, { fmtStereo16, { "data", stereo16 } });
    Bytes appended;
    putId (appended, "fmt ");
    put (appended, 16, 4, false);
    const auto secondFmt = fmtBody (false, 1, 6, 44100, 16);
    appended.insert (appended.end(), secondFmt.begin(), secondFmt.end());

    const auto behind = layoutOf (concat (form, appended));
    EXPECT_EQ (behind.getProblem(), "");
    EXPECT_EQ (behind.formatChunkCount, 1);
    EXPECT_EQ (behind.numChannels, 2);

    // A chunk cut off after the samples (a lost tail) does not matter; before them it does.
    EXPECT_EQ (layoutOf (concat (form, { 'L', 'I', 'S', 'T', 100, 0, 0, 0, 1, 2 })).getProblem(), "");

    // 100001 empty chunks before the format: the walk gives up.
    std::vector<Chunk> chunks (PcmLayout::maxChunks + 1, Chunk { "pad ", {} });
    chunks.push_back (fmtStereo16);
    chunks.push_back ({ "data", stereo16 });
    const auto many = layoutOf (riffFile (false, chunks));
    EXPECT_TRUE (many.tooManyChunks);
    EXPECT_EQ (many.getProblem(), "the file has more than 100000 chunks");
}

// A file that loses its tail after its header was read: the source throws rather than hand out
// frames it does not have.
TEST (PcmFileSource, ThrowsWhenTheSamplesEndEarlierThanTheHeaderSaid)
{
    const auto whole = riffFile (false, { fmtStereo16, { "data", stereo16 } });
    const auto layout = layoutOf (whole);
    ASSERT_EQ (layout.getNumFrames(), 4);

    PcmFileSource source (std::make_unique<std::istringstream> (std::string (whole.begin(), whole.end() - 6)), layout);
    juce::AudioBuffer<float> block (2, 4);
    EXPECT_THROW (source.read (block.getArrayOfWritePointers(), 4), std::runtime_error);

    PcmFileSource intact (std::make_unique<std::istringstream> (std::string (whole.begin(), whole.end())), layout);
    EXPECT_EQ (intact.read (block.getArrayOfWritePointers(), 3), 3);
    EXPECT_EQ (block.getSample (1, 2), -300.0f / 32768.0f);
    EXPECT_EQ (intact.read (block.getArrayOfWritePointers(), 4), 1);
    EXPECT_EQ (intact.read (block.getArrayOfWritePointers(), 4), 0);
}
