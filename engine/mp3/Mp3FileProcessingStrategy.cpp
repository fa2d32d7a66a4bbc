/*
  ==============================================================================

   Mp3FileProcessingStrategy.cpp

   About the delay compensation: the external decoder honours the delay and
   padding in a LAME-style tag (written by LAME and by FFmpeg), so what it
   returns for such a source is already the programme, sample for sample. A
   stream without a Xing/Info header carries no delay information; decoders
   then play all of it, while the external decoder drops the first 529
   samples, which are put back here. The new file is encoded with a tag of its
   own that describes its delay and padding exactly (lame's, or one made here
   where lame's frames are too small to hold it), so a decoder that reads tags
   plays it in step with the source and just as long. Xing headers of other encoders are
   read differently by different decoders; for those the usual encoder delay
   of 576 samples is taken out.

  ==============================================================================
*/

#include "engine/mp3/Mp3FileProcessingStrategy.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/mp3/LameDecoder.h"
#include "engine/mp3/Mp3BlockSource.h"
#include "engine/mp3/Mp3FrameHeader.h"
#include "engine/mp3/Mp3InfoFrame.h"
#include "engine/mp3/Mp3LosslessGain.h"
#include "engine/staging/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace sysctl
{

namespace
{
    [[noreturn]] void fail (const juce::String& text)
    {
        juce::Logger::writeToLog (text);
        throw std::runtime_error (text.toStdString());
    }

    /** Moves every channel `samples` earlier (positive: the first ones are dropped and the tail
        is zero-filled, the length stays) or later (negative: zeros are put in front and the
        buffer grows, so nothing at the end is lost). */
    void shiftBuffer (juce::AudioBuffer<float>& buffer, int samples)
    {
        const int length = buffer.getNumSamples();

        if (samples > 0)
        {
            const int n = juce::jmin (samples, length);

            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                auto* data = buffer.getWritePointer (ch);
                std::memmove (data, data + n, sizeof (float) * (size_t) (length - n));
                juce::FloatVectorOperations::clear (data + (length - n), n);
            }
        }
        else if (samples < 0)
        {
            const int n = -samples;
            juce::AudioBuffer<float> shifted (buffer.getNumChannels(), length + n);
            shifted.clear();

            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                shifted.copyFrom (ch, n, buffer, ch, 0, length);

            buffer = std::move (shifted);
        }
    }

    /** Encodes after the first one when the encoded track peaks above full scale. */
    constexpr int maxPeakReencodes = 2;

    /** Lowered on top of the excess, since the encoder's error changes with every encode. At low
        bitrates lame quantises in steps of 1.5 dB, and a change of 0.1 dB often comes back with
        the same peak; with 0.3 dB a second try was never needed on square waves of 97 Hz to
        2.5 kHz at 32 to 64 kbit/s. */
    constexpr float peakMarginDb = 0.3f;

    /** lame's encoder delay: the samples in front of the first one it is given. */
    constexpr int lameEncoderDelay = 576;

    /** The largest magnitude of the decoded file, every frame included, or nothing when it does
        not decode. */
    std::optional<float> decodedPeak (const juce::File& mp3)
    {
        try
        {
            const auto source = Mp3BlockSource::open (mp3);

            if (source == nullptr)
                return std::nullopt;

            constexpr int blockLength = 8192;
            juce::AudioBuffer<float> block (source->getNumChannels(), blockLength);
            float peak = 0.0f;

            while (const int n = source->read (block.getArrayOfWritePointers(), blockLength))
                for (int ch = 0; ch < block.getNumChannels(); ++ch)
                    peak = juce::jmax (peak, block.getMagnitude (ch, 0, n));

            return peak;
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
    }

    /** True when the written file reads back with the source's data in front of its first frame
        and behind its last one, and audio frames in between: no tag was lost, and no byte of
        them is taken for audio. */
    bool keepsTheDataAroundTheAudio (const juce::File& written, const Mp3RewriteParams& params)
    {
        Mp3StreamParser parser (written);
        Mp3StreamParser::AudioSpan span;

        return parser.locateAudio (span).wasOk()
            && span.firstFrame == (juce::int64) params.id3v2Tag.getSize()
            && span.audioEnd == span.trailingStart
            && span.trailingStart == written.getSize() - (juce::int64) params.id3v1Tag.getSize();
    }

    /** Writes a block and tells whether all of it went out. */
    bool writeAll (juce::OutputStream& out, const void* data, size_t size)
    {
        return size == 0 || out.write (data, size);
    }
}

Mp3FileProcessingStrategy::Mp3FileProcessingStrategy()
    : Mp3FileProcessingStrategy (LameProgram::defaultLocation(), LameProgram::timeoutMs)
{
}

Mp3FileProcessingStrategy::Mp3FileProcessingStrategy (const juce::File& program, int timeoutMs)
    : formatManager (std::make_unique<juce::AudioFormatManager>()),
      lameProgram (program),
      programTimeoutMs (timeoutMs),
      encoder (juce::File(), program, timeoutMs)
{
    formatManager->registerBasicFormats();
}

Mp3FileProcessingStrategy::~Mp3FileProcessingStrategy() = default;

float Mp3FileProcessingStrategy::process (const juce::File& workingFile, float linearGain,
                                          std::unique_ptr<LimiterProcessor> limiter)
{
    if (limiter != nullptr)
        return processWithLimiter (workingFile, std::move (limiter));

    const auto name = workingFile.getFileName();
    const auto gainDb = juce::Decibels::gainToDecibels (linearGain, -100.0f);
    const auto result = applyLosslessGain (workingFile, gainDb);

    if (result == Mp3LosslessGain::noLayer3Frames)
        fail ("Legacy MP3 processing failed for: " + name + " (no MPEG Layer III audio frames found)");

    if (result != Mp3LosslessGain::success)
        fail ("Legacy MP3 processing failed for: " + name);

    return 0.0f;
}

int Mp3FileProcessingStrategy::applyLosslessGain (const juce::File& workingFile, float gainDb)
{
    const auto name = workingFile.getFileName();
    TemporaryFile staged (workingFile);   // deleted unless it is moved into place
    const auto& copy = staged.getFile();

    if (! staged.wasCreated() || ! copyFileChecked (workingFile, copy, false))
        fail ("Failed to stage file for processing: " + name);

    const int result = Mp3LosslessGain::applyGain (copy.getFullPathName().toRawUTF8(), gainDb);

    // A copy the module could not finish is never put in place of the working file.
    if (result != Mp3LosslessGain::success)
        return result;

    if (! moveFileIntoPlace (copy, workingFile))
        fail ("Failed to replace original file: " + name);

    staged.release();
    return result;
}

float Mp3FileProcessingStrategy::processWithLimiter (const juce::File& workingFile,
                                                     std::unique_ptr<LimiterProcessor> limiter)
{
    const auto name = workingFile.getFileName();

    if (! encoder.isAvailable())
        fail ("LAME encoder not available. Cannot process MP3 file: " + name);

    Mp3RewriteParams params;
    XingInfo xing;
    bool hasXing = false;
    int firstFrameBitrate = 0;
    int samplesPerFrame = 1152;
    juce::int64 audioBytes = 0;
    {
        Mp3StreamParser parser (workingFile);

        if (parser.readId3v2Tag (params.id3v2Tag).failed())
            fail ("Failed to extract ID3v2 tag from: " + name);

        if (parser.readId3v1Tag (params.id3v1Tag).failed())
            fail ("Failed to extract ID3v1 tag from: " + name);

        // The ID3v2 tags in front of the first frame (the leading one and any stacked behind it)
        // and everything behind the last frame (APE, Lyrics3 and ID3v1 tags, other data) are
        // carried over byte for byte. Other bytes in front of the audio (junk, padding outside a
        // tag) are left out: with them there, decoders that look for the Xing frame right behind
        // the ID3v2 tag would miss it and play the encoder delay.
        Mp3StreamParser::AudioSpan span;
        juce::int64 droppedBytes = 0;
        const auto id3v1Size = params.id3v1Tag.getSize();

        if (const auto located = parser.locateAudio (span); located.failed())
            fail ("Failed to extract the data around the audio from: " + name + " (" + located.getErrorMessage() + ")");

        if (parser.readTagsBefore (span.firstFrame, params.id3v2Tag, droppedBytes).failed()
            || parser.readBytes (span.trailingStart, workingFile.getSize(), params.id3v1Tag).failed())
            fail ("Failed to extract the data around the audio from: " + name);

        audioBytes = span.audioEnd - span.firstFrame;

        if (droppedBytes > 0)
            juce::Logger::writeToLog ("Leaving out " + juce::String (droppedBytes) + " bytes in front of the audio of " + name
                                      + " that belong to no tag");

        if (span.trailingStart > span.audioEnd)
            juce::Logger::writeToLog ("Leaving out a last frame cut short by the end of " + name);

        if (params.id3v1Tag.getSize() != id3v1Size)
            juce::Logger::writeToLog ("Keeping " + juce::String ((juce::int64) params.id3v1Tag.getSize())
                                      + " bytes of tags and data behind the audio of " + name);

        Mp3StreamParser::FrameHeader header {};

        if (parser.readFirstFrameHeader (header).wasOk())
        {
            params.firstFrameHeader = header;

            if (const auto decoded = Mp3FrameHeader::parse (header.data()))
                samplesPerFrame = decoded->samplesPerFrame;
        }

        hasXing = parser.readXingInfo (xing).wasOk() && xing.hasXingHeader;

        if (! hasXing && parser.readFirstFrameBitrate (firstFrameBitrate).failed())
            firstFrameBitrate = 0;
    }

    // How far the decoded audio has to move (positive: earlier) to line up with the source.
    int compensation = 0;
    const juce::String encoderString (xing.encoderString);

    if (! hasXing)
    {
        compensation = -decoderDelaySamples;
        juce::Logger::writeToLog ("No Xing header for " + name + ", restoring the "
                                  + juce::String (decoderDelaySamples) + "-sample decoder delay");
    }
    else if (xing.isLame)
    {
        juce::Logger::writeToLog ("  LAME Version: '" + encoderString + "'");
        juce::Logger::writeToLog ("  Encoder Delay: " + juce::String (xing.encoderDelay) + " samples");
        juce::Logger::writeToLog ("  Encoder Padding: " + juce::String (xing.encoderPadding) + " samples");

        // The decoder has already removed the delay and padding that the tag names, so the new
        // stream's own tag, which describes exactly the samples it was given, stays as written.
    }
    else if (xing.isFfmpeg)
    {
        juce::Logger::writeToLog ("  FFmpeg Version: '" + encoderString + "'");
    }
    else if (encoderString.contains ("Beatport"))
    {
        juce::Logger::writeToLog ("Beatport encoder (no compensation) for " + name);
    }
    else
    {
        compensation = 576;
        juce::Logger::writeToLog ("  Encoder String: '" + encoderString + "'");
    }

    // The rate and channel count are those of lame's decode. No bitrate is known from it:
    // 320 kbit/s stands until the estimate below.
    LameDecoder decoder (formatManager.get(), lameProgram, programTimeoutMs, workingFile.getParentDirectory());
    auto decoded = decoder.decode (workingFile);
    auto& buffer = decoded.buffer;
    params.numChannels = buffer.getNumChannels();

    if (decoded.sampleRate > 0.0)
        params.sampleRate = decoded.sampleRate;

    if (hasXing && xing.frameCount > 0 && params.sampleRate > 0.0)
    {
        const auto bytes = (double) audioBytes;
        const auto seconds = (double) xing.frameCount * samplesPerFrame / params.sampleRate;
        const auto estimate = juce::jlimit (0.0, 100000.0, bytes * 8.0 / (seconds * 1000.0));

        if ((int) estimate > 0)
            params.bitrateKbps = (int) estimate;
    }
    else if (! hasXing && firstFrameBitrate > 0)
    {
        params.bitrateKbps = firstFrameBitrate;
    }

    juce::Logger::writeToLog ("Buffer size before limiter: " + juce::String (buffer.getNumSamples())
                              + " samples for " + name);
    limiter->process (buffer, params.sampleRate);
    const float gainReductionDb = limiter->getMaxGainReductionDb();
    limiter.reset();
    juce::Logger::writeToLog ("Buffer size after limiter: " + juce::String (buffer.getNumSamples())
                              + " samples for " + name);

    juce::Logger::writeToLog ("Delay compensation: " + juce::String (compensation) + " samples for " + name);

    if (compensation < 0)
        juce::Logger::writeToLog ("Applying negative compensation: shifting " + juce::String (-compensation)
                                  + " samples later for " + name);

    shiftBuffer (buffer, compensation);

    TemporaryFile output (workingFile);   // deleted unless it is moved into place
    const auto& outputFile = output.getFile();

    if (! output.wasCreated())
        fail ("Failed to encode processed MP3: " + name);

    // A decoded MP3 can peak above the limited samples (the codec's error adds to them). The
    // limiter's ceiling is a plain gain after its last stage, so lowering it by the excess is
    // the same as scaling the limited track, which is then encoded again.
    for (int encodes = 0;; ++encodes)
    {
        if (! encodeAndAssemble (buffer, outputFile, params))
            fail ("Failed to encode processed MP3: " + name);

        if (! keepsTheDataAroundTheAudio (outputFile, params))
        {
            juce::Logger::writeToLog ("Encoded MP3 does not keep the data around the audio of " + name);
            fail ("Failed to encode processed MP3: " + name);
        }

        const auto peak = decodedPeak (outputFile);

        if (! peak)
        {
            juce::Logger::writeToLog ("Encoded MP3 cannot be decoded: " + outputFile.getFullPathName());
            fail ("Failed to encode processed MP3: " + name);
        }

        const auto peakDb = juce::Decibels::gainToDecibels (*peak, -100.0f);

        if (*peak <= 1.0f || encodes == maxPeakReencodes)
        {
            juce::Logger::writeToLog ((*peak <= 1.0f ? "Encoded MP3 peaks at " : "Encoded MP3 still peaks above full scale at +")
                                      + juce::String (peakDb, 2) + " dBFS for " + name);
            break;
        }

        const auto lowerByDb = peakDb + peakMarginDb;
        juce::Logger::writeToLog ("Encoded MP3 peaks at +" + juce::String (peakDb, 2) + " dBFS, lowering the limiter's ceiling by "
                                  + juce::String (lowerByDb, 2) + " dB and encoding again for " + name);
        buffer.applyGain (juce::Decibels::decibelsToGain (-lowerByDb));
    }

    if (! moveFileIntoPlace (outputFile, workingFile))
        fail ("Failed to replace original file: " + name);

    output.release();

    return gainReductionDb;
}

bool Mp3FileProcessingStrategy::encodeAndAssemble (const juce::AudioBuffer<float>& buffer,
                                                   const juce::File& outputFile,
                                                   const Mp3RewriteParams& params)
{
    const TemporaryFile encoderOutput (outputFile);   // deleted on every way out
    const auto& audioFile = encoderOutput.getFile();

    if (! encoderOutput.wasCreated())
    {
        juce::Logger::writeToLog ("Failed to create a file for the encoder's output beside: " + outputFile.getFullPathName()
                                  + " (" + encoderOutput.getError() + ")");
        return false;
    }

    LameEncoderSettings settings;
    settings.sampleRate = params.sampleRate;
    settings.numChannels = params.numChannels;
    settings.bitrateKbps = LameEncoder::nearestBitrate (params.bitrateKbps);

    // At low bitrates LAME encodes at a lower sample rate than it is given (a 96 kbit/s stereo
    // track would come back at 32 kHz), which would cut the track's bandwidth. It picks that rate
    // from the bitrate, the rate and the channel count alone, so a second of the track shows
    // which bitrate, from the nearest one up, keeps the source's rate.
    {
        const int probeLength = juce::jmin (buffer.getNumSamples(), juce::roundToInt (params.sampleRate));
        juce::AudioBuffer<float> probe (buffer.getNumChannels(), probeLength);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            probe.copyFrom (ch, 0, buffer, ch, 0, probeLength);

        for (auto higher = std::upper_bound (mp3Bitrates.begin(), mp3Bitrates.end(), settings.bitrateKbps);
             probeLength > 0 && higher != mp3Bitrates.end(); ++higher)
        {
            juce::MemoryBlock probed;
            bool timedOut = false;
            const auto probeResult = encoder.encode (probe, audioFile, settings, &timedOut);
            const bool encoded = probeResult.wasOk() && audioFile.loadFileAsData (probed);
            encoderOutput.clear(); // the encoder's stream would append to it

            // A program that hangs on one second of the track would hang on all of it.
            if (timedOut)
            {
                juce::Logger::writeToLog (probeResult.getErrorMessage());
                return false;
            }

            const auto header = encoded && probed.getSize() >= 4
                                    ? Mp3FrameHeader::parse (static_cast<const uint8_t*> (probed.getData()))
                                    : std::nullopt;

            if (! header || header->sampleRate == juce::roundToInt (params.sampleRate))
                break;

            juce::Logger::writeToLog ("Encoder lowered the sample rate to " + juce::String (header->sampleRate) + " Hz at "
                                      + juce::String (settings.bitrateKbps) + " kbit/s, trying " + juce::String (*higher)
                                      + " kbit/s for: " + audioFile.getFullPathName());
            settings.bitrateKbps = *higher;
        }
    }

    const auto encoded = encoder.encode (buffer, audioFile, settings);

    if (encoded.failed())
    {
        juce::Logger::writeToLog (encoded.getErrorMessage());
        return false;
    }

    juce::MemoryBlock audio;

    if (! audioFile.loadFileAsData (audio))
    {
        juce::Logger::writeToLog ("Failed to open audio stream for: " + audioFile.getFullPathName());
        return false;
    }

    auto* bytes = static_cast<uint8_t*> (audio.getData());

    if (audio.getSize() < 4 || ! Mp3FrameHeader::hasSync (bytes))
    {
        juce::Logger::writeToLog ("Encoded MP3 does not start with an audio frame: " + audioFile.getFullPathName());
        return false;
    }

    XingInfo encodedXing;
    bool encodedHasXing = false;
    Mp3StreamParser::AudioSpan encodedSpan;
    bool located = false;
    {
        Mp3StreamParser parser (audioFile);
        encodedHasXing = parser.readXingInfo (encodedXing).wasOk() && encodedXing.hasXingHeader;
        located = parser.locateAudio (encodedSpan).wasOk();
    }

    // lame leaves its tag out when the frames are too small to hold it, and decoders would then
    // play its delay and padding as audio: the stream gets the frame lame would have put first.
    const auto encodedHeader = Mp3FrameHeader::parse (bytes);
    const bool sameRate = encodedHeader && encodedHeader->sampleRate == juce::roundToInt (params.sampleRate);

    if (! encodedHasXing && ! sameRate)
        juce::Logger::writeToLog ("Encoder changed the sample rate and wrote no tag, its delay and padding stay undescribed for: "
                                  + audioFile.getFullPathName());

    if (! encodedHasXing && sameRate)
    {
        const auto padding = located ? (juce::int64) encodedSpan.numFrames * encodedHeader->samplesPerFrame
                                           - lameEncoderDelay - buffer.getNumSamples()
                                     : (juce::int64) -1;
        const auto infoFrame = padding >= 0 && padding <= 0xFFF
                                 ? Mp3InfoFrame::make (bytes, (size_t) encodedSpan.audioEnd, encodedSpan.numFrames,
                                                       lameEncoderDelay, (int) padding)
                                 : juce::MemoryBlock();

        if (infoFrame.isEmpty())
        {
            juce::Logger::writeToLog ("Cannot describe the encoder delay and padding of: " + audioFile.getFullPathName());
            return false;
        }

        audio.insert (infoFrame.getData(), infoFrame.getSize(), 0);
        bytes = static_cast<uint8_t*> (audio.getData());

        if (! audioFile.replaceWithData (audio.getData(), audio.getSize()))
        {
            juce::Logger::writeToLog ("Failed to write encoded MP3 to: " + audioFile.getFullPathName());
            return false;
        }

        Mp3StreamParser parser (audioFile);
        encodedHasXing = parser.readXingInfo (encodedXing).wasOk() && encodedXing.hasXingHeader;
    }

    bool tagChanged = false;

    // The source's channel mode, flags and emphasis go into the new file's first frame. Only
    // into a Xing/Info frame, which holds no audio that a different mode extension would
    // spoil, and only when mono stays mono, since that moves the Xing header.
    if (params.firstFrameHeader && encodedHasXing)
    {
        const auto sourceByte = (*params.firstFrameHeader)[3];

        if (((sourceByte & 0xC0) == 0xC0) == ((bytes[3] & 0xC0) == 0xC0) && bytes[3] != sourceByte)
        {
            bytes[3] = sourceByte;
            tagChanged = true;
        }
    }

    const auto lameTagStart = encodedXing.lameDelayFieldOffset - 21;
    const bool patchableLameTag = encodedHasXing && encodedXing.isLame && encodedXing.lameDelayFieldOffset > 0
                                  && encodedXing.lameDelayFieldOffset + 3 <= (juce::int64) audio.getSize();

    // The source's delay and padding describe the new stream only at the source's sample rate
    // (LAME picks a lower rate for low bitrates); otherwise the encoder's own values stay.

    if (params.lameTagPatch && patchableLameTag && ! sameRate)
        juce::Logger::writeToLog ("Encoder changed the sample rate, keeping its own delay and padding for: "
                                  + audioFile.getFullPathName());

    if (params.lameTagPatch && patchableLameTag && sameRate)
    {
        const auto d = params.lameTagPatch->encoderDelay;
        const auto p = params.lameTagPatch->encoderPadding;
        auto* field = bytes + encodedXing.lameDelayFieldOffset;
        field[0] = (uint8_t) ((d >> 4) & 0xFF);
        field[1] = (uint8_t) (((d & 0x0F) << 4) | ((p >> 8) & 0x0F));
        field[2] = (uint8_t) (p & 0xFF);
        tagChanged = true;
    }

    // The LAME tag's own checksum covers the frame up to it, header included.
    if (tagChanged && patchableLameTag && lameTagStart + 36 <= (juce::int64) audio.getSize())
    {
        const auto crc = crc16Arc (bytes, (size_t) (lameTagStart + 34));
        bytes[lameTagStart + 34] = (uint8_t) (crc >> 8);
        bytes[lameTagStart + 35] = (uint8_t) crc;
    }

    const auto expectedSize = (juce::int64) (params.id3v2Tag.getSize() + audio.getSize() + params.id3v1Tag.getSize());
    {
        juce::FileOutputStream out (outputFile, 16384);

        if (! out.openedOk())
        {
            juce::Logger::writeToLog ("Failed to create output file: " + outputFile.getFullPathName());
            return false;
        }

        out.setPosition (0);
        out.truncate();

        const bool written = writeAll (out, params.id3v2Tag.getData(), params.id3v2Tag.getSize())
                             && writeAll (out, audio.getData(), audio.getSize())
                             && writeAll (out, params.id3v1Tag.getData(), params.id3v1Tag.getSize());
        out.flush();

        if (! written || out.getStatus().failed())
        {
            juce::Logger::writeToLog ("Failed to write output file: " + outputFile.getFullPathName());
            return false;
        }
    }

    if (outputFile.getSize() != expectedSize)
    {
        juce::Logger::writeToLog ("Output file has the wrong size: " + outputFile.getFullPathName());
        return false;
    }

    return true;
}

} // namespace sysctl
