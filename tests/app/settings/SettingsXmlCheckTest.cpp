/*
  ==============================================================================

   SettingsXmlCheckTest.cpp
   Which settings texts may reach JUCE's XML reader: what the store itself
   writes, and plain hand-edited variants, pass; every shape of damage that the
   reader mishandles, and anything unusual, is refused.

  ==============================================================================
*/

#include "app/settings/SettingsXmlCheck.h"
#include "tests/support/TestSupport.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

using namespace sysctl;

TEST (SettingsXmlCheck, PlainDocumentsPass)
{
    // They cover a bare root, a declaration with blank lines, single-quoted attributes with entity
    // and character references, and comments or processing instructions outside or between
    // elements when only spaces follow. They also cover nested elements, text between elements,
    // spaces before the closing '>' and non-ASCII names and values.
    const char* const plain[] = {
        "<PROPERTIES/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"backup_enabled\" val=\"1\"/>\n</PROPERTIES>\n",
        "<PROPERTIES><VALUE name='a' val=\"x &amp; y &lt;z&gt; &#233; &#x1F600;\"/></PROPERTIES>",
        "<!-- c --><PROPERTIES><?x?><VALUE name=\"a\" val=\"1\"/> <?y?> <!-- d --> </PROPERTIES><!-- e -->",
        "<PROPERTIES><VALUE name=\"nested\"><CHILD a=\"1\"><GRANDCHILD/></CHILD></VALUE></PROPERTIES>",
        "<PROPERTIES>text between <VALUE name=\"a\" val=\"\"/> elements</PROPERTIES   >",
        "<R \xc3\xa9=\"Z\xc3\xbcrich \xe6\x9d\xb1\"></R>",
    };

    for (const auto* text : plain)
        EXPECT_TRUE (isPlainSettingsXml (text)) << text;
}

TEST (SettingsXmlCheck, DamagedOrUnusualDocumentsAreRefused)
{
    // Nesting 102 elements deep. Together with the last check, this puts the deepest accepted
    // level at 101.
    std::string deep;
    for (int i = 0; i < 102; ++i)
        deep += "<a>";
    for (int i = 0; i < 102; ++i)
        deep += "</a>";

    // Refused are empty or blank texts, a missing or second root, and text outside the root. So
    // are cut-off or mismatched tags, unquoted or unseparated attributes, a raw '<' in a value, a
    // bad or over-long entity, CDATA, DOCTYPE and "--" inside a comment. Also refused are a late
    // or wrongly cased declaration, a NUL, bytes that are not UTF-8 and a cut multi-byte
    // character.
    const std::string refused[] = {
        "",
        "   ",
        "PROPERTIES>",
        "text before<PROPERTIES/>",
        "<PROPERTIES/>text after",
        "<PROPERTIES/><SECOND/>",
        "<PROPERTIES>",                                         // cut off
        "<PROPERTIES><VALUE name=\"a\" val=\"1\"",              // cut off inside a tag
        "<PROPERTIES><VALUE name=\"a\" val=\"1/></PROPERTIES>", // unterminated attribute
        "<PROPERTIES></PROPERTIESX>",
        "<PROPERTIES><A></B></PROPERTIES>",
        "<PROPERTIES><VALUE name=a/></PROPERTIES>",
        "<PROPERTIES><VALUE name=\"a\"val=\"1\"/></PROPERTIES>",
        "<PROPERTIES><VALUE name=\"<\"/></PROPERTIES>",
        "<PROPERTIES>&amp</PROPERTIES>",
        "<PROPERTIES>&averyveryverylongentity;</PROPERTIES>",
        "<PROPERTIES><?x?>a</PROPERTIES>",                      // JUCE's reader loops for ever on these two
        "<PROPERTIES><!-- c --> text</PROPERTIES>",
        "<PROPERTIES><![CDATA[x]]></PROPERTIES>",
        "<!DOCTYPE PROPERTIES><PROPERTIES/>",
        "<PROPERTIES><!-- a -- b --></PROPERTIES>",
        "<PROPERTIES/><?xml version=\"1.0\"?>",
        "<PROPERTIES><?XML version=\"1.0\"?></PROPERTIES>",
        std::string ("<PROPERTIES>\0</PROPERTIES>", 26),       // a NUL
        "<PROPERTIES>\xff</PROPERTIES>",                        // not UTF-8
        "<PROPERTIES val=\"\xe2\x82\"/>",
        deep,
    };

    for (const auto& text : refused)
        EXPECT_FALSE (isPlainSettingsXml (text)) << text;

    // deep has 102 × 3 + 102 × 4 = 714 characters. Skipping 3 characters and keeping 707 drops one
    // "<a>" and one "</a>", which leaves 101 levels.
    EXPECT_TRUE (isPlainSettingsXml (deep.substr (3, deep.size() - 7))) << "101 levels are still plain";
}

TEST (SettingsXmlCheck, WhatThePropertiesFileWritesPasses)
{
    juce::ScopedJuceInitialiser_GUI gui;
    pwtest::TempDir temp;
    const auto file = temp.file ("settings.xml");

    juce::PropertiesFile::Options options;
    // The XML format is what the settings store writes, so its output must pass the check.
    options.storageFormat = juce::PropertiesFile::storeAsXML;

    {
        juce::PropertiesFile properties (file, options);
        // A control character, XML's special characters, both quote kinds and non-ASCII letters,
        // so every escape JUCE writes is met by the check.
        properties.setValue ("backup_path", juce::String (juce::CharPointer_UTF8 ("/home/u/M\xc3\xbcsik <&> \"'\x07")));
        properties.setValue ("enable_limiter", true);
        properties.setValue ("target", -14);
        properties.setValue ("looks_like_xml", "<a");
        ASSERT_TRUE (properties.save());
    }

    EXPECT_TRUE (isPlainSettingsXml (file.loadFileAsString().toStdString())) << file.loadFileAsString();
}
