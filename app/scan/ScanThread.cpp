/*
  ==============================================================================

   ScanThread.cpp

  ==============================================================================
*/

#include "app/scan/ScanThread.h"

#include <sys/stat.h>

#include <vector>

namespace sysctl
{

ScanThread::ScanThread (std::function<void()> taskToRun)
    : juce::Thread ("Directory Scan Thread"),
      task (std::move (taskToRun))
{
}

ScanThread::~ScanThread()
{
    stopThread (-1);
}

void ScanThread::run()
{
    if (task != nullptr)
        task();
}

//==============================================================================
bool isDotName (const juce::String& fileName)
{
    return fileName.startsWithChar ('.');
}

namespace
{
    /** Identity of a folder on disk, after following links. */
    struct FolderIdentity
    {
        dev_t device;
        ino_t inode;

        bool operator== (const FolderIdentity& other) const noexcept
        {
            return device == other.device && inode == other.inode;
        }
    };

    bool identify (const juce::File& folder, FolderIdentity& identity)
    {
        struct stat info {};

        if (::stat (folder.getFullPathName().toRawUTF8(), &info) != 0)
            return false;

        identity = { info.st_dev, info.st_ino };
        return true;
    }

    class FolderWalk
    {
    public:
        FolderWalk (const juce::StringArray& extensionsToAccept, const juce::String& rootPath,
                    std::function<void (const juce::Array<juce::var>&)>& batchCallback)
            : extensions (extensionsToAccept), root (rootPath), onBatch (batchCallback)
        {
        }

        bool walk (const juce::File& folder)
        {
            FolderIdentity identity {};
            const bool identified = identify (folder, identity);

            // A symbolic link that leads back into a folder being walked would repeat
            // the same files until the path grows too long: do not enter it again.
            if (identified)
            {
                if (std::find (openFolders.begin(), openFolders.end(), identity) != openFolders.end())
                    return true;

                openFolders.push_back (identity);
            }

            const bool completed = walkEntries (folder);

            if (identified)
                openFolders.pop_back();

            return completed;
        }

        juce::Array<juce::var> batch;

    private:
        bool walkEntries (const juce::File& folder)
        {
            for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*",
                                                                    juce::File::findFilesAndDirectories,
                                                                    juce::File::FollowSymlinks::yes))
            {
                if (juce::Thread::currentThreadShouldExit())
                    return false;

                const auto file = entry.getFile();

                if (isDotName (file.getFileName()))
                    continue;

                if (entry.isDirectory())
                {
                    if (! walk (file))
                        return false;

                    continue;
                }

                auto extension = file.getFileExtension().toLowerCase();

                if (! extension.startsWithChar ('.'))
                    extension = "." + extension;

                if (! extensions.contains (extension))
                    continue;

                auto* record = new juce::DynamicObject();
                record->setProperty ("filename", file.getFileName());
                record->setProperty ("path", file.getFullPathName());
                record->setProperty ("extension", extension);
                record->setProperty ("inputPath", root);
                batch.add (juce::var (record));

                if (batch.size() >= scanBatchSize)
                {
                    onBatch (batch);
                    batch.clearQuick();
                }
            }

            return true;
        }

        const juce::StringArray& extensions;
        const juce::String root;
        std::function<void (const juce::Array<juce::var>&)>& onBatch;
        std::vector<FolderIdentity> openFolders;
    };
}

bool scanForAudioFiles (const juce::File& folder,
                        const juce::StringArray& extensions,
                        std::function<void (const juce::Array<juce::var>&)> onBatch)
{
    if (! folder.isDirectory())
        return false;

    FolderWalk walk (extensions, folder.getParentDirectory().getFullPathName(), onBatch);
    const bool ok = walk.walk (folder);

    if (ok && ! walk.batch.isEmpty())
        onBatch (walk.batch);

    return ok;
}

} // namespace sysctl
