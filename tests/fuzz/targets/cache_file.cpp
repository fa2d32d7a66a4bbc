/*
  ==============================================================================

   cache_file.cpp
   Fuzz target: the cache file loader. The input is the content of
   ".pegelwerk_cache.yml"; it is loaded as a processing job loads it.

   A file that cannot be used ends in an exception (the cache manager then
   starts with an empty cache). A file that loads must survive a save and a
   second load unchanged: whatever was read is written back in a form that
   reads the same (paths that are not UTF-8 text aside, which the program
   never writes).

  ==============================================================================
*/

#include "engine/cache/YamlCacheStorage.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cmath>
#include <cstring>

namespace
{
    /** The same float, NaN included. */
    bool same (float a, float b)
    {
        return std::memcmp (&a, &b, sizeof (float)) == 0 || (std::isnan (a) && std::isnan (b));
    }

    /** Paths that the program writes are valid UTF-8 without NUL characters (they come
        from juce::String); the YAML writer replaces the bytes of any other text, so only
        those must come back unchanged. */
    bool samePath (const std::string& loaded, const std::string& reloaded)
    {
        const bool writableByUs = loaded.find ('\0') == std::string::npos
                               && juce::CharPointer_UTF8::isValidString (loaded.data(), (int) loaded.size());
        return loaded == reloaded || ! writableByUs;
    }

    bool same (const sysctl::CacheData& a, const sysctl::CacheData& b)
    {
        if (a.entries.size() != b.entries.size() || ! same (a.targetLoudness, b.targetLoudness))
            return false;

        for (size_t i = 0; i < a.entries.size(); ++i)
        {
            const auto& x = a.entries[i];
            const auto& y = b.entries[i];

            if (! samePath (x.filePath, y.filePath) || x.lastModified != y.lastModified
                || ! same (x.levels.loudnessLufs, y.levels.loudnessLufs) || ! same (x.levels.peakDb, y.levels.peakDb)
                || ! same (x.limiterGainReductionDb, y.limiterGainReductionDb))
                return false;
        }

        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = pwfuzz::writeScratchFile (".pegelwerk_cache.yml", data, size);
    sysctl::YamlCacheStorage storage (file);
    sysctl::CacheData loaded;

    try
    {
        loaded = storage.load();
    }
    catch (const std::exception& e)
    {
        pwfuzz::noteRefusal (e);
        return 0;
    }

    storage.save (loaded);

    sysctl::CacheData again;

    try
    {
        again = storage.load();
    }
    catch (const std::exception&)
    {
        pwfuzz::check (false, "a saved cache file cannot be loaded again");
    }

    pwfuzz::check (same (loaded, again), "a saved cache file loads differently");
    return 0;
}
