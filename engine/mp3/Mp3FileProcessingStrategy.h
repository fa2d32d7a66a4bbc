/*
  ==============================================================================

   Mp3FileProcessingStrategy.h
   The rewriter for MP3 working copies: lossless gain steps without a limiter,
   decode - limit - re-encode with the tags carried over when limiting.

  ==============================================================================
*/

#pragma once

#include "engine/formats/IAudioFileProcessingStrategy.h"
#include "engine/formats/RewriteRefusal.h"
#include "engine/mp3/LameEncoder.h"
#include "engine/decoding/Mp3StreamParser.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace sysctl
{

class FloatSampleFile;
class TemporaryFile;

/** What the encoding and the reassembly need to know about the source. */
struct Mp3RewriteParams
{
    double sampleRate = 44100.0;
    int numChannels = 2;
    int bitrateKbps = 320;
    juce::MemoryBlock leadingTags;    // the ID3v2 tags in front of the audio (one, or stacked), byte for byte
    juce::MemoryBlock trailingData;   // everything behind the audio, byte for byte: ID3v1, APE, Lyrics3 tags, other data
    std::optional<std::array<uint8_t, 4>> firstFrameHeader;
};

/** What the limiter path reads from a working copy before it decodes it. */
struct Mp3SourceInfo
{
    /** The tags and the first frame to carry over; the rate, channel
        count and bitrate are those of a fresh record until takeDecodedFormat(). */
    Mp3RewriteParams params;

    /** How far the decoded audio moves to line up with the source: positive earlier (its first
        samples dropped, as many zeros at the end), negative later (zeros in front). */
    int compensation = 0;

    // What the bitrate estimate needs
    bool hasXing = false;             // a Xing/Info header, whose delay and padding the decoders honour
    uint32_t xingFrameCount = 0;      // the audio frames that the Xing or VBRI header counts, 0 when unknown
    int samplesPerFrame = 1152;
    juce::int64 audioBytes = 0;       // the audio frames' bytes: from the first frame, or from behind a
                                      // Xing/Info/VBRI header frame, to the end of the last whole frame
    int firstFrameBitrate = 0;        // kbit/s, 0 when unknown

    /** Takes the decoded audio's channel count, and its rate when above 0, into params and
        estimates the bitrate from the frame count of the Xing or VBRI header and the audio's
        size (or takes the first frame's bitrate when there is no such count and no Xing header). */
    void takeDecodedFormat (double sampleRate, int numChannels);
};

/**
    Rewrites ".mp3" working copies.

    Without a limiter the gain is applied losslessly (whole 1.5 dB steps written
    into the frames of a copy, which then replaces the working copy). With a
    limiter the track is decoded with the external LAME program, limited,
    shifted to make up for the decoders' delays, re-encoded at the nearest
    constant bitrate with a tag that tells decoders its delay and padding, and
    reassembled between the source's own ID3v2 tags and whatever followed its
    audio (ID3v1, APE and Lyrics3 tags, other data). A re-encoded track that
    decodes above full scale is encoded again, lower by the excess. Either way
    the working copy is replaced in one step, and every problem leaves it
    exactly as it was and is thrown as std::runtime_error.

    The limiter path never holds the track: the decoded WAV is read a block at a
    time, the limited track is kept in a temporary file of 32-bit floats (read
    back for every encode), the encoder's input is written from it a block at a
    time, and the encoded stream is copied into place with only its first frame
    in memory. Every temporary file lies beside the working copy (TemporaryFile)
    and is gone when process() returns.
*/
class Mp3FileProcessingStrategy : public IAudioFileProcessingStrategy
{
public:
    /** Uses the LAME program found by LameProgram::defaultLocation(). */
    Mp3FileProcessingStrategy();

    /** Uses the given program (which may be missing) for decoding and encoding; each run of it
        may take timeoutMs before it is killed and the track fails. */
    Mp3FileProcessingStrategy (const juce::File& lameProgram, int timeoutMs);

    ~Mp3FileProcessingStrategy() override;

    float process (const juce::File& workingFile, float linearGain,
                   std::unique_ptr<LimiterProcessor> limiter) override;

    /** How far below the limiter's output the last limited track was encoded, in dB. */
    float getLastEncoderCutDb() const noexcept override    { return lastEncoderCutDb; }

    /** Why process() would refuse the file, from the same readings of it, or nothing:
        with the limiter, the search for its audio (Layer I and II are decoded and encoded
        again; free format is refused); with plain gain of `gainDb`, the lossless gain's walk
        to the first Layer III frame (Layer I or II, or free format, are refused; a gain of
        0 dB reads nothing and is never refused). Logs nothing. A refused file is thrown out
        of process() as RewriteRefusedException with this refusal.
    */
    static std::optional<RewriteRefusal> refusalFor (const juce::File& track, bool limited, float gainDb);

    /** Applies whole gain steps to a copy of the working file and puts the copy in its place.
        Returns Mp3LosslessGain's result; on a non-zero result the working file is unchanged.
    */
    int applyLosslessGain (const juce::File& workingFile, float gainDb);

    /** Encodes the buffer and writes [params.leadingTags][audio, patched][params.trailingData] to
        outputFile. When lame writes no Xing/Info frame (its frames are too small for one), an
        Info frame with a LAME tag giving lame's delay and the padding goes in front of the audio.
        Returns false (with a log line) when anything fails; the temporary audio file is
        deleted on every path.
    */
    bool encodeAndAssemble (const juce::AudioBuffer<float>& buffer, const juce::File& outputFile,
                            const Mp3RewriteParams& params);

    /** Opens the samples to encode, from their first frame, each time it is called. */
    using SampleOpener = std::function<std::unique_ptr<AudioBlockSource>()>;

    /** encodeAndAssemble of the numFrames frames that `samples` opens, read a block at a time
        (the encoder's probe of a second, then the whole track), byte for byte what encoding a
        buffer that holds them writes.
    */
    bool encodeAndAssemble (const SampleOpener& samples, juce::int64 numFrames, const juce::File& outputFile,
                            const Mp3RewriteParams& params);

    /** Reads the tags, the audio's extent, the first frame and the Xing/LAME tag (or VBRI
        header) of a working copy for the limiter path, with the log lines about them. Throws
        std::runtime_error ("Failed to extract ID3v2 tag from: ", "Failed to extract ID3v1 tag
        from: ", "Failed to extract the data around the audio from: " and the name) when they
        cannot be read.
    */
    static Mp3SourceInfo readSource (const juce::File& workingFile);

    /** Samples a decoder drops in front of an MP3 stream that carries no delay information. */
    static constexpr int decoderDelaySamples = 529;

private:
    float processWithLimiter (const juce::File& workingFile, std::unique_ptr<LimiterProcessor> limiter);

    /** Decodes the working copy with lame, a block at a time, and takes the decoded rate and
        channel count (and so the bitrate estimate) into `source`. */
    std::unique_ptr<AudioBlockSource> decode (const juce::File& workingFile, Mp3SourceInfo& source);

    /** Encodes the limited track into outputFile with encodeAndAssemble, and again lower while
        the encoded file decodes above full scale (at most twice more); returns how far lower, in
        dB (0 when the first encode fitted). Throws when an encode fails, loses the data around
        the audio or does not decode. */
    float encodeBelowFullScale (const FloatSampleFile& limited, const Mp3RewriteParams& params,
                               const juce::File& outputFile, const juce::String& name);

    /** Raises settings.bitrateKbps, from the nearest offered bitrate up, until lame keeps the
        rate it is given, judged from an encode of the track's first second into encoderOutput,
        which is left empty. False (with a log line) when the track cannot be read, the output
        cannot be emptied or the program timed out. */
    bool chooseBitrateKeepingTheRate (const SampleOpener& samples, juce::int64 numFrames, const juce::File& outputFile,
                                      const TemporaryFile& encoderOutput, LameEncoderSettings& settings);

    /** Encodes the whole track into encodedFile; false (with the encoder's message) when that fails. */
    bool encodeTrack (const SampleOpener& samples, const juce::File& encodedFile, const LameEncoderSettings& settings);

    std::unique_ptr<juce::AudioFormatManager> formatManager;
    juce::File lameProgram;
    int programTimeoutMs;
    LameEncoder encoder;
    float lastEncoderCutDb = 0.0f;

    JUCE_DECLARE_NON_COPYABLE (Mp3FileProcessingStrategy)
};

} // namespace sysctl
