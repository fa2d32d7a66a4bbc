/*
  ==============================================================================

   SettingsStore.h
   The user's settings and the analytics-consent state, kept in the settings
   file "pegelwerk_settings.xml" of the application folder, and their JSON
   forms for the page.

  ==============================================================================
*/

#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace sysctl
{

/** The options that the page edits and uses itself. */
struct UISettings
{
    bool backupEnabled = false;
    juce::String backupPath;
    bool showFileFormat = false;
    bool showPeakLevels = false;
    bool showOverwriteConfirmation = true;
    bool enableLimiter = true;
    bool enableLimiterForMp3 = true;
};

/** The consent answer, the starts counted since the last consent and the time of the last change. */
struct AnalyticsState
{
    bool hasConsented = false;
    bool hasDeclined = false;
    int openCount = 0;
    juce::int64 timestamp = 0;   ///< milliseconds since 1970-01-01 UTC
};

/** Everything the settings file holds, as a plain value: the page's options and the analytics state. */
struct AppSettings : UISettings
{
    AnalyticsState analytics;
};

//==============================================================================
/**
    Reads and writes the settings file.

    The program uses one store, getInstance(), on the message thread. The file
    is a juce::PropertiesFile in XML form: booleans are kept as "1" or "0",
    numbers in decimal, texts unchanged; keys are case-sensitive.
*/
class SettingsStore
{
public:
    /** Opens (or starts) the settings file, brings an old consent answer up to
        date and adds every missing key with its default value. The defaults are
        written by the file's own delayed save, by the next save or by the
        destructor.

        A file that exists but cannot be parsed is read as empty. Before anything
        is written over it, its bytes are copied to getUnreadableCopyFile() (an
        older copy there is replaced) and the copy is logged; if the copy cannot
        be made, that is logged instead. A file that JUCE's XML reader would read
        past its end (bytes that are not UTF-8) or never finish (a processing
        instruction followed by text inside an element) is moved there before it
        is read at all, or emptied where it cannot be moved.
    */
    explicit SettingsStore (const juce::File& settingsFile);

    /** Writes pending changes. */
    ~SettingsStore();

    /** The store of the program, on ~/.config/pegelWerk/pegelwerk_settings.xml;
        made on the first call.
    */
    static SettingsStore& getInstance();

    /** The settings file of the program. */
    static juce::File getDefaultSettingsFile();

    /** Every key, each with its default when it is missing. */
    AppSettings load() const;

    /** Writes every key; true when nothing needed writing or the file was written. */
    bool save (const AppSettings&);

    /** Replaces the page options and keeps the analytics state as it is. */
    bool saveUISettings (const UISettings&);

    AnalyticsState getAnalyticsState() const;

    /** Counts a start and stamps it with the current time; a failed write is ignored. */
    AnalyticsState incrementOpenCount();

    /** Records the consent answer with the current time; consenting starts the count again. */
    bool setAnalyticsConsent (bool consented);

    /** The file the store works on. */
    juce::File getFile() const;

    /** Where the bytes of a settings file that could not be parsed are kept:
        "<name>.unreadable" beside it.
    */
    static juce::File getUnreadableCopyFile (const juce::File& settingsFile);

private:
    void keepUnreadableFile();
    void migrateConsent();
    void writeDefaults();

    std::unique_ptr<juce::PropertiesFile> properties;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsStore)
};

//==============================================================================
/** The settings object for the page: the eleven keys of the file, in lower_snake_case. */
juce::var settingsToVar (const AppSettings&);

/** {hasConsented, hasDeclined, openCount, timestamp}. */
juce::var analyticsStateToVar (const AnalyticsState&);

/** The page options of a settings object; anything but an object gives the defaults.
    Missing show_overwrite_confirmation, enable_limiter and enable_limiter_for_mp3
    stay true, every other missing switch reads false.
*/
UISettings uiSettingsFromVar (const juce::var&);

/** A settings object as a whole; the page options as uiSettingsFromVar reads them. */
AppSettings settingsFromVar (const juce::var&);

/** An analytics-state object; anything but an object gives the zero record. */
AnalyticsState analyticsStateFromVar (const juce::var&);

} // namespace sysctl
