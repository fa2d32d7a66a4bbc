/*
  ==============================================================================

   YamlCacheStorage.h
   The processed-file cache as a YAML file:

       processed_files:
         - file_path: /music/Album/01.wav
           last_modified: 1700000000000
           levels:
             lufs: -14
             peak: -1.20000005
             limiter_gain_reduction_db: 0
       target_loudness: -14

   An empty cache is written as "processed_files: []". The file's name starts
   with a dot, which is all it takes to keep it hidden here.

  ==============================================================================
*/

#pragma once

#include "engine/cache/ICacheStorage.h"

#include <juce_core/juce_core.h>
#include <yaml-cpp/yaml.h>

namespace sysctl
{

//==============================================================================
class YamlCacheStorage : public ICacheStorage
{
public:
    explicit YamlCacheStorage (const juce::File& cacheFileToUse);
    ~YamlCacheStorage() override = default;

    /** Throws the yaml-cpp exception when the file cannot be opened or parsed, or an
        entry lacks file_path or last_modified, or target_loudness is missing or a value
        does not convert; a std::runtime_error ("Cache file has invalid format: missing or
        invalid processed_files section") for a file without a processed_files sequence,
        an empty one included.
    */
    CacheData load() override;

    /** Writes the file anew, through a temporary file in the same folder that then
        replaces the old one: a failed or interrupted save leaves the old file whole.
        @returns true when the file now holds `data`.
    */
    bool save (const CacheData& data) override;

    juce::String getSaveProblem() const override { return lastProblem; }

private:
    juce::File cacheFile;
    juce::String lastProblem;
};

//==============================================================================
/** One entry as the cache file holds it: a map of file_path, last_modified and levels, and for
    a note of the journal, `written` (size and modified_ns of the file renamed onto file_path).
*/
YAML::Node toYamlNode (const CacheEntry& entry);

/** The entry of such a map. Throws the yaml-cpp exception when file_path or last_modified
    is missing or a value does not convert; levels that are missing keep their defaults.
*/
CacheEntry cacheEntryFromYaml (const YAML::Node& node);

/** Parses a YAML file; throws YAML::BadFile when it cannot be opened. */
YAML::Node loadYamlFile (const juce::File& file);

/** Writes the node's YAML text to the file, replacing it only once the new text is
    completely on the disk. Logs "Failed to open file for writing: " or "Failed to write
    file: " with the path (and the system's reason) when that does not work; `problem`, when
    given, then receives the reason.
    @returns true when the file now holds the new text.
*/
bool writeYamlFile (const YAML::Node& root, const juce::File& file, juce::String* problem = nullptr);

} // namespace sysctl
