/*
  ==============================================================================

   YamlCacheStorage.cpp

  ==============================================================================
*/

#include "engine/cache/YamlCacheStorage.h"

#include "engine/staging/FileReplace.h"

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

bool writeYamlFile (const YAML::Node& root, const juce::File& file)
{
    const auto path = file.getFullPathName();

    // A folder that is not there, or a cache file we may not write, is as far as the
    // write gets (replacing a read-only file by rename would get round its permissions).
    if (! file.getParentDirectory().isDirectory() || (file.existsAsFile() && ! file.hasWriteAccess()))
    {
        juce::Logger::writeToLog ("Failed to open file for writing: " + path);
        return false;
    }

    // The new text goes into a file of its own beside the cache file first; the old
    // file is replaced only once the new one is complete.
    const auto temporary = temporaryFileBeside (file);
    const auto text = YAML::Dump (root);
    juce::String reason;

    if (! writeFileChecked (temporary, text.data(), text.size(), &reason))
    {
        juce::Logger::writeToLog ("Failed to write file: " + path + " (" + reason + ")");
        return false;
    }

    // The temporary file is flushed before it replaces the old one, so a full disk
    // or a crash can never leave a cache file cut short.
    if (! moveFileIntoPlace (temporary, file))
    {
        temporary.deleteFile();
        juce::Logger::writeToLog ("Failed to write file: " + path);
        return false;
    }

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
    {
        juce::Logger::writeToLog ("Cache file has invalid format: missing or invalid processed_files section");
        return {};
    }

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

    return writeYamlFile (root, cacheFile);
}

} // namespace sysctl
