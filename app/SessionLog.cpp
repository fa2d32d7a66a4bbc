/*
  ==============================================================================

   SessionLog.cpp

  ==============================================================================
*/

#include "app/SessionLog.h"

#include <algorithm>

namespace sysctl
{

static constexpr int maxOldSessionLogs = 99;

juce::File getSessionLogFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile ("pegelWerk")
               .getChildFile ("logs");
}

bool isSessionLogName (const juce::String& fileName)
{
    // Matched by hand: the file system's own wildcard match is case-sensitive here.
    const auto lower = fileName.toLowerCase();
    const auto marker = lower.indexOf ("pegelwerksession");
    return marker >= 0 && lower.endsWith (".log") && marker + 16 <= lower.length() - 4;
}

juce::File createSessionLogFile (const juce::File& logFolder, juce::Time now)
{
    const auto fileName = now.formatted ("%Y%m%d_%H%M%S") + "_pegelWerkSession" + ".log";

    if (! logFolder.isDirectory())
        logFolder.createDirectory(); // a failure shows later as a log that cannot be written

    // Oldest first by modification time, then by name. (The creation time JUCE reports on
    // Linux is the inode change time, which a chmod or a restore moves to now.)
    struct OldLog
    {
        juce::File file;
        juce::int64 modified;
    };

    std::vector<OldLog> oldLogs;

    for (const auto& entry : juce::RangedDirectoryIterator (logFolder, false, "*", juce::File::findFiles))
        if (isSessionLogName (entry.getFile().getFileName()))
            oldLogs.push_back ({ entry.getFile(), entry.getFile().getLastModificationTime().toMilliseconds() });

    std::sort (oldLogs.begin(), oldLogs.end(), [] (const OldLog& a, const OldLog& b)
    {
        if (a.modified != b.modified)
            return a.modified < b.modified;

        return a.file.getFileName() < b.file.getFileName();
    });

    // Keep 99 besides the new one. A log that cannot be deleted still counts as gone,
    // so this always ends.
    const auto excess = (int) oldLogs.size() - maxOldSessionLogs;

    for (int i = 0; i < excess; ++i)
        oldLogs[(size_t) i].file.deleteFile();

    return logFolder.getChildFile (fileName);
}

juce::File createSessionLogFile()
{
    return createSessionLogFile (getSessionLogFolder(), juce::Time::getCurrentTime());
}

} // namespace sysctl
