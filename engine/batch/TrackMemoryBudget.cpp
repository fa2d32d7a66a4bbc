/*
  ==============================================================================

   TrackMemoryBudget.cpp

  ==============================================================================
*/

#include "engine/batch/TrackMemoryBudget.h"

#include "engine/decoding/AudioReader.h"
#include "engine/limiter/LimiterCalibration.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/decoding/Mp3StreamParser.h"

#include <utility>

namespace sysctl
{

namespace
{
    /** Rate and channels of the file's first audio frame, found as the MP3 parser finds it,
        as {rate, channels}; {0, 0} when there is none. */
    std::pair<int, int> firstMp3Format (const juce::File& file)
    {
        Mp3StreamParser parser (file);
        juce::int64 position = 0;
        juce::MemoryBlock bytes;

        // Either failure, finding the first frame or reading its four header bytes, gives {0, 0},
        // so only streamingBytes is counted.
        if (parser.findFirstFrame (position).failed() || parser.readBytes (position, position + 4, bytes).failed())
            return {};

        if (const auto header = Mp3FrameHeader::parse (static_cast<const uint8_t*> (bytes.getData())))
            return { header->sampleRate, header->channels };

        return {};
    }
}

// A limit below one byte is raised to one, so the clamp in reserve always has a valid range.
TrackMemoryBudget::TrackMemoryBudget (juce::int64 limitBytes)
    : limit (juce::jmax ((juce::int64) 1, limitBytes))
{
}

TrackMemoryBudget::Reservation TrackMemoryBudget::reserve (juce::int64 bytes)
{
    // A request larger than the budget is cut to the whole budget, so it can fit once nothing else
    // is held: with a limit of 1536 MB, a 2000 MB request holds 1536 MB. A negative request holds
    // nothing.
    bytes = juce::jlimit ((juce::int64) 0, limit, bytes);

    std::unique_lock<std::mutex> guard (lock);
    // The predicate is checked again on every wake. The condition held == 0 lets a lone
    // reservation in whatever its size.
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

    // Every waiter is woken, since the freed bytes may let several smaller reservations fit at
    // once.
    released.notify_all();
}

// The moved-from reservation keeps no budget, so only the new owner gives the bytes back.
TrackMemoryBudget::Reservation::Reservation (Reservation&& other) noexcept
    : budget (std::exchange (other.budget, nullptr)), bytes (std::exchange (other.bytes, 0))
{
}

TrackMemoryBudget::Reservation& TrackMemoryBudget::Reservation::operator= (Reservation&& other) noexcept
{
    if (this != &other)
    {
        // What this reservation held goes back before it takes over the other's bytes.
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
    // A value of -1 marks an unknown length. An MP3's length stays unknown, so its window is never
    // shortened.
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

    // Without a known rate the window is 0, and only streamingBytes is counted.
    auto window = rate > 0.0 ? (juce::int64) LimiterCalibration::windowLength (rate) : (juce::int64) 0;

    if (frames >= 0)
        window = juce::jmin (window, frames);

    // For a stereo window of 144000 frames, 6 × 144000 × 2 × 4 = 6912000 bytes come on top of the
    // 32 MB.
    return streamingBytes + calibrationWindowCopies * window * juce::jmax (0, channels) * (juce::int64) sizeof (float);
}

} // namespace sysctl
