/*
  ==============================================================================

   PageResourceProviderTest.cpp
   The page files served from the archive compiled into the program, and the
   lookup rules of the provider over a small archive made here.

  ==============================================================================
*/

#include "ShellTestSupport.h"
#include "app/PageResourceProvider.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;

namespace
{

juce::String asText (const std::vector<std::byte>& bytes)
{
    // Decodes the served bytes as UTF-8, for comparison with the source files.
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes.data()), (int) bytes.size());
}

juce::File uiSource (const juce::String& relative)
{
    // Reads the page's source files from the ui folder under the directory named in PW_SOURCE_DIR,
    // so they can be compared with what the compiled archive serves.
    return juce::File (juce::SystemStats::getEnvironmentVariable ("PW_SOURCE_DIR", {})).getChildFile ("ui/" + relative);
}

/** A zip archive in memory with the given members (name, text). */
juce::MemoryBlock makeArchive (const std::vector<std::pair<juce::String, juce::String>>& members)
{
    // Each member is stored at compression level 9 with the current time. The input stream keeps
    // its own copy of the text, and the builder owns the stream.
    juce::ZipFile::Builder builder;
    for (const auto& [name, text] : members)
        builder.addEntry (new juce::MemoryInputStream (text.toRawUTF8(), text.getNumBytesAsUTF8(), true), 9, name,
                          juce::Time::getCurrentTime());

    juce::MemoryOutputStream out;
    // No progress callback is passed.
    builder.writeToStream (out, nullptr);
    return out.getMemoryBlock();
}

} // namespace

TEST (PageResourceProvider, ServesThePageFromTheCompiledArchive)
{
    struct Case { const char* path; const char* mimeType; const char* source; };
    // A null source means the served file is not a single source file. The script's contents are
    // checked after the loop.
    const Case cases[] = {
        { "/",                        "text/html",      "index.html" },
        { "/index.html",              "text/html",      "index.html" },
        { "/assets/index.css",        "text/css",       "src/style.css" },
        { "/assets/index.js",         "text/javascript", nullptr },
        { "/pegelwerk-logo.svg",      "image/svg+xml",  "pegelwerk-logo.svg" },
        { "/pegelwerk-logo-dark.svg", "image/svg+xml",  "pegelwerk-logo-dark.svg" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto resource = PageResourceProvider::getResource (c.path);
        // ASSERT ends the whole test on a miss, because the following lines dereference the
        // resource.
        ASSERT_TRUE (resource.has_value());
        EXPECT_EQ (resource->mimeType, c.mimeType);

        if (c.source != nullptr)
        {
            EXPECT_EQ (asText (resource->data), uiSource (c.source).loadFileAsString());
        }
    }

    // The one script holds the bridge client followed by the page's own script.
    const auto script = asText (PageResourceProvider::getResource ("/assets/index.js")->data);
    // The served script must begin with bridge.js exactly and contain app.js somewhere after it.
    EXPECT_TRUE (script.startsWith (uiSource ("src/bridge.js").loadFileAsString()));
    EXPECT_TRUE (script.contains (uiSource ("src/app.js").loadFileAsString()));
}

TEST (PageResourceProvider, MissingMembersAreLoggedAndNotServed)
{
    struct Case { const char* path; std::vector<juce::String> log; };
    // Lookups are case-sensitive, and the name is everything after the first "/", which is empty
    // for "no-slash". Most misses log two lines. The folder entry logs only the second, because it
    // is found but has no bytes.
    const std::vector<Case> cases = {
        { "/Index.html",     { "Resource Provider Internal: FAILED to find file: 'Index.html'", "Resource not found: Index.html" } },
        { "/missing.txt",    { "Resource Provider Internal: FAILED to find file: 'missing.txt'", "Resource not found: missing.txt" } },
        { "no-slash",        { "Resource Provider Internal: FAILED to find file: ''", "Resource not found: " } },
        // the folder entry exists but has no bytes: found, then treated as missing
        { "/assets/",        { "Resource not found: assets/" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        // The capturing logger is the destination only for this case, so `lines` holds this
        // lookup's log alone.
        pwtest::CapturingLogger log;
        EXPECT_FALSE (PageResourceProvider::getResource (c.path).has_value());
        EXPECT_EQ (log.lines, juce::StringArray (c.log.data(), (int) c.log.size()));
    }
}

TEST (PageResourceProvider, MemberNamesAreExactButExtensionsAnyCase)
{
    // Upper-case extension, an extension outside the table, no extension, a nested path, and a
    // member with no bytes.
    const auto archive = makeArchive ({ { "img/LOGO.SVG", "<svg/>" }, { "font.woff", "w" }, { "README", "r" },
                                        { "deep/er/data.json", "{}" }, { "empty.txt", "" } });

    struct Case { const char* path; bool found; const char* mimeType; };
    const Case cases[] = {
        { "/img/LOGO.SVG",           true,  "image/svg+xml" },
        { "/img/logo.svg",           false, "" },
        { "/font.woff",              true,  "" },    // woff is not woff2
        { "/README",                 true,  "" },    // no extension
        { "/deep/er/data.json",      true,  "application/json" },
        { "/empty.txt",              false, "" },    // no bytes: not served
        { "x/deep/er/data.json",     true,  "application/json" }, // everything after the first "/"
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        pwtest::CapturingLogger log;
        // The overload that reads the given archive bytes instead of the compiled one.
        const auto resource = PageResourceProvider::getResource (archive.getData(), archive.getSize(), c.path);
        // A found-state mismatch stops the test before the resource is dereferenced.
        ASSERT_EQ (resource.has_value(), c.found);

        if (c.found)
        {
            EXPECT_EQ (resource->mimeType, c.mimeType);
        }
    }
}

TEST (PageResourceProvider, MimeTable)
{
    // Extensions are given without the dot and matched in any case. Unknown ones, the empty
    // string, or a leading dot give an empty type.
    const std::pair<const char*, const char*> table[] = {
        { "htm", "text/html" }, { "html", "text/html" }, { "txt", "text/plain" }, { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" }, { "svg", "image/svg+xml" }, { "ico", "image/vnd.microsoft.icon" },
        { "json", "application/json" }, { "png", "image/png" }, { "css", "text/css" },
        { "map", "application/json" }, { "js", "text/javascript" }, { "woff2", "font/woff2" },
        { "JS", "text/javascript" }, { "Html", "text/html" },
        { "woff", "" }, { "gif", "" }, { "", "" }, { ".js", "" },
    };

    for (const auto& [extension, mimeType] : table)
        EXPECT_EQ (PageResourceProvider::mimeTypeForExtension (extension), mimeType) << extension;
}

TEST (PageResourceProvider, LargeMemberIsReadWhole)
{
    juce::MemoryOutputStream text;
    // Seed 7 makes the text the same on every run. 300000 numbers of up to eight hex digits each
    // give up to 2.4 million characters.
    juce::Random random (7);
    for (int i = 0; i < 300000; ++i)
        text << juce::String::toHexString (random.nextInt());

    const auto big = text.toString();

    const auto archive = makeArchive ({ { "big.txt", big } });
    const auto resource = PageResourceProvider::getResource (archive.getData(), archive.getSize(), "/big.txt");

    ASSERT_TRUE (resource.has_value());
    // The whole member must come back, not a truncated part.
    EXPECT_EQ (asText (resource->data), big);
}
