/*
  ==============================================================================

   StreamIo.h
   Small helpers shared by the WAV and AIFF rewriters: exact reads of
   fixed-size fields from a file stream, the log-then-throw failure path and
   the block-wise in-place gain.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/PcmSampleCodec.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sysctl::StreamIo
{

/** Reads exactly `count` bytes; false when fewer came. */
inline bool readExact (std::istream& stream, void* destination, std::streamsize count)
{
    stream.read (static_cast<char*> (destination), count);
    return stream.gcount() == count;
}

/** Reads an unsigned integer of `Bytes` bytes in the given byte order. */
template <typename IntType, int Bytes = (int) sizeof (IntType)>
bool readUnsigned (std::istream& stream, bool bigEndian, IntType& value)
{
    uint8_t bytes[Bytes];

    if (! readExact (stream, bytes, Bytes))
        return false;

    uint64_t result = 0;

    for (int i = 0; i < Bytes; ++i)
        result = (result << 8) | bytes[bigEndian ? i : Bytes - 1 - i];

    value = (IntType) result;
    return true;
}

/** True when the four bytes spell the given chunk identifier. */
inline bool isChunkId (const char (&id)[4], const char* name) noexcept
{
    return std::memcmp (id, name, 4) == 0;
}

/** Writes the line to the log and throws it as std::runtime_error; when a more specific
    cause was logged before, that cause becomes the exception's text instead.
*/
[[noreturn]] inline void fail (const juce::String& line, const juce::String& cause = {})
{
    juce::Logger::writeToLog (line);
    throw std::runtime_error ((cause.isNotEmpty() ? cause : line).toStdString());
}

/** The lines a rewriter logs when its sample data cannot be read, taken out or written back. */
struct SampleDataFailures
{
    const char* read;
    const char* extract;
    const char* write;
};

/** The size of the file behind the stream, or -1. The read position is kept. */
inline std::streamoff fileSize (std::istream& stream)
{
    stream.clear();
    const auto here = stream.tellg();
    stream.seekg (0, std::ios::end);
    const auto size = (std::streamoff) stream.tellg();
    stream.clear();
    stream.seekg (here);
    return size;
}

/** Writes `length` bytes at `offset` and flushes; false when any of it failed. */
inline bool writeAt (std::ostream& stream, std::streamoff offset, const uint8_t* bytes, size_t length)
{
    stream.clear();
    stream.seekp (offset);
    stream.write (reinterpret_cast<const char*> (bytes), (std::streamsize) length);
    stream.flush();
    return ! stream.fail();
}

/** What stopped applyGainInPlace. */
enum class GainOutcome
{
    done,
    readFailed,
    writeFailed
};

/** Multiplies the `numFrames` interleaved frames that start at `offset` by `gain`, in place:
    a block of about 1 MiB of whole frames is read, levelled (PcmSampleCodec::applyGain) and
    written back over itself before the next one is read, so the track is never held whole.

    The samples come out exactly as levelling the whole range at once would leave them. A
    failure part way leaves the blocks before it rewritten and the rest untouched.
*/
inline GainOutcome applyGainInPlace (std::iostream& stream, std::streamoff offset, int numFrames,
                                     PcmSampleCodec::Encoding encoding, bool bigEndian,
                                     int numChannels, float gain)
{
    const auto frameSize = (size_t) PcmSampleCodec::bytesPerSample (encoding) * (size_t) numChannels;
    const auto blockFrames = (int) juce::jmax ((size_t) 1, ((size_t) 1 << 20) / frameSize);
    juce::HeapBlock<uint8_t> block ((size_t) juce::jmin (blockFrames, numFrames) * frameSize);

    for (int start = 0; start < numFrames; start += blockFrames)
    {
        const auto count = juce::jmin (blockFrames, numFrames - start);
        const auto length = (size_t) count * frameSize;
        const auto position = offset + (std::streamoff) start * (std::streamoff) frameSize;

        stream.clear();
        stream.seekg (position);

        if (! readExact (stream, block.get(), (std::streamsize) length))
            return GainOutcome::readFailed;

        PcmSampleCodec::applyGain (block, encoding, bigEndian, numChannels, count, gain);

        if (! writeAt (stream, position, block, length))
            return GainOutcome::writeFailed;
    }

    return GainOutcome::done;
}

/** applyGainInPlace, with a failure logged and thrown through fail(): a block that cannot be
    read as `failures.extract` (caused by `failures.read`), one that cannot be written back as
    `failures.write`.
*/
inline void applyGainInPlaceOrFail (std::iostream& stream, std::streamoff offset, int numFrames,
                                    PcmSampleCodec::Encoding encoding, bool bigEndian,
                                    int numChannels, float gain, const SampleDataFailures& failures)
{
    const auto outcome = applyGainInPlace (stream, offset, numFrames, encoding, bigEndian, numChannels, gain);

    if (outcome == GainOutcome::readFailed)
    {
        juce::Logger::writeToLog (failures.read);
        fail (failures.extract, failures.read);
    }

    if (outcome == GainOutcome::writeFailed)
        fail (failures.write);
}

} // namespace sysctl::StreamIo
