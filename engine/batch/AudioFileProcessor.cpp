#include "engine/batch/AudioFileProcessor.h"

#include "engine/AppConstants.h"
#include "engine/analysis/TrackLevelMeter.h"
#include "engine/staging/StagingArea.h"

#include <stdexcept>

namespace sysctl
{

namespace
{
    /** The limiter's output ceiling for a track: lower for MP3, whose encoder adds to the peaks. */
    float ceilingFor (bool isMp3) noexcept
    {
        return isMp3 ? AppConstants::mp3LimiterCeilingDb : -0.2f;
    }
}

AudioFileProcessor::AudioFileProcessor (std::unique_ptr<IAudioFileProcessingStrategy> strategyToUse)
    : strategy (std::move (strategyToUse))
{
}

ProcessResult AudioFileProcessor::process (const juce::File& workingFile,
                                           const juce::File& destination,
                                           float linearGain,
                                           bool useLimiter)
{
    ProcessResult result;

    // The folder is made only when the working copy goes into it, so a run that is
    // cancelled leaves none behind; a folder that could never be made fails the track now.
    const auto outputFolder = destination.getParentDirectory();
    const auto created = checkFolderCanBeMade (outputFolder);

    if (created.failed())
    {
        // Going on would let the caller commit a working copy that was never levelled.
        const auto line = "ERROR: Failed to create output directory: " + outputFolder.getFullPathName()
                          + " - Error: " + created.getErrorMessage();
        juce::Logger::writeToLog (line);
        throw std::runtime_error (line.toStdString());
    }

    if (! workingFile.exists())
        juce::Logger::writeToLog ("WARNING: audio file doesn't exist: " + workingFile.getFullPathName());

    if (! workingFile.hasReadAccess())
        juce::Logger::writeToLog ("WARNING: audio file can't be read (no permission): " + workingFile.getFullPathName());

    std::unique_ptr<LimiterProcessor> limiter;
    std::unique_ptr<TrackLevelMeter> meter;
    const bool isMp3 = workingFile.getFileExtension().equalsIgnoreCase (".mp3");

    if (useLimiter)
    {
        juce::Logger::writeToLog ("Creating limiter for " + workingFile.getFileName()
                                  + " (wouldClip=true, gainAdjustment=" + juce::String (linearGain) + ")");

        // What the limiter hands on is what a PCM or FLAC file holds (up to its sample format's
        // rounding), so it is measured on its way there, without reading the file again.
        limiter = createLimiter (linearGain, isMp3, isMp3 ? nullptr : &meter);
        result.limiterCeilingDb = ceilingFor (isMp3);
    }

    result.limiterGainReductionDb = strategy->process (workingFile, linearGain, std::move (limiter));
    result.encoderCutDb = strategy->getLastEncoderCutDb();

    if (meter != nullptr)
        result.writtenLevels = meter->getResult();

    return result;
}

std::unique_ptr<LimiterProcessor> AudioFileProcessor::createLimiter (float linearGain, bool isMp3,
                                                                     std::unique_ptr<TrackLevelMeter>* meter)
{
    LimiterSettings settings;
    settings.ceilingDb = ceilingFor (isMp3);
    settings.driveDb = juce::Decibels::gainToDecibels (linearGain, AppConstants::decibelFloor) - settings.ceilingDb;

    auto limiter = std::make_unique<LimiterProcessor> (std::make_unique<LimiterDsp> (settings));

    if (meter != nullptr)
        limiter->setOutputTap ([meter] (const juce::AudioBuffer<float>& frames, double sampleRate)
        {
            if (*meter == nullptr && LoudnessMeter::isSampleRateUsable (sampleRate))
                *meter = std::make_unique<TrackLevelMeter> (sampleRate, frames.getNumChannels());

            if (*meter != nullptr)
            {
                (*meter)->addBlock (frames);

                // Samples that are not finite numbers are refused here, while the rewrite's new
                // file is not yet in place: the working copy stays as it was.
                (*meter)->checkFinite();
            }
        });

    return limiter;
}

} // namespace sysctl
