/*
  ==============================================================================

   LameDecoder.h
   Decodes an MP3 file through the external LAME program, for MP3s that
   libmpg123 refuses and for the MP3 limiter path.

  ==============================================================================
*/

#pragma once

#include "engine/AppConstants.h"
#include "engine/decoding/AudioBlockSource.h"
#include "engine/decoding/AudioData.h"
#include "engine/decoding/LameProgram.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace sysctl
{

/**
    Runs "lame --decode" on a copy of the MP3 that starts at its first audio
    frame (so that a leading tag or stray bytes never reach the program, nor a
    VBRI header frame, which the program would play as silence) and
    reads the WAV it writes back through the format manager, a block at a time
    (open(); AudioReader::readAll collects a whole track from it).

    Both temporary files (TemporaryFile: the copy for the program ends in ".mpg",
    which the program reads as MPEG audio whatever layer it holds, the WAV it
    writes has no extension) live in the temporary folder given to the
    constructor, by default the processing folder, from which every processing run
    removes those of ended processes. The copy is deleted once the program has ended, the WAV when the
    source that reads it goes, and both on every failure. open() blocks until the
    program has ended, at most the time-out given to the constructor; the program
    ends with this process (LameProgram::run). It never holds the MP3 file in
    memory, and its source holds no more of the decoded track than the block asked for.
*/
class LameDecoder
{
public:
    /** @param formatManager  used to open the decoded WAV; not owned, must outlive the decoder
        @param program        the LAME program to run
        @param timeoutMs      how long a decode may take before the program is killed
        @param temporaryFolder where the program's input and output are made (created when missing)
    */
    explicit LameDecoder (juce::AudioFormatManager* formatManager,
                          const juce::File& program = LameProgram::defaultLocation(),
                          int timeoutMs = LameProgram::timeoutMs,
                          const juce::File& temporaryFolder = AppConstants::processingDirectoryPath);

    /** Runs the program on the file and opens what it decoded for reading a block at a time:
        every frame of the decoded WAV, with the WAV's rate,
        bit depth and metadata; the length hint is the exact frame count. The WAV stays on disk
        until the source is destroyed.

        Throws std::runtime_error "Error reading audio data from file: <path>" (with
        "(LAME decoder not found)" before the colon when the program is missing) when the
        program fails or leaves no WAV with at least one frame, or more frames than one buffer
        can hold (2^31 - 1); the source's read() throws the same error when the WAV cannot be
        read. The MP3 file is only read.
    */
    std::unique_ptr<AudioBlockSource> open (const juce::File& mp3File);

    /** Where the decoder's copy of an MP3 begins (open() searches from the end of its leading
        ID3v2 tag): Mp3StreamParser::findFirstFrame from `searchFrom` on; `searchFrom` itself
        when there is no frame. `searchFrom` is clamped to the stream's length.
    */
    static juce::int64 findAudioStart (juce::InputStream& in, juce::int64 searchFrom);

private:
    juce::AudioFormatManager* formatManager;
    juce::File lameExecutable;
    int timeoutMs;
    juce::File temporaryFolder;

    JUCE_DECLARE_NON_COPYABLE (LameDecoder)
};

} // namespace sysctl
