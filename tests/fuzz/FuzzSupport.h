/*
  ==============================================================================

   FuzzSupport.h
   What the fuzz targets share: a scratch folder for the files they hand to the
   code under test, the extension an audio file's first bytes call for, and a
   check that stops the run when an outcome is impossible.

   Each target is one LLVMFuzzerTestOneInput. With -DPW_FUZZ=ON it is linked
   with libFuzzer; in every other build it is linked with ReplayMain.cpp, which
   feeds it the files of its committed corpus folder as a CTest case.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace pwfuzz
{

/** Writes the bytes into a file of this name in the process's scratch folder, replacing
    what was there. The folder is made on first use (under $TMPDIR) and removed at exit;
    the code under test never sees the name of a user's file.
*/
juce::File writeScratchFile (const juce::String& name, const uint8_t* data, size_t size);

/** The whole file, or an empty block when it cannot be read. */
juce::MemoryBlock readWholeFile (const juce::File& file);

/** True when the file holds exactly these bytes. */
bool fileHolds (const juce::File& file, const uint8_t* data, size_t size);

/** The extension ("wav", "aiff", "flac" or "mp3", with its dot) of an audio file that
    starts with these bytes: RIFF, RIFX, RF64 and BW64 are WAV, FORM is AIFF, fLaC is
    FLAC, and everything else goes to the MP3 reader, which has to cope with any bytes.
*/
juce::String audioExtensionFor (const uint8_t* data, size_t size);

/** Prints why an input was refused when PW_FUZZ_VERBOSE is set (for looking at a corpus
    by hand; the fuzzer itself runs silent). */
void noteRefusal (const std::exception& e);

/** Stops the run with the message when `condition` is false: an outcome that no input
    may produce is a finding like a crash (abort() reaches libFuzzer and CTest alike).
*/
void check (bool condition, const char* message);

} // namespace pwfuzz
