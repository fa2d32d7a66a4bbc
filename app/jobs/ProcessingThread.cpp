/*
 * Builds a BatchProcessor on its own thread and runs it unless an exit was already asked for. Its
 * errors go through reportCurrentException.
 */
#include "app/jobs/ProcessingThread.h"

#include "app/jobs/JobExceptionReporting.h"

namespace sysctl
{

ProcessingThread::ProcessingThread (ProcessingSettings s, JobCompleteCallback complete, JobErrorCallback error)
    : juce::Thread ("Processing Thread"),
      settings (std::move (s)),
      onComplete (std::move (complete)),
      onError (std::move (error))
{
}

ProcessingThread::~ProcessingThread()
{
    stopThread (-1);
}

void ProcessingThread::run()
{
    try
    {
        processor = std::make_unique<BatchProcessor> (settings);

        if (! threadShouldExit())
            processor->run();
    }
    catch (...)
    {
        reportCurrentException (onError);
    }

    // Posted after a cancel or an error as well, so the owner always hears of the end.
    if (onComplete)
        juce::MessageManager::callAsync (onComplete);
}

} // namespace sysctl
