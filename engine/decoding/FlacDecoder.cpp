/*
  ==============================================================================

   FlacDecoder.cpp

  ==============================================================================
*/

#include "engine/decoding/FlacDecoder.h"
#include "engine/tags/Id3v2Tag.h"

#include <FLAC/stream_decoder.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sysctl
{

namespace
{
    /** The largest block a FLAC frame can hold, per channel. */
    constexpr int maxFrameSamples = 65535;

    juce::String describe (FLAC__StreamDecoderErrorStatus status)
    {
        switch (status)
        {
            case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:           return "lost sync";
            case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:          return "a frame header is damaged";
            case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:  return "a frame does not match its checksum";
            case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:  return "a frame cannot be parsed";
            case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:        return "a metadata block is damaged";
            default:                                                    break;
        }

        return "decoder error " + juce::String ((int) status);
    }
}

//==============================================================================
struct FlacDecoder::Impl
{
    explicit Impl (const juce::File& f) : file (f) {}

    ~Impl()
    {
        if (decoder != nullptr)
            FLAC__stream_decoder_delete (decoder);

        if (input != nullptr)
            std::fclose (input);
    }

    //==============================================================================
    static FLAC__StreamDecoderReadStatus readCallback (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                       void* clientData)
    {
        auto* in = static_cast<Impl*> (clientData)->input;

        if (*bytes == 0)
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;

        *bytes = std::fread (buffer, 1, *bytes, in);

        if (std::ferror (in))
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;

        return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    // Positions and lengths as libFLAC sees them count from the stream's start, behind any tags.
    static FLAC__StreamDecoderSeekStatus seekCallback (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* clientData)
    {
        auto& self = *static_cast<Impl*> (clientData);
        std::clearerr (self.input);
        return fseeko (self.input, (off_t) (self.streamStart + (juce::int64) offset), SEEK_SET) == 0
                 ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                 : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tellCallback (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* clientData)
    {
        auto& self = *static_cast<Impl*> (clientData);
        const auto at = (juce::int64) ftello (self.input);

        if (at < self.streamStart)
            return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;

        *offset = (FLAC__uint64) (at - self.streamStart);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus lengthCallback (const FLAC__StreamDecoder*, FLAC__uint64* length, void* clientData)
    {
        auto& self = *static_cast<Impl*> (clientData);
        *length = (FLAC__uint64) juce::jmax ((juce::int64) 0, self.file.getSize() - self.streamStart);
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eofCallback (const FLAC__StreamDecoder*, void* clientData)
    {
        return std::feof (static_cast<Impl*> (clientData)->input) != 0;
    }

    static FLAC__StreamDecoderWriteStatus writeCallback (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                         const FLAC__int32* const buffer[], void* clientData)
    {
        return static_cast<Impl*> (clientData)->useFrame (*frame, buffer)
                 ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                 : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }

    static void metadataCallback (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* clientData)
    {
        auto& self = *static_cast<Impl*> (clientData);

        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;

        // A stream has one STREAMINFO, first; a second one is damage, whatever it claims.
        if (++self.streamInfoCount == 1)
            self.info = metadata->data.stream_info;
    }

    static void errorCallback (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* clientData)
    {
        static_cast<Impl*> (clientData)->noteDamage (describe (status));
    }

    //==============================================================================
    void noteDamage (const juce::String& what)
    {
        // A seek without a seek table lands in the middle of frames and looks for the next
        // one: what libFLAC reports on the way is not damage. A seek that fails says so itself.
        if (seeking)
            return;

        // Once every frame the header announces is decoded, what libFLAC trips over is
        // data behind the stream (an ID3v1 tag, say), not audio.
        if (declaredLength > 0 && decodedFrames >= declaredLength)
            return;

        if (damage.isEmpty())
            damage = what + " at sample frame " + juce::String (decodedFrames);
    }

    bool useFrame (const FLAC__Frame& frame, const FLAC__int32* const buffer[])
    {
        const auto& header = frame.header;

        if ((int) header.channels != numChannels || (int) header.bits_per_sample != bitsPerSample
            || header.sample_rate != info.sample_rate)
        {
            noteDamage ("a frame's channels, depth or rate differ from the stream's");
            return false;
        }

        const auto count = (int) header.blocksize;
        jassert (count <= maxFrameSamples);

        // A frame's samples are whole integers of bitsPerSample bits; dividing them by
        // 2^(bits - 1) in float is exact up to 24 bits and rounds above that as JUCE's
        // reader does.
        const auto scale = 1.0f / (float) (1u << (bitsPerSample - 1));
        const auto direct = count <= directRoom;

        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::convertFixedToFloat (direct ? directTarget[ch] : pending[(size_t) ch].data(),
                                                              buffer[ch], scale, count);

        if (direct)
            directCount = count;
        else
            pendingCount = count;

        decodedFrames += count;
        return true;
    }

    [[noreturn]] void throwDamaged (const juce::String& what) const
    {
        throw std::runtime_error (("FLAC stream is damaged (" + what + "): " + file.getFullPathName()).toStdString());
    }

    /** Decodes the next frame straight into `target` when it has room for it (`room`
        frames), else into `pending`; or notes the end of the stream. Returns the frames
        written to `target`.
    */
    int decodeNextFrame (float* const* target, int room)
    {
        pendingCount = pendingPosition = directCount = 0;
        directTarget = target;
        directRoom = room;
        const auto ok = FLAC__stream_decoder_process_single (decoder);
        directRoom = 0;

        if (damage.isNotEmpty())
            throwDamaged (damage);

        const auto state = FLAC__stream_decoder_get_state (decoder);

        if (state == FLAC__STREAM_DECODER_END_OF_STREAM)
            finishStream();
        else if (! ok || state > FLAC__STREAM_DECODER_END_OF_STREAM)
            throwDamaged (juce::String ("the decoder stopped: ") + FLAC__StreamDecoderStateString[state]);

        return directCount;
    }

    void finishStream()
    {
        ended = true;

        if (declaredLength > 0 && decodedFrames != declaredLength)
            throwDamaged ("it ends after " + juce::String (decodedFrames) + " sample frames, its header announces "
                          + juce::String (declaredLength));

        // finish() compares the MD5 signature of what was decoded with the header's (when it has one).
        if (! FLAC__stream_decoder_finish (decoder))
            throwDamaged ("the decoded audio does not match its header's signature");
    }

    //==============================================================================
    const juce::File file;
    std::FILE* input = nullptr;                // at the stream, behind any ID3v2 tags
    juce::int64 streamStart = 0;               // where the stream starts in the file
    bool seekable = false, seeking = false;
    FLAC__StreamDecoder* decoder = nullptr;
    FLAC__StreamMetadata_StreamInfo info {};
    int streamInfoCount = 0;

    int numChannels = 0, bitsPerSample = 0;
    juce::int64 declaredLength = 0;

    std::vector<std::vector<float>> pending;   // one frame, per channel
    int pendingCount = 0, pendingPosition = 0;
    std::vector<float*> targetPointers;        // per channel, into the caller's destination
    float* const* directTarget = nullptr;      // where the frame being decoded may go instead
    int directRoom = 0, directCount = 0;
    juce::int64 decodedFrames = 0;
    bool ended = false;
    juce::String damage;                       // the first problem seen; empty while there is none
};

//==============================================================================
FlacDecoder::FlacDecoder (std::unique_ptr<Impl> implToUse)
    : impl (std::move (implToUse))
{
    numChannels = impl->numChannels;
    sampleRate = (double) impl->info.sample_rate;
    bitsPerSample = impl->bitsPerSample;
    lengthHint = impl->declaredLength > 0 ? impl->declaredLength : -1;
}

FlacDecoder::~FlacDecoder() = default;

juce::int64 FlacDecoder::findStreamStart (juce::InputStream& in)
{
    const auto tagsStart = in.getPosition();
    const auto start = tagsStart + Id3v2Tag::lengthAt (in, tagsStart);
    juce::uint8 marker[4] = {};

    if (! in.setPosition (start) || in.read (marker, 4) != 4 || std::memcmp (marker, "fLaC", 4) != 0)
        return -1;

    return start;
}

std::unique_ptr<FlacDecoder> FlacDecoder::open (const juce::File& file, bool checkSignature)
{
    return open (file, checkSignature, false);
}

std::unique_ptr<FlacDecoder> FlacDecoder::openSeekable (const juce::File& file)
{
    return open (file, false, true);
}

std::unique_ptr<FlacDecoder> FlacDecoder::open (const juce::File& file, bool checkSignature, bool seekable)
{
    juce::int64 streamStart = -1;

    {
        juce::FileInputStream in (file);

        if (in.openedOk())
            streamStart = findStreamStart (in);
    }

    if (streamStart < 0)
        return {};

    auto impl = std::make_unique<Impl> (file);
    impl->input = std::fopen (file.getFullPathName().toRawUTF8(), "rb");

    if (impl->input == nullptr || fseeko (impl->input, (off_t) streamStart, SEEK_SET) != 0)
        return {};

    impl->decoder = FLAC__stream_decoder_new();

    if (impl->decoder == nullptr)
        return {};

    FLAC__stream_decoder_set_md5_checking (impl->decoder, checkSignature);

    // The stream is read from where it starts, so that libFLAC never meets the tags in front.
    // Only a seekable decoder has the seek, tell, length and end-of-file callbacks; nothing
    // seeks in the others.
    impl->streamStart = streamStart;
    impl->seekable = seekable;

    if (FLAC__stream_decoder_init_stream (impl->decoder, Impl::readCallback,
                                          seekable ? Impl::seekCallback : nullptr,
                                          seekable ? Impl::tellCallback : nullptr,
                                          seekable ? Impl::lengthCallback : nullptr,
                                          seekable ? Impl::eofCallback : nullptr,
                                          Impl::writeCallback, Impl::metadataCallback, Impl::errorCallback,
                                          impl.get()) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return {};

    if (! FLAC__stream_decoder_process_until_end_of_metadata (impl->decoder)
        || impl->damage.isNotEmpty() || impl->streamInfoCount != 1)
        return {};

    const auto& info = impl->info;

    if (info.channels < 1 || info.channels > FLAC__MAX_CHANNELS
        || info.bits_per_sample < FLAC__MIN_BITS_PER_SAMPLE || info.bits_per_sample > 32
        || info.sample_rate == 0)
        return {};

    impl->numChannels = (int) info.channels;
    impl->bitsPerSample = (int) info.bits_per_sample;
    impl->declaredLength = (juce::int64) info.total_samples;
    impl->pending.assign ((size_t) impl->numChannels, std::vector<float> ((size_t) maxFrameSamples));
    impl->targetPointers.resize ((size_t) impl->numChannels);

    return std::unique_ptr<FlacDecoder> (new FlacDecoder (std::move (impl)));
}

juce::int64 FlacDecoder::getDeclaredLength() const noexcept
{
    return impl->declaredLength;
}

bool FlacDecoder::seek (juce::int64 frame)
{
    auto& d = *impl;

    if (! d.seekable || d.ended || frame < 0 || frame >= d.declaredLength)
        return false;

    // libFLAC hands over the frame it lands in from the frame sought on, which waits in
    // `pending` for the next read.
    d.pendingCount = d.pendingPosition = d.directCount = d.directRoom = 0;
    d.decodedFrames = frame;
    d.seeking = true;
    const auto ok = FLAC__stream_decoder_seek_absolute (d.decoder, (FLAC__uint64) frame) != 0;
    d.seeking = false;

    return ok && d.damage.isEmpty() && d.pendingCount > 0;
}

int FlacDecoder::read (float* const* destination, int maxFrames)
{
    auto& d = *impl;
    int done = 0;

    while (done < maxFrames)
    {
        if (d.pendingPosition < d.pendingCount)
        {
            const auto count = juce::jmin (maxFrames - done, d.pendingCount - d.pendingPosition);

            for (int ch = 0; ch < numChannels; ++ch)
                std::copy_n (d.pending[(size_t) ch].data() + d.pendingPosition, count, destination[ch] + done);

            d.pendingPosition += count;
            done += count;
            continue;
        }

        if (d.ended)
            break;

        // Most frames fit what is left of the destination and are converted straight
        // into it; a larger one waits in `pending`.
        std::vector<float*>& target = d.targetPointers;
        for (int ch = 0; ch < numChannels; ++ch)
            target[(size_t) ch] = destination[ch] + done;

        done += d.decodeNextFrame (target.data(), maxFrames - done);
    }

    return done;
}

} // namespace sysctl
