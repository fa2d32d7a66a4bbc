// Fixtures shared by the reader and analyser tests: hand-made WAV headers and files made by
// the fixture tools.

#pragma once

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace analysisfixtures
{

/** A canonical WAV header (format tag 1 = PCM, 3 = float) whose data chunk claims dataSize bytes. */
inline juce::MemoryBlock wavHeader (int channels, juce::uint32 sampleRate, int bits, juce::uint32 dataSize,
                                    int formatTag = 1)
{
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    out.writeInt ((int) juce::jmin ((juce::uint64) 36 + dataSize, (juce::uint64) 0xffffffffu));
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort ((short) formatTag);
    out.writeShort ((short) channels);
    out.writeInt ((int) sampleRate);
    out.writeInt ((int) (sampleRate * (juce::uint32) (channels * bits / 8)));
    out.writeShort ((short) (channels * bits / 8));
    out.writeShort ((short) bits);
    out.write ("data", 4);
    out.writeInt ((int) dataSize);
    return out.getMemoryBlock();
}

/** A header followed by `payload`, written to file. */
inline void writeFile (const juce::File& file, const juce::MemoryBlock& header, const juce::MemoryBlock& payload)
{
    juce::MemoryBlock all (header);
    all.append (payload.getData(), payload.getSize());
    ASSERT_TRUE (file.replaceWithData (all.getData(), all.getSize())) << file.getFullPathName();
}

/** Extends the file to `size` bytes without writing them (a sparse file: the hole reads as
    zeros and takes no disk space).
*/
inline void extendSparse (const juce::File& file, juce::int64 size)
{
    std::error_code error;
    std::filesystem::resize_file (file.getFullPathName().toStdString(), (std::uintmax_t) size, error);
    ASSERT_FALSE (error) << error.message();
}

/** Runs a fixture tool and fails the test when it does not succeed. */
inline void run (const juce::StringArray& arguments)
{
    const auto result = pwtest::runTool (arguments);
    ASSERT_EQ (result.exitCode, 0) << arguments.joinIntoString (" ") << "\n" << result.output;
}

/** Stereo test signal: 997 Hz at -6 dBFS on the left, 440 Hz at -12 dBFS on the right. */
inline juce::AudioBuffer<float> twoToneStereo (double seconds, double rate)
{
    auto buffer = pwtest::makeSine (997.0, -6.0, seconds, rate, 2);
    const auto right = pwtest::makeSine (440.0, -12.0, seconds, rate, 1);
    buffer.copyFrom (1, 0, right, 0, 0, right.getNumSamples());
    return buffer;
}

} // namespace analysisfixtures
