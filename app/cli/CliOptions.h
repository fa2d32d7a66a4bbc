/*
  ==============================================================================

   CliOptions.h
   The command line of pegelwerk-cli, read into the job it asks for.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace sysctl
{

//==============================================================================
/** What the command line asks for. Folders and paths are made absolute against the
    working directory; nothing is checked on disk here.
*/
struct CliOptions
{
    enum class Command { analyse, level, help, version };

    Command command = Command::help;
    int targetLoudness = -12;           ///< LUFS, a whole number from -30 to -8
    juce::File outputFolder;            ///< empty: level in place
    juce::File backupFolder;            ///< empty: no backup
    bool useLimiter = true;
    bool limiterForMp3 = true;
    int threads = 0;                    ///< 0: one per hardware thread
    bool json = false;
    bool assumeYes = false;
    juce::Array<juce::File> paths;
};

/** Either the options, or the one-line reason why the command line was refused
    (it names the argument at fault).
*/
struct CliParseResult
{
    std::optional<CliOptions> options;
    juce::String error;
};

/**
    Reads the arguments (without the program's name):

        analyse|level [--target LUFS] [--output DIR] [--backup DIR] [--no-limiter]
                      [--no-limiter-mp3] [--threads N] [--json] [--yes] [--] PATH...

    An option's value may follow it or be joined to it with "=". --help or
    --version anywhere (before "--") wins over everything else. --output and
    --backup are refused for analyse, which writes nothing.
*/
CliParseResult parseCliArguments (const juce::StringArray& arguments, const juce::File& workingDirectory);

/** The text of --help. */
juce::String cliUsageText();

/** Lowest and highest target loudness, LUFS, as the page offers them. */
static constexpr int cliLowestTarget = -30;
static constexpr int cliHighestTarget = -8;

} // namespace sysctl
