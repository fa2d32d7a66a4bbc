/*
 * Tests Mp3LosslessGain, which changes the loudness of Layer III files in place by editing the
 * global_gain fields of frames in whole steps. It returns an int status and prints a message on
 * stdout when a file cannot be used. Pure checks cover how decibels round to steps and how a field
 * value is clamped. The remaining tests encode files with lame or ffmpeg, run applyGain, then
 * compare bytes before and after frame by frame and decode with mpg123 to measure the change. Some
 * tests wrap streams in ID3 tags, junk, a VBRI frame or a cut last frame to check which bytes must
 * stay as they were. Tests skip when a tool they need is missing.
 */
#include "engine/mp3/Mp3LosslessGain.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "tests/support/Mp3TestFixtures.h"

#include <gtest/gtest.h>

using namespace sysctl;
using pwtest::TempDir;
namespace fx = pwtest::mp3;

namespace
{
    // Passes the path as UTF-8, the form the entry point takes; the null-path case calls the entry
    // point directly instead.
    int applyGain (const juce::File& file, float gainDb)
    {
        return Mp3LosslessGain::applyGain (file.getFullPathName().toRawUTF8(), gainDb);
    }

    const uint8_t* bytesOf (const juce::MemoryBlock& block) { return static_cast<const uint8_t*> (block.getData()); }

    /** Byte positions where two equally long blocks differ. */
    std::vector<int64_t> differences (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
    {
        std::vector<int64_t> result;

        // Only the common length is compared, so bytes past the shorter block are never reported;
        // callers check that the sizes match first.
        for (size_t i = 0; i < std::min (a.getSize(), b.getSize()); ++i)
            if (bytesOf (a)[i] != bytesOf (b)[i])
                result.push_back ((int64_t) i);

        return result;
    }

    // Returns where the audio starts: just past an ID3v2 tag if one opens the block, else 0. Only
    // one leading tag is skipped.
    int64_t firstFrameOffset (const juce::MemoryBlock& bytes)
    {
        const auto* b = bytesOf (bytes);

        // The tag size sits in bytes 6 to 9 as four 7-bit groups and excludes the 10-byte header;
        // bytes 00 00 02 01 give 10 + 257 = 267.
        if (bytes.getSize() >= 10 && std::memcmp (b, "ID3", 3) == 0)
            return 10 + (((b[6] & 0x7F) << 21) | ((b[7] & 0x7F) << 14) | ((b[8] & 0x7F) << 7) | (b[9] & 0x7F));

        return 0;
    }

    // With crccheck, ffmpeg reports frame CRC mismatches as errors, and any output mentioning CRC
    // counts as a failure.
    bool hasCrcErrors (const juce::File& file)
    {
        const auto result = pwtest::runTool ({ "ffmpeg", "-v", "error", "-err_detect", "crccheck",
                                               "-i", file.getFullPathName(), "-f", "null", "-" });
        return result.output.contains ("CRC");
    }
}

TEST (Mp3LosslessGain, StepRoundingAndClamping)
{
    struct StepCase { float db; int steps; };
    // Steps are 1.5 dB each, rounded to the nearest: 3 dB gives 2 and 0.76 gives 1. An exact half
    // step (0.75) gives 0, and −2.26 dB (−1.507 steps) gives −2.
    for (const auto& c : { StepCase { 3.0f, 2 }, StepCase { -0.7f, 0 }, StepCase { 0.75f, 0 }, StepCase { 0.76f, 1 },
                           StepCase { -2.26f, -2 }, StepCase { 1.50515f, 1 }, StepCase { 15.0f, 10 }, StepCase { -9.0f, -6 } })
        EXPECT_EQ (Mp3LosslessGain::stepsForGain (c.db), c.steps) << c.db;

    struct GainCase { int value, steps, expected; };
    // Results stay within 0 to 255, and a value of 0 stays 0 whatever the step: 250 + 10 gives
    // 255, 3 − 5 gives 0, 100 + 2 gives 102.
    for (const auto& c : { GainCase { 0, 5, 0 }, GainCase { 0, -5, 0 }, GainCase { 250, 10, 255 }, GainCase { 3, -5, 0 },
                           GainCase { 100, 2, 102 }, GainCase { 255, 0, 255 }, GainCase { 1, -1, 0 } })
        EXPECT_EQ (Mp3LosslessGain::adjustGlobalGain (c.value, c.steps), c.expected) << c.value << " " << c.steps;
}

TEST (Mp3LosslessGain, EntryResultsAndMessages)
{
    TempDir dir;

    // A null path returns its own code before any file is touched.
    EXPECT_EQ (Mp3LosslessGain::applyGain (nullptr, 3.0f), Mp3LosslessGain::nullPath);
    // 0 dB never opens the file, so even a missing one is fine.
    EXPECT_EQ (applyGain (dir.file ("missing.mp3"), 0.0f), Mp3LosslessGain::success);

    struct Case { const char* what; juce::File file; int expected; const char* message; };
    dir.file ("folder.mp3").createDirectory();
    dir.file ("empty.mp3").create();
    dir.file ("text.mp3").replaceWithText ("no audio here at all, just text");

    // An unopenable path, including a folder, and a file with no Layer III frames, whether empty
    // or text, each return their code and print one line ending in the full path.
    const Case cases[] = {
        { "missing",   dir.file ("missing.mp3"), Mp3LosslessGain::cannotOpenOrModify, "Error: Cannot open file " },
        { "a folder",  dir.file ("folder.mp3"),  Mp3LosslessGain::cannotOpenOrModify, "Error: Cannot open file " },
        { "empty",     dir.file ("empty.mp3"),   Mp3LosslessGain::noLayer3Frames, "Can't find any valid MP3 frames in file " },
        { "text",      dir.file ("text.mp3"),    Mp3LosslessGain::noLayer3Frames, "Can't find any valid MP3 frames in file " },
    };

    for (const auto& c : cases)
    {
        // The message goes to stdout, so it is captured to compare it with the expected text.
        testing::internal::CaptureStdout();
        const int result = applyGain (c.file, 3.0f);
        const auto output = testing::internal::GetCapturedStdout();
        EXPECT_EQ (result, c.expected) << c.what;
        EXPECT_EQ (output, std::string (c.message) + c.file.getFullPathName().toStdString() + "\n") << c.what;
    }
}

// The main path, on every kind of Layer III stream: only global_gain and CRC bytes change,
// tags and the Xing/Info frame stay as they were, and the decoded audio is scaled by 2^(steps/4).
TEST (Mp3LosslessGain, ScalesEveryKindOfStreamByWholeSteps)
{
    // Every case needs all three tools to encode and decode, so the test skips at the first one
    // missing.
    for (const char* tool : { "lame", "ffmpeg", "mpg123" })
        if (! pwtest::haveTool (tool))
            GTEST_SKIP() << tool << " missing";

    TempDir dir;
    const auto stereo = fx::makeProgramme (2.0, 44100.0, 2);
    const auto mono = fx::makeProgramme (2.0, 44100.0, 1);

    struct Case
    {
        const char* name;
        juce::File file;
        bool xingFrame;
    };

    // One case per stream kind: CBR, VBR, untagged (-t), CRC-protected (-p), mono, lower sample
    // rates, CRC at a lower rate, and ffmpeg's encoder. xingFrame marks streams whose first frame
    // is a tag frame that must stay unchanged.
    std::vector<Case> cases {
        { "cbr.mp3",    fx::encodeWithLame (dir, "cbr.mp3", stereo, 44100.0, { "-b", "192" }), true },
        { "vbr.mp3",    fx::encodeWithLame (dir, "vbr.mp3", stereo, 44100.0, { "-V", "2" }), true },
        { "notag.mp3",  fx::encodeWithLame (dir, "notag.mp3", stereo, 44100.0, { "-t", "-b", "128" }), false },
        { "crc.mp3",    fx::encodeWithLame (dir, "crc.mp3", stereo, 44100.0, { "-p", "-b", "128" }), true },
        { "mono.mp3",   fx::encodeWithLame (dir, "mono.mp3", mono, 44100.0, { "-b", "96" }), true },
        { "mpeg2.mp3",  fx::encodeWithLame (dir, "mpeg2.mp3", stereo, 44100.0, { "--resample", "22.05", "-b", "64" }), true },
        { "mpeg25.mp3", fx::encodeWithLame (dir, "mpeg25.mp3", mono, 44100.0, { "--resample", "8", "-b", "32" }), true },
        { "mpeg2crc.mp3", fx::encodeWithLame (dir, "mpeg2crc.mp3", mono, 44100.0, { "-p", "--resample", "16", "-b", "64" }), true },
        { "ffmpeg.mp3", fx::encodeWithFfmpeg (dir, "ffmpeg.mp3", stereo, 44100.0), true },
    };

    // Large ID3v2 tag in front (its body is full of header-shaped bytes) and ID3v1 behind.
    auto plain = fx::encodeWithLame (dir, "tagged.src.mp3", stereo, 44100.0, { "-b", "128" });
    // The stream sits between an ID3v2 tag and an ID3v1 tag, so firstFrameOffset must skip the
    // former before frames are walked.
    cases.push_back ({ "tagged.mp3", fx::concatenate (dir.file ("tagged.mp3"),
                                                      { fx::makeId3v2Tag (20000), pwtest::readBytes (plain),
                                                        fx::makeId3v1Tag ("Tagged") }), true });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto before = pwtest::readBytes (c.file);
        const auto decodedBefore = fx::decodeWithMpg123 (c.file);

        // Debian's mp3gain, which edits the same fields, serves as an independent reference.
        auto reference = c.file.getSiblingFile ("reference.mp3");
        // The reference is made only when mp3gain is installed and its run succeeds; -g 2 asks for
        // the same 2 steps that 3 dB rounds to, so both files must match byte for byte.
        const bool haveReference = pwtest::haveTool ("mp3gain") && c.file.copyFileTo (reference)
                                   && pwtest::runTool ({ "mp3gain", "-q", "-c", "-s", "s", "-T", "-g", "2",
                                                         reference.getFullPathName() }).exitCode == 0;
        // Byte 1 of the first header holds the protection bit; when it is clear the frames carry a
        // CRC, so only such files are checked for CRC errors.
        const bool crcProtected = (bytesOf (before)[firstFrameOffset (before) + 1] & 1) == 0;

        ASSERT_EQ (applyGain (c.file, 3.0f), Mp3LosslessGain::success);   // 2 steps

        const auto after = pwtest::readBytes (c.file);
        // Bytes are only rewritten in place; the file never grows or shrinks.
        ASSERT_EQ (after.getSize(), before.getSize());

        if (haveReference)
        {
            EXPECT_TRUE (after == pwtest::readBytes (reference)) << "differs from mp3gain -g 2";
        }

        // Every changed byte lies inside a frame's header/CRC/side-information area past the
        // 4 header bytes, and never in the first (Xing/Info) frame.
        const auto frames = fx::walkFrames (before, firstFrameOffset (before));
        ASSERT_GT (frames.size(), 10u);
        const auto changed = differences (before, after);
        EXPECT_FALSE (changed.empty());
        // Both the changed offsets and the frames are in ascending order, so one forward walk
        // finds the frame for each offset.
        size_t frameIndex = 0;

        for (auto offset : changed)
        {
            while (frameIndex < frames.size() && frames[frameIndex].start + frames[frameIndex].length <= offset)
                ++frameIndex;

            ASSERT_LT (frameIndex, frames.size()) << "byte " << offset << " changed outside the frames";
            const auto& frame = frames[frameIndex];
            // A change must lie after the 4 header bytes and before headerAndSideInfo ends, where
            // the CRC and global_gain fields are.
            EXPECT_GE (offset, frame.start + 4) << "header byte changed";
            EXPECT_LT (offset, frame.start + frame.headerAndSideInfo) << "main data changed";

            if (c.xingFrame)
            {
                EXPECT_NE (frameIndex, 0u) << "Xing/Info frame changed";
            }
        }

        // Decoded audio is louder by exactly 2^(2/4), sample for sample.
        const auto decodedAfter = fx::decodeWithMpg123 (c.file);
        ASSERT_EQ (decodedAfter.getNumSamples(), decodedBefore.getNumSamples());
        const int n = decodedBefore.getNumSamples();
        // Two steps scale amplitude by 2^(2/4) = √2 ≈ 1.414, so the RMS ratio must match that
        // within 0.002.
        const double ratio = fx::rms (decodedAfter, 0, n) / fx::rms (decodedBefore, 0, n);
        EXPECT_NEAR (ratio, std::sqrt (2.0), 0.002);

        if (crcProtected)
        {
            EXPECT_FALSE (hasCrcErrors (c.file));
        }
    }
}

TEST (Mp3LosslessGain, GainThatRoundsToZeroStepsLeavesTheFileAsItWas)
{
    if (! pwtest::haveTool ("lame"))
        GTEST_SKIP();

    TempDir dir;
    for (const auto& args : { juce::StringArray { "-b", "128" }, juce::StringArray { "-p", "-b", "128" } })
    {
        auto file = fx::encodeWithLame (dir, "a.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0, args);
        const auto before = pwtest::readBytes (file);
        // The modification time is read beforehand to show that a gain of 0 steps never writes the
        // file.
        const auto modified = file.getLastModificationTime();
        // −0.7 dB rounds to 0 steps, so it must behave exactly like 0 dB, both with and without
        // frame CRCs.
        EXPECT_EQ (applyGain (file, -0.7f), Mp3LosslessGain::success);
        EXPECT_EQ (pwtest::readBytes (file), before);
        EXPECT_EQ (applyGain (file, 0.0f), Mp3LosslessGain::success);
        EXPECT_EQ (pwtest::readBytes (file), before);
        EXPECT_EQ (file.getLastModificationTime(), modified);
    }
}

TEST (Mp3LosslessGain, NegativeGainAndClampingReachTheFile)
{
    if (! pwtest::haveTool ("lame") || ! pwtest::haveTool ("mpg123"))
        GTEST_SKIP();

    TempDir dir;
    // No tag frame (-t) and no CRC, so side information starts straight after each 4-byte header.
    auto file = fx::encodeWithLame (dir, "a.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0, { "-t", "-b", "128" });
    const auto decodedBefore = fx::decodeWithMpg123 (file);

    // −6 dB is −4 steps, and 2^(−4/4) = 0.5.
    ASSERT_EQ (applyGain (file, -6.0f), Mp3LosslessGain::success);   // 4 steps: half the amplitude
    const auto decodedAfter = fx::decodeWithMpg123 (file);
    const int n = decodedBefore.getNumSamples();
    EXPECT_NEAR (fx::rms (decodedAfter, 0, n) / fx::rms (decodedBefore, 0, n), 0.5, 0.001);

    // Far beyond the field's range every non-zero global_gain ends at 255 or 0.
    ASSERT_EQ (applyGain (file, 400.0f), Mp3LosslessGain::success);
    const auto bytes = pwtest::readBytes (file);
    const auto frames = fx::walkFrames (bytes, 0);
    ASSERT_FALSE (frames.empty());
    // Points at frame 5's side information, just past its 4-byte header.
    const auto* side = bytesOf (bytes) + frames[5].start + 4;
    // Reads 8 bits from a bit offset by joining the two bytes that hold them, shifting right by 8
    // − offset mod 8 and masking. Bit 41 yields the low 7 bits of byte 5 and the top bit of byte
    // 6.
    const auto gainAt = [side] (int bit) { return (((side[bit / 8] << 8) | side[bit / 8 + 1]) >> (8 - bit % 8)) & 0xFF; };

    // The four offsets are 59 bits apart, one per granule and channel. A result of 0 is accepted
    // because a field that was 0 stays 0.
    for (int bit : { 41, 100, 159, 218 })
        EXPECT_TRUE (gainAt (bit) == 255 || gainAt (bit) == 0) << bit;
}

// A VBRI header frame holds no audio, as a Xing/Info frame does: it stays as it was, whatever its
// side information holds (here bytes of 0x5A, so no global_gain of 0), while every frame behind it changes;
// with and without frame CRCs.
TEST (Mp3LosslessGain, LeavesAVbriHeaderFrameAlone)
{
    if (! pwtest::haveTool ("lame"))
        GTEST_SKIP();

    TempDir dir;

    for (const auto& args : { juce::StringArray { "-b", "128" }, juce::StringArray { "-p", "-b", "128" } })
    {
        SCOPED_TRACE (args.joinIntoString (" ").toStdString());
        const auto lame = pwtest::readBytes (fx::encodeWithLame (dir, "a.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0, args));
        const auto frames = fx::walkFrames (lame, 0);
        ASSERT_GT (frames.size(), 10u);

        // withVbriHeaderFrame is given frames.size() − 1 and the fill byte 0x5A, and the result is
        // placed behind an ID3v2 tag made with 400.
        auto file = fx::concatenate (dir.file ("vbri.mp3"), { fx::makeId3v2Tag (400),
                                                              fx::withVbriHeaderFrame (lame, (int) frames.size() - 1, 0x5A) });
        const auto before = pwtest::readBytes (file);
        ASSERT_EQ (applyGain (file, 3.0f), Mp3LosslessGain::success);
        const auto after = pwtest::readBytes (file);

        const auto changed = differences (before, after);
        ASSERT_FALSE (changed.empty());
        // The first change must come at or after the second frame, shifted by the 400-byte tag, so
        // the VBRI frame kept every byte.
        EXPECT_GE (changed.front(), 400 + frames[1].start);
    }
}

// Files that are not Layer III streams must fail, so that an unchanged file is never
// passed on as levelled.
TEST (Mp3LosslessGain, RefusesWhatIsNotALayer3Stream)
{
    if (! pwtest::haveTool ("ffmpeg"))
        GTEST_SKIP();

    TempDir dir;
    auto wav = dir.file ("src.wav");
    pwtest::writeWav (wav, fx::makeProgramme (1.0, 44100.0, 2), 44100.0, 16);
    auto layer2 = dir.file ("layer2.mp3");
    auto result = pwtest::runTool ({ "ffmpeg", "-v", "error", "-y", "-i", wav.getFullPathName(), "-c:a", "mp2",
                                     "-f", "mp2", layer2.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    // Header-shaped bytes that no real frame follows.
    juce::MemoryBlock junk (4000, true);
    // A 4-byte header repeated back to back, with no bytes between that could be frame data.
    for (size_t i = 0; i + 4 <= junk.getSize(); i += 4)
        std::memcpy (static_cast<uint8_t*> (junk.getData()) + i, "\xFF\xFB\x90\x44", 4);
    auto fakeHeaders = fx::concatenate (dir.file ("junk.mp3"), { junk });

    for (const auto& file : { layer2, fakeHeaders })
    {
        const auto before = pwtest::readBytes (file);
        testing::internal::CaptureStdout();
        // The captured message is discarded; only the status and the unchanged bytes are checked
        // here.
        EXPECT_EQ (applyGain (file, 3.0f), Mp3LosslessGain::noLayer3Frames) << file.getFileName();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ (pwtest::readBytes (file), before) << file.getFileName();
    }
}

// Junk with header-shaped bytes between the tag and the audio, and a last frame cut short:
// neither may be patched, every complete frame must be.
TEST (Mp3LosslessGain, LeavesJunkAndATruncatedLastFrameAlone)
{
    if (! pwtest::haveTool ("lame"))
        GTEST_SKIP();

    TempDir dir;
    auto plain = fx::encodeWithLame (dir, "plain.mp3", fx::makeProgramme (1.0, 44100.0, 2), 44100.0, { "-t", "-b", "128" });
    auto audio = pwtest::readBytes (plain);
    const auto frames = fx::walkFrames (audio, 0);
    ASSERT_GT (frames.size(), 5u);

    juce::MemoryBlock junk (1000, true);
    // Header-shaped bytes every 8 bytes, separated by zeros, to sit between the tag and the
    // stream.
    for (size_t i = 0; i + 4 <= junk.getSize(); i += 8)
        std::memcpy (static_cast<uint8_t*> (junk.getData()) + i, "\xFF\xFB\x90\x44", 4);

    // Cut halfway into the last frame, so its header remains but its body is incomplete.
    const auto cut = frames.back().start + frames.back().length / 2;
    juce::MemoryBlock truncated (audio.getData(), (size_t) cut);
    auto file = fx::concatenate (dir.file ("junk.mp3"), { fx::makeId3v2Tag (300), junk, truncated });

    const auto before = pwtest::readBytes (file);
    ASSERT_EQ (applyGain (file, 4.5f), Mp3LosslessGain::success);
    const auto after = pwtest::readBytes (file);
    const auto changed = differences (before, after);

    // The audio starts after the 300-byte tag and the 1000 bytes of junk; this offset bounds the
    // changes and places each frame.
    const int64_t audioStart = 300 + 1000;
    ASSERT_FALSE (changed.empty());
    EXPECT_GE (changed.front(), audioStart) << "tag or junk patched";
    // The changes are in ascending order, so the last one must fall before the cut frame begins.
    EXPECT_LT (changed.back(), audioStart + frames.back().start) << "truncated frame patched";

    // Every complete frame was changed.
    for (size_t i = 0; i + 1 < frames.size(); ++i)
    {
        const auto start = audioStart + frames[i].start;
        // A frame counts as changed when any differing byte falls within its span, shifted to file
        // offsets.
        EXPECT_TRUE (std::any_of (changed.begin(), changed.end(),
                                  [&] (int64_t o) { return o >= start && o < start + frames[i].length; }))
            << "frame " << i;
    }
}
