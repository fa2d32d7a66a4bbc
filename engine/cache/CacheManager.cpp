/*
  ==============================================================================

   CacheManager.cpp

  ==============================================================================
*/

#include "engine/cache/CacheManager.h"

#include "engine/cache/DamagedCacheFile.h"
#include "engine/cache/YamlCacheStorage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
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
            loadProblem = juce::String::fromUTF8 (e.what());

            // yaml-cpp's "bad file" says no more than that.
            if (cacheFile.isDirectory())
                loadProblem = "it is a folder";

            juce::Logger::writeToLog ("Error reading cache file: " + juce::String (e.what()));
            data = {};
            carryOverWholeEntries();
        }
    }
    else
    {
        data.targetLoudness = targetLoudness;
    }

    // Files that a run committed before it could save the cache. A note is written right
    // before its file's move: it counts only where the destination is the very file moved
    // there. One that names no such file (an older form) is never trusted: were it taken, a
    // track could pass for levelled while it is its untouched original.
    int taken = 0, leftOut = 0;

    for (const auto& entry : journal.read())
    {
        const bool moved = entry.written.isKnown()
                        && entry.written == FileIdentity::of (juce::File (juce::String::fromUTF8 (entry.filePath.c_str())));

        if (moved)
            update (entry);

        ++(moved ? taken : leftOut);
    }

    if (taken > 0)
        juce::Logger::writeToLog ("Took " + juce::String (taken) + " committed file(s) from the cache journal "
                                  + journal.getFile().getFullPathName() + " of a run that did not save the cache");

    if (leftOut > 0)
        juce::Logger::writeToLog ("Left out " + juce::String (leftOut) + " note(s) of the cache journal "
                                  + journal.getFile().getFullPathName() + " whose file is not the one written then");
}

void CacheManager::carryOverWholeEntries()
{
    // The save at the end of the run would replace the file with this run's entries alone,
    // and what it knew of other folders would be gone for good: what can still be read of it
    // comes along, and the file itself goes aside before that save.
    if (! cacheFile.existsAsFile())
        return;

    data.entries = readWholeCacheEntries (cacheFile);
    data.targetLoudness = targetLoudness;
    carriedOver = (int) data.entries.size();
    damagedCopy = damagedCacheCopyFor (cacheFile, juce::Time::getCurrentTime());
    damagedFileInPlace = true;
    juce::Logger::writeToLog ("Carried over " + juce::String (carriedOver) + " readable entries of the cache file "
                              + cacheFile.getFullPathName() + "; it goes to " + damagedCopy.getFullPathName()
                              + " before the cache is saved");
}

juce::Result CacheManager::moveDamagedFileAside()
{
    if (! damagedFileInPlace || ! cacheFile.existsAsFile())
        return juce::Result::ok();

    // The name is the one the warning gave, unless something has taken it since.
    if (damagedCopy.exists())
        damagedCopy = damagedCacheCopyFor (cacheFile, juce::Time::getCurrentTime());

    if (! moveDamagedCacheAside (cacheFile, damagedCopy))
    {
        const auto problem = "the cache file that could not be read cannot be moved to " + damagedCopy.getFullPathName()
                             + " (" + juce::String (std::strerror (errno)) + ")";
        juce::Logger::writeToLog ("Cache file could not be saved: " + problem);
        return juce::Result::fail (problem);
    }

    damagedFileInPlace = false;
    juce::Logger::writeToLog ("Moved the cache file that could not be read to " + damagedCopy.getFullPathName());
    return juce::Result::ok();
}

const CacheEntry* CacheManager::findEntry (const CacheKey& key) const
{
    std::optional<FileIdentity> onDisk;   // the destination, looked at once an entry asks for it

    for (const auto& entry : data.entries)
    {
        if (! keysMatch (entry, key))
            continue;

        // An entry that knows its written file matches only that file. A destination that is not
        // there is left to validate, which says it is missing.
        if (entry.written.isKnown())
        {
            if (! onDisk.has_value())
                onDisk = FileIdentity::of (juce::File (juce::String::fromUTF8 (key.filePath.c_str())));

            if (onDisk->isKnown() && ! entry.isTheWrittenFile (*onDisk))
                continue;
        }

        return &entry;
    }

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

juce::Result CacheManager::recordCommitted (const CacheEntry& entry)
{
    juce::String problem;
    return journal.append (entry, &problem) ? juce::Result::ok() : juce::Result::fail (problem);
}

juce::Result CacheManager::save()
{
    data.targetLoudness = targetLoudness;

    if (const auto moved = moveDamagedFileAside(); moved.failed())
        return moved;

    try
    {
        // The journal's entries are in `data`: once that is stored, they are no longer needed.
        if (storage->save (data))
        {
            journal.remove();
            return juce::Result::ok();
        }

        const auto problem = storage->getSaveProblem();
        return juce::Result::fail (problem.isNotEmpty() ? problem : juce::String ("it cannot be written"));
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Cache file could not be saved: " + juce::String (e.what()));
        return juce::Result::fail (juce::String::fromUTF8 (e.what()));
    }
}

} // namespace sysctl
