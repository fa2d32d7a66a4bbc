/*
  ==============================================================================

   CacheJournal.cpp

  ==============================================================================
*/

#include "engine/cache/CacheJournal.h"

#include "engine/cache/YamlCacheStorage.h"
#include "engine/system/FileReplace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace sysctl
{

namespace
{
    /** True when the file's last byte is not a line end: a line cut short by a kill. */
    bool endsInsideALine (int fd)
    {
        struct stat info {};
        char last = '\n';
        return ::fstat (fd, &info) == 0 && info.st_size > 0 && ::pread (fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
    }

    std::string lineFor (const CacheEntry& entry)
    {
        // In flow style a text that needs it is double-quoted with its line ends escaped, so
        // every entry is one line whatever its path.
        YAML::Emitter out;
        out.SetMapFormat (YAML::Flow);
        out << toYamlNode (entry);
        return std::string (out.c_str()) + "\n";
    }
}

//==============================================================================
CacheJournal::CacheJournal (const juce::File& cacheFile)
    : file (cacheFile.getSiblingFile (cacheFile.getFileName() + ".journal"))
{
}

std::vector<CacheEntry> CacheJournal::read() const
{
    std::vector<CacheEntry> entries;

    if (! file.existsAsFile())
        return entries;

    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());

    for (const auto& line : lines)
    {
        if (line.trim().isEmpty())
            continue;

        try
        {
            entries.push_back (cacheEntryFromYaml (YAML::Load (line.toStdString())));
        }
        catch (const std::exception& e)
        {
            juce::Logger::writeToLog ("Cache journal line could not be read, left out: " + juce::String (e.what()));
        }
    }

    return entries;
}

bool CacheJournal::append (const CacheEntry& entry, juce::String* problem)
{
    const auto path = file.getFullPathName();

    const auto fail = [&] (const juce::String& reason)
    {
        const auto text = "Could not write the cache journal " + path + ": " + reason;
        juce::Logger::writeToLog (text);

        if (problem != nullptr)
            *problem = text;

        return false;
    };

    const bool isNew = ! file.existsAsFile();
    const auto fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);

    if (fd < 0)
        return fail (std::strerror (errno));

    // A line that an earlier run was killed in the middle of gets its end first, so that it
    // spoils only itself.
    auto text = lineFor (entry);
    if (endsInsideALine (fd))
        text.insert (text.begin(), '\n');

    const bool written = writeAll (fd, text.data(), text.size()) && ::fsync (fd) == 0;
    const auto reason = juce::String (std::strerror (errno));
    ::close (fd);

    if (! written)
        return fail (reason);

    if (isNew)
        flushToDisk (file.getParentDirectory());

    return true;
}

void CacheJournal::remove()
{
    if (file.existsAsFile() && ! file.deleteFile())
        juce::Logger::writeToLog ("Could not delete the cache journal " + file.getFullPathName());
}

} // namespace sysctl
