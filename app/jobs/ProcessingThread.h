/*
  ==============================================================================

   ProcessingThread.h
   The job thread of a processing job: runs one BatchProcessor.

  ==============================================================================
*/

#pragma once

#include "engine/batch/JobRecords.h"
#include "engine/batch/BatchProcessor.h"

namespace sysctl
{

//==============================================================================
/**
    Runs a processing job on a thread of its own ("Processing Thread").

    Everything is taken by value when the object is made; the owner starts the
    thread. The run never lets an exception escape: its text is logged and
    passed to onError. Every run ends by posting onComplete to the message
    thread. The destructor stops and joins the thread before any member goes.
*/
class ProcessingThread : public juce::Thread
{
public:
    ProcessingThread (ProcessingSettings settings, JobCompleteCallback onComplete, JobErrorCallback onError);
    ~ProcessingThread() override;

    void run() override;

private:
    ProcessingSettings settings;
    JobCompleteCallback onComplete;
    JobErrorCallback onError;
    std::unique_ptr<BatchProcessor> processor;

    JUCE_DECLARE_NON_COPYABLE (ProcessingThread)
};

} // namespace sysctl
