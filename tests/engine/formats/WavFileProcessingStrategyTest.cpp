/*
 * Tests that WavFileProcessingStrategy applies a gain to the samples of a WAV file in place.
 * Table-driven cases build RIFF or RIFX files with the fixture helpers and run process on them in
 * a temporary folder. The result is compared byte by byte: outside the whole frames of the data
 * chunk nothing may change, and inside it each sample must equal the value the read and write
 * rules give. Further tests cover chunk order, multichannel files written by JUCE, files the
 * strategy must refuse, and a path it cannot open.
 */
#include "engine/formats/WavFileProcessingStrategy.h"

#include "tests/support/FormatFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;
using namespace pwtest;

namespace
{

// The sample encoding of a case. sampleSize turns it into a byte width, and it decides which rows
// of valueTable pair with which layout.
enum class Kind { int16, int24, int32, float32 };

/** How the samples are declared in the fmt chunk. */
struct Layout
{
    const char* name;
    Kind kind;
    // The WAVE format code written to the fmt chunk: 1 is PCM, 3 is IEEE float, and 0xFFFE is
    // WAVE_FORMAT_EXTENSIBLE, whose encoding comes from subFormat.
    uint16_t formatCode;
    uint16_t bits;
    // Null for the layouts that are not extensible.
    const uint8_t* subFormat = nullptr;
    // Zero unless the valid bits differ from the container width, as in extensible24in32.
    uint16_t validBits = 0;
};

/** Input samples, gain and the samples the file must hold afterwards. */
struct Values
{
    Kind kind;
    float gain;
    // These hold the integer cases and stay empty in float32 rows, which use floatInput and
    // floatExpected instead.
    std::vector<int64_t> input, expected;
    std::vector<float> floatInput = {}, floatExpected = {};
};

// Bytes per sample: 2 for int16, 3 for int24, and 4 for both int32 and float32, so a 24-in-32
// layout is walked as 4-byte samples.
int sampleSize (Kind kind) { return kind == Kind::int16 ? 2 : kind == Kind::int24 ? 3 : 4; }

// Expected values follow the read rule (value * 2^-(bits-1)) and the write rule (clamp to
// [-1, 1], times 2^(bits-1) - 1, truncated), including the one-step loss at full scale.
const std::vector<Values> valueTable {
    { Kind::int16, 1.0f, { 32767, 16384, 1, -1, -16384, -32768, 0, 1000 }, { 32766, 16383, 0, 0, -16383, -32767, 0, 999 } },
    { Kind::int16, 0.5f, { 32767, -32768, 3, 20001, -7, 0 },               { 16383, -16383, 1, 10000, -3, 0 } },
    { Kind::int16, 4.0f, { 10000, -20000, 32767, 0 },                      { 32767, -32767, 32767, 0 } },
    { Kind::int24, 1.0f, { 8388607, 1, -1, -8388608, 4194304, -1234567 },  { 8388606, 0, 0, -8388607, 4194303, -1234566 } },
    { Kind::int24, 0.3f, { 8388607, -8388608, 5000001, -3 },               { 2516582, -2516582, 1500000, 0 } },
    { Kind::int32, 1.0f, { 2147483647, -2147483648LL, 1, -1, 123456789, 0 }, { 2147483647, -2147483647, 0, 0, 123456791, 0 } },
    { Kind::int32, 2.0f, { 1 << 30, -(1 << 30), 2147483647, 1000000007 },  { 2147483647, -2147483647, 2147483647, 1999999999 } },
    { Kind::int32, 0.25f, { 2000000000, -2000000000, 77777777, 0 },        { 499999999, -499999999, 19444443, 0 } },
    // float is neither clamped nor quantised
    { Kind::float32, 2.0f, {}, {}, { 0.75f, -0.6f, 0.1f, 1.5f }, { 1.5f, -1.2f, 0.2f, 3.0f } },
    { Kind::float32, 0.5f, {}, {}, { 1.0f, -1.0f, 0.0f, 3.0e-8f }, { 0.5f, -0.5f, 0.0f, 1.5e-8f } },
};

// Every integer width and float appear both as plain and as extensible headers, except pcm32,
// which has only the plain form.
const std::vector<Layout> layouts {
    { "pcm16",            Kind::int16,   1,      16 },
    { "pcm24",            Kind::int24,   1,      24 },
    { "pcm32",            Kind::int32,   1,      32 },
    { "float32",          Kind::float32, 3,      32 },
    { "extensiblePcm16",  Kind::int16,   0xFFFE, 16, subFormatPcm },
    { "extensiblePcm24",  Kind::int24,   0xFFFE, 24, subFormatPcm },
    { "extensibleFloat",  Kind::float32, 0xFFFE, 32, subFormatFloat },
    // 24 valid bits in 32-bit containers: walked at the container width
    { "extensible24in32", Kind::int32,   0xFFFE, 32, subFormatPcm, 24 },
};

// Float rows are encoded from floatInput and integer rows from input, in the requested byte order.
Bytes samplesFor (const Values& v, bool bigEndian)
{
    return v.kind == Kind::float32 ? floatSamples (v.floatInput, bigEndian)
                                   : intSamples (v.input, sampleSize (v.kind), bigEndian);
}

} // namespace

// Every layout in both byte orders, in a file that has an odd-sized fmt chunk, an odd-sized
// chunk with its pad byte before the data, a partial frame at the end of the data and a LIST
// chunk after it: only the whole frames of the data chunk may change, each as the rules say.
TEST (WavFileProcessingStrategy, RewritesOnlyTheSampleBytes)
{
    TempDir dir;
    LogCapture log;

    // false gives a little-endian RIFF file and true a big-endian RIFX file, as the trace label
    // shows.
    for (const bool bigEndian : { false, true })
    {
        for (const auto& layout : layouts)
        {
            for (const auto& values : valueTable)
            {
                // extensible24in32 is declared int32, so it runs the int32 rows.
                if (values.kind != layout.kind)
                    continue;

                SCOPED_TRACE (std::string (bigEndian ? "RIFX " : "RIFF ") + layout.name + " gain " + std::to_string (values.gain));

                const int size = sampleSize (layout.kind);
                // Float rows leave input empty, so their count has to come from floatInput.
                const auto count = values.kind == Kind::float32 ? values.floatInput.size() : values.input.size();
                // Two channels, so a frame is 2 × size bytes. Every row has an even count, so the
                // samples fill whole frames.
                auto fmt = fmtBody (bigEndian, layout.formatCode, 2, 44100, layout.bits, layout.subFormat, layout.validBits);
                fmt.push_back (0x5A); // odd-sized fmt chunk: the walk must go on behind its pad byte

                auto data = samplesFor (values, bigEndian);
                // 2 × size − 1 bytes of 0xAB is one byte short of a frame. The strategy must leave
                // it alone, and the byte loop below checks that.
                const Bytes partialFrame ((size_t) (2 * size - 1), 0xAB); // a frame short of one byte
                data.insert (data.end(), partialFrame.begin(), partialFrame.end());

                // Spans come back in chunk list order, so spans[2] below is the data chunk.
                std::vector<Span> spans;
                const auto original = riffFile (bigEndian,
                                                { { "fmt ", fmt },
                                                  { "junk", { 1, 2, 3 } },
                                                  { "data", data },
                                                  { "LIST", { 'I', 'N', 'F', 'O', 'x' } } },
                                                &spans);
                const auto file = dir.file ("case.wav");
                writeBytes (file, original);

                EXPECT_FLOAT_EQ (WavFileProcessingStrategy().process (file, values.gain, nullptr), 0.0f);

                const auto rewritten = fileBytes (file);
                // A rewrite may change bytes but never the file length.
                ASSERT_EQ (rewritten.size(), original.size());

                const auto samplesBegin = spans[2].offset;
                // The end of the last whole sample. The partial frame, the pad bytes and the LIST
                // chunk lie at or beyond it.
                const auto samplesEnd = samplesBegin + count * (size_t) size;

                for (size_t i = 0; i < original.size(); ++i)
                {
                    if (i < samplesBegin || i >= samplesEnd)
                    {
                        ASSERT_EQ (rewritten[i], original[i]) << "byte " << i << " outside the samples changed";
                    }
                }

                // Worked through for int16 at gain 1.0: 32767 reads as 32767/32768, and times
                // 32767 that gives 32766.00003, which truncates to 32766. At gain 4.0, 10000 reads
                // as 1.22, is clamped to 1 and is written as 32767.
                if (values.kind == Kind::float32)
                    EXPECT_EQ (readFloatSamples (rewritten, samplesBegin, count, bigEndian), values.floatExpected);
                else
                    EXPECT_EQ (readIntSamples (rewritten, samplesBegin, count, size, bigEndian), values.expected);
            }
        }
    }
}

// The data chunk may come before the fmt chunk. A second fmt or data chunk leaves it open which
// one counts (the reader refuses such a file too): it is refused and left as it was.
TEST (WavFileProcessingStrategy, ChunkOrderAndRepeatedChunks)
{
    TempDir dir;
    LogCapture log;
    const auto file = dir.file ("order.wav");

    std::vector<Span> spans;
    // The data chunk comes first, so the strategy has to read the fmt chunk behind it before it
    // can convert anything.
    const auto original = riffFile (false,
                                    { { "data", intSamples ({ 1000, -2000 }, 2, false) },
                                      { "fmt ", fmtBody (false, 1, 2, 48000, 16) } },
                                    &spans);
    writeBytes (file, original);
    WavFileProcessingStrategy().process (file, 0.5f, nullptr);
    // At gain 0.5, 1000/32768 × 0.5 × 32767 = 499.98 truncates to 499. Likewise −2000 gives
    // −999.97, truncated towards zero to −999.
    EXPECT_EQ (readIntSamples (fileBytes (file), spans[0].offset, 2, 2, false), (std::vector<int64_t> { 499, -999 }));

    WavFileProcessingStrategy rewriter;
    // Each file holds a valid fmt and data pair plus a repeat of one of them. The message names
    // which kind of chunk was repeated.
    expectRefusals (rewriter,
                    { { "two data chunks",
                        riffFile (false, { { "data", intSamples ({ 100, 200 }, 2, false) },
                                           { "fmt ", fmtBody (false, 1, 2, 48000, 16) },
                                           { "data", intSamples ({ 1000, -2000 }, 2, false) } }),
                        "ERROR: Invalid WAV header: the file has more than one data chunk", {} },
                      { "two fmt chunks",
                        riffFile (false, { { "fmt ", fmtBody (false, 1, 2, 48000, 16) },
                                           { "data", intSamples ({ 1000, -2000 }, 2, false) },
                                           { "fmt ", fmtBody (false, 1, 1, 48000, 16) } }),
                        "ERROR: Invalid WAV header: the file has more than one 'fmt ' chunk", {} } },
                    dir.file ("repeated.wav"));
}

// Real files as JUCE writes them (more than two channels come as WAVE_FORMAT_EXTENSIBLE),
// long enough to span several processing blocks: every channel keeps its own content.
TEST (WavFileProcessingStrategy, RewritesJuceWrittenFilesChannelByChannel)
{
    struct Case { int channels; int bits; float gain; };
    // Three and six channels take the extensible header. The cases mix 16 and 24 bits with gains
    // below and above one.
    const Case cases[] = { { 1, 24, 2.0f }, { 2, 24, 2.0f }, { 3, 24, 0.5f }, { 2, 16, 0.5f }, { 6, 16, 1.5f } };

    TempDir dir;
    LogCapture log;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.channels) + " channels, " + std::to_string (c.bits) + " bits");
        const auto file = dir.file ("juce.wav");

        auto source = makeSine (440.0, -12.0, 0.5, 48000.0, c.channels);
        // Channel ch is scaled by 1/(ch+1): the second channel to a half, the third to a third.
        // Swapped or mixed channels would then show as level errors.
        for (int ch = 1; ch < c.channels; ++ch)
            source.applyGain (ch, 0, source.getNumSamples(), 1.0f / (float) (ch + 1));
        writeWav (file, source, 48000.0, c.bits);
        // Both sides are decoded by the same reader, so only the rewrite can differ between them.
        const auto before = readAudio (file);

        WavFileProcessingStrategy().process (file, c.gain, nullptr);
        const auto after = readAudio (file);

        // Two steps of the integer grid, for example 2/32768 ≈ 6.1e-5 at 16 bits.
        const float tolerance = 2.0f / (float) (1 << (c.bits - 1));
        ASSERT_EQ (after.getNumChannels(), c.channels);
        ASSERT_EQ (after.getNumSamples(), before.getNumSamples());
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < after.getNumSamples(); ++i)
                ASSERT_NEAR (after.getSample (ch, i), c.gain * before.getSample (ch, i), tolerance) << "channel " << ch << " sample " << i;
    }
}

namespace
{

// Always little-endian RIFF with the default header. The chunks are passed through as given.
Bytes pcm16File (std::vector<Chunk> chunks) { return riffFile (false, chunks); }

// Four 16-bit little-endian samples: two stereo frames, 8 bytes.
const Bytes someSamples = intSamples ({ 1000, -1000, 2000, -2000 }, 2, false);

std::vector<Refusal> refusals()
{
    // 52 bytes in all: 12 of RIFF header, 8 + 16 for fmt and 8 + 8 for data. The cut case below
    // keeps only its first 30 bytes.
    const auto valid = pcm16File ({ { "fmt ", fmtBody (false, 1, 2, 44100, 16) }, { "data", someSamples } });
    // A sub-format that the expected message reports as neither PCM nor IEEE float.
    const uint8_t unknownSub[16] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
    // An extensible format code without a sub-format. Only the two cbSize bytes follow, so the fmt
    // chunk is too short for the extension.
    auto shortExtensible = fmtBody (false, 0xFFFE, 2, 44100, 16);
    shortExtensible.push_back (0);
    shortExtensible.push_back (0); // cbSize only: no room for a sub-format

    // Each entry gives a name, the file, the message the failing call must report, and a list of
    // log lines expected with it. In "header cut inside fmt" the 30 bytes are the 12-byte RIFF
    // header, the 8-byte fmt chunk header and 10 bytes of its 16-byte body. The third member of a
    // data chunk, 1000 or 0xFFFFFFFF, declares a size that differs from the bytes given.
    return {
        { "8-bit PCM", pcm16File ({ { "fmt ", fmtBody (false, 1, 1, 8000, 8) }, { "data", { 1, 2, 3, 4 } } }),
          "ERROR: Unsupported bit depth: 8",
          { "ERROR: Unsupported bit depth: 8", "ERROR: Failed to extract audio buffer from WAV data chunk" } },
        { "12-bit PCM", pcm16File ({ { "fmt ", fmtBody (false, 1, 1, 8000, 12) }, { "data", someSamples } }),
          "ERROR: Unsupported bit depth: 12", {} },
        { "4-bit ADPCM", pcm16File ({ { "fmt ", fmtBody (false, 2, 1, 8000, 4) }, { "data", someSamples } }),
          "ERROR: Unsupported WAV format code: 2", {} },
        { "A-law code with 16 bits", pcm16File ({ { "fmt ", fmtBody (false, 6, 1, 8000, 16) }, { "data", someSamples } }),
          "ERROR: Unsupported WAV format code: 6", {} },
        { "64-bit float", pcm16File ({ { "fmt ", fmtBody (false, 3, 1, 8000, 64) }, { "data", Bytes (16, 0) } }),
          "ERROR: Unsupported bit depth: 64", {} },
        { "unknown extensible sub-format", pcm16File ({ { "fmt ", fmtBody (false, 0xFFFE, 2, 44100, 16, unknownSub) }, { "data", someSamples } }),
          "ERROR: Unsupported WAV sub-format (neither PCM nor IEEE float)", {} },
        { "extensible without sub-format", pcm16File ({ { "fmt ", shortExtensible }, { "data", someSamples } }),
          "ERROR: Unsupported WAV sub-format (neither PCM nor IEEE float)",
          { "Warning: Extensible WAV format indicated but fmt chunk size seems too small." } },
        { "three bytes only", { 'R', 'I', 'F' }, "WARNING: Not a valid RIFF/RIFX file.",
          { "WARNING: Not a valid RIFF/RIFX file.", "ERROR: WAV data chunk has invalid size: 0" } },
        { "RF64", riffFile (false, { { "fmt ", fmtBody (false, 1, 2, 44100, 16) }, { "data", someSamples } }, nullptr, "RF64"),
          "WARNING: Not a valid RIFF/RIFX file.", {} },
        { "AVI form", riffFile (false, { { "data", someSamples } }, nullptr, nullptr, "AVI "),
          "WARNING: Not a valid WAVE file.", { "ERROR: WAV data chunk has invalid size: 0" } },
        { "header cut inside fmt", Bytes (valid.begin(), valid.begin() + 30),
          "WARNING: Failed to parse essential WAV metadata (fmt/data chunks).", { "ERROR: WAV data chunk has invalid size: 0" } },
        { "no data chunk", pcm16File ({ { "fmt ", fmtBody (false, 1, 2, 44100, 16) }, { "LIST", { 1, 2 } } }),
          "WARNING: Failed to parse essential WAV metadata (fmt/data chunks).", {} },
        { "no fmt chunk", pcm16File ({ { "data", someSamples } }),
          "WARNING: Failed to parse essential WAV metadata (fmt/data chunks).", {} },
        { "fmt chunk too short", pcm16File ({ { "fmt ", Bytes (14, 1) }, { "data", someSamples } }),
          "WARNING: Failed to parse essential WAV metadata (fmt/data chunks).", {} },
        { "zero channels", pcm16File ({ { "fmt ", fmtBody (false, 1, 0, 44100, 16) }, { "data", someSamples } }),
          "WARNING: Failed to parse essential WAV metadata (fmt/data chunks).", {} },
        { "empty data chunk", pcm16File ({ { "fmt ", fmtBody (false, 1, 2, 44100, 16) }, { "data", {} } }),
          "WARNING: Failed to parse essential WAV metadata (fmt/data chunks).",
          { "WARNING: Failed to parse essential WAV metadata (fmt/data chunks).", "ERROR: WAV data chunk has invalid size: 0" } },
        { "data shorter than one frame", pcm16File ({ { "fmt ", fmtBody (false, 1, 2, 44100, 16) }, { "data", { 1, 2, 3 } } }),
          "ERROR: Failed to extract audio buffer from WAV data chunk", {} },
        { "data chunk claims more than the file holds",
          pcm16File ({ { "fmt ", fmtBody (false, 1, 2, 44100, 16) }, { "data", someSamples, 1000 } }),
          "ERROR: Failed to read WAV data chunk", { "ERROR: Failed to extract audio buffer from WAV data chunk" } },
        { "streamed data chunk of unknown length",
          pcm16File ({ { "fmt ", fmtBody (false, 1, 2, 44100, 16) }, { "data", someSamples, 0xFFFFFFFF } }),
          "ERROR: Failed to read WAV data chunk", {} },
    };
}

} // namespace

// Files that cannot be rewritten safely fail the call with the logged reason and stay byte for byte.
TEST (WavFileProcessingStrategy, RefusesWhatItCannotRewrite)
{
    TempDir dir;

    WavFileProcessingStrategy rewriter;
    // Every refusal is written to the same path in turn.
    expectRefusals (rewriter, refusals(), dir.file ("refused.wav"));
}

TEST (WavFileProcessingStrategy, FileThatCannotBeOpenedForWriting)
{
    TempDir dir;
    LogCapture log;

    // CI runs as root, so a folder stands in for a file that cannot be opened read/write.
    for (const auto& path : { dir.file ("missing.wav"), dir.file ("folder.wav") })
    {
        // Only the second path is made into a directory. The first never exists, so opening fails
        // in both cases.
        if (path.getFileName() == "folder.wav")
            path.createDirectory();

        // The message carries the full path and is matched both in the exception and in the log.
        const auto expected = "ERROR: Failed to open file for read/write: " + path.getFullPathName();

        try
        {
            // process must throw here; reaching the next line means it returned normally.
            WavFileProcessingStrategy().process (path, 1.0f, nullptr);
            ADD_FAILURE() << "no exception for " << path.getFullPathName();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (juce::String (e.what()), expected);
        }

        // The failure must reach the log as well, not only the exception.
        EXPECT_TRUE (log.contains (expected));
    }
}
