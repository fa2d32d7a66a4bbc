/*
  ==============================================================================

   PcmLayout.h
   What the header of a WAV (RIFF, RIFX, RF64) or AIFF/AIFF-C file says about
   its samples, read in one walk over its chunks and checked against the file.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/PcmSampleCodec.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <istream>
#include <optional>

namespace sysctl
{

//==============================================================================
/**
    The layout of the samples of a WAV or AIFF file: which chunk holds the format and
    which the samples, the channel count, the rate, the sample encoding and where the
    sample bytes lie.

    The audio reader and the WAV and AIFF rewriters all take these from here, so the
    measurement and the rewrite of a track can never read its header differently.

    read() walks the chunks once and records what it finds; it never throws and never
    allocates by a size field. A chunk that claims more bytes than the file holds ends
    the walk. Sizes that streaming writers leave behind are understood: a data chunk of
    0xFFFFFFFF bytes (or of 0 bytes under a form size that was never filled in), and an
    SSND chunk of 0 bytes, run to the end of the file.

    problem() then says, in a few words, what makes the file unreadable: a chunk that
    runs past the end before the format and the samples were found, a second format or
    sample chunk (the reader and the rewriter could otherwise take different ones), no
    channels, a sample encoding that is not PCM or float, a block size that does not
    fit the channels and bits, a sample rate that is not a number, not positive or
    above maxSampleRate. numFrames() is the number of whole frames that the file really
    holds, whatever the header claims.
*/
struct PcmLayout
{
    /** The kind of file, from its first twelve bytes. */
    enum class Container
    {
        unknown,    ///< neither a RIFF/RIFX/RF64 WAVE file nor a FORM AIFF/AIFC file
        riff,
        rifx,       ///< RIFF with every number big-endian
        rf64,       ///< RIFF with 64-bit sizes in a ds64 chunk
        aiff,
        aifc
    };

    /** How one sample is stored. */
    enum class SampleType
    {
        unsupported,
        uint8,      ///< WAV 8-bit: unsigned, 128 is zero
        int8,       ///< AIFF 8-bit: two's complement
        int16,
        int24,
        int32,
        float32,
        float64
    };

    /** The identifier, declared size and header position of one chunk. */
    struct ChunkHeader
    {
        char id[4] {};
        uint32_t size = 0;
        juce::int64 offset = -1;

        juce::String idText() const;
    };

    //==============================================================================
    /** WAV format codes. */
    static constexpr uint16_t formatPcm = 1;
    static constexpr uint16_t formatIeeeFloat = 3;
    static constexpr uint16_t formatExtensible = 0xFFFE;

    /** A four-character code as the big-endian number that AIFF stores it as. */
    static constexpr uint32_t fourCC (const char (&code)[5]) noexcept
    {
        return ((uint32_t) (uint8_t) code[0] << 24) | ((uint32_t) (uint8_t) code[1] << 16)
             | ((uint32_t) (uint8_t) code[2] << 8) | (uint32_t) (uint8_t) code[3];
    }

    //==============================================================================
    /** Walks the file behind the stream from its start. The stream's state and position
        are left wherever the walk ended; callers seek before they read.
    */
    static PcmLayout read (std::istream& stream);

    /** A four-character code as text, with '?' for bytes that are not printable. */
    static juce::String codeText (uint32_t fourCharacterCode);

    /** A sample rate in Hz as text: whole numbers without a fraction or an exponent. */
    static juce::String rateText (double rate);

    /** Decodes an 80-bit IEEE 754 extended value stored big-endian (the COMM sample rate). */
    static double decodeExtended (const uint8_t bytes[10]) noexcept;

    /** Highest sample rate a WAV or AIFF file is read at, in Hz. */
    static constexpr double maxSampleRate = 768000.0;

    /** Chunks walked at most; a file of more is damaged (or made to keep a reader busy). */
    static constexpr int maxChunks = 100000;

    //==============================================================================
    bool isWav() const noexcept     { return container == Container::riff || container == Container::rifx || container == Container::rf64; }
    bool isAiff() const noexcept    { return container == Container::aiff || container == Container::aifc; }

    /** The sample encoding that the format fields give; unsupported for anything else. */
    SampleType getSampleType() const noexcept;

    /** The sample codec's encoding for the common sample types (16, 24 and 32-bit integers,
        32-bit float), or nothing for the rest.
    */
    std::optional<PcmSampleCodec::Encoding> getCodecEncoding() const noexcept;

    /** True when the samples are stored most significant byte first (RIFX, AIFF but 'sowt'). */
    bool samplesAreBigEndian() const noexcept;

    /** Bytes of one sample of the encoding (0 when unsupported). */
    int getBytesPerSample() const noexcept;

    /** Bytes of one frame: channels times bytes per sample (0 when either is unknown). */
    juce::int64 getFrameBytes() const noexcept;

    /** Bytes of sample data that the file really holds from dataOffset on: what the header
        gives them, but never more than the file has.
    */
    juce::int64 getAvailableDataBytes() const noexcept;

    /** Whole frames of samples that the file holds (for AIFF, no more than COMM declares). */
    juce::int64 getNumFrames() const noexcept;

    /** What makes the file unreadable, or an empty string when it can be read. */
    juce::String getProblem() const;

    //==============================================================================
    Container container = Container::unknown;
    bool headerComplete = false;        ///< the first twelve bytes could be read
    juce::int64 fileSize = 0;
    uint32_t formSize = 0;              ///< the RIFF/FORM size as stored

    // The format chunk: "fmt " or COMM (the first one, when there are several)
    int formatChunkCount = 0;
    ChunkHeader formatChunk;
    bool formatChunkUsable = false;     ///< long enough for the fields below
    uint16_t formatCode = 0;            ///< WAV: 1 PCM, 3 IEEE float; WAVE_FORMAT_EXTENSIBLE is replaced by the
                                        ///< code of its sub-format and stays 0xFFFE when that is unknown
    bool extensibleWithoutSubFormat = false; ///< WAVE_FORMAT_EXTENSIBLE in a chunk too short for a sub-format
    uint32_t compressionType = 0;       ///< AIFF-C: four-character code; 0 for plain AIFF
    int numChannels = 0;                ///< AIFF's field is signed
    int bitsPerSample = 0;              ///< WAV: container width; AIFF: sample size (signed)
    int blockAlign = 0;                 ///< WAV: bytes per frame as the fmt chunk states them
    double sampleRate = 0.0;
    uint32_t commFrames = 0;            ///< AIFF: frame count as COMM states it

    // The sample chunk: "data" or SSND (the first one)
    int dataChunkCount = 0;
    ChunkHeader dataChunk;
    uint32_t ssndOffset = 0;            ///< AIFF: bytes of alignment before the first sample
    juce::int64 dataOffset = -1;        ///< file offset of the first sample byte, -1 when none
    juce::int64 dataSize = -1;          ///< bytes of samples the header gives; -1 when it does not say

    // The walk
    bool overran = false;               ///< a chunk runs past the end of the file: firstOverrun
    ChunkHeader firstOverrun;
    bool tooManyChunks = false;
};

} // namespace sysctl
