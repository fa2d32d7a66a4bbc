/*
  ==============================================================================

   SettingsStoreTest.cpp
   The settings file (defaults, consent migration, text forms, failed writes),
   the page's settings objects, and the six native functions.

  ==============================================================================
*/

#include "app/settings/SettingsStore.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/NativeCalls.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;

namespace
{

/** The key-value pairs that the settings file holds on disk. */
juce::StringPairArray valuesOnDisk (const juce::File& file)
{
    // JUCE's XML parser returns null for a missing or unparseable file, so such a file gives an
    // empty array and size() 0. Only VALUE children of the root are collected, and the root's tag
    // is not checked. A repeated name keeps the last value read.
    juce::StringPairArray values;

    if (auto xml = juce::parseXML (file))
        for (auto* e : xml->getChildWithTagNameIterator ("VALUE"))
            values.set (e->getStringAttribute ("name"), e->getStringAttribute ("val"));

    return values;
}

using KeyValues = std::vector<std::pair<const char*, const char*>>;

// Builds the same PROPERTIES/VALUE shape that valuesOnDisk reads, so a test can start from any
// hand-made contents, including keys the store would never write itself.
void writeSettingsFile (const juce::File& file, const KeyValues& values)
{
    juce::XmlElement doc ("PROPERTIES");
    for (const auto& [name, value] : values)
    {
        auto* e = doc.createNewChildElement ("VALUE");
        e->setAttribute ("name", name);
        e->setAttribute ("val", value);
    }
    // The path lies in folders below the temporary folder that do not exist yet, so they are
    // created first. A failed ASSERT in this void helper returns from the helper only.
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (doc.writeTo (file));
}

// Kept in the order the store's page objects list their keys, so it serves both for the defaults
// check and for the key order of getAllSettings. analytics_consent_version is the twelfth value on
// disk but is not among them, and the page cannot read it.
const juce::StringArray elevenKeys { "backup_enabled", "backup_path", "show_file_format", "show_peak_levels",
                                     "show_overwrite_confirmation", "enable_limiter", "enable_limiter_for_mp3",
                                     "analytics_consented", "analytics_declined", "analytics_open_count",
                                     "analytics_timestamp" };

class SettingsStoreTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui; // the delayed save runs on a timer
    pwtest::TempDir temp;
    // The config folders below the temporary folder are missing when a test starts, so the first
    // save must create them.
    juce::File file = temp.file ("config/pegelWerk/pegelwerk_settings.xml");
};

} // namespace

//==============================================================================
TEST_F (SettingsStoreTest, FirstStartWritesTheVersionAtOnceAndTheDefaultsASecondLater)
{
    // The store is created on a missing file, so everything on disk afterwards was written by the
    // store itself.
    SettingsStore store (file);

    // Straight after construction, without running the message loop, only the consent version has
    // been written.
    auto onDisk = valuesOnDisk (file);
    EXPECT_EQ (onDisk.getAllKeys(), juce::StringArray { "analytics_consent_version" });
    EXPECT_EQ (onDisk["analytics_consent_version"], "1");

    // Runs the message loop for up to 3000 ms until the delayed save has added the eleven defaults
    // next to the version, 12 values in all.
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return valuesOnDisk (file).size() == 12; }, 3000));
    onDisk = valuesOnDisk (file);

    // Paired by index with elevenKeys. Booleans are stored as "0"/"1". For example,
    // show_overwrite_confirmation is the fifth key and gets "1", and backup_path gets an empty
    // text.
    const juce::StringArray defaults { "0", "", "0", "0", "1", "1", "1", "0", "0", "0", "0" };
    for (int i = 0; i < elevenKeys.size(); ++i)
        EXPECT_EQ (onDisk[elevenKeys[i]], defaults[i]) << elevenKeys[i];

    // settingsToVar gives real booleans and numbers for the text on disk, in the same key order as
    // elevenKeys. The second argument of toString puts everything on one line.
    EXPECT_EQ (juce::JSON::toString (settingsToVar (store.load()), true),
               R"({"backup_enabled": false, "backup_path": "", "show_file_format": false, "show_peak_levels": false, )"
               R"("show_overwrite_confirmation": true, "enable_limiter": true, "enable_limiter_for_mp3": true, )"
               R"("analytics_consented": false, "analytics_declined": false, "analytics_open_count": 0, "analytics_timestamp": 0})");
}

TEST_F (SettingsStoreTest, DefaultsReachTheFileWhenTheStoreGoesBeforeTheDelayedSave)
{
    {
        SettingsStore store (file);
    }

    // No message loop has run, so the delayed save never fired. The 12 values must have been
    // written while the store was destroyed.
    EXPECT_EQ (valuesOnDisk (file).size(), 12);
}

TEST_F (SettingsStoreTest, ConsentMigration)
{
    // Vectors, not initializer lists: a list's array would be gone once the table is built.
    struct Case
    {
        const char* name;
        KeyValues before;
        KeyValues after;
    };

    // First case: an analytics answer with no version key is reset to all zeros and gets version
    // 1. Second: version 0 with no answer keeps its other keys, such as enable_limiter "0", and is
    // raised to version 1. Third: a file already at version 1 keeps its answer and count.
    const std::vector<Case> cases = {
        { "answer from before the version key is asked again",
          { { "analytics_consented", "1" }, { "analytics_declined", "0" }, { "analytics_open_count", "7" }, { "analytics_timestamp", "1700000000000" } },
          { { "analytics_consented", "0" }, { "analytics_declined", "0" }, { "analytics_open_count", "0" }, { "analytics_timestamp", "0" }, { "analytics_consent_version", "1" } } },
        { "version 0 without an answer only gets the version",
          { { "analytics_consent_version", "0" }, { "enable_limiter", "0" } },
          { { "analytics_consent_version", "1" }, { "enable_limiter", "0" }, { "analytics_consented", "0" } } },
        { "migrated file is left alone",
          { { "analytics_consent_version", "1" }, { "analytics_consented", "1" }, { "analytics_open_count", "4" } },
          { { "analytics_consent_version", "1" }, { "analytics_consented", "1" }, { "analytics_open_count", "4" } } },
    };

    for (const auto& c : cases)
    {
        // Each case starts from a file holding only its own "before" values. The store is then
        // created and destroyed so that every pending write reaches the disk.
        file.deleteFile();
        writeSettingsFile (file, c.before);

        {
            SettingsStore store (file);
        }

        // Only the listed keys are compared. Keys added by the defaults save are not checked here.
        const auto onDisk = valuesOnDisk (file);
        for (const auto& [key, value] : c.after)
            EXPECT_EQ (onDisk[key], juce::String (value)) << c.name << ": " << key;
    }
}

TEST_F (SettingsStoreTest, AnUnreadableFileIsKeptBesideItBeforeItIsWrittenOver)
{
    // A readable file with backup_enabled set. It is the base of the first damaged case and the
    // control in the second loop, where reading it must give backupEnabled true.
    const juce::String valid = R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n<PROPERTIES>\n"
                               R"(  <VALUE name="analytics_consent_version" val="1"/>)" "\n"
                               R"(  <VALUE name="backup_enabled" val="1"/>)" "\n"
                               R"(  <VALUE name="backup_path" val="/my backups"/>)" "\n"
                               R"(  <VALUE name="enable_limiter" val="0"/>)" "\n</PROPERTIES>\n";

    struct Case { const char* name; juce::String contents; };
    // The first case cuts the text 20 characters after the start of "backup_path", which ends it
    // inside that element's attributes. The other two cases are a well-formed document with the
    // wrong root and bytes that are not XML.
    const std::vector<Case> damaged = {
        { "cut off inside an element", valid.substring (0, valid.indexOf ("backup_path") + 20) },
        { "another root element",      R"(<?xml version="1.0"?><SETTINGS><VALUE name="backup_enabled" val="1"/></SETTINGS>)" },
        { "not XML at all",            "\x01\x02 backup_enabled=1" },
    };

    // The copy name is the settings file name plus ".unreadable", in the same folder, so each
    // damaged file replaces whatever copy is already there.
    const auto copy = SettingsStore::getUnreadableCopyFile (file);
    EXPECT_EQ (copy, file.getSiblingFile ("pegelwerk_settings.xml.unreadable"));

    for (const auto& c : damaged)
    {
        SCOPED_TRACE (c.name);
        file.deleteFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (file.replaceWithData (c.contents.toRawUTF8(), c.contents.getNumBytesAsUTF8()));
        // An older copy is placed first, so the test can show that the damaged bytes replace it.
        ASSERT_TRUE (copy.replaceWithText ("an older copy"));

        // Collects every log line written while it exists, so the check below sees only this
        // case's lines.
        pwtest::CapturingLogger log;
        {
            SettingsStore store (file);
            // Two of the damaged texts contain backup_enabled=1, yet the whole file reads as empty
            // and the value is the default false.
            EXPECT_FALSE (store.load().backupEnabled); // read as empty
        }

        // The settings file is written over, its former bytes are kept.
        EXPECT_EQ (valuesOnDisk (file).size(), 12);
        // The copy holds the damaged contents exactly as they were written, including the control
        // bytes of the last case.
        EXPECT_EQ (copy.loadFileAsString(), c.contents);
        // Exactly one log line, naming both full paths.
        EXPECT_EQ (log.lines, juce::StringArray ("The settings file " + file.getFullPathName()
                                                 + " could not be read; its contents were kept in " + copy.getFullPathName()));
    }

    // A readable file, or none at all, leaves no copy.
    for (const auto& contents : { std::optional<juce::String> (valid), std::optional<juce::String>() })
    {
        // Both files are removed, so neither a copy nor a file left by the damaged cases can
        // affect this case.
        file.deleteFile();
        copy.deleteFile();
        if (contents.has_value())
        {
            ASSERT_TRUE (file.replaceWithText (*contents));
        }

        pwtest::CapturingLogger log;
        {
            SettingsStore store (file);
            // The valid text sets backup_enabled to 1, so reading it gives true. With no file, the
            // default false is read.
            EXPECT_EQ (store.load().backupEnabled, contents.has_value());
        }

        EXPECT_FALSE (copy.exists());
        // An empty log shows that neither a readable file nor a missing one is reported.
        EXPECT_TRUE (log.lines.isEmpty()) << log.lines.joinIntoString ("\n");
    }
}

TEST_F (SettingsStoreTest, TextForms)
{
    // An empty value reads false or 0 and counts as present; a leading number is read.
    writeSettingsFile (file, { { "analytics_consent_version", "1" }, { "enable_limiter", "" }, { "show_peak_levels", "2abc" },
                               { "analytics_open_count", "" }, { "analytics_timestamp", "4102444800000" },
                               { "Enable_Limiter_For_Mp3", "0" }, { "backup_path", "" } });

    {
        // The version key is 1, so the consent migration leaves the analytics values as written.
        SettingsStore store (file);
        const auto s = store.load();
        EXPECT_FALSE (s.enableLimiter);
        // "2abc" is read as its leading number 2, which is not zero, so the value is true.
        EXPECT_TRUE (s.showPeakLevels);
        EXPECT_TRUE (s.enableLimiterForMp3); // keys are case-sensitive
        EXPECT_EQ (s.analytics.openCount, 0);
        // The value is larger than a 32-bit integer can hold, yet it is read back exactly.
        EXPECT_EQ (s.analytics.timestamp, 4102444800000LL);
    }

    // enable_limiter_for_mp3 was missing in the exact case the store reads, so the defaults save
    // added it with "1".
    const auto onDisk = valuesOnDisk (file);
    EXPECT_EQ (onDisk["enable_limiter"], "");      // present, so not replaced by the default
    EXPECT_EQ (onDisk["enable_limiter_for_mp3"], "1");
}

TEST_F (SettingsStoreTest, RoundTripThroughTheFile)
{
    AppSettings settings;
    settings.backupEnabled = true;
    // The path mixes non-ASCII UTF-8, XML's special characters, both quote kinds and shell-like
    // text, so that escaping on write and unescaping on read are both tested.
    settings.backupPath = juce::String (juce::CharPointer_UTF8 ("/M\xc3\xbcsik/<b>ack\"up & 'co'/$(x)"));
    settings.showFileFormat = true;
    settings.showPeakLevels = true;
    settings.showOverwriteConfirmation = false;
    settings.enableLimiter = false;
    settings.enableLimiterForMp3 = false;
    settings.analytics = { true, false, 42, 4102444800123LL };

    {
        SettingsStore store (file);
        // save reports whether the write succeeded. The store is destroyed before the file is
        // reopened.
        ASSERT_TRUE (store.save (settings));
    }

    SettingsStore reopened (file);
    // Comparing the JSON texts checks every field at once, in a fixed key order. The next check
    // also shows that settingsFromVar undoes settingsToVar.
    EXPECT_EQ (juce::JSON::toString (settingsToVar (reopened.load())), juce::JSON::toString (settingsToVar (settings)));
    EXPECT_EQ (juce::JSON::toString (settingsToVar (settingsFromVar (settingsToVar (settings)))),
               juce::JSON::toString (settingsToVar (settings)));
}

TEST_F (SettingsStoreTest, PageOptionsLeaveTheAnalyticsAlone)
{
    SettingsStore store (file);
    AppSettings settings;
    settings.analytics = { true, false, 3, 4102444800123LL };
    ASSERT_TRUE (store.save (settings));

    // The object also carries analytics keys with other values. uiSettingsFromVar yields only the
    // page options, so these analytics values have no effect.
    auto ui = uiSettingsFromVar (juce::JSON::parse (R"({"backup_enabled": true, "backup_path": "/b", "analytics_consented": false,
                                                        "analytics_open_count": 99, "analytics_timestamp": 1})"));
    // Writes only the page options. The consent, count and timestamp saved just before must come
    // back unchanged after reopening.
    ASSERT_TRUE (store.saveUISettings (ui));

    SettingsStore reopened (file);
    const auto s = reopened.load();
    EXPECT_TRUE (s.backupEnabled);
    EXPECT_EQ (s.backupPath, "/b");
    EXPECT_TRUE (s.analytics.hasConsented);
    EXPECT_EQ (s.analytics.openCount, 3);
    EXPECT_EQ (s.analytics.timestamp, 4102444800123LL);
}

TEST (SettingsObjects, PageOptionsFromAnObject)
{
    struct Case { const char* json; const char* expected; };
    // A string or null is treated like an empty object and gives the defaults. The numbers 0 and 1
    // count as booleans, and a null backup_path becomes the empty text.
    const std::vector<Case> cases = {
        { "{}",   R"({"backup_enabled": false, "backup_path": "", "show_file_format": false, "show_peak_levels": false, "show_overwrite_confirmation": true, "enable_limiter": true, "enable_limiter_for_mp3": true)" },
        { R"("text")", R"({"backup_enabled": false, "backup_path": "", "show_file_format": false, "show_peak_levels": false, "show_overwrite_confirmation": true, "enable_limiter": true, "enable_limiter_for_mp3": true)" },
        { "null", R"({"backup_enabled": false, "backup_path": "", "show_file_format": false, "show_peak_levels": false, "show_overwrite_confirmation": true, "enable_limiter": true, "enable_limiter_for_mp3": true)" },
        { R"({"enable_limiter": false, "enable_limiter_for_mp3": 0, "backup_path": null, "show_overwrite_confirmation": 1})",
          R"({"backup_enabled": false, "backup_path": "", "show_file_format": false, "show_peak_levels": false, "show_overwrite_confirmation": true, "enable_limiter": false, "enable_limiter_for_mp3": false)" },
        { R"({"backup_enabled": true, "backup_path": "/x", "show_file_format": true, "show_peak_levels": true})",
          R"({"backup_enabled": true, "backup_path": "/x", "show_file_format": true, "show_peak_levels": true, "show_overwrite_confirmation": true, "enable_limiter": true, "enable_limiter_for_mp3": true)" },
        { R"({"show_overwrite_confirmation": false, "show_file_format": 0})",
          R"({"backup_enabled": false, "backup_path": "", "show_file_format": false, "show_peak_levels": false, "show_overwrite_confirmation": false, "enable_limiter": true, "enable_limiter_for_mp3": true)" },
    };

    for (const auto& c : cases)
    {
        const auto ui = uiSettingsFromVar (juce::JSON::parse (c.json));
        // The page options are copied into default AppSettings only so that settingsToVar can
        // print them. The analytics stay at their defaults.
        AppSettings s;
        s.backupEnabled = ui.backupEnabled;
        s.backupPath = ui.backupPath;
        s.showFileFormat = ui.showFileFormat;
        s.showPeakLevels = ui.showPeakLevels;
        s.showOverwriteConfirmation = ui.showOverwriteConfirmation;
        s.enableLimiter = ui.enableLimiter;
        s.enableLimiterForMp3 = ui.enableLimiterForMp3;

        // The expected texts stop before the analytics keys, so only the start of the output is
        // compared.
        EXPECT_TRUE (juce::JSON::toString (settingsToVar (s), true).startsWith (c.expected)) << c.json;
    }

    // hasDeclined is missing from the input and comes back false. The large timestamp survives the
    // round trip.
    EXPECT_EQ (juce::JSON::toString (analyticsStateToVar (analyticsStateFromVar (juce::JSON::parse (
                   R"({"hasConsented": true, "openCount": 5, "timestamp": 4102444800000})"))), true),
               R"({"hasConsented": true, "hasDeclined": false, "openCount": 5, "timestamp": 4102444800000})");
    // Input that is not an object gives an all-zero state.
    EXPECT_EQ (juce::JSON::toString (analyticsStateToVar (analyticsStateFromVar ("x")), true),
               R"({"hasConsented": false, "hasDeclined": false, "openCount": 0, "timestamp": 0})");
}

TEST_F (SettingsStoreTest, ConsentAndCountedStarts)
{
    SettingsStore store (file);

    // Taken before the first increment, so every timestamp that follows must be at least this
    // value.
    const auto before = juce::Time::currentTimeMillis();
    for (int i = 1; i <= 3; ++i)
    {
        // Each call returns the new state: the count goes up by one and the timestamp is set to
        // the current time.
        const auto state = store.incrementOpenCount();
        EXPECT_EQ (state.openCount, i);
        EXPECT_GE (state.timestamp, before);
    }

    // Declining keeps the three counted starts.
    ASSERT_TRUE (store.setAnalyticsConsent (false));
    EXPECT_EQ (store.getAnalyticsState().openCount, 3);
    EXPECT_TRUE (store.getAnalyticsState().hasDeclined);
    EXPECT_FALSE (store.getAnalyticsState().hasConsented);

    // Consenting resets the count to 0 and clears the declined flag.
    ASSERT_TRUE (store.setAnalyticsConsent (true));
    // A new store reads the file without running the message loop, so consent must be written to
    // disk at once, not by the delayed save.
    const auto state = SettingsStore (file).getAnalyticsState(); // as written
    EXPECT_EQ (state.openCount, 0);
    EXPECT_FALSE (state.hasDeclined);
    EXPECT_TRUE (state.hasConsented);
    EXPECT_GE (state.timestamp, before);
}

TEST_F (SettingsStoreTest, AFailedWriteKeepsTheValuesAndIsTriedAgain)
{
    // A file where the application folder should be: nothing can be written (also as root).
    const auto blocker = temp.file ("blocked");
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    // The parent of this path is a regular file, so neither the folder nor the settings file can
    // be created.
    const auto blockedFile = blocker.getChildFile ("pegelwerk_settings.xml");

    SettingsStore store (blockedFile);
    UISettings ui;
    ui.enableLimiter = false;
    // The write fails and false is returned, yet the store keeps the new value in memory, as the
    // next line shows.
    EXPECT_FALSE (store.saveUISettings (ui));
    EXPECT_FALSE (store.load().enableLimiter);     // kept in memory
    EXPECT_FALSE (store.setAnalyticsConsent (true));
    // The count still rises in memory, even though it cannot be written.
    EXPECT_EQ (store.incrementOpenCount().openCount, 1); // the failure is ignored here

    ASSERT_TRUE (blocker.deleteFile());
    // The blocker is replaced by a real folder, so the next write can succeed.
    ASSERT_TRUE (blocker.createDirectory().wasOk());
    EXPECT_TRUE (store.saveUISettings (ui)); // nothing new, but the earlier changes are written now

    // All three changes made while writing failed are now on disk: the limiter option, the consent
    // and the count.
    const auto onDisk = valuesOnDisk (blockedFile);
    EXPECT_EQ (onDisk["enable_limiter"], "0");
    EXPECT_EQ (onDisk["analytics_consented"], "1");
    EXPECT_EQ (onDisk["analytics_open_count"], "1");
}

//==============================================================================
// The native functions use the program's store in ~/.config/pegelWerk (this test program's own
// HOME); no other test of this program touches it.
TEST (SettingsCalls, RepliesAsThePageReceivesThem)
{
    // The default path ends in .config/pegelWerk below the home folder. The file is deleted so the
    // calls below start from the defaults.
    const auto settingsFile = SettingsStore::getDefaultSettingsFile();
    EXPECT_TRUE (settingsFile.getFullPathName().endsWith ("/.config/pegelWerk/pegelwerk_settings.xml"));
    settingsFile.deleteFile();

    pwtest::NativeCalls page;

    struct Case { const char* name; const char* params; juce::String reply; };
    // The order matters, because later replies depend on earlier writes. Keys must match exactly,
    // the version key stays hidden, and a missing or empty name gives undefined. After the first
    // successful setUISettings, an option it omitted (show_overwrite_confirmation) stays true. The
    // four calls with an argument that is not an object change nothing, which the three reads
    // after them show.
    const std::vector<Case> cases = {
        { "getSettingsValue",    R"(["enable_limiter"])",            "true" },
        { "getSettingsValue",    R"(["backup_path"])",               "\"\"" },
        { "getSettingsValue",    R"(["analytics_open_count"])",      "0" },
        { "getSettingsValue",    R"(["Enable_Limiter"])",            "undefined" },
        { "getSettingsValue",    R"(["analytics_consent_version"])", "undefined" },
        { "getSettingsValue",    R"([""])",                          "undefined" },
        { "getSettingsValue",    "[]",                               "undefined" },
        { "setAnalyticsConsent", "[]",                               "undefined" },
        { "setUISettings",       "[]",                               "false" },
        { "setUISettings",       R"([{"enable_limiter": false, "backup_enabled": true, "backup_path": "/b"}])", "true" },
        { "getSettingsValue",    R"(["enable_limiter"])",            "false" },
        { "getSettingsValue",    R"(["show_overwrite_confirmation"])", "true" },
        { "getSettingsValue",    R"(["backup_path"])",               "\"/b\"" },
        { "setUISettings",       R"(["not an object"])",             "false" },
        { "setUISettings",       R"([["not", "an", "object"]])",     "false" },
        { "setUISettings",       "[null]",                           "false" },
        { "setUISettings",       "[42]",                             "false" },
        { "getSettingsValue",    R"(["enable_limiter"])",            "false" },
        { "getSettingsValue",    R"(["backup_enabled"])",            "true" },
        { "getSettingsValue",    R"(["backup_path"])",               "\"/b\"" },
        { "getAnalyticsConsent", "[]",                               R"({"hasConsented":false,"hasDeclined":false,"openCount":0,"timestamp":0})" },
        { "setAnalyticsConsent", "[false]",                          R"({"success":true})" },
        { "getSettingsValue",    R"(["analytics_declined"])",        "true" },
    };

    // Each call gets a new result id, starting at 1.
    int id = 0;
    for (const auto& c : cases)
        EXPECT_EQ (page.call (c.name, c.params, ++id), c.reply) << c.name << " " << c.params;

    // The count is 0 before this call, since declining keeps it there, so the first counted start
    // gives 1. The timestamp must exceed a fixed lower bound in milliseconds.
    const auto counted = juce::JSON::parse (page.call ("incrementAnalyticsOpenCount", "[]", ++id));
    EXPECT_EQ ((int) counted["openCount"], 1);
    EXPECT_GT ((juce::int64) counted["timestamp"], (juce::int64) 1700000000000LL);

    const auto all = juce::JSON::parse (page.call ("getAllSettings", "[]", ++id));
    ASSERT_TRUE (all.isObject());
    juce::StringArray keys;
    // The object's properties are visited in the order they were added, which the next check
    // relies on.
    for (const auto& p : all.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    // Exactly the eleven keys, in their fixed order, without the version key.
    EXPECT_EQ (keys, elevenKeys);
    EXPECT_EQ ((int) all["analytics_open_count"], 1);

    // Every refused call says so in the session log.
    const auto log = juce::StringArray::fromLines (sysctl::MainComponentTestAccess::logger (*page.component)->getLogFile().loadFileAsString());
    // Among the five refused setUISettings calls, the test expects exactly four of these lines.
    int refusals = 0;
    for (const auto& line : log)
        if (line == "Error setting UI settings: the settings are not an object; nothing was changed")
            ++refusals;
    EXPECT_EQ (refusals, 4);
}
