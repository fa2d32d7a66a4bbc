/*
 * Maps each lower-case extension to its format strategy in two tables with matching rows:
 * processorFactories makes a processor that owns a new strategy, and refusalChecks asks that
 * strategy whether it would refuse to rewrite a track. create throws for an extension that has no
 * row, while refusalFor answers nothing for it, so a new format needs a row in both tables.
 */
#include "engine/batch/ProcessorFactory.h"

#include "engine/formats/AiffFileProcessingStrategy.h"
#include "engine/formats/FlacFileProcessingStrategy.h"
#include "engine/formats/WavFileProcessingStrategy.h"
#include "engine/mp3/Mp3FileProcessingStrategy.h"

#include <stdexcept>

namespace sysctl
{

// One row per extension (lower case, with the dot). A format is added with one row of
// the form { ".ext", &makeProcessorFor<ItsStrategy> } and the include of its header.
const std::unordered_map<std::string, ProcessorMaker> processorFactories {
    { ".mp3",  &makeProcessorFor<Mp3FileProcessingStrategy> },
    { ".wav",  &makeProcessorFor<WavFileProcessingStrategy> },
    { ".aiff", &makeProcessorFor<AiffFileProcessingStrategy> },
    { ".aif",  &makeProcessorFor<AiffFileProcessingStrategy> },
    { ".flac", &makeProcessorFor<FlacFileProcessingStrategy> },
};

namespace
{
    using RefusalCheck = std::optional<RewriteRefusal> (*) (const juce::File&, bool limited, float gainDb);

    // Fits a strategy whose refusalFor takes only the file to the three-argument check, ignoring
    // the limiter flag and the gain; the MP3 strategy's own check takes both.
    template <typename StrategyType>
    std::optional<RewriteRefusal> refusalOfHeader (const juce::File& track, bool, float)
    {
        return StrategyType::refusalFor (track);
    }

    // The rows of processorFactories, each with its strategy's check.
    const std::unordered_map<std::string, RefusalCheck> refusalChecks {
        { ".mp3",  &Mp3FileProcessingStrategy::refusalFor },
        { ".wav",  &refusalOfHeader<WavFileProcessingStrategy> },
        { ".aiff", &refusalOfHeader<AiffFileProcessingStrategy> },
        { ".aif",  &refusalOfHeader<AiffFileProcessingStrategy> },
        { ".flac", &refusalOfHeader<FlacFileProcessingStrategy> },
    };
}

std::optional<RewriteRefusal> ProcessorFactory::refusalFor (const std::string& extension, const juce::File& track,
                                                            bool limited, float gainDb)
{
    const auto row = refusalChecks.find (extension);
    // An extension without a row is no refusal rather than an error: ".ogg" gives std::nullopt
    // here, while create would throw for it.
    return row != refusalChecks.end() ? row->second (track, limited, gainDb) : std::nullopt;
}

std::unique_ptr<AudioFileProcessor> ProcessorFactory::create (const std::string& extension) const
{
    const auto row = processorFactories.find (extension);

    // The key must match exactly, so ".WAV" finds no row and throws; callers lower-case the
    // extension first.
    if (row == processorFactories.end())
        throw std::runtime_error ("Unsupported file format: " + extension);

    return row->second();
}

} // namespace sysctl
