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
    // The --target limits in this text are written out by hand and must be kept in step with
    // cliLowestTarget and cliHighestTarget.
    return "usage: pegelwerk-cli analyse [options] PATH...\n"
           "       pegelwerk-cli level [options] PATH...\n"
           "\n"
           "Brings audio tracks (WAV, AIFF, FLAC, MP3) to one loudness. A PATH is a track or a\n"
           "folder, whose tracks are found in it and in its sub-folders.\n"
           "\n"
           "  -t, --target LUFS     target loudness, a whole number from -30 to -8 (default -12)\n"
           "  -o, --output DIR      write the levelled tracks below DIR (default: in place)\n"
           "  -b, --backup DIR      copy each original below DIR before it is replaced\n"
           "      --no-limiter      never use the limiter: tracks that would clip are skipped\n"
           "      --no-limiter-mp3  no limiter for MP3 tracks\n"
           "  -j, --threads N       work on N tracks at once (default: one per core)\n"
           "      --format FORMAT   table, or json: one JSON object per line on standard output\n"
           "                        (default: table on a terminal, json otherwise)\n"
           "      --json            the same as --format json\n"
           "  -y, --yes             level in place without a backup without asking\n"
           "  -q, --quiet           print only errors and the summary\n"
           "      --verbose         print the log lines on standard error, not in the session log\n"
           "  -h, --help            show this text\n"
           "  -V, --version         show the version\n"
           "\n"
           "Exit status: 0 when every track was levelled, measured or skipped with a reason,\n"
           "1 when a track or the job failed, 2 for a bad argument, 130 when interrupted.\n";
}

namespace
{
    bool isOption (const juce::String& argument)
    {
        // A lone "-" is not an option, so it is taken as a path. A "--" counts as an option here,
        // and the callers handle it separately.
        return argument.startsWithChar ('-') && argument != "-";
    }

    juce::String quoted (const juce::String& text)
    {
        return "'" + text + "'";
    }

    bool takesValue (const juce::String& longOption)
    {
        // Only these five long options take a value; every other option is a flag, and a flag
        // given a value with "=" is refused later.
        return longOption == "--target" || longOption == "--output" || longOption == "--backup"
               || longOption == "--threads" || longOption == "--format";
    }

    /** The long option of a short one, or nothing. */
    juce::String longFormOf (juce::juce_wchar letter)
    {
        // Only six letters are mapped. h and V are not: parseCliArguments accepts "-h" and "-V"
        // only as whole arguments, so a cluster such as "-qh" is refused as unknown.
        switch (letter)
        {
            case 't': return "--target";
            case 'o': return "--output";
            case 'b': return "--backup";
            case 'j': return "--threads";
            case 'y': return "--yes";
            case 'q': return "--quiet";
            default:  return {};
        }
    }

    /** The arguments with every short option written as its long form ("-t-16" as
        "--target=-16", "-yq" as "--yes --quiet"); a value that follows an option, and
        everything after "--", stay as they are. Empty, with `error` set, for an unknown one.
    */
    juce::StringArray withLongOptions (const juce::StringArray& arguments, juce::String& error)
    {
        juce::StringArray result;

        for (int i = 0; i < arguments.size(); ++i)
        {
            const auto& argument = arguments[i];
            // i is captured by reference and advanced, so the next argument is copied untouched
            // and skipped. A value that starts with "-", as in "-t -16", is therefore not expanded
            // as an option.
            const auto valueFollows = [&] (const juce::String& option)
            {
                if (takesValue (option) && i + 1 < arguments.size())
                    result.add (arguments[++i]);
            };

            if (argument == "--")
            {
                // The "--" itself is copied too, so that the parse loop sees it and treats
                // everything after it as a path.
                for (int rest = i; rest < arguments.size(); ++rest)
                    result.add (arguments[rest]);
                break;
            }

            if (! isOption (argument))
            {
                result.add (argument);
                continue;
            }

            // Long options pass through unchanged, including unknown ones, which parseCliArguments
            // refuses later. With "--target=-16" the value is already joined, so the next argument
            // is not pulled in.
            if (argument.startsWith ("--"))
            {
                result.add (argument);
                if (! argument.containsChar ('='))
                    valueFollows (argument);
                continue;
            }

            // A cluster is expanded letter by letter: "-yq" becomes "--yes", "--quiet". The first
            // letter that takes a value ends the walk, because the rest of the argument, or else
            // the next argument, is its value.
            for (int at = 1; at < argument.length(); ++at)
            {
                const auto option = longFormOf (argument[at]);

                if (option.isEmpty())
                {
                    error = "unknown option " + quoted ("-" + juce::String::charToString (argument[at]));
                    return {};
                }

                if (! takesValue (option))
                {
                    result.add (option);
                    continue;
                }

                if (at + 1 < argument.length())
                {
                    // Example: "-t-16" becomes "--target=-16" and "-obuild" becomes
                    // "--output=build".
                    result.add (option + "=" + argument.substring (at + 1));
                }
                else
                {
                    result.add (option);
                    valueFollows (option);
                }
                break;
            }
        }

        return result;
    }
}

CliParseResult parseCliArguments (const juce::StringArray& givenArguments, const juce::File& workingDirectory)
{
    const auto refuse = [] (const juce::String& reason) { return CliParseResult { std::nullopt, reason }; };

    // --help and --version answer whatever else is on the line.
    for (const auto& argument : givenArguments)
    {
        // The scan stops at "--", so a "--help" after it is taken as a path. It works on the raw
        // arguments before any command check, so "--help" alone is answered.
        if (argument == "--")
            break;

        if (argument == "--help" || argument == "-h" || argument == "--version" || argument == "-V")
        {
            CliOptions answer;
            answer.command = argument == "--version" || argument == "-V" ? CliOptions::Command::version
                                                                         : CliOptions::Command::help;
            return { answer, {} };
        }
    }

    if (givenArguments.isEmpty())
        return refuse ("missing command: analyse or level");

    juce::String unknownOption;
    // Cluster expansion runs before the command check, so an unknown short letter is reported even
    // when the command is wrong.
    const auto arguments = withLongOptions (givenArguments, unknownOption);

    if (unknownOption.isNotEmpty())
        return refuse (unknownOption);

    CliOptions options;

    // The first argument must be the command; both spellings, "analyse" and "analyze", are
    // accepted. A leading option is refused as an unknown command.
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

        // Options and paths may be mixed in any order; after "--" every argument is a path, even
        // one that starts with "-".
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
        // The split is at the first "=", so "--output=a=b" gives the value "a=b".
        if (argument.containsChar ('='))
        {
            joinedValue = argument.fromFirstOccurrenceOf ("=", false, false);
            argument = argument.upToFirstOccurrenceOf ("=", false, false);
        }

        if (! takesValue (argument))
        {
            if (argument == "--no-limiter")           options.useLimiter = false;
            else if (argument == "--no-limiter-mp3")  options.limiterForMp3 = false;
            else if (argument == "--json")            options.format = CliOptions::Format::json;
            else if (argument == "--yes")             options.assumeYes = true;
            else if (argument == "--quiet")           options.quiet = true;
            else if (argument == "--verbose")         options.verbose = true;
            else                                      return refuse ("unknown option " + quoted (argument));

            // The flag has already been set here, but the refusal returns no options, so that does
            // not matter.
            if (joinedValue.has_value())
                return refuse (argument + " takes no value");

            continue;
        }

        if (! joinedValue.has_value() && i + 1 >= arguments.size())
            return refuse (argument + " needs a value");

        // A value that follows as a separate argument is consumed whatever it looks like:
        // "--output --quiet" names a folder called "--quiet".
        const auto value = joinedValue.has_value() ? *joinedValue : arguments[++i];
        long long number = 0;

        if (argument == "--target")
        {
            // The value must be a whole number within cliLowestTarget and cliHighestTarget, as
            // checked by parseWholeNumber.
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
        else if (argument == "--format")
        {
            // The match is case-sensitive, so "JSON" is refused.
            if (value != "table" && value != "json")
                return refuse ("--format " + quoted (value) + ": use table or json");
            options.format = value == "json" ? CliOptions::Format::json : CliOptions::Format::table;
        }
        else if (value.isEmpty())
        {
            return refuse (argument + " needs a folder");
        }
        else if (options.command == CliOptions::Command::analyse)
        {
            // --output and --backup are refused under analyse, even with a valid folder.
            return refuse (argument + " is for level: analyse writes nothing");
        }
        else
        {
            (argument == "--output" ? options.outputFolder : options.backupFolder) = workingDirectory.getChildFile (value);
        }
    }

    // The bool follows whichever of --format and --json came last.
    options.json = options.format == CliOptions::Format::json;

    // Paths are checked only after all options are read, so a line with options but no PATH is
    // refused here.
    if (options.paths.isEmpty())
        return refuse ("missing PATH: name the tracks or folders to "
                       + juce::String (options.command == CliOptions::Command::level ? "level" : "analyse"));

    return { options, {} };
}

} // namespace sysctl
