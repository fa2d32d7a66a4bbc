/*
  ==============================================================================

   FileDropOverlay.h
   The component that receives files and folders dragged from the system onto
   the web view, checks them and hands its verdict to the main component.

  ==============================================================================
*/

#pragma once

#include "app/drop/FileDropResult.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace sysctl
{

/**
    A nearly transparent component lying over the web view that is a target for
    the system's file drags.

    On Linux the web view's page runs in a window of another process embedded
    through XEmbed. Drag sources address the outermost drag-aware window under
    the pointer, which is the program's own top-level window, so a system drag
    never reaches the page: JUCE receives it and hands it to the component under
    the pointer. The main component therefore keeps this overlay as a child in
    front of the web view for its whole life. It stays out of sight (the embedded
    window is drawn over it) and takes no mouse events from the page (the X
    server delivers those to the embedded window).

    While the drag hovers, the overlay reports its verdict through onDragEntered;
    a drop goes to onFilesDropped; a drag that has left for good (not back within
    150 ms) to onDragExited. While a job runs, every drag gets the verdict
    jobRunningVerdict() instead, hovering and dropped, and a drop changes nothing.

    The overlay takes every drag, also during a job, and refuses it through its
    verdict. Refusing it in isInterestedInFileDrag would turn drops off for good:
    JUCE's peer remembers the component under a drag, asks it only when the
    pointer reaches another component, and forgets it only on a drop that found a
    target or on a drag that left. A refused drag that is dropped leaves the overlay
    remembered as no target, and every later drag over it (the whole web view) is
    then refused unasked.
*/
class FileDropOverlay  : public juce::Component,
                         public juce::FileDragAndDropTarget,
                         private juce::Timer
{
public:
    using VerdictCallback = std::function<void (const FileDropResult&)>;

    /** Creates the overlay, not visible and without a parent yet. */
    FileDropOverlay (VerdictCallback onFilesDropped,
                     VerdictCallback onDragEntered,
                     std::function<void()> onDragExited);

    ~FileDropOverlay() override;

    /** While set, drags and drops get jobRunningVerdict(), and drops change nothing. */
    void setProcessingActive (bool isActive);

    /** Whether drags are refused at the moment. */
    bool isProcessingActive() const noexcept        { return processingActive; }

    /** Lets the overlay ask whether a job runs whenever a drag reaches it or is
        dropped, so that it need not be told before each drag; the answer is
        stored as if by setProcessingActive.
    */
    void setProcessingActiveQuery (std::function<bool()> query);

    /** The verdict on a set of dragged paths. Each path is either an existing
        folder, accepted whatever it holds, or an existing file with one of the
        supported extensions (compared in lower case). The first path that is
        neither decides the error; later paths are not looked at.
    */
    static FileDropResult validateDrop (const juce::StringArray& paths);

    /** The verdict on any drag while a job runs: not valid, with the reason for the page. */
    static FileDropResult jobRunningVerdict();

    /** How long a drag may be away before it counts as having left. */
    static constexpr int dragExitDelayMs = 150;

    //==============================================================================
    /** @internal */
    void paint (juce::Graphics&) override;
    /** @internal */
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    /** @internal */
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    /** @internal */
    void fileDragExit (const juce::StringArray& files) override;
    /** @internal */
    void filesDropped (const juce::StringArray& files, int x, int y) override;

private:
    void timerCallback() override;
    void refreshProcessingActive();
    FileDropResult verdictOn (const juce::StringArray& paths);

    VerdictCallback onFilesDropped;
    VerdictCallback onDragEntered;
    std::function<void()> onDragExited;
    bool processingActive = false;
    bool dragExitPending = false;
    juce::uint32 dragExitStartMs = 0;
    std::function<bool()> processingActiveQuery;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileDropOverlay)
};

} // namespace sysctl
