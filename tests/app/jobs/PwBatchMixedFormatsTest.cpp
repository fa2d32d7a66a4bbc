// End to end through build/bench/pw_batch on a folder of every format as a user has it:
// FLAC with tags and a picture, MP3 CBR and VBR with ID3v2 tags, WAV and AIFF, mono and
// stereo, quiet and loud tracks, tracks that need the limiter, a silent one, damaged files,
// non-ASCII names and nested folders. Every levelled track is measured again; every track
// that was not levelled must be byte for byte as it was.

#include "engine/analysis/AudioAnalyzer.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace sysctl;
using pwtest::BatchRun;

namespace
{
    constexpr double mp3Step = 1.50515;

    /** What should become of a track in a run with the limiter allowed for every format. */
    enum class Outcome
    {
        plain,            // plain gain: at the target within 0.05 LU
        limited,          // limiter, ceiling -0.2 dBFS
        mp3Steps,         // lossless MP3 gain in whole steps of 1.5 dB
        mp3Limited,       // decoded, limited (ceiling -1.0 dBFS) and re-encoded
        tooMuchGain,      // the limiter would need more than 6 dB: skipped
        channelLayout,    // more than two channels: skipped
        analysisFailed,
        processingFailed
    };

    struct Track
    {
        const char* path;   // below the scanned folder
        Outcome outcome;
    };

    // The scanned folder is "Mixed Müsic"; paths below it.
    const Track tracks[] = {
        { "Flac/Grüße quiet.flac",           Outcome::plain },
        { "Flac/loud 24 bit.flac",           Outcome::plain },
        { "Flac/peaky.flac",                 Outcome::limited },
        { "Mp3/quiet cbr.mp3",               Outcome::mp3Steps },
        { "Mp3/deep/loud vbr.mp3",           Outcome::mp3Steps },
        { "Mp3/peaky mono.mp3",              Outcome::mp3Limited },
        { "Mp3/edge of clipping.mp3",        Outcome::mp3Steps },     // the nearest step would clip it
        { "Wav/quiet 16.wav",                Outcome::plain },
        { "Wav/Sub Folder/float loud.wav",   Outcome::plain },
        { "Wav/Sub Folder/loud.aiff",        Outcome::plain },
        { "Wav/silence.wav",                 Outcome::tooMuchGain },
        { "Wav/three channels.wav",          Outcome::channelLayout },
        { "Bad/cut.flac",                    Outcome::analysisFailed },       // its decoder notices the missing frames
        { "Bad/half.wav",                    Outcome::processingFailed },
        { "Bad/noise.mp3",                   Outcome::analysisFailed },
        { "Bad/garbage.aiff",                Outcome::analysisFailed },
    };

    /** Texts outside ASCII in this file are UTF-8; juce::String would read a plain char* as Latin-1. */
    juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }

    bool isMp3 (const Track& t) { return juce::File::createFileWithoutCheckingPath (u8 (t.path)).hasFileExtension ("mp3"); }

    bool rewritten (Outcome o)
    {
        return o == Outcome::plain || o == Outcome::limited || o == Outcome::mp3Steps || o == Outcome::mp3Limited;
    }

    struct Options
    {
        bool limiter = true;
        bool limiterForMp3 = true;
    };

    /** The outcome once the run's limiter options are taken into account: a track that needs
        the limiter is skipped as clipping when the limiter is not allowed for it. */
    enum class Effective { asTable, wouldClip };

    Effective effective (const Track& t, const Options& options)
    {
        const bool needsLimiter = t.outcome == Outcome::limited || t.outcome == Outcome::mp3Limited
                                  || t.outcome == Outcome::tooMuchGain;
        const bool allowed = options.limiter && (! isMp3 (t) || options.limiterForMp3);
        return needsLimiter && ! allowed ? Effective::wouldClip : Effective::asTable;
    }

    class PwBatchMixedFormats : public ::testing::Test
    {
    protected:
        pwtest::TempDir temp;
        juce::File home { temp.file ("home") };
        juce::File music { temp.file (u8 ("Mixed Müsic")) };
        juce::File appFolder { temp.file ("home/.config/pegelWerk") };
        juce::File cacheFile { appFolder.getChildFile (".pegelwerk_cache.yml") };
        juce::File picture { temp.file ("cover.png") };
        std::map<juce::String, juce::MemoryBlock> originals;

        void SetUp() override
        {
            for (const auto* tool : { "sox", "flac", "metaflac", "lame", "ffmpeg", "ffprobe" })
                if (! pwtest::haveTool (tool))
                    GTEST_SKIP() << tool << " is missing";

            home.createDirectory();
            makePicture();

            const auto scratch = temp.file ("scratch");
            scratch.createDirectory();
            const auto wav = [&] (const char* name) { return scratch.getChildFile (name).getFullPathName(); };
            const auto in = [&] (const char* path)
            {
                const auto f = music.getChildFile (u8 (path));
                f.getParentDirectory().createDirectory();
                return f.getFullPathName();
            };

            // Sources: -R keeps sox's noise the same from run to run.
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", wav ("quiet.wav"), "synth", "5", "pinknoise", "vol", "-26dB" });
            sox ({ "-n", "-r", "48000", "-b", "24", "-c", "2", wav ("loud24.wav"), "synth", "5", "sine", "1000", "vol", "-2dB" });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", wav ("sine.wav"), "synth", "5", "sine", "997", "vol", "-24dB" });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", wav ("clicks.wav"), "synth", "5", "square", "2", "vol", "-11dB",
                   "highpass", "3000" });
            sox ({ "-m", wav ("sine.wav"), wav ("clicks.wav"), wav ("peaky.wav") });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "1", wav ("sineMono.wav"), "synth", "5", "sine", "997", "vol", "-20dB" });
            sox ({ wav ("clicks.wav"), "-c", "1", wav ("clicksMono.wav"), "remix", "1" });
            sox ({ "-m", wav ("sineMono.wav"), wav ("clicksMono.wav"), wav ("peakyMono.wav") });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", wav ("loud.wav"), "synth", "5", "sine", "1000", "vol", "-2dB" });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", wav ("sineEdge.wav"), "synth", "5", "sine", "997", "vol", "-23.75dB" });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", wav ("clicksEdge.wav"), "synth", "5", "square", "2", "vol", "-14dB",
                   "highpass", "3000" });
            sox ({ "-m", wav ("sineEdge.wav"), wav ("clicksEdge.wav"), wav ("edge.wav") });

            // FLAC: tags with characters outside ASCII and a front cover; a 24-bit loud track; one for the limiter.
            tool ({ "flac", "-s", "-f", "-o", in ("Flac/Grüße quiet.flac"), wav ("quiet.wav") });
            tool ({ "metaflac", u8 ("--set-tag=TITLE=Grüße aus Köln"), u8 ("--set-tag=ARTIST=Tëst Ärtist"), "--set-tag=ARTIST=Second",
                    "--set-tag=TRACKNUMBER=3", "--import-picture-from=" + picture.getFullPathName(), in ("Flac/Grüße quiet.flac") });
            tool ({ "flac", "-s", "-f", "-o", in ("Flac/loud 24 bit.flac"), wav ("loud24.wav") });
            tool ({ "flac", "-s", "-f", "-o", in ("Flac/peaky.flac"), wav ("peaky.wav") });
            tool ({ "metaflac", "--set-tag=TITLE=Peaky", "--import-picture-from=" + picture.getFullPathName(), in ("Flac/peaky.flac") });

            // MP3 with ID3v2 tags: CBR with a picture, VBR, and a low-bitrate mono track for the limiter.
            tool ({ "lame", "--quiet", "-b", "128", "--tt", "Quiet CBR", "--ta", u8 ("Ärtist"), "--ti", picture.getFullPathName(),
                    "--id3v2-only", wav ("quiet.wav"), in ("Mp3/quiet cbr.mp3") });
            tool ({ "lame", "--quiet", "-V", "2", "--tt", "Loud VBR", "--add-id3v2", wav ("loud.wav"), in ("Mp3/deep/loud vbr.mp3") });
            tool ({ "lame", "--quiet", "-b", "48", "--resample", "44.1", "--tt", "Peaky mono", "--add-id3v2", wav ("peakyMono.wav"),
                    in ("Mp3/peaky mono.mp3") });
            tool ({ "lame", "--quiet", "-b", "192", "--tt", "Edge", "--add-id3v2", wav ("edge.wav"), in ("Mp3/edge of clipping.mp3") });

            // WAV and AIFF.
            tool ({ "cp", wav ("quiet.wav"), in ("Wav/quiet 16.wav") });
            sox ({ "-n", "-r", "44100", "-e", "floating-point", "-b", "32", "-c", "2", in ("Wav/Sub Folder/float loud.wav"),
                   "synth", "5", "pinknoise", "vol", "-3dB" });
            sox ({ wav ("loud.wav"), in ("Wav/Sub Folder/loud.aiff") });
            sox ({ "-D", "-n", "-r", "44100", "-b", "16", "-c", "2", in ("Wav/silence.wav"), "trim", "0", "4" });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "3", in ("Wav/three channels.wav"), "synth", "4", "sine", "300", "vol", "-20dB" });

            // Damaged: cut short, or not audio at all; and a file that is not a track.
            truncate (music.getChildFile (u8 ("Flac/Grüße quiet.flac")), music.getChildFile ("Bad/cut.flac"), 3);
            truncate (music.getChildFile ("Wav/quiet 16.wav"), music.getChildFile ("Bad/half.wav"), 2);
            const auto noise = pwtest::seededNoise (20000, 7);
            music.getChildFile ("Bad/noise.mp3").replaceWithData (noise.getData(), noise.getSize());
            juce::MemoryBlock garbage ("FORM\0\0\x10\0AIFFCOMM", 16);
            garbage.append (noise.getData(), 4000);
            music.getChildFile ("Bad/garbage.aiff").replaceWithData (garbage.getData(), garbage.getSize());
            music.getChildFile ("Bad/notes.txt").replaceWithText ("not a track");

            originals = pwtest::snapshotFolder (music);
            ASSERT_EQ (originals.size(), std::size (tracks) + 1);
        }

        void makePicture()
        {
            juce::Image image (juce::Image::RGB, 8, 8, true);
            image.clear (image.getBounds(), juce::Colours::red);
            juce::MemoryOutputStream out;
            ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
            picture.replaceWithData (out.getData(), out.getDataSize());
        }

        static void tool (const juce::StringArray& args) { pwtest::makeWithTool (args); }
        static void sox (const juce::StringArray& args)  { pwtest::makeWithSox (args); }

        static void truncate (const juce::File& from, const juce::File& to, int divisor)
        {
            const auto bytes = pwtest::readBytes (from);
            to.getParentDirectory().createDirectory();
            to.replaceWithData (bytes.getData(), bytes.getSize() / (size_t) divisor);
        }

        BatchRun run (const juce::StringArray& args) { return pwtest::runPwBatch (home, args); }

        static float loudness (const juce::File& file) { return AudioAnalyzer().analyse (file).loudnessLufs; }
        static float peak (const juce::File& file) { return AudioAnalyzer().analyse (file).peakDb; }

        static juce::String probe (const juce::File& file, const char* entries)
        {
            return pwtest::runTool ({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", entries,
                                      "-of", "default=nw=1", file.getFullPathName() }).output.trim();
        }

        /** Sample frames as ffmpeg decodes the file (it honours a LAME tag's delay and padding). */
        int decodedLength (const juce::File& file) const
        {
            const auto wav = temp.file ("decoded.wav");
            wav.deleteFile();
            pwtest::runTool ({ "ffmpeg", "-v", "error", "-i", file.getFullPathName(), wav.getFullPathName() });
            return pwtest::readAudio (wav).getNumSamples();
        }

        static juce::StringArray flacTags (const juce::File& file)
        {
            auto lines = juce::StringArray::fromLines (pwtest::runTool ({ "metaflac", "--export-tags-to=-",
                                                                          file.getFullPathName() }).output.trim());
            lines.sort (false);
            return lines;
        }

        static juce::String flacStreamInfo (const juce::File& file)
        {
            return pwtest::runTool ({ "metaflac", "--show-sample-rate", "--show-bps", "--show-channels", "--show-total-samples",
                                      file.getFullPathName() }).output;
        }

        juce::MemoryBlock flacPicture (const juce::File& file) const
        {
            const auto exported = temp.file ("exported.png");
            exported.deleteFile();
            pwtest::runTool ({ "metaflac", "--export-picture-to=" + exported.getFullPathName(), file.getFullPathName() });
            return pwtest::readBytes (exported);
        }

        /** The ID3v2 tag at the front of an MP3 file, header included. */
        static juce::MemoryBlock id3v2Block (const juce::MemoryBlock& bytes)
        {
            const auto* b = static_cast<const uint8_t*> (bytes.getData());
            if (bytes.getSize() < 10 || std::memcmp (b, "ID3", 3) != 0)
                return {};
            const auto size = 10 + ((b[6] & 0x7f) << 21 | (b[7] & 0x7f) << 14 | (b[8] & 0x7f) << 7 | (b[9] & 0x7f));
            return juce::MemoryBlock (b, (size_t) size);
        }

        juce::MemoryBlock original (const Track& t) const { return originals.at (u8 (t.path)); }

        /** Checks every track's last record and its destination after a processing run. */
        void checkProcessed (const BatchRun& result, const Options& options, const juce::File& destinationRoot, int target)
        {
            const auto records = result.lastResults();
            ASSERT_EQ (records.size(), std::size (tracks));

            for (const auto& t : tracks)
            {
                const auto relative = u8 (t.path);
                SCOPED_TRACE (relative);
                const auto source = music.getChildFile (relative);
                const auto destination = destinationRoot.getChildFile (relative);
                const auto& r = records.at (source.getFileName());
                const auto clips = effective (t, options) == Effective::wouldClip;
                const bool levelled = rewritten (t.outcome) && ! clips;

                // Every track is announced first with a fresh record.
                EXPECT_GE (result.recordCount (source.getFileName()), 2);
                EXPECT_EQ (r["filePath"].toString(), source.getFullPathName());
                EXPECT_EQ (r["inputPath"].toString(), music.getParentDirectory().getFullPathName());

                EXPECT_EQ ((bool) r["skippedDueToClipping"], clips);
                EXPECT_EQ ((bool) r["skippedDueToExcessiveGainReduction"], t.outcome == Outcome::tooMuchGain && ! clips);
                EXPECT_EQ ((bool) r["skippedDueToUnsupportedChannelLayout"], t.outcome == Outcome::channelLayout);
                EXPECT_FALSE ((bool) r["skippedDueToCaching"]);
                EXPECT_FALSE ((bool) r["skippedDueToLimiterCounterproductive"]);

                const auto error = r["errorDuringProcessing"].toString();
                if (t.outcome == Outcome::analysisFailed)
                    EXPECT_TRUE (error.startsWith ("Could not analyze '" + source.getFileName() + "'")) << error;
                else if (t.outcome == Outcome::processingFailed)
                    EXPECT_TRUE (error.startsWith ("Could not process '" + source.getFileName() + "'")) << error;
                else
                    EXPECT_TRUE (error.isEmpty()) << error;

                const bool measured = t.outcome != Outcome::analysisFailed && t.outcome != Outcome::channelLayout;
                EXPECT_EQ (r["originalLoudness"].isVoid(), ! measured);
                if (measured && ! (levelled && (t.outcome == Outcome::mp3Steps || t.outcome == Outcome::mp3Limited
                                                || t.outcome == Outcome::limited)))
                {
                    EXPECT_EQ ((double) r["adjustedLoudness"], (double) target);
                }

                EXPECT_EQ (r["outputPath"].toString(), levelled ? destination.getFullPathName() : juce::String());

                const bool limited = levelled && (t.outcome == Outcome::limited || t.outcome == Outcome::mp3Limited);
                if (limited)
                {
                    // The record gives the written file's levels (checked below).
                    EXPECT_GT ((double) r["limiterGainReductionDb"], 0.0);
                }
                else
                {
                    EXPECT_TRUE (r["actualOutputPeakDb"].isVoid());
                    EXPECT_EQ ((double) r["limiterGainReductionDb"], 0.0);
                }

                if (! levelled)
                {
                    // Untouched where it is, and nothing written anywhere else.
                    EXPECT_TRUE (pwtest::readBytes (source) == original (t));
                    if (destination != source)
                    {
                        EXPECT_FALSE (destination.exists());
                    }
                    continue;
                }

                ASSERT_TRUE (destination.existsAsFile());
                const auto after = pwtest::readBytes (destination);
                EXPECT_FALSE (after == original (t));
                const auto level = loudness (destination);

                switch (t.outcome)
                {
                    case Outcome::plain:
                        EXPECT_NEAR (level, (float) target, 0.05f);
                        break;

                    case Outcome::limited:
                        EXPECT_NEAR (level, (float) target, 0.1f);
                        EXPECT_LE (peak (destination), -0.2f + 1e-3f);
                        EXPECT_NEAR ((double) r["adjustedLoudness"], level, 0.05);
                        EXPECT_NEAR ((double) r["actualOutputPeakDb"], peak (destination), 1e-3);
                        break;

                    case Outcome::mp3Steps:
                    {
                        // Whole gain steps: the nearest step count to the wanted gain, or one less
                        // where the nearest would take the peak over full scale.
                        const auto before = (double) r["originalLoudness"];
                        auto steps = std::round ((target - before) / mp3Step);
                        if ((double) r["originalPeak"] + steps * mp3Step > 0.0)
                            steps -= 1.0;
                        EXPECT_NEAR (level, before + steps * mp3Step, 0.05);

                        // The record gives the levels of the steps applied, not the target's.
                        EXPECT_NEAR ((double) r["adjustedLoudness"], before + steps * mp3Step, 1e-4);
                        EXPECT_NEAR ((double) r["adjustedPeak"], (double) r["originalPeak"] + steps * mp3Step, 1e-4);
                        EXPECT_LE (std::abs (level - target), mp3Step + 0.01);
                        EXPECT_LE (peak (destination), 0.0f);
                        EXPECT_EQ (after.getSize(), original (t).getSize());
                        break;
                    }

                    case Outcome::mp3Limited:
                        // Re-encoding may take the peaks a little over the limiter's ceiling; the
                        // record gives the levels of the MP3 as written.
                        EXPECT_NEAR (level, (float) target, 1.0f);
                        EXPECT_LE (peak (destination), -1.0f + 0.25f);
                        EXPECT_NEAR ((double) r["adjustedLoudness"], level, 1e-3);
                        EXPECT_NEAR ((double) r["actualOutputPeakDb"], peak (destination), 1e-3);
                        break;

                    case Outcome::tooMuchGain:
                    case Outcome::channelLayout:
                    case Outcome::analysisFailed:
                    case Outcome::processingFailed:
                        ADD_FAILURE();
                        break;
                }

                if (isMp3 (t))
                {
                    // The tag in front is kept byte for byte; rate, channels and length are the source's.
                    const auto tag = id3v2Block (original (t));
                    EXPECT_GT (tag.getSize(), 0u);
                    EXPECT_TRUE (id3v2Block (after) == tag);
                    const auto sourceCopy = temp.file ("source.mp3");
                    sourceCopy.replaceWithData (original (t).getData(), original (t).getSize());
                    EXPECT_EQ (probe (destination, "stream=sample_rate,channels"), probe (sourceCopy, "stream=sample_rate,channels"));
                    EXPECT_EQ (decodedLength (destination), decodedLength (sourceCopy));
                }
                else if (destination.hasFileExtension ("flac"))
                {
                    const auto sourceCopy = temp.file ("source.flac");
                    sourceCopy.replaceWithData (original (t).getData(), original (t).getSize());
                    EXPECT_EQ (flacTags (destination), flacTags (sourceCopy));
                    EXPECT_TRUE (flacPicture (destination) == flacPicture (sourceCopy));
                    EXPECT_EQ (flacStreamInfo (destination), flacStreamInfo (sourceCopy));
                }
                else
                {
                    EXPECT_EQ (after.getSize(), original (t).getSize()); // WAV and AIFF are rewritten in place
                }
            }

            EXPECT_EQ (music.getChildFile ("Bad/notes.txt").loadFileAsString(), "not a track");
            EXPECT_EQ (appFolder.getChildFile ("processingDirectory").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
        }

        /** A backup, byte for byte, of every track that got as far as its working copy. */
        void checkBackups (const juce::File& backupFolder) const
        {
            const auto backups = pwtest::snapshotFolder (backupFolder.getChildFile (music.getFileName()));
            for (const auto& t : tracks)
            {
                const auto relative = u8 (t.path);
                const bool staged = t.outcome != Outcome::analysisFailed && t.outcome != Outcome::channelLayout;
                ASSERT_EQ (backups.count (relative), staged ? 1u : 0u) << t.path;
                if (staged)
                {
                    EXPECT_TRUE (backups.at (relative) == original (t)) << t.path;
                }
            }
        }

        /** The cache holds exactly the levelled tracks' destinations, at the target. */
        void checkCache (const Options& options, const juce::File& destinationRoot, int target)
        {
            const auto text = cacheFile.loadFileAsString();
            int levelled = 0;
            for (const auto& t : tracks)
            {
                const auto destination = destinationRoot.getChildFile (u8 (t.path));
                const bool expected = rewritten (t.outcome) && effective (t, options) == Effective::asTable;
                EXPECT_EQ (text.contains ("file_path: " + destination.getFullPathName() + "\n"), expected) << t.path;
                levelled += expected ? 1 : 0;
            }
            int entries = 0;
            for (const auto& line : juce::StringArray::fromLines (text))
                entries += line.trim() == "lufs: " + juce::String (target) ? 1 : 0;
            EXPECT_EQ (entries, levelled);
        }
    };
}

TEST_F (PwBatchMixedFormats, LevelsEveryFormatInPlaceWithBackupsAndSkipsEverythingNextTime)
{
    const auto backup = temp.file ("Backup");
    backup.createDirectory();
    const auto first = run ({ "process", "--target", "-14", "--backup", backup.getFullPathName(), music.getFullPathName() });
    EXPECT_EQ (first.exitCode, 0);
    EXPECT_TRUE (first.of ("error").empty());
    ASSERT_FALSE (first.events.empty());
    EXPECT_FALSE ((bool) first.events.back()["cancelled"]);

    // Progress: 2N - 1 while processing, then one step per committed file.
    const auto n = (int) std::size (tracks);
    int levelled = 0;
    for (const auto& t : tracks)
        levelled += rewritten (t.outcome) ? 1 : 0;
    const auto progress = first.of ("progress");
    EXPECT_EQ ((int) progress.front()["total"], 2 * n - 2);
    EXPECT_EQ ((int) progress.back()["current"], n + levelled);
    EXPECT_EQ ((int) progress.back()["total"], n + levelled);

    checkProcessed (first, {}, music, -14);
    checkCache ({}, music, -14);
    checkBackups (backup);

    // The second run at the same target finds every levelled track in the cache and changes nothing;
    // the others are looked at again with the same result.
    const auto levelledFiles = pwtest::snapshotFolder (music);
    const auto second = run ({ "process", "--target", "-14", music.getFullPathName() });
    EXPECT_EQ (second.exitCode, 0);
    EXPECT_TRUE (pwtest::snapshotFolder (music) == levelledFiles);
    EXPECT_EQ (second.of ("phase").size(), 1u); // nothing to save

    const auto records = second.lastResults();
    for (const auto& t : tracks)
    {
        const auto name = juce::File::createFileWithoutCheckingPath (u8 (t.path)).getFileName();
        const auto& r = records.at (name);
        EXPECT_EQ ((bool) r["skippedDueToCaching"], rewritten (t.outcome)) << t.path;
        if (rewritten (t.outcome))
        {
            // The levels the file was written with, which it measures, not the target.
            const auto written = music.getChildFile (u8 (t.path));
            EXPECT_NEAR ((double) r["originalLoudness"], loudness (written), 0.05) << t.path;
            EXPECT_EQ ((double) r["adjustedLoudness"], (double) r["originalLoudness"]) << t.path;
        }
    }

    // A new target levels them again.
    const auto third = run ({ "process", "--target", "-16", music.getFullPathName() });
    EXPECT_EQ (third.exitCode, 0);
    for (const auto& t : tracks)
    {
        if (t.outcome == Outcome::plain)
        {
            EXPECT_NEAR (loudness (music.getChildFile (u8 (t.path))), -16.0f, 0.05f) << t.path;
        }
    }
}

TEST_F (PwBatchMixedFormats, WritesAMirroredOutputFolderWithBackupsWithoutTheMp3Limiter)
{
    const auto out = temp.file (u8 ("Out Ördner"));
    const auto backup = temp.file ("Backup");
    out.createDirectory();
    backup.createDirectory();

    // Private and group-readable tracks, whose levelled copies and backups must not be open to more users.
    int k = 0;
    for (const auto& t : tracks)
        ASSERT_EQ (::chmod (music.getChildFile (u8 (t.path)).getFullPathName().toRawUTF8(), k++ % 2 == 0 ? 0600 : 0640), 0);

    const auto result = run ({ "process", "--target", "-14", "--output", out.getFullPathName(), "--backup",
                               backup.getFullPathName(), "--no-limiter-mp3", music.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_TRUE (result.of ("error").empty());

    // Every file written into the output and backup folders has its track's permission bits.
    int written = 0;
    for (const auto& t : tracks)
    {
        const auto relative = u8 (t.path);
        const auto mode = pwtest::modeOf (music.getChildFile (relative));
        for (const auto& folder : { out, backup })
        {
            const auto copy = folder.getChildFile (music.getFileName()).getChildFile (relative);
            if (copy.existsAsFile())
            {
                ++written;
                EXPECT_EQ (pwtest::modeOf (copy), mode) << copy.getFullPathName();
            }
        }
    }
    EXPECT_GT (written, 0);

    // The originals stay as they were; the levelled tracks appear under the scanned folder's name.
    EXPECT_TRUE (pwtest::snapshotFolder (music) == originals);
    const Options options { true, false };
    checkProcessed (result, options, out.getChildFile (music.getFileName()), -14);
    checkCache (options, out.getChildFile (music.getFileName()), -14);

    checkBackups (backup);
}

TEST_F (PwBatchMixedFormats, WithoutTheLimiterEveryTrackThatWouldClipIsLeftAlone)
{
    const auto result = run ({ "process", "--target", "-14", "--no-limiter", music.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    const Options options { false, false };
    checkProcessed (result, options, music, -14);
    checkCache (options, music, -14);
}

TEST_F (PwBatchMixedFormats, AnalysisMeasuresEveryFormatAndWritesNothing)
{
    const auto result = run ({ "analyse", "--target", "-14", music.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_TRUE (pwtest::snapshotFolder (music) == originals);
    EXPECT_FALSE (cacheFile.exists());
    EXPECT_TRUE (result.of ("phase").empty());

    const auto records = result.lastResults();
    ASSERT_EQ (records.size(), std::size (tracks));
    for (const auto& t : tracks)
    {
        const auto relative = u8 (t.path);
        SCOPED_TRACE (relative);
        const auto source = music.getChildFile (relative);
        const auto& r = records.at (source.getFileName());

        if (t.outcome == Outcome::analysisFailed)
        {
            EXPECT_TRUE (r["errorDuringProcessing"].toString().startsWith ("Could not analyze '"));
            continue;
        }
        if (t.outcome == Outcome::channelLayout)
        {
            EXPECT_TRUE ((bool) r["skippedDueToUnsupportedChannelLayout"]);
            continue;
        }
        if (t.outcome == Outcome::processingFailed)
        {
            // What a run cannot rewrite fails as it does there, with the reason.
            EXPECT_TRUE (r["errorDuringProcessing"].toString().startsWith ("Could not analyze '"));
            EXPECT_TRUE (r["errorReason"].toString().isNotEmpty());
            continue;
        }

        // The levels the analyser gives for the file as it is on disk (damaged ones included).
        const auto levels = AudioAnalyzer().analyse (source);
        EXPECT_NEAR ((double) r["originalLoudness"], levels.loudnessLufs, 1e-4);
        EXPECT_NEAR ((double) r["originalPeak"], levels.peakDb, 1e-4);
        // Nothing measurable (silence) gives no gain to the target and so no adjusted levels.
        if (levels.loudnessLufs <= -300.0f)
        {
            EXPECT_TRUE (r["adjustedLoudness"].isVoid());
        }
        else if (t.outcome == Outcome::plain || t.outcome == Outcome::tooMuchGain)
        {
            EXPECT_EQ ((double) r["adjustedLoudness"], -14.0);
        }
        else
        {
            // What a run would write: whole MP3 gain steps, or what the limiter gives.
            EXPECT_NEAR ((double) r["adjustedLoudness"], -14.0, 1.0);
        }
        EXPECT_EQ ((bool) r["skippedDueToExcessiveGainReduction"], t.outcome == Outcome::tooMuchGain);
        EXPECT_EQ (r["actualOutputPeakDb"].isVoid(), t.outcome != Outcome::limited && t.outcome != Outcome::mp3Limited);
        EXPECT_TRUE (r["outputPath"].toString().isEmpty());
    }
}

TEST_F (PwBatchMixedFormats, CancelledRunCommitsNothing)
{
    const auto out = temp.file ("out");
    out.createDirectory();

    // The four damaged tracks and the first FLAC are finished (two records each), the rest only announced.
    const auto result = run ({ "process", "--target", "-14", "--output", out.getFullPathName(), "--cancel-after", "10",
                               music.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_TRUE ((bool) result.events.back()["cancelled"]);

    EXPECT_TRUE (pwtest::snapshotFolder (music) == originals);
    EXPECT_TRUE (pwtest::snapshotFolder (out).empty());
    EXPECT_FALSE (cacheFile.exists());
    EXPECT_EQ (appFolder.getChildFile ("processingDirectory").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_EQ (result.of ("phase").size(), 1u);
    // ... and the FLAC, which was reported as written, is sent once more without its output path.
    const auto records = result.of ("result");
    ASSERT_EQ (records.size(), std::size (tracks) + 6);
    EXPECT_EQ (records[9]["outputPath"].toString(),
               out.getChildFile (music.getFileName()).getChildFile (u8 ("Flac/Grüße quiet.flac")).getFullPathName());
    EXPECT_EQ (records.back()["filename"].toString(), u8 ("Grüße quiet.flac"));
    EXPECT_TRUE (records.back()["outputPath"].toString().isEmpty());
    EXPECT_EQ ((double) records.back()["originalLoudness"], (double) records[9]["originalLoudness"]);
}

TEST_F (PwBatchMixedFormats, FilesGivenOneByOneThatAreNoTracksOrMissingAreSkipped)
{
    const auto notes = music.getChildFile ("Bad/notes.txt");
    const auto missing = music.getChildFile ("Wav/gone.wav");
    const auto track = music.getChildFile ("Wav/quiet 16.wav");

    const auto result = run ({ "process", "--target", "-14", notes.getFullPathName(), missing.getFullPathName(),
                               track.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0);

    const auto records = result.lastResults();
    for (const auto& file : { notes, missing })
    {
        const auto& r = records.at (file.getFileName());
        EXPECT_TRUE ((bool) r["skippedDueToUnsupportedFormat"]) << file.getFileName();
        EXPECT_TRUE (r["outputPath"].toString().isEmpty());
        EXPECT_EQ (r["inputPath"].toString(), file.getParentDirectory().getFullPathName());
    }
    EXPECT_EQ (notes.loadFileAsString(), "not a track");
    EXPECT_FALSE (missing.exists());

    // A file given by itself has its own folder as root: levelled where it is.
    EXPECT_EQ (records.at (track.getFileName())["outputPath"].toString(), track.getFullPathName());
    EXPECT_NEAR (loudness (track), -14.0f, 0.05f);
}
