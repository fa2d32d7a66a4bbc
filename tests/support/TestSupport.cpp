/*
 * Helpers for tests. Temporary folders and environment variables that put things back when
 * destroyed. Child tools run with timeouts, and thread counts are read from /proc. Sine buffers
 * can be made and WAV files written and read, with buffers compared bit for bit. Cache text can be
 * rewritten to mark entries that match their files. ScopedHome relies on member order: its TempDir
 * is built before the variable whose value is the folder's path. On destruction HOME is restored
 * before the folder is deleted.
 */
#include "TestSupport.h"

#include "engine/system/FileIdentity.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <sys/wait.h>

namespace pwtest
{

TempDir::TempDir()
{
    // A random name: test processes run in parallel, and a "next free name" would be
    // picked by several of them at once.
    dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
              .getChildFile ("pwtest_" + juce::Uuid().toDashedString());
    dir.createDirectory();
}

TempDir::~TempDir()
{
    dir.deleteRecursively();
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable (const char* variableName, const std::optional<juce::String>& value)
    : name (variableName)
{
    // The old value is copied into a std::string now, because a later setenv may overwrite the
    // storage getenv points to.
    if (const char* current = std::getenv (variableName))
        former = current;

    if (value.has_value())
        setenv (variableName, value->toRawUTF8(), 1);
    else
        unsetenv (variableName);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (former.has_value())
        setenv (name.c_str(), former->c_str(), 1);
    else
        unsetenv (name.c_str());
}

// home is declared before variable, so the folder already exists when its path is read here.
ScopedHome::ScopedHome()
    : variable ("HOME", home.path().getFullPathName())
{
}

ToolResult runTool (const juce::StringArray& arguments, int timeoutMs)
{
    ToolResult result;
    juce::ChildProcess process;
    // Standard output and standard error come back merged in one string.
    if (! process.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        result.output = "could not start " + arguments[0];
        return result;
    }
    result.output = process.readAllProcessOutput();
    if (! process.waitForProcessToFinish (timeoutMs))
    {
        // After a kill the exit code stays -1, so callers checking for 0 see a failure.
        process.kill();
        result.output << "\n(timed out)";
        return result;
    }
    result.exitCode = (int) process.getExitCode();
    return result;
}

bool haveTool (const juce::String& name)
{
    // The name is passed as $0 rather than spliced into the script, so spaces or quotes in it are
    // not interpreted; command -v exits 0 only when the name resolves.
    return runTool ({ "sh", "-c", "command -v \"$0\"", name }).exitCode == 0;
}

void makeWithTool (const juce::StringArray& arguments)
{
    const auto result = runTool (arguments);
    // ASSERT_EQ returns only from this helper, so callers continue after a failed fixture unless
    // they check for fatal failures.
    ASSERT_EQ (result.exitCode, 0) << arguments.joinIntoString (" ") << "\n" << result.output;
}

void makeWithSox (juce::StringArray arguments)
{
    // Two inserts at the front give { "sox", "-R", ... }.
    arguments.insert (0, "-R");
    arguments.insert (0, "sox");
    makeWithTool (arguments);
}

juce::MemoryBlock seededNoise (int size, int seed)
{
    juce::MemoryBlock bytes;
    juce::Random random (seed);

    for (int i = 0; i < size; ++i)
    {
        const auto byte = (uint8_t) random.nextInt (256);
        bytes.append (&byte, 1);
    }

    return bytes;
}

int processThreadCount()
{
   #if defined (__SANITIZE_THREAD__)
    // ThreadSanitizer starts a thread of its own with the process's first new thread, and keeps
    // it: it is running before anything is counted, so that counts before and after agree.
    [[maybe_unused]] static const bool sanitizerThreadStarted = [] { std::thread ([] {}).join(); return true; }();
   #endif

    // Linux lists one directory per thread under /proc/self/task.
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

int processThreadCountSettlingAt (int expected, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    auto count = processThreadCount();

    // Polls every 5 ms until the count matches or the deadline passes.
    while (count != expected && juce::Time::getMillisecondCounter() < end)
    {
        juce::Thread::sleep (5);
        count = processThreadCount();
    }

    return count;
}

int waitForProcess (int pid, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    int status = 0;

    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended and
        // been reaped. The raw status is returned for WIFEXITED and similar macros.
        if (::waitpid ((pid_t) pid, &status, WNOHANG) == (pid_t) pid)
            return status;

        juce::Thread::sleep (5);
    }

    // Still running: the test fails on -1, and leaves no process behind.
    ::kill ((pid_t) pid, SIGKILL);
    ::waitpid ((pid_t) pid, &status, 0);
    return -1;
}

juce::AudioBuffer<float> makeSine (double frequency, double peakDb, double seconds,
                                   double sampleRate, int channels)
{
    // Example: 0.5 s at 44100 Hz gives 22050 samples.
    const auto length = (int) std::llround (seconds * sampleRate);
    // Example: -6 dBFS gives an amplitude of 10^(-0.3), about 0.501. The buffer's peak reaches it
    // only when a sample falls on a crest.
    const auto amplitude = std::pow (10.0, peakDb / 20.0);
    juce::AudioBuffer<float> buffer (channels, length);
    for (int i = 0; i < length; ++i)
    {
        const auto value = (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / sampleRate));
        for (int ch = 0; ch < channels; ++ch)
            buffer.setSample (ch, i, value);
    }
    return buffer;
}

void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate,
               int bits, bool asFloat)
{
    // The old file is removed first, because a JUCE FileOutputStream writes after any existing
    // content.
    file.deleteFile();
    juce::WavAudioFormat format;
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    ASSERT_TRUE (stream->openedOk()) << file.getFullPathName();
    juce::StringPairArray metadata;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), sampleRate, (unsigned int) buffer.getNumChannels(),
                                asFloat ? 32 : bits, metadata, 0));
    ASSERT_NE (writer, nullptr);
    // The stream is released only after the writer exists, so an earlier failed assertion still
    // frees it; the writer's destruction at scope end finishes the file.
    stream.release(); // the writer owns it now
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
}

juce::AudioBuffer<float> readAudio (const juce::File& file, double* sampleRate)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
    if (reader == nullptr)
    {
        ADD_FAILURE() << "cannot read " << file.getFullPathName();
        return {};
    }
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    if (sampleRate != nullptr)
        *sampleRate = reader->sampleRate;
    return buffer;
}

juce::MemoryBlock readBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

double peakDb (const juce::AudioBuffer<float>& buffer)
{
    float peak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        peak = std::max (peak, buffer.getMagnitude (ch, 0, buffer.getNumSamples()));
    // Example: a peak of 0.5 gives about -6.02 dBFS.
    return peak > 0.0f ? 20.0 * std::log10 ((double) peak) : -std::numeric_limits<double>::infinity();
}

bool sameBits (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;

    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;

    return true;
}

juce::String withWrittenFilesNamed (const juce::String& cacheText)
{
    const auto lines = juce::StringArray::fromLines (cacheText);
    juce::StringArray out;
    sysctl::FileIdentity now;

    for (int i = 0; i < lines.size(); ++i)
    {
        const auto text = lines[i].trim();
        const auto value = [] (const juce::String& line) { return line.fromFirstOccurrenceOf (": ", false, false).trim(); };

        // The identity of the most recent file_path stays current for the "written:" blocks that
        // follow it.
        if (text.startsWith ("- file_path: "))
            now = sysctl::FileIdentity::of (juce::File (value (text)));

        // Needs three more lines, in the order size, modified_ns, inode, all matching the file as
        // it is now; any mismatch keeps the block verbatim.
        if (text == "written:" && i + 3 < lines.size() && now.isKnown()
            && value (lines[i + 1]).getLargeIntValue() == now.size
            && value (lines[i + 2]).getLargeIntValue() == now.modifiedNs
            && (juce::uint64) value (lines[i + 3]).getLargeIntValue() == now.inode)
        {
            // The indentation and "written:" are kept, and the three identity lines are dropped by
            // skipping them.
            out.add (lines[i].upToFirstOccurrenceOf ("written:", true, false) + " (the file's own)");
            i += 3;
            continue;
        }

        out.add (lines[i]);
    }

    return out.joinIntoString ("\n");
}

} // namespace pwtest
