/*
  ==============================================================================

   FlacEncoder.cpp

  ==============================================================================
*/

#include "engine/formats/FlacEncoder.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <limits>

namespace sysctl
{

namespace
{
    // Bytes in a STREAMINFO body: 2 + 2 + 3 + 3 for the block and frame sizes, 8 packed bytes,
    // then a 16-byte MD5.
    constexpr int streamInfoLength = 34;
    // Each seek point is an 8-byte sample number, an 8-byte byte offset and a 2-byte frame length.
    constexpr int seekPointLength = 18;
    constexpr int paddingLength = 8192;
    // A metadata block header holds its length in 24 bits, so a longer body could not be
    // described.
    constexpr int maxBlockLength = (1 << 24) - 1;
    constexpr juce::uint64 maxSeekPoints = 8192;   // over 22 hours at one point every ten seconds

    /** Frames converted and handed to libFLAC at a time. */
    constexpr int chunkFrames = 8192;

    /** A sample as JUCE's writers turn floats into integers, then shifted down to the depth. */
    inline FLAC__int32 toSample (float value, int shift) noexcept
    {
        // The value is clamped before scaling, so out-of-range floats saturate instead of
        // overflowing int.
        const double sample = value;
        int scaled;

        if (sample <= -1.0)
            scaled = std::numeric_limits<int>::min();
        else if (sample >= 1.0)
            scaled = std::numeric_limits<int>::max();
        else
            scaled = juce::roundToInt (std::numeric_limits<int>::max() * sample);

        // Keeps the top bits of the 32-bit value. For example, -1.0 at 24 bits (shift 8) becomes
        // INT_MIN >> 8 = -8388608, and 1.0 becomes 8388607.
        return scaled >> shift;
    }

    // The first byte holds the 7-bit block type, with the top bit marking the last metadata block;
    // the next three bytes hold the length, big-endian.
    void writeBlockHeader (juce::OutputStream& out, int type, size_t length, bool isLast)
    {
        const juce::uint8 header[4] = { (juce::uint8) (type | (isLast ? 0x80 : 0)),
                                        (juce::uint8) (length >> 16), (juce::uint8) (length >> 8), (juce::uint8) length };
        out.write (header, 4);
    }

    // Writes the low numBytes bytes of value, most significant first, and drops higher bits;
    // 0x123456 in 3 bytes becomes 12 34 56.
    void putBigEndian (juce::uint8* dest, juce::uint64 value, int numBytes) noexcept
    {
        for (int i = numBytes; --i >= 0;)
        {
            dest[i] = (juce::uint8) (value & 0xff);
            value >>= 8;
        }
    }

    juce::MemoryBlock streamInfoBytes (const FLAC__StreamMetadata_StreamInfo& info)
    {
        juce::MemoryBlock block (streamInfoLength, true);
        auto* b = static_cast<juce::uint8*> (block.getData());
        putBigEndian (b, info.min_blocksize, 2);
        putBigEndian (b + 2, info.max_blocksize, 2);
        putBigEndian (b + 4, info.min_framesize, 3);
        putBigEndian (b + 7, info.max_framesize, 3);
        // 20 bits of rate, 3 of channels - 1, 5 of depth - 1, 36 of length
        const auto packed = ((juce::uint64) info.sample_rate << 44) | ((juce::uint64) (info.channels - 1) << 41)
                          | ((juce::uint64) (info.bits_per_sample - 1) << 36) | (info.total_samples & 0xfffffffffull);
        // For 44100 Hz 16-bit stereo, this is 44100 << 44 | 1 << 41 | 15 << 36, with the sample
        // count masked to 36 bits.
        putBigEndian (b + 10, packed, 8);
        std::memcpy (b + 18, info.md5sum, 16);
        return block;
    }

    // The first sample of a frame, that frame's byte offset counted from the first audio frame,
    // and its sample count.
    struct SeekPoint
    {
        juce::uint64 sample = 0, offset = 0;
        unsigned int frameSamples = 0;
    };
}

//==============================================================================
struct FlacEncoder::Impl
{
    // Nothing is opened here; start() opens the file and creates the encoder.
    Impl (const juce::File& f, const Format& fmt) : file (f), format (fmt) {}

    ~Impl()
    {
        // The encoder exists only once start() got past FLAC__stream_encoder_new.
        if (encoder != nullptr)
        {
            discard = true;   // deleting an unfinished encoder flushes it: nothing more is written
            FLAC__stream_encoder_delete (encoder);
        }
    }

    //==============================================================================
    static FLAC__StreamEncoderWriteStatus writeCallback (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                         uint32_t samples, uint32_t, void* clientData)
    {
        // clientData is the Impl handed to FLAC__stream_encoder_init_stream in start().
        auto& self = *static_cast<Impl*> (clientData);

        // The encoder's own "fLaC" and STREAMINFO come with no samples: the file already
        // has its metadata, and finish() puts the final STREAMINFO in place.
        if (samples == 0 || self.discard)
            return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;

        // This runs before the counters advance, because noteFrame takes encodedSamples and
        // frameBytes as this frame's start.
        self.noteFrame (samples);

        if (! self.out->write (buffer, bytes))
        {
            // write() and finish() both check this flag, so one failed write ends the encoding.
            self.failed = true;
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }

        // Bytes are counted only after a successful write; finish() compares the file size against
        // metadata plus this total.
        self.frameBytes += (juce::int64) bytes;
        self.encodedSamples += samples;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    static void metadataCallback (const FLAC__StreamEncoder*, const FLAC__StreamMetadata* metadata, void* clientData)
    {
        auto& self = *static_cast<Impl*> (clientData);

        if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
        {
            // The final STREAMINFO carries the real sample count, frame sizes and MD5; finish()
            // needs it and refuses without it.
            self.finalInfo = metadata->data.stream_info;
            self.haveFinalInfo = true;
        }
    }

    /** Seek points whose target sample lies in the frame that starts at encodedSamples. */
    void noteFrame (uint32_t samples)
    {
        // Every pending target k * seekSpacing below this frame's end maps to this frame. With
        // spacing 441000 and a 4096-sample frame at 438272, target 1 gets {438272, frameBytes,
        // 4096}.
        const auto end = encodedSamples + samples;

        // Targets past the table's size are dropped, so a track longer than expected gets no extra
        // points.
        while (nextSeekTarget < seekPoints.size() && (juce::uint64) nextSeekTarget * seekSpacing < end)
            seekPoints[nextSeekTarget++] = { encodedSamples, (juce::uint64) frameBytes, samples };
    }

    //==============================================================================
    bool start (const std::vector<FlacMetadataBlock>& blocks, juce::int64 expectedLength)
    {
        // These checks fail before the file is touched, so the status stays cannotEncode.
        if (! canEncode (format.bitsPerSample) || format.numChannels < 1 || format.numChannels > 8
            || format.sampleRate < 1.0 || format.sampleRate > FLAC__MAX_SAMPLE_RATE)
            return false;

        out = std::make_unique<juce::FileOutputStream> (file, (size_t) 0x8000);

        // A file stream opened on an existing file appends to it.
        if (! out->openedOk() || ! out->setPosition (0) || out->truncate().failed())
            return false;

        // The file has already been emptied here, so a failure from this point leaves it empty.
        encoder = FLAC__stream_encoder_new();

        if (encoder == nullptr)
            return false;

        // The settings of JUCE's FLAC writer at quality option 0: libFLAC's defaults
        // (compression level 5) with these changes.
        const auto stereo = format.numChannels == 2;
        FLAC__stream_encoder_set_do_mid_side_stereo (encoder, stereo);
        FLAC__stream_encoder_set_loose_mid_side_stereo (encoder, stereo);
        FLAC__stream_encoder_set_channels (encoder, (uint32_t) format.numChannels);
        FLAC__stream_encoder_set_bits_per_sample (encoder, (uint32_t) format.bitsPerSample);
        FLAC__stream_encoder_set_sample_rate (encoder, (uint32_t) format.sampleRate);
        // Zero leaves the block size to libFLAC.
        FLAC__stream_encoder_set_blocksize (encoder, 0);
        FLAC__stream_encoder_set_do_escape_coding (encoder, true);

        // A point every ten seconds; the expected length comes from a header, so the table's
        // size is bounded whatever it claims.
        if (expectedLength > 0)
        {
            const auto length = (juce::uint64) expectedLength;
            // The spacing is ten seconds, or wider if more than maxSeekPoints would be needed. At
            // 44100 Hz and 10,000,000 frames, it is max(441000, 1221) = 441000, giving (9999999 /
            // 441000) + 1 = 23 points.
            seekSpacing = juce::jmax ((juce::uint64) format.sampleRate * 10, (length + maxSeekPoints - 1) / maxSeekPoints);
            seekPoints.resize ((size_t) ((length - 1) / seekSpacing + 1));
        }

        if (! writeMetadata (blocks, expectedLength))
        {
            // Kept apart from cannotEncode, which the other failures here leave in place.
            status = Status::metadataNotWritten;
            return false;
        }

        // No seek or tell callbacks are passed; finish() patches STREAMINFO and SEEKTABLE itself
        // at the saved positions.
        return FLAC__stream_encoder_init_stream (encoder, writeCallback, nullptr, nullptr, metadataCallback, this)
                 == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    }

    bool writeMetadata (const std::vector<FlacMetadataBlock>& blocks, juce::int64 expectedLength)
    {
        // All sizes are checked before anything is written.
        for (auto& block : blocks)
            if (block.body.getSize() > (size_t) maxBlockLength)
                return false;

        out->write ("fLaC", 4);

        // The minimum and maximum sizes and the MD5 stay zero until finish() overwrites this body.
        FLAC__StreamMetadata_StreamInfo provisional {};
        provisional.sample_rate = (uint32_t) format.sampleRate;
        provisional.channels = (uint32_t) format.numChannels;
        provisional.bits_per_sample = (uint32_t) format.bitsPerSample;
        provisional.total_samples = (FLAC__uint64) juce::jmax ((juce::int64) 0, expectedLength);
        writeBlockHeader (*out, FLAC__METADATA_TYPE_STREAMINFO, streamInfoLength, false);
        // Points at the body, behind its 4-byte header, so finish() can overwrite exactly the 34
        // bytes.
        streamInfoPosition = out->getPosition();
        out->write (streamInfoBytes (provisional).getData(), streamInfoLength);

        if (! seekPoints.empty())
        {
            writeBlockHeader (*out, FLAC__METADATA_TYPE_SEEKTABLE, seekPoints.size() * seekPointLength, false);
            seekTablePosition = out->getPosition();
            // Zeros reserve the table at its final size; finish() rewrites these bytes and the
            // metadata length never changes.
            out->writeRepeatedByte (0, seekPoints.size() * seekPointLength);
        }

        for (auto& block : blocks)
        {
            writeBlockHeader (*out, block.type, block.body.getSize(), false);
            out->write (block.body.getData(), block.body.getSize());
        }

        // Padding always comes last, so only its header carries the last-block flag.
        writeBlockHeader (*out, FLAC__METADATA_TYPE_PADDING, paddingLength, true);
        out->writeRepeatedByte (0, paddingLength);

        // What went to the disk is checked now, before any audio follows it.
        firstFramePosition = 4 + 4 + streamInfoLength + 4 + paddingLength
                           + (seekPoints.empty() ? 0 : 4 + (juce::int64) seekPoints.size() * seekPointLength);

        // Each caller block adds its 4-byte header and body. With no blocks and no table, audio
        // starts at 4 + 4 + 34 + 4 + 8192 = 8238.
        for (auto& block : blocks)
            firstFramePosition += 4 + (juce::int64) block.body.getSize();

        // A write cut short by a full disk does not always set the stream's status: the
        // size on disk tells.
        out->flush();
        return ! out->getStatus().failed() && file.getSize() == firstFramePosition;
    }

    /** The seek points as they go into the SEEKTABLE: those of the frames written, in
        order and without repeats, then placeholders. */
    juce::MemoryBlock seekTableBytes() const
    {
        // The table keeps the size reserved in writeMetadata; unfilled entries become
        // placeholders.
        juce::MemoryBlock block (seekPoints.size() * seekPointLength, true);
        auto* b = static_cast<juce::uint8*> (block.getData());
        size_t written = 0;

        // Only targets below nextSeekTarget were reached by an encoded frame.
        for (size_t i = 0; i < nextSeekTarget; ++i)
        {
            const auto& point = seekPoints[i];

            // Two targets landing in one frame would give identical points; only the first is
            // kept.
            if (written > 0 && point.sample == seekPoints[i - 1].sample)
                continue;

            auto* dest = b + written++ * seekPointLength;
            putBigEndian (dest, point.sample, 8);
            putBigEndian (dest + 8, point.offset, 8);
            putBigEndian (dest + 16, point.frameSamples, 2);
        }

        // A sample number of all ones marks a placeholder point, and the rest of its bytes stay
        // zero. If 23 slots were reserved but 20 distinct points were written, 3 placeholders
        // follow.
        for (; written < seekPoints.size(); ++written)
            putBigEndian (b + written * seekPointLength, std::numeric_limits<juce::uint64>::max(), 8);

        return block;
    }

    bool writeAt (juce::int64 position, const juce::MemoryBlock& bytes)
    {
        // Used only by finish() to overwrite bytes already written inside the metadata.
        return out->setPosition (position) && out->write (bytes.getData(), bytes.getSize());
    }

    //==============================================================================
    const juce::File file;
    const Format format;
    // Becomes metadataNotWritten if writeMetadata fails, or ready if start succeeds; otherwise it
    // stays as is.
    Status status = Status::cannotEncode;
    std::unique_ptr<juce::FileOutputStream> out;
    FLAC__StreamEncoder* encoder = nullptr;

    // The buffers are sized once by the constructor; samplePointers point into them, so they must
    // not be resized afterwards.
    std::vector<std::vector<FLAC__int32>> samples;   // one chunk, per channel
    std::vector<const FLAC__int32*> samplePointers;

    // frameBytes counts only audio frame bytes, so seek offsets are measured from
    // firstFramePosition.
    juce::int64 streamInfoPosition = 0, seekTablePosition = 0, firstFramePosition = 0, frameBytes = 0;
    juce::uint64 encodedSamples = 0;
    juce::uint64 seekSpacing = 0;
    std::vector<SeekPoint> seekPoints;               // one per target sample k * seekSpacing
    size_t nextSeekTarget = 0;

    FLAC__StreamMetadata_StreamInfo finalInfo {};
    bool haveFinalInfo = false, failed = false, finished = false, discard = false;
};

//==============================================================================
FlacEncoder::FlacEncoder (const juce::File& file, const Format& format, const std::vector<FlacMetadataBlock>& blocks,
                          juce::int64 expectedLength)
    : impl (std::make_unique<Impl> (file, format))
{
    // Buffers are set up only on success; on any failure, write() and finish() see a status other
    // than ready and return false.
    if (impl->start (blocks, expectedLength))
    {
        impl->status = Status::ready;
        impl->samples.assign ((size_t) format.numChannels, std::vector<FLAC__int32> ((size_t) chunkFrames));

        for (auto& channel : impl->samples)
            impl->samplePointers.push_back (channel.data());
    }
}

// Defined here, where Impl is complete, as the unique_ptr member requires.
FlacEncoder::~FlacEncoder() = default;

FlacEncoder::Status FlacEncoder::getStatus() const noexcept
{
    return impl->status;
}

bool FlacEncoder::write (const float* const* channels, int numFrames)
{
    auto& d = *impl;

    // Once finished or failed, no further samples are accepted.
    if (d.status != Status::ready || d.failed || d.finished)
        return false;

    // For 16-bit output, shift is 16, so the top 16 bits of the scaled value are kept.
    const auto shift = 32 - d.format.bitsPerSample;

    // Converted and encoded in chunks; 20000 frames go as 8192, 8192 and 3616.
    for (int start = 0; start < numFrames; start += chunkFrames)
    {
        const auto count = juce::jmin (chunkFrames, numFrames - start);

        for (size_t ch = 0; ch < d.samples.size(); ++ch)
        {
            // channels must hold one pointer per format channel, each to at least numFrames
            // floats.
            const auto* src = channels[ch] + start;
            auto* dest = d.samples[ch].data();

            for (int i = 0; i < count; ++i)
                dest[i] = toSample (src[i], shift);
        }

        // failed is checked as well, since the write callback sets it when a write to the file
        // fails.
        if (! FLAC__stream_encoder_process (d.encoder, d.samplePointers.data(), (uint32_t) count) || d.failed)
        {
            d.failed = true;
            return false;
        }
    }

    return true;
}

bool FlacEncoder::finish()
{
    auto& d = *impl;

    if (d.status != Status::ready || d.finished)
        return false;

    // Set before the encoder finishes, so a failed finish cannot be retried and later writes are
    // refused.
    d.finished = true;

    if (! FLAC__stream_encoder_finish (d.encoder) || d.failed || ! d.haveFinalInfo)
        return false;

    // Replaces the provisional STREAMINFO with the encoder's final one.
    if (! d.writeAt (d.streamInfoPosition, streamInfoBytes (d.finalInfo)))
        return false;

    if (! d.seekPoints.empty() && ! d.writeAt (d.seekTablePosition, d.seekTableBytes()))
        return false;

    d.out->flush();
    const auto ok = ! d.out->getStatus().failed();
    // Closes the file before its size is read below.
    d.out.reset();

    // The size must equal the metadata plus every audio byte the callback counted; 8238 metadata
    // bytes plus 1,000,000 frame bytes require exactly 1,008,238.
    return ok && d.file.getSize() == d.firstFramePosition + d.frameBytes;
}

} // namespace sysctl
