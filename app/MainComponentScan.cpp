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
#include "app/webview/JavascriptLiteral.h"
#include "engine/AppConstants.h"

#include <algorithm>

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

    retireScanThread();

    const auto generation = ++scanGeneration;
    juce::Component::SafePointer<MainComponent> self (this);

    auto task = [self, path, generation, scan = scanFolder, completion = std::move (completion)]() mutable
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
        // What the walk leaves out (a name that is not UTF-8) reaches the page as a warning line.
        auto onWarning = [self, isCurrent] (const juce::String& text)
        {
            juce::MessageManager::callAsync ([self, isCurrent, text]
            {
                if (isCurrent())
                    self->runJavaScript ("window.handleWarning(" + toStandardJson (text, true) + ");");
            });
        };

        const bool ok = scan (folder, AppConstants::supportedExtensions, onBatch, onWarning);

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

    scanThread = std::make_unique<ScanThread> (std::move (task));
    scanThread->startThread();
}

void MainComponent::retireScanThread()
{
    // Superseded scans that have ended by now go (their destructors find nothing to wait for).
    supersededScanThreads.erase (std::remove_if (supersededScanThreads.begin(), supersededScanThreads.end(),
                                                 [] (const auto& thread) { return ! thread->isThreadRunning(); }),
                                 supersededScanThreads.end());

    if (scanThread == nullptr)
        return;

    if (! scanThread->isThreadRunning())
    {
        scanThread.reset();
        return;
    }

    // The running scan may be stuck in a slow file system call (a dead network mount):
    // tell it to stop and keep it until it has ended on its own, without waiting for it
    // here. Nothing of it reaches the page any more (its generation is no longer the newest).
    scanThread->signalThreadShouldExit();
    supersededScanThreads.push_back (std::move (scanThread));
}

} // namespace sysctl
