/*
  ==============================================================================

   RunLockRegistry.cpp

  ==============================================================================
*/

#include "engine/system/RunLockRegistry.h"

#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysctl
{

namespace
{
    const char* const registryName = "pegelwerk-runs";
    const char* const lockName = "pegelwerk-runs.lock";

    juce::String reasonOf (int error)    { return std::strerror (error); }

    /** The folder with every link on its path resolved; of a path that does not exist
        (yet), the part that exists is resolved and the rest kept. */
    juce::String realPathOf (const juce::File& folder)
    {
        juce::StringArray missing;
        auto existing = folder;

        for (;;)
        {
            if (auto* resolved = ::realpath (existing.getFullPathName().toRawUTF8(), nullptr))
            {
                auto path = juce::File (juce::String::fromUTF8 (resolved));
                std::free (resolved);

                for (int i = missing.size(); --i >= 0;)
                    path = path.getChildFile (missing[i]);

                return path.getFullPathName();
            }

            if (existing.getParentDirectory() == existing)
                return folder.getFullPathName();

            missing.add (existing.getFileName());
            existing = existing.getParentDirectory();
        }
    }

    /** True when the two real paths are one folder or one lies inside the other. */
    bool collide (const juce::String& a, const juce::String& b)
    {
        const auto inside = [] (const juce::String& inner, const juce::String& outer)
        {
            return outer == "/" || inner == outer || inner.startsWith (outer + "/");
        };

        return inside (a, b) || inside (b, a);
    }

    /** Keeps the lock file locked while it lives. */
    struct LockedRegistry
    {
        explicit LockedRegistry (const juce::File& folder)
        {
            const auto path = folder.getChildFile (lockName).getFullPathName();
            fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

            if (fd < 0)
            {
                error = "Could not open the run registry lock '" + path + "': " + reasonOf (errno);
                return;
            }

            while (::flock (fd, LOCK_EX) != 0)
            {
                if (errno != EINTR)
                {
                    error = "Could not lock the run registry '" + path + "': " + reasonOf (errno);
                    return;
                }
            }
        }

        ~LockedRegistry()
        {
            if (fd >= 0)
                ::close (fd);   // the lock goes with the descriptor
        }

        int fd = -1;
        juce::String error;
    };

    /** The live entries of the registry file (one JSON object per line); lines it cannot
        read and entries of runs that have ended are left out. */
    juce::Array<juce::var> readLiveEntries (const juce::File& registry)
    {
        juce::Array<juce::var> live;
        juce::StringArray lines;
        lines.addLines (registry.loadFileAsString());

        for (const auto& line : lines)
        {
            const auto entry = juce::JSON::parse (line);

            if (auto* object = entry.getDynamicObject())
                if (object->hasProperty ("pid") && object->getProperty ("folders").isArray()
                    && RunLockRegistry::isRunning ((int) object->getProperty ("pid"), object->getProperty ("start").toString()))
                    live.add (entry);
        }

        return live;
    }

    /** Writes the entries to a new file beside the registry and renames it over it. */
    juce::Result writeEntries (const juce::File& registry, const juce::Array<juce::var>& entries)
    {
        juce::String text;

        for (const auto& entry : entries)
            text << juce::JSON::toString (entry, true) << "\n";

        const auto fresh = registry.getSiblingFile (registry.getFileName() + ".new");
        const auto bytes = text.toStdString();
        const int fd = ::open (fresh.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool ok = fd >= 0;
        int error = ok ? 0 : errno;

        for (size_t done = 0; ok && done < bytes.size();)
        {
            const auto written = ::write (fd, bytes.data() + done, bytes.size() - done);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
            {
                ok = false;
                error = written < 0 ? errno : EIO;
                break;
            }

            done += (size_t) written;
        }

        if (fd >= 0 && ::close (fd) != 0 && ok)
        {
            ok = false;
            error = errno;
        }

        if (ok && ::rename (fresh.getFullPathName().toRawUTF8(), registry.getFullPathName().toRawUTF8()) != 0)
        {
            ok = false;
            error = errno;
        }

        if (ok)
            return juce::Result::ok();

        ::unlink (fresh.getFullPathName().toRawUTF8());
        return juce::Result::fail ("Could not write the run registry '" + registry.getFullPathName() + "': " + reasonOf (error));
    }

    /** Makes /tmp/pegelwerk-<uid> when missing; fails unless it is a folder of this user's
        that nobody else may enter (and not a link someone put there). */
    juce::Result checkPrivateFolder (const juce::File& folder)
    {
        const auto path = folder.getFullPathName();

        if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
            return juce::Result::fail ("Could not make the run registry folder '" + path + "': " + reasonOf (errno));

        struct stat info {};

        if (::lstat (path.toRawUTF8(), &info) != 0)
            return juce::Result::fail ("Could not look at the run registry folder '" + path + "': " + reasonOf (errno));

        if (! S_ISDIR (info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
            return juce::Result::fail ("The run registry folder '" + path + "' is not a private folder of this user");

        return juce::Result::ok();
    }
}

//==============================================================================
RunLockRegistry::RunLockRegistry (const juce::File& f)
    : folder (f)
{
}

RunLockRegistry::~RunLockRegistry()
{
    release();
}

juce::File RunLockRegistry::defaultFolder()
{
    if (const auto* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        return juce::File (juce::String::fromUTF8 (runtime));

    return juce::File ("/tmp/pegelwerk-" + juce::String ((int) ::getuid()));
}

juce::String RunLockRegistry::startTimeOf (int pid)
{
    if (pid <= 0)
        return {};

    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();

    // The name in parentheses may hold spaces and parentheses itself; the fields after the
    // last ")" are state (3) .. start time (22).
    const auto afterName = stat.fromLastOccurrenceOf (")", false, false);
    const auto fields = juce::StringArray::fromTokens (afterName, " ", {});
    return fields.size() > 19 ? fields[19] : juce::String();
}

bool RunLockRegistry::isRunning (int pid, const juce::String& startTime)
{
    if (pid <= 0)
        return false;

    const auto now = startTimeOf (pid);

    // Without /proc, a process that can be signalled counts as running.
    if (now.isEmpty() && ! juce::File ("/proc/self/stat").exists())
        return ::kill (pid, 0) == 0 || errno == EPERM;

    return now.isNotEmpty() && (startTime.isEmpty() || startTime == now);
}

juce::Result RunLockRegistry::hold (const juce::Array<juce::File>& folders)
{
    jassert (token.isEmpty());

    // The folder in /tmp is made here, and must be the user's own; a runtime folder is the system's.
    if (folder == juce::File ("/tmp/pegelwerk-" + juce::String ((int) ::getuid())))
    {
        if (const auto made = checkPrivateFolder (folder); made.failed())
            return made;
    }
    else if (! folder.isDirectory())
    {
        return juce::Result::fail ("The run registry folder '" + folder.getFullPathName() + "' does not exist");
    }

    // Each folder as given and as its real path; the real paths to list, each once, and none
    // inside another that is listed.
    juce::Array<std::pair<juce::File, juce::String>> wanted;
    juce::StringArray paths;

    for (const auto& f : folders)
    {
        if (f.getFullPathName().isEmpty())
            continue;

        wanted.add ({ f, realPathOf (f) });
        paths.addIfNotAlreadyThere (wanted.getReference (wanted.size() - 1).second);
    }

    paths.sort (false);
    juce::StringArray outermost;

    for (const auto& path : paths)
        if (outermost.isEmpty() || ! collide (outermost[outermost.size() - 1], path))
            outermost.add (path);

    const LockedRegistry lock (folder);

    if (lock.error.isNotEmpty())
        return juce::Result::fail (lock.error);

    const auto registry = folder.getChildFile (registryName);
    auto entries = readLiveEntries (registry);

    // The first of the wanted folders, in the caller's order, that a live run holds is named.
    for (const auto& [f, real] : wanted)
        for (const auto& entry : entries)
            for (const auto& held : *entry["folders"].getArray())
                if (collide (real, held.toString()))
                    return juce::Result::fail ("Another levelling run is using the folder '" + f.getFullPathName()
                                               + "'. Wait until it has ended, then start this one again.");

    const auto newToken = juce::Uuid().toDashedString();
    auto* object = new juce::DynamicObject();
    object->setProperty ("pid", (int) ::getpid());
    object->setProperty ("start", startTimeOf ((int) ::getpid()));
    object->setProperty ("token", newToken);
    juce::Array<juce::var> list;

    for (const auto& path : outermost)
        list.add (path);

    object->setProperty ("folders", list);
    entries.add (juce::var (object));

    if (const auto written = writeEntries (registry, entries); written.failed())
        return written;

    token = newToken;
    return juce::Result::ok();
}

void RunLockRegistry::release()
{
    if (token.isEmpty())
        return;

    const LockedRegistry lock (folder);

    if (lock.error.isEmpty())
    {
        const auto registry = folder.getChildFile (registryName);
        auto entries = readLiveEntries (registry);
        entries.removeIf ([this] (const juce::var& entry) { return entry["token"].toString() == token; });

        if (const auto written = writeEntries (registry, entries); written.failed())
            juce::Logger::writeToLog (written.getErrorMessage());
    }
    else
    {
        juce::Logger::writeToLog (lock.error);
    }

    token.clear();
}

} // namespace sysctl
