/*
  ==============================================================================

   TrackMemoryBudget.h
   Keeps the decoded audio of the tracks that a job works on at once within
   a fixed amount of memory.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <mutex>

namespace sysctl
{

//==============================================================================
/**
    Bytes that the tracks in flight may hold as decoded audio at the same time.

    A track reserves what a step that holds it whole (an MP3's decoding and encoding
    again through the limiter; every other step streams) will need before it starts
    that step, and gives it back when the step is over. A reservation waits until it fits beside the ones
    already held; one that is larger than the whole budget waits until nothing else is
    held and then goes alone, so every track gets its turn. A thread that waits holds
    nothing, so two tracks never wait for each other.
*/
class TrackMemoryBudget
{
public:
    explicit TrackMemoryBudget (juce::int64 limitBytes);

    /** Bytes held by one track; given back when it goes. */
    class Reservation
    {
    public:
        Reservation() = default;
        Reservation (Reservation&& other) noexcept;
        Reservation& operator= (Reservation&& other) noexcept;
        ~Reservation();


    private:
        friend class TrackMemoryBudget;
        Reservation (TrackMemoryBudget& b, juce::int64 n) : budget (&b), bytes (n) {}
        void release();

        TrackMemoryBudget* budget = nullptr;
        juce::int64 bytes = 0;
    };

    /** Waits until the bytes fit (or nothing else is held) and holds them. */
    Reservation reserve (juce::int64 bytes);

    juce::int64 getLimit() const noexcept    { return limit; }

    /** Bytes held now. */
    juce::int64 getHeld() const;

    //==============================================================================
    /** What the tracks of a job may hold at once: a little under 2 GB with the rest of the
        program, which needs some 100 to 200 MB itself.
    */
    static constexpr juce::int64 defaultLimitBytes = (juce::int64) 1536 * 1024 * 1024;

    /** How many bytes one step that holds a track whole is counted with, as a multiple of the
        track's decoded size: the decoded samples, the limiter's copy of them and the
        encoder's or rewriter's own buffers.
    */
    static constexpr int wholeTrackFactor = 3;

    /** An upper estimate of the track's decoded size as 32-bit float samples. It reads only
        the file's header: from a header that does not tell the length, or that tells one the
        file size does not bear out, it reckons with the most that a file of that size can
        decode to; for a format without such a bound (FLAC), with more than any budget.
    */
    static juce::int64 estimateDecodedBytes (const juce::File& track);

private:
    void giveBack (juce::int64 bytes);

    const juce::int64 limit;
    mutable std::mutex lock;
    std::condition_variable released;
    juce::int64 held = 0;

    JUCE_DECLARE_NON_COPYABLE (TrackMemoryBudget)
};

} // namespace sysctl
