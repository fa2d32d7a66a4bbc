/*
  ==============================================================================

   ICacheStorage.h
   Where the processed-file cache keeps its contents between runs.

  ==============================================================================
*/

#pragma once

#include "engine/cache/CacheEntry.h"

#include <juce_core/juce_core.h>

namespace sysctl
{

/** Reads and writes the whole cache at once. */
class ICacheStorage
{
public:
    virtual ~ICacheStorage() = default;

    /** Reads the stored contents. Throws (an exception derived from std::exception)
        when the store cannot be read or is damaged.
    */
    virtual CacheData load() = 0;

    /** Replaces the stored contents. Problems are logged.
        @returns true when the store now holds `data`.
    */
    virtual bool save (const CacheData& data) = 0;

    /** Why the last save() did not store the contents, as the system tells it. */
    virtual juce::String getSaveProblem() const { return {}; }
};

} // namespace sysctl
