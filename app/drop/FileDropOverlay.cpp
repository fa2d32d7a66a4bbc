/*
  ==============================================================================

   FileDropOverlay.cpp

  ==============================================================================
*/

#include "app/drop/FileDropOverlay.h"

#include "engine/AppConstants.h"

namespace sysctl
{

FileDropOverlay::FileDropOverlay (VerdictCallback filesDroppedCallback,
                                  VerdictCallback dragEnteredCallback,
                                  std::function<void()> dragExitedCallback)
    : onFilesDropped (std::move (filesDroppedCallback)),
      onDragEntered (std::move (dragEnteredCallback)),
      onDragExited (std::move (dragExitedCallback))
{
    setInterceptsMouseClicks (true, false);
    setAlwaysOnTop (true);
    setOpaque (false);
}

FileDropOverlay::~FileDropOverlay()
{
    stopTimer();
}

void FileDropOverlay::setProcessingActive (bool isActive)
{
    processingActive = isActive;
}

void FileDropOverlay::setProcessingActiveQuery (std::function<bool()> query)
{
    processingActiveQuery = std::move (query);
}

void FileDropOverlay::refreshProcessingActive()
{
    if (processingActiveQuery != nullptr)
        setProcessingActive (processingActiveQuery());
}

//==============================================================================
/** The extension of a file name as the drop check compares it: from the name's
    last dot on, lower-cased, and always beginning with a dot (a name without
    one gives ".").
*/
static juce::String dropExtensionOf (const juce::String& fileName)
{
    const auto dot = fileName.lastIndexOfChar ('.');
    auto extension = dot >= 0 ? fileName.substring (dot).toLowerCase() : juce::String();

    if (! extension.startsWithChar ('.'))
        extension = "." + extension;

    return extension;
}

FileDropResult FileDropOverlay::validateDrop (const juce::StringArray& paths)
{
    FileDropResult result;

    if (paths.isEmpty())
    {
        result.error = "No files dropped";
        return result;
    }

    for (const auto& path : paths)
    {
        // A drag source may hand over something that is no local path at all (a web
        // address, a relative name, a name beginning with "~"); juce::File would quietly
        // take it relative to the working folder or the home folder, so such a text is
        // only ever treated as a name.
        const bool absolute = juce::File::isAbsolutePath (path) && ! path.startsWithChar ('~');
        const auto file = absolute ? juce::File (path) : juce::File();

        if (absolute && file.isDirectory())
            continue;

        const auto fileName = absolute ? file.getFileName()
                                       : path.fromLastOccurrenceOf ("/", false, false);
        const auto extension = dropExtensionOf (fileName);

        if (! AppConstants::supportedExtensions.contains (extension))
        {
            result.error = "File format '" + extension + "' of file '" + fileName + "' is not supported";
            return result;
        }

        // A supported name alone is not enough: a file that is not there would be listed
        // as a track and its folder taken as the input folder.
        if (! (absolute && file.existsAsFile()))
        {
            result.error = "File '" + fileName + "' does not exist";
            return result;
        }
    }

    const juce::File first (paths[0]);

    result.isValid = true;
    result.files = paths;
    result.path = first.isDirectory() ? paths[0] : first.getParentDirectory().getFullPathName();
    return result;
}

FileDropResult FileDropOverlay::jobRunningVerdict()
{
    FileDropResult result;
    result.error = "A job is running; drop the folder when it has ended";
    return result;
}

FileDropResult FileDropOverlay::verdictOn (const juce::StringArray& paths)
{
    refreshProcessingActive();
    return processingActive ? jobRunningVerdict() : validateDrop (paths);
}

//==============================================================================
void FileDropOverlay::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black.withAlpha (0.01f));
}

bool FileDropOverlay::isInterestedInFileDrag (const juce::StringArray&)
{
    // Every drag, also during a job: its verdict refuses it then (see the class comment).
    refreshProcessingActive();
    return true;
}

void FileDropOverlay::fileDragEnter (const juce::StringArray& files, int, int)
{
    stopTimer();
    dragExitPending = false;

    if (onDragEntered != nullptr)
        onDragEntered (verdictOn (files));
}

void FileDropOverlay::fileDragExit (const juce::StringArray&)
{
    dragExitPending = true;
    dragExitStartMs = juce::Time::getMillisecondCounter();
    startTimer (dragExitDelayMs);
}

void FileDropOverlay::timerCallback()
{
    // JUCE's timer thread counts the time it was idle against a timer that has just
    // started, so the first callback may come early: wait out the rest of the delay.
    const auto waited = (int) (juce::Time::getMillisecondCounter() - dragExitStartMs);

    if (dragExitPending && waited < dragExitDelayMs)
    {
        startTimer (dragExitDelayMs - waited);
        return;
    }

    stopTimer();

    if (dragExitPending)
    {
        dragExitPending = false;

        if (onDragExited != nullptr)
            onDragExited();
    }
}

void FileDropOverlay::filesDropped (const juce::StringArray& files, int, int)
{
    stopTimer();
    dragExitPending = false;

    const auto verdict = verdictOn (files);

    if (onFilesDropped != nullptr)
        onFilesDropped (verdict);
}

} // namespace sysctl
