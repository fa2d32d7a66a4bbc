/*
  ==============================================================================

   PcmLimiting.cpp

  ==============================================================================
*/

#include "engine/formats/PcmLimiting.h"

#include "engine/decoding/PcmFileSource.h"
#include "engine/system/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <fstream>

namespace sysctl
{

using namespace StreamIo;

namespace
{
    /** Bytes of limited samples collected before they are written. */
    constexpr size_t writeBlockBytes = (size_t) 1 << 20;

    /** Copies `count` bytes from `offset` of `in` to the end of `out`; false when any of it failed. */
    bool copyBytes (std::istream& in, std::streamoff offset, std::streamoff count, std::ostream& out)
    {
        // One chunk as large as a write block is reused for the whole copy; clear() drops flags
        // that an earlier read left on the stream, which would otherwise make the seek and the
        // reads fail.
        juce::HeapBlock<char> chunk (writeBlockBytes);
        in.clear();
        in.seekg (offset);

        while (count > 0)
        {
            // A count of 2.5 MiB is copied as 1 MiB, 1 MiB and 0.5 MiB.
            const auto length = (std::streamsize) juce::jmin ((std::streamoff) writeBlockBytes, count);

            if (! readExact (in, chunk.get(), length) || ! out.write (chunk.get(), length))
                return false;

            count -= length;
        }

        return true;
    }
}

float limitIntoNewFile (const juce::File& workingFile, const PcmLayout& layout, int numFrames,
                        LimiterProcessor& limiter, const SampleDataFailures& failures)
{
    const auto encoding = layout.getCodecEncoding();
    jassert (encoding.has_value() && layout.getProblem().isEmpty());

    const auto path = workingFile.getFullPathName().toStdString();
    const auto frameBytes = (size_t) layout.getFrameBytes();
    // With dataOffset 44 and 1000 frames of 4 bytes, dataEnd is 4044; every byte from there to
    // fileSize is copied after the limited samples.
    const auto dataEnd = layout.dataOffset + (std::streamoff) numFrames * (std::streamoff) frameBytes;

    // The new file, deleted on every way out but the one that puts it in place.
    TemporaryFile newFile (workingFile);
    std::ifstream original (path, std::ios::binary);
    std::ofstream copy;

    if (newFile.wasCreated())
        copy.open (newFile.getFile().getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);

    // Writing problems are noted and reported once the limiter has been through the track.
    bool written = original.is_open() && copy.is_open() && copyBytes (original, 0, layout.dataOffset, copy);

    // Room for writeBlockBytes plus LimiterProcessor::blockSize frames, because the callback
    // appends a block before it checks the threshold. A block of at most blockSize frames, added
    // while pendingBytes is just below the threshold, still fits.
    juce::HeapBlock<uint8_t> pending (writeBlockBytes + (size_t) LimiterProcessor::blockSize * frameBytes);
    size_t pendingBytes = 0;

    const auto writePending = [&]
    {
        // Once a write fails, written stays false and later writes are skipped. pendingBytes is
        // reset either way, so the buffer keeps being refilled and the limiter can still finish
        // the track.
        written = written && copy.write (reinterpret_cast<const char*> (pending.get()), (std::streamsize) pendingBytes);
        pendingBytes = 0;
    };

    // A second stream on the same path, so reading samples does not move `original`, which copies
    // the header and the tail.
    PcmFileSource samples (std::make_unique<std::ifstream> (path, std::ios::binary), layout, numFrames);
    float gainReductionDb = 0.0f;

    try
    {
        gainReductionDb = limiter.process (samples, [&] (const juce::AudioBuffer<float>& frames)
        {
            // Each block is encoded straight after the bytes already pending, in the file's own
            // encoding and byte order.
            PcmSampleCodec::encode (frames, *encoding, layout.samplesAreBigEndian(), pending + pendingBytes);
            pendingBytes += (size_t) frames.getNumSamples() * frameBytes;

            if (pendingBytes >= writeBlockBytes)
                writePending();
        });
    }
    catch (const ExcessiveGainReductionException&)
    {
        // Catch clauses are tried in order, so the limiter's refusal is rethrown here and never
        // reaches the read-failure handler below.
        throw;
    }
    catch (const std::runtime_error&)
    {
        juce::Logger::writeToLog (failures.read);
        // fail logs failures.extract and throws with failures.read as its text. The TemporaryFile
        // then removes the new file as the exception leaves.
        fail (failures.extract, failures.read);
    }

    // Writes the last blocks, which stayed under the threshold.
    writePending();
    written = written && copyBytes (original, dataEnd, layout.fileSize - dataEnd, copy);
    copy.close();

    // copy.fail() also catches an error that close() met while flushing the stream's buffer.
    if (! written || copy.fail())
        fail (failures.write);

    if (! moveFileIntoPlace (newFile.getFile(), workingFile))
        fail ("ERROR: Failed to replace original file: " + workingFile.getFileName());

    // Only after a successful move is the new file released, so that the TemporaryFile no longer
    // deletes what now sits at the working copy's path.
    newFile.release();
    return gainReductionDb;
}

} // namespace sysctl
