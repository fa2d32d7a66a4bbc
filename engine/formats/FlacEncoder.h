/*
  ==============================================================================

   FlacEncoder.h
   Writes a new FLAC file: its metadata first, then the audio a block at a time.

  ==============================================================================
*/

#pragma once

#include "engine/formats/FlacMetadata.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace sysctl
{

//==============================================================================
/**
    Encodes float samples into a new FLAC file through libFLAC, in one pass.

    The file is laid out as "fLaC", STREAMINFO, a SEEKTABLE (a point every ten
    seconds, at most 8192 points, when the length is known in advance), the
    given metadata blocks in their order, and 8192 bytes of PADDING, followed by
    the audio frames. STREAMINFO and SEEKTABLE are completed by finish().

    The samples are turned into integers exactly as JUCE's FLAC writer does
    (clipped to [-1, 1], scaled by 2^31 - 1, rounded, shifted down to the depth),
    and the frames are encoded with the settings of that writer at its default
    quality, so that the audio is what it has always been. Like that writer, it
    encodes 16 and 24 bits only.

    Every write is checked: a failure anywhere (a full disk, a file that cannot
    grow) makes write() or finish() return false, and the file is then not to be
    used. The file is never renamed or deleted here.
*/
class FlacEncoder
{
public:
    struct Format
    {
        double sampleRate = 0.0;
        int numChannels = 0;
        int bitsPerSample = 0;
    };

    /** The outcome of creating the file and writing its metadata. */
    enum class Status
    {
        ready,              // the metadata is written; audio may follow
        cannotEncode,       // a depth other than 16 or 24 bits, or the file cannot be created
        metadataNotWritten  // the file was created, but its metadata could not be written
    };

    /** Creates `file` (replacing what is there), starts the encoder and writes the metadata.
        `expectedLength` is the number of frames that will follow, or 0 when it is not known
        (the file then gets no SEEKTABLE). Check getStatus() before writing.
    */
    FlacEncoder (const juce::File& file, const Format& format, const std::vector<FlacMetadataBlock>& blocks,
                 juce::int64 expectedLength);

    ~FlacEncoder();

    Status getStatus() const noexcept;

    /** Depths the encoder writes. */
    static bool canEncode (int bitsPerSample) noexcept     { return bitsPerSample == 16 || bitsPerSample == 24; }

    /** Encodes numFrames frames of channels[0 .. numChannels - 1]. Returns false on a failure. */
    bool write (const float* const* channels, int numFrames);

    /** Encodes the last frame, completes STREAMINFO and SEEKTABLE and closes the file.
        Returns true when the whole file was written.
    */
    bool finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (FlacEncoder)
};

} // namespace sysctl
