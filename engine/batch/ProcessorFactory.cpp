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

std::unique_ptr<AudioFileProcessor> ProcessorFactory::create (const std::string& extension) const
{
    const auto row = processorFactories.find (extension);

    if (row == processorFactories.end())
        throw std::runtime_error ("Unsupported file format: " + extension);

    return row->second();
}

} // namespace sysctl
