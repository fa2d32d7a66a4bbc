/*
  ==============================================================================

   TestSupport.h
   Small helpers shared by the test programs: temporary folders, running the
   fixture tools (sox, flac, lame, ffmpeg, ...), and making or reading audio.

  ==============================================================================
*/

#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>
#include <string>

namespace pwtest
{

/** A fresh, empty folder under the system temporary folder, deleted with its contents on destruction. */
class TempDir
{
public:
    TempDir();
    ~TempDir();

    const juce::File& path() const noexcept { return dir; }
    juce::File file (const juce::String& relativePath) const { return dir.getChildFile (relativePath); }

private:
    juce::File dir;
    JUCE_DECLARE_NON_COPYABLE (TempDir)
};

/** Sets an environment variable (or removes it, given nothing) while it lives, then puts
    back what was there before.
*/
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* name, const std::optional<juce::String>& value);
    ~ScopedEnvironmentVariable();

private:
    std::string name;
    std::optional<std::string> former;
    JUCE_DECLARE_NON_COPYABLE (ScopedEnvironmentVariable)
};

/** Points HOME at a fresh folder of its own while it lives, then puts the former HOME back.
    The tests of one program share a HOME, and CTest may run them at the same time: a test
    that deletes or reads its session log or settings file whole needs an application folder
    (~/.config/pegelWerk) that no other test writes to. Make it before anything that reads HOME.
*/
class ScopedHome
{
public:
    ScopedHome();

    const juce::File& path() const noexcept { return home.path(); }

private:
    TempDir home;
    ScopedEnvironmentVariable variable;
    JUCE_DECLARE_NON_COPYABLE (ScopedHome)
};

/** A cache file's text in which the identity of the written file that an entry carries
    ("written:" with its size, modified_ns and inode) is named "(the file's own)" where it is
    that of the file at the entry's file_path now: no two runs write files with the same
    times and inodes, so only that says the entry knows its file.
*/
juce::String withWrittenFilesNamed (const juce::String& cacheText);

/** Output and exit code of a tool run. */
struct ToolResult
{
    int exitCode = -1;
    juce::String output; // standard output and standard error together
};

/** Runs a program with an argument list (no shell) and waits for it. */
ToolResult runTool (const juce::StringArray& arguments, int timeoutMs = 120000);

/** True when the program can be found on PATH. */
bool haveTool (const juce::String& name);

/** Runs a tool that makes a fixture; a failure of the test (with the tool's output) when it
    does not exit with 0. */
void makeWithTool (const juce::StringArray& arguments);

/** The same for sox, with -R so that its noise is the same from run to run. */
void makeWithSox (juce::StringArray arguments);

/** Bytes from a seeded generator: the same for the same seed, and no audio format. */
juce::MemoryBlock seededNoise (int size, int seed);

/** Threads of this process, as the system counts them. */
int processThreadCount();

/** The thread count once it has come down to `expected`, or as it stands after `timeoutMs`.
    A thread that has been joined, or whose juce::Thread has finished, can still be counted
    for a moment while the system takes it down.
*/
int processThreadCountSettlingAt (int expected, int timeoutMs = 10000);

/** Waits up to `timeoutMs` for a process that this one reaps (a child, or an orphan handed to
    this process) to end; its wait status, or -1 when it was still running (it is then killed
    and reaped, so that no test leaves it behind).
*/
int waitForProcess (int pid, int timeoutMs);

/** A sine of the given frequency whose peak is `peakDb` dBFS, the same in every channel. */
juce::AudioBuffer<float> makeSine (double frequency, double peakDb, double seconds,
                                   double sampleRate, int channels);

/** Writes a buffer as a WAV file (integer PCM of `bits` bits, or 32-bit float when bits == 32 and `asFloat`). */
void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate,
               int bits = 24, bool asFloat = false);

/** Reads a whole audio file through JUCE's basic formats. Sets sampleRate when given. */
juce::AudioBuffer<float> readAudio (const juce::File& file, double* sampleRate = nullptr);

/** The whole file as bytes. */
juce::MemoryBlock readBytes (const juce::File& file);

/** Largest absolute sample value, as dBFS (-inf for silence). */
double peakDb (const juce::AudioBuffer<float>& buffer);

/** True when the two buffers have the same shape and every sample the same bits. */
bool sameBits (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

} // namespace pwtest
