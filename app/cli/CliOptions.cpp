/*
  ==============================================================================

   CliOptions.cpp

  ==============================================================================
*/

#include "app/cli/CliOptions.h"
#include "app/jobs/HeadlessJob.h"

#include <limits>

namespace sysctl
{

juce::String cliUsageText()
{
    return "usage: pegelwerk-cli analyse [options] PATH...\n"
           "       pegelwerk-cli level [options] PATH...\n"
           "\n"
           "Brings audio tracks (WAV, AIFF, FLAC, MP3) to one loudness. A PATH is a track or a\n"
           "folder, whose tracks are found in it and in its sub-folders.\n"
           "\n"
           "  --target LUFS     target loudness, a whole number from -30 to -8 (default -12)\n"
           "  --output DIR      write the levelled tracks below DIR (default: in place)\n"
           "  --backup DIR      copy each original below DIR before it is replaced\n"
           "  --no-limiter      never use the limiter: tracks that would clip are skipped\n"
           "  --no-limiter-mp3  no limiter for MP3 tracks\n"
           "  --threads N       work on N tracks at once (default: one per core)\n"
           "  --json            one JSON object per line on standard output\n"
           "  --yes             level in place without a backup without asking\n"
           "  --help            show this text\n"
           "  --version         show the version\n"
           "\n"
           "Exit status: 0 when every track was levelled, measured or skipped with a reason,\n"
           "1 when a track or the job failed, 2 for a bad argument, 130 when interrupted.\n";
}

namespace
{
    bool isOption (const juce::String& argument)
    {
        return argument.startsWith ("--");
    }

    juce::String quoted (const juce::String& text)
    {
        return "'" + text + "'";
    }
}

CliParseResult parseCliArguments (const juce::StringArray& arguments, const juce::File& workingDirectory)
{
    const auto refuse = [] (const juce::String& reason) { return CliParseResult { std::nullopt, reason }; };

    // --help and --version answer whatever else is on the line.
    for (const auto& argument : arguments)
    {
        if (argument == "--")
            break;

        if (argument == "--help" || argument == "-h" || argument == "--version")
        {
            CliOptions answer;
            answer.command = argument == "--version" ? CliOptions::Command::version : CliOptions::Command::help;
            return { answer, {} };
        }
    }

    if (arguments.isEmpty())
        return refuse ("missing command: analyse or level");

    CliOptions options;

    if (arguments[0] == "analyse" || arguments[0] == "analyze")
        options.command = CliOptions::Command::analyse;
    else if (arguments[0] == "level")
        options.command = CliOptions::Command::level;
    else
        return refuse ("unknown command " + quoted (arguments[0]) + ": use analyse or level");

    bool optionsEnded = false;

    for (int i = 1; i < arguments.size(); ++i)
    {
        auto argument = arguments[i];

        if (optionsEnded || ! isOption (argument))
        {
            options.paths.add (workingDirectory.getChildFile (argument));
            continue;
        }

        if (argument == "--")
        {
            optionsEnded = true;
            continue;
        }

        // "--name=value" or "--name value".
        std::optional<juce::String> joinedValue;
        if (argument.containsChar ('='))
        {
            joinedValue = argument.fromFirstOccurrenceOf ("=", false, false);
            argument = argument.upToFirstOccurrenceOf ("=", false, false);
        }

        const auto takesValue = argument == "--target" || argument == "--output" || argument == "--backup"
                                || argument == "--threads";

        if (! takesValue)
        {
            if (joinedValue.has_value())
                return refuse (argument + " takes no value");

            if (argument == "--no-limiter")           options.useLimiter = false;
            else if (argument == "--no-limiter-mp3")  options.limiterForMp3 = false;
            else if (argument == "--json")            options.json = true;
            else if (argument == "--yes")             options.assumeYes = true;
            else                                      return refuse ("unknown option " + argument);
            continue;
        }

        if (! joinedValue.has_value() && i + 1 >= arguments.size())
            return refuse (argument + " needs a value");

        const auto value = joinedValue.has_value() ? *joinedValue : arguments[++i];
        long long number = 0;

        if (argument == "--target")
        {
            if (! parseWholeNumber (value, cliLowestTarget, cliHighestTarget, number))
                return refuse ("--target " + quoted (value) + ": needs a whole number of LUFS from "
                               + juce::String (cliLowestTarget) + " to " + juce::String (cliHighestTarget));
            options.targetLoudness = (int) number;
        }
        else if (argument == "--threads")
        {
            if (! parseWholeNumber (value, 1, std::numeric_limits<int>::max(), number))
                return refuse ("--threads " + quoted (value) + ": needs a count from 1 to "
                               + juce::String (std::numeric_limits<int>::max()));
            options.threads = (int) number;
        }
        else if (value.isEmpty())
        {
            return refuse (argument + " needs a folder");
        }
        else if (options.command == CliOptions::Command::analyse)
        {
            return refuse (argument + " is for level: analyse writes nothing");
        }
        else
        {
            (argument == "--output" ? options.outputFolder : options.backupFolder) = workingDirectory.getChildFile (value);
        }
    }

    if (options.paths.isEmpty())
        return refuse ("missing PATH: name the tracks or folders to "
                       + juce::String (options.command == CliOptions::Command::level ? "level" : "analyse"));

    return { options, {} };
}

} // namespace sysctl
