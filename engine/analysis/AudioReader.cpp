/*
  ==============================================================================

   AudioReader.cpp

  ==============================================================================
*/

#include "engine/analysis/AudioReader.h"

#include "engine/AppConstants.h"
#include "engine/mp3/LameDecoder.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <sys/stat.h>

#if JUCE_LINUX
 #include <sys/mman.h>
#endif

namespace sysctl
{

namespace
{
    std::runtime_error readError (const juce::File& file)
    {
        return std::runtime_error ("Error reading audio data from file: " + file.getFullPathName().toStdString());
    }

    /*  The sample count of a FLAC stream as its STREAMINFO block declares it (36 bits),
        or -1 when the file does not start with one. JUCE's FLAC reader keeps only the low
        32 bits of it, so a longer stream would look short to it.
    */
    juce::int64 declaredFlacLength (const juce::File& file)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk())
            return -1;

        juce::uint8 head[10] = {};
        if (in.read (head, 10) != 10)
            return -1;

        // libFLAC skips a leading ID3v2 tag (size: four 7-bit bytes, plus the 10-byte header).
        juce::int64 start = 0;
        if (head[0] == 'I' && head[1] == 'D' && head[2] == '3')
            start = 10 + (((juce::int64) (head[6] & 0x7f) << 21) | ((head[7] & 0x7f) << 14)
                          | ((head[8] & 0x7f) << 7) | (head[9] & 0x7f));

        juce::uint8 block[4 + 4 + 34] = {};
        if (! in.setPosition (start) || in.read (block, (int) sizeof (block)) != (int) sizeof (block))
            return -1;

        if (std::memcmp (block, "fLaC", 4) != 0 || (block[4] & 0x7f) != 0)
            return -1;

        const auto* info = block + 8;
        return ((juce::int64) (info[13] & 0x0f) << 32) | ((juce::int64) info[14] << 24)
             | ((juce::int64) info[15] << 16) | ((juce::int64) info[16] << 8) | (juce::int64) info[17];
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

AudioReader::AudioReader()
    : formatManager (std::make_unique<juce::AudioFormatManager>())
{
    formatManager->registerBasicFormats();
    lameDecoder = std::make_unique<LameDecoder> (formatManager.get());
}

AudioReader::~AudioReader() = default;

AudioData AudioReader::read (const juce::File& file)
{
    return read (file, {});
}

/*  What AudioFormatManager::createReaderFor (file) does, the file read through a buffer:
    JUCE's WAV and AIFF readers fetch a few kilobytes at a time, each fetch one system call
    on a plain file stream.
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

std::unique_ptr<juce::AudioFormatReader> AudioReader::openReader (const juce::File& file, const ChannelCheck& checkChannels,
                                                                  int& numSamples, bool buffered)
{
    std::unique_ptr<juce::AudioFormatReader> reader (buffered ? createBufferedReaderFor (*formatManager, file)
                                                              : formatManager->createReaderFor (file));

    if (reader != nullptr && checkChannels)
        checkChannels ((int) reader->numChannels);

    // A header whose frame count does not fit its field (a damaged AIFF, for one) comes
    // out negative: that reader cannot be used.
    if (reader == nullptr || reader->lengthInSamples < 0)
        return {};

    // One buffer holds at most 2^31 - 1 samples per channel; a longer track is refused
    // rather than measured in part.
    auto length = reader->lengthInSamples;
    auto declaredLength = length;

    if (reader->getFormatName() == "FLAC file")
        declaredLength = juce::jmax (length, declaredFlacLength (file));

    // JUCE's WAV reader believes the data chunk's size and pads what is missing with
    // silence, so a damaged or cut-off header could have it invent gigabytes of zeros.
    // The file cannot hold more frames than its size allows: read no more than that.
    if (reader->getFormatName() == "WAV file")
    {
        const auto frameBytes = (juce::int64) reader->numChannels * (juce::int64) (reader->bitsPerSample / 8);

        if (frameBytes > 0)
            length = declaredLength = juce::jmin (length, file.getSize() / frameBytes);
    }

    if (declaredLength > (juce::int64) std::numeric_limits<int>::max())
        throw std::runtime_error ("Error reading audio data from file: " + file.getFullPathName().toStdString()
                                  + " (the track is too long: " + std::to_string (declaredLength)
                                  + " sample frames, at most "
                                  + std::to_string (std::numeric_limits<int>::max()) + " can be read)");

    numSamples = (int) length;
    return reader;
}

AudioData AudioReader::read (const juce::File& file, const ChannelCheck& checkChannels)
{
    if (! AppConstants::isSupportedFile (file) || ! file.exists())
        return {};

    int numSamples = 0;

    if (auto reader = openReader (file, checkChannels, numSamples, false))
    {
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, numSamples);
        preferLargePages (buffer);

        if (reader->read (&buffer, 0, numSamples, 0, true, true))
        {
            AudioData data;
            data.buffer = std::move (buffer);
            data.sampleRate = reader->sampleRate;
            data.bitsPerSample = (int) reader->bitsPerSample;
            data.metadata = reader->metadataValues;
            return data;
        }

        reader.reset();
        juce::Logger::writeToLog ("fallback audio reader invoked " + file.getFullPathName());
    }

    return readWithFallbackDecoder (file);
}

std::unique_ptr<juce::AudioFormatReader> AudioReader::openForBlocks (const juce::File& file, const ChannelCheck& checkChannels,
                                                                     int& numSamples)
{
    // Only uncompressed PCM: its samples come out the same however the reads are cut up.
    const auto extension = file.getFileExtension().toLowerCase();

    if (extension != ".wav" && extension != ".aiff" && extension != ".aif")
        return {};

    // Only a regular file can be opened twice with the same contents: a pipe or a device
    // read here would be gone (or block) when the whole-track path opens it again.
    struct stat info;

    if (stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return {};

    auto reader = openReader (file, checkChannels, numSamples, true);

    if (reader == nullptr || (reader->getFormatName() != "WAV file" && reader->getFormatName() != "AIFF file"))
        return {};

    return reader;
}

AudioData AudioReader::readWithFallbackDecoder (const juce::File& file)
{
    // MP3 files that JUCE's own reader cannot handle go to the external decoder, which
    // throws its own error when it cannot read them either.
    if (file.hasFileExtension ("mp3"))
        return lameDecoder->decode (file);

    throw readError (file);
}

} // namespace sysctl
