/*
  ==============================================================================

   DamagedCacheFile.h
   What is kept of a cache file that cannot be read: the file itself, moved
   aside under a name of its own, and the entries that are whole in its text.

  ==============================================================================
*/

#pragma once

#include "engine/cache/CacheEntry.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace sysctl
{

/**
    The entries of a cache file's processed_files sequence that stand whole in its
    text, for a file that does not load as a whole (cut short, or damaged in places).

    The text is split at the items of the sequence (the lines that begin with "- " at
    the items' indent). An item counts only when the next item or the next key of the
    document follows it, so an item cut off by the end of the file is left out; each
    item is then read on its own, and one that does not read as an entry (a missing
    file_path or last_modified, a value that does not convert, stray text) is left out.
    Entries come in file order. A file without a processed_files block, or one that
    cannot be read at all, gives none.
*/
std::vector<CacheEntry> readWholeCacheEntries (const juce::File& cacheFile);

/** Where a damaged cache file is kept: beside it, as "<name>.damaged-<date>_<time>"
    (local time, "2026-12-13_11-34-05"), with "-2", "-3"... added when that name is taken.
*/
juce::File damagedCacheCopyFor (const juce::File& cacheFile, juce::Time when);

/** Renames the cache file to `copy` (a name from damagedCacheCopyFor). Only a plain file
    is moved, and nothing is replaced.
    @returns true when it was moved; on false it is as it was (errno says why).
*/
bool moveDamagedCacheAside (const juce::File& cacheFile, const juce::File& copy);

} // namespace sysctl
