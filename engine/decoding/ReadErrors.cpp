/*
 * Builds the runtime_error values thrown when a file's audio cannot be read.
 */
#include "engine/decoding/ReadErrors.h"

namespace sysctl
{

std::runtime_error readError (const juce::File& file, const std::string& detail)
{
    return std::runtime_error ("Error reading audio data from file: " + file.getFullPathName().toStdString()
                               + (detail.empty() ? std::string() : " (" + detail + ")"));
}

std::runtime_error tooLongError (const juce::File& file, juce::int64 frames)
{
    // Goes through readError, so a too-long track gets the same prefix and path, with the frame
    // count and the limit as the detail.
    return readError (file, "the track is too long: " + std::to_string (frames) + " sample frames, at most "
                                + std::to_string (maxTrackFrames) + " can be read");
}

} // namespace sysctl
