/*
  ==============================================================================

   PageResourceProvider.h
   Serves the page's files to the web view from the zip archive compiled into
   the program. Nothing is cached: every request opens the archive again and
   inflates the member it names.

  ==============================================================================
*/

#pragma once

#include "app/webview/WebBrowserComponent.h"

namespace sysctl
{

struct PageResourceProvider
{
    /** The file for a path the web view asks for ("/" is "index.html"; any other
        path names the member after its first "/"), or nothing when there is no
        such member or it has no bytes.
    */
    static std::optional<WebBrowserComponent::Resource> getResource (const juce::String& path);

    /** The bytes of one member of the page archive (exact name), or none. */
    static std::vector<std::byte> readUiArchiveEntry (const juce::String& memberName);

    /** All bytes of a stream, from its start; bytes it fails to deliver stay zero. */
    static std::vector<std::byte> readWholeStream (juce::InputStream& stream);

    /** The MIME type for a file extension (without its dot, any case), or "". */
    static juce::String mimeTypeForExtension (const juce::String& extension);

    /** getResource and readUiArchiveEntry over another archive held in memory. */
    static std::optional<WebBrowserComponent::Resource> getResource (const void* archive, size_t archiveSize,
                                                                     const juce::String& path);
    static std::vector<std::byte> readArchiveEntry (const void* archive, size_t archiveSize,
                                                    const juce::String& memberName);
};

} // namespace sysctl
