// copyFileChecked makes the working copies and backups: the kernel copies the bytes where it
// can, read and write take over where it cannot (another file system). Either way the copy
// must hold every byte, and a copy that fails part way must be gone with the reason told.

#include "engine/system/FileReplace.h"

#include "tests/support/FileHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

using namespace sysctl;

namespace
{
    juce::MemoryBlock randomBytes (size_t size, unsigned seed)
    {
        juce::MemoryBlock block (size);
        std::mt19937 random (seed);

        for (size_t i = 0; i < size; ++i)
            static_cast<uint8_t*> (block.getData())[i] = (uint8_t) random();

        return block;
    }

    /** Writes the bytes as the file's whole content (replaceWithData deletes a file given none). */
    void write (const juce::File& file, const juce::MemoryBlock& bytes)
    {
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (out.write (bytes.getData(), bytes.getSize()));
    }

    juce::MemoryBlock contentOf (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block;
    }
}

TEST (CopyFileChecked, CopiesEveryByteOnTheSameAndToAnotherFileSystem)
{
    const pwtest::OtherFileSystemFolder other;
    pwtest::TempDir dir;

    std::vector<std::pair<const char*, juce::File>> targetFolders { { "same file system", dir.file ("copies") } };

    if (other.available())
        targetFolders.push_back ({ "other file system", other.folder });
    else
        GTEST_LOG_ (WARNING) << "no second file system at /dev/shm: only copies within one are checked";

    ASSERT_TRUE (dir.file ("copies").createDirectory().wasOk());

    // Empty, one byte, and several MiB that no copy chunk size divides.
    const size_t sizes[] = { 0, 1, 3 * 1024 * 1024 + 7 };

    for (const auto& [where, folder] : targetFolders)
    {
        for (const auto size : sizes)
        {
            SCOPED_TRACE (juce::String (where) + ", " + juce::String ((juce::int64) size) + " bytes");

            const auto source = dir.file ("source.wav");
            const auto content = randomBytes (size, (unsigned) size + 1);
            write (source, content);
            ASSERT_TRUE (source.existsAsFile());

            // A longer file at the target is replaced, not overwritten in part.
            const auto target = folder.getChildFile ("copy.wav");
            const auto older = randomBytes (size + 4096, 99);
            ASSERT_TRUE (target.replaceWithData (older.getData(), older.getSize()));

            juce::String reason ("untouched");
            ASSERT_TRUE (copyFileChecked (source, target, size % 2 == 1, &reason));
            EXPECT_EQ (reason, "untouched");
            EXPECT_TRUE (contentOf (target) == content);
            EXPECT_TRUE (contentOf (source) == content);
        }
    }
}

TEST (CopyFileChecked, CopyThatFailsPartWayIsDeletedWithItsReason)
{
    const pwtest::OtherFileSystemFolder other;
    pwtest::TempDir dir;
    ASSERT_TRUE (dir.file ("copies").createDirectory().wasOk());

    std::vector<std::pair<const char*, juce::File>> targetFolders { { "same file system", dir.file ("copies") } };

    if (other.available())
        targetFolders.push_back ({ "other file system", other.folder });

    const auto source = dir.file ("source.wav");
    const auto content = randomBytes (1024 * 1024, 7);
    ASSERT_TRUE (source.replaceWithData (content.getData(), content.getSize()));

    for (const auto& [where, folder] : targetFolders)
    {
        SCOPED_TRACE (where);
        const auto target = folder.getChildFile ("copy.wav");

        // In a child with a file-size limit the copy stops part way, as it would on a full disk.
        const auto status = pwtest::exitStatusUnderFileSizeLimit (64 * 1024, [&]
        {
            juce::String reason;
            const auto copied = copyFileChecked (source, target, false, &reason);
            return copied ? 1 : reason != std::strerror (EFBIG) ? 2 : 0;
        });

        ASSERT_GE (status, 0) << "the child did not run or did not exit";
        EXPECT_NE (status, 1) << "the copy reported success";
        EXPECT_NE (status, 2) << "the reason is not the file-size limit";
        EXPECT_FALSE (target.exists());
        EXPECT_TRUE (contentOf (source) == content);
    }
}
