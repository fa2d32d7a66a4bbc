/*
  ==============================================================================

   helper_frames.cpp
   Fuzz target: the frame protocol between the program and its web view helper.
   The input is a byte stream as it arrives on the socket; the first byte
   decides how it is cut into the pieces that the reads deliver (the rest is
   the stream). Every frame is taken apart as its receiver takes it apart
   (the program for lower-case types, the helper for upper-case ones), and the
   texts that the program parses as JSON are parsed.

   Whatever the cutting, the same frames come out; every frame that comes out
   is exactly the bytes the stream carried for it; and a frame whose fields
   read completely is rebuilt byte for byte by FrameWriter.

  ==============================================================================
*/

#include "app/webhelper/HelperProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace proto = sysctl::helperprotocol;

namespace
{
    /** Reads the fields of a frame as its receiver does; when they all read, the frame
        rebuilt from them (without bytes that trail the fields). */
    std::optional<std::string> takeApart (const std::string& frame)
    {
        const auto type = frame[0];
        proto::FieldReader fields (std::string_view (frame).substr (1));
        proto::FrameWriter writer (type);
        uint32_t a = 0, b = 0, c = 0;
        std::string x, y;

        switch (type)
        {
            case proto::configure:
                if (! fields.text (x) || ! fields.u32 (a)) return std::nullopt;
                writer.text (x).u32 (a);
                break;

            case proto::navigate:
            case proto::loadFinished:
                if (! fields.text (x)) return std::nullopt;
                writer.text (x);
                break;

            case proto::evaluate:
            case proto::resourceRequest:
                if (! fields.u32 (a) || ! fields.text (x)) return std::nullopt;
                writer.u32 (a).text (x);
                break;

            case proto::resourceReply:
                if (! fields.u32 (a) || ! fields.u32 (b) || ! fields.text (x) || ! fields.text (y)) return std::nullopt;
                writer.u32 (a).u32 (b).text (x).text (y);
                break;

            case proto::pageMessage:
                if (! fields.text (x)) return std::nullopt;
                (void) juce::JSON::parse (juce::String::fromUTF8 (x.data(), (int) x.size()));
                writer.text (x);
                break;

            case proto::evaluationResult:
                if (! fields.u32 (a) || ! fields.u32 (b) || ! fields.text (x)) return std::nullopt;
                if (b == proto::resultJson)
                    (void) juce::JSON::fromString (juce::String::fromUTF8 (x.data(), (int) x.size()));
                writer.u32 (a).u32 (b).text (x);
                break;

            case proto::keyPressed:
                if (! fields.u32 (a) || ! fields.u32 (b) || ! fields.u32 (c)) return std::nullopt;
                writer.u32 (a).u32 (b).u32 (c);
                break;

            default:
                return std::nullopt;
        }

        return writer.finish();
    }

    struct Outcome
    {
        std::vector<std::string> frames;
        bool corrupt = false;
    };

    Outcome assemble (const uint8_t* stream, size_t size, size_t pieceLength)
    {
        proto::FrameAssembler assembler;
        Outcome outcome;

        for (size_t pos = 0; pos < size && ! outcome.corrupt; pos += pieceLength)
        {
            assembler.append (reinterpret_cast<const char*> (stream + pos), std::min (pieceLength, size - pos));

            while (auto frame = assembler.next())
                outcome.frames.push_back (std::move (*frame));

            outcome.corrupt = assembler.corrupt;
        }

        return outcome;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    const size_t pieceLength = 1 + data[0] % 64;
    const auto* stream = data + 1;
    const auto streamSize = size - 1;

    const auto whole = assemble (stream, streamSize, std::max<size_t> (streamSize, 1));
    const auto pieces = assemble (stream, streamSize, pieceLength);

    pwfuzz::check (whole.corrupt == pieces.corrupt && whole.frames == pieces.frames,
                   "the frames depend on how the stream was cut");

    size_t pos = 0;

    for (const auto& frame : whole.frames)
    {
        pwfuzz::check (! frame.empty() && pos + 4 + frame.size() <= streamSize
                           && std::memcmp (stream + pos + 4, frame.data(), frame.size()) == 0,
                       "a frame is not the bytes the stream carried");

        if (const auto rebuilt = takeApart (frame))
            pwfuzz::check (rebuilt->size() <= 4 + frame.size()
                               && std::memcmp (rebuilt->data() + 4, frame.data(), rebuilt->size() - 4) == 0,
                           "a frame read field by field is not rebuilt byte for byte");

        pos += 4 + frame.size();
    }

    return 0;
}
