/*
  ==============================================================================

   ScanThread.h
   The thread that walks a folder for audio files, and the walk itself.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

namespace sysctl
{

//==============================================================================
/**
    Runs one task on a thread named "Directory Scan Thread".

    The destructor signals the thread and waits, without a time limit, until it
    has ended; only then is the task destroyed, so the task never outlives
    anything it captured.
*/
class ScanThread  : public juce::Thread
{
public:
    explicit ScanThread (std::function<void()> taskToRun);
    ~ScanThread() override;

    void run() override;

private:
    std::function<void()> task;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScanThread)
};

//==============================================================================
/** True when a file name begins with "." (such files and folders are left out of a scan). */
bool isDotName (const juce::String& fileName);

/** Number of records handed to the batch callback at a time. */
static constexpr int scanBatchSize = 100;

/**
    Lists every file under a folder, sub-folders included, whose lower-cased
    extension is one of `extensions` (lower case, with a leading dot).

    Each file becomes a record {filename, path, extension, inputPath}, where
    inputPath is the scanned folder's parent. Records go to onBatch in groups of
    scanBatchSize, in the order found; the rest follows once the walk is complete.
    Names beginning with "." are skipped, folders of that name are not entered.
    A file whose name is not valid UTF-8 and would be listed, or a folder of such a
    name, is left out, and onWarning (when it holds a function) gets a text that
    names it (each byte that is not part of a UTF-8 character written as \xNN) and
    the folder it lies in.
    The entries of a folder are taken in order of their names. Symbolic links are
    followed, but every real folder (device and inode) is entered once only,
    under the first path that reaches it, so that links that loop end and no
    track is listed twice through them.

    The walk looks at juce::Thread::currentThreadShouldExit() before every entry
    and gives up at once when it is set.

    @returns true when the whole tree was walked; false when the folder is not an
             existing directory (nothing is delivered) or the walk was told to stop
             (no remainder is delivered).
*/
bool scanForAudioFiles (const juce::File& folder,
                        const juce::StringArray& extensions,
                        std::function<void (const juce::Array<juce::var>&)> onBatch,
                        std::function<void (const juce::String&)> onWarning = {});

/** The signature of scanForAudioFiles. */
using ScanFunction = std::function<bool (const juce::File&, const juce::StringArray&,
                                         std::function<void (const juce::Array<juce::var>&)>,
                                         std::function<void (const juce::String&)>)>;

/** True when the bytes are well-formed UTF-8 (no overlong forms, surrogates, or code points
    beyond U+10FFFF). */
bool isValidUtf8 (const std::string& bytes);

/** The bytes as text, with each byte that is not part of a well-formed UTF-8 character
    written as "\xNN" (two lower-case hexadecimal digits): "caf\xe9.wav". */
juce::String withInvalidBytesEscaped (const std::string& bytes);

} // namespace sysctl
