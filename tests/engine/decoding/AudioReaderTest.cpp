#include "engine/decoding/AudioReader.h"
#include "engine/decoding/FlacDecoder.h"
#include "engine/limiter/LimiterCalibration.h"
#include "tests/engine/analysis/AnalysisFixtures.h"
#include "engine/system/LogRouter.h"

#include <gtest/gtest.h>

using namespace sysctl;
using namespace analysisfixtures;

namespace
{
    void expectEmpty (const AudioData& data)
    {
        EXPECT_EQ (data.buffer.getNumChannels(), 0);
        EXPECT_EQ (data.buffer.getNumSamples(), 0);
        EXPECT_EQ (data.sampleRate, 0.0);
        EXPECT_EQ (data.bitsPerSample, 0);
        EXPECT_EQ (data.metadata.size(), 0);
    }

    /** Expects the read error for the file, with the reason in brackets when one is given. */
    void expectReadError (AudioReader& reader, const juce::File& file, const std::string& reason = {})
    {
        try
        {
            reader.read (file);
            ADD_FAILURE() << "no exception for " << file.getFullPathName();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), "Error reading audio data from file: " + file.getFullPathName().toStdString()
                                                   + (reason.empty() ? "" : " (" + reason + ")"));
        }
    }
}

TEST (AudioReader, ReadsEverySupportedFormatWhole)
{
    pwtest::TempDir dir;
    const double rate = 44100.0;
    const auto source = twoToneStereo (1.0, rate);

    pwtest::writeWav (dir.file ("int16.wav"), source, rate, 16);
    pwtest::writeWav (dir.file ("int24.wav"), source, rate, 24);
    pwtest::writeWav (dir.file ("int32.wav"), source, rate, 32);
    pwtest::writeWav (dir.file ("float.wav"), source, rate, 32, true);
    run ({ "sox", dir.file ("int24.wav").getFullPathName(), dir.file ("int24.aiff").getFullPathName() });
    run ({ "sox", dir.file ("int16.wav").getFullPathName(), dir.file ("int16.aif").getFullPathName() });
    run ({ "flac", "-s", "-f", "-o", dir.file ("int24.flac").getFullPathName(), dir.file ("int24.wav").getFullPathName() });
    run ({ "lame", "--quiet", "-b", "192", dir.file ("int16.wav").getFullPathName(), dir.file ("lossy.mp3").getFullPathName() });
    // Extensions in capitals are accepted too.
    ASSERT_TRUE (dir.file ("int24.wav").copyFileTo (dir.file ("UPPER.WAV")));
    ASSERT_TRUE (dir.file ("int24.flac").copyFileTo (dir.file ("Take.FLAC")));

    struct Case { const char* name; int bits; float tolerance; };
    const Case cases[] = {
        { "int16.wav", 16, 2.0f / 32768.0f },
        { "int24.wav", 24, 2.0f / 8388608.0f },
        { "int32.wav", 32, 1.0e-7f },
        { "float.wav", 32, 0.0f },
        { "int24.aiff", 24, 2.0f / 8388608.0f },
        { "int16.aif", 16, 2.0f / 32768.0f },
        { "int24.flac", 24, 2.0f / 8388608.0f },
        { "UPPER.WAV", 24, 2.0f / 8388608.0f },
        { "Take.FLAC", 24, 2.0f / 8388608.0f },
    };

    AudioReader reader;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto data = reader.read (dir.file (c.name));
        ASSERT_EQ (data.buffer.getNumChannels(), 2);
        ASSERT_EQ (data.buffer.getNumSamples(), source.getNumSamples());
        EXPECT_EQ (data.sampleRate, rate);
        EXPECT_EQ (data.bitsPerSample, c.bits);

        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < source.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (data.buffer.getSample (ch, i) - source.getSample (ch, i)));
        EXPECT_LE (worst, c.tolerance);
    }

    // MP3: the decoder keeps the encoder delay, so the length grows; the channels stay apart.
    const auto mp3 = reader.read (dir.file ("lossy.mp3"));
    ASSERT_EQ (mp3.buffer.getNumChannels(), 2);
    EXPECT_GE (mp3.buffer.getNumSamples(), source.getNumSamples());
    EXPECT_EQ (mp3.sampleRate, rate);
    EXPECT_NEAR (juce::Decibels::gainToDecibels (mp3.buffer.getMagnitude (0, 0, mp3.buffer.getNumSamples())), -6.0f, 0.5f);
    EXPECT_NEAR (juce::Decibels::gainToDecibels (mp3.buffer.getMagnitude (1, 0, mp3.buffer.getNumSamples())), -12.0f, 0.5f);
}

// WAV and AIFF are decoded by our own reader now: sample for sample what JUCE's readers gave,
// for every encoding that they read right (so every measured figure stays as it was).
TEST (AudioReader, DecodesWavAndAiffExactlyAsJucesReadersDid)
{
    pwtest::TempDir dir;
    const double rate = 44100.0;
    const auto source = twoToneStereo (0.5, rate);
    pwtest::writeWav (dir.file ("float.wav"), source, rate, 32, true);
    const auto in = dir.file ("float.wav").getFullPathName();

    struct Case { const char* name; juce::StringArray soxArguments; };
    const Case cases[] = {
        { "int16.wav",  { "-b", "16" } },
        { "int24.wav",  { "-b", "24" } },
        { "int32.wav",  { "-b", "32", "-e", "signed-integer" } },
        { "float.wav",  {} },
        { "uint8.wav",  { "-b", "8", "-e", "unsigned" } },
        { "int8.aiff",  { "-b", "8" } },
        { "int16.aiff", { "-b", "16" } },
        { "int24.aiff", { "-b", "24" } },
        { "int32.aiff", { "-b", "32" } },
        { "fl32.aif",   { "-e", "floating-point", "-t", "aifc" } },
    };

    AudioReader reader;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = dir.file (c.name);
        if (! file.existsAsFile())
        {
            juce::StringArray arguments { "sox", "-D", in };
            arguments.addArray (c.soxArguments);
            arguments.add (file.getFullPathName());
            run (arguments);
        }

        double juceRate = 0.0;
        const auto expected = pwtest::readAudio (file, &juceRate);
        const auto data = reader.read (file);
        EXPECT_EQ (data.sampleRate, juceRate);
        ASSERT_EQ (data.buffer.getNumChannels(), expected.getNumChannels());
        ASSERT_EQ (data.buffer.getNumSamples(), expected.getNumSamples());

        for (int ch = 0; ch < expected.getNumChannels(); ++ch)
            for (int i = 0; i < expected.getNumSamples(); ++i)
                ASSERT_EQ (data.buffer.getSample (ch, i), expected.getSample (ch, i)) << "channel " << ch << " sample " << i;
    }
}

TEST (AudioReader, UnsupportedOrMissingFilesGiveTheEmptyResult)
{
    pwtest::TempDir dir;
    pwtest::writeWav (dir.file ("real.wav"), twoToneStereo (0.2, 44100.0), 44100.0);
    ASSERT_TRUE (dir.file ("real.wav").copyFileTo (dir.file ("real.ogg")));
    ASSERT_TRUE (dir.file ("real.wav").copyFileTo (dir.file ("real.wave")));
    ASSERT_TRUE (dir.file ("real.wav").copyFileTo (dir.file ("noextension")));

    AudioReader reader;
    for (const auto* name : { "real.ogg", "real.wave", "noextension", "missing.wav", "missing.flac" })
    {
        SCOPED_TRACE (name);
        expectEmpty (reader.read (dir.file (name)));
    }
}

TEST (AudioReader, UnreadableFilesRaiseTheReadError)
{
    pwtest::TempDir dir;
    pwtest::writeWav (dir.file ("good.wav"), twoToneStereo (0.2, 44100.0), 44100.0);
    const auto good = pwtest::readBytes (dir.file ("good.wav"));

    // A damaged header: the RIFF magic survives, the format chunk does not.
    auto damaged = good;
    std::memset (static_cast<char*> (damaged.getData()) + 12, 0x5a, 24);
    ASSERT_TRUE (dir.file ("damaged.wav").replaceWithData (damaged.getData(), damaged.getSize()));

    // Every supported extension on bytes that are not audio, and a header cut short.
    for (const auto* name : { "noise.wav", "noise.aiff", "noise.aif", "noise.flac", "noise.mp3" })
        ASSERT_TRUE (dir.file (name).replaceWithText (juce::String::repeatedString ("not audio at all ", 200)));
    ASSERT_TRUE (dir.file ("cut.wav").replaceWithData (good.getData(), 30));
    ASSERT_TRUE (dir.file ("empty.flac").create());

    AudioReader reader;
    for (const auto* name : { "noise.wav", "noise.aiff", "noise.aif", "noise.flac", "noise.mp3", "empty.flac" })
    {
        SCOPED_TRACE (name);
        expectReadError (reader, dir.file (name));
    }

    // A WAV header that is there but damaged: the error says what is wrong with it.
    struct Case { const char* name; const char* reason; };
    for (const auto& c : { Case { "damaged.wav", "the 'ZZZZ' chunk at byte 12 claims 1515870810 bytes, more than the file holds" },
                           Case { "cut.wav", "the 'JUNK' chunk at byte 12 claims 52 bytes, more than the file holds" } })
    {
        SCOPED_TRACE (c.name);
        expectReadError (reader, dir.file (c.name), c.reason);
    }
}

// Files of another format given an .mp3 name. Both MP3 decoders search the bytes for frame
// headers and can find a few by chance in FLAC or PCM data: the result was a few dozen samples of
// noise, measured as a track. Such a file is refused with the format it really holds; an ID3v2
// tag in front changes nothing, and an MP3 wrapped in a RIFF WAVE file is still read.
TEST (AudioReader, FilesOfAnotherFormatNamedMp3AreRefusedWithTheirFormat)
{
    pwtest::TempDir dir;
    const auto path = [&] (const char* name) { return dir.file (name).getFullPathName(); };

    run ({ "sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "24", path ("noise.wav"), "synth", "3", "pinknoise", "vol", "0.3" });
    run ({ "sox", path ("noise.wav"), path ("noise.aiff") });
    run ({ "flac", "-s", "-f", "-o", path ("noise.flac"), path ("noise.wav") });
    run ({ "flac", "-s", "-f", "--ogg", "-o", path ("noise.oga"), path ("noise.wav") });
    run ({ "lame", "--quiet", "-b", "128", path ("noise.wav"), path ("real.mp3") });
    run ({ "ffmpeg", "-v", "error", "-i", path ("real.mp3"), "-c", "copy", "-f", "wav", path ("riff-wrapped.mp3") });

    // A 100-byte ID3v2.3 tag in front of the FLAC stream.
    juce::MemoryOutputStream tagged;
    const juce::uint8 tagHeader[] = { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 90 };
    tagged.write (tagHeader, sizeof (tagHeader));
    tagged.writeRepeatedByte (0, 90);
    tagged << pwtest::readBytes (dir.file ("noise.flac"));
    ASSERT_TRUE (dir.file ("tagged-flac.mp3").replaceWithData (tagged.getData(), tagged.getDataSize()));

    // The same with the top bit of its last size byte set (0xDA is read as 0x5A, 90), as the
    // MP3 and FLAC readers read it.
    juce::MemoryBlock maskedTag (tagged.getData(), tagged.getDataSize());
    static_cast<juce::uint8*> (maskedTag.getData())[9] = 0xDA;
    ASSERT_TRUE (dir.file ("masked-tag-flac.mp3").replaceWithData (maskedTag.getData(), maskedTag.getSize()));

    struct Case { const char* source; const char* name; const char* format; };
    const Case cases[] = {
        { "noise.flac", "flac.mp3", "FLAC" },
        { "noise.wav",  "wav.mp3",  "WAV" },
        { "noise.aiff", "aiff.mp3", "AIFF" },
        { "noise.oga",  "ogg.mp3",  "Ogg" },
        { nullptr,      "tagged-flac.mp3", "FLAC" },
        { nullptr,      "masked-tag-flac.mp3", "FLAC" },
    };

    AudioReader reader;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.source != nullptr)
        {
            ASSERT_TRUE (dir.file (c.source).copyFileTo (dir.file (c.name)));
        }

        expectReadError (reader, dir.file (c.name), std::string ("the file holds ") + c.format + " audio, not MP3");
    }

    const auto wrapped = reader.read (dir.file ("riff-wrapped.mp3"));
    const auto bare = reader.read (dir.file ("real.mp3"));
    ASSERT_EQ (wrapped.buffer.getNumSamples(), bare.buffer.getNumSamples());
    EXPECT_EQ (wrapped.buffer.getMagnitude (0, wrapped.buffer.getNumSamples()), bare.buffer.getMagnitude (0, bare.buffer.getNumSamples()));
}

TEST (AudioReader, TracksLongerThanOneBufferAreRefusedNotTruncated)
{
    pwtest::TempDir dir;
    AudioReader reader;

    // 8-bit mono WAV of 4294967294 frames (a sparse file: the samples take no disk space).
    writeFile (dir.file ("long.wav"), wavHeader (1, 8000, 8, 0xfffffffeu), juce::MemoryBlock (800, true));
    extendSparse (dir.file ("long.wav"), 44 + 0xfffffffell);

    // A FLAC stream whose STREAMINFO declares 2^32 + 8000 samples: JUCE keeps only the low
    // 32 bits and would read 8000 of them.
    const auto tone = pwtest::makeSine (440.0, -6.0, 1.0, 8000.0, 1);
    pwtest::writeWav (dir.file ("short.wav"), tone, 8000.0, 16);
    run ({ "flac", "-s", "-f", "--no-md5-sum", "-o", dir.file ("long.flac").getFullPathName(), dir.file ("short.wav").getFullPathName() });
    auto flac = pwtest::readBytes (dir.file ("long.flac"));
    ASSERT_EQ (std::memcmp (flac.getData(), "fLaC", 4), 0);
    auto* info = static_cast<juce::uint8*> (flac.getData()) + 8;
    ASSERT_EQ (info[17] | (info[16] << 8), 8000);
    info[13] = (juce::uint8) ((info[13] & 0xf0) | 0x01);
    ASSERT_TRUE (dir.file ("long.flac").replaceWithData (flac.getData(), flac.getSize()));

    struct Case { const char* name; const char* count; };
    for (const auto& c : { Case { "long.wav", "4294967294" }, Case { "long.flac", "4294975296" } })
    {
        SCOPED_TRACE (c.name);
        const auto file = dir.file (c.name);
        try
        {
            reader.read (file);
            ADD_FAILURE() << "read a track that does not fit one buffer";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), "Error reading audio data from file: " + file.getFullPathName().toStdString()
                                                   + " (the track is too long: " + c.count
                                                   + " sample frames, at most 2147483647 can be read)");
        }
    }

    // The untouched FLAC still reads in full.
    run ({ "flac", "-s", "-f", "-o", dir.file ("ok.flac").getFullPathName(), dir.file ("short.wav").getFullPathName() });
    EXPECT_EQ (reader.read (dir.file ("ok.flac")).buffer.getNumSamples(), 8000);
}

TEST (AudioReader, AWavHeaderClaimingMoreThanTheFileHoldsReadsWhatIsThere)
{
    // A stereo 16-bit header claiming 4 GB of samples in front of one second of tone. JUCE would
    // pad the missing 1.07 billion frames with zeros (4.3 GB of floats); the file holds 44100.
    pwtest::TempDir dir;
    const auto tone = pwtest::makeSine (997.0, -6.0, 1.0, 44100.0, 2);
    juce::MemoryOutputStream samples;
    for (int i = 0; i < tone.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            samples.writeShort ((short) std::lround (tone.getSample (ch, i) * 32767.0f));
    writeFile (dir.file ("cut.wav"), wavHeader (2, 44100, 16, 0xfffffff0u), samples.getMemoryBlock());

    AudioReader reader;
    const auto data = reader.read (dir.file ("cut.wav"));
    ASSERT_EQ (data.buffer.getNumChannels(), 2);
    EXPECT_EQ (data.buffer.getNumSamples(), 44100);
    for (int i = 0; i < 44100; i += 441)
        ASSERT_NEAR (data.buffer.getSample (1, i), tone.getSample (1, i), 1.0e-4f) << i;
}

TEST (AudioReader, AiffFrameCountsBeyondTheDataReadWhatIsThere)
{
    // JUCE read the unsigned frame count signed, so 0x80000010 frames came out negative; and
    // with an SSND size of 0xfffffff0 as well, a billion frames of silence were measured. The
    // length is what the file holds.
    pwtest::TempDir dir;
    run ({ "sox", "-n", "-r", "8000", "-b", "16", "-c", "1", dir.file ("tone.aiff").getFullPathName(), "synth", "0.5", "sine", "440" });
    const auto original = pwtest::readBytes (dir.file ("tone.aiff"));
    const auto* begin = static_cast<const char*> (original.getData());
    const auto comm = std::string (begin, original.getSize()).find ("COMM");
    const auto ssnd = std::string (begin, original.getSize()).find ("SSND");
    ASSERT_NE (comm, std::string::npos);
    ASSERT_NE (ssnd, std::string::npos);

    const auto patched = [&] (const char* name, juce::uint32 frames, juce::uint32 ssndSize)
    {
        auto bytes = original;
        auto* b = static_cast<juce::uint8*> (bytes.getData());
        const auto putBigEndian = [] (juce::uint8* p, juce::uint32 v)
        {
            for (int i = 0; i < 4; ++i)
                p[i] = (juce::uint8) (v >> (24 - 8 * i));
        };
        putBigEndian (b + comm + 10, frames);
        if (ssndSize != 0)
            putBigEndian (b + ssnd + 4, ssndSize);
        EXPECT_TRUE (dir.file (name).replaceWithData (bytes.getData(), bytes.getSize()));
        return dir.file (name);
    };

    AudioReader reader;
    const auto clean = reader.read (dir.file ("tone.aiff"));
    ASSERT_EQ (clean.buffer.getNumSamples(), 4000);

    for (const auto& file : { patched ("negative.aiff", 0x80000010u, 0), patched ("huge.aiff", 0x7ffffff0u, 0xfffffff0u) })
    {
        SCOPED_TRACE (file.getFileName());
        const auto data = reader.read (file);
        ASSERT_EQ (data.buffer.getNumSamples(), 4000);
        for (int i = 0; i < 4000; ++i)
            ASSERT_EQ (data.buffer.getSample (0, i), clean.buffer.getSample (0, i)) << i;
    }
}

namespace
{
    /** A format that opens any ".wav" file as `channels` channels of 4410 samples, counts the
        calls to read samples and fails them.
    */
    class UnreadableFormat : public juce::AudioFormat
    {
    public:
        UnreadableFormat (int channelsToReport, int& readCounter)
            : juce::AudioFormat ("Unreadable", ".wav"), channels (channelsToReport), reads (readCounter) {}
        juce::Array<int> getPossibleSampleRates() override    { return { 44100 }; }
        juce::Array<int> getPossibleBitDepths() override      { return { 16 }; }
        bool canDoStereo() override                           { return true; }
        bool canDoMono() override                             { return true; }

        juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool deleteStreamIfOpeningFails) override
        {
            struct Reader : juce::AudioFormatReader
            {
                Reader (juce::InputStream* s, int channelCount, int& counter)
                    : juce::AudioFormatReader (s, "Unreadable"), reads (counter)
                {
                    sampleRate = 44100.0; bitsPerSample = 16; lengthInSamples = 4410;
                    numChannels = (unsigned int) channelCount;
                }
                bool readSamples (int* const*, int, int, juce::int64, int) override    { ++reads; return false; }
                int& reads;
            };
            juce::ignoreUnused (deleteStreamIfOpeningFails);
            return new Reader (in, channels, reads);
        }

        juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                                  const juce::StringPairArray&, int) override
        {
            return nullptr;
        }

    private:
        int channels;
        int& reads;
    };

    void useOnly (AudioReader& reader, juce::AudioFormat* format)
    {
        reader.getFormatManager().clearFormats();
        reader.getFormatManager().registerFormat (format, true);
    }

    struct CapturingLogger : juce::Logger
    {
        juce::StringArray lines;
        void logMessage (const juce::String& message) override    { lines.add (message); }
    };
}

TEST (AudioReader, AReaderThatCannotReadItsSamplesIsLoggedAndRaisesTheReadError)
{
    pwtest::TempDir dir;
    pwtest::writeWav (dir.file ("take.wav"), twoToneStereo (0.2, 44100.0), 44100.0);

    AudioReader reader;
    int reads = 0;
    useOnly (reader, new UnreadableFormat (2, reads));

    CapturingLogger logger;
    LogRouter::setDestination (&logger);
    expectReadError (reader, dir.file ("take.wav"));
    LogRouter::setDestination (nullptr);

    EXPECT_GT (reads, 0);
    EXPECT_EQ (logger.lines, juce::StringArray ("fallback audio reader invoked " + dir.file ("take.wav").getFullPathName()));
}

TEST (AudioReader, ChannelCheckRunsBeforeTheSamplesAreDecoded)
{
    pwtest::TempDir dir;
    pwtest::writeWav (dir.file ("six.wav"), pwtest::makeSine (997.0, -6.0, 0.1, 44100.0, 6), 44100.0);

    AudioReader reader;
    int reads = 0;
    useOnly (reader, new UnreadableFormat (6, reads));

    int seen = 0;
    EXPECT_THROW (reader.read (dir.file ("six.wav"), [&] (int channels)
                               {
                                   seen = channels;
                                   throw std::length_error ("refused");
                               }),
                  std::length_error);
    EXPECT_EQ (seen, 6);
    EXPECT_EQ (reads, 0);

    // A check that lets the track pass changes nothing.
    AudioReader plain;
    EXPECT_EQ (plain.read (dir.file ("six.wav"), [] (int) {}).buffer.getNumChannels(), 6);
}

// The limiter's calibration reads its window from the file: for every decoder it must be the
// window that the whole decoded track gives (LimiterCalibration::extractWindow), from its start,
// moved back to end with the track, or the whole of a track shorter than the window.
TEST (AudioReader, WindowReadFromTheFileIsTheWholeTracksWindow)
{
    pwtest::TempDir dir;
    const double rate = 44100.0;
    pwtest::writeWav (dir.file ("long.wav"), twoToneStereo (4.7, rate), rate, 16);
    pwtest::writeWav (dir.file ("short.wav"), twoToneStereo (2.0, rate), rate, 24);
    run ({ "sox", dir.file ("long.wav").getFullPathName(), "-b", "24", dir.file ("long.aiff").getFullPathName() });
    run ({ "flac", "-s", "-f", "-o", dir.file ("long.flac").getFullPathName(), dir.file ("long.wav").getFullPathName() });
    run ({ "lame", "--quiet", "-b", "192", dir.file ("long.wav").getFullPathName(), dir.file ("long.mp3").getFullPathName() });

    AudioReader reader;
    LimiterCalibration calibration;

    for (const auto* name : { "long.wav", "short.wav", "long.aiff", "long.flac", "long.mp3" })
    {
        const auto file = dir.file (name);
        const auto whole = reader.read (file);
        const auto length = LimiterCalibration::windowLength (whole.sampleRate);
        const auto n = whole.buffer.getNumSamples();

        for (const juce::int64 start : { (juce::int64) 0, (juce::int64) 1, (juce::int64) 40000, (juce::int64) (n - length),
                                         (juce::int64) (n - length + 1), (juce::int64) n + 1000, (juce::int64) -5 })
        {
            SCOPED_TRACE (juce::String (name) + " from " + juce::String (start));
            const auto expected = calibration.extractWindow (whole.buffer, (int) start, whole.sampleRate);
            const auto window = reader.readWindow (file, start, LimiterCalibration::windowLength);

            EXPECT_EQ (window.sampleRate, whole.sampleRate);
            EXPECT_EQ (window.bitsPerSample, whole.bitsPerSample);
            ASSERT_EQ (window.buffer.getNumChannels(), expected.getNumChannels());
            ASSERT_EQ (window.buffer.getNumSamples(), expected.getNumSamples());
            for (int ch = 0; ch < expected.getNumChannels(); ++ch)
                EXPECT_EQ (std::memcmp (window.buffer.getReadPointer (ch), expected.getReadPointer (ch),
                                        sizeof (float) * (size_t) expected.getNumSamples()), 0) << "channel " << ch;
        }
    }

    // Files it does not read, and one that fails part-way, go as they go for read().
    EXPECT_EQ (reader.readWindow (dir.file ("missing.wav"), 0, LimiterCalibration::windowLength).buffer.getNumChannels(), 0);

    int reads = 0;
    useOnly (reader, new UnreadableFormat (2, reads));
    CapturingLogger logger;
    LogRouter::setDestination (&logger);
    EXPECT_THROW (reader.readWindow (dir.file ("long.wav"), 0, LimiterCalibration::windowLength), std::runtime_error);
    LogRouter::setDestination (nullptr);
    EXPECT_GT (reads, 0);
    EXPECT_EQ (logger.lines, juce::StringArray ("fallback audio reader invoked " + dir.file ("long.wav").getFullPathName()));
}

namespace
{
    // The bytes of the file from `offset` on, for `count` bytes, inverted.
    void damageBytes (const juce::File& file, juce::int64 offset, int count)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        ASSERT_LT (offset + count, (juce::int64) bytes.getSize());
        for (int i = 0; i < count; ++i)
            bytes[(size_t) (offset + i)] = (char) ~bytes[(size_t) (offset + i)];
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    }

    void expectSameSamples (const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected)
    {
        ASSERT_EQ (actual.getNumChannels(), expected.getNumChannels());
        ASSERT_EQ (actual.getNumSamples(), expected.getNumSamples());
        for (int ch = 0; ch < expected.getNumChannels(); ++ch)
            EXPECT_EQ (std::memcmp (actual.getReadPointer (ch), expected.getReadPointer (ch),
                                    sizeof (float) * (size_t) expected.getNumSamples()), 0) << "channel " << ch;
    }
}

// WAV, AIFF and FLAC windows are read by seeking: FLACs with and without a seek table, with
// block sizes that no frame boundary lines up with, at 24 bits; windows at the start, in the
// middle, at the end. Each is the window of the whole decoded track, sample for sample.
TEST (AudioReader, WindowReadBySeekingIsTheWholeTracksWindow)
{
    pwtest::TempDir dir;
    const auto wav = dir.file ("long.wav");
    run ({ "sox", "-R", "-n", "-r", "48000", "-b", "24", "-c", "2", wav.getFullPathName(),
           "synth", "40", "pinknoise", "synth", "40", "sine", "mix", "330", "gain", "-n", "-1" });
    run ({ "sox", wav.getFullPathName(), "-b", "16", dir.file ("long.aiff").getFullPathName() });
    run ({ "flac", "-s", "-f", "-o", dir.file ("table.flac").getFullPathName(), wav.getFullPathName() });
    run ({ "flac", "-s", "-f", "--no-seektable", "-o", dir.file ("untabled.flac").getFullPathName(), wav.getFullPathName() });
    run ({ "flac", "-s", "-f", "--lax", "-b", "4607", "--no-seektable", "-o", dir.file ("oddblocks.flac").getFullPathName(), wav.getFullPathName() });
    run ({ "flac", "-s", "-f", "--lax", "-b", "1153", "-S", "1s", "-o", dir.file ("oddtable.flac").getFullPathName(), wav.getFullPathName() });

    // An ID3v2 tag of 100 bytes in front: libFLAC's positions count from the stream behind it.
    {
        juce::MemoryBlock tagged;
        const juce::uint8 header[] = { 'I', 'D', '3', 4, 0, 0, 0, 0, 0, 100 };
        tagged.append (header, sizeof (header));
        tagged.append (juce::MemoryBlock (100, true).getData(), 100);
        juce::MemoryBlock stream;
        ASSERT_TRUE (dir.file ("table.flac").loadFileAsData (stream));
        tagged.append (stream.getData(), stream.getSize());
        ASSERT_TRUE (dir.file ("tagged.flac").replaceWithData (tagged.getData(), tagged.getSize()));
    }

    AudioReader reader;
    LimiterCalibration calibration;

    for (const auto* name : { "long.wav", "long.aiff", "table.flac", "untabled.flac", "oddblocks.flac", "oddtable.flac", "tagged.flac" })
    {
        const auto file = dir.file (name);
        const auto whole = reader.read (file);
        const auto length = LimiterCalibration::windowLength (whole.sampleRate);
        const auto n = (juce::int64) whole.buffer.getNumSamples();
        ASSERT_EQ (n, 40 * 48000);

        // The FLACs are really sought in (a failed seek would fall back to the whole decode).
        if (file.hasFileExtension ("flac"))
        {
            for (const auto frame : { n / 3, n - 1 })
                EXPECT_TRUE (FlacDecoder::openSeekable (file)->seek (frame)) << name << " to " << frame;
        }

        for (const juce::int64 start : { (juce::int64) 0, (juce::int64) 4607, (juce::int64) 1000003, n / 2,
                                         n - length - 1153, n - length, n - 7 })
        {
            SCOPED_TRACE (juce::String (name) + " from " + juce::String (start));
            const auto window = reader.readWindow (file, start, LimiterCalibration::windowLength);
            EXPECT_EQ (window.sampleRate, whole.sampleRate);
            EXPECT_EQ (window.bitsPerSample, whole.bitsPerSample);
            expectSameSamples (window.buffer, calibration.extractWindow (whole.buffer, (int) start, whole.sampleRate));
        }
    }
}

// A seeking read decodes the window only: damage far from it goes unseen (the rewrite, which
// decodes every frame, still finds it), while damage inside it sends the read to the whole
// decode, which fails as read() does.
TEST (AudioReader, WindowReadBySeekingDecodesOnlyTheWindow)
{
    pwtest::TempDir dir;
    const auto wav = dir.file ("long.wav");
    run ({ "sox", "-R", "-n", "-r", "44100", "-b", "24", "-c", "2", wav.getFullPathName(),
           "synth", "30", "pinknoise", "gain", "-n", "-1" });
    const auto flac = dir.file ("damaged.flac");
    run ({ "flac", "-s", "-f", "-o", flac.getFullPathName(), wav.getFullPathName() });

    AudioReader reader;
    const auto intact = reader.read (flac);
    damageBytes (flac, flac.getSize() * 9 / 10, 64);
    EXPECT_THROW (reader.read (flac), std::runtime_error);

    for (const juce::int64 start : { (juce::int64) 0, (juce::int64) 441000 })
    {
        SCOPED_TRACE (start);
        const auto window = reader.readWindow (flac, start, LimiterCalibration::windowLength);
        expectSameSamples (window.buffer, LimiterCalibration().extractWindow (intact.buffer, (int) start, 44100.0));
    }

    // 27 s in: the damaged stretch is inside the window.
    EXPECT_THROW (reader.readWindow (flac, 27 * 44100, LimiterCalibration::windowLength), std::runtime_error);
}
