/*
  ==============================================================================

   CacheManager.h
   The processed-file cache of one processing job: which destination files
   already stand at the job's target, so that a repeated run can skip them.

  ==============================================================================
*/

#pragma once

#include "engine/cache/CacheJournal.h"
#include "engine/cache/ICacheStorage.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace sysctl
{

/** The kinds of cache storage. */
enum class CacheStorageType
{
    Yaml = 0
};

/** Makes the storage of the given kind for the cache file. */
std::unique_ptr<ICacheStorage> createCacheStorage (CacheStorageType type, const juce::File& cacheFile);

//==============================================================================
/**
    Holds the cache in memory for one job: read once when it is made, written
    once by save(). Used on the job thread only.

    What the run commits before that save is recorded at once in the cache's
    journal (recordCommitted), so that a run that dies before saving leaves no
    committed file unknown: the next one takes the journal's entries in when it
    loads, and its save, once it succeeded, deletes the journal.
*/
class CacheManager
{
public:
    /** Reads the cache file when it exists. A file that cannot be read is logged
        ("Error reading cache file: ...") and kept in getLoadProblem(); the job starts
        with the entries that stand whole in its text (getCarriedOverCount(); often
        none), and save() moves a plain file that could not be read aside before it
        writes (getDamagedCopy()), so that it is never replaced. The notes of a journal left by an earlier run are
        then taken in, each as update() takes an entry, but only a note whose file is
        still the one renamed there (its size and modification time to the nanosecond):
        a note written right before a move that never came, or one of an older form that
        names no such file, is left out.
    */
    CacheManager (const juce::File& cacheFile, float targetLoudness, CacheStorageType storageType);

    /** Looks for the first entry whose key matches (and, of an entry that knows its written
        file, whose destination is still that file: CacheEntry::isTheWrittenFile). True when it was found, its
        destination still exists, and it was written at the job's target (within
        0.9 dB when the path contains ".mp3", else 0.1 dB); `entry` then receives a
        copy. Logs its verdict whenever an entry was found.
    */
    bool validate (const CacheKey& key, CacheEntry& entry) const;

    /** The verdict of validate() alone. */
    bool isCached (const CacheKey& key) const;

    /** The levels of the first entry whose key matches; throws std::runtime_error
        when there is none.
    */
    AnalysisResult getMetrics (const CacheKey& key) const;

    /** Replaces every entry for the same path by this one, placed last. */
    void update (const CacheEntry& entry);

    /** Records a file's entry in the journal, flushed to the disk, without changing the
        contents in memory: called right before the file is renamed onto its destination,
        with its `written` identity. Problems are logged.
        @returns a failure naming the journal and the system's reason when the entry could
                 not be recorded: the file must then not be moved.
    */
    juce::Result recordCommitted (const CacheEntry& entry);

    /** Writes the contents, stamped with the job's target, and deletes the journal once
        they are stored. A cache file that could not be read is first renamed to
        getDamagedCopy(); when it cannot be, nothing is written. Problems are logged.
        @returns a failure with the reason when the contents could not be stored.
    */
    juce::Result save();

    /** Why the cache file, which exists, could not be read; empty when it was read (or was not there). */
    const juce::String& getLoadProblem() const noexcept { return loadProblem; }

    /** Where the plain cache file that could not be read goes at the first save (and is,
        once that has come); File() when the file was read, or is no plain file.
    */
    const juce::File& getDamagedCopy() const noexcept   { return damagedCopy; }

    /** How many entries of the cache file that could not be read were carried over. */
    int getCarriedOverCount() const noexcept             { return carriedOver; }

    const CacheData& getData() const noexcept { return data; }

private:
    const CacheEntry* findEntry (const CacheKey& key) const;
    bool loudnessMatches (const CacheEntry& entry) const;
    void carryOverWholeEntries();
    juce::Result moveDamagedFileAside();

    std::unique_ptr<ICacheStorage> storage;
    CacheData data;
    juce::File cacheFile;
    float targetLoudness;
    CacheJournal journal;
    juce::String loadProblem;
    juce::File damagedCopy;
    bool damagedFileInPlace = false;
    int carriedOver = 0;

    JUCE_DECLARE_NON_COPYABLE (CacheManager)
};

} // namespace sysctl
