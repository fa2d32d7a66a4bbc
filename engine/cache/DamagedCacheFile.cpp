/*
  ==============================================================================

   DamagedCacheFile.cpp

  ==============================================================================
*/

#include "engine/cache/DamagedCacheFile.h"

#include "engine/cache/YamlCacheStorage.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>

namespace sysctl
{

namespace
{
    size_t indentOf (const std::string& line)
    {
        const auto first = line.find_first_not_of (' ');
        return first == std::string::npos ? line.size() : first;
    }

    bool startsItem (const std::string& line, size_t indent)
    {
        return line.compare (indent, 2, "- ") == 0 || line.substr (indent) == "-";
    }

    /** The texts of the whole items of the processed_files block sequence, each as a
        sequence of one item that YAML reads on its own.
    */
    std::vector<std::string> wholeItemTexts (const std::string& text)
    {
        std::vector<std::string> items;
        std::string current;
        bool inSequence = false, inItem = false;
        size_t itemIndent = std::string::npos;
        size_t start = 0;

        while (start < text.size())
        {
            auto end = text.find ('\n', start);
            const bool lastLine = end == std::string::npos;
            end = lastLine ? text.size() : end;
            auto line = text.substr (start, end - start);
            start = end + 1;

            if (! line.empty() && line.back() == '\r')
                line.pop_back();

            if (! inSequence)
            {
                inSequence = line.rfind ("processed_files:", 0) == 0 && line.find_first_not_of (' ', 16) == std::string::npos;
                continue;
            }

            const auto indent = indentOf (line);

            if (indent == line.size()) // a blank line belongs to the item it stands in
            {
                if (inItem)
                    current += line + "\n";
                continue;
            }

            const bool item = startsItem (line, indent) && (itemIndent == std::string::npos || indent == itemIndent);

            // The next key of the document (at the margin) ends the sequence and its last item.
            if (indent == 0 && ! item)
            {
                if (inItem)
                    items.push_back (current);
                return items;
            }

            if (item)
            {
                if (inItem)
                    items.push_back (current);

                itemIndent = indent;
                inItem = true;
                current = line + "\n";
            }
            else if (inItem)
            {
                current += line + "\n";
            }
        }

        // The text ended inside the sequence: its last item may be cut short, so it is left out.
        return items;
    }
}

std::vector<CacheEntry> readWholeCacheEntries (const juce::File& cacheFile)
{
    juce::MemoryBlock bytes;

    if (! cacheFile.existsAsFile() || ! cacheFile.loadFileAsData (bytes))
        return {};

    std::vector<CacheEntry> entries;

    for (const auto& itemText : wholeItemTexts (bytes.toString().toStdString()))
    {
        try
        {
            const auto node = YAML::Load (itemText);

            if (node.IsSequence() && node.size() == 1 && node[0].IsMap())
                entries.push_back (cacheEntryFromYaml (node[0]));
        }
        catch (const std::exception&)
        {
            // Not an entry: left out.
        }
    }

    return entries;
}

juce::File damagedCacheCopyFor (const juce::File& cacheFile, juce::Time when)
{
    const auto base = cacheFile.getFileName() + ".damaged-" + when.formatted ("%Y-%m-%d_%H-%M-%S");
    auto copy = cacheFile.getSiblingFile (base);

    for (int number = 2; copy.exists(); ++number)
        copy = cacheFile.getSiblingFile (base + "-" + juce::String (number));

    return copy;
}

bool moveDamagedCacheAside (const juce::File& cacheFile, const juce::File& copy)
{
    if (! cacheFile.existsAsFile())
    {
        errno = ENOENT;
        return false;
    }

    // A rename within the folder: the file is either moved whole or left where it was. A file
    // that took the copy's name meanwhile is not replaced (where the file system can say so).
    const auto from = cacheFile.getFullPathName(), to = copy.getFullPathName();

    if (::renameat2 (AT_FDCWD, from.toRawUTF8(), AT_FDCWD, to.toRawUTF8(), RENAME_NOREPLACE) == 0)
        return true;

    if ((errno != EINVAL && errno != ENOSYS) || copy.exists())
        return false;

    if (std::rename (from.toRawUTF8(), to.toRawUTF8()) != 0)
        return false;

    return true;
}

} // namespace sysctl
