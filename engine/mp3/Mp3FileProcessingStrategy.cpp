/*
  ==============================================================================

   Mp3FileProcessingStrategy.cpp

   About the delay compensation: the external decoder honours the delay and
   padding in a LAME-style tag (written by LAME and by FFmpeg), so what it
   returns for such a source is already the programme, sample for sample. A
   stream without a Xing/Info header carries no delay information; decoders
   then play all of it, while the external decoder drops the first 529
   samples, which are put back here. A VBRI header frame carries no delay
   information either, and no audio: ffmpeg skips it, and so does the
   external decoder's copy of the track (mpg123 plays it as silence). The new
   file is encoded with a tag of its own that describes its delay and padding
   exactly (lame's, or one made here where lame's frames are too small to
   hold it), so a decoder that reads tags plays it in step with the source
   and just as long. Xing headers of other encoders are read differently by
   different decoders; for those the usual encoder delay of 576 samples is
   taken out.

  ==============================================================================
*/

#include "engine/mp3/Mp3FileProcessingStrategy.h"
#include "engine/AppConstants.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/decoding/FloatSampleFile.h"
#include "engine/decoding/LameDecoder.h"
#include "engine/decoding/Mp3BlockSource.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/mp3/Mp3InfoFrame.h"
#include "engine/mp3/Mp3LosslessGain.h"
#include "engine/formats/RewriteRefusal.h"
#include "engine/system/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace sysctl
{

namespace
{
    [[noreturn]] void fail (const juce::String& text)
    {
        juce::Logger::writeToLog (text);
        throw std::runtime_error (text.toStdString());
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
            && span.firstFrame == (juce::int64) params.leadingTags.getSize()
            && span.audioEnd == span.trailingStart
            && span.trailingStart == written.getSize() - (juce::int64) params.trailingData.getSize();
    }

    /** Writes a block and tells whether all of it went out. */
    bool writeAll (juce::OutputStream& out, const void* data, size_t size)
    {
        return size == 0 || out.write (data, size);
    }

    /** The first `length` frames that `samples` opens, in `frames` (zeros where it ends sooner);
        false when they cannot be read. */
    bool readFirstFrames (const Mp3FileProcessingStrategy::SampleOpener& samples, int length, juce::AudioBuffer<float>& frames)
    {
        try
        {
            const auto source = samples();
            frames.setSize (source->getNumChannels(), length);
            frames.clear();

            for (int filled = 0; filled < length;)
            {
                std::vector<float*> destination;
                for (int ch = 0; ch < frames.getNumChannels(); ++ch)
                    destination.push_back (frames.getWritePointer (ch, filled));

                const auto count = source->read (destination.data(), length - filled);

                if (count <= 0)
                    break;

                filled += count;
            }

            return true;
        }
        catch (const std::runtime_error&)
        {
            return false;
        }
    }

    /** The file's first `length` bytes (all of them when it is shorter) in `head`; false when it
        cannot be read. */
    bool readHead (const juce::File& file, juce::int64 length, juce::MemoryBlock& head)
    {
        juce::FileInputStream in (file);

        if (! in.openedOk())
            return false;

        const auto size = (size_t) juce::jmin (length, in.getTotalLength());
        head.setSize (size);
        return in.read (head.getData(), (int) size) == (int) size;
    }

    /** CRC-16/ARC of the file's first `length` bytes, read a block at a time; nothing when they
        cannot all be read. */
    std::optional<uint16_t> crc16ArcOf (const juce::File& file, juce::int64 length)
    {
        juce::FileInputStream in (file);
        juce::HeapBlock<uint8_t> block (65536);
        uint16_t crc = 0;

        if (! in.openedOk())
            return std::nullopt;

        while (length > 0)
        {
            const auto count = (int) juce::jmin (length, (juce::int64) 65536);

            if (in.read (block.get(), count) != count)
                return std::nullopt;

            crc = crc16Arc (block.get(), (size_t) count, crc);
            length -= count;
        }

        return crc;
    }

    /** Writes `front` and then the whole of `file` into `target` (which should be empty); false
        when any of it failed. */
    bool writeJoined (const juce::File& target, const juce::MemoryBlock& front, const juce::File& file)
    {
        juce::FileOutputStream out (target);
        juce::FileInputStream in (file);

        if (! out.openedOk() || ! in.openedOk())
            return false;

        const auto length = in.getTotalLength();
        const bool written = writeAll (out, front.getData(), front.getSize()) && out.writeFromInputStream (in, length) == length;
        out.flush();
        return written && out.getStatus().wasOk();
    }

    //==============================================================================
    // The steps of Mp3FileProcessingStrategy::readSource, in order.

    /** Finds where the audio of a file lies, into `span`; the refusal when a leading ID3v2 tag
        claims more bytes than the file has (such a tag cannot be carried over) or the audio
        cannot be found. */
    std::optional<RewriteRefusal> findAudio (Mp3StreamParser& parser, const juce::File& file, Mp3StreamParser::AudioSpan& span)
    {
        const auto name = file.getFileName();

        if (uint64_t tagsEnd = 0; parser.getAudioDataOffset (tagsEnd).failed() || tagsEnd > (uint64_t) file.getSize())
            return RewriteRefusal { "Failed to extract ID3v2 tag from: " + name, "MP3 whose ID3v2 tag runs past the end of the file" };

        if (const auto located = parser.locateAudio (span); located.failed())
            return RewriteRefusal { "Failed to extract the data around the audio from: " + name + " (" + located.getErrorMessage() + ")",
                                    "MP3 in free format, or without MPEG audio frames" };

        return std::nullopt;
    }

    /** Where the audio of the working copy lies; refuses the file as findAudio says. */
    Mp3StreamParser::AudioSpan locateAudio (Mp3StreamParser& parser, const juce::File& workingFile)
    {
        Mp3StreamParser::AudioSpan span;

        if (const auto refusal = findAudio (parser, workingFile, span))
        {
            juce::Logger::writeToLog (refusal->cause);
            throw RewriteRefusedException (*refusal);
        }

        return span;
    }

    /** What the lossless gain finds in a file that it does not level, in plain words. */
    juce::String losslessGainReason (const juce::File& file)
    {
        switch (Mp3LosslessGain::probe (file.getFullPathName().toRawUTF8()))
        {
            case Mp3LosslessGain::Probe::otherLayer:  return "MPEG Layer I or II audio";
            case Mp3LosslessGain::Probe::noLayer3:    return "MP3 in free format, or without Layer III audio frames";
            case Mp3LosslessGain::Probe::unreadable:  return "MP3 that cannot be read";
            case Mp3LosslessGain::Probe::layer3:      break;
        }

        return {};
    }

    /** Reads the ID3v2 tags in front of the first frame (the leading one and any stacked behind
        it) and everything behind the last frame (APE, Lyrics3 and ID3v1 tags, other data) into
        source.params, byte for byte, and the audio's extent into source.audioBytes. Other bytes
        in front of the audio (junk, padding outside a tag) are left out: with them there,
        decoders that look for the Xing frame right behind the ID3v2 tag would miss it and play
        the encoder delay. */
    void readDataAroundAudio (Mp3StreamParser& parser, const Mp3StreamParser::AudioSpan& span,
                              const juce::File& workingFile, Mp3SourceInfo& source)
    {
        const auto name = workingFile.getFileName();
        auto& params = source.params;
        juce::int64 droppedBytes = 0;

        if (parser.readTagsBefore (span.firstFrame, params.leadingTags, droppedBytes).failed())
            fail ("Failed to extract ID3v2 tag from: " + name);

        if (parser.readBytes (span.trailingStart, workingFile.getSize(), params.trailingData).failed())
            fail ("Failed to extract ID3v1 tag from: " + name);

        source.audioBytes = span.audioEnd - span.firstFrame;

        if (droppedBytes > 0)
            juce::Logger::writeToLog ("Leaving out " + juce::String (droppedBytes) + " bytes in front of the audio of " + name
                                      + " that belong to no tag");

        if (span.trailingStart > span.audioEnd)
            juce::Logger::writeToLog ("Leaving out a last frame cut short by the end of " + name);

        const auto trailingSize = params.trailingData.getSize();
        const bool justAnId3v1Tag = trailingSize == 128 && std::memcmp (params.trailingData.getData(), "TAG", 3) == 0;

        if (trailingSize > 0 && ! justAnId3v1Tag)
            juce::Logger::writeToLog ("Keeping " + juce::String ((juce::int64) trailingSize)
                                      + " bytes of tags and data behind the audio of " + name);
    }

    /** Keeps the first frame's header in source.params and takes its samples per frame; nothing
        when it cannot be read, which is no error. */
    std::optional<Mp3FrameHeader> readFirstFrameHeader (Mp3StreamParser& parser, Mp3SourceInfo& source)
    {
        Mp3StreamParser::FrameHeader header {};
        std::optional<Mp3FrameHeader> firstFrame;

        if (parser.readFirstFrameHeader (header).wasOk())
        {
            source.params.firstFrameHeader = header;
            firstFrame = Mp3FrameHeader::parse (header.data());

            if (firstFrame)
                source.samplesPerFrame = firstFrame->samplesPerFrame;
        }

        return firstFrame;
    }

    /** Reads the Xing/Info or VBRI header into `xing` and what the bitrate estimate needs into
        `source`: the header's frame count, the audio's bytes without the header frame, and the
        first frame's bitrate when there is no Xing header. A failed read counts as no header. */
    void readHeaderFrame (Mp3StreamParser& parser, const std::optional<Mp3FrameHeader>& firstFrame,
                          const juce::String& name, Mp3SourceInfo& source, XingInfo& xing)
    {
        const bool xingRead = parser.readXingInfo (xing).wasOk();
        source.hasXing = xingRead && xing.hasXingHeader;
        const bool hasVbri = xingRead && xing.hasVbriHeader;
        source.xingFrameCount = xingRead ? xing.frameCount : 0;

        // A Xing, Info or VBRI header frame holds no audio: its bytes are not the audio's, as
        // its frame is not in the header's count.
        if ((source.hasXing || hasVbri) && firstFrame)
            source.audioBytes = juce::jmax ((juce::int64) 0, source.audioBytes - firstFrame->frameLength);

        if (hasVbri)
            juce::Logger::writeToLog ("VBRI header frame of " + name + " is no audio, leaving it out");

        if (! source.hasXing && parser.readFirstFrameBitrate (source.firstFrameBitrate).failed())
            source.firstFrameBitrate = 0;
    }

    /** Sets source.compensation by what the Xing header tells of the encoder, with its log lines. */
    void chooseCompensation (const XingInfo& xing, const juce::String& name, Mp3SourceInfo& source)
    {
        const juce::String encoderString (xing.encoderString);

        if (! source.hasXing)
        {
            source.compensation = -Mp3FileProcessingStrategy::decoderDelaySamples;
            juce::Logger::writeToLog ("No Xing header for " + name + ", restoring the "
                                      + juce::String (Mp3FileProcessingStrategy::decoderDelaySamples) + "-sample decoder delay");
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
            source.compensation = 576;
            juce::Logger::writeToLog ("  Encoder String: '" + encoderString + "'");
        }
    }

    //==============================================================================
    // The steps of Mp3FileProcessingStrategy::processWithLimiter, in order.

    /** Runs the limiter over the decoded track and appends what it gives to `limited`: without
        its first `compensation` frames when that is positive (counted in `dropped`), behind as
        many zeros when it is negative. The limiter and the decoded track (and so its WAV) are
        gone when this returns. Returns the limiter's largest gain reduction in dB; its
        exceptions pass through. */
    float limitInto (FloatSampleFile& limited, std::unique_ptr<AudioBlockSource> decoded,
                     std::unique_ptr<LimiterProcessor> limiter, int compensation, juce::int64& dropped,
                     const juce::String& name)
    {
        const auto length = decoded->getLengthHint();

        // A positive compensation drops the first limited frames and puts as many zeros at the end
        // (the length stays); a negative one puts zeros in front (the track grows).
        const auto toDrop = (juce::int64) juce::jmax (0, compensation);
        limited.appendSilence (-(juce::int64) juce::jmin (0, compensation));

        std::vector<const float*> channels ((size_t) limited.getNumChannels());
        juce::Logger::writeToLog ("Buffer size before limiter: " + juce::String (length) + " samples for " + name);

        const auto gainReductionDb = limiter->process (*decoded, [&] (const juce::AudioBuffer<float>& frames)
        {
            const auto skip = (int) juce::jmin ((juce::int64) frames.getNumSamples(), toDrop - dropped);
            dropped += skip;

            if (frames.getNumSamples() > skip)
            {
                for (int ch = 0; ch < frames.getNumChannels(); ++ch)
                    channels[(size_t) ch] = frames.getReadPointer (ch, skip);

                limited.append (channels.data(), frames.getNumSamples() - skip);
            }
        });

        limiter.reset();
        decoded.reset(); // its WAV goes
        juce::Logger::writeToLog ("Buffer size after limiter: " + juce::String (length) + " samples for " + name);

        return gainReductionDb;
    }

    /** Logs the compensation, puts the `dropped` frames back as zeros at the end and finishes
        the limited track; throws when it cannot be written. */
    void finishAlignment (FloatSampleFile& limited, const juce::File& limitedFile, int compensation,
                          juce::int64 dropped, const juce::String& name)
    {
        juce::Logger::writeToLog ("Delay compensation: " + juce::String (compensation) + " samples for " + name);

        if (compensation < 0)
            juce::Logger::writeToLog ("Applying negative compensation: shifting " + juce::String (-compensation)
                                      + " samples later for " + name);

        if (! limited.appendSilence (dropped) || ! limited.finish())
        {
            juce::Logger::writeToLog ("Failed to write the limited track to: " + limitedFile.getFullPathName());
            fail ("Failed to encode processed MP3: " + name);
        }
    }

    /** The peak of the encoded file as decoded; throws when it lost the data around the audio
        or does not decode. */
    float encodedPeak (const juce::File& outputFile, const Mp3RewriteParams& params, const juce::String& name)
    {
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

        return *peak;
    }

    //==============================================================================
    // The steps of Mp3FileProcessingStrategy::encodeAndAssemble that follow the encode, in
    // order. Each one logs why it failed and returns false.

    /** The encoded stream as those steps see it. It is never held whole: the bytes that change
        all lie in its first frame (the header's last byte, the LAME tag), which is read into
        `head`; the rest is copied. */
    struct EncodedStream
    {
        const juce::File* file = nullptr;       // the encoder's output, or `framed` once that is made
        std::optional<TemporaryFile> framed;    // the encoder's output behind an Info frame, when it needs one
        juce::MemoryBlock head;
        XingInfo xing;
        bool hasXing = false;
    };

    /** Reads the stream's first four bytes, which must be a frame header, and its Xing/Info header. */
    bool readEncodedStart (EncodedStream& stream)
    {
        if (! readHead (*stream.file, 4, stream.head))
        {
            juce::Logger::writeToLog ("Failed to open audio stream for: " + stream.file->getFullPathName());
            return false;
        }

        if (stream.head.getSize() < 4 || ! Mp3FrameHeader::hasSync (static_cast<const uint8_t*> (stream.head.getData())))
        {
            juce::Logger::writeToLog ("Encoded MP3 does not start with an audio frame: " + stream.file->getFullPathName());
            return false;
        }

        stream.hasXing = Mp3StreamParser (*stream.file).readXingInfo (stream.xing).wasOk() && stream.xing.hasXingHeader;
        return true;
    }

    /** lame leaves its tag out when the frames are too small to hold it, and decoders would then
        play its delay and padding as audio: the stream gets the frame lame would have put first,
        an Info frame with a LAME tag giving lame's delay and the padding behind the numFrames
        frames it was given. */
    bool describeDelayAndPadding (EncodedStream& stream, juce::int64 numFrames, const Mp3RewriteParams& params,
                                  const juce::File& outputFile)
    {
        const auto encodedHeader = Mp3FrameHeader::parse (static_cast<const uint8_t*> (stream.head.getData()));
        const bool sameRate = encodedHeader && encodedHeader->sampleRate == juce::roundToInt (params.sampleRate);

        if (! stream.hasXing && ! sameRate)
            juce::Logger::writeToLog ("Encoder changed the sample rate and wrote no tag, its delay and padding stay undescribed for: "
                                      + stream.file->getFullPathName());

        if (stream.hasXing || ! sameRate)
            return true;

        Mp3StreamParser::AudioSpan encodedSpan;
        const bool located = Mp3StreamParser (*stream.file).locateAudio (encodedSpan).wasOk();
        const auto padding = located ? (juce::int64) encodedSpan.numFrames * encodedHeader->samplesPerFrame
                                           - lameEncoderDelay - numFrames
                                     : (juce::int64) -1;
        const auto crc = padding >= 0 && padding <= 0xFFF ? crc16ArcOf (*stream.file, encodedSpan.audioEnd) : std::nullopt;
        const auto infoFrame = crc ? Mp3InfoFrame::make (static_cast<const uint8_t*> (stream.head.getData()),
                                                         (size_t) encodedSpan.audioEnd, *crc, encodedSpan.numFrames,
                                                         lameEncoderDelay, (int) padding)
                                   : juce::MemoryBlock();

        if (infoFrame.isEmpty())
        {
            juce::Logger::writeToLog ("Cannot describe the encoder delay and padding of: " + stream.file->getFullPathName());
            return false;
        }

        stream.framed.emplace (outputFile);

        if (! stream.framed->wasCreated() || ! writeJoined (stream.framed->getFile(), infoFrame, *stream.file))
        {
            juce::Logger::writeToLog ("Failed to write encoded MP3 to: " + stream.file->getFullPathName());
            return false;
        }

        stream.file = &stream.framed->getFile();

        Mp3StreamParser parser (*stream.file);
        stream.hasXing = parser.readXingInfo (stream.xing).wasOk() && stream.xing.hasXingHeader;
        return true;
    }

    /** Reads the stream's first frame, up to the end of its LAME tag, into `head` and puts the
        source's channel mode, flags and emphasis into its header; the LAME tag's own checksum,
        which covers the frame up to it, header included, follows. Only into a Xing/Info frame,
        which holds no audio that a different mode extension would spoil, and only when mono
        stays mono, since that moves the Xing header. */
    bool carrySourceFrameHeader (EncodedStream& stream, const Mp3RewriteParams& params)
    {
        const auto audioSize = stream.file->getSize();
        const auto lameTagStart = (juce::int64) stream.xing.lameDelayFieldOffset - 21;
        const bool checksummed = stream.hasXing && stream.xing.isLame && stream.xing.lameDelayFieldOffset > 0
                                 && lameTagStart + 36 <= audioSize;

        if (! readHead (*stream.file, juce::jmax ((juce::int64) 4, checksummed ? lameTagStart + 36 : 0), stream.head))
        {
            juce::Logger::writeToLog ("Failed to open audio stream for: " + stream.file->getFullPathName());
            return false;
        }

        auto* bytes = static_cast<uint8_t*> (stream.head.getData());
        bool tagChanged = false;

        if (params.firstFrameHeader && stream.hasXing)
        {
            const auto sourceByte = (*params.firstFrameHeader)[3];

            if (((sourceByte & 0xC0) == 0xC0) == ((bytes[3] & 0xC0) == 0xC0) && bytes[3] != sourceByte)
            {
                bytes[3] = sourceByte;
                tagChanged = true;
            }
        }

        if (tagChanged && checksummed)
        {
            const auto crc = crc16Arc (bytes, (size_t) (lameTagStart + 34));
            bytes[lameTagStart + 34] = (uint8_t) (crc >> 8);
            bytes[lameTagStart + 35] = (uint8_t) crc;
        }

        return true;
    }

    /** Writes [params.leadingTags][head][the rest of the stream][params.trailingData] to
        outputFile, and checks that all of it is there. */
    bool writeAssembled (const EncodedStream& stream, const Mp3RewriteParams& params, const juce::File& outputFile)
    {
        const auto audioSize = stream.file->getSize();
        const auto expectedSize = (juce::int64) (params.leadingTags.getSize() + params.trailingData.getSize()) + audioSize;
        {
            juce::FileOutputStream out (outputFile, 16384);
            juce::FileInputStream rest (*stream.file);

            if (! out.openedOk())
            {
                juce::Logger::writeToLog ("Failed to create output file: " + outputFile.getFullPathName());
                return false;
            }

            out.setPosition (0);
            out.truncate();

            const auto restLength = audioSize - (juce::int64) stream.head.getSize();
            const bool written = writeAll (out, params.leadingTags.getData(), params.leadingTags.getSize())
                                 && writeAll (out, stream.head.getData(), stream.head.getSize())
                                 && rest.openedOk() && rest.setPosition ((juce::int64) stream.head.getSize())
                                 && out.writeFromInputStream (rest, restLength) == restLength
                                 && writeAll (out, params.trailingData.getData(), params.trailingData.getSize());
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
    const auto gainDb = juce::Decibels::gainToDecibels (linearGain, AppConstants::decibelFloor);
    const auto result = applyLosslessGain (workingFile, gainDb);

    if (result == Mp3LosslessGain::noLayer3Frames)
    {
        const RewriteRefusal refusal { "Legacy MP3 processing failed for: " + name + " (no MPEG Layer III audio frames found)",
                                       losslessGainReason (workingFile) };
        juce::Logger::writeToLog (refusal.cause);
        throw RewriteRefusedException (refusal);
    }

    if (result != Mp3LosslessGain::success)
        fail ("Legacy MP3 processing failed for: " + name);

    return 0.0f;
}

std::optional<RewriteRefusal> Mp3FileProcessingStrategy::refusalFor (const juce::File& track, bool limited, float gainDb)
{
    if (limited)
    {
        Mp3StreamParser parser (track);
        Mp3StreamParser::AudioSpan span;
        return findAudio (parser, track, span);
    }

    // A gain of no whole step leaves the file alone without reading it.
    if (gainDb == 0.0f)
        return std::nullopt;

    const auto reason = losslessGainReason (track);

    if (reason.isEmpty())
        return std::nullopt;

    return RewriteRefusal { "Legacy MP3 processing failed for: " + track.getFileName() + " (no MPEG Layer III audio frames found)",
                            reason };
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

Mp3SourceInfo Mp3FileProcessingStrategy::readSource (const juce::File& workingFile)
{
    const auto name = workingFile.getFileName();
    Mp3SourceInfo source;
    XingInfo xing;
    {
        Mp3StreamParser parser (workingFile);
        const auto span = locateAudio (parser, workingFile);
        readDataAroundAudio (parser, span, workingFile, source);
        const auto firstFrame = readFirstFrameHeader (parser, source);
        readHeaderFrame (parser, firstFrame, name, source, xing);
    }

    chooseCompensation (xing, name, source);
    return source;
}

void Mp3SourceInfo::takeDecodedFormat (double decodedRate, int decodedChannels)
{
    // The rate and channel count are those of lame's decode. No bitrate is known from it:
    // 320 kbit/s stands until the estimate below.
    params.numChannels = decodedChannels;

    if (decodedRate > 0.0)
        params.sampleRate = decodedRate;

    if (xingFrameCount > 0 && params.sampleRate > 0.0)
    {
        const auto bytes = (double) audioBytes;
        const auto seconds = (double) xingFrameCount * samplesPerFrame / params.sampleRate;
        const auto estimate = juce::jlimit (0.0, 100000.0, bytes * 8.0 / (seconds * 1000.0));

        if ((int) estimate > 0)
            params.bitrateKbps = (int) estimate;
    }
    else if (! hasXing && firstFrameBitrate > 0)
    {
        params.bitrateKbps = firstFrameBitrate;
    }
}

float Mp3FileProcessingStrategy::processWithLimiter (const juce::File& workingFile,
                                                     std::unique_ptr<LimiterProcessor> limiter)
{
    const auto name = workingFile.getFileName();
    lastEncoderCutDb = 0.0f;

    if (! encoder.isAvailable())
        fail ("LAME encoder not available. Cannot process MP3 file: " + name);

    auto source = readSource (workingFile);
    auto decoded = decode (workingFile, source);

    // The limited track, moved to line up with the source, is kept beside the working copy as
    // 32-bit floats: it is encoded from there, and again from there when it has to go lower.
    const TemporaryFile limitedFile (workingFile);

    if (! limitedFile.wasCreated())
    {
        juce::Logger::writeToLog ("Failed to create a file for the limited track beside: " + workingFile.getFullPathName()
                                  + " (" + limitedFile.getError() + ")");
        fail ("Failed to encode processed MP3: " + name);
    }

    FloatSampleFile limited (limitedFile.getFile(), source.params.numChannels);
    juce::int64 dropped = 0;
    const auto gainReductionDb = limitInto (limited, std::move (decoded), std::move (limiter), source.compensation, dropped, name);
    finishAlignment (limited, limitedFile.getFile(), source.compensation, dropped, name);

    TemporaryFile output (workingFile);   // deleted unless it is moved into place

    if (! output.wasCreated())
        fail ("Failed to encode processed MP3: " + name);

    lastEncoderCutDb = encodeBelowFullScale (limited, source.params, output.getFile(), name);

    if (! moveFileIntoPlace (output.getFile(), workingFile))
        fail ("Failed to replace original file: " + name);

    output.release();

    return gainReductionDb;
}

std::unique_ptr<AudioBlockSource> Mp3FileProcessingStrategy::decode (const juce::File& workingFile, Mp3SourceInfo& source)
{
    // lame decodes the track into a WAV file, read a block at a time.
    LameDecoder decoder (formatManager.get(), lameProgram, programTimeoutMs, workingFile.getParentDirectory());
    auto decoded = decoder.open (workingFile);
    source.takeDecodedFormat (decoded->getSampleRate(), decoded->getNumChannels());
    return decoded;
}

float Mp3FileProcessingStrategy::encodeBelowFullScale (const FloatSampleFile& limited, const Mp3RewriteParams& params,
                                                      const juce::File& outputFile, const juce::String& name)
{
    // A decoded MP3 can peak above the limited samples (the codec's error adds to them). The
    // limiter's ceiling is a plain gain after its last stage, so lowering it by the excess is
    // the same as scaling the limited track, which is then encoded again: every gain so far is
    // applied in turn as the track is read back.
    std::vector<float> gains;
    float cutDb = 0.0f;
    const auto limitedSamples = [&] { return limited.open (params.sampleRate, gains); };

    for (int encodes = 0;; ++encodes)
    {
        if (! encodeAndAssemble (limitedSamples, limited.getNumFrames(), outputFile, params))
            fail ("Failed to encode processed MP3: " + name);

        const auto peak = encodedPeak (outputFile, params, name);
        const auto peakDb = juce::Decibels::gainToDecibels (peak, AppConstants::decibelFloor);

        if (peak <= 1.0f || encodes == maxPeakReencodes)
        {
            juce::Logger::writeToLog ((peak <= 1.0f ? "Encoded MP3 peaks at " : "Encoded MP3 still peaks above full scale at +")
                                      + juce::String (peakDb, 2) + " dBFS for " + name);
            break;
        }

        const auto lowerByDb = peakDb + peakMarginDb;
        juce::Logger::writeToLog ("Encoded MP3 peaks at +" + juce::String (peakDb, 2) + " dBFS, lowering the limiter's ceiling by "
                                  + juce::String (lowerByDb, 2) + " dB and encoding again for " + name);
        gains.push_back (juce::Decibels::decibelsToGain (-lowerByDb));
        cutDb += lowerByDb;
    }

    return cutDb;
}

bool Mp3FileProcessingStrategy::encodeAndAssemble (const juce::AudioBuffer<float>& buffer,
                                                   const juce::File& outputFile,
                                                   const Mp3RewriteParams& params)
{
    return encodeAndAssemble ([&] { return std::make_unique<BufferBlockSource> (buffer, params.sampleRate, 32); },
                              buffer.getNumSamples(), outputFile, params);
}

bool Mp3FileProcessingStrategy::encodeAndAssemble (const SampleOpener& samples, juce::int64 numFrames,
                                                   const juce::File& outputFile, const Mp3RewriteParams& params)
{
    const TemporaryFile encoderOutput (outputFile);   // deleted on every way out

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

    EncodedStream stream;
    stream.file = &encoderOutput.getFile();

    return chooseBitrateKeepingTheRate (samples, numFrames, outputFile, encoderOutput, settings)
        && encodeTrack (samples, encoderOutput.getFile(), settings)
        && readEncodedStart (stream)
        && describeDelayAndPadding (stream, numFrames, params, outputFile)
        && carrySourceFrameHeader (stream, params)
        && writeAssembled (stream, params, outputFile);
}

bool Mp3FileProcessingStrategy::chooseBitrateKeepingTheRate (const SampleOpener& samples, juce::int64 numFrames,
                                                             const juce::File& outputFile, const TemporaryFile& encoderOutput,
                                                             LameEncoderSettings& settings)
{
    // At low bitrates LAME encodes at a lower sample rate than it is given (a 96 kbit/s stereo
    // track would come back at 32 kHz), which would cut the track's bandwidth. It picks that rate
    // from the bitrate, the rate and the channel count alone, so a second of the track shows
    // which bitrate, from the nearest one up, keeps the source's rate.
    const auto& encodedFile = encoderOutput.getFile();
    const auto probeLength = (int) juce::jmin (numFrames, (juce::int64) juce::roundToInt (settings.sampleRate));
    auto higher = std::upper_bound (mp3Bitrates.begin(), mp3Bitrates.end(), settings.bitrateKbps);
    juce::AudioBuffer<float> probe;

    if (probeLength > 0 && higher != mp3Bitrates.end() && ! readFirstFrames (samples, probeLength, probe))
    {
        juce::Logger::writeToLog ("Failed to read the track to encode for: " + outputFile.getFullPathName());
        return false;
    }

    for (; probeLength > 0 && higher != mp3Bitrates.end(); ++higher)
    {
        juce::MemoryBlock probed;
        bool timedOut = false;
        const auto probeResult = encoder.encode (probe, encodedFile, settings, &timedOut);
        const bool encoded = probeResult.wasOk() && encodedFile.loadFileAsData (probed);

        // The encoder's stream would append to what the probe left.
        if (! encoderOutput.clear())
        {
            juce::Logger::writeToLog ("Failed to empty the encoder's output: " + encodedFile.getFullPathName());
            return false;
        }

        // A program that hangs on one second of the track would hang on all of it.
        if (timedOut)
        {
            juce::Logger::writeToLog (probeResult.getErrorMessage());
            return false;
        }

        const auto header = encoded && probed.getSize() >= 4
                                ? Mp3FrameHeader::parse (static_cast<const uint8_t*> (probed.getData()))
                                : std::nullopt;

        if (! header || header->sampleRate == juce::roundToInt (settings.sampleRate))
            break;

        juce::Logger::writeToLog ("Encoder lowered the sample rate to " + juce::String (header->sampleRate) + " Hz at "
                                  + juce::String (settings.bitrateKbps) + " kbit/s, trying " + juce::String (*higher)
                                  + " kbit/s for: " + encodedFile.getFullPathName());
        settings.bitrateKbps = *higher;
    }

    return true;
}

bool Mp3FileProcessingStrategy::encodeTrack (const SampleOpener& samples, const juce::File& encodedFile,
                                             const LameEncoderSettings& settings)
{
    const auto track = samples();
    const auto encoded = encoder.encode (*track, encodedFile, settings);

    if (encoded.failed())
    {
        juce::Logger::writeToLog (encoded.getErrorMessage());
        return false;
    }

    return true;
}

} // namespace sysctl
