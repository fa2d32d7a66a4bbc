/*
  ==============================================================================

   PcmFileSource.cpp

  ==============================================================================
*/

#include "engine/decoding/PcmFileSource.h"

#include "engine/decoding/PcmSampleCodec.h"
#include "engine/decoding/StreamIo.h"

#include <cstring>
#include <optional>
#include <stdexcept>

namespace sysctl
{

namespace
{
    using SampleType = PcmLayout::SampleType;

    /** Decodes interleaved samples of one of the rarer encodings, one at a time. */
    template <typename Convert>
    void decodeEach (const uint8_t* in, int sampleBytes, float* const* out, int numChannels, int numFrames, Convert convert)
    {
        // The input is interleaved, so the pointer steps one sample for each channel within a
        // frame. For stereo 8-bit bytes a0 b0 a1 b1, this gives out[0] = {a0, a1} and out[1] =
        // {b0, b1}.
        for (int i = 0; i < numFrames; ++i)
            for (int ch = 0; ch < numChannels; ++ch, in += sampleBytes)
                out[ch][i] = convert (in);
    }

    void decodeRare (const uint8_t* in, SampleType type, bool bigEndian, float* const* out, int numChannels, int numFrames)
    {
        switch (type)
        {
            case SampleType::uint8:
                // Unsigned bytes centre on 128, and 0.0078125 is 2^-7. So 0 becomes -1.0, 128
                // becomes 0.0 and 255 becomes 127/128.
                decodeEach (in, 1, out, numChannels, numFrames, [] (const uint8_t* p) { return (float) ((int) *p - 128) * 0.0078125f; });
                break;

            case SampleType::int8:
                // The signed byte is scaled by 2^-7, so -128 becomes -1.0 and 127 becomes 127/128.
                decodeEach (in, 1, out, numChannels, numFrames, [] (const uint8_t* p) { return (float) (int8_t) *p * 0.0078125f; });
                break;

            case SampleType::float64:
                decodeEach (in, 8, out, numChannels, numFrames, [bigEndian] (const uint8_t* p)
                {
                    uint64_t bits = 0;
                    // The bits are assembled most significant byte first. In big-endian data that
                    // is byte 0; in little-endian data it is byte 7.
                    for (int i = 0; i < 8; ++i)
                        bits = (bits << 8) | p[bigEndian ? i : 7 - i];

                    double value;
                    // This reinterprets the assembled bits as a double without a pointer cast
                    // between types.
                    std::memcpy (&value, &bits, sizeof (value));
                    return (float) value;
                });
                break;

            case SampleType::int16:
            case SampleType::int24:
            case SampleType::int32:
            case SampleType::float32:
            case SampleType::unsupported:
            default:
                // These types are decoded by PcmSampleCodec in read, so this function is only
                // reached for the types that getCodecEncoding leaves out.
                jassertfalse;
                break;
        }
    }
}

PcmFileSource::PcmFileSource (std::unique_ptr<std::istream> streamToUse, const PcmLayout& layoutToUse, juce::int64 numFrames)
    : stream (std::move (streamToUse)), layout (layoutToUse)
{
    jassert (layout.getProblem().isEmpty());

    numChannels = layout.numChannels;
    sampleRate = layout.sampleRate;
    bitsPerSample = layout.bitsPerSample;
    // A negative count, such as the default -1, falls back to the frames the layout found.
    lengthHint = numFrames >= 0 ? numFrames : layout.getNumFrames();

    const auto frameBytes = layout.getFrameBytes();
    // A block holds about 2^18 bytes of whole frames, and never less than one frame. For stereo
    // 24-bit, a frame is 6 bytes, so a block is 262144 / 6 = 43690 frames.
    const auto framesPerBlock = juce::jmax ((juce::int64) 1, ((juce::int64) 1 << 18) / frameBytes);
    // The buffer is capped at the source's length, so a 100-frame file allocates 100 frames. A
    // length of 0 still gets one.
    bufferFrames = (int) juce::jlimit ((juce::int64) 1, framesPerBlock, lengthHint);
    bytes.malloc ((size_t) bufferFrames * (size_t) frameBytes);

    // clear() drops any eof or fail state left on the stream, which would otherwise make seekg
    // fail.
    stream->clear();
    stream->seekg (layout.dataOffset);
}

bool PcmFileSource::handles (const juce::File& file)
{
    return file.hasFileExtension ("wav;aif;aiff");
}

int PcmFileSource::read (float* const* destination, int maxFrames)
{
    // The count is bounded by the request, the block size and the frames left. With a length of
    // 1000, a position of 900 and a request of 512, it gives 100.
    const auto count = (int) juce::jmin ((juce::int64) juce::jmin (maxFrames, bufferFrames), lengthHint - position);

    if (count <= 0)
        return 0;

    const auto length = (std::streamsize) count * (std::streamsize) layout.getFrameBytes();

    if (! StreamIo::readExact (*stream, bytes.get(), length))
        throw std::runtime_error ("The sample data ends before the " + std::to_string (lengthHint) + " frames that the file held when it was opened");

    const auto type = layout.getSampleType();
    const bool bigEndian = layout.samplesAreBigEndian();

    // The rewriters' codec handles the common encodings; the rest are decoded here.
    if (const auto encoding = layout.getCodecEncoding())
    {
        // The buffer refers to the caller's channel pointers, so the codec writes straight into
        // destination.
        juce::AudioBuffer<float> view (destination, numChannels, count);
        PcmSampleCodec::decode (bytes, *encoding, bigEndian, view);
    }
    else
    {
        decodeRare (bytes, type, bigEndian, destination, numChannels, count);
    }

    // The position only advances after the bytes were read; a throw leaves it where it was.
    position += count;
    return count;
}

bool PcmFileSource::seek (juce::int64 frame)
{
    // A frame equal to the length is accepted; it puts the source at its end, where read returns
    // 0.
    if (frame < 0 || frame > lengthHint)
        return false;

    stream->clear();

    // With 4-byte frames and a data offset of 44, frame 10 lies at byte 84.
    if (! stream->seekg (layout.dataOffset + frame * layout.getFrameBytes()))
        return false;

    position = frame;
    return true;
}

} // namespace sysctl
