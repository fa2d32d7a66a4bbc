/*
  ==============================================================================

   MainComponentDrop.cpp
   The main component's side of the drop overlay: what happens to a drop and to
   a drag that has left, and the verdict in the form the page receives.

  ==============================================================================
*/

#include "app/MainComponent.h"

namespace sysctl
{

juce::var MainComponent::fileDropResultToVar (const FileDropResult& result)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("isValid", result.isValid);
    object->setProperty ("path", result.path);

    if (! result.files.isEmpty())
    {
        juce::Array<juce::var> files;
        for (const auto& file : result.files)
            files.add (file);

        object->setProperty ("files", files);
    }

    if (! result.isValid)
        object->setProperty ("error", result.error);

    return juce::var (object);
}

bool MainComponent::jobBlocksDrops() const
{
    const juce::ScopedLock guard (lock);
    return (processingThread != nullptr && processingThread->isThreadRunning())
        || (analysisThread != nullptr && analysisThread->isThreadRunning());
}

void MainComponent::onOverlayFileDrop (const FileDropResult& result)
{
    if (result.isValid)
        lastInputPath = result.path;

    callPageFunction ("onFileDrop", fileDropResultToVar (result));
}

void MainComponent::onOverlayDragExit()
{
    callPageFunction ("onDragExit", juce::var());
}

} // namespace sysctl
