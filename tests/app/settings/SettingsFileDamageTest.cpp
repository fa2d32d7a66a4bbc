/*
  ==============================================================================

   SettingsFileDamageTest.cpp
   Damaged settings files that JUCE's XML reader would never finish reading:
   the store sets them aside and starts from the defaults; files that the
   reader handles are read as before.

  ==============================================================================
*/

#include "app/settings/SettingsStore.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sysctl;

namespace
{

class SettingsFileDamageTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui; // the delayed save runs on a timer
    pwtest::TempDir temp;
    juce::File file = temp.file ("pegelWerk/pegelwerk_settings.xml");
    juce::File aside = temp.file ("pegelWerk/pegelwerk_settings.xml.unreadable");

    void SetUp() override    { ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk()); }

    void writeFile (const char* text)   { ASSERT_TRUE (file.replaceWithData (text, std::strlen (text))); }
};

} // namespace

TEST_F (SettingsFileDamageTest, AProcessingInstructionBeforeTextIsSetAsideAndTheDefaultsHold)
{
    // Each of these kept JUCE's reader in an endless loop.
    const char* const damaged[] = {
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

        EXPECT_EQ (juce::String (text), aside.loadFileAsString()) << "the damaged bytes are kept";
        EXPECT_TRUE (SettingsStore (file).load().enableLimiter) << "the file now holds the defaults";
        EXPECT_FALSE (juce::String (text) == file.loadFileAsString());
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
