/*
  ==============================================================================

   AudioReader.cpp

  ==============================================================================
*/

#include "engine/decoding/AudioReader.h"

#include "engine/AppConstants.h"
#include "engine/decoding/JuceReaderSource.h"
#include "engine/decoding/WindowPlacement.h"
#include "engine/decoding/FlacDecoder.h"
#include "engine/decoding/PcmFileSource.h"
#include "engine/decoding/PcmLayout.h"
#include "engine/decoding/LameDecoder.h"
#include "engine/decoding/Mp3BlockSource.h"
#include "engine/system/FileKind.h"
#include "engine/tags/Id3v2Tag.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#if JUCE_LINUX
 #include <sys/mman.h>
#endif

namespace sysctl
{

namespace
{
    /*  The name of the audio format that a file named .mp3 really holds, when it is one whose
        header says so beyond doubt; empty otherwise. Both MP3 decoders search any bytes for
        frame headers and find a few by chance in such data, which would be measured as a short
        burst of noise. ID3v2 tags in front are skipped, as the decoders skip them. A RIFF or
        AIFF file counts only when its samples are PCM or float: an MP3 stream wrapped in a
        WAVE file (format code 0x55) is MP3 audio and is left to the decoders.
    */
    juce::String foreignFormatOf (const juce::File& file)
    {
        juce::FileInputStream in (file);

        if (in.failedToOpen())
            return {};

        juce::uint8 head[12] = {};
        const auto start = Id3v2Tag::lengthAt (in, 0);
        in.setPosition (start);

        if (in.read (head, 12) != 12)
            return {};

        if (std::memcmp (head, "fLaC", 4) == 0)
            return "FLAC";

        if (std::memcmp (head, "OggS", 4) == 0)
            return "Ogg";

        const bool wav = (std::memcmp (head, "RIFF", 4) == 0 || std::memcmp (head, "RIFX", 4) == 0 || std::memcmp (head, "RF64", 4) == 0)
                         && std::memcmp (head + 8, "WAVE", 4) == 0;
        const bool aiff = std::memcmp (head, "FORM", 4) == 0 && (std::memcmp (head + 8, "AIFF", 4) == 0 || std::memcmp (head + 8, "AIFC", 4) == 0);

        if (start == 0 && (wav || aiff))
        {
            std::ifstream stream (file.getFullPathName().toStdString(), std::ios::binary);

            if (PcmLayout::read (stream).getSampleType() != PcmLayout::SampleType::unsupported)
                return wav ? "WAV" : "AIFF";
        }

        return {};
    }
}

/*  A four-minute stereo track is about 85 MB of floats, touched for the first time while
    it is decoded: with 4 KB pages that is some 20000 page faults. Asking for transparent
    huge pages on the buffer's memory (where the system allows it) saves most of them.
    Nothing depends on it being granted.
*/
static void preferLargePages (juce::AudioBuffer<float>& buffer) noexcept
{
   #if JUCE_LINUX
    if (buffer.getNumChannels() == 0)
        return;

    constexpr std::uintptr_t hugePage = 2 * 1024 * 1024;
    const auto begin = reinterpret_cast<std::uintptr_t> (buffer.getWritePointer (0));
    const auto end = begin + (std::uintptr_t) buffer.getNumChannels() * (std::uintptr_t) buffer.getNumSamples() * sizeof (float);
    const auto alignedBegin = (begin + hugePage - 1) & ~(hugePage - 1);
    const auto alignedEnd = end & ~(hugePage - 1);

    if (alignedEnd > alignedBegin)
        madvise (reinterpret_cast<void*> (alignedBegin), alignedEnd - alignedBegin, MADV_HUGEPAGE);
   #else
    juce::ignoreUnused (buffer);
   #endif
}

namespace
{
    /** Frames asked of a source at a time when a whole track is collected from one whose
        length is not known. */
    constexpr int growthFrames = 1 << 20;

    /** Frames decoded at a time when only a window of a track is kept. */
    constexpr int windowBlockFrames = 32768;

    /** Room for the frames a source announces, but never more than its file could plausibly
        decode to, so that a damaged header cannot have gigabytes allocated before a sample is read. */
    juce::int64 initialCapacity (const AudioBlockSource& source, const juce::File& file)
    {
        const auto hint = source.getLengthHint();

        if (hint < 0)
            return growthFrames;

        const auto plausible = juce::jmax ((juce::int64) growthFrames, file.getSize() * 64 / source.getNumChannels());
        return juce::jmin (hint, plausible, AudioReader::maxFrames);
    }

    /** Passes a source's blocks on; a decoding error ends it early and is remembered. */
    class FailureNotingSource  : public AudioBlockSource
    {
    public:
        explicit FailureNotingSource (AudioBlockSource& sourceToUse) : source (sourceToUse)
        {
            describeAs (source);
        }

        int read (float* const* destination, int maxFrames) override
        {
            try
            {
                return source.read (destination, maxFrames);
            }
            catch (const std::runtime_error&)
            {
                failed = true;
                return 0;
            }
        }

        AudioBlockSource& source;
        bool failed = false;
    };

    /*  What `collect` makes of the source's frames. Returns nothing when the source fails to
        decode, so that the caller can turn to the second decoder; what `collect` throws itself
        (the too-long error) passes through.
    */
    std::optional<AudioData> collectUnlessFailed (AudioBlockSource& source, const std::function<AudioData (AudioBlockSource&)>& collect)
    {
        FailureNotingSource noting (source);
        auto data = collect (noting);

        if (noting.failed)
            return std::nullopt;

        return data;
    }

    /*  Every frame of the source decoded, and the window of `length` frames kept as
        LimiterCalibration::extractWindow takes it from the whole track: from `start`, moved back
        to end with the track, the whole track when it is shorter. Until the window is complete
        the latest `length` frames are kept in a ring; the rest are decoded and let go.
    */
    AudioData collectWindow (AudioBlockSource& source, const juce::File& file, juce::int64 start, int length)
    {
        const auto numChannels = source.getNumChannels();
        const auto ringLength = juce::jmax (1, length);
        const auto windowEnd = juce::jmax ((juce::int64) 0, start) + length;

        juce::AudioBuffer<float> ring (numChannels, ringLength);
        juce::AudioBuffer<float> block (numChannels, windowBlockFrames);
        juce::int64 total = 0;

        for (;;)
        {
            const auto count = source.read (block.getArrayOfWritePointers(), windowBlockFrames);

            if (count <= 0)
                break;

            const auto keep = (int) juce::jlimit ((juce::int64) 0, (juce::int64) count, windowEnd - total);

            for (int done = 0; done < keep;)
            {
                const auto at = (int) ((total + done) % ringLength);
                const auto run = juce::jmin (keep - done, ringLength - at);

                for (int ch = 0; ch < numChannels; ++ch)
                    ring.copyFrom (ch, at, block, ch, done, run);

                done += run;
            }

            // As when the whole track is collected: no more frames than one buffer can hold.
            if ((total += count) > AudioReader::maxFrames)
                throw tooLongError (file, AudioReader::maxFrames + 1);
        }

        // The ring holds the frames before min (total, windowEnd), as many as the window has.
        const auto placed = WindowPlacement::place (start, length, total);
        const auto n = (int) placed.length;

        AudioData data;
        data.buffer.setSize (numChannels, n);
        data.sampleRate = source.getSampleRate();
        data.bitsPerSample = source.getBitsPerSample();
        data.metadata = source.getMetadata();

        for (int i = 0; i < n;)
        {
            const auto at = (int) ((placed.start + i) % ringLength);
            const auto run = juce::jmin (n - i, ringLength - at);

            for (int ch = 0; ch < numChannels; ++ch)
                data.buffer.copyFrom (ch, i, ring, ch, at, run);

            i += run;
        }

        return data;
    }
}

//==============================================================================
AudioReader::AudioReader()
    : formatManager (std::make_unique<juce::AudioFormatManager>())
{
    formatManager->registerBasicFormats();
    lameDecoder = std::make_unique<LameDecoder> (formatManager.get());
}

AudioReader::~AudioReader() = default;

AudioData AudioReader::readAll (AudioBlockSource& source, const juce::File& file)
{
    const auto numChannels = source.getNumChannels();
    juce::AudioBuffer<float> buffer (numChannels, (int) initialCapacity (source, file));
    preferLargePages (buffer);

    std::vector<float*> destination ((size_t) numChannels);
    int filled = 0;

    for (;;)
    {
        if (filled == buffer.getNumSamples())
        {
            if (filled == maxFrames)
            {
                // Full to the limit: one more frame means the track is too long.
                juce::AudioBuffer<float> probe (numChannels, 1);
                const auto more = source.read (probe.getArrayOfWritePointers(), 1);

                if (more > 0)
                    throw tooLongError (file, maxFrames + more);

                break;
            }

            const auto grown = juce::jmin (maxFrames, juce::jmax ((juce::int64) filled + growthFrames, (juce::int64) filled * 3 / 2));
            buffer.setSize (numChannels, (int) grown, true, false, false);
        }

        for (int ch = 0; ch < numChannels; ++ch)
            destination[(size_t) ch] = buffer.getWritePointer (ch, filled);

        const auto count = source.read (destination.data(), buffer.getNumSamples() - filled);

        if (count <= 0)
            break;

        filled += count;
    }

    // Shrinking keeps the allocation: no copy of the track is made.
    buffer.setSize (numChannels, filled, true, false, true);

    AudioData data;
    data.buffer = std::move (buffer);
    data.sampleRate = source.getSampleRate();
    data.bitsPerSample = source.getBitsPerSample();
    data.metadata = source.getMetadata();
    return data;
}

AudioData AudioReader::read (const juce::File& file)
{
    return read (file, {});
}

AudioData AudioReader::read (const juce::File& file, const ChannelCheck& checkChannels)
{
    return decode (file, checkChannels, [&file] (AudioBlockSource& source) { return readAll (source, file); });
}

AudioData AudioReader::readWindow (const juce::File& file, juce::int64 windowStart, const WindowLength& windowLength)
{
    if (auto window = readWindowBySeeking (file, windowStart, windowLength))
        return std::move (*window);

    return decode (file, {}, [&] (AudioBlockSource& source)
    {
        return collectWindow (source, file, windowStart, windowLength (source.getSampleRate()));
    });
}

AudioData AudioReader::decode (const juce::File& file, const ChannelCheck& checkChannels, const Collect& collect)
{
    auto source = openSource (file, checkChannels);

    if (source == nullptr)
        return {};

    if (auto data = collectUnlessFailed (*source, collect))
        return std::move (*data);

    source.reset();

    if (auto data = collectUnlessFailed (*openFallbackSource (file, checkChannels), collect))
        return std::move (*data);

    throw readError (file);
}

/*  What AudioFormatManager::createReaderFor (file) does, the file read through a buffer:
    JUCE's readers fetch a few kilobytes at a time, each fetch one system call on a plain
    file stream.
*/
static juce::AudioFormatReader* createBufferedReaderFor (juce::AudioFormatManager& manager, const juce::File& file)
{
    constexpr int bufferSize = 1 << 18;

    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
    {
        auto* format = manager.getKnownFormat (i);

        if (format->canHandleFile (file))
            if (auto in = file.createInputStream())
                if (auto* reader = format->createReaderFor (new juce::BufferedInputStream (in.release(), bufferSize, true), true))
                    return reader;
    }

    return nullptr;
}

std::unique_ptr<AudioBlockSource> AudioReader::openSource (const juce::File& file, const ChannelCheck& checkChannels)
{
    if (! AppConstants::isSupportedFile (file) || ! file.exists())
        return {};

    // Only regular files are opened: a named pipe would block the open, a device never end.
    if (const auto kind = notRegularFileKind (file); kind.isNotEmpty())
        throw readError (file, "it is not a regular file but " + kind.toStdString());

    if (auto source = openPrimarySource (file, checkChannels))
        return source;

    return openSecondSource (file, checkChannels);
}

std::unique_ptr<AudioBlockSource> AudioReader::openFallbackSource (const juce::File& file, const ChannelCheck& checkChannels)
{
    juce::Logger::writeToLog ("fallback audio reader invoked " + file.getFullPathName());
    return openSecondSource (file, checkChannels);
}

std::unique_ptr<AudioBlockSource> AudioReader::openPrimarySource (const juce::File& file, const ChannelCheck& checkChannels)
{
    if (PcmFileSource::handles (file))
        return openPcmSource (file, checkChannels);

    if (file.hasFileExtension ("flac"))
        return openFlacSource (file, checkChannels);

    // MP3: libmpg123, never JUCE's decoder. A file in which it finds no audio goes to the second decoder.
    if (file.hasFileExtension ("mp3"))
    {
        if (const auto format = foreignFormatOf (file); format.isNotEmpty())
            throw readError (file, "the file holds " + format.toStdString() + " audio, not MP3");

        auto source = Mp3BlockSource::open (file);

        if (source != nullptr && checkChannels)
            checkChannels (source->getNumChannels());

        return source;
    }

    // (openSource lets only the supported extensions through, and each has its branch above.)
    return {};
}

std::unique_ptr<AudioBlockSource> AudioReader::openFlacSource (const juce::File& file, const ChannelCheck& checkChannels)
{
    auto decoder = FlacDecoder::open (file);

    if (decoder == nullptr)
        return {};

    if (checkChannels)
        checkChannels (decoder->getNumChannels());

    if (decoder->getDeclaredLength() > maxFrames)
        throw tooLongError (file, decoder->getDeclaredLength());

    return decoder;
}

/*  True when the manager would open the file with JUCE's own WAV or AIFF format (or with
    none): those are replaced by our reading of the header. A format registered in their
    place (a test's stand-in for a decoder that fails) is used instead.
*/
static bool readsPcmItself (juce::AudioFormatManager& manager, const juce::File& file)
{
    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
    {
        auto* format = manager.getKnownFormat (i);

        if (format->canHandleFile (file))
            return dynamic_cast<juce::WavAudioFormat*> (format) != nullptr
                || dynamic_cast<juce::AiffAudioFormat*> (format) != nullptr;
    }

    return true;
}

std::unique_ptr<AudioBlockSource> AudioReader::openPcmSource (const juce::File& file, const ChannelCheck& checkChannels)
{
    auto stream = std::make_unique<std::ifstream> (file.getFullPathName().toStdString(), std::ios::binary);

    if (! stream->is_open())
        throw readError (file);

    // The header is checked against the file before anything is decoded or allocated, with
    // the reading the rewriters use. A file that is not of its extension's kind at all gets
    // the plain read error.
    const auto layout = PcmLayout::read (*stream);

    const bool ofItsKind = file.hasFileExtension ("wav") ? layout.isWav() : layout.isAiff();

    if (! ofItsKind)
        throw readError (file);

    if (const auto problem = layout.getProblem(); problem.isNotEmpty())
        throw readError (file, problem.toStdString());

    if (checkChannels)
        checkChannels (layout.numChannels);

    const auto frames = layout.getNumFrames();

    if (frames > maxFrames)
        throw tooLongError (file, frames);

    if (readsPcmItself (*formatManager, file))
        return std::make_unique<PcmFileSource> (std::move (stream), layout);

    std::unique_ptr<juce::AudioFormatReader> reader (createBufferedReaderFor (*formatManager, file));

    if (reader == nullptr || reader->numChannels == 0)
        throw readError (file);

    return std::make_unique<JuceReaderSource> (std::move (reader), juce::jmin (juce::jmax ((juce::int64) 0, reader->lengthInSamples), frames), file);
}

std::optional<AudioData> AudioReader::readWindowBySeeking (const juce::File& file, juce::int64 windowStart,
                                                          const WindowLength& windowLength)
{
    if (! AppConstants::isSupportedFile (file) || ! file.exists())
        return std::nullopt;

    // WAV and AIFF: their length is the header's, checked against the file when it opened (a
    // damaged header throws here as it would when decoded whole). FLAC: the length its header
    // announces, when it announces one.
    std::unique_ptr<AudioBlockSource> source;

    if (PcmFileSource::handles (file))
        source = openPcmSource (file, {});
    else if (file.hasFileExtension ("flac"))
        source = FlacDecoder::openSeekable (file);

    if (source == nullptr || source->getLengthHint() <= 0 || source->getLengthHint() > maxFrames)
        return std::nullopt;

    const auto placed = WindowPlacement::place (windowStart, windowLength (source->getSampleRate()), source->getLengthHint());
    const auto numChannels = source->getNumChannels();

    AudioData data;
    data.buffer.setSize (numChannels, (int) placed.length);
    data.sampleRate = source->getSampleRate();
    data.bitsPerSample = source->getBitsPerSample();
    data.metadata = source->getMetadata();

    // Anything that goes wrong on the way (a seek that fails, damage in the window, fewer frames
    // than the header announced) leaves the window to a decode of the whole file, which finds
    // out what is wrong and says so as it always has.
    try
    {
        if (placed.start > 0 && ! source->seek (placed.start))
            return std::nullopt;

        std::vector<float*> destination ((size_t) numChannels);

        for (int filled = 0; filled < data.buffer.getNumSamples();)
        {
            for (int ch = 0; ch < numChannels; ++ch)
                destination[(size_t) ch] = data.buffer.getWritePointer (ch, filled);

            const auto count = source->read (destination.data(), data.buffer.getNumSamples() - filled);

            if (count <= 0)
                return std::nullopt;

            filled += count;
        }
    }
    catch (const std::runtime_error&)
    {
        return std::nullopt;
    }

    return data;
}

std::unique_ptr<AudioBlockSource> AudioReader::openSecondSource (const juce::File& file, const ChannelCheck& checkChannels)
{
    // MP3 files that libmpg123 refuses go to the external decoder, which
    // throws its own error when it cannot read them either.
    if (! file.hasFileExtension ("mp3"))
        throw readError (file);

    auto source = lameDecoder->open (file);

    if (checkChannels)
        checkChannels (source->getNumChannels());

    if (source->getNumChannels() == 0)
        throw readError (file);

    return source;
}

} // namespace sysctl
