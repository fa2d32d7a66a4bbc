/*
  ==============================================================================

   CacheEntry.h
   The records of the processed-file cache: which destination file was written
   from which version of its source track, and at what levels.

  ==============================================================================
*/

#pragma once

#include "engine/analysis/AnalysisResult.h"
#include "engine/system/FileIdentity.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sysctl
{

//==============================================================================
/** Identifies one written file: the destination's full path (UTF-8) and the
    modification time of the source track it was made from, in milliseconds
    since 1970-01-01 UTC.
*/
struct CacheKey
{
    std::string filePath;
    int64_t lastModified = 0;
};

/** True when both keys name the same path (byte for byte, so case matters) and
    their times lie less than 1000 ms apart.
*/
bool keysMatch (CacheKey a, CacheKey b);

//==============================================================================
/** One remembered destination file. `levels` holds the loudness it was written
    at (the target of the run that wrote it), which is what the skip test compares,
    and its peak after the gain. `writtenLoudness` and `writtenPeak` hold what the
    written file measures (the analyser's measure), which a limited track may miss
    the target by.

    A new entry has no levels: all are NaN, so an entry whose levels were never
    filled in (a cache file without them) can never match a target; an entry from
    an older cache file has no written levels.
*/
struct CacheEntry : CacheKey
{
    AnalysisResult levels { std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::quiet_NaN(), 0 };
    float limiterGainReductionDb = 0.0f;
    float writtenLoudness = std::numeric_limits<float>::quiet_NaN();   ///< LUFS, loudest 3 s window
    float writtenPeak = std::numeric_limits<float>::quiet_NaN();       ///< dBFS, sample peak

    /** True when the entry knows what its written file measures. */
    bool hasWrittenLevels() const noexcept    { return std::isfinite (writtenLoudness) && std::isfinite (writtenPeak); }

    /** The file that was renamed onto the destination (or, where levelling left its bytes as
        they were, the destination as it was then). An entry that knows it stands for the
        destination only while the destination has that file's size and modification time to
        the nanosecond (isTheWrittenFile); an untouched original copied back within a second has
        neither. Unknown in the entries of older cache files, which keep the key's rule alone.
        A note in the cache's journal stands for the destination only while it is that very file.
    */
    FileIdentity written;

    /** True when the entry knows no written file, or `onDisk` has its size and modification time. */
    bool isTheWrittenFile (const FileIdentity& onDisk) const noexcept
    {
        return ! written.isKnown() || (written.size == onDisk.size && written.modifiedNs == onDisk.modifiedNs);
    }
};

//==============================================================================
/** The cache's contents as loaded and saved. */
struct CacheData
{
    std::vector<CacheEntry> entries;   // in file order; new entries go at the end
    float targetLoudness = 0.0f;       // the target of the last run that saved the file
};

} // namespace sysctl
