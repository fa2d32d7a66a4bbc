/*
 * Checks that the WAV and AIFF rewriters find samples that sit more than 3 GiB into a file. Each
 * case builds a header ending in a chunk that claims exactly holeSize bytes, writes it, leaves a
 * hole of that size, and then writes a tail holding the sample chunk. It runs the format's process
 * with 0.5f and reads the file's last 8 bytes back. Those 8 bytes must hold the four 16-bit
 * samples at about half their written values. The two cases share one TempDir and a LogCapture.
 */
#include "engine/formats/AiffFileProcessingStrategy.h"
#include "engine/formats/WavFileProcessingStrategy.h"

#include "tests/support/FormatFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace sysctl;
using namespace pwtest;

namespace
{

constexpr uint32_t holeSize = 0xC0000000u; // 3 GiB: every offset behind it is beyond 32-bit int

/** Writes head, then a hole of holeSize bytes (sparse, costs no disk), then tail. */
void writeWithHole (const juce::File& file, const Bytes& head, const Bytes& tail)
{
    std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (head.data()), (std::streamsize) head.size());
    // Seeking past the end before writing leaves the gap unwritten, so the file grows to
    // head.size() + holeSize + tail.size() without writing those bytes.
    out.seekp ((std::streamoff) head.size() + holeSize);
    out.write (reinterpret_cast<const char*> (tail.data()), (std::streamsize) tail.size());
}

Bytes readTail (const juce::File& file, size_t count)
{
    std::ifstream in (file.getFullPathName().toStdString(), std::ios::binary);
    // The sample chunk is last in both layouts, so the final `count` bytes are its samples: 4
    // samples of 2 bytes gives 8.
    in.seekg (-(std::streamoff) count, std::ios::end);
    Bytes bytes (count);
    in.read (reinterpret_cast<char*> (bytes.data()), (std::streamsize) count);
    return bytes;
}

} // namespace

// A chunk of 3 GiB in front of the samples: offsets must not wrap around at 2 or 4 GiB.
TEST (LargeFiles, SamplesBehindAThreeGigabyteChunk)
{
    TempDir dir;
    LogCapture log;

    {
        Bytes head;
        putId (head, "RIFF");
        // The RIFF size is 0xFFFFFFFF rather than the file's real length.
        put (head, 0xFFFFFFFF, 4, false);
        putId (head, "WAVE");
        putId (head, "fmt ");
        put (head, 16, 4, false);
        const auto fmt = fmtBody (false, 1, 2, 44100, 16);
        head.insert (head.end(), fmt.begin(), fmt.end());
        putId (head, "junk");
        // The junk body is exactly the hole, so the data chunk begins at head.size() + 0xC0000000,
        // beyond both 2 and 4 GiB minus its header.
        put (head, holeSize, 4, false);

        Bytes tail;
        putId (tail, "data");
        put (tail, 8, 4, false);
        const auto samples = intSamples ({ 1000, -2000, 3000, -4000 }, 2, false);
        tail.insert (tail.end(), samples.begin(), samples.end());

        const auto file = dir.file ("large.wav");
        writeWithHole (file, head, tail);
        WavFileProcessingStrategy().process (file, 0.5f, nullptr);

        EXPECT_EQ (readIntSamples (readTail (file, 8), 0, 4, 2, false), (std::vector<int64_t> { 499, -999, 1499, -1999 }));
        // The rewrite must keep the file's length, hole included.
        EXPECT_EQ (file.getSize(), (juce::int64) (head.size() + holeSize + tail.size()));
        file.deleteFile();
    }

    {
        Bytes head;
        putId (head, "FORM");
        put (head, 0xFFFFFFFF, 4, true);
        putId (head, "AIFF");
        putId (head, "COMM");
        put (head, 18, 4, true);
        const auto comm = commBody (2, 2, 16, 44100.0);
        head.insert (head.end(), comm.begin(), comm.end());
        putId (head, "APPL");
        put (head, holeSize, 4, true);

        Bytes tail;
        putId (tail, "SSND");
        put (tail, 16, 4, true);
        const auto ssnd = ssndBody (intSamples ({ 1000, -2000, 3000, -4000 }, 2, true));
        tail.insert (tail.end(), ssnd.begin(), ssnd.end());

        const auto file = dir.file ("large.aiff");
        writeWithHole (file, head, tail);
        AiffFileProcessingStrategy().process (file, 0.5f, nullptr);

        EXPECT_EQ (readIntSamples (readTail (file, 8), 0, 4, 2, true), (std::vector<int64_t> { 499, -999, 1499, -1999 }));
        file.deleteFile();
    }
}
