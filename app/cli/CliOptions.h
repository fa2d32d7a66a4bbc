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

    /** How the results are printed: JSON lines or the table; automatic: JSON lines when
        standard output is not a terminal. */
    enum class Format { automatic, table, json };

    Command command = Command::help;
    int targetLoudness = -12;           ///< LUFS, a whole number from -30 to -8
    juce::File outputFolder;            ///< empty: level in place
    juce::File backupFolder;            ///< empty: no backup
    bool useLimiter = true;
    bool limiterForMp3 = true;
    int threads = 0;                    ///< 0: one per hardware thread
    bool json = false;                  ///< --json or --format json
    Format format = Format::automatic;
    bool assumeYes = false;
    bool quiet = false;                 ///< only errors and the summary
    bool verbose = false;               ///< log lines on standard error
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
                      [--no-limiter-mp3] [--threads N] [--json] [--format table|json]
                      [--yes] [--quiet] [--verbose] [--] PATH...

    A long option's value may follow it or be joined to it with "="; a short one's
    may follow it or be joined to it ("-t-16"). Short options: -t target, -o output,
    -b backup, -j threads, -y yes, -q quiet, -h help, -V version; flags may share
    one dash ("-yq"). Any other argument that starts with "-" (but "-" itself) is
    refused as an unknown option. --help or --version anywhere (before "--") wins
    over everything else. --output and --backup are refused for analyse, which
    writes nothing.
*/
CliParseResult parseCliArguments (const juce::StringArray& arguments, const juce::File& workingDirectory);

/** The text of --help. */
juce::String cliUsageText();

/** Lowest and highest target loudness, LUFS, as the page offers them. */
static constexpr int cliLowestTarget = -30;
static constexpr int cliHighestTarget = -8;

} // namespace sysctl
