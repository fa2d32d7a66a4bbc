/*
  ==============================================================================

   CacheJournal.h
   The files a run has committed but whose cache entries are not saved yet.

   The cache file is written once, after the last commit of a run. Until then
   every committed file has its entry appended to a journal beside the cache
   file (the cache file's name followed by ".journal"), one line per entry,
   flushed to the disk before the run goes on. A run that dies before the
   cache is saved leaves the journal behind; the next run takes its entries
   into the cache it loads, and the journal goes once a cache that holds them
   has been saved.

   Each line is one entry in the cache file's own keys, as a YAML flow map, with
   the size, the modification time (in nanoseconds) and the inode number of the
   file that was renamed onto file_path:

       {file_path: /music/Album/01.wav, last_modified: 1700000000000, levels: {lufs: -14, ...},
        written: {size: 5292044, modified_ns: 1700000000123456789, inode: 393218}}

   The line is written right before that rename; it stands for the file only
   while file_path is still the file renamed there (CacheManager).

  ==============================================================================
*/

#pragma once

#include "engine/cache/CacheEntry.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace sysctl
{

//==============================================================================
class CacheJournal
{
public:
    /** The journal of this cache file. Touches nothing on disk. */
    explicit CacheJournal (const juce::File& cacheFile);

    const juce::File& getFile() const noexcept  { return file; }

    /** The entries in the order they were appended. A line that cannot be read (the last one
        of a run killed while writing it) is left out and logged. No journal: no entries.
    */
    std::vector<CacheEntry> read() const;

    /** Appends the entry and flushes it to the disk. Logs and returns false when it cannot;
        `problem`, when given, then receives "Could not write the cache journal <path>: " and
        the system's reason.
    */
    bool append (const CacheEntry& entry, juce::String* problem = nullptr);

    /** Deletes the journal; logs when it is there and cannot be deleted. */
    void remove();

private:
    juce::File file;
};

} // namespace sysctl
