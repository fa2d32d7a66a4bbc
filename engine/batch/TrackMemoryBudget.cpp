/*
  ==============================================================================

   TrackMemoryBudget.cpp

  ==============================================================================
*/

#include "engine/batch/TrackMemoryBudget.h"

#include "engine/analysis/AudioReader.h"
#include "engine/limiter/LimiterCalibration.h"
#include "engine/mp3/Mp3FrameHeader.h"

#include <cstring>
#include <utility>

namespace sysctl
{

namespace
{
    /** Rate and channels of the first Layer III frame within 64 kB after an ID3v2 tag at the
        file's start, as {rate, channels}; {0, 0} when there is none. */
    std::pair<int, int> firstMp3Format (const juce::File& file)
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
                    return { header->sampleRate, header->channels };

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

juce::int64 TrackMemoryBudget::estimateHeldBytes (const juce::File& track)
{
    double rate = 0.0;
    int channels = 0;
    juce::int64 frames = -1;

    if (track.hasFileExtension ("mp3"))
    {
        // (Opening it as the reader does could run the external decoder on the whole file.)
        const auto format = firstMp3Format (track);
        rate = format.first;
        channels = format.second;
    }
    else
    {
        try
        {
            if (const auto source = AudioReader().openSource (track))
            {
                rate = source->getSampleRate();
                channels = source->getNumChannels();
                frames = source->getLengthHint();
            }
        }
        catch (const std::exception&)
        {
            // A track that cannot be opened fails in its first step, holding no more than its blocks.
        }
    }

    auto window = rate > 0.0 ? (juce::int64) LimiterCalibration::windowLength (rate) : (juce::int64) 0;

    if (frames >= 0)
        window = juce::jmin (window, frames);

    return streamingBytes + calibrationWindowCopies * window * juce::jmax (0, channels) * (juce::int64) sizeof (float);
}

} // namespace sysctl
