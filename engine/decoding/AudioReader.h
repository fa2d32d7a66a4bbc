/*
  ==============================================================================

   AudioReader.h
   Decodes a track of any supported format into float samples: whole, a block
   at a time, or only a window of it.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/AudioBlockSource.h"
#include "engine/decoding/AudioData.h"
#include "engine/decoding/ReadErrors.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace sysctl
{

class LameDecoder;

//==============================================================================
/**
    Opens and decodes tracks of the supported formats (WAV, AIFF, FLAC, MP3).

    openSource() opens a track for decoding a block at a time; read() decodes the
    whole file into memory. A file whose extension is not supported, or that does
    not exist, gives nullptr / the empty AudioData without a word. A file that no
    decoder can read throws std::runtime_error
    "Error reading audio data from file: <full path>"; so does a track with more
    sample frames than one buffer can hold (2^31 - 1), whose message says so.

    WAV (RIFF, RIFX, RF64) and AIFF/AIFF-C files are read with PcmLayout, the reading
    of their header that the rewriters use too, and decoded by PcmFileSource. Their
    header is checked against the file before anything is decoded or allocated: a
    damaged one throws the read error with what is wrong in brackets, and no more
    frames are read than the file holds.

    MP3 files are decoded by libmpg123 (Mp3BlockSource); those it refuses (no audio
    found, or an error part-way) go to the external decoder (LameDecoder). For every
    other format there is no second decoder. FLAC files are decoded by FlacDecoder,
    for which any damage it finds is a failed read.
*/
class AudioReader
{
public:
    AudioReader();
    ~AudioReader();

    /** Called with a track's channel count before its samples are decoded; it may
        throw to refuse the track without paying for the decode.
    */
    using ChannelCheck = std::function<void (int numChannels)>;

    /** Decodes the whole file. */
    AudioData read (const juce::File& file);

    /** Decodes the whole file, asking checkChannels first (when given). */
    AudioData read (const juce::File& file, const ChannelCheck& checkChannels);

    /** Gives the length in frames of a window for a track's sample rate. */
    using WindowLength = std::function<int (double sampleRate)>;

    /** Reads only a window of the file: windowLength (rate) frames from windowStart, placed by
        WindowPlacement::place (moved back to end with the track when they would run past its
        end, or the whole track when it is shorter), the same samples that read() gives there.

        WAV, AIFF and FLAC files whose header gives their length are read from the window's
        first frame on (PCM by its offset, FLAC with libFLAC's seek) up to its last. Every other
        file, and one of those where that does not work out (a failed seek, damage in the window,
        a stream shorter than its header says), is decoded whole as read() does (the same
        decoders, the same fallback, the same errors), of which only the window is kept. Holds
        the window and one block, whatever the track's length.
    */
    AudioData readWindow (const juce::File& file, juce::int64 windowStart, const WindowLength& windowLength);

    /** Opens the file for decoding a block at a time, asking checkChannels first (when
        given). Returns nullptr for a file whose extension is not supported or that does
        not exist; throws the read error for a file that no decoder can open, and the
        too-long error for a header that announces more frames than read() can hold.
    */
    std::unique_ptr<AudioBlockSource> openSource (const juce::File& file, const ChannelCheck& checkChannels = {});

    /** For a track whose source failed part-way: logs "fallback audio reader invoked
        <path>" and opens it with the second decoder (MP3 only), or throws the read error.
    */
    std::unique_ptr<AudioBlockSource> openFallbackSource (const juce::File& file, const ChannelCheck& checkChannels = {});

    /** Collects every frame of an opened source into one buffer, growing it with the data
        (a length hint is trusted only as far as the file's size makes it plausible). Throws
        what the source throws, and the too-long error for a track of more than maxFrames.
    */
    static AudioData readAll (AudioBlockSource& source, const juce::File& file);

    /** The format manager the reader decodes with (basic formats registered). */
    juce::AudioFormatManager& getFormatManager() noexcept    { return *formatManager; }

    /** Frames of one track that one buffer can hold. */
    static constexpr juce::int64 maxFrames = maxTrackFrames;


private:
    using Collect = std::function<AudioData (AudioBlockSource&)>;
    AudioData decode (const juce::File& file, const ChannelCheck& checkChannels, const Collect& collect);

    std::unique_ptr<AudioBlockSource> openPrimarySource (const juce::File& file, const ChannelCheck& checkChannels);
    std::unique_ptr<AudioBlockSource> openFlacSource (const juce::File& file, const ChannelCheck& checkChannels);
    std::optional<AudioData> readWindowBySeeking (const juce::File& file, juce::int64 windowStart,
                                                  const WindowLength& windowLength);
    std::unique_ptr<AudioBlockSource> openSecondSource (const juce::File& file, const ChannelCheck& checkChannels);
    std::unique_ptr<AudioBlockSource> openPcmSource (const juce::File& file, const ChannelCheck& checkChannels);

    std::unique_ptr<juce::AudioFormatManager> formatManager;
    std::unique_ptr<LameDecoder> lameDecoder;  // MP3s that libmpg123 refuses

    JUCE_DECLARE_NON_COPYABLE (AudioReader)
};

} // namespace sysctl
