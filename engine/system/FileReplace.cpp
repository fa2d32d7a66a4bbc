/*
  ==============================================================================

   FileReplace.cpp

  ==============================================================================
*/

#include "engine/system/FileReplace.h"

#include "engine/system/TemporaryFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysctl
{

namespace
{
    const char* pathOf (const juce::File& file)
    {
        return file.getFullPathName().toRawUTF8();
    }

    /** Closes a descriptor when it goes out of scope. */
    struct FileDescriptor
    {
        explicit FileDescriptor (int fdToUse) noexcept : fd (fdToUse) {}
        ~FileDescriptor() { if (fd >= 0) ::close (fd); }

        /** Closes now and reports whether the close succeeded (a deferred write error shows up here). */
        bool close() noexcept
        {
            const auto result = ::close (fd);
            fd = -1;
            return result == 0;
        }

        int fd;
        JUCE_DECLARE_NON_COPYABLE (FileDescriptor)
    };


    /** Copies from the current position of `in` to its end onto `out`, with read and write. */
    bool copyByReadAndWrite (int in, int out)
    {
        // Not zero-filled: after copy_file_range this usually only confirms the end.
        constexpr size_t bufferSize = 1 << 20;
        juce::HeapBlock<char> buffer (bufferSize);

        for (;;)
        {
            const auto got = ::read (in, buffer.get(), bufferSize);

            if (got < 0 && errno == EINTR)
                continue;

            if (got < 0 || (got > 0 && ! writeAll (out, buffer.get(), (size_t) got)))
                return false;

            if (got == 0)
                return true;
        }
    }

    /** Copies everything from `in` onto `out` (both at their start); false with errno set
        when a read or write failed.

        The kernel copies the bytes itself (copy_file_range) where it can, without taking them
        through our memory; where it cannot for these two files (different file systems on an
        older kernel, a file system without support), the rest goes through read and write.
        The end of the source is always confirmed by read: some file systems let
        copy_file_range report nothing left before the end.
    */
    bool copyContent (int in, int out)
    {
       #if defined (__linux__)
        for (;;)
        {
            const auto copied = ::copy_file_range (in, nullptr, out, nullptr, (size_t) 1 << 30, 0);

            if (copied == 0)
                break;

            if (copied > 0)
                continue;

            if (errno == EINTR)
                continue;

            // Both file positions stay where the last successful call left them, so the
            // fallback carries on from there.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
                break;

            return false;
        }
       #endif

        return copyByReadAndWrite (in, out);
    }

    /** The permission bits (read, write, execute of owner, group and others) of a file or of
        what a link there points to; -1 when they cannot be read. */
    int permissionBitsOf (const juce::File& file)
    {
        struct stat info;
        return ::stat (pathOf (file), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
    }

    /** True when a regular file (not a link) is at the path. */
    bool isRegularFile (const juce::File& file)
    {
        struct stat info;
        return ::lstat (pathOf (file), &info) == 0 && S_ISREG (info.st_mode);
    }

    /** rename(2) of source over destination, with `beforeRename` asked first; returns 0 or the
        errno of the failure (ECANCELED when `beforeRename` stopped it). */
    int renameOver (const juce::File& source, const juce::File& destination, const BeforeRename& beforeRename = {})
    {
        struct stat destinationInfo;

        if (::lstat (pathOf (destination), &destinationInfo) == 0 && S_ISREG (destinationInfo.st_mode))
        {
            // A file the user may not write is not replaced behind its back, although
            // the folder would allow the rename.
            if (::access (pathOf (destination), W_OK) != 0)
                return EACCES;

            // Keep the permission bits of the file being replaced. Best effort only: some
            // file systems (FAT on a memory stick) refuse chmod, and that must not stop the write.
            ::chmod (pathOf (source), destinationInfo.st_mode & 07777);
        }

        if (beforeRename)
        {
            // Across file systems the rename fails and a copy is renamed instead: that copy is
            // the one to tell of, not this file.
            struct stat sourceInfo, folderInfo;

            if (::stat (pathOf (source), &sourceInfo) == 0 && ::stat (pathOf (destination.getParentDirectory()), &folderInfo) == 0
                && sourceInfo.st_dev != folderInfo.st_dev)
                return EXDEV;

            if (! beforeRename (source))
                return ECANCELED;
        }

        if (::rename (pathOf (source), pathOf (destination)) != 0)
            return errno;

        return 0;
    }

    /** Creates `target` afresh (an existing file is unlinked first, so that a symbolic
        link there is not written through) with the given creation mode (less the umask)
        and returns its descriptor, or -1. */
    int createTarget (const juce::File& target, mode_t mode = 0666)
    {
        if (::unlink (pathOf (target)) != 0 && errno != ENOENT)
            return -1;

        return ::open (pathOf (target), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }

    bool failWith (int error, juce::String* errorMessage)
    {
        if (errorMessage != nullptr)
            *errorMessage = std::strerror (error);

        return false;
    }

    /** Deletes a partly written target and reports the failure that stopped it (errno). */
    bool removeAndFail (const juce::File& target, juce::String* errorMessage)
    {
        const auto error = errno;
        ::unlink (pathOf (target));
        return failWith (error, errorMessage);
    }

    /** Closes (and with `flush`, first syncs) a freshly written target; deletes it on failure. */
    bool finishTarget (FileDescriptor& out, const juce::File& target, bool flush, juce::String* errorMessage)
    {
        if ((flush && ::fsync (out.fd) != 0) || ! out.close())
            return removeAndFail (target, errorMessage);

        return true;
    }
} // namespace

//==============================================================================
void startWritingToDisk (const juce::File& file)
{
    const auto fd = ::open (pathOf (file), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return;

    FileDescriptor descriptor (fd);
    ::sync_file_range (fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool flushToDisk (const juce::File& fileOrFolder)
{
    const auto fd = ::open (pathOf (fileOrFolder), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return false;

    FileDescriptor descriptor (fd);
    return ::fsync (fd) == 0;
}

bool writeAll (int fd, const char* data, size_t size) noexcept
{
    while (size > 0)
    {
        const auto written = ::write (fd, data, size);

        if (written < 0 && errno == EINTR)
            continue;

        if (written < 0)
            return false;

        if (written == 0)
        {
            errno = EIO;   // a write that takes nothing and says no why
            return false;
        }

        data += written;
        size -= (size_t) written;
    }

    return true;
}

bool writeFileChecked (const juce::File& target, const void* data, size_t size, juce::String* errorMessage)
{
    FileDescriptor out (createTarget (target));

    if (out.fd < 0)
        return failWith (errno, errorMessage);

    if (! writeAll (out.fd, static_cast<const char*> (data), size))
        return removeAndFail (target, errorMessage);

    return finishTarget (out, target, false, errorMessage);
}

namespace
{
    /** copyFileChecked, and with permissionBits of 0 or more: the copy is made readable by its
        owner alone and given those bits once its content is complete. */
    bool copyFile (const juce::File& source, const juce::File& target, bool flush, int permissionBits,
                   juce::String* errorMessage)
    {
        // O_NONBLOCK: a named pipe in the source's place is opened at once (and refused below)
        // instead of waiting for a writer; on a regular file the flag changes nothing.
        FileDescriptor in (::open (pathOf (source), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat sourceInfo;

        if (in.fd < 0 || ::fstat (in.fd, &sourceInfo) != 0)
            return failWith (errno, errorMessage);

        if (S_ISDIR (sourceInfo.st_mode))
            return failWith (EISDIR, errorMessage);

        if (! S_ISREG (sourceInfo.st_mode))
        {
            if (errorMessage != nullptr)
                *errorMessage = "it is not a regular file";

            return false;
        }

        FileDescriptor out (permissionBits >= 0 ? createTarget (target, 0600) : createTarget (target));

        if (out.fd < 0)
            return failWith (errno, errorMessage);

        if (! copyContent (in.fd, out.fd))
            return removeAndFail (target, errorMessage);

        // Best effort, as for a replaced file's bits: a file system without them (FAT) keeps its own.
        if (permissionBits >= 0)
            ::fchmod (out.fd, (mode_t) permissionBits);

        return finishTarget (out, target, flush, errorMessage);
    }
}

bool copyFileChecked (const juce::File& source, const juce::File& target, bool flush, juce::String* errorMessage)
{
    return copyFile (source, target, flush, -1, errorMessage);
}

bool copyFileWithPermissions (const juce::File& source, const juce::File& target, const juce::File& permissionsFrom,
                              bool flush, juce::String* errorMessage)
{
    // Bits that cannot be read leave the copy to its owner alone.
    const auto bits = permissionBitsOf (permissionsFrom);
    return copyFile (source, target, flush, bits >= 0 ? bits : 0600, errorMessage);
}

//==============================================================================
bool atomicReplace (const juce::File& source, const juce::File& destination)
{
    return renameOver (source, destination) == 0;
}

bool copyReplaceViaTemp (const juce::File& source, const juce::File& destination, const BeforeRename& beforeRename)
{
    // Deleted on every way out but the one where it has become the destination.
    TemporaryFile temporary (destination);

    // The copy carries the source's bits, as the source itself would have carried them onto a
    // new destination on the same file system.
    if (! temporary.wasCreated() || ! copyFileWithPermissions (source, temporary.getFile(), source, true))
        return false;

    // ... and its modification time, which a rename keeps: whoever noted that time before the
    // move (the cache's journal) finds it on the destination afterwards, whichever way it went.
    struct stat sourceInfo;

    if (::stat (pathOf (source), &sourceInfo) == 0)
    {
        const struct timespec times[2] = { sourceInfo.st_atim, sourceInfo.st_mtim };
        ::utimensat (AT_FDCWD, pathOf (temporary.getFile()), times, 0);
    }

    if (beforeRename && ! beforeRename (temporary.getFile()))
        return false;

    if (! atomicReplace (temporary.getFile(), destination))
        return false;

    temporary.release();
    flushToDisk (destination.getParentDirectory());
    source.deleteFile();
    return true;
}

namespace
{
    /** moveFileIntoPlace, telling `beforeRename` (when it holds a function) what is renamed. */
    bool moveIntoPlace (const juce::File& source, const juce::File& destination, const BeforeRename& beforeRename)
    {
        if (! source.existsAsFile())
            return false;

        // A working copy that cannot be flushed may not be what is on the disk: never let it
        // replace anything.
        if (! flushToDisk (source))
            return false;

        const auto error = renameOver (source, destination, beforeRename);

        if (error == 0)
        {
            flushToDisk (destination.getParentDirectory());
            return true;
        }

        if (error == EXDEV)
            return copyReplaceViaTemp (source, destination, beforeRename);

        return false;
    }
}

bool moveFileIntoPlace (const juce::File& source, const juce::File& destination)
{
    return moveIntoPlace (source, destination, {});
}

bool moveFileIntoPlace (const juce::File& source, const juce::File& destination, const juce::File& permissionsFrom)
{
    return moveFileIntoPlace (source, destination, permissionsFrom, {});
}

bool moveFileIntoPlace (const juce::File& source, const juce::File& destination, const juce::File& permissionsFrom,
                        const BeforeRename& beforeRename)
{
    // Only a new file takes them: a replaced one keeps its own (renameOver). They are set before
    // the file arrives, so it is never open to more users there than the track it was made from.
    if (source.existsAsFile() && ! isRegularFile (destination))
    {
        const auto bits = permissionBitsOf (permissionsFrom);

        if (bits >= 0)
            ::chmod (pathOf (source), (mode_t) (bits | S_IWUSR));
    }

    return moveIntoPlace (source, destination, beforeRename);
}

juce::Result replaceWithLink (const juce::File& existing, const juce::File& name)
{
    // The temporary file only gives a name that is this process's alone; the link takes it.
    TemporaryFile temporary (name);

    if (! temporary.wasCreated())
        return juce::Result::fail (temporary.getError());

    if (::unlink (pathOf (temporary.getFile())) != 0 || ::link (pathOf (existing), pathOf (temporary.getFile())) != 0
        || ::rename (pathOf (temporary.getFile()), pathOf (name)) != 0)
        return juce::Result::fail (std::strerror (errno));

    temporary.release();
    flushToDisk (name.getParentDirectory());
    return juce::Result::ok();
}

int moveWithoutReplacing (const juce::File& source, const juce::File& destination)
{
    if (::renameat2 (AT_FDCWD, pathOf (source), AT_FDCWD, pathOf (destination), RENAME_NOREPLACE) != 0)
    {
        // A file system that cannot rename without replacing: a hard link is never made over
        // an existing name either.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return errno;

        if (::link (pathOf (source), pathOf (destination)) != 0)
            return errno;

        ::unlink (pathOf (source));
    }

    flushToDisk (destination.getParentDirectory());
    return 0;
}

} // namespace sysctl
