/*
  ==============================================================================

   PcmLimiting.h
   The limiter's path through a WAV or AIFF working copy: its samples read a
   block at a time, limited and written into a new file that then takes the
   working copy's place.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/PcmLayout.h"
#include "engine/decoding/StreamIo.h"
#include "engine/limiter/LimiterProcessor.h"

namespace sysctl
{

/** Limits the first numFrames frames of the sample data of a WAV or AIFF working copy.

    The frames are read from the file a block at a time (PcmFileSource), go through the
    limiter and are written, in the file's own encoding, into a new file beside it
    (a TemporaryFile) between copies of the bytes before and after them; the new file
    then replaces the working copy (moveFileIntoPlace). So the file comes out as rewriting
    its samples in place would leave it, byte for byte, without ever holding the track.

    `layout` must have no problem and a sample encoding of the codec (the rewriters check
    both), and its samples must be rewritten at numFrames frames from its data offset.

    Returns the limiter's largest gain reduction in dB. On every failure the working copy is
    exactly as it was and the new file is gone:
    - ExcessiveGainReductionException from the limiter passes through;
    - a sample block that cannot be read fails (StreamIo::fail) as `failures.extract`, caused
      by `failures.read`, which is logged first; it takes precedence over the limiter's refusal;
    - a new file that cannot be written fails as `failures.write`, after the limiter has gone
      through the whole track (so its refusal takes precedence);
    - a new file that cannot replace the working copy fails with
      "ERROR: Failed to replace original file: " and the working copy's name.
*/
float limitIntoNewFile (const juce::File& workingFile, const PcmLayout& layout, int numFrames,
                        LimiterProcessor& limiter, const StreamIo::SampleDataFailures& failures);

} // namespace sysctl
