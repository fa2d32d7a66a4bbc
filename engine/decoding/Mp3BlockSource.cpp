/*
  ==============================================================================

   Mp3BlockSource.cpp

  ==============================================================================
*/

#include "engine/decoding/Mp3BlockSource.h"
#include "engine/decoding/ReadErrors.h"

#include <mpg123.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sysctl
{

//==============================================================================
/*  The file as libmpg123 reads it: forwards through a buffer, so that its many small
    reads (a frame header, then the frame) cost no system call each. A read error is
    reported to libmpg123 as one, never as the end of the file.
*/
struct Mp3BlockSource::Input
{
    static constexpr int bufferSize = 1 << 16;

    explicit Input (const juce::File& f) : stream (f) {}

    juce::FileInputStream stream;
    juce::HeapBlock<char> buffer { (size_t) bufferSize };
    // Together with bufferStart, bufferFill describes the cached window of the file. position is
    // where libmpg123 believes it is, and it may lie outside that window.
    juce::int64 bufferStart = 0;   // file position of buffer[0]
    int bufferFill = 0;
    juce::int64 position = 0;
    // This flag is set by fail() so that Mp3BlockSource::read can report a file error rather than
    // libmpg123's own message.
    bool failed = false;

    // A read is served from the window while position lies in [bufferStart, bufferStart +
    // bufferFill); otherwise the window is refilled from position. For example, with a window of
    // 0..65536, position 65000 and count 1000, 536 bytes are copied and then the rest comes from a
    // refill at 65536.
    static mpg123_ssize_t read (void* handle, void* destination, size_t count)
    {
        auto& in = *static_cast<Input*> (handle);
        auto* out = static_cast<char*> (destination);
        size_t done = 0;

        while (done < count)
        {
            const auto offset = in.position - in.bufferStart;

            if (offset >= 0 && offset < in.bufferFill)
            {
                const auto n = juce::jmin (count - done, (size_t) (in.bufferFill - offset));
                std::memcpy (out + done, in.buffer + offset, n);
                in.position += (juce::int64) n;
                done += n;
                continue;
            }

            // The window is emptied before the refill, so that a failed refill leaves no stale
            // bytes to serve.
            in.bufferStart = in.position;
            in.bufferFill = 0;

            // At or past the end, the bytes copied so far are returned, which libmpg123 takes as
            // the end of the file rather than an error.
            if (in.position >= in.stream.getTotalLength())
                break;

            if (! in.stream.setPosition (in.position))
                return in.fail();

            const auto got = in.stream.read (in.buffer, bufferSize);

            if (got < 0 || in.stream.getStatus().failed())
                return in.fail();

            if (got == 0)
                break;

            in.bufferFill = got;
        }

        return (mpg123_ssize_t) done;
    }

    // Seeking only moves position, with no input or output. The next read refills the window
    // there, and a target past the end simply reads 0 bytes.
    static off_t seek (void* handle, off_t offset, int whence)
    {
        auto& in = *static_cast<Input*> (handle);
        juce::int64 base = 0;

        if (whence == SEEK_CUR)
            base = in.position;
        else if (whence == SEEK_END)
            base = in.stream.getTotalLength();
        else if (whence != SEEK_SET)
            return -1;

        const auto target = base + (juce::int64) offset;

        if (target < 0)
            return -1;

        in.position = target;
        return (off_t) target;
    }

    mpg123_ssize_t fail() noexcept
    {
        failed = true;
        errno = EIO;
        return -1;
    }
};

namespace
{
    /** The handle's settings: native rate and channel count as 32-bit floats, no resampling,
        no gapless trimming, ID3v2 tags skipped rather than parsed, nothing printed, and junk
        of any length before and between frames searched through for the next frame (the
        default gives up after 1 KB between frames and fails the track). */
    bool configure (mpg123_handle* handle)
    {
        // All output formats are cleared first, then the loop allows only 32-bit float, mono or
        // stereo, at each rate libmpg123 lists. Every frame is therefore delivered at its native
        // rate with no conversion.
        if (mpg123_param (handle, MPG123_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0.0) != MPG123_OK
            || mpg123_param (handle, MPG123_INDEX_SIZE, 0, 0.0) != MPG123_OK
            || mpg123_param (handle, MPG123_RESYNC_LIMIT, -1, 0.0) != MPG123_OK
            || mpg123_format_none (handle) != MPG123_OK)
            return false;

        const long* rates = nullptr;
        size_t numRates = 0;
        mpg123_rates (&rates, &numRates);

        for (size_t i = 0; i < numRates; ++i)
            if (mpg123_format (handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK)
                return false;

        return true;
    }

    struct HandleDeleter
    {
        void operator() (mpg123_handle* handle) const noexcept
        {
            mpg123_close (handle);
            mpg123_delete (handle);
        }
    };
}

//==============================================================================
std::unique_ptr<Mp3BlockSource> Mp3BlockSource::open (const juce::File& file)
{
    // The local static makes mpg123_init run once, on the first open, even when several threads
    // open files at the same time.
    [[maybe_unused]] static const int initialised = mpg123_init();

    auto input = std::make_unique<Input> (file);

    if (input->stream.failedToOpen())
        return {};

    int error = MPG123_OK;
    std::unique_ptr<mpg123_handle, HandleDeleter> handle (mpg123_new (nullptr, &error));

    // Input's callbacks receive the Input object as their handle. The source owns it afterwards,
    // so it lives as long as the handle does.
    if (handle == nullptr || ! configure (handle.get())
        || mpg123_replace_reader_handle (handle.get(), &Input::read, &Input::seek, nullptr) != MPG123_OK
        || mpg123_open_handle (handle.get(), input.get()) != MPG123_OK)
        return {};

    long rate = 0;
    int channels = 0, encoding = 0;

    // Anything other than mono or stereo float at a positive rate is refused, so read() only ever
    // deinterleaves one or two channels.
    if (mpg123_getformat (handle.get(), &rate, &channels, &encoding) != MPG123_OK
        || rate <= 0 || channels < 1 || channels > 2 || encoding != MPG123_ENC_FLOAT_32)
        return {};

    // The released handle becomes the source's to close, and the destructor closes it.
    std::unique_ptr<Mp3BlockSource> source (new Mp3BlockSource (file, std::move (input), handle.release()));
    source->numChannels = channels;
    source->sampleRate = (double) rate;

    const auto length = mpg123_length (source->handle);
    // A length of 0 or less from libmpg123, including its error code when the length is unknown,
    // becomes a hint of -1.
    source->lengthHint = length > 0 ? (juce::int64) length : -1;
    return source;
}

Mp3BlockSource::Mp3BlockSource (const juce::File& f, std::unique_ptr<Input> in, mpg123_handle_struct* h)
    : file (f), input (std::move (in)), handle (h)
{
    bitsPerSample = 32;
}

Mp3BlockSource::~Mp3BlockSource()
{
    // The destructor body runs before the input member is destroyed, so the handle is closed while
    // the reader it calls still exists.
    HandleDeleter() (handle);
}

void Mp3BlockSource::fail (const juce::String& reason) const
{
    throw readError (file, reason.toStdString());
}

int Mp3BlockSource::read (float* const* destination, int maxFrames)
{
    int done = 0;

    // A decoded frame that does not fit is kept in pending and pendingFrames across calls. For
    // example, a frame of 1152 frames read with maxFrames 1000 gives 1000 now and 152 on the next
    // call.
    while (done < maxFrames)
    {
        if (pendingFrames == 0)
        {
            off_t frameNumber = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            // pending points into libmpg123's own buffer, and the next decode happens only after
            // that data is used up.
            const auto result = mpg123_decode_frame (handle, &frameNumber, &audio, &bytes);

            // At the end of the stream, the frames gathered so far are returned, which is a short
            // count or 0.
            if (result == MPG123_DONE)
                break;

            if (result == MPG123_NEW_FORMAT)
            {
                long rate = 0;
                int channels = 0, encoding = 0;
                mpg123_getformat (handle, &rate, &channels, &encoding);

                // A format notice is accepted only when the rate, channel count and encoding match
                // those found at open(). Any change throws.
                if ((double) rate != sampleRate || channels != numChannels || encoding != MPG123_ENC_FLOAT_32)
                    fail ("the stream changes from " + juce::String (numChannels) + " channels at "
                          + juce::String (sampleRate) + " Hz to " + juce::String (channels) + " channels at "
                          + juce::String (rate) + " Hz");

                continue;
            }

            // When Input recorded a failed read, it is reported as such rather than as libmpg123's
            // message for the error that followed.
            if (result != MPG123_OK)
                fail (input->failed ? juce::String ("the file could not be read")
                                    : juce::String (mpg123_strerror (handle)));

            pending = reinterpret_cast<const float*> (audio);
            // Bytes become frames: for example, 9216 bytes of stereo float give 9216 / (4 * 2) =
            // 1152 frames.
            pendingFrames = (int) (bytes / (sizeof (float) * (size_t) numChannels));
            continue;
        }

        const int count = juce::jmin (pendingFrames, maxFrames - done);

        // Mono data is copied as it is, while stereo data arrives as left and right pairs and is
        // split between the two arrays.
        if (numChannels == 1)
        {
            std::memcpy (destination[0] + done, pending, sizeof (float) * (size_t) count);
        }
        else
        {
            auto* left = destination[0] + done;
            auto* right = destination[1] + done;

            for (int i = 0; i < count; ++i)
            {
                left[i] = pending[2 * i];
                right[i] = pending[2 * i + 1];
            }
        }

        // The pointer advances by whole frames, count * numChannels floats at a time.
        pending += count * numChannels;
        pendingFrames -= count;
        done += count;
    }

    return done;
}

} // namespace sysctl
