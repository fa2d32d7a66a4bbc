/*
  ==============================================================================

   HelperProtocol.h
   The messages that the program and its web view helper exchange over their
   socket. Plain C++ with no library beyond the standard one, because both the
   program and the helper (a GTK program without JUCE) include it.

   A frame is a 32-bit little-endian length, then that many bytes: one byte of
   message type followed by the message's fields. Numbers are 32-bit
   little-endian; a text is its 32-bit length followed by its bytes.

  ==============================================================================
*/

#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace sysctl::helperprotocol
{

/** Message types. Upper case: program to helper; lower case: helper to program. */
enum Type : char
{
    configure        = 'C', // text user script, u32 background colour (ARGB)
    navigate         = 'N', // text URL
    evaluate         = 'E', // u32 id (0: no result wanted), text script
    resourceReply    = 'R', // u32 request id, u32 status, text MIME type, text bytes
    focus            = 'F', // nothing

    resourceRequest  = 'r', // u32 request id, text path
    pageMessage      = 'm', // text (JSON posted by the page's bridge)
    evaluationResult = 'e', // u32 id, u32 kind (resultKind), text JSON or error
    loadFinished     = 'l', // text URL
    keyPressed       = 'k'  // u32 unicode character (lower case) or 0, u32 key code, u32 modifiers
};

/** What an evaluationResult carries. */
enum ResultKind : uint32_t { resultError = 0, resultJson = 1, resultUndefined = 2 };

/** Modifier bits of a keyPressed message. */
enum Modifier : uint32_t { shiftModifier = 1, ctrlModifier = 2, altModifier = 4 };

/** Largest frame either side accepts; anything longer means the stream is corrupt. */
constexpr uint32_t maxFrameSize = 256u * 1024u * 1024u;

/** Builds one frame field by field. */
class FrameWriter
{
public:
    explicit FrameWriter (char type)    { frame.resize (4); frame.push_back (type); }

    FrameWriter& u32 (uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            frame.push_back ((char) ((value >> (8 * i)) & 0xff));
        return *this;
    }

    FrameWriter& text (std::string_view value)
    {
        u32 ((uint32_t) value.size());
        frame.append (value.data(), value.size());
        return *this;
    }

    /** The finished frame, length prefix filled in. */
    std::string finish()
    {
        const auto length = (uint32_t) (frame.size() - 4);
        for (int i = 0; i < 4; ++i)
            frame[(size_t) i] = (char) ((length >> (8 * i)) & 0xff);
        return std::move (frame);
    }

private:
    std::string frame;
};

/** Reads the fields of one received frame (type byte already taken off). */
class FieldReader
{
public:
    explicit FieldReader (std::string_view body) : data (body) {}

    bool u32 (uint32_t& value)
    {
        if (data.size() - pos < 4)
            return false;

        value = 0;
        for (int i = 0; i < 4; ++i)
            value |= (uint32_t) (unsigned char) data[pos + (size_t) i] << (8 * i);
        pos += 4;
        return true;
    }

    bool text (std::string& value)
    {
        uint32_t length = 0;
        if (! u32 (length) || data.size() - pos < length)
            return false;

        value.assign (data.data() + pos, length);
        pos += length;
        return true;
    }

private:
    std::string_view data;
    size_t pos = 0;
};

/** Collects received bytes and hands out whole frames. */
class FrameAssembler
{
public:
    void append (const char* bytes, size_t count)     { buffer.append (bytes, count); }

    /** The next whole frame (type byte first), if one has arrived. Sets `corrupt` on a bad length. */
    std::optional<std::string> next()
    {
        if (buffer.size() - start < 4)
            return std::nullopt;

        uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= (uint32_t) (unsigned char) buffer[start + (size_t) i] << (8 * i);

        if (length == 0 || length > maxFrameSize)
        {
            corrupt = true;
            return std::nullopt;
        }

        if (buffer.size() - start - 4 < length)
            return std::nullopt;

        std::string frame = buffer.substr (start + 4, length);
        start += 4 + (size_t) length;

        if (start == buffer.size())
        {
            buffer.clear();
            start = 0;
        }
        else if (start > (1u << 20))
        {
            buffer.erase (0, start);
            start = 0;
        }

        return frame;
    }

    bool corrupt = false;

private:
    std::string buffer;
    size_t start = 0;
};

} // namespace sysctl::helperprotocol
