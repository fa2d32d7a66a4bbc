/*
  ==============================================================================

   TrackMemoryBudget.cpp

  ==============================================================================
*/

#include "engine/batch/TrackMemoryBudget.h"

#include "engine/analysis/AudioReader.h"
#include "engine/formats/PcmFileSource.h"
#include "engine/mp3/Mp3FrameHeader.h"

#include <cstring>
#include <optional>

#include <limits>
#include <utility>

namespace sysctl
{

namespace
{
    constexpr juce::int64 bytesPerSample = (juce::int64) sizeof (float);

    /** The most that a byte of MP3 decodes to: 48 kHz stereo at 32 kbit/s, or MPEG-2.5 at
        8 kbit/s and 12 kHz, give 96 bytes of float samples per byte of file. */
    constexpr juce::int64 mp3MostPerByte = 100;

    /** The least an MP3 byte decodes to at common rates (320 kbit/s at 44.1 kHz gives 8.8):
        a floor for a length estimate that a VBR file without an index may get wrong. */
    constexpr juce::int64 mp3LeastPerByte = 11;

    constexpr juce::int64 unbounded = std::numeric_limits<juce::int64>::max() / 4;

    /** The first Layer III frame header within 64 kB after an ID3v2 tag at the file's start. */
    std::optional<Mp3FrameHeader> firstMp3Frame (const juce::File& file)
    {
        juce::FileInputStream in (file);

        if (! in.openedOk())
            return {};

        uint8_t tag[10] = {};

        if (in.read (tag, 10) == 10 && std::memcmp (tag, "ID3", 3) == 0)
            in.setPosition (10 + ((tag[6] & 0x7f) << 21 | (tag[7] & 0x7f) << 14 | (tag[8] & 0x7f) << 7 | (tag[9] & 0x7f)));
        else
            in.setPosition (0);

        juce::MemoryBlock bytes;
        in.readIntoMemoryBlock (bytes, 65536);
        const auto* b = static_cast<const uint8_t*> (bytes.getData());

        for (size_t offset = 0; offset + 4 <= bytes.getSize(); ++offset)
            if (Mp3FrameHeader::hasSync (b + offset))
                if (auto header = Mp3FrameHeader::parse (b + offset); header.has_value() && header->layer == 3)
                    return header;

        return {};
    }
}

TrackMemoryBudget::TrackMemoryBudget (juce::int64 limitBytes)
    : limit (juce::jmax ((juce::int64) 1, limitBytes))
{
}

TrackMemoryBudget::Reservation TrackMemoryBudget::reserve (juce::int64 bytes)
{
    bytes = juce::jlimit ((juce::int64) 0, limit, bytes);

    std::unique_lock<std::mutex> guard (lock);
    released.wait (guard, [&] { return held == 0 || held + bytes <= limit; });
    held += bytes;
    return Reservation (*this, bytes);
}

juce::int64 TrackMemoryBudget::getHeld() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return held;
}

void TrackMemoryBudget::giveBack (juce::int64 bytes)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        held -= bytes;
    }

    released.notify_all();
}

TrackMemoryBudget::Reservation::Reservation (Reservation&& other) noexcept
    : budget (std::exchange (other.budget, nullptr)), bytes (std::exchange (other.bytes, 0))
{
}

TrackMemoryBudget::Reservation& TrackMemoryBudget::Reservation::operator= (Reservation&& other) noexcept
{
    if (this != &other)
    {
        release();
        budget = std::exchange (other.budget, nullptr);
        bytes = std::exchange (other.bytes, 0);
    }

    return *this;
}

TrackMemoryBudget::Reservation::~Reservation()
{
    release();
}

void TrackMemoryBudget::Reservation::release()
{
    if (budget != nullptr)
        budget->giveBack (bytes);

    budget = nullptr;
    bytes = 0;
}

juce::int64 TrackMemoryBudget::estimateDecodedBytes (const juce::File& track)
{
    const auto fileSize = juce::jmax ((juce::int64) 1, track.getSize());
    if (track.hasFileExtension ("mp3"))
    {
        // The first frame's rate, channels and length give the duration of a constant bit
        // rate; a variable one may be longer, which the floor by the file size covers.
        if (const auto frame = firstMp3Frame (track))
        {
            const auto frames = fileSize / juce::jmax (1, frame->frameLength) + 1;
            const auto fromFrames = frames * frame->samplesPerFrame * frame->channels * bytesPerSample;
            return juce::jmax (fromFrames, fileSize * mp3LeastPerByte);
        }

        return fileSize * mp3MostPerByte;
    }

    int channels = 0, bits = 0;
    juce::int64 frames = -1;

    try
    {
        if (const auto source = AudioReader().openSource (track))
        {
            channels = source->getNumChannels();
            bits = source->getBitsPerSample();
            frames = source->getLengthHint();
        }
    }
    catch (const std::exception&)
    {
        // A track that cannot be opened fails in the step itself; reckon with the most.
    }

    const auto fromHeader = frames > 0 && channels > 0 ? frames * channels * bytesPerSample : (juce::int64) -1;

    if (PcmFileSource::handles (track))
    {
        // Every sample takes (bits / 8) bytes of the file, at least one.
        const auto perSample = juce::jlimit (1, 4, bits / 8);
        return juce::jmax (fromHeader, fileSize * bytesPerSample / perSample);
    }

    return fromHeader > 0 ? juce::jmax (fromHeader, fileSize) : unbounded;
}

} // namespace sysctl
