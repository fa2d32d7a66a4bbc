/*
  ==============================================================================

   LameProgram.h
   Where the external LAME command-line program is found, the command lines
   the MP3 decoder and encoder give it, and a bounded, silent run of it.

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
    /** How long one run of the program (a decode or an encode) may take before it is killed. */
    static constexpr int timeoutMs = 600000;

    /** "lame" beside the executable when that file exists, otherwise /usr/bin/lame
        (which may not exist either: callers check existsAsFile()). */
    static juce::File defaultLocation();

    /** The decode command line: program, "--quiet", "--decode", input MP3, output WAV. */
    static juce::StringArray decodeArguments (const juce::File& program, const juce::File& mp3In,
                                              const juce::File& wavOut);

    /** The encode command line: program, "--quiet", "--cbr", "-b", the bitrate in kbit/s,
        input WAV (16-bit), output MP3. */
    static juce::StringArray encodeArguments (const juce::File& program, int bitrateKbps, const juce::File& wavIn,
                                              const juce::File& mp3Out);

    /** How a run ended. */
    struct RunResult
    {
        bool started = false;
        bool finished = false;   // ended by itself within the time allowed
        bool exitedNormally = false;
        int exitCode = -1;

        bool succeeded() const noexcept { return started && finished && exitedNormally && exitCode == 0; }
    };

    /** Runs a program (arguments[0]) as a child that ends with this process, with its standard
        input, output and error on /dev/null, so that a chatty program can never block on a full
        pipe, and with no signal blocked and SIGPIPE at its default (startDependentChild).
        Waits at most timeoutMs; a program still running then is killed together with its
        children, and reaped. When the job is abandoned (JobAbandon) while it runs, it is
        killed and reaped the same way, and JobAbandoned is thrown.
    */
    static RunResult run (const juce::StringArray& arguments, int timeoutMs);

    LameProgram() = delete;
};

} // namespace sysctl
