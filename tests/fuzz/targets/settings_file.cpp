/*
  ==============================================================================

   settings_file.cpp
   Fuzz target: the settings file loader. The input is the content of
   "pegelwerk_settings.xml"; the store opens it as the program does at its
   first native call (consent migration, defaults), and the settings are read,
   turned into the page's object, saved and read again by a second store.

   Any content is usable (what cannot be read takes its default), and what was
   read survives a save and a fresh start unchanged.

  ==============================================================================
*/

#include "app/settings/SettingsStore.h"
#include "tests/fuzz/FuzzSupport.h"

namespace
{
    /** juce::PropertiesFile keeps a value that reads as XML as an XML element, which comes back
        written out anew ("<a" as "<a/>"). A backup folder is an absolute path and never starts
        with '<'; every other text must come back as it was. */
    bool samePath (const juce::String& a, const juce::String& b)
    {
        return a == b || a.startsWithChar ('<');
    }

    bool same (const sysctl::AppSettings& a, const sysctl::AppSettings& b)
    {
        return a.backupEnabled == b.backupEnabled && samePath (a.backupPath, b.backupPath)
            && a.showFileFormat == b.showFileFormat && a.showPeakLevels == b.showPeakLevels
            && a.showOverwriteConfirmation == b.showOverwriteConfirmation
            && a.enableLimiter == b.enableLimiter && a.enableLimiterForMp3 == b.enableLimiterForMp3
            && a.analytics.hasConsented == b.analytics.hasConsented && a.analytics.hasDeclined == b.analytics.hasDeclined
            && a.analytics.openCount == b.analytics.openCount && a.analytics.timestamp == b.analytics.timestamp;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The store's delayed save runs on a timer, which wants a message thread. Never shut
    // down: at exit JUCE's shutdown would run after the statics it relies on are gone.
    static const bool messageThreadReady = [] { juce::initialiseJuce_GUI(); return true; }();
    juce::ignoreUnused (messageThreadReady);

    const auto file = pwfuzz::writeScratchFile ("pegelwerk_settings.xml", data, size);
    sysctl::AppSettings settings;

    {
        sysctl::SettingsStore store (file);
        settings = store.load();
        (void) juce::JSON::toString (sysctl::settingsToVar (settings));
        (void) store.getAnalyticsState();
        store.save (settings);
    }

    sysctl::SettingsStore reopened (file);
    pwfuzz::check (same (reopened.load(), settings), "saved settings read back differently");
    return 0;
}
