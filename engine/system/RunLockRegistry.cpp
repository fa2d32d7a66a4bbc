/*
  ==============================================================================

   RunLockRegistry.cpp

  ==============================================================================
*/

#include "engine/system/RunLockRegistry.h"

#include <map>
#include <set>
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
    // Not the "pegelwerk-runs" of earlier versions, which read the start times wrongly and
    // would take every entry of this one for a dead run's.
    const char* const registryName = "pegelwerk-holds";
    const char* const lockName = "pegelwerk-holds.lock";
    const char* const folderLockName = ".pegelwerk-run.lock";

    juce::String reasonOf (int error)    { return std::strerror (error); }

    juce::Result refusalFor (const juce::File& folder)
    {
        return juce::Result::fail ("Another levelling run is using the folder '" + folder.getFullPathName()
                                   + "'. Wait until it has ended, then start this one again.");
    }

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

    /** "<device>:<inode>" of a folder, links followed; empty when it cannot be looked at. */
    juce::String identityOf (const juce::File& folder)
    {
        struct stat info {};

        if (::stat (folder.getFullPathName().toRawUTF8(), &info) != 0)
            return {};

        return juce::String ((juce::int64) info.st_dev) + ":" + juce::String ((juce::int64) info.st_ino);
    }

    /** Of a folder's real path: its own identity ("-" when it does not exist), then those of the
        folders above it that exist, up to "/". A folder reached through a bind mount has the
        identity of the folder mounted there. The folders above are looked at once for all the
        folders of a hold, which share most of them. */
    class IdentityChains
    {
    public:
        juce::Array<juce::var> of (const juce::String& realPath)
        {
            const juce::File folder (realPath);
            const auto own = identityOf (folder);
            juce::Array<juce::var> chain;
            chain.add (own.isNotEmpty() ? own : juce::String ("-"));

            if (folder.getParentDirectory() != folder)
                chain.addArray (existingFrom (folder.getParentDirectory()));

            return chain;
        }

    private:
        /** The identities of the folder (when it exists) and of those above it that exist. */
        const juce::Array<juce::var>& existingFrom (const juce::File& folder)
        {
            const auto path = folder.getFullPathName();

            if (const auto known = chains.find (path); known != chains.end())
                return known->second;

            juce::Array<juce::var> chain;

            if (const auto id = identityOf (folder); id.isNotEmpty())
                chain.add (id);

            if (folder.getParentDirectory() != folder)
                chain.addArray (existingFrom (folder.getParentDirectory()));

            return chains[path] = chain;
        }

        std::map<juce::String, juce::Array<juce::var>> chains;
    };

    /** The identities that the live holds cover: of each held folder, and of it and every
        folder above it. */
    struct HeldIdentities
    {
        explicit HeldIdentities (const juce::Array<juce::var>& entries)
        {
            for (const auto& entry : entries)
                if (const auto* chains = entry["ids"].getArray())
                    for (const auto& chain : *chains)
                        if (const auto* ids = chain.getArray(); ids != nullptr && ! ids->isEmpty())
                        {
                            if (const auto own = ids->getFirst().toString(); own != "-")
                                folders.insert (own);

                            for (const auto& id : *ids)
                                foldersAndAbove.insert (id.toString());
                        }
        }

        /** True when the folder of this chain is a held folder, lies inside one or holds one. */
        bool collide (const juce::Array<juce::var>& chain) const
        {
            if (const auto own = chain.getFirst().toString(); own != "-" && foldersAndAbove.count (own) > 0)
                return true;

            for (const auto& id : chain)
                if (folders.count (id.toString()) > 0)
                    return true;

            return false;
        }

        std::set<juce::String> folders, foldersAndAbove;
    };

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
    // Not $XDG_RUNTIME_DIR, which a run started by cron or over ssh may lack or have elsewhere:
    // every run of the user has to reach the same registry.
    return juce::File ("/tmp/pegelwerk-" + juce::String ((int) ::getuid()));
}

juce::String RunLockRegistry::startTimeOf (int pid)
{
    if (pid <= 0)
        return {};

    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();

    // The name in parentheses may hold spaces and parentheses itself; the fields after the
    // last ")" (which a space follows) are state (3) .. start time (22).
    juce::StringArray fields;
    fields.addTokens (stat.fromLastOccurrenceOf (")", false, false), " \n", {});
    fields.removeEmptyStrings();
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

juce::Result RunLockRegistry::hold (const juce::Array<juce::File>& folders, const juce::Array<juce::File>& lockedFromInside)
{
    jassert (token.isEmpty() && folderLocks.empty());

    for (const auto& f : lockedFromInside)
    {
        if (const auto locked = lockFromInside (f); locked.failed())
        {
            unlockFolders();
            return locked;
        }
    }

    const auto held = holdInRegistry (folders);

    if (held.failed())
        unlockFolders();

    return held;
}

juce::Result RunLockRegistry::holdInRegistry (const juce::Array<juce::File>& folders)
{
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
    const HeldIdentities heldIdentities (entries);
    IdentityChains identityChains;

    // The first of the wanted folders, in the caller's order, that a live run holds is named.
    for (const auto& [f, real] : wanted)
    {
        bool collides = heldIdentities.collide (identityChains.of (real));

        for (const auto& entry : entries)
            for (const auto& held : *entry["folders"].getArray())
                collides = collides || collide (real, held.toString());

        if (collides)
            return refusalFor (f);
    }

    const auto newToken = juce::Uuid().toDashedString();
    auto* object = new juce::DynamicObject();
    object->setProperty ("pid", (int) ::getpid());
    object->setProperty ("start", startTimeOf ((int) ::getpid()));
    object->setProperty ("token", newToken);
    juce::Array<juce::var> list, identities;

    for (const auto& path : outermost)
    {
        list.add (path);
        identities.add (identityChains.of (path));
    }

    object->setProperty ("folders", list);
    object->setProperty ("ids", identities);
    entries.add (juce::var (object));

    if (const auto written = writeEntries (registry, entries); written.failed())
        return written;

    token = newToken;
    return juce::Result::ok();
}

void RunLockRegistry::release()
{
    unlockFolders();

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

//==============================================================================
juce::Result RunLockRegistry::lockFromInside (const juce::File& heldFolder)
{
    const auto file = heldFolder.getChildFile (folderLockName);
    const auto path = file.getFullPathName();

    // A run that gives its hold back removes the file while it still has it locked; whoever
    // opened that file before and locks it afterwards finds another file (or none) under its
    // name, and tries again with the file that is there now.
    for (;;)
    {
        const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

        if (fd < 0)
            return juce::Result::fail ("Could not open the run lock '" + path + "': " + reasonOf (errno));

        if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
        {
            const auto error = errno;
            ::close (fd);

            if (error == EINTR)
                continue;

            if (error == EWOULDBLOCK)
                return refusalFor (heldFolder);

            return juce::Result::fail ("Could not lock the run lock '" + path + "': " + reasonOf (error));
        }

        struct stat locked {}, named {};

        if (::fstat (fd, &locked) == 0 && ::lstat (path.toRawUTF8(), &named) == 0
            && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
        {
            folderLocks.push_back ({ fd, file });
            return juce::Result::ok();
        }

        ::close (fd);
    }
}

void RunLockRegistry::unlockFolders()
{
    // Removed while still locked: see lockFromInside.
    for (const auto& lock : folderLocks)
    {
        ::unlink (lock.file.getFullPathName().toRawUTF8());
        ::close (lock.fd);
    }

    folderLocks.clear();
}

} // namespace sysctl
