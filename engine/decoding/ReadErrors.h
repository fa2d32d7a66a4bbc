/*
  ==============================================================================

   ReadErrors.h
   The errors of a file whose audio cannot be read, shared by the reader and
   every block source.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace sysctl
{

/** Frames of one track that one buffer can hold. */
constexpr juce::int64 maxTrackFrames = std::numeric_limits<int>::max();

/** The error for a file whose audio cannot be read: "Error reading audio data from file:
    <full path>", and " (<detail>)" after it when a detail is given. */
std::runtime_error readError (const juce::File& file, const std::string& detail = {});

/** The error for a track of `frames` frames, more than maxTrackFrames. */
std::runtime_error tooLongError (const juce::File& file, juce::int64 frames);

} // namespace sysctl
