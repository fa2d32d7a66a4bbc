/*
  ==============================================================================

   CacheManager.cpp

  ==============================================================================
*/

#include "engine/cache/CacheManager.h"

#include "engine/cache/YamlCacheStorage.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sysctl
{

bool keysMatch (CacheKey a, CacheKey b)
{
    if (a.filePath != b.filePath)
        return false;

    // Unsigned difference: two times at opposite ends of the range cannot overflow.
    const auto difference = a.lastModified > b.lastModified
                                ? (uint64_t) a.lastModified - (uint64_t) b.lastModified
                                : (uint64_t) b.lastModified - (uint64_t) a.lastModified;
    return difference < 1000;
}

std::unique_ptr<ICacheStorage> createCacheStorage (CacheStorageType type, const juce::File& cacheFile)
{
    if (type != CacheStorageType::Yaml)
        juce::Logger::writeToLog ("Unknown cache storage type, defaulting to YAML");

    return std::make_unique<YamlCacheStorage> (cacheFile);
}

//==============================================================================
CacheManager::CacheManager (const juce::File& cacheFileToUse, float target, CacheStorageType storageType)
    : storage (createCacheStorage (storageType, cacheFileToUse)),
      cacheFile (cacheFileToUse),
      targetLoudness (target),
      journal (cacheFileToUse)
{
    if (cacheFile.exists())
    {
        try
        {
            data = storage->load();
        }
        catch (const std::exception& e)
        {
            juce::Logger::writeToLog ("Error reading cache file: " + juce::String (e.what()));
            data = {};
        }
    }
    else
    {
        data.targetLoudness = targetLoudness;
    }

    // Files that a run committed before it could save the cache.
    const auto committed = journal.read();

    for (const auto& entry : committed)
        update (entry);

    if (! committed.empty())
        juce::Logger::writeToLog ("Took " + juce::String ((int) committed.size()) + " committed file(s) from the cache journal "
                                  + journal.getFile().getFullPathName() + " of a run that did not save the cache");
}

const CacheEntry* CacheManager::findEntry (const CacheKey& key) const
{
    for (const auto& entry : data.entries)
        if (keysMatch (entry, key))
            return &entry;

    return nullptr;
}

bool CacheManager::loudnessMatches (const CacheEntry& entry) const
{
    const auto tolerance = entry.filePath.find (".mp3") != std::string::npos ? 0.9f : 0.1f;
    return std::abs (entry.levels.loudnessLufs - targetLoudness) < tolerance;
}

bool CacheManager::validate (const CacheKey& key, CacheEntry& result) const
{
    const auto* entry = findEntry (key);

    if (entry == nullptr)
        return false;

    const auto path = juce::String::fromUTF8 (key.filePath.c_str());

    if (! juce::File (path).existsAsFile())
    {
        juce::Logger::writeToLog ("Found file " + path + " in cache, but file is missing on disk. Cache entry invalid.");
        return false;
    }

    if (loudnessMatches (*entry))
    {
        juce::Logger::writeToLog ("Found file " + path + " in cache and on disk, skipping processing");
        result = *entry;
        return true;
    }

    juce::Logger::writeToLog ("Found file " + path + " in cache, but loudness of "
                              + juce::String (std::to_string (entry->levels.loudnessLufs))
                              + "dB doesn't match target of " + juce::String (std::to_string (targetLoudness))
                              + "dB. Cache entry invalid.");
    return false;
}

bool CacheManager::isCached (const CacheKey& key) const
{
    CacheEntry ignored;
    return validate (key, ignored);
}

AnalysisResult CacheManager::getMetrics (const CacheKey& key) const
{
    if (const auto* entry = findEntry (key))
        return entry->levels;

    throw std::runtime_error ("Attempted to get cached metrics for file not in cache: " + key.filePath);
}

void CacheManager::update (const CacheEntry& entry)
{
    auto& entries = data.entries;
    entries.erase (std::remove_if (entries.begin(), entries.end(),
                                   [&entry] (const CacheEntry& e) { return e.filePath == entry.filePath; }),
                   entries.end());
    entries.push_back (entry);
}

void CacheManager::recordCommitted (const CacheEntry& entry)
{
    journal.append (entry);
}

void CacheManager::recordNotCommitted (const std::string& filePath)
{
    for (const auto& entry : data.entries)
        if (entry.filePath == filePath)
            journal.append (entry);
}

void CacheManager::save()
{
    data.targetLoudness = targetLoudness;

    try
    {
        // The journal's entries are in `data`: once that is stored, they are no longer needed.
        if (storage->save (data))
            journal.remove();
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Cache file could not be saved: " + juce::String (e.what()));
    }
}

} // namespace sysctl
