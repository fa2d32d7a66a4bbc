/*
  ==============================================================================

   FlacTestFixtures.h
   FLAC fixtures for the tests of the FLAC rewriter and the tag carry-over:
   files made with the flac and metaflac programs, and what metaflac reports
   about a file afterwards.

  ==============================================================================
*/

#pragma once

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace pwtest::flac
{

/** True when the flac and metaflac programs are there; tests skip themselves otherwise. */
inline bool haveFlacTools()
{
    return haveTool ("flac") && haveTool ("metaflac");
}

/** Runs metaflac with raw UTF-8 texts (no conversion to or from the locale's charset). */
inline ToolResult metaflac (juce::StringArray arguments, const juce::File& file)
{
    arguments.insert (0, "--no-utf8-convert");
    arguments.insert (0, "metaflac");
    arguments.add (file.getFullPathName());
    return runTool (arguments);
}

/** Encodes a buffer as FLAC with the flac program (default compression) through a WAV of `bits` bits. */
inline juce::File makeFlac (const juce::File& flacFile, const juce::AudioBuffer<float>& buffer,
                            double sampleRate = 44100.0, int bits = 16)
{
    const auto wav = flacFile.getSiblingFile (flacFile.getFileNameWithoutExtension() + "_source.wav");
    writeWav (wav, buffer, sampleRate, bits);
    const auto result = runTool ({ "flac", "-s", "-f", "-o", flacFile.getFullPathName(), wav.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0) << result.output;
    wav.deleteFile();
    return flacFile;
}

/** A one-second stereo 16-bit 44.1 kHz FLAC sine at -6 dBFS. */
inline juce::File makeShortFlac (const juce::File& flacFile)
{
    return makeFlac (flacFile, makeSine (440.0, -6.0, 1.0, 44100.0, 2));
}

/** Adds Vorbis comment fields ("KEY=value") with metaflac. */
inline void setTags (const juce::File& file, const juce::StringArray& fields)
{
    juce::StringArray arguments;
    for (auto& field : fields)
        arguments.add ("--set-tag=" + field);
    const auto result = metaflac (arguments, file);
    ASSERT_EQ (result.exitCode, 0) << result.output;
}

/** Adds a PICTURE block with metaflac; the picture bytes come from `data`. */
inline void importPicture (const juce::File& file, int type, const juce::String& mimeType,
                           const juce::String& description, const juce::MemoryBlock& data)
{
    const auto picture = file.getSiblingFile ("picture_" + juce::String (type) + "_"
                                              + juce::String (juce::Random::getSystemRandom().nextInt()) + ".bin");
    ASSERT_TRUE (picture.replaceWithData (data.getData(), data.getSize()));
    const auto result = metaflac ({ "--import-picture-from=" + juce::String (type) + "|" + mimeType + "|"
                                    + description + "|16x9x24|" + picture.getFullPathName() },
                                  file);
    picture.deleteFile();
    ASSERT_EQ (result.exitCode, 0) << result.output;
}

/** Bytes that stand for a picture: TagLib and metaflac never look inside them. */
inline juce::MemoryBlock pictureBytes (int seed, size_t size = 300)
{
    juce::MemoryBlock block (size);
    juce::Random random (seed);
    for (size_t i = 0; i < size; ++i)
        static_cast<char*> (block.getData())[i] = (char) random.nextInt (256);
    return block;
}

/** The Vorbis comment fields as metaflac exports them, one "KEY=value" per line. */
inline juce::StringArray exportedTags (const juce::File& file)
{
    const auto result = metaflac ({ "--export-tags-to=-" }, file);
    EXPECT_EQ (result.exitCode, 0) << result.output;
    return juce::StringArray::fromLines (result.output.trimEnd());
}

/** One metadata block as `metaflac --list` shows it: its fields by name ("type", "MIME type", ...). */
struct Block
{
    int type = -1;
    std::map<juce::String, juce::String> fields;

    juce::String operator[] (const juce::String& name) const
    {
        auto it = fields.find (name);
        return it == fields.end() ? juce::String() : it->second;
    }
};

/** Every metadata block of the file, in file order. */
inline std::vector<Block> listBlocks (const juce::File& file)
{
    const auto result = metaflac ({ "--list" }, file);
    EXPECT_EQ (result.exitCode, 0) << result.output;

    std::vector<Block> blocks;
    for (auto& line : juce::StringArray::fromLines (result.output))
    {
        if (line.startsWith ("METADATA block #"))
        {
            blocks.emplace_back();
            continue;
        }

        if (blocks.empty() || ! line.startsWith ("  ") || line.startsWith ("    "))
            continue;

        const auto name = line.upToFirstOccurrenceOf (":", false, false).trim();
        const auto value = line.fromFirstOccurrenceOf (": ", false, false);

        if (name == "type" && blocks.back().type < 0)
            blocks.back().type = value.getIntValue();
        else if (! blocks.back().fields.count (name))
            blocks.back().fields[name] = value;
    }
    return blocks;
}

/** The blocks of one type (6 = PICTURE, 4 = VORBIS_COMMENT, 0 = STREAMINFO). */
inline std::vector<Block> blocksOfType (const juce::File& file, int type)
{
    std::vector<Block> result;
    for (auto& block : listBlocks (file))
        if (block.type == type)
            result.push_back (block);
    return result;
}

/** The bytes of the file's first picture, as metaflac exports them. */
inline juce::MemoryBlock exportedPicture (const juce::File& file)
{
    const auto out = file.getSiblingFile ("exported_picture.bin");
    out.deleteFile();
    const auto result = metaflac ({ "--export-picture-to=" + out.getFullPathName() }, file);
    EXPECT_EQ (result.exitCode, 0) << result.output;
    auto bytes = readBytes (out);
    out.deleteFile();
    return bytes;
}

/** `flac -t`: decodes the whole stream and checks its MD5 signature. */
inline ToolResult testStream (const juce::File& file)
{
    return runTool ({ "flac", "-t", "-s", file.getFullPathName() });
}

/** Collects every line written to the JUCE logger while it exists. */
class LogCapture : public juce::Logger
{
public:
    LogCapture()            { previous = juce::Logger::getCurrentLogger(); juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override  { juce::Logger::setCurrentLogger (previous); }

    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock sl (lock);
        lines.add (message);
    }

    juce::StringArray getLines() const
    {
        const juce::ScopedLock sl (lock);
        return lines;
    }

    bool contains (const juce::String& line) const { return getLines().contains (line); }

private:
    juce::Logger* previous = nullptr;
    juce::CriticalSection lock;
    juce::StringArray lines;
};

} // namespace pwtest::flac
