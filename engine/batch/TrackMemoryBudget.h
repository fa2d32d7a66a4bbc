/*
  ==============================================================================

   TrackMemoryBudget.h
   Keeps what the tracks that a job works on at once hold in memory within a
   fixed amount.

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
    Bytes that the tracks in flight may hold at the same time.

    Every step streams its track (measuring, the calibration's window, the limiter,
    plain gain, the encoders and decoders), so what a track holds does not grow
    with its length: some blocks of samples and bytes and the codecs' state, and,
    through the limiter, the calibration's copies of its loudest window, which grow
    with the sample rate. A track reserves that (estimateHeldBytes) for a step and
    gives it back when the step is over. A reservation waits until it fits beside
    the ones already held; one that is larger than the whole budget waits until
    nothing else is held and then goes alone, so every track gets its turn. A thread
    that waits holds nothing, so two tracks never wait for each other.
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

    /** What a track holds whatever its length and rate: the blocks that its reading, limiting
        and writing pass on, and the state of its decoder, encoder and meter (a few MB were
        measured; this leaves room for larger codec buffers and metadata).
    */
    static constexpr juce::int64 streamingBytes = (juce::int64) 32 * 1024 * 1024;

    /** Copies of the loudest window that the calibration holds at most at once (the window
        read from the file, its copy per pass, the limiter's and the meter's working copies). */
    static constexpr int calibrationWindowCopies = 6;

    /** An upper estimate of what the track holds while it is worked on: streamingBytes and the
        calibration's copies of a window of 3 seconds at its sample rate, as 32-bit floats of
        every channel (or of the whole track when the header tells it is shorter). It reads only
        the header (of an MP3, up to its first frame); a file whose header cannot be read is counted with streamingBytes, since
        its work ends before it holds more.
    */
    static juce::int64 estimateHeldBytes (const juce::File& track);

private:
    void giveBack (juce::int64 bytes);

    const juce::int64 limit;
    mutable std::mutex lock;
    std::condition_variable released;
    juce::int64 held = 0;

    JUCE_DECLARE_NON_COPYABLE (TrackMemoryBudget)
};

} // namespace sysctl
