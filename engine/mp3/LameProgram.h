/*
  ==============================================================================

   LameProgram.h
   Where the external LAME command-line program is found, the command line
   the MP3 decoder gives it, and a bounded, silent run of it.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl
{

/**
    The external MP3 encoder/decoder program, shared by LameDecoder and LameEncoder.

    The program is looked for as "lame" in the folder of the running executable,
    then as /usr/bin/lame; it is never searched for on the PATH.
*/
class LameProgram
{
public:
    /** How long a decode may run before the program is killed. */
    static constexpr int decodeTimeoutMs = 600000;

    /** "lame" beside the executable when that file exists, otherwise /usr/bin/lame
        (which may not exist either: callers check existsAsFile()). */
    static juce::File defaultLocation();

    /** The decode command line: program, "--quiet", "--decode", input MP3, output WAV. */
    static juce::StringArray decodeArguments (const juce::File& program, const juce::File& mp3In,
                                              const juce::File& wavOut);

    /** How a run ended. */
    struct RunResult
    {
        bool started = false;
        bool finished = false;   // ended by itself within the time allowed
        bool exitedNormally = false;
        int exitCode = -1;

        bool succeeded() const noexcept { return started && finished && exitedNormally && exitCode == 0; }
    };

    /** Runs a program (arguments[0]) with its standard input, output and error on /dev/null,
        so that a chatty program can never block on a full pipe. Waits at most timeoutMs;
        a program still running then is killed together with its children, and reaped.
    */
    static RunResult run (const juce::StringArray& arguments, int timeoutMs);

    LameProgram() = delete;
};

} // namespace sysctl
