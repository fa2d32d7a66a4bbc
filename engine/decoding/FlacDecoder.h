/*
  ==============================================================================

   FlacDecoder.h
   Decodes a FLAC file a block at a time through libFLAC, noticing every
   decoding error on the way.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/AudioBlockSource.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace sysctl
{

//==============================================================================
/**
    A FLAC file decoded in order, one frame after the other, as float samples.

    The samples come out exactly as JUCE's FLAC reader gives them (each integer
    sample divided by 2^(bits - 1)), at any depth from 4 to 32 bits, mono or
    stereo or more, with fixed or variable block sizes, after an ID3v2 tag in
    front, with or without a total-sample count and an MD5 signature in the
    header.

    Damage is never passed on as audio. read() throws std::runtime_error
    "FLAC stream is damaged (<what>): <full path>" when libFLAC reports an error
    (a frame whose checksum does not match, lost sync, a bad frame header), when
    a frame's channel count, depth or rate differs from the stream's, when the
    stream ends short of the length its header announces, or, when asked for,
    when the decoded audio does not match the header's MD5 signature (checked
    once the stream has ended). What was delivered before such an error is not
    to be trusted. Data behind the last frame of a stream whose header gives its
    length (an ID3v1 tag, say) is not audio and is passed over.

    Every frame carries a checksum of its own, so damage to the audio is found
    without the signature; checking the signature as well costs about as much
    again as decoding 24-bit audio and is left to the rewriter, the last step
    before a track is replaced.

    Memory does not depend on the header: the decoder holds one frame (at most
    65535 samples per channel) besides libFLAC's own buffers, whatever length
    or block size the file claims.
*/
class FlacDecoder  : public AudioBlockSource
{
public:
    ~FlacDecoder() override;

    /** Opens a file and reads its metadata up to the first audio frame.

        Returns nullptr when the file cannot be opened, is not a FLAC stream, or its
        metadata is unusable (no STREAMINFO, a second STREAMINFO, a rate, depth or
        channel count that no FLAC stream can have, an error while reading it).
        With checkSignature, the end of the stream also checks the MD5 signature.
    */
    static std::unique_ptr<FlacDecoder> open (const juce::File& file, bool checkSignature = false);

    /** Opens a file as open() does, and so that seek() can move in it (libFLAC's seek, through
        the stream's seek table when it has one). Its MD5 signature is not checked.
    */
    static std::unique_ptr<FlacDecoder> openSeekable (const juce::File& file);

    /** The sample frames the header announces; 0 when it does not say. Nothing is
        allocated by it; read() checks it against what the stream holds.
    */
    juce::int64 getDeclaredLength() const noexcept;

    /** Where the FLAC stream (its "fLaC" marker) starts: at the stream's current position, or
        behind the ID3v2 tags there (Id3v2Tag::lengthAt: stacked tags, and a version 4 tag's
        footer when its header announces one).
        -1 when no FLAC stream starts there. Leaves the stream's position anywhere.

        libFLAC alone passes over one tag only, and not over its footer (which ID3v2.4 tags may
        have): the decoder and the metadata reader both find the stream here instead.
    */
    static juce::int64 findStreamStart (juce::InputStream& in);

    int read (float* const* destination, int maxFrames) override;

    /** Moves to a frame before the declared length with libFLAC's seek; false when the decoder
        was not opened with openSeekable(), the stream declares no length, or the seek fails
        (a file damaged where the seek lands, say). The frames from there on are those that
        decoding from the start gives.
    */
    bool seek (juce::int64 frame) override;

private:
    static std::unique_ptr<FlacDecoder> open (const juce::File& file, bool checkSignature, bool seekable);

    struct Impl;
    explicit FlacDecoder (std::unique_ptr<Impl>);

    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (FlacDecoder)
};

} // namespace sysctl
