/*
  ==============================================================================

   FuzzSupport.cpp

  ==============================================================================
*/

#include "tests/fuzz/FuzzSupport.h"

#include "engine/system/LogRouter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <unistd.h>

namespace pwfuzz
{

namespace
{
    /** Log lines of the code under test would only slow the run down and bury the reports. */
    struct SilentLogger final : juce::Logger
    {
        // Each message is dropped.
        void logMessage (const juce::String&) override {}
    };

    /** The scratch folder, and the silent logger, for as long as the process runs. */
    struct Scratch
    {
        Scratch()
        {
            // The logger is a member, so the pointer given here stays valid for the object's life;
            // the destructor clears it before the member itself is destroyed.
            sysctl::LogRouter::setDestination (&logger);
            // The process id in the name keeps fuzz processes that run at once out of each other's
            // folder.
            folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("pegelwerk-fuzz-" + juce::String ((int) ::getpid()));

            if (! folder.createDirectory())
            {
                std::fprintf (stderr, "cannot make the scratch folder %s\n", folder.getFullPathName().toRawUTF8());
                // Without the folder no input could be written, so the run stops at once.
                std::abort();
            }
        }

        ~Scratch()
        {
            folder.deleteRecursively();
            sysctl::LogRouter::setDestination (nullptr);
        }

        SilentLogger logger;
        juce::File folder;
    };

    Scratch& scratch()
    {
        // Made on the first call and destroyed at normal exit, which removes the folder; abort()
        // runs no destructors, so a stopped run leaves its folder behind.
        static Scratch instance;
        return instance;
    }

    bool startsWith (const uint8_t* data, size_t size, const char* magic)
    {
        const auto length = std::strlen (magic);
        // The length is checked first, so memcmp never reads past the end of the input.
        return size >= length && std::memcmp (data, magic, length) == 0;
    }
}

juce::File writeScratchFile (const juce::String& name, const uint8_t* data, size_t size)
{
    const auto file = scratch().folder.getChildFile (name);
    // trunc drops a longer earlier input, so no old bytes remain after the new ones.
    std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (data), (std::streamsize) size);
    // Closing first flushes the buffer, so a failed write shows in good() before the check.
    out.close();

    check (out.good(), "cannot write the scratch file");
    return file;
}

juce::MemoryBlock readWholeFile (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

bool fileHolds (const juce::File& file, const uint8_t* data, size_t size)
{
    const auto block = readWholeFile (file);
    // An empty file matches empty input without any comparison; otherwise the sizes must match
    // before the bytes are compared.
    return block.getSize() == size && (size == 0 || std::memcmp (block.getData(), data, size) == 0);
}

juce::String audioExtensionFor (const uint8_t* data, size_t size)
{
    for (const auto* magic : { "RIFF", "RIFX", "RF64", "BW64" })
        if (startsWith (data, size, magic))
            return ".wav";

    if (startsWith (data, size, "FORM"))
        return ".aiff";

    if (startsWith (data, size, "fLaC"))
        return ".flac";

    // Anything else, empty data included.
    return ".mp3";
}

void noteRefusal (const std::exception& e)
{
    // The environment is read once, at the first refusal.
    static const bool verbose = std::getenv ("PW_FUZZ_VERBOSE") != nullptr;

    if (verbose)
        std::fprintf (stderr, "  refused: %s\n", e.what());
}

void check (bool condition, const char* message)
{
    if (condition)
        return;

    std::fprintf (stderr, "\n==FUZZ CHECK FAILED: %s\n", message);
    // Flushed before abort() so the message lands in the log ahead of the crash report.
    std::fflush (stderr);
    std::abort();
}

} // namespace pwfuzz
