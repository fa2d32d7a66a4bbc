/*
  ==============================================================================

   MainComponentSettings.cpp
   The native functions that read and change the settings file and the
   analytics-consent state. Each answers at once.

  ==============================================================================
*/

#include "app/MainComponent.h"

#include "app/settings/SettingsStore.h"

namespace sysctl
{

// Answers with undefined when no argument is given; otherwise it answers with an object whose
// "success" property is the bool that the store's setAnalyticsConsent returns.
void MainComponent::handleSetAnalyticsConsent (const Arguments& arguments, Completion completion)
{
    // With no argument there is nothing to store, so the store is not touched and the reply is
    // undefined rather than an object.
    if (arguments.isEmpty())
    {
        completion (juce::var::undefined());
        return;
    }

    // Only the first argument is read, converted to bool by juce::var's own conversion; any
    // further arguments are ignored.
    const bool stored = SettingsStore::getInstance().setAnalyticsConsent ((bool) arguments[0]);

    // The DynamicObject is reference-counted, and the juce::var built from it at the completion
    // call holds it from then on.
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("success", stored);
    completion (juce::var (reply));
}

void MainComponent::handleGetAnalyticsConsent (const Arguments&, Completion completion)
{
    // Any arguments are ignored; the reply is the whole analytics state in the form
    // analyticsStateToVar gives.
    completion (analyticsStateToVar (SettingsStore::getInstance().getAnalyticsState()));
}

void MainComponent::handleIncrementAnalyticsOpenCount (const Arguments&, Completion completion)
{
    // The reply is the analytics state that incrementOpenCount returns, in the same form as
    // handleGetAnalyticsConsent's reply.
    completion (analyticsStateToVar (SettingsStore::getInstance().incrementOpenCount()));
}

void MainComponent::handleGetSettingsValue (const Arguments& arguments, Completion completion)
{
    if (arguments.isEmpty())
    {
        completion (juce::var::undefined());
        return;
    }

    try
    {
        const auto key = arguments[0].toString();
        // Every call loads and converts all the settings afresh and then picks one property;
        // nothing is cached between calls.
        const auto settings = settingsToVar (SettingsStore::getInstance().load());
        auto* object = settings.getDynamicObject();

        // An empty key, a conversion that is not an object and a key the object lacks all give
        // undefined. For example, asking for a name that is not a property gives the same reply as
        // asking for "".
        if (key.isEmpty() || object == nullptr || ! object->hasProperty (key))
        {
            completion (juce::var::undefined());
            return;
        }

        completion (object->getProperty (key));
    }
    catch (const std::exception& e)
    {
        // A failure while loading or converting is logged and answered with undefined, the same
        // reply as a missing key.
        juce::Logger::writeToLog ("Error getting settings value: " + juce::String (e.what()));
        completion (juce::var::undefined());
    }
}

void MainComponent::handleSetUISettings (const Arguments& arguments, Completion completion)
{
    if (arguments.isEmpty())
    {
        // This setter answers false rather than undefined when the argument is missing.
        completion (false);
        return;
    }

    // Anything but an object (a text, a number, null, an array) would store every page
    // option at its default: the backup folder and switch would be gone. Refuse it.
    if (arguments[0].getDynamicObject() == nullptr)
    {
        juce::Logger::writeToLog ("Error setting UI settings: the settings are not an object; nothing was changed");
        completion (false);
        return;
    }

    try
    {
        // The reply is the bool that saveUISettings returns for the converted object.
        completion (SettingsStore::getInstance().saveUISettings (uiSettingsFromVar (arguments[0])));
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Error setting UI settings: " + juce::String (e.what()));
        completion (false);
    }
}

void MainComponent::handleGetAllSettings (const Arguments&, Completion completion)
{
    try
    {
        completion (settingsToVar (SettingsStore::getInstance().load()));
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Error getting all settings: " + juce::String (e.what()));
        // Here a failure is answered with an empty (void) juce::var, not with undefined as in
        // handleGetSettingsValue.
        completion (juce::var());
    }
}

} // namespace sysctl
