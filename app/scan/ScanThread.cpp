/*
  ==============================================================================

   ScanThread.cpp

  ==============================================================================
*/

#include "app/scan/ScanThread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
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

//==============================================================================
bool isValidUtf8 (const std::string& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
    const auto* end = p + bytes.size();

    while (p < end)
    {
        const auto lead = *p;
        int extra = 0;
        unsigned int lowest = 0, value = 0;

        if (lead < 0x80)                  { ++p; continue; }
        if ((lead & 0xe0) == 0xc0)        { extra = 1; lowest = 0x80;    value = lead & 0x1fu; }
        else if ((lead & 0xf0) == 0xe0)   { extra = 2; lowest = 0x800;   value = lead & 0x0fu; }
        else if ((lead & 0xf8) == 0xf0)   { extra = 3; lowest = 0x10000; value = lead & 0x07u; }
        else                              return false;

        if (end - p <= extra)
            return false;

        for (int i = 1; i <= extra; ++i)
        {
            if ((p[i] & 0xc0) != 0x80)
                return false;

            value = (value << 6) | (p[i] & 0x3fu);
        }

        // No overlong forms, no surrogates, nothing beyond U+10FFFF.
        if (value < lowest || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff)
            return false;

        p += extra + 1;
    }

    return true;
}

juce::String withInvalidBytesEscaped (const std::string& bytes)
{
    juce::String text;
    size_t i = 0;

    while (i < bytes.size())
    {
        // The UTF-8 character that starts here, else one byte written as \xNN.
        size_t length = 0;

        for (size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n)
            if (isValidUtf8 (bytes.substr (i, n)))
            {
                length = n;
                break;
            }

        if (length == 0)
        {
            text << "\\x" << juce::String::toHexString ((int) (unsigned char) bytes[i]).paddedLeft ('0', 2);
            ++i;
        }
        else
        {
            text << juce::String::fromUTF8 (bytes.data() + i, (int) length);
            i += length;
        }
    }

    return text;
}

namespace
{
    /** True when the name ends in one of the extensions (lower case, with a leading dot), whatever its case. */
    bool hasExtensionOf (const std::string& name, const juce::StringArray& extensions)
    {
        for (const auto& extension : extensions)
        {
            const auto ending = extension.toStdString();

            if (name.size() > ending.size()
                && std::equal (ending.rbegin(), ending.rend(), name.rbegin(),
                               [] (char a, char b) { return a == (char) std::tolower ((unsigned char) b); }))
                return true;
        }

        return false;
    }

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
                    std::function<void (const juce::Array<juce::var>&)>& batchCallback,
                    std::function<void (const juce::String&)>& warningCallback)
            : extensions (extensionsToAccept), root (rootPath), onBatch (batchCallback), onWarning (warningCallback)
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
            std::vector<std::pair<std::string, bool>> unreadableNames;

            if (! listEntries (folder, entries, unreadableNames))
                return false;

            std::sort (entries.begin(), entries.end(),
                       [] (const auto& a, const auto& b) { return a.first.getFileName() < b.first.getFileName(); });

            // A name that is not UTF-8 cannot be carried through as it is (juce::String takes its
            // bytes, but cuts it at the wrong places): such a track is never levelled, and never
            // left out unsaid.
            std::sort (unreadableNames.begin(), unreadableNames.end());

            if (onWarning)
                for (const auto& [name, isFolder] : unreadableNames)
                    onWarning ("Left out " + juce::String (isFolder ? "the folder '" : "'") + withInvalidBytesEscaped (name)
                               + "' in '" + folder.getFullPathName() + "'" + (isFolder ? " with everything in it" : "")
                               + ": its name is not valid UTF-8, which this program cannot carry through unchanged."
                               + " Rename it to level " + (isFolder ? "its tracks." : "it."));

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

        /** The entries of the folder, links followed, not the hidden ones: those whose names are
            UTF-8 as files and whether each is a folder, the names of the others that would be
            listed or entered (folders and files with an extension asked for) as they are.
            False when the walk was told to stop. */
        static bool listEntries (const juce::File& folder, std::vector<std::pair<juce::File, bool>>& entries,
                                 std::vector<std::pair<std::string, bool>>& unreadableNames,
                                 const juce::StringArray& extensions)
        {
            DIR* const listing = ::opendir (folder.getFullPathName().toRawUTF8());

            if (listing == nullptr)
                return true;

            bool stopped = false;

            while (const auto* entry = ::readdir (listing))
            {
                if (juce::Thread::currentThreadShouldExit())
                {
                    stopped = true;
                    break;
                }

                const std::string name (entry->d_name);

                if (name.empty() || name[0] == '.')
                    continue;

                struct stat info {};
                const bool isFolder = ::fstatat (::dirfd (listing), entry->d_name, &info, 0) == 0 && S_ISDIR (info.st_mode);

                if (isValidUtf8 (name))
                    entries.emplace_back (folder.getChildFile (juce::String::fromUTF8 (name.c_str())), isFolder);
                else if (isFolder || hasExtensionOf (name, extensions))
                    unreadableNames.emplace_back (name, isFolder);
            }

            ::closedir (listing);
            return ! stopped;
        }

        bool listEntries (const juce::File& folder, std::vector<std::pair<juce::File, bool>>& entries,
                          std::vector<std::pair<std::string, bool>>& unreadableNames) const
        {
            return listEntries (folder, entries, unreadableNames, extensions);
        }

        const juce::StringArray& extensions;
        const juce::String root;
        std::function<void (const juce::Array<juce::var>&)>& onBatch;
        std::function<void (const juce::String&)>& onWarning;
        std::set<FolderIdentity> visited;
    };
}

bool scanForAudioFiles (const juce::File& folder,
                        const juce::StringArray& extensions,
                        std::function<void (const juce::Array<juce::var>&)> onBatch,
                        std::function<void (const juce::String&)> onWarning)
{
    if (! folder.isDirectory())
        return false;

    FolderWalk walk (extensions, folder.getParentDirectory().getFullPathName(), onBatch, onWarning);
    const bool ok = walk.walk (folder);

    if (ok && ! walk.batch.isEmpty())
        onBatch (walk.batch);

    return ok;
}

} // namespace sysctl
