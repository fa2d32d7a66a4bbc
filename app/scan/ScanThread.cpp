/*
  ==============================================================================

   ScanThread.cpp

  ==============================================================================
*/

#include "app/scan/ScanThread.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>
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
    /** Identity of a folder on disk, after following links: its device and inode. */
    using FolderIdentity = std::pair<dev_t, ino_t>;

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

            // Every real folder is entered once, under the first path that reaches it: a link back
            // into a folder (or two links to one) would otherwise list its tracks again and again,
            // or never end.
            if (identify (folder, identity) && ! visited.insert (identity).second)
                return true;

            return walkEntries (folder);
        }

        juce::Array<juce::var> batch;

    private:
        bool walkEntries (const juce::File& folder)
        {
            // By name, so that which path of a folder reached twice comes first does not depend
            // on the order in which the file system lists them.
            std::vector<std::pair<juce::File, bool>> entries;

            for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*",
                                                                    juce::File::findFilesAndDirectories,
                                                                    juce::File::FollowSymlinks::yes))
            {
                if (juce::Thread::currentThreadShouldExit())
                    return false;

                entries.emplace_back (entry.getFile(), entry.isDirectory());
            }

            std::sort (entries.begin(), entries.end(),
                       [] (const auto& a, const auto& b) { return a.first.getFileName() < b.first.getFileName(); });

            for (const auto& [file, isFolder] : entries)
            {
                if (juce::Thread::currentThreadShouldExit())
                    return false;

                if (isDotName (file.getFileName()))
                    continue;

                if (isFolder)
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
        std::set<FolderIdentity> visited;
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
