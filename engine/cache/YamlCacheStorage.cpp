/*
  ==============================================================================

   YamlCacheStorage.cpp

  ==============================================================================
*/

#include "engine/cache/YamlCacheStorage.h"

#include "engine/system/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sysctl
{

YAML::Node toYamlNode (const CacheEntry& entry)
{
    YAML::Node levels (YAML::NodeType::Map);
    levels["lufs"] = entry.levels.loudnessLufs;
    levels["peak"] = entry.levels.peakDb;
    levels["limiter_gain_reduction_db"] = entry.limiterGainReductionDb;

    if (entry.hasWrittenLevels())
    {
        levels["written_loudness"] = entry.writtenLoudness;
        levels["written_peak"] = entry.writtenPeak;
    }

    YAML::Node node (YAML::NodeType::Map);
    node["file_path"] = entry.filePath;
    node["last_modified"] = static_cast<long long> (entry.lastModified);
    node["levels"] = levels;

    if (entry.written.isKnown())
    {
        YAML::Node written (YAML::NodeType::Map);
        written["size"] = static_cast<long long> (entry.written.size);
        written["modified_ns"] = static_cast<long long> (entry.written.modifiedNs);
        written["inode"] = static_cast<unsigned long long> (entry.written.inode);
        node["written"] = written;
    }

    return node;
}

CacheEntry cacheEntryFromYaml (const YAML::Node& node)
{
    CacheEntry entry;
    entry.filePath = node["file_path"].as<std::string>();
    entry.lastModified = node["last_modified"].as<int64_t>();

    if (const auto levels = node["levels"])
    {
        if (const auto lufs = levels["lufs"])
            entry.levels.loudnessLufs = lufs.as<float>();

        if (const auto peak = levels["peak"])
            entry.levels.peakDb = peak.as<float>();

        if (const auto reduction = levels["limiter_gain_reduction_db"])
            entry.limiterGainReductionDb = reduction.as<float>();

        // Older cache files have no written levels: their entries still serve the skip test.
        if (const auto loudness = levels["written_loudness"])
            entry.writtenLoudness = loudness.as<float>();

        if (const auto peak = levels["written_peak"])
            entry.writtenPeak = peak.as<float>();
    }

    // All or nothing: a note with part of an identity is known as nothing.
    if (const auto written = node["written"])
    {
        const auto size = written["size"], modified = written["modified_ns"], inode = written["inode"];

        if (size && modified && inode)
        {
            entry.written.size = size.as<int64_t>();
            entry.written.modifiedNs = modified.as<int64_t>();
            entry.written.inode = inode.as<uint64_t>();
        }
    }

    return entry;
}

YAML::Node loadYamlFile (const juce::File& file)
{
    // Only a plain file is read: yaml-cpp opens a folder as an empty stream and loses its read
    // buffer when the parse of that fails.
    if (! file.existsAsFile())
        throw YAML::BadFile (file.getFullPathName().toStdString());

    return YAML::LoadFile (file.getFullPathName().toStdString());
}

bool writeYamlFile (const YAML::Node& root, const juce::File& file, juce::String* problem)
{
    const auto path = file.getFullPathName();

    const auto fail = [&] (const juce::String& text, const juce::String& reason)
    {
        juce::Logger::writeToLog (text + path + (reason.isNotEmpty() ? " (" + reason + ")" : juce::String()));

        if (problem != nullptr)
            *problem = reason.isNotEmpty() ? reason : "it cannot be replaced";

        return false;
    };

    // A folder that is not there, or a cache file we may not write, is as far as the
    // write gets (replacing a read-only file by rename would get round its permissions).
    if (! file.getParentDirectory().isDirectory())
        return fail ("Failed to open file for writing: ", std::strerror (ENOENT));

    if (file.existsAsFile() && ! file.hasWriteAccess())
        return fail ("Failed to open file for writing: ", std::strerror (EACCES));

    // The new text goes into a file of its own beside the cache file first; the old
    // file is replaced only once the new one is complete. A folder that cannot hold it
    // says why here.
    TemporaryFile temporary (file);
    const auto text = YAML::Dump (root);
    auto reason = temporary.getError();

    if (! temporary.wasCreated() || ! writeFileChecked (temporary.getFile(), text.data(), text.size(), &reason))
        return fail ("Failed to write file: ", reason);

    // The temporary file is flushed before it replaces the old one, so a full disk
    // or a crash can never leave a cache file cut short.
    if (! moveFileIntoPlace (temporary.getFile(), file))
        return fail ("Failed to write file: ", file.isDirectory() ? std::strerror (EISDIR) : juce::String());

    temporary.release();
    return true;
}

//==============================================================================
YamlCacheStorage::YamlCacheStorage (const juce::File& cacheFileToUse)
    : cacheFile (cacheFileToUse)
{
}

CacheData YamlCacheStorage::load()
{
    const YAML::Node root = loadYamlFile (cacheFile);
    const YAML::Node files = root["processed_files"];

    if (! files || ! files.IsSequence())
        throw std::runtime_error ("Cache file has invalid format: missing or invalid processed_files section");

    CacheData data;

    for (const auto& element : files)
        data.entries.push_back (cacheEntryFromYaml (element));

    data.targetLoudness = root["target_loudness"].as<float>();

    juce::Logger::writeToLog ("Loaded Cache from: " + cacheFile.getFileName());
    return data;
}

bool YamlCacheStorage::save (const CacheData& data)
{
    YAML::Node root (YAML::NodeType::Map);
    root["processed_files"] = YAML::Node (YAML::NodeType::Sequence);

    for (const auto& entry : data.entries)
        root["processed_files"].push_back (toYamlNode (entry));

    root["target_loudness"] = data.targetLoudness;

    return writeYamlFile (root, cacheFile, &lastProblem);
}

} // namespace sysctl
