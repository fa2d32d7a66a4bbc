/*
  ==============================================================================

   SettingsStore.cpp

  ==============================================================================
*/

#include "app/settings/SettingsStore.h"
#include "app/settings/SettingsXmlCheck.h"

#include <limits>

namespace sysctl
{

namespace Keys
{
    // These strings name the keys of the settings file and also the property names of the page's
    // settings object built by settingsToVar, so changing one changes both forms at once. A file
    // written with an older name keeps that key, and writeDefaults adds the new one with its
    // default.
    static const char* const backupEnabled             = "backup_enabled";
    static const char* const backupPath                = "backup_path";
    static const char* const showFileFormat            = "show_file_format";
    static const char* const showPeakLevels            = "show_peak_levels";
    static const char* const showOverwriteConfirmation = "show_overwrite_confirmation";
    static const char* const enableLimiter             = "enable_limiter";
    static const char* const enableLimiterForMp3       = "enable_limiter_for_mp3";
    static const char* const analyticsConsented        = "analytics_consented";
    static const char* const analyticsDeclined         = "analytics_declined";
    static const char* const analyticsOpenCount        = "analytics_open_count";
    static const char* const analyticsTimestamp        = "analytics_timestamp";
    // Not part of settingsToVar or the defaults: only migrateConsent writes it, so save() never
    // overwrites it and load() never reports it.
    static const char* const analyticsConsentVersion   = "analytics_consent_version";
}

// Milliseconds since 1970 UTC, the unit of AnalyticsState::timestamp; incrementOpenCount and
// setAnalyticsConsent both stamp with it.
static juce::int64 currentTimeMillis()
{
    return juce::Time::currentTimeMillis();
}

/** True for a settings file that JUCE's XML reader cannot be given safely: its text (UTF-8,
    or UTF-16 with a byte order mark) is not a plain document of the kind the store writes
    (isPlainSettingsXml). An empty file reads as empty settings and may be given.
*/
static bool unreadableForXmlReader (const juce::File& file)
{
    juce::MemoryBlock bytes;

    // A file that cannot be loaded is left for PropertiesFile to deal with, and an empty one reads
    // as empty settings, so neither is set aside.
    if (! file.loadFileAsData (bytes) || bytes.isEmpty())
        return false;

    // The casts to int below and the int length given to the UTF-8 check cannot hold a larger
    // size, so such a file is set aside without being examined.
    if (bytes.getSize() > (size_t) std::numeric_limits<int>::max())
        return true;

    const auto* data = static_cast<const char*> (bytes.getData());
    const auto size = (int) bytes.getSize();

    // The UTF-16 check steps over the two-byte mark and looks at each aligned two-byte unit. A
    // trailing odd byte has no partner and is not tested.
    if (size >= 2 && (juce::CharPointer_UTF16::isByteOrderMarkBigEndian (data)
                      || juce::CharPointer_UTF16::isByteOrderMarkLittleEndian (data)))
    {
        // A NUL in UTF-16 text would end the converted text early and hide what follows it.
        for (int i = 2; i + 1 < size; i += 2)
            if (data[i] == 0 && data[i + 1] == 0)
                return true;

        // createStringFromData reads the byte order mark and converts the text, and toStdString
        // turns it into UTF-8 for the same check as a UTF-8 file.
        return ! isPlainSettingsXml (juce::String::createStringFromData (data, size).toStdString());
    }

    // The three-byte UTF-8 byte order mark is not a blank, so isPlainSettingsXml would reject a
    // file that starts with it. Skipping it lets the check begin at the first '<' or blank.
    const auto skip = (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (data)) ? 3 : 0;
    return ! isPlainSettingsXml (std::string (data + skip, (size_t) (size - skip)));
}

//==============================================================================
SettingsStore::SettingsStore (const juce::File& settingsFile)
{
    // Without the folder, the first save cannot create the file. That failure is ignored here;
    // save() and saveIfNeeded() then return false.
    settingsFile.getParentDirectory().createDirectory(); // a failure shows when saving

    juce::PropertiesFile::Options options;
    options.applicationName     = "pegelWerk";
    options.filenameSuffix      = ".xml";
    options.folderName          = "pegelWerk";
    options.osxLibrarySubFolder = "Application Support";
    options.storageFormat       = juce::PropertiesFile::storeAsXML;
    // Each change is written by PropertiesFile's own timer one second after the last setValue,
    // unless saveIfNeeded writes it sooner.
    options.millisecondsBeforeSaving = 1000;
    // Keys stay case-sensitive, so they must match the lower_snake_case names in Keys exactly.
    options.ignoreCaseOfKeyNames = false;
    options.commonToAllUsers    = false;
    options.doNotSave           = false;
    // No inter-process lock guards the file.
    options.processLock         = nullptr;

    // A file that JUCE's reader would read out of bounds or for ever must not reach it: its
    // bytes move to the unreadable copy (an older one there is replaced) and the store starts
    // from the defaults. Where it cannot be moved, it is emptied, which reads the same.
    const bool setAside = settingsFile.existsAsFile() && unreadableForXmlReader (settingsFile);

    // This happens before the PropertiesFile below is made, so the reader never sees the rejected
    // bytes.
    if (setAside)
    {
        const auto aside = getUnreadableCopyFile (settingsFile);
        juce::String outcome = "its contents were kept in " + aside.getFullPathName();

        // A move leaves no file behind, so the store starts from the defaults and writeDefaults
        // refills it.
        if (! settingsFile.moveFileTo (aside))
        {
            // The stream opens positioned at the end of the existing file. Going back to 0 and
            // truncating cuts it to zero length, which unreadableForXmlReader and the reader both
            // treat as empty settings.
            juce::FileOutputStream out (settingsFile);
            const bool emptied = out.openedOk() && out.setPosition (0) && out.truncate().wasOk();
            outcome = emptied ? "it could not be kept and was emptied" : "it could be neither kept nor emptied";
        }

        juce::Logger::writeToLog ("The settings file " + settingsFile.getFullPathName() + " could not be read; " + outcome);
    }

    // Reads the file, or what is left of it after the step above, into memory.
    properties = std::make_unique<juce::PropertiesFile> (settingsFile, options);

    // (A file set aside above has been dealt with: an emptied one must not replace its copy.)
    if (! setAside)
        keepUnreadableFile();
    // The unparsed file is copied first because migrateConsent may call saveIfNeeded, and that
    // save would write over the bytes still on disk.
    migrateConsent();
    writeDefaults();
}

SettingsStore::~SettingsStore()
{
    // The result is not checked; a write that fails here is lost.
    if (properties != nullptr)
        properties->saveIfNeeded();

    properties.reset();
}

SettingsStore& SettingsStore::getInstance()
{
    // Built on the first call and destroyed when static objects are destroyed at exit, when its
    // destructor writes what is pending.
    static SettingsStore instance (getDefaultSettingsFile());
    return instance;
}

juce::File SettingsStore::getDefaultSettingsFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile ("pegelWerk")
               .getChildFile ("pegelwerk_settings.xml");
}

juce::File SettingsStore::getFile() const
{
    return properties != nullptr ? properties->getFile() : juce::File();
}

juce::File SettingsStore::getUnreadableCopyFile (const juce::File& settingsFile)
{
    // Example: ".../pegelWerk/pegelwerk_settings.xml" gives
    // ".../pegelWerk/pegelwerk_settings.xml.unreadable" in the same folder.
    return settingsFile.getSiblingFile (settingsFile.getFileName() + ".unreadable");
}

//==============================================================================
void SettingsStore::keepUnreadableFile()
{
    // A file that exists but could not be parsed was read as empty: the first save would
    // replace the user's settings with defaults. Keep what it held before that happens.
    if (properties->isValidFile())
        return;

    const auto file = properties->getFile();
    const auto copy = getUnreadableCopyFile (file);

    // The file is copied, not moved, so the PropertiesFile keeps its path. The unparsed original
    // stays on disk until the first save replaces it.
    if (file.copyFileTo (copy))
        juce::Logger::writeToLog ("The settings file " + file.getFullPathName()
                                  + " could not be read; its contents were kept in " + copy.getFullPathName());
    else
        juce::Logger::writeToLog ("The settings file " + file.getFullPathName()
                                  + " could not be read, and no copy of it could be kept in " + copy.getFullPathName());
}

void SettingsStore::migrateConsent()
{
    // A missing version key reads as 0. Once it is 1, later starts skip the whole migration.
    if (properties->getIntValue (Keys::analyticsConsentVersion, 0) >= 1)
        return;

    // A file from before the version key: ask for consent again.
    if (properties->containsKey (Keys::analyticsConsented))
    {
        properties->setValue (Keys::analyticsConsented, false);
        properties->setValue (Keys::analyticsDeclined, false);
        // (a literal 0 would pick the XmlElement* overload and store an empty text)
        properties->setValue (Keys::analyticsOpenCount, juce::var (0));
        properties->setValue (Keys::analyticsTimestamp, juce::var ((juce::int64) 0));
    }

    // Written in both cases, so the reset happens once per file.
    properties->setValue (Keys::analyticsConsentVersion, juce::var (1));

    // Written at once rather than by the timer. If the write fails, reload drops the in-memory
    // reset and version, so memory matches the file and the migration runs again on the next
    // start.
    if (! properties->saveIfNeeded())
        properties->reload();
}

void SettingsStore::writeDefaults()
{
    // The values are the texts the file uses for booleans and numbers. They must agree with the
    // member defaults of UISettings and AnalyticsState, for example show_overwrite_confirmation
    // "1" and true. analytics_consent_version is left to migrateConsent.
    const std::pair<const char*, const char*> defaults[] = {
        { Keys::backupEnabled,             "0" },
        { Keys::backupPath,                "" },
        { Keys::showFileFormat,            "0" },
        { Keys::showPeakLevels,            "0" },
        { Keys::showOverwriteConfirmation, "1" },
        { Keys::enableLimiter,             "1" },
        { Keys::enableLimiterForMp3,       "1" },
        { Keys::analyticsConsented,        "0" },
        { Keys::analyticsDeclined,         "0" },
        { Keys::analyticsOpenCount,        "0" },
        { Keys::analyticsTimestamp,        "0" },
    };

    for (const auto& [key, value] : defaults)
    {
        // Values already present, including ones set by migrateConsent, are never replaced; only
        // missing keys get a default.
        if (properties->containsKey (key))
            continue;

        // Written by the file's delayed save, like any other change.
        properties->setValue (key, juce::String (value));
    }
}

//==============================================================================
AppSettings SettingsStore::load() const
{
    // The member defaults act as the fallback for each key the file lacks.
    AppSettings settings;

    if (properties == nullptr)
        return settings;

    const auto& p = *properties;
    settings.backupEnabled             = p.getBoolValue (Keys::backupEnabled, settings.backupEnabled);
    settings.backupPath                = p.getValue (Keys::backupPath, settings.backupPath);
    settings.showFileFormat            = p.getBoolValue (Keys::showFileFormat, settings.showFileFormat);
    settings.showPeakLevels            = p.getBoolValue (Keys::showPeakLevels, settings.showPeakLevels);
    settings.showOverwriteConfirmation = p.getBoolValue (Keys::showOverwriteConfirmation, settings.showOverwriteConfirmation);
    settings.enableLimiter             = p.getBoolValue (Keys::enableLimiter, settings.enableLimiter);
    settings.enableLimiterForMp3       = p.getBoolValue (Keys::enableLimiterForMp3, settings.enableLimiterForMp3);
    settings.analytics.hasConsented    = p.getBoolValue (Keys::analyticsConsented, false);
    settings.analytics.hasDeclined     = p.getBoolValue (Keys::analyticsDeclined, false);
    settings.analytics.openCount       = p.getIntValue (Keys::analyticsOpenCount, 0);
    // getIntValue would cut the value to 32 bits. A time in milliseconds since 1970 passed
    // 2147483647 in the first 25 days, so the text is read as a 64-bit number.
    settings.analytics.timestamp       = p.containsKey (Keys::analyticsTimestamp)
                                             ? p.getValue (Keys::analyticsTimestamp).getLargeIntValue()
                                             : (juce::int64) 0;
    return settings;
}

bool SettingsStore::save (const AppSettings& settings)
{
    if (properties == nullptr)
        return false;

    // The file holds the same eleven keys and values as the page's settings object.
    const auto values = settingsToVar (settings);

    // settingsToVar always builds an object, so getDynamicObject is not null here. Each var is
    // stored as text; a boolean var becomes "1" or "0", the form writeDefaults uses.
    for (const auto& entry : values.getDynamicObject()->getProperties())
        properties->setValue (entry.name.toString(), entry.value);

    // Also writes what an earlier, failed save left pending.
    return properties->saveIfNeeded();
}

bool SettingsStore::saveUISettings (const UISettings& ui)
{
    if (properties == nullptr)
        return false;

    // The analytics part comes from the file as it is now, and only the UISettings slice is
    // replaced before all eleven keys are written back.
    auto settings = load();
    static_cast<UISettings&> (settings) = ui;
    return save (settings);
}

AnalyticsState SettingsStore::getAnalyticsState() const
{
    return load().analytics;
}

AnalyticsState SettingsStore::incrementOpenCount()
{
    auto settings = load();
    ++settings.analytics.openCount;
    settings.analytics.timestamp = currentTimeMillis();
    // The result is dropped: the caller gets the incremented state even when the write failed, and
    // the change stays pending for a later save.
    save (settings);
    return settings.analytics;
}

bool SettingsStore::setAnalyticsConsent (bool consented)
{
    auto settings = load();
    settings.analytics.hasConsented = consented;
    // The two flags are always written as opposites, so after any answer exactly one of them is
    // set.
    settings.analytics.hasDeclined = ! consented;
    settings.analytics.timestamp = currentTimeMillis();

    // Declining keeps the count; only consent starts it again from 0.
    if (consented)
        settings.analytics.openCount = 0;

    return save (settings);
}

//==============================================================================
juce::var settingsToVar (const AppSettings& settings)
{
    // The var takes shared ownership of the object, which is freed with the last var that refers
    // to it.
    auto* object = new juce::DynamicObject();
    object->setProperty (Keys::backupEnabled,             settings.backupEnabled);
    object->setProperty (Keys::backupPath,                settings.backupPath);
    object->setProperty (Keys::showFileFormat,            settings.showFileFormat);
    object->setProperty (Keys::showPeakLevels,            settings.showPeakLevels);
    object->setProperty (Keys::showOverwriteConfirmation, settings.showOverwriteConfirmation);
    object->setProperty (Keys::enableLimiter,             settings.enableLimiter);
    object->setProperty (Keys::enableLimiterForMp3,       settings.enableLimiterForMp3);
    object->setProperty (Keys::analyticsConsented,        settings.analytics.hasConsented);
    object->setProperty (Keys::analyticsDeclined,         settings.analytics.hasDeclined);
    object->setProperty (Keys::analyticsOpenCount,        settings.analytics.openCount);
    // Kept as a 64-bit var, so the full millisecond value reaches the page.
    object->setProperty (Keys::analyticsTimestamp,        settings.analytics.timestamp);
    return juce::var (object);
}

juce::var analyticsStateToVar (const AnalyticsState& state)
{
    auto* object = new juce::DynamicObject();
    // These camelCase names differ from the snake_case keys of the settings object;
    // analyticsStateFromVar reads the same four.
    object->setProperty ("hasConsented", state.hasConsented);
    object->setProperty ("hasDeclined",  state.hasDeclined);
    object->setProperty ("openCount",    state.openCount);
    object->setProperty ("timestamp",    state.timestamp);
    return juce::var (object);
}

UISettings uiSettingsFromVar (const juce::var& value)
{
    UISettings ui;

    auto* object = value.getDynamicObject();

    // A non-object var has no DynamicObject, and both cases return the defaults untouched.
    if (! value.isObject() || object == nullptr)
        return ui;

    // A missing property is a void var, which casts to false, so these three switches read off
    // when the object leaves them out.
    ui.backupEnabled             = (bool) object->getProperty (Keys::backupEnabled);
    ui.showFileFormat            = (bool) object->getProperty (Keys::showFileFormat);
    ui.showPeakLevels            = (bool) object->getProperty (Keys::showPeakLevels);

    const auto& path = object->getProperty (Keys::backupPath);
    // A missing or undefined path gives an empty text; any other value is taken as its text form.
    ui.backupPath = (path.isVoid() || path.isUndefined()) ? juce::String() : path.toString();

    // The safety switches keep their default (on) unless the object names them.
    if (object->hasProperty (Keys::showOverwriteConfirmation))
        ui.showOverwriteConfirmation = (bool) object->getProperty (Keys::showOverwriteConfirmation);

    if (object->hasProperty (Keys::enableLimiter))
        ui.enableLimiter = (bool) object->getProperty (Keys::enableLimiter);

    if (object->hasProperty (Keys::enableLimiterForMp3))
        ui.enableLimiterForMp3 = (bool) object->getProperty (Keys::enableLimiterForMp3);

    return ui;
}

AppSettings settingsFromVar (const juce::var& value)
{
    AppSettings settings;

    auto* object = value.getDynamicObject();

    if (! value.isObject() || object == nullptr)
        return settings;

    // The page options are read through uiSettingsFromVar, so the default-on rule for the safety
    // switches applies here too.
    static_cast<UISettings&> (settings) = uiSettingsFromVar (value);

    settings.analytics.hasConsented = (bool) object->getProperty (Keys::analyticsConsented);
    settings.analytics.hasDeclined  = (bool) object->getProperty (Keys::analyticsDeclined);
    // Missing analytics properties read as void, which gives false, 0 and 0.
    settings.analytics.openCount    = (int) object->getProperty (Keys::analyticsOpenCount);
    settings.analytics.timestamp    = (juce::int64) object->getProperty (Keys::analyticsTimestamp);
    return settings;
}

AnalyticsState analyticsStateFromVar (const juce::var& value)
{
    AnalyticsState state;

    auto* object = value.getDynamicObject();

    if (! value.isObject() || object == nullptr)
        return state;

    // Reads the camelCase names written by analyticsStateToVar, not the snake_case keys of the
    // settings file.
    state.hasConsented = (bool) object->getProperty ("hasConsented");
    state.hasDeclined  = (bool) object->getProperty ("hasDeclined");
    state.openCount    = (int) object->getProperty ("openCount");
    state.timestamp    = (juce::int64) object->getProperty ("timestamp");
    return state;
}

} // namespace sysctl
