/*
  ==============================================================================

   Mp3LosslessGain.cpp

   The file is read once, front to back, through a large buffer. Frames are
   followed from one to the next by their computed length; wherever the walk
   has to search for a header (the first frame, or after bytes that are not a
   frame), a candidate only counts when a matching header, the end of the file
   or a trailing tag follows it at its computed length, so that header-shaped
   bytes inside tags or junk are never patched. Changed bytes are collected as
   small spans and written back in batches.

  ==============================================================================
*/

#include "engine/mp3/Mp3LosslessGain.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/system/StandardOutput.h"
#include "engine/tags/Id3v2Tag.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysctl
{

namespace
{
    constexpr size_t bufferSize = 262144; // small enough to stay in the cache, far larger than any frame

    // Bit positions of the global_gain fields inside the Layer III side information,
    // in order granule 0 (channel 0, 1), granule 1 (channel 0, 1).
    struct GainFieldLayout
    {
        int count;
        int bits[4];
        int channel[4];
    };

    constexpr GainFieldLayout mpeg1Mono   { 2, { 39, 98, 0, 0 },      { 0, 0, 0, 0 } };
    constexpr GainFieldLayout mpeg1Stereo { 4, { 41, 100, 159, 218 }, { 0, 1, 0, 1 } };
    constexpr GainFieldLayout mpeg2Mono   { 1, { 30, 0, 0, 0 },       { 0, 0, 0, 0 } };
    constexpr GainFieldLayout mpeg2Stereo { 2, { 31, 94, 0, 0 },      { 0, 1, 0, 0 } };

    const GainFieldLayout& layoutFor (const Mp3FrameHeader& h)
    {
        if (h.version == Mp3FrameHeader::Version::mpeg1)
            return h.channels == 1 ? mpeg1Mono : mpeg1Stereo;

        return h.channels == 1 ? mpeg2Mono : mpeg2Stereo;
    }

    /** A changed stretch of the file: at most the CRC and side information of one frame. */
    struct Patch
    {
        int64_t offset;
        int length;
    };

    /** One run over one file: reads through a sliding window and queues the changed bytes. */
    class GainRewriter
    {
    public:
        GainRewriter (int fileDescriptor, int64_t size, int gainSteps)
            : fd (fileDescriptor), fileSize (size), steps (gainSteps)
        {
            // Uninitialised on purpose: every byte used is read from the file first.
            capacity = (size_t) std::min<int64_t> ((int64_t) bufferSize, std::max<int64_t> (fileSize, 16));
            storage.reset (new uint8_t[capacity]);
            patches.reserve (8192);
        }

        /** True when the walk ended at confirmed Layer I or II frames in front of any Layer III frame. */
        bool endedAtOtherLayer() const noexcept    { return otherLayerFound; }

        /** Walks the file and patches every frame; with `probeOnly`, stops at the first Layer
            III frame and changes nothing. */
        int run (bool probeOnly = false)
        {
            if (! ensure (0, 10))
                return fileSize == 0 || ioOk ? Mp3LosslessGain::noLayer3Frames : Mp3LosslessGain::cannotOpenOrModify;

            int64_t pos = skipId3v2();

            auto first = findFrame (pos, true);

            if (! first)
                return ioOk ? Mp3LosslessGain::noLayer3Frames : Mp3LosslessGain::cannotOpenOrModify;

            if (probeOnly)
                return Mp3LosslessGain::success;

            pos = *first;

            if (isHeaderFrame (pos))
            {
                pos += reference.frameLength;
                first = findFrame (pos, false);
            }

            for (auto frame = first; frame; frame = findFrame (pos, false))
            {
                pos = *frame;
                const auto header = *Mp3FrameHeader::parse (at (pos));
                patchFrame (pos, header);
                pos += header.frameLength;
            }

            if (! flushPatches() || ! ioOk)
                return Mp3LosslessGain::cannotOpenOrModify;

            return Mp3LosslessGain::success;
        }

    private:
        const uint8_t* at (int64_t pos) const { return storage.get() + (pos - bufferStart); }
        uint8_t* at (int64_t pos) { return storage.get() + (pos - bufferStart); }

        /** Makes the bytes [pos, pos + count) available in the buffer; false at the end of the file. */
        bool ensure (int64_t pos, int64_t count)
        {
            if (pos + count > fileSize)
                return false;

            if (pos >= bufferStart && pos + count <= bufferStart + (int64_t) inBuffer)
                return true;

            if (pos < bufferStart)
                return false; // the walk only moves forward

            // Queued changes are written from the buffer, so they go out before it moves.
            if (! flushPatches())
                return false;

            // Keep what is still needed, drop the rest, top up from the file.
            const auto bufferEnd = bufferStart + (int64_t) inBuffer;
            size_t kept = 0;

            if (pos < bufferEnd)
            {
                kept = (size_t) (bufferEnd - pos);
                std::memmove (storage.get(), at (pos), kept);
            }

            bufferStart = pos;
            inBuffer = kept;

            while (inBuffer < capacity && bufferStart + (int64_t) inBuffer < fileSize)
            {
                const auto n = ::pread (fd, storage.get() + inBuffer, capacity - inBuffer,
                                        (off_t) (bufferStart + (int64_t) inBuffer));

                if (n < 0 && errno == EINTR)
                    continue;

                if (n <= 0)
                {
                    ioOk = false;
                    break;
                }

                inBuffer += (size_t) n;
            }

            return pos + count <= bufferStart + (int64_t) inBuffer;
        }

        /** Where the search for the first frame begins: after the ID3v2 tags at the start, if any. */
        int64_t skipId3v2()
        {
            const auto tags = Id3v2Tag::lengthAt ([this] (int64_t p) { return ensure (p, Id3v2Tag::headerSize) ? at (p) : nullptr; },
                                                  0, fileSize);

            // A tag that claims to run past the end of the file is not trusted; the checked
            // frame search still keeps the bytes inside it from being taken for frames.
            if (tags == 0 && ensure (0, Id3v2Tag::headerSize) && Id3v2Tag::parse (at (0)))
                return Id3v2Tag::headerSize;

            return tags;
        }

        bool isTrailingTag (int64_t pos)
        {
            if (ensure (pos, 8) && std::memcmp (at (pos), "APETAGEX", 8) == 0)
                return true;

            return ensure (pos, 3) && std::memcmp (at (pos), "TAG", 3) == 0;
        }

        /** True when what follows the frame at `pos` confirms it: a header of the same stream,
            the end of the file, or a tag that ends the audio. */
        bool confirmedByNext (int64_t pos, const Mp3FrameHeader& h)
        {
            const auto next = pos + h.frameLength;

            // Load the frame and the bytes behind it in one go, so that looking ahead never
            // pushes the frame itself out of the buffer.
            if (! ensure (pos, std::min<int64_t> (h.frameLength + 8, fileSize - pos)))
                return false;

            if (next == fileSize)
                return true;

            if (ensure (next, 4))
                if (auto following = Mp3FrameHeader::parse (at (next)); following && following->sameStreamAs (h))
                    return true;

            return isTrailingTag (next);
        }

        std::optional<int64_t> findFrame (int64_t pos, bool firstSearch)
        {
            const auto expected = pos;

            for (;; ++pos)
            {
                if (! ensure (pos, 4))
                    return std::nullopt;

                const auto candidate = Mp3FrameHeader::parse (at (pos));

                if (! candidate)
                    continue;

                if (candidate->layer != 3)
                {
                    // Confirmed Layer I or II frames before any Layer III frame: not a Layer III file.
                    if (! layer3Found && confirmedByNext (pos, *candidate))
                    {
                        otherLayerFound = true;
                        return std::nullopt;
                    }

                    continue;
                }

                if (firstSearch)
                {
                    if (! confirmedByNext (pos, *candidate))
                        continue;

                    reference = *candidate;
                    layer3Found = true;
                }
                else
                {
                    if (! candidate->sameStreamAs (reference))
                        continue;

                    if (pos != expected && ! confirmedByNext (pos, *candidate))
                        continue;
                }

                // A frame cut short by the end of the file is left alone.
                if (! ensure (pos, candidate->frameLength))
                    return std::nullopt;

                return pos;
            }
        }

        bool isHeaderFrame (int64_t pos)
        {
            const auto h = *Mp3FrameHeader::parse (at (pos));
            const auto idPos = pos + 4 + h.sideInfoLength();

            for (int shift : { 0, 2 })
            {
                if ((shift == 2 && ! h.hasCrc) || idPos + shift + 4 > pos + h.frameLength)
                    break;

                if (ensure (idPos + shift, 4))
                {
                    const auto* id = at (idPos + shift);

                    if (std::memcmp (id, "Xing", 4) == 0 || std::memcmp (id, "Info", 4) == 0)
                        return true;
                }
            }

            // A VBRI header frame holds no audio either.
            const auto vbriPos = pos + Mp3FrameHeader::vbriHeaderOffset;
            return vbriPos + 4 <= pos + h.frameLength && ensure (vbriPos, 4) && std::memcmp (at (vbriPos), "VBRI", 4) == 0;
        }

        void patchFrame (int64_t pos, const Mp3FrameHeader& h)
        {
            uint8_t* frame = at (pos);
            const int sideStart = h.hasCrc ? 6 : 4;
            const int sideLength = h.sideInfoLength();
            uint8_t* side = frame + sideStart;

            const int spanStart = h.hasCrc ? 4 : sideStart;
            const int spanLength = sideStart + sideLength - spanStart;

            uint8_t original[36];
            std::memcpy (original, frame + spanStart, (size_t) spanLength);

            const auto& layout = layoutFor (h);

            for (int i = 0; i < layout.count; ++i)
            {
                const int bit = layout.bits[i];
                uint8_t* p = side + bit / 8;
                const int shift = 8 - bit % 8;
                const unsigned window = ((unsigned) p[0] << 8) | p[1];
                const int value = (int) ((window >> shift) & 0xFF);
                const int newValue = Mp3LosslessGain::adjustGlobalGain (value, steps);
                const unsigned updated = (window & ~(0xFFu << shift)) | ((unsigned) newValue << shift);
                p[0] = (uint8_t) (updated >> 8);
                p[1] = (uint8_t) updated;
            }

            if (h.hasCrc)
            {
                auto crc = mpegCrc16 (0xFFFF, frame + 2, 2);
                crc = mpegCrc16 (crc, side, (size_t) sideLength);
                frame[4] = (uint8_t) (crc >> 8);
                frame[5] = (uint8_t) crc;
            }

            if (std::memcmp (original, frame + spanStart, (size_t) spanLength) != 0)
                patches.push_back ({ pos + spanStart, spanLength });
        }

        /** Writes the queued changes from the buffer. Changes that lie close together go out
            in one write, together with the unchanged bytes between them (written back as
            they are), which keeps the number of system calls small. */
        bool flushPatches()
        {
            constexpr int64_t maxGap = 4096;
            size_t i = 0;

            while (i < patches.size())
            {
                const auto runStart = patches[i].offset;
                auto runEnd = runStart + patches[i].length;

                for (++i; i < patches.size() && patches[i].offset - runEnd <= maxGap; ++i)
                    runEnd = std::max (runEnd, patches[i].offset + patches[i].length);

                if (! writeAt (runStart, runEnd - runStart))
                {
                    patches.clear();
                    return false;
                }
            }

            patches.clear();
            return true;
        }

        bool writeAt (int64_t offset, int64_t count)
        {
            const auto* data = at (offset);
            int64_t written = 0;

            while (written < count)
            {
                const auto n = ::pwrite (fd, data + written, (size_t) (count - written), (off_t) (offset + written));

                if (n < 0 && errno == EINTR)
                    continue;

                if (n <= 0)
                {
                    ioOk = false;
                    return false;
                }

                written += n;
            }

            return true;
        }

        int fd;
        int64_t fileSize;
        int steps;
        std::unique_ptr<uint8_t[]> storage;
        size_t capacity = 0;
        int64_t bufferStart = 0;
        size_t inBuffer = 0;
        std::vector<Patch> patches;
        Mp3FrameHeader reference;
        bool layer3Found = false;
        bool otherLayerFound = false;   // the walk ended at confirmed Layer I or II frames
        bool ioOk = true;
    };
}

Mp3LosslessGain::Probe Mp3LosslessGain::probe (const char* utf8Path)
{
    const int fd = utf8Path != nullptr ? ::open (utf8Path, O_RDONLY | O_CLOEXEC) : -1;
    struct stat info {};

    if (fd < 0 || ::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        if (fd >= 0)
            ::close (fd);

        return Probe::unreadable;
    }

    GainRewriter walk (fd, (int64_t) info.st_size, 0);
    const int result = walk.run (true);
    ::close (fd);

    if (result == success)
        return Probe::layer3;

    if (result == noLayer3Frames)
        return walk.endedAtOtherLayer() ? Probe::otherLayer : Probe::noLayer3;

    return Probe::unreadable;
}

int Mp3LosslessGain::stepsForGain (float gainDb)
{
    return (int) std::roundf (gainDb / stepDb);
}

int Mp3LosslessGain::adjustGlobalGain (int value, int steps)
{
    if (value == 0)
        return 0;

    return std::clamp (value + steps, 0, 255);
}

int Mp3LosslessGain::applyGain (const char* utf8Path, float gainDb)
{
    if (gainDb == 0.0f)
        return success;

    if (utf8Path == nullptr)
        return nullPath;

    const int fd = ::open (utf8Path, O_RDWR | O_CLOEXEC);
    struct stat info {};

    if (fd < 0 || ::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        if (fd >= 0)
            ::close (fd);

        writeStandardOutput ("Error: Cannot open file " + std::string (utf8Path) + "\n");
        return cannotOpenOrModify;
    }

    GainRewriter rewriter (fd, (int64_t) info.st_size, stepsForGain (gainDb));
    int result = rewriter.run();

    if (::close (fd) != 0 && result == success)
        result = cannotOpenOrModify;

    if (result == noLayer3Frames)
        writeStandardOutput ("Can't find any valid MP3 frames in file " + std::string (utf8Path) + "\n");
    else if (result == cannotOpenOrModify)
        writeStandardOutput ("Error: Cannot modify file\n");

    return result;
}

} // namespace sysctl
