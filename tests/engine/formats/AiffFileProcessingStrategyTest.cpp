/*
 * Checks the AIFF rewriter against hand-built files whose bytes are known exactly, against a file
 * that JUCE writes, and against files it must refuse. The byte-level test builds each file from
 * chunks with the fixtures, records where each chunk lies, runs the rewriter in place and then
 * compares every byte outside the whole sample frames with the original. The refusal cases pair a
 * broken or unsupported file with the error it must log. A final case gives the rewriter a folder
 * to check that an open failure both throws and logs the same message.
 */
#include "engine/formats/AiffFileProcessingStrategy.h"

#include "tests/support/FormatFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;
using namespace pwtest;

namespace
{

// One row of the sample table: a bit depth and a gain, with the samples written and the samples
// the rewriter must leave.
struct Values
{
    // Bits per sample; the test divides it by 8 to get the bytes per sample, so only 16, 24 and 32
    // appear.
    int16_t bits;
    // Linear gain passed to process. At 4.0 on 16 bits, 10000 becomes 40000 and is held at 32767,
    // and -20000 is held at -32767 rather than -32768.
    float gain;
    // Interleaved stereo samples. COMM is given input.size() / 2 frames, so each list has an even
    // length.
    std::vector<int64_t> input, expected;
};

// The same read and write rules as for WAV, always big-endian.
const std::vector<Values> valueTable {
    { 16, 1.0f,  { 32767, 16384, 1, -1, -16384, -32768, 0, 1000 },     { 32766, 16383, 0, 0, -16383, -32767, 0, 999 } },
    { 16, 0.5f,  { 32767, -32768, 3, 20001, -7, 0 },                   { 16383, -16383, 1, 10000, -3, 0 } },
    { 16, 4.0f,  { 10000, -20000, 32767, 0 },                          { 32767, -32767, 32767, 0 } },
    { 24, 1.0f,  { 8388607, 1, -1, -8388608, 4194304, -1234567 },      { 8388606, 0, 0, -8388607, 4194303, -1234566 } },
    { 24, 0.3f,  { 8388607, -8388608, 5000001, -3 },                   { 2516582, -2516582, 1500000, 0 } },
    { 32, 1.0f,  { 2147483647, -2147483648LL, 1, -1, 123456789, 0 },   { 2147483647, -2147483647, 0, 0, 123456791, 0 } },
    { 32, 2.0f,  { 1 << 30, -(1 << 30), 2147483647, 1000000007 },      { 2147483647, -2147483647, 2147483647, 1999999999 } },
};

// One file layout that every row of the value table is run through.
struct Form
{
    // Label for the scoped trace.
    const char* name;
    // The form type written after FORM, "AIFF" or "AIFC".
    const char* formType;
    const char* compression; ///< nullptr: the plain 18-byte COMM chunk
    // When true, COMM comes last, after SSND and ANNO. The rewriter must then find the sample
    // format after the samples.
    bool commAfterSsnd;
};

// Plain AIFF and AIFF-C with the two uncompressed compression types, each in one of the two chunk
// orders.
const std::vector<Form> forms {
    { "AIFF",                "AIFF", nullptr, false },
    { "AIFF, COMM last",     "AIFF", nullptr, true },
    { "AIFF-C NONE",         "AIFC", "NONE",  false },
    { "AIFF-C twos",         "AIFC", "twos",  true },
};

} // namespace

// Only the whole frames of the SSND chunk change; the odd-sized chunk before it with its pad
// byte, the partial frame at its end and the chunk after it stay as they were.
TEST (AiffFileProcessingStrategy, RewritesOnlyTheSampleBytes)
{
    // Gives each case a fresh temporary folder for its file.
    TempDir dir;
    // Catches the log output so the rewriter's messages do not reach the test output.
    LogCapture log;

    for (const auto& form : forms)
    {
        for (const auto& values : valueTable)
        {
            // Names the form, depth and gain in any failure, because the nested loops run 28 cases
            // in one test.
            SCOPED_TRACE (std::string (form.name) + ", " + std::to_string (values.bits) + " bits, gain " + std::to_string (values.gain));

            // Bytes per sample: 2, 3 or 4.
            const int size = values.bits / 8;
            // Big-endian encoding, as AIFF uses for its samples.
            auto samples = intSamples (values.input, size, true);
            // One byte short of a stereo frame, for example 3 bytes at 16 bits. The rewriter must
            // leave it untouched because it is not a whole frame.
            const Bytes partialFrame ((size_t) (2 * size - 1), 0xAB);
            samples.insert (samples.end(), partialFrame.begin(), partialFrame.end());

            // COMM declares stereo at 48 kHz. For AIFF-C it also carries the compression type.
            const Chunk comm { "COMM", commBody (2, (uint32_t) values.input.size() / 2, values.bits, 48000.0, form.compression) };
            // A three-byte body makes an odd-sized chunk, so the file carries a pad byte before
            // SSND.
            const Chunk name { "NAME", { 'a', 'b', 'c' } };
            // ssndBody puts the offset and block-size fields in front of the samples.
            const Chunk ssnd { "SSND", ssndBody (samples) };
            const Chunk anno { "ANNO", { 'x', 'y', 'z', 'w', 'v' } };

            std::vector<Span> spans;
            // The spans receive where each chunk lies, in the order the chunks were given.
            const auto original = form.commAfterSsnd ? aiffFile ({ name, ssnd, anno, comm }, &spans, form.formType)
                                                     : aiffFile ({ comm, name, ssnd, anno }, &spans, form.formType);
            // SSND is the second chunk when COMM comes last and the third otherwise.
            const auto ssndSpan = spans[form.commAfterSsnd ? 1 : 2];

            const auto file = dir.file ("case.aiff");
            writeBytes (file, original);

            // With no limiter passed, process returns 0 as its gain reduction.
            EXPECT_FLOAT_EQ (AiffFileProcessingStrategy().process (file, values.gain, nullptr), 0.0f);

            const auto rewritten = fileBytes (file);
            // The rewrite happens in place: the file keeps its length.
            ASSERT_EQ (rewritten.size(), original.size());

            // Spans point at a chunk's body. The first eight bytes of an SSND body are its offset
            // and block size, so the samples start after them.
            const auto samplesBegin = ssndSpan.offset + 8;
            // The end of the whole frames only. The partial frame after them lies outside this
            // range and must match the original.
            const auto samplesEnd = samplesBegin + values.input.size() * (size_t) size;

            // Every byte outside the sample range, including chunk headers, the pad byte, ANNO and
            // COMM, is checked one by one.
            for (size_t i = 0; i < original.size(); ++i)
            {
                if (i < samplesBegin || i >= samplesEnd)
                {
                    ASSERT_EQ (rewritten[i], original[i]) << "byte " << i << " outside the samples changed";
                }
            }

            // Reads the samples back with the same width and byte order and compares them with the
            // expected column.
            EXPECT_EQ (readIntSamples (rewritten, samplesBegin, values.input.size(), size, true), values.expected);
        }
    }
}

// A file as JUCE writes it (24-bit stereo at 48 kHz): both channels scaled, nothing moved.
TEST (AiffFileProcessingStrategy, RewritesAJuceWrittenFile)
{
    // Scratch folder for the file JUCE writes.
    TempDir dir;
    // Catches the log output during the run.
    LogCapture log;
    // Path of the stereo file that JUCE writes and the rewriter then levels.
    const auto file = dir.file ("stereo.aiff");

    // Half a second of a 440 Hz sine at -12 dB in two channels.
    auto source = makeSine (440.0, -12.0, 0.5, 48000.0, 2);
    // Turns the second channel down to a quarter, so a rewrite that mixed up or skipped a channel
    // would show.
    source.applyGain (1, 0, source.getNumSamples(), 0.25f);
    {
        // JUCE's own AIFF format writes the file, not the test fixtures.
        juce::AiffAudioFormat format;
        // The output stream goes to the test file.
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        // 24-bit stereo at 48 kHz, with no metadata.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
        // Stops the test if JUCE could not make a writer.
        ASSERT_NE (writer, nullptr);
        // Once the writer exists, it owns the stream, so the unique_ptr gives it up here.
        stream.release();
        // Writes the whole buffer; the writer is closed when the block ends.
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (source, 0, source.getNumSamples()));
    }

    // The decoded samples before levelling.
    const auto before = readAudio (file);
    // File size before levelling, to check the rewrite leaves it unchanged.
    const auto sizeBefore = file.getSize();
    // Halves every sample in place.
    AiffFileProcessingStrategy().process (file, 0.5f, nullptr);
    // Filled in by readAudio with the file's sample rate.
    double rate = 0.0;
    // Decodes the file again after levelling.
    const auto after = readAudio (file, &rate);

    // The rewrite changes sample bytes only, so the file size is unchanged.
    EXPECT_EQ (file.getSize(), sizeBefore);
    // The sample rate in COMM survives the rewrite.
    EXPECT_EQ (rate, 48000.0);
    // The number of frames survives the rewrite.
    ASSERT_EQ (after.getNumSamples(), before.getNumSamples());
    // Each decoded sample must be within 2.5e-7 of half its old value. One 24-bit step is about
    // 1.19e-7, so that allows about two steps.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < after.getNumSamples(); ++i)
            ASSERT_NEAR (after.getSample (ch, i), 0.5f * before.getSample (ch, i), 2.5e-7f) << "channel " << ch << " sample " << i;
}

// Checks that decodeExtended turns a ten-byte COMM sample-rate field into the rate listed with it.
TEST (AiffFileProcessingStrategy, DecodesTheExtendedSampleRate)
{
    // Ten raw bytes and the rate expected from them.
    struct Case { uint8_t bytes[10]; double rate; };
    // The cases include a fractional rate, a negative rate and zero.
    const Case cases[] = {
        { { 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0 }, 44100.0 },
        { { 0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0 }, 48000.0 },
        { { 0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0 }, 96000.0 },
        { { 0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0 }, 8000.0 },
        { { 0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0 }, 22050.0 },
        { { 0x3F, 0xFF, 0xC0, 0x00, 0, 0, 0, 0, 0, 0 }, 1.5 },
        { { 0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0 }, -44100.0 },
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, 0.0 },
    };

    // Compares for exact equality, so each rate must come out with no rounding.
    for (const auto& c : cases)
        EXPECT_EQ (AiffFileProcessingStrategy::decodeExtended (c.bytes), c.rate);
}

namespace
{

// Four 16-bit big-endian samples: two stereo frames, 8 bytes.
const Bytes someSamples = intSamples ({ 1000, -1000, 2000, -2000 }, 2, true);
// A COMM chunk that matches someSamples: stereo, 2 frames, 16 bits, 44.1 kHz.
const Chunk comm16 { "COMM", commBody (2, 2, 16, 44100.0) };

// Lists the files the rewriter must refuse. Each entry gives a name, the file bytes, the error to
// expect and a list of further messages, which is empty for most.
std::vector<Refusal> refusals()
{
    // Cuts the last 3 bytes off a valid file, so the 16-byte SSND body, which starts after the
    // 12-byte header and the 26-byte COMM chunk at offset 38, runs past the end.
    const auto truncated = [] {
        auto bytes = aiffFile ({ comm16, { "SSND", ssndBody (someSamples) } });
        bytes.resize (bytes.size() - 3);
        return bytes;
    }();

    // A missing SSND chunk is reported as size -1 and an empty one as size 0. Eleven bytes are too
    // few even for the file header.
    return {
        { "8-bit", aiffFile ({ { "COMM", commBody (1, 4, 8, 8000.0) }, { "SSND", ssndBody ({ 1, 2, 3, 4 }) } }),
          "ERROR: Unsupported bit depth: 8",
          { "ERROR: Unsupported bit depth: 8", "ERROR: Failed to extract audio buffer from SSND chunk" } },
        { "20-bit", aiffFile ({ { "COMM", commBody (1, 2, 20, 8000.0) }, { "SSND", ssndBody (Bytes (6, 0)) } }),
          "ERROR: Unsupported bit depth: 20", {} },
        { "little-endian AIFF-C (sowt)", aiffFile ({ { "COMM", commBody (2, 2, 16, 44100.0, "sowt") }, { "SSND", ssndBody (someSamples) } }, nullptr, "AIFC"),
          "ERROR: Unsupported AIFF-C compression type: sowt", {} },
        { "float AIFF-C (fl32)", aiffFile ({ { "COMM", commBody (1, 2, 32, 44100.0, "fl32") }, { "SSND", ssndBody (Bytes (8, 0x3F)) } }, nullptr, "AIFC"),
          "ERROR: Unsupported AIFF-C compression type: fl32", {} },
        { "compressed AIFF-C (ima4)", aiffFile ({ { "COMM", commBody (1, 2, 16, 44100.0, "ima4") }, { "SSND", ssndBody (someSamples) } }, nullptr, "AIFC"),
          "ERROR: Unsupported AIFF-C compression type: ima4", {} },
        { "SSND with alignment bytes", aiffFile ({ comm16, { "SSND", ssndBody (someSamples, 4) } }),
          "ERROR: Unsupported SSND data offset: 4", {} },
        { "zero channels", aiffFile ({ { "COMM", commBody (0, 2, 16, 44100.0) }, { "SSND", ssndBody (someSamples) } }),
          "ERROR: Invalid channel count: 0", {} },
        { "no SSND chunk", aiffFile ({ comm16, { "ANNO", { 1, 2, 3 } } }),
          "ERROR: SSND chunk has invalid size: -1", {} },
        { "SSND without samples", aiffFile ({ comm16, { "SSND", ssndBody ({}) } }),
          "ERROR: SSND chunk has invalid size: 0", {} },
        { "SSND shorter than its own fields", aiffFile ({ comm16, { "SSND", { 0, 0, 0, 0 } } }),
          "WARNING: Found SSND chunk but size (4) is too small.", { "ERROR: SSND chunk has invalid size: -1" } },
        { "SSND runs past the end of the file", truncated,
          "ERROR: Failed to read SSND chunk data",
          { "Chunk size (16) exceeds file size at offset: 38", "ERROR: Failed to extract audio buffer from SSND chunk" } },
        { "SSND shorter than one frame", aiffFile ({ comm16, { "SSND", ssndBody ({ 1, 2, 3 }) } }),
          "ERROR: Failed to extract audio buffer from SSND chunk", {} },
        { "eleven bytes", Bytes (11, 0), "ERROR: SSND chunk has invalid size: -1", { "Failed to read AIFF header" } },
    };
}

} // namespace

// Runs every refusal case through one rewriter and one file path.
TEST (AiffFileProcessingStrategy, RefusesWhatItCannotRewrite)
{
    TempDir dir;

    // One rewriter object serves all the refusal cases.
    AiffFileProcessingStrategy rewriter;
    // Each case is written to the same path before it is run.
    expectRefusals (rewriter, refusals(), dir.file ("refused.aiff"));
}

// A folder with the file's name cannot be opened for writing. The rewriter must throw and log the
// same message.
TEST (AiffFileProcessingStrategy, FileThatCannotBeOpenedForWriting)
{
    // Scratch folder that holds the directory.
    TempDir dir;
    // Catches the log output, so the message can be checked after the throw.
    LogCapture log;
    // Path of the folder that stands in for the AIFF file.
    const auto folder = dir.file ("folder.aiff");
    // A directory, not a file, so opening it for writing fails.
    folder.createDirectory();
    // The message names the full path.
    const auto expected = "ERROR: Failed to open file for read/write: " + folder.getFullPathName();

    // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the
    // exception.
    EXPECT_THROW ({
        try { AiffFileProcessingStrategy().process (folder, 1.0f, nullptr); }
        catch (const std::runtime_error& e) { EXPECT_EQ (juce::String (e.what()), expected); throw; }
    }, std::runtime_error);
    // The same message must also reach the log.
    EXPECT_TRUE (log.contains (expected));
}
