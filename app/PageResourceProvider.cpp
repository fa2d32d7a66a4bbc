/*
  ==============================================================================

   PageResourceProvider.cpp

  ==============================================================================
*/

#include "app/PageResourceProvider.h"

#include "UiBinaryData.h"

#include <unordered_map>

namespace sysctl
{

// Keys are lower-case extensions without their dot. mimeTypeForExtension lowers its argument
// before the lookup, so "PNG" and "png" find the same entry.
static const std::unordered_map<juce::String, const char*> mimeTypes {
    { "htm",   "text/html" },
    { "html",  "text/html" },
    { "txt",   "text/plain" },
    { "jpg",   "image/jpeg" },
    { "jpeg",  "image/jpeg" },
    { "svg",   "image/svg+xml" },
    { "ico",   "image/vnd.microsoft.icon" },
    { "json",  "application/json" },
    { "png",   "image/png" },
    { "css",   "text/css" },
    { "map",   "application/json" },
    { "js",    "text/javascript" },
    { "woff2", "font/woff2" }
};

juce::String PageResourceProvider::mimeTypeForExtension (const juce::String& extension)
{
    // Example: "Map" is lowered to "map" and gives "application/json"; an extension not in the
    // table gives an empty string.
    const auto it = mimeTypes.find (extension.toLowerCase());
    return it != mimeTypes.end() ? juce::String (it->second) : juce::String();
}

std::vector<std::byte> PageResourceProvider::readWholeStream (juce::InputStream& stream)
{
    const auto length = stream.getTotalLength();
    // A stream that reports a negative (unknown) length is clamped to 0, which gives an empty
    // vector and no read.
    std::vector<std::byte> bytes ((size_t) juce::jmax ((juce::int64) 0, length));

    // The stream is rewound so that all bytes are read, even if something has already moved its
    // position.
    stream.setPosition (0);

    // The count that read returns is not checked, so any bytes the stream fails to deliver stay
    // zero.
    if (! bytes.empty())
        stream.read (bytes.data(), (int) bytes.size());

    return bytes;
}

std::vector<std::byte> PageResourceProvider::readArchiveEntry (const void* archive, size_t archiveSize,
                                                               const juce::String& memberName)
{
    // With false the stream reads the archive memory in place without copying it, so the archive
    // must outlive this function's zip and streams.
    juce::MemoryInputStream archiveStream (archive, archiveSize, false);
    juce::ZipFile zip (archiveStream);

    // The member is looked up by its exact name, with no leading slash.
    const auto* entry = zip.getEntry (memberName);

    if (entry == nullptr)
    {
        juce::Logger::writeToLog ("Resource Provider Internal: FAILED to find file: '" + memberName + "'");
        return {};
    }

    // The unique_ptr owns the entry stream, so it is deleted when this function returns.
    std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (*entry));

    if (stream == nullptr)
    {
        juce::Logger::writeToLog ("Resource Provider Internal: FAILED to create stream for file: '" + memberName + "'");
        return {};
    }

    // A member with no bytes also gives an empty vector, and getResource treats that in the same
    // way as a missing member.
    return readWholeStream (*stream);
}

std::optional<WebBrowserComponent::Resource> PageResourceProvider::getResource (const void* archive, size_t archiveSize,
                                                                                const juce::String& path)
{
    // "/" is mapped to "index.html"; "/assets/app.js" gives "assets/app.js" (everything after the
    // first slash). A path with no slash gives an empty name, which matches no member.
    const auto memberName = path == "/" ? juce::String ("index.html") : path.fromFirstOccurrenceOf ("/", false, false);
    auto bytes = readArchiveEntry (archive, archiveSize, memberName);

    if (bytes.empty())
    {
        juce::Logger::writeToLog ("Resource not found: " + memberName);
        return std::nullopt;
    }

    // The extension is taken after the last dot, so "assets/app.min.js" gives "js".
    const auto extension = memberName.fromLastOccurrenceOf (".", false, false);
    return WebBrowserComponent::Resource { std::move (bytes), mimeTypeForExtension (extension) };
}

std::vector<std::byte> PageResourceProvider::readUiArchiveEntry (const juce::String& memberName)
{
    // Each call opens the compiled-in archive again and inflates the member it names.
    return readArchiveEntry (UiBinaryData::ui_dist_zip, (size_t) UiBinaryData::ui_dist_zipSize, memberName);
}

std::optional<WebBrowserComponent::Resource> PageResourceProvider::getResource (const juce::String& path)
{
    return getResource (UiBinaryData::ui_dist_zip, (size_t) UiBinaryData::ui_dist_zipSize, path);
}

} // namespace sysctl
