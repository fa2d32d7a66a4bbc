/*
  ==============================================================================

   FormatFixtures.h
   Hand-made WAV/RIFX and AIFF files built byte by byte, a logger that keeps
   the lines written during a test, and the check of a rewriter's refusals.

  ==============================================================================
*/

#pragma once

#include "engine/formats/IAudioFileProcessingStrategy.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pwtest
{

using Bytes = std::vector<uint8_t>;

/** Collects every line written through juce::Logger while it exists. */
class LogCapture : public juce::Logger
{
public:
    LogCapture();
    ~LogCapture() override;

    juce::StringArray lines;
    bool contains (const juce::String& line) const { return lines.contains (line); }

protected:
    void logMessage (const juce::String& message) override { lines.add (message); }

private:
    juce::Logger* previous;
};

/** Appends an unsigned value of `size` bytes in the given byte order. */
void put (Bytes& out, uint64_t value, int size, bool bigEndian);

/** Appends four ASCII characters. */
void putId (Bytes& out, const char* id);

/** Integer samples, `size` bytes each, two's complement. */
Bytes intSamples (const std::vector<int64_t>& values, int size, bool bigEndian);

/** 32-bit IEEE float samples. */
Bytes floatSamples (const std::vector<float>& values, bool bigEndian);

/** One chunk: identifier and contents. */
struct Chunk
{
    std::string id;
    Bytes body;
    int64_t declaredSize = -1; ///< size written in the chunk header; -1 means body.size()
};

/** Offset and length of a chunk's contents inside a built file. */
struct Span
{
    size_t offset = 0;
    size_t length = 0;
};

/** A RIFF/RIFX WAVE file of the given chunks, with a pad byte after odd-sized ones.
    `spans` receives the position of each chunk's contents, in order.
*/
Bytes riffFile (bool bigEndian, const std::vector<Chunk>& chunks, std::vector<Span>* spans = nullptr,
                const char* riffId = nullptr, const char* formType = "WAVE");

/** An AIFF (or AIFF-C with formType "AIFC") file of the given chunks, big-endian, padded. */
Bytes aiffFile (const std::vector<Chunk>& chunks, std::vector<Span>* spans = nullptr, const char* formType = "AIFF");

/** Contents of a fmt chunk. With a sub-format, the 40-byte WAVE_FORMAT_EXTENSIBLE form. */
Bytes fmtBody (bool bigEndian, uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
               const uint8_t* subFormat = nullptr, uint16_t validBits = 0);

extern const uint8_t subFormatPcm[16];
extern const uint8_t subFormatFloat[16];

/** Contents of a COMM chunk; with a compression code, the AIFF-C form. */
Bytes commBody (int16_t channels, uint32_t frames, int16_t bits, double rate, const char* compression = nullptr);

/** Contents of an SSND chunk: offset, block size, then the sample bytes. */
Bytes ssndBody (const Bytes& samples, uint32_t offset = 0);

/** The 80-bit big-endian extended form of a whole-number rate. */
Bytes extended80 (double rate);

/** Writes bytes to a file, replacing it. */
void writeBytes (const juce::File& file, const Bytes& bytes);

/** Reads a whole file. */
Bytes fileBytes (const juce::File& file);

/** Decodes integer or float samples from bytes. */
std::vector<int64_t> readIntSamples (const Bytes& bytes, size_t offset, size_t count, int size, bool bigEndian);
std::vector<float> readFloatSamples (const Bytes& bytes, size_t offset, size_t count, bool bigEndian);

/** A file that a rewriter must refuse. */
struct Refusal
{
    const char* name;
    Bytes bytes;
    std::string error;               ///< the exception's text
    std::vector<juce::String> log;   ///< lines that must have been logged
};

/** Writes each refused file to `file` and processes it (gain 2, no limiter): the call must
    throw the refusal's error, log it and every line of its log, and leave the file byte
    for byte.
*/
void expectRefusals (sysctl::IAudioFileProcessingStrategy& rewriter, const std::vector<Refusal>& refusals,
                     const juce::File& file);

} // namespace pwtest
