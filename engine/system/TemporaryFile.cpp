/*
  ==============================================================================

   TemporaryFile.cpp

  ==============================================================================
*/

#include "engine/system/TemporaryFile.h"

#include "engine/AppConstants.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace sysctl
{

namespace
{
    const juce::String marker (".pw-tmp-");
    constexpr int randomLength = 6;   // mkostemps' "XXXXXX"
    constexpr int maxNameBytes = NAME_MAX;

    bool isAsciiDigit (juce::juce_wchar c)       { return c >= '0' && c <= '9'; }
    bool isAsciiAlphanumeric (juce::juce_wchar c) { return isAsciiDigit (c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    bool isLowerHex (juce::juce_wchar c)          { return isAsciiDigit (c) || (c >= 'a' && c <= 'f'); }

    /** A suffix this class may put at the end: "." and up to eight lower-case letters or digits,
        and not a supported audio extension. */
    bool isAcceptableSuffix (const juce::String& suffix)
    {
        if (suffix.isEmpty())
            return true;

        if (suffix.length() < 2 || suffix.length() > 9 || suffix[0] != '.'
            || AppConstants::supportedExtensions.contains (suffix.toLowerCase()))
            return false;

        for (int i = 1; i < suffix.length(); ++i)
            if (! (isAsciiDigit (suffix[i]) || (suffix[i] >= 'a' && suffix[i] <= 'z')))
                return false;

        return true;
    }

    /** True when `text` is a UUID in its dashed form, lower-case (juce::Uuid::toDashedString). */
    bool isDashedUuid (const juce::String& text)
    {
        if (text.length() != 36)
            return false;

        for (int i = 0; i < 36; ++i)
        {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;

            if (dash ? text[i] != '-' : ! isLowerHex (text[i]))
                return false;
        }

        return true;
    }

    /** The process id in a temporary file's name of today's form, or 0 when the name is not one.
        `suffix` and `base` receive the name's suffix and the name of the file it belongs to. */
    pid_t creatorOf (const juce::String& name, juce::String* suffix = nullptr, juce::String* base = nullptr)
    {
        const auto at = name.lastIndexOf (marker);

        if (! name.startsWithChar ('.') || at <= 0)
            return 0;

        const auto rest = name.substring (at + marker.length());
        int i = 0;
        juce::int64 pid = 0;

        for (; i < rest.length() && isAsciiDigit (rest[i]) && i < 10; ++i)
            pid = pid * 10 + (rest[i] - '0');

        if (i == 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || i >= rest.length() || rest[i] != '-')
            return 0;

        const auto random = rest.substring (i + 1, i + 1 + randomLength);

        if (random.length() != randomLength)
            return 0;

        for (int k = 0; k < randomLength; ++k)
            if (! isAsciiAlphanumeric (random[k]))
                return 0;

        const auto ending = rest.substring (i + 1 + randomLength);

        if (! isAcceptableSuffix (ending))
            return 0;

        if (suffix != nullptr)
            *suffix = ending;

        if (base != nullptr)
            *base = name.substring (1, at);

        return (pid_t) pid;
    }

    /** True for a temporary file's name of today's form with no suffix or `suffix`, named after
        `belongsTo` when that is given; its maker goes to `pid`. */
    bool isTemporaryName (const juce::String& name, const juce::String& belongsTo, const juce::String& suffix, pid_t& pid)
    {
        juce::String ending, base;
        pid = creatorOf (name, &ending, &base);

        return pid > 0 && (ending.isEmpty() || ending == suffix) && (belongsTo.isEmpty() || base == belongsTo);
    }

    bool isWriteProbeName (const juce::String& name)
    {
        const juce::String ending (".pegelwerk-write-test");
        return name.length() == 1 + 36 + ending.length() && name.startsWithChar ('.') && name.endsWith (ending)
            && isDashedUuid (name.substring (1, 37));
    }

    bool isRunning (pid_t pid)
    {
        return pid == ::getpid() || ::kill (pid, 0) == 0 || errno == EPERM;
    }

    /** `text` cut (at a character boundary) to at most `maxBytes` bytes of UTF-8. */
    juce::String shortenedTo (const juce::String& text, int maxBytes)
    {
        auto result = text;

        while (result.isNotEmpty() && (int) result.getNumBytesAsUTF8() > maxBytes)
            result = result.dropLastCharacters (1);

        return result;
    }
}

//==============================================================================
TemporaryFile::TemporaryFile (const juce::File& folder, const juce::String& belongsTo, const juce::String& suffix)
{
    if (! folder.isDirectory())
        folder.createDirectory();

    create (folder, belongsTo, suffix);
}

TemporaryFile::TemporaryFile (const juce::File& beside)
{
    create (beside.getParentDirectory(), beside.getFileName(), {});
}

void TemporaryFile::create (const juce::File& folder, const juce::String& belongsTo, const juce::String& suffix)
{
    jassert (isAcceptableSuffix (suffix));

    // A temporary file of a temporary file is named after the file they both belong to.
    auto base = belongsTo;

    if (creatorOf (base) > 0)
        base = base.substring (1, base.lastIndexOf (marker));

    const auto ending = marker + juce::String ((int) ::getpid()) + "-" + juce::String::repeatedString ("X", randomLength)
                      + suffix;
    const auto room = maxNameBytes - 1 - (int) ending.getNumBytesAsUTF8();
    const auto name = "." + shortenedTo (base, room) + ending;

    std::string path = folder.getChildFile (name).getFullPathName().toStdString();
    const int fd = ::mkostemps (path.data(), (int) suffix.getNumBytesAsUTF8(), O_CLOEXEC);

    if (fd < 0)
    {
        error = std::strerror (errno);
        return;
    }

    ::close (fd);
    file = juce::File (juce::String::fromUTF8 (path.c_str()));
    created = owned = true;
}

TemporaryFile::~TemporaryFile()
{
    if (owned)
        ::unlink (file.getFullPathName().toRawUTF8());
}

bool TemporaryFile::clear() const
{
    return owned && ::truncate (file.getFullPathName().toRawUTF8(), 0) == 0;
}

//==============================================================================
bool TemporaryFile::isLeftoverName (const juce::String& name, const juce::String& belongsTo, const juce::String& suffix)
{
    // Only hidden names, and never one a scan would take for a track, whatever else matches.
    if (! name.startsWithChar ('.') || AppConstants::supportedExtensions.contains (juce::File (name).getFileExtension().toLowerCase()))
        return false;

    pid_t pid = 0;
    return isTemporaryName (name, belongsTo, suffix, pid) || isWriteProbeName (name);
}

int TemporaryFile::removeLeftovers (const juce::File& folder, const juce::String& belongsTo, const juce::String& suffix)
{
    const auto folderPath = folder.getFullPathName().toStdString();
    DIR* const listing = ::opendir (folderPath.c_str());

    if (listing == nullptr)
        return 0;

    juce::StringArray leftovers;

    while (const auto* entry = ::readdir (listing))
    {
        const auto name = juce::String::fromUTF8 (entry->d_name);

        if (! isLeftoverName (name, belongsTo, suffix))
            continue;

        // Today's names carry their maker: a file of a run that is still going is in use.
        if (pid_t pid = 0; isTemporaryName (name, belongsTo, suffix, pid) && isRunning (pid))
            continue;

        struct stat info;

        if (::fstatat (::dirfd (listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG (info.st_mode))
            leftovers.add (name);
    }

    int removed = 0;

    for (const auto& name : leftovers)
    {
        if (::unlinkat (::dirfd (listing), name.toRawUTF8(), 0) == 0)
        {
            juce::Logger::writeToLog ("Removed leftover temporary file: " + folder.getChildFile (name).getFullPathName());
            ++removed;
        }
    }

    ::closedir (listing);
    return removed;
}

} // namespace sysctl
