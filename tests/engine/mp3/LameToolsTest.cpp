/*
 * Tests the LAME command-line integration: LameProgram's argument lists and child-process runs,
 * LameDecoder's frame search, temporary copies and block-wise reading of the program's WAV,
 * LameEncoder's bitrate mapping, program choice and failure reporting, and AudioReader's turn to
 * the LAME decoder when libmpg123 refuses an MP3. Most tests drive the real program at
 * /usr/bin/lame and skip themselves when it is absent. Others swap in shell scripts from
 * FakeLame.h that fail, hang, flood their output or record the arguments they were given. The
 * temporary-file checks pair ScopedTempFolder, which redirects TMPDIR, with
 * pwtest::temporaryFilesUnder on the processing folder, so each test shows that no working file
 * outlives the call.
 */
#include "engine/AppConstants.h"
#include "engine/analysis/AudioAnalyzer.h"
#include "engine/decoding/AudioReader.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/decoding/LameDecoder.h"
#include "engine/mp3/LameEncoder.h"
#include "engine/decoding/LameProgram.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/decoding/Mp3StreamParser.h"
#include "tests/engine/mp3/FakeLame.h"
#include "tests/support/Mp3TestFixtures.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

using namespace sysctl;
using pwtest::TempDir;
namespace fx = pwtest::mp3;

namespace
{
    // Tests that need the real program call this first and skip when it is missing, so the suite
    // still runs on machines without LAME.
    bool haveLame() { return juce::File ("/usr/bin/lame").existsAsFile(); }

    /** The whole track the decoder opens, collected as the reader collects any source. */
    AudioData decodeWhole (LameDecoder& decoder, const juce::File& mp3)
    {
        // Opens a block source for the file and reads it to the end through AudioReader::readAll,
        // so the decoder tests go through the same collecting path as any other source.
        return AudioReader::readAll (*decoder.open (mp3), mp3);
    }

    // Returns the message of the std::runtime_error that decoding throws, or the literal "no
    // exception", so a decode that wrongly succeeds fails the string comparison. Exceptions not
    // derived from std::runtime_error still propagate.
    std::string decodeFailure (LameDecoder& decoder, const juce::File& file)
    {
        try
        {
            decodeWhole (decoder, file);
        }
        catch (const std::runtime_error& e)
        {
            return e.what();
        }

        return "no exception";
    }
}

//==============================================================================
TEST (LameProgram, LocationAndDecodeCommandLine)
{
    // The default location is a program named lame beside the test executable when that file
    // exists, otherwise the system path.
    const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("lame");
    EXPECT_EQ (LameProgram::defaultLocation(), beside.existsAsFile() ? beside : juce::File ("/usr/bin/lame"));

    // Pins the exact argument order, which the recording scripts below rely on. With --quiet and
    // --decode as $1 and $2, a decode's input is $3 and its output $4. An encode's --cbr, -b and
    // the bitrate push them to $5 and $6.
    EXPECT_EQ (LameProgram::decodeArguments (juce::File ("/opt/x/lame"), juce::File ("/t/in.mp3"), juce::File ("/t/out.wav")),
               juce::StringArray ({ "/opt/x/lame", "--quiet", "--decode", "/t/in.mp3", "/t/out.wav" }));
    EXPECT_EQ (LameProgram::encodeArguments (juce::File ("/opt/x/lame"), 192, juce::File ("/t/in.wav"), juce::File ("/t/out.mp3")),
               juce::StringArray ({ "/opt/x/lame", "--quiet", "--cbr", "-b", "192", "/t/in.wav", "/t/out.mp3" }));
}

TEST (LameProgram, ChildStartsWithNoBlockedSignalsAndSigpipeAtDefault)
{
    // A job thread may block signals, and the process may ignore SIGPIPE; the program inherits
    // neither (a LAME that ignored SIGPIPE or had SIGTERM blocked would not end as expected).
    TempDir dir;
    const auto report = dir.file ("signals.txt");
    // The script replaces itself with grep, so the status file it reads is the child's own; it
    // writes the blocked and ignored signal masks as two lines.
    const auto program = fx::makeScript (dir, "signals", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > \"" + report.getFullPathName() + "\"");

    sigset_t blocked, previousMask;
    sigemptyset (&blocked);
    sigaddset (&blocked, SIGTERM);
    sigaddset (&blocked, SIGINT);
    sigaddset (&blocked, SIGUSR1);
    // Blocks three signals on this thread and ignores SIGPIPE for the process just around the run,
    // so the child would inherit both unless run resets them. Both are restored right after the
    // run, before the result is checked.
    ASSERT_EQ (pthread_sigmask (SIG_BLOCK, &blocked, &previousMask), 0);
    const auto previousPipe = std::signal (SIGPIPE, SIG_IGN);

    const auto result = LameProgram::run ({ program.getFullPathName() }, 10000);

    std::signal (SIGPIPE, previousPipe);
    pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);

    ASSERT_TRUE (result.succeeded());
    const auto lines = juce::StringArray::fromLines (report.loadFileAsString().trim());
    // grep matches only the SigBlk and SigIgn lines, so exactly two are expected, and the first
    // must show an empty blocked mask.
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0], "SigBlk:\t0000000000000000");
    // The ignored mask follows the tab in hexadecimal, with signal n at bit n - 1, so the SIGPIPE
    // bit must be clear.
    const auto ignored = lines[1].fromFirstOccurrenceOf ("\t", false, false).getHexValue64();
    EXPECT_EQ (ignored & (1ll << (SIGPIPE - 1)), 0) << lines[1];
}

TEST (LameProgram, RunOutcomes)
{
    TempDir dir;

    struct Case
    {
        const char* what;
        juce::String body;   // empty: the program does not exist
        bool started, finished, exitedNormally;
        int exitCode;
    };

    // Each row gives the expected result fields; -1 stands for no exit code whenever the program
    // was killed, timed out or never started.
    const Case cases[] = {
        { "success",            "exit 0", true, true, true, 0 },
        { "exit code",          "exit 3", true, true, true, 3 },
        { "killed by a signal", "kill -9 $$", true, true, false, -1 },
        // Far more output than a pipe holds: it must go nowhere rather than block the program.
        { "chatty",             "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 0", true, true, true, 0 },
        { "hangs",              "sleep 30", true, false, false, -1 },
        { "missing",            {}, false, false, false, -1 },
    };

    for (const auto& c : cases)
    {
        // Script names come from the row's index in the array, so each case gets its own file; the
        // missing case points at a path that is never created.
        const auto program = c.body.isEmpty() ? dir.file ("missing")
                                              : fx::makeScript (dir, juce::String ("p") + juce::String (&c - cases), c.body);
        const auto started = juce::Time::getMillisecondCounterHiRes();
        // With a 1000 ms timeout the sleeping script must come back unfinished long before its 30
        // seconds, as the 10 s bound on elapsed time checks. The chatty one must still finish
        // after writing about 6 MB.
        const auto result = LameProgram::run ({ program.getFullPathName() }, 1000);
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;

        EXPECT_EQ (result.started, c.started) << c.what;
        EXPECT_EQ (result.finished, c.finished) << c.what;
        EXPECT_EQ (result.exitedNormally, c.exitedNormally) << c.what;
        EXPECT_EQ (result.exitCode, c.exitCode) << c.what;
        // succeeded() must hold only for a finished run with exit code 0, so the killed, hung and
        // missing cases all count as failures.
        EXPECT_EQ (result.succeeded(), c.exitCode == 0 && c.finished) << c.what;
        EXPECT_LT (elapsed, 10000.0) << c.what;
    }
}

//==============================================================================
TEST (LameDecoder, FindsTheFirstRealFrame)
{
    // Two MPEG-1 Layer III frames of 417 bytes (128 kbit/s, 44.1 kHz) behind some lead.
    const auto frames = [] (int count, std::array<uint8_t, 4> header, int length) {
        // Builds count frames of the given byte length, each starting with the four header bytes
        // and padded with 0x11, laid end to end.
        std::vector<uint8_t> bytes;
        for (int i = 0; i < count; ++i)
        {
            std::vector<uint8_t> frame ((size_t) length, 0x11);
            std::copy (header.begin(), header.end(), frame.begin());
            bytes.insert (bytes.end(), frame.begin(), frame.end());
        }
        return bytes;
    };
    const std::array<uint8_t, 4> mpeg1 { 0xFF, 0xFB, 0x90, 0x00 };
    const std::array<uint8_t, 4> mpeg25 { 0xFF, 0xE3, 0x90, 0xC0 };   // 11.025 kHz, 80 kbit/s: 522 bytes
    // These eight lead bytes begin like frame headers. The expected start of 8, just past them,
    // shows that header-shaped bytes alone do not count as a frame.
    const std::vector<uint8_t> fakeHeaders { 0xFF, 0xFB, 0x90, 0x00, 0x00, 0xFF, 0xFA, 0x50 };

    struct Case
    {
        const char* what;
        std::vector<uint8_t> lead;
        std::vector<uint8_t> audio;
        juce::int64 searchFrom;
        juce::int64 expected;
    };

    // The rows without a frame show what comes back when none is found. Inside the data it is the
    // search offset itself; past the end it is clamped to the data's length, so 4000 over 30 bytes
    // gives 30. Three bytes give 0, and an empty stream gives 0 whatever the offset.
    const Case cases[] = {
        { "straight after the tag",    std::vector<uint8_t> (100, 0x00), frames (3, mpeg1, 417), 100, 100 },
        { "junk with fake headers",    fakeHeaders, frames (3, mpeg1, 417), 0, 8 },
        { "MPEG-2.5 is audio too",     std::vector<uint8_t> (7, 0x00), frames (3, mpeg25, 522), 0, 7 },
        { "single frame to the end",   std::vector<uint8_t> (5, 0x00), frames (1, mpeg1, 417), 0, 5 },
        { "no frame at all",           std::vector<uint8_t> (50, 0x42), {}, 20, 20 },
        { "offset past the end",       std::vector<uint8_t> (30, 0x00), {}, 4000, 30 },
        { "three bytes",               { 0xFF, 0xFB, 0x90 }, {}, 0, 0 },
        { "empty",                     {}, {}, 10, 0 },
    };

    for (const auto& c : cases)
    {
        juce::MemoryBlock block (c.lead.data(), c.lead.size());
        block.append (c.audio.data(), c.audio.size());
        // The stream does not copy the block, which stays alive for the whole call.
        juce::MemoryInputStream in (block, false);
        EXPECT_EQ (LameDecoder::findAudioStart (in, c.searchFrom), c.expected) << c.what;
    }
}

TEST (LameDecoder, DecodesTaggedFilesWithJunkBeforeTheAudio)
{
    if (! haveLame())
        GTEST_SKIP();

    TempDir dir;
    // TMPDIR points at a fresh folder for this test, so the check at the end sees any file the
    // decoder left in the system temporary folder.
    fx::ScopedTempFolder tmp (dir);
    const auto source = fx::makeProgramme (1.5, 44100.0, 2);
    auto plain = fx::encodeWithLame (dir, "plain.mp3", source, 44100.0, { "-b", "128" });

    // A 4 KB ID3v2 tag, junk with header-shaped bytes, the audio and an ID3v1 tag.
    juce::MemoryBlock junk (37, true);
    // The first eight of the 37 junk bytes are header-shaped; the remaining 29 stay zero.
    std::memcpy (junk.getData(), "\xFF\xFB\x90\x00\x01\x02\xFF\xFA", 8);
    auto file = fx::concatenate (dir.file ("Take.MP3"), { fx::makeId3v2Tag (4096), junk, pwtest::readBytes (plain),
                                                          fx::makeId3v1Tag ("x") });

    // The copy handed to the program starts exactly at the first frame.
    auto recorder = fx::wrapRealLame (dir, "recorder", "cp \"$3\" \"" + dir.file ("seen.mp3").getFullPathName() + "\"");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    LameDecoder decoder (&formats, recorder);
    const auto data = decodeWhole (decoder, file);

    const auto seen = pwtest::readBytes (dir.file ("seen.mp3"));
    const auto original = pwtest::readBytes (plain);
    // The copy must begin with the plain MP3 byte for byte, which means the ID3v2 tag and the junk
    // were cut off in front.
    ASSERT_GE (seen.getSize(), original.getSize());
    EXPECT_EQ (std::memcmp (seen.getData(), original.getData(), original.getSize()), 0);
    EXPECT_EQ (seen.getSize(), original.getSize() + 128); // the ID3v1 tag travels along

    EXPECT_EQ (data.buffer.getNumChannels(), 2);
    EXPECT_EQ (data.buffer.getNumSamples(), source.getNumSamples());
    EXPECT_EQ (data.sampleRate, 44100.0);
    // 16 bits, taken from the WAV the program writes.
    EXPECT_EQ (data.bitsPerSample, 16);
    EXPECT_EQ (tmp.numFiles(), 0);
}

TEST (LameDecoder, TemporaryFilesLiveInItsFolderAndAreNoTracks)
{
    if (! haveLame())
        GTEST_SKIP();

    TempDir dir;
    fx::ScopedTempFolder tmp (dir);
    const auto source = fx::makeProgramme (0.5, 44100.0, 2);
    const auto mp3 = fx::encodeWithLame (dir, "song.mp3", source, 44100.0, { "-b", "128" });
    const auto seen = dir.file ("arguments");
    const auto recorder = fx::wrapRealLame (dir, "recorder", "printf '%s\\n%s\\n' \"$3\" \"$4\" > \"" + seen.getFullPathName() + "\"");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    // The processing folder by default (which every processing run empties), or the one given;
    // made when it is missing. Never the system's temporary folder.
    const auto given = dir.file ("processing");

    // Runs once with the default processing folder and once with a folder that does not exist yet;
    // both copies are expected to be made in whichever folder applies.
    for (const auto& folder : { AppConstants::processingDirectoryPath, given })
    {
        SCOPED_TRACE (folder.getFullPathName());
        // The four-argument constructor takes the program's timeout and a working folder; the
        // two-argument one uses the default processing folder.
        auto decoder = folder == given ? LameDecoder (&formats, recorder, LameProgram::timeoutMs, given)
                                       : LameDecoder (&formats, recorder);
        EXPECT_EQ (decodeWhole (decoder, mp3).buffer.getNumSamples(), source.getNumSamples());

        // The recorder wrote the input and output paths on two lines. Both must lie in the folder,
        // carry the hidden prefix made from the track's name and not count as a supported audio
        // file. Both must also be gone once decoding has returned.
        const auto arguments = juce::StringArray::fromLines (seen.loadFileAsString().trim());
        ASSERT_EQ (arguments.size(), 2);

        for (const auto& path : arguments)
        {
            const juce::File file (path);
            EXPECT_EQ (file.getParentDirectory(), folder) << path;
            EXPECT_TRUE (file.getFileName().startsWith (".song.mp3.pw-tmp-")) << path;
            EXPECT_FALSE (AppConstants::isSupportedFile (file)) << path;
            EXPECT_FALSE (file.exists()) << path;
        }

        // The copy handed to the program is named with .mpg rather than .mp3.
        EXPECT_TRUE (arguments[0].endsWith (".mpg")) << arguments[0];
    }

    // (Other tests may decode into the default folder at the same time: only the given one is looked at whole.)
    EXPECT_TRUE (pwtest::temporaryFilesUnder (given).isEmpty());

    EXPECT_EQ (tmp.numFiles(), 0);
}

TEST (LameDecoder, DecodesWhatTheProgramDecodesFromAnMp3File)
{
    if (! haveLame() || ! pwtest::haveTool ("ffmpeg"))
        GTEST_SKIP();

    // The program's copy is no longer named ".mp3": it must still take every layer for MPEG audio
    // and honour a LAME tag's delay and padding, sample for sample as with the ".mp3" name.
    TempDir dir;
    const auto stereo = fx::makeProgramme (1.0, 44100.0, 2);
    const auto mono = fx::makeProgramme (1.0, 22050.0, 1);
    const auto layer2 = dir.file ("layer2.mp3");
    // ffmpeg re-encodes the Layer III file as MPEG Layer II at 192 kbit/s, still named .mp3, so a
    // stream that is not Layer III is among the inputs.
    pwtest::makeWithTool ({ "ffmpeg", "-v", "error", "-y", "-i", fx::encodeWithLame (dir, "l3.mp3", stereo, 44100.0, { "-b", "128" }).getFullPathName(),
                            "-c:a", "mp2", "-b:a", "192k", "-f", "mp2", layer2.getFullPathName() });

    const juce::File files[] = {
        fx::encodeWithLame (dir, "lame.mp3", stereo, 44100.0, { "-b", "160" }),
        fx::encodeWithLame (dir, "mpeg2mono.mp3", mono, 22050.0, { "-b", "32" }),
        fx::encodeWithFfmpeg (dir, "ffmpeg.mp3", stereo, 44100.0),
        layer2,
    };

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // One decoder serves every file; its copies go into a processing folder under the test's own
    // directory.
    LameDecoder decoder (&formats, juce::File ("/usr/bin/lame"), LameProgram::timeoutMs, dir.file ("processing"));

    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName());
        const auto wav = dir.file (file.getFileNameWithoutExtension() + ".byname.wav");
        // The reference is the real program decoding the file under its own name, read back as a
        // buffer.
        pwtest::makeWithTool ({ "/usr/bin/lame", "--quiet", "--decode", file.getFullPathName(), wav.getFullPathName() });
        const auto expected = pwtest::readAudio (wav);

        const auto decoded = decodeWhole (decoder, file);
        ASSERT_EQ (decoded.buffer.getNumSamples(), expected.getNumSamples());
        ASSERT_EQ (decoded.buffer.getNumChannels(), expected.getNumChannels());

        // Samples are compared bitwise with memcmp, so any offset or rounding difference from the
        // direct decode fails.
        for (int ch = 0; ch < expected.getNumChannels(); ++ch)
            EXPECT_EQ (std::memcmp (decoded.buffer.getReadPointer (ch), expected.getReadPointer (ch),
                                    sizeof (float) * (size_t) expected.getNumSamples()), 0) << ch;
    }
}

// The decoded WAV is read a block at a time, in any block sizes, sample for sample as the
// program wrote it; it stays on disk only as long as the source that reads it.
TEST (LameDecoder, OpenReadsTheDecodedWavABlockAtATime)
{
    if (! haveLame())
        GTEST_SKIP();

    TempDir dir;
    const auto mp3 = fx::encodeWithLame (dir, "song.mp3", fx::makeProgramme (1.5, 44100.0, 2), 44100.0, { "-b", "128" });
    const auto wav = dir.file ("byname.wav");
    pwtest::makeWithTool ({ "/usr/bin/lame", "--quiet", "--decode", mp3.getFullPathName(), wav.getFullPathName() });
    const auto expected = pwtest::readAudio (wav);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto folder = dir.file ("processing");
    LameDecoder decoder (&formats, juce::File ("/usr/bin/lame"), LameProgram::timeoutMs, folder);

    // The source opens the decoded WAV and reports its layout and length before any sample is
    // read.
    auto source = decoder.open (mp3);
    ASSERT_NE (source, nullptr);
    EXPECT_EQ (source->getNumChannels(), 2);
    EXPECT_EQ (source->getSampleRate(), 44100.0);
    EXPECT_EQ (source->getBitsPerSample(), 16);
    EXPECT_EQ (source->getLengthHint(), expected.getNumSamples());
    EXPECT_EQ (pwtest::temporaryFilesUnder (folder).size(), 1);   // the WAV, not the program's copy

    juce::AudioBuffer<float> decoded (2, expected.getNumSamples() + 100);
    int filled = 0;
    // The block sizes range from one frame to more than the whole track, and jmin keeps each
    // request inside the buffer. Its 100 spare frames show that reading stops at the track's end,
    // where the later reads return short counts.
    for (int block : { 1000, 1, 4097, 65536, 65536 })
    {
        float* destination[] = { decoded.getWritePointer (0, filled), decoded.getWritePointer (1, filled) };
        filled += source->read (destination, juce::jmin (block, decoded.getNumSamples() - filled));
    }

    ASSERT_EQ (filled, expected.getNumSamples());
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (decoded.getReadPointer (ch), expected.getReadPointer (ch), sizeof (float) * (size_t) filled), 0) << ch;

    // Releasing the source is what deletes its WAV, so the folder is expected to be empty only
    // after this reset.
    source.reset();
    EXPECT_TRUE (pwtest::temporaryFilesUnder (folder).isEmpty());
}

TEST (LameDecoder, DecodersOnSeveralThreadsAtOnceEachGetTheirOwnTrack)
{
    if (! haveLame())
        GTEST_SKIP();

    // As a job's workers decode: each thread its own track, all at the same moment, with the
    // same temporary folder. A name two decodes shared would give one the other's audio.
    TempDir dir;
    constexpr int threads = 4;
    std::vector<juce::File> tracks;
    std::vector<int> lengths;

    for (int t = 0; t < threads; ++t)
    {
        // Lengths from 0.3 to 0.6 seconds and alternating mono and stereo tell every track apart
        // by its sample and channel counts.
        const auto source = fx::makeProgramme (0.3 + 0.1 * t, 44100.0, 1 + t % 2);
        tracks.push_back (fx::encodeWithLame (dir, "track" + juce::String (t) + ".mp3", source, 44100.0, { "-b", "128" }));
        lengths.push_back (source.getNumSamples());
    }

    std::atomic<int> ready { 0 }, wrong { 0 };
    std::vector<std::thread> workers;

    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&, t]
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            // Each worker has its own format manager and decoder, but all share one processing
            // folder, where a clash of temporary names would show.
            LameDecoder decoder (&formats, juce::File ("/usr/bin/lame"), LameProgram::timeoutMs, dir.file ("processing"));

            // A spin barrier: each worker counts itself in once, then yields until all four have
            // arrived, so the decodes start together.
            for (++ready; ready < threads;)
                std::this_thread::yield();

            for (int round = 0; round < 3; ++round)
            {
                const auto decoded = decodeWhole (decoder, tracks[(size_t) t]);

                // A wrong length or channel count means a worker got another track's audio. It is
                // counted atomically and checked after the joins.
                if (decoded.buffer.getNumSamples() != lengths[(size_t) t] || decoded.buffer.getNumChannels() != 1 + t % 2)
                    ++wrong;
            }
        });

    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ (wrong.load(), 0);
    // No temporary file may remain anywhere under the test directory after all twelve decodes.
    EXPECT_TRUE (pwtest::temporaryFilesUnder (dir.path()).isEmpty());
}

TEST (LameDecoder, FailuresLeaveNoTemporaryFiles)
{
    if (! haveLame())
        GTEST_SKIP();

    TempDir dir;
    auto mp3 = fx::encodeWithLame (dir, "song.mp3", fx::makeProgramme (0.5, 44100.0, 1), 44100.0, { "-b", "64" });
    auto notAudio = dir.file ("text.mp3");
    notAudio.replaceWithText ("RIFF but not really a WAV, and no MP3 either");
    // Every failure after the program was found ends in this one generic message followed by the
    // input's path; only a missing program gets its own wording.
    const auto readError = "Error reading audio data from file: ";

    struct Case
    {
        const char* what;
        juce::String script;   // empty: no program at that path
        juce::File input;
        juce::String expectedStart;
    };

    // The scripts fail in different ways. They write nothing, write an empty or non-WAV file at
    // $4, run the real program and then exit 1, or get an input that is no MP3.
    const Case cases[] = {
        { "program missing",      {}, mp3, "Error reading audio data from file (LAME decoder not found): " },
        { "program hangs",        "sleep 30", mp3, readError },
        { "no output",            "exit 0", mp3, readError },
        { "empty output",         ": > \"$4\"", mp3, readError },
        { "output is not audio",  "echo garbage > \"$4\"", mp3, readError },
        { "fails after writing",  "/usr/bin/lame \"$@\"; exit 1", mp3, readError },
        { "input is not an MP3",  "exec /usr/bin/lame \"$@\"", notAudio, readError },
    };

    for (const auto& c : cases)
    {
        // The TMPDIR redirect is set up again for every case and counted within it, so a leftover
        // fails the check of the case that left it.
        fx::ScopedTempFolder tmp (dir);
        const auto program = c.script.isEmpty() ? dir.file ("nothing-here")
                                                : fx::makeScript (dir, "fake" + juce::String (&c - cases), c.script);
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        const auto folder = dir.file ("processing");
        // A 1500 ms timeout ends the hanging script well within the 10 s bound checked below.
        LameDecoder decoder (&formats, program, 1500, folder);

        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto message = decodeFailure (decoder, c.input);
        EXPECT_EQ (message, (c.expectedStart + c.input.getFullPathName()).toStdString()) << c.what;
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 10000.0) << c.what;
        EXPECT_EQ (tmp.numFiles(), 0) << c.what;
        EXPECT_TRUE (pwtest::temporaryFilesUnder (folder).isEmpty()) << c.what;
    }
}

TEST (LameDecoder, ChattyProgramDoesNotBlock)
{
    if (! haveLame())
        GTEST_SKIP();

    TempDir dir;
    const auto source = fx::makeProgramme (0.5, 44100.0, 2);
    auto mp3 = fx::encodeWithLame (dir, "song.mp3", source, 44100.0, { "-b", "128" });
    // About 8 MB go to stdout and stderr before the real program runs. That output must go nowhere
    // rather than fill a pipe and stall the script; 20000 ms leaves time for the decode.
    auto chatty = fx::wrapRealLame (dir, "chatty", "head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    LameDecoder decoder (&formats, chatty, 20000);
    EXPECT_EQ (decodeWhole (decoder, mp3).buffer.getNumSamples(), source.getNumSamples());
}

//==============================================================================
TEST (LameEncoder, BitrateMapping)
{
    struct Case { int wanted, bitrate, quality; };
    // Wanted rates snap to the nearest listed one, with a tie going down. 144 lies 16 from both
    // 128 and 160 and gives 128, while 145 gives 160; 36 gives 32 and 37 gives 40. Values above
    // 320 clamp to 320, and values of zero and below clamp to 32. The quality index is 10 plus the
    // bitrate's position in the list, so 32 gives 10 and 320 gives 23.
    const Case cases[] = {
        { 128, 128, 18 }, { 130, 128, 18 }, { 144, 128, 18 }, { 145, 160, 19 }, { 288, 256, 22 },
        { 500, 320, 23 }, { 320, 320, 23 }, { 1, 32, 10 }, { 0, 32, 10 }, { -40, 32, 10 }, { 36, 32, 10 }, { 37, 40, 11 },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (LameEncoder::nearestBitrate (c.wanted), c.bitrate) << c.wanted;
        EXPECT_EQ (LameEncoder::qualityIndexFor (c.wanted), c.quality) << c.wanted;
    }

    // The list is the order of the CBR quality options that follow JUCE's ten VBR ones.
    juce::LAMEEncoderAudioFormat format (juce::File ("/usr/bin/lame"));
    const auto options = format.getQualityOptions();
    ASSERT_EQ (options.size(), 10 + (int) mp3Bitrates.size());
    for (size_t i = 0; i < mp3Bitrates.size(); ++i)
        EXPECT_EQ (options[10 + (int) i].getIntValue(), mp3Bitrates[i]);
}

TEST (LameEncoder, ProgramChoiceAndMissingProgram)
{
    TempDir dir;
    auto fake = fx::makeScript (dir, "mylame", "exit 0");
    const auto fallback = juce::File ("/usr/bin/lame");

    // The program given wins only when it is an existing file; a folder, an absent path or an
    // empty File all fall back to the second argument.
    EXPECT_EQ (LameEncoder (fake, fallback).getProgram(), fake);
    EXPECT_EQ (LameEncoder (dir.path(), fallback).getProgram(), fallback);               // a folder
    EXPECT_EQ (LameEncoder (dir.file ("absent"), fallback).getProgram(), fallback);
    EXPECT_EQ (LameEncoder (juce::File(), fallback).getProgram(), fallback);

    pwtest::LogCapture log;
    // With neither path an existing file, the constructor logs a warning and the encoder reports
    // itself unavailable. encode then fails without creating the output file.
    LameEncoder missing (juce::File(), dir.file ("no-lame-here"));
    EXPECT_TRUE (log.contains ("WARNING: LAME encoder not found. MP3 encoding will not be available."));
    EXPECT_FALSE (missing.isAvailable());

    const auto out = dir.file ("out.mp3");
    const auto result = missing.encode (fx::makeProgramme (0.2, 44100.0, 2), out, {});
    EXPECT_EQ (result.getErrorMessage(), "LAME encoder not available");
    EXPECT_FALSE (out.exists());
}

TEST (LameEncoder, EncodesConstantBitrateWithTheBuffersLayout)
{
    if (! haveLame())
        GTEST_SKIP();

    TempDir dir;
    fx::ScopedTempFolder tmp (dir);

    struct Case { int channels; double rate; int wanted; int expectedKbps; };
    // 200 kbit/s is not taken as asked and must come out as 192; the other wanted rates come back
    // unchanged.
    const Case cases[] = { { 2, 44100.0, 200, 192 }, { 1, 44100.0, 96, 96 }, { 2, 48000.0, 320, 320 }, { 1, 22050.0, 64, 64 } };

    for (const auto& c : cases)
    {
        const auto out = dir.file ("enc" + juce::String (&c - cases) + ".mp3");
        LameEncoder encoder (juce::File ("/usr/bin/lame"));
        LameEncoderSettings settings;
        settings.sampleRate = c.rate;
        settings.numChannels = c.channels;
        settings.bitrateKbps = c.wanted;
        const auto source = fx::makeProgramme (1.0, c.rate, c.channels);
        ASSERT_TRUE (encoder.encode (source, out, settings).wasOk());

        // Every audio frame after the Info frame has the asked bitrate, rate and channel count.
        const auto bytes = pwtest::readBytes (out);
        // walkFrames lists the frames from byte 0. Index 0 is skipped as the Info frame, and each
        // later header is parsed where its frame starts.
        const auto frames = fx::walkFrames (bytes, 0);
        ASSERT_GT (frames.size(), 5u);
        for (size_t i = 1; i < frames.size(); ++i)
        {
            const auto h = *Mp3FrameHeader::parse (static_cast<const uint8_t*> (bytes.getData()) + frames[i].start);
            EXPECT_EQ (h.bitrateKbps, c.expectedKbps);
            EXPECT_EQ (h.sampleRate, (int) c.rate);
            EXPECT_EQ (h.channels, c.channels);
        }

        // Decoded, it is the same length as what went in.
        double rate = 0;
        // ffmpeg's decode must give back as many frames as went in, and it reports the rate
        // through the pointer argument.
        EXPECT_EQ (fx::decodeWithFfmpeg (out, &rate).getNumSamples(), source.getNumSamples());
        EXPECT_EQ (rate, c.rate);
    }

    EXPECT_EQ (tmp.numFiles(), 0);
}

TEST (LameEncoder, TemporaryFilesLiveBesideTheOutputAndAreNoTracks)
{
    if (! haveLame())
        GTEST_SKIP();

    TempDir dir;
    fx::ScopedTempFolder tmp (dir);
    const auto seen = dir.file ("arguments");
    // The recorder saves the encode's input and output paths, which are $5 and $6 after --quiet,
    // --cbr, -b and the bitrate.
    const auto recorder = fx::wrapRealLame (dir, "recorder", "printf '%s\\n%s\\n' \"$5\" \"$6\" > \"" + seen.getFullPathName() + "\"");
    const auto out = dir.file ("processing/.3_Song.mp3.pw-tmp-1-aZ3k9Q");   // the rewriter's output is a temporary file itself
    ASSERT_TRUE (out.getParentDirectory().createDirectory().wasOk());

    LameEncoder encoder (recorder);
    ASSERT_TRUE (encoder.encode (fx::makeProgramme (0.3, 44100.0, 2), out, {}).wasOk());

    const auto arguments = juce::StringArray::fromLines (seen.loadFileAsString().trim());
    ASSERT_EQ (arguments.size(), 2);

    for (const auto& path : arguments)
    {
        const juce::File file (path);
        // The working files sit beside the output and take its whole name as their prefix, even
        // though that name is already a temporary one.
        EXPECT_EQ (file.getParentDirectory(), out.getParentDirectory()) << path;
        EXPECT_TRUE (file.getFileName().startsWith (".3_Song.mp3.pw-tmp-")) << path;
        EXPECT_FALSE (AppConstants::isSupportedFile (file)) << path;
        EXPECT_FALSE (file.exists()) << path;
    }

    EXPECT_EQ (tmp.numFiles(), 0);
}

TEST (LameEncoder, ProgramThatWritesNothingIsAFailure)
{
    TempDir dir;
    fx::ScopedTempFolder tmp (dir);
    // This test runs without the real program: the script exits 0 without writing, and the encoder
    // must report that as a failure, not as an empty success.
    LameEncoder encoder (fx::makeScript (dir, "silent", "exit 0"));
    const auto out = dir.file ("out.mp3");
    EXPECT_EQ (encoder.encode (fx::makeProgramme (0.2, 44100.0, 2), out, {}).getErrorMessage(),
               "LAME encoder produced no output");
    EXPECT_EQ (tmp.numFiles(), 0);
}

TEST (LameEncoder, ProgramRunsThatGoWrongAreFailures)
{
    if (! haveLame())
        GTEST_SKIP();

    TempDir dir;
    const auto counter = dir.file ("runs");

    struct Case
    {
        const char* what;
        juce::String script;
        juce::String expected;   // empty: success
        bool timedOut;
    };

    // The last script appends a line to the counter on every run and hands over to the real
    // program only from the second run on. Success there means encode tried again after a run that
    // wrote nothing. A killed run reports exit code -1.
    const Case cases[] = {
        { "hangs",                "sleep 30", "LAME encoder did not finish within 1000 ms", true },
        { "fails after writing",  "/usr/bin/lame \"$@\"; exit 1", "LAME encoder failed (exit code 1)", false },
        { "killed after writing", "/usr/bin/lame \"$@\"; kill -9 $$", "LAME encoder failed (exit code -1)", false },
        { "never writes",         "exit 0", "LAME encoder produced no output", false },
        // The second attempt: nothing the first time, the MP3 the second.
        { "writes the second time", "echo x >> \"" + counter.getFullPathName() + "\"; "
                                    "[ \"$(wc -l < \"" + counter.getFullPathName() + "\")\" -ge 2 ] && exec /usr/bin/lame \"$@\"; exit 0",
          {}, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        fx::ScopedTempFolder tmp (dir);
        // No fallback program and a 1000 ms timeout, the figure that appears in the hang case's
        // message.
        LameEncoder encoder (fx::makeScript (dir, "fake" + juce::String (&c - cases), c.script), {}, 1000);
        const auto out = dir.file ("out" + juce::String (&c - cases) + ".mp3");

        // The flag starts as the opposite of the expected value, so the check below shows that
        // encode set it rather than left it alone.
        bool timedOut = ! c.timedOut;
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto result = encoder.encode (fx::makeProgramme (0.3, 44100.0, 2), out, {}, &timedOut);

        EXPECT_EQ (result.getErrorMessage(), c.expected);
        EXPECT_EQ (timedOut, c.timedOut);
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 10000.0);
        EXPECT_EQ (tmp.numFiles(), 0);
        // Besides the TMPDIR folder, nothing temporary may remain anywhere in the test directory,
        // including beside the output.
        EXPECT_TRUE (pwtest::temporaryFilesUnder (dir.path()).isEmpty());

        if (c.expected.isEmpty())
        {
            // Only the successful case is decoded; it must have as many frames as the 0.3 s
            // programme.
            EXPECT_EQ (fx::decodeWithFfmpeg (out).getNumSamples(), fx::makeProgramme (0.3, 44100.0, 2).getNumSamples());
        }
    }
}

//==============================================================================
// MP3s that libmpg123 refuses, at once or part-way, reach the LAME decoder through AudioReader.
TEST (LameDecoder, IsTheAudioReadersFallbackForMp3)
{
    if (! haveLame())
        GTEST_SKIP();

    TempDir dir;
    const auto stereo = fx::makeProgramme (1.0, 44100.0, 2);

    // A lone frame: libmpg123 finds no second frame to confirm it and refuses the file.
    auto noInfo = fx::encodeWithLame (dir, "noinfo.mp3", fx::makeProgramme (0.5, 44100.0, 2), 44100.0, { "-t", "-b", "128" });
    const auto noInfoBytes = pwtest::readBytes (noInfo);
    const auto frames = fx::walkFrames (noInfoBytes, 0);
    ASSERT_GT (frames.size(), 2u);
    auto lone = dir.file ("Lone.MP3");
    // Lone.MP3 holds only the first frame's bytes of a file encoded with -t, so nothing follows
    // that frame.
    ASSERT_TRUE (lone.replaceWithData (static_cast<const char*> (noInfoBytes.getData()) + frames[0].start, (size_t) frames[0].length));

    // A 44.1 kHz stream followed by a 48 kHz one: libmpg123 fails where the rate changes; LAME
    // decodes the first stream, without its encoder delay and padding.
    auto first = fx::encodeWithLame (dir, "first.mp3", stereo, 44100.0, { "-b", "128" });
    auto second = fx::encodeWithLame (dir, "second.mp3", fx::makeProgramme (1.0, 48000.0, 2), 48000.0, { "-b", "128" });
    // The two encodings are joined byte for byte, so the 48 kHz stream follows the 44.1 kHz one
    // with no gap.
    auto joined = fx::concatenate (dir.file ("Joined.mp3"), { pwtest::readBytes (first), pwtest::readBytes (second) });

    struct Case { juce::File file; int length; bool readerOpened; };
    // A length of -1 asks only for some audio. readerOpened says whether libmpg123 opened the file
    // before failing part-way, which shows as a log line.
    const Case cases[] = { { lone, -1, false }, { joined, stereo.getNumSamples(), true } };

    for (const auto& c : cases)
    {
        pwtest::LogCapture log;
        AudioReader reader;
        // For both files the read must end up with the LAME decoder, giving the first stream's
        // rate and 16-bit samples.
        const auto data = reader.read (c.file);
        EXPECT_EQ (data.buffer.getNumChannels(), 2) << c.file.getFileName();
        EXPECT_EQ (data.sampleRate, 44100.0) << c.file.getFileName();
        EXPECT_EQ (data.bitsPerSample, 16) << c.file.getFileName(); // LAME's WAV, not libmpg123's floats
        if (c.length >= 0)
            EXPECT_EQ (data.buffer.getNumSamples(), c.length) << c.file.getFileName();
        else
            EXPECT_GT (data.buffer.getNumSamples(), 0) << c.file.getFileName();
        EXPECT_EQ (log.contains ("fallback audio reader invoked " + c.file.getFullPathName()), c.readerOpened)
            << c.file.getFileName();

        // The analyser turns to the same decoder and measures its samples alone, not what
        // libmpg123 delivered before it failed.
        pwtest::LogCapture analyserLog;
        // The analyser's loudness and loudest window must exactly equal a meter run over the
        // fallback's samples, so nothing that libmpg123 decoded before failing was mixed in.
        const auto result = AudioAnalyzer().analyse (c.file);
        LoudnessMeter meter (data.sampleRate, data.buffer.getNumChannels());
        EXPECT_EQ (result.loudnessLufs, meter.getMaxShortTermLoudness (data.buffer)) << c.file.getFileName();
        EXPECT_EQ (result.loudestWindowStart, meter.getLoudestWindowStart()) << c.file.getFileName();
        EXPECT_EQ (analyserLog.contains ("fallback audio reader invoked " + c.file.getFullPathName()), c.readerOpened)
            << c.file.getFileName();
    }

    // The calibration's window through the same decoder: the frames that reading the whole track gives.
    {
        AudioReader reader;
        const auto whole = reader.read (joined).buffer;
        // A quarter second at 44.1 kHz is 11025 frames, taken from frame 30000; it must match that
        // stretch of the whole read bitwise.
        const auto window = reader.readWindow (joined, 30000, [] (double rate) { return (int) (rate / 4); });
        ASSERT_EQ (window.buffer.getNumSamples(), 11025);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ (std::memcmp (window.buffer.getReadPointer (ch), whole.getReadPointer (ch, 30000), sizeof (float) * 11025), 0) << ch;
    }

    // What the LAME decoder cannot read either fails with its own message.
    auto notAudio = dir.file ("Noise.mp3");
    // The file holds 5000 zero bytes, which the LAME decoder cannot read either.
    notAudio.replaceWithData (juce::MemoryBlock (5000, true).getData(), 5000);
    AudioReader reader;
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
    // std::runtime_error.
    EXPECT_THROW ({
        try { reader.read (notAudio); }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), "Error reading audio data from file: " + notAudio.getFullPathName().toStdString());
            throw;
        }
    }, std::runtime_error);
}
