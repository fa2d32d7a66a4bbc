/*
  The MP3 limiter path as it was built before tracks were streamed through it: the working
  copy decoded whole by lame, limited whole (limitertest::limitWholeTrack), moved whole to line
  up with its source, written whole as lame's 16-bit input, lame's stream read whole into memory,
  patched and put between the source's tags there, and the whole buffer scaled down and encoded
  again while the written file decodes above full scale. Kept apart from
  Mp3FileProcessingStrategy as the reference that the streamed path must match byte for byte.
  Only what the source tells before it is decoded (Mp3FileProcessingStrategy::readSource) is
  shared with the code under test.
*/

#pragma once

#include "engine/decoding/AudioReader.h"
#include "engine/decoding/LameDecoder.h"
#include "engine/mp3/LameEncoder.h"
#include "engine/decoding/LameProgram.h"
#include "engine/decoding/Mp3BlockSource.h"
#include "engine/mp3/Mp3FileProcessingStrategy.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/mp3/Mp3InfoFrame.h"
#include "tests/engine/limiter/WholeTrackLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace mp3reference
{

using namespace sysctl;

/** What the whole-track path made of a working copy. */
struct Rewrite
{
    juce::MemoryBlock bytes;          // the file that replaced the working copy
    float gainReductionDb = 0.0f;
    int encodes = 0;
};

/** lame run on a 16-bit WAV of the whole buffer, written in one go; the MP3's bytes, or none. */
inline juce::MemoryBlock encodeWhole (const juce::AudioBuffer<float>& buffer, const LameEncoderSettings& settings,
                                      const juce::File& scratch)
{
    const auto wav = scratch.getChildFile ("reference-input.wav");
    const auto mp3 = scratch.getChildFile ("reference-output.mp3");
    wav.deleteFile();
    mp3.deleteFile();
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (wav.createOutputStream().release(), settings.sampleRate,
                                                                                 (unsigned int) settings.numChannels, 16, {}, 0));
        EXPECT_NE (writer, nullptr);
        if (writer == nullptr)
            return {};
        EXPECT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
    }

    const auto run = LameProgram::run (LameProgram::encodeArguments (juce::File ("/usr/bin/lame"), LameEncoder::nearestBitrate (settings.bitrateKbps),
                                                                     wav, mp3), 60000);
    EXPECT_TRUE (run.succeeded());
    juce::MemoryBlock bytes;
    mp3.loadFileAsData (bytes);
    return bytes;
}

/** Probe, encode, Info frame, patches and tags, all in memory. */
inline juce::MemoryBlock encodeAndAssembleWhole (const juce::AudioBuffer<float>& buffer, const Mp3RewriteParams& params,
                                                 const juce::File& scratch)
{
    LameEncoderSettings settings;
    settings.sampleRate = params.sampleRate;
    settings.numChannels = params.numChannels;
    settings.bitrateKbps = LameEncoder::nearestBitrate (params.bitrateKbps);

    const int probeLength = juce::jmin (buffer.getNumSamples(), juce::roundToInt (params.sampleRate));
    juce::AudioBuffer<float> probe (buffer.getNumChannels(), probeLength);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        probe.copyFrom (ch, 0, buffer, ch, 0, probeLength);

    for (auto higher = std::upper_bound (mp3Bitrates.begin(), mp3Bitrates.end(), settings.bitrateKbps);
         probeLength > 0 && higher != mp3Bitrates.end(); ++higher)
    {
        const auto probed = encodeWhole (probe, settings, scratch);
        const auto header = probed.getSize() >= 4 ? Mp3FrameHeader::parse (static_cast<const uint8_t*> (probed.getData())) : std::nullopt;

        if (! header || header->sampleRate == juce::roundToInt (params.sampleRate))
            break;

        settings.bitrateKbps = *higher;
    }

    auto audio = encodeWhole (buffer, settings, scratch);
    EXPECT_GE (audio.getSize(), 4u);
    if (audio.getSize() < 4)
        return {};

    const auto audioFile = scratch.getChildFile ("reference-audio.mp3");
    audioFile.replaceWithData (audio.getData(), audio.getSize());
    auto* bytes = static_cast<uint8_t*> (audio.getData());

    XingInfo xing;
    bool hasXing = false;
    Mp3StreamParser::AudioSpan span;
    bool located = false;
    {
        Mp3StreamParser parser (audioFile);
        hasXing = parser.readXingInfo (xing).wasOk() && xing.hasXingHeader;
        located = parser.locateAudio (span).wasOk();
    }

    const auto header = Mp3FrameHeader::parse (bytes);
    const bool sameRate = header && header->sampleRate == juce::roundToInt (params.sampleRate);

    if (! hasXing && sameRate)
    {
        const auto padding = located ? (juce::int64) span.numFrames * header->samplesPerFrame - 576 - buffer.getNumSamples() : -1;
        const auto infoFrame = padding >= 0 && padding <= 0xFFF
                                   ? Mp3InfoFrame::make (bytes, (size_t) span.audioEnd, span.numFrames, 576, (int) padding)
                                   : juce::MemoryBlock();
        EXPECT_FALSE (infoFrame.isEmpty());
        audio.insert (infoFrame.getData(), infoFrame.getSize(), 0);
        bytes = static_cast<uint8_t*> (audio.getData());
        audioFile.replaceWithData (audio.getData(), audio.getSize());

        Mp3StreamParser parser (audioFile);
        hasXing = parser.readXingInfo (xing).wasOk() && xing.hasXingHeader;
    }

    bool tagChanged = false;

    if (params.firstFrameHeader && hasXing)
    {
        const auto sourceByte = (*params.firstFrameHeader)[3];

        if (((sourceByte & 0xC0) == 0xC0) == ((bytes[3] & 0xC0) == 0xC0) && bytes[3] != sourceByte)
        {
            bytes[3] = sourceByte;
            tagChanged = true;
        }
    }

    const auto lameTagStart = (juce::int64) xing.lameDelayFieldOffset - 21;
    const bool patchable = hasXing && xing.isLame && xing.lameDelayFieldOffset > 0
                           && (juce::int64) xing.lameDelayFieldOffset + 3 <= (juce::int64) audio.getSize();

    if (tagChanged && patchable && lameTagStart + 36 <= (juce::int64) audio.getSize())
    {
        const auto crc = crc16Arc (bytes, (size_t) (lameTagStart + 34));
        bytes[lameTagStart + 34] = (uint8_t) (crc >> 8);
        bytes[lameTagStart + 35] = (uint8_t) crc;
    }

    juce::MemoryBlock file (params.leadingTags);
    file.append (audio.getData(), audio.getSize());
    file.append (params.trailingData.getData(), params.trailingData.getSize());
    return file;
}

/** The largest magnitude of a written MP3, as libmpg123 decodes it. */
inline float decodedPeak (const juce::MemoryBlock& mp3, const juce::File& scratch)
{
    const auto file = scratch.getChildFile ("reference-peak.mp3");
    file.replaceWithData (mp3.getData(), mp3.getSize());
    const auto source = Mp3BlockSource::open (file);
    EXPECT_NE (source, nullptr);
    if (source == nullptr)
        return 0.0f;

    juce::AudioBuffer<float> block (source->getNumChannels(), 8192);
    float peak = 0.0f;
    while (const int n = source->read (block.getArrayOfWritePointers(), 8192))
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            peak = juce::jmax (peak, block.getMagnitude (ch, 0, n));
    return peak;
}

/** The whole-track rewrite of a working copy (read only) with the limiter settings of `gainDb`.
    Throws ExcessiveGainReductionException as the limiter does. */
inline Rewrite rewriteWholeTrack (const juce::File& workingFile, const LimiterSettings& settings, const juce::File& scratch)
{
    auto source = Mp3FileProcessingStrategy::readSource (workingFile);
    auto& params = source.params;

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    LameDecoder decoder (&formats, juce::File ("/usr/bin/lame"), 60000, scratch);
    auto decoded = AudioReader::readAll (*decoder.open (workingFile), workingFile);
    auto& buffer = decoded.buffer;
    source.takeDecodedFormat (decoded.sampleRate, buffer.getNumChannels());

    Rewrite result;
    result.gainReductionDb = limitertest::limitWholeTrack (buffer, params.sampleRate, settings);

    // The shift: earlier with the tail zero-filled, or later with zeros in front.
    const auto length = buffer.getNumSamples();

    if (source.compensation > 0)
    {
        const auto n = juce::jmin (source.compensation, length);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            auto* data = buffer.getWritePointer (ch);
            std::memmove (data, data + n, sizeof (float) * (size_t) (length - n));
            juce::FloatVectorOperations::clear (data + (length - n), n);
        }
    }
    else if (source.compensation < 0)
    {
        const auto n = -source.compensation;
        juce::AudioBuffer<float> shifted (buffer.getNumChannels(), length + n);
        shifted.clear();
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            shifted.copyFrom (ch, n, buffer, ch, 0, length);
        buffer = std::move (shifted);
    }

    for (result.encodes = 1;; ++result.encodes)
    {
        result.bytes = encodeAndAssembleWhole (buffer, params, scratch);
        const auto peak = decodedPeak (result.bytes, scratch);

        if (peak <= 1.0f || result.encodes == 3)
            break;

        buffer.applyGain (juce::Decibels::decibelsToGain (-(juce::Decibels::gainToDecibels (peak, -100.0f) + 0.3f)));
    }

    return result;
}

} // namespace mp3reference
