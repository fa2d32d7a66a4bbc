/*
  ==============================================================================

   StreamIo.h
   Small helpers shared by the WAV and AIFF rewriters: exact reads of
   fixed-size fields from a file stream, and the log-then-throw failure path.

  ==============================================================================
*/

#pragma once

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

} // namespace sysctl::StreamIo
