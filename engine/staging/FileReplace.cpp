/*
  ==============================================================================

   FileReplace.cpp

  ==============================================================================
*/

#include "engine/staging/FileReplace.h"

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

    bool writeAll (int fd, const char* data, size_t size) noexcept
    {
        while (size > 0)
        {
            const auto written = ::write (fd, data, size);

            if (written < 0)
            {
                if (errno == EINTR)
                    continue;

                return false;
            }

            data += written;
            size -= (size_t) written;
        }

        return true;
    }

    /** rename(2) of source over destination; returns 0 or the errno of the failure. */
    int renameOver (const juce::File& source, const juce::File& destination)
    {
        // Keep the permission bits of the file being replaced. Best effort only: some
        // file systems (FAT on a memory stick) refuse chmod, and that must not stop the write.
        struct stat destinationInfo;

        if (::lstat (pathOf (destination), &destinationInfo) == 0 && S_ISREG (destinationInfo.st_mode))
            ::chmod (pathOf (source), destinationInfo.st_mode & 07777);

        if (::rename (pathOf (source), pathOf (destination)) != 0)
            return errno;

        return 0;
    }
} // namespace

//==============================================================================
bool flushToDisk (const juce::File& fileOrFolder)
{
    const auto fd = ::open (pathOf (fileOrFolder), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return false;

    FileDescriptor descriptor (fd);
    return ::fsync (fd) == 0;
}

juce::File temporaryFileBeside (const juce::File& destination)
{
    return destination.getSiblingFile (destination.getFileNameWithoutExtension()
                                       + ".pw-tmp-" + juce::Uuid().toDashedString()
                                       + destination.getFileExtension());
}

bool copyFileChecked (const juce::File& source, const juce::File& target, bool flush, juce::String* errorMessage)
{
    auto fail = [errorMessage] (int error)
    {
        if (errorMessage != nullptr)
            *errorMessage = std::strerror (error);

        return false;
    };

    FileDescriptor in (::open (pathOf (source), O_RDONLY | O_CLOEXEC));

    if (in.fd < 0)
        return fail (errno);

    struct stat sourceInfo;

    if (::fstat (in.fd, &sourceInfo) != 0)
        return fail (errno);

    if (! S_ISREG (sourceInfo.st_mode))
        return fail (EISDIR);

    // An existing target is replaced by unlinking it, so that a symbolic link there is
    // not written through and a read-only file is not in the way.
    if (::unlink (pathOf (target)) != 0 && errno != ENOENT)
        return fail (errno);

    FileDescriptor out (::open (pathOf (target), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));

    if (out.fd < 0)
        return fail (errno);

    auto failAndRemove = [&] (int error)
    {
        ::unlink (pathOf (target));
        return fail (error);
    };

    std::vector<char> buffer (1 << 20);

    for (;;)
    {
        const auto got = ::read (in.fd, buffer.data(), buffer.size());

        if (got < 0)
        {
            if (errno == EINTR)
                continue;

            return failAndRemove (errno);
        }

        if (got == 0)
            break;

        if (! writeAll (out.fd, buffer.data(), (size_t) got))
            return failAndRemove (errno);
    }

    if (flush && ::fsync (out.fd) != 0)
        return failAndRemove (errno);

    if (! out.close())
        return failAndRemove (errno);

    return true;
}

//==============================================================================
bool atomicReplace (const juce::File& source, const juce::File& destination)
{
    return renameOver (source, destination) == 0;
}

bool copyReplaceViaTemp (const juce::File& source, const juce::File& destination)
{
    const auto temporary = temporaryFileBeside (destination);
    temporary.deleteFile();

    if (! copyFileChecked (source, temporary, true))
        return false;

    if (! atomicReplace (temporary, destination))
    {
        temporary.deleteFile();
        return false;
    }

    flushToDisk (destination.getParentDirectory());
    source.deleteFile();
    return true;
}

bool moveFileIntoPlace (const juce::File& source, const juce::File& destination)
{
    if (! source.existsAsFile())
        return false;

    // A working copy that cannot be flushed may not be what is on the disk: never let it
    // replace anything.
    if (! flushToDisk (source))
        return false;

    const auto error = renameOver (source, destination);

    if (error == 0)
    {
        flushToDisk (destination.getParentDirectory());
        return true;
    }

    if (error == EXDEV)
        return copyReplaceViaTemp (source, destination);

    return false;
}

} // namespace sysctl
