/*
  ==============================================================================

   SettingsFileDamageTest.cpp
   Damaged settings files that JUCE's XML reader would read past the end of
   its text or never finish reading: the store sets them aside and starts from
   the defaults; files that the reader handles are read as before.

  ==============================================================================
*/

#include "app/settings/SettingsStore.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace sysctl;

namespace
{

class SettingsFileDamageTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui; // the delayed save runs on a timer
    pwtest::TempDir temp;
    juce::File file = temp.file ("pegelWerk/pegelwerk_settings.xml");
    juce::File aside = SettingsStore::getUnreadableCopyFile (file);

    void SetUp() override    { ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk()); }

    void writeFile (const char* text)   { ASSERT_TRUE (file.replaceWithData (text, std::strlen (text))); }

    static std::string bytesOf (const juce::File& f)
    {
        juce::MemoryBlock block;
        f.loadFileAsData (block);
        return { static_cast<const char*> (block.getData()), block.getSize() };
    }
};

} // namespace

TEST_F (SettingsFileDamageTest, UnreadableFilesAreSetAsideAndTheDefaultsHold)
{
    // JUCE's reader runs past the end of the first two (bytes that are not UTF-8) and
    // loops for ever on the others (a processing instruction before text).
    const char* const damaged[] = {
        "<PROPERTIES>\xff",
        "<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"backup_path\" val=\"\xe2\x82\"/></PROPERTIES>",
        "<PROPERTIES><?x?>a</PROPERTIES>",
        "<?xml version=\"1.0\"?>\n<PROPERTIES>\n  <VALUE name=\"backup_enabled\" val=\"1\"/>\n"
        "  <!-- note --> <?pi one?> <?pi two?> text</PROPERTIES>",
        "<PROPERTIES><?x?>&amp;</PROPERTIES>",
    };

    for (const auto* text : damaged)
    {
        SCOPED_TRACE (text);
        aside.deleteFile();
        writeFile (text);

        {
            SettingsStore store (file);
            const auto settings = store.load();
            EXPECT_FALSE (settings.backupEnabled);
            EXPECT_TRUE (settings.enableLimiter);
            EXPECT_EQ (0, settings.analytics.openCount);
        }

        EXPECT_EQ (std::string (text), bytesOf (aside)) << "the damaged bytes are kept";
        EXPECT_NE (std::string (text), bytesOf (file));
        EXPECT_TRUE (SettingsStore (file).load().enableLimiter) << "the file now holds the defaults";
    }
}

TEST_F (SettingsFileDamageTest, FilesTheReaderFinishesAreReadAsBefore)
{
    // A processing instruction inside the root is harmless when an element follows it.
    const auto text = "<?xml version=\"1.0\"?><!-- c --><PROPERTIES><?x?>"
                      "<VALUE name=\"backup_enabled\" val=\"1\"/> <?y?> <VALUE name=\"backup_path\" val=\"a&lt;?b?&gt;c\"/>"
                      "</PROPERTIES>";
    writeFile (text);

    const auto settings = SettingsStore (file).load();

    EXPECT_TRUE (settings.backupEnabled);
    EXPECT_EQ (juce::String ("a<?b?>c"), settings.backupPath);
    EXPECT_FALSE (aside.exists());
}

TEST_F (SettingsFileDamageTest, AFileInUtf16WithAByteOrderMarkIsRead)
{
    const auto text = juce::String ("<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"backup_path\" val=\"")
                      + juce::String (juce::CharPointer_UTF8 ("Z\xc3\xbcrich \xe6\x9d\xb1"))
                      + "\"/></PROPERTIES>";
    ASSERT_TRUE (file.replaceWithText (text, true, true, nullptr));

    EXPECT_EQ (juce::String (juce::CharPointer_UTF8 ("Z\xc3\xbcrich \xe6\x9d\xb1")), SettingsStore (file).load().backupPath);
    EXPECT_FALSE (aside.exists());
}
