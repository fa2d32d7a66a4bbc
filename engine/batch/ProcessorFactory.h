/*
  ==============================================================================

   ProcessorFactory.h
   Chooses the format strategy for a track by its file extension.

  ==============================================================================
*/

#pragma once

#include "engine/batch/AudioFileProcessor.h"
#include "engine/formats/RewriteRefusal.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace sysctl
{

/** Makes a new processor that owns a new strategy of one format. */
using ProcessorMaker = std::function<std::unique_ptr<AudioFileProcessor>()>;

/** The process-wide table of makers, keyed by lower-case extension with its dot
    (".wav", ".aiff", ...). Built during static initialisation, never changed afterwards.
*/
extern const std::unordered_map<std::string, ProcessorMaker> processorFactories;

/** A maker for the table: a processor owning a new StrategyType. */
template <typename StrategyType>
std::unique_ptr<AudioFileProcessor> makeProcessorFor()
{
    return std::make_unique<AudioFileProcessor> (std::make_unique<StrategyType>());
}

//==============================================================================
/** Stateless front of processorFactories. */
class ProcessorFactory
{
public:
    /** Makes the processor for a track.

        @param extension  the track's extension with its dot, already in lower case
                          (".wav"); it is compared exactly.

        Throws std::runtime_error "Unsupported file format: " + extension when the table
        has no row for it.
    */
    std::unique_ptr<AudioFileProcessor> create (const std::string& extension) const;

    /** Why the strategy for `extension` would refuse the track, asked of the strategy itself
        (its refusalFor: the same reading of the header that it rewrites by), or nothing.
        `limited` tells whether the track goes through the limiter, `gainDb` is the plain gain
        otherwise. Nothing for an extension without a row.
    */
    static std::optional<RewriteRefusal> refusalFor (const std::string& extension, const juce::File& track,
                                                     bool limited, float gainDb);
};

} // namespace sysctl
