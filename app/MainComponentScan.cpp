/*
  ==============================================================================

   MainComponentScan.cpp
   The native function getAudioFilesInDirectory: lists the audio files under a
   folder on a scan thread and streams them to the page's onTracksDiscovered in
   batches. Only the newest scan reaches the page.

  ==============================================================================
*/

#include "app/MainComponent.h"

#include "app/scan/ScanThread.h"
#include "engine/AppConstants.h"

namespace sysctl
{

void MainComponent::handleGetAudioFilesInDirectory (const Arguments& arguments, Completion completion)
{
    if (arguments.isEmpty())
    {
        completeNativeCall (std::move (completion), false, {}, "Error: Missing directory path");
        return;
    }

    const auto path = arguments[0].toString();

    if (scanThread != nullptr && scanThread->isThreadRunning())
        scanThread->signalThreadShouldExit();

    const auto generation = ++scanGeneration;
    juce::Component::SafePointer<MainComponent> self (this);

    auto task = [self, path, generation, completion = std::move (completion)]() mutable
    {
        auto isCurrent = [self, generation]
        {
            auto* component = self.getComponent();
            return component != nullptr && component->scanGeneration == generation;
        };

        auto onBatch = [self, isCurrent] (const juce::Array<juce::var>& batch)
        {
            auto* message = new juce::DynamicObject();
            message->setProperty ("files", batch);
            const juce::var batchMessage (message);

            juce::MessageManager::callAsync ([self, isCurrent, batchMessage]
            {
                if (isCurrent())
                    self->callPageFunction ("onTracksDiscovered", batchMessage);
            });
        };

        // Only absolute paths name a folder; anything else cannot be scanned.
        const auto folder = juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
        const bool ok = scanForAudioFiles (folder, AppConstants::supportedExtensions, onBatch);

        if (juce::Thread::currentThreadShouldExit())
            return; // superseded or closing: nothing more of this scan reaches the page

        // A batch reaches the page three turns of the message loop after it was posted (this
        // delivery, then the two of callPageFunction), an answer through completeNativeCall only
        // two: one more turn here keeps the answer behind the last batch.
        juce::MessageManager::callAsync ([self, isCurrent, ok, completion = std::move (completion)]() mutable
        {
            if (! isCurrent())
                return;

            juce::MessageManager::callAsync ([self, isCurrent, ok, completion = std::move (completion)]() mutable
            {
                if (isCurrent())
                    self->completeNativeCall (std::move (completion), ok, {},
                                              ok ? juce::String() : juce::String ("Scan failed or cancelled"));
            });
        });
    };

    // Replacing the old thread waits until it has noticed its exit flag and ended.
    scanThread = std::make_unique<ScanThread> (std::move (task));
    scanThread->startThread();
}

} // namespace sysctl
