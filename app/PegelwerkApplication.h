/*
  ==============================================================================

   PegelwerkApplication.h
   The application object: one running instance, one fixed-size window whose
   whole content is the MainComponent.

  ==============================================================================
*/

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace sysctl
{

class PegelwerkApplication  : public juce::JUCEApplication
{
public:
    PegelwerkApplication() = default;
    ~PegelwerkApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;

    //==============================================================================
    /** 1200 x 675, centred, not resizable, with the native title bar. Closing it
        or pressing Ctrl+Q quits.
    */
    class MainWindow  : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name);
        ~MainWindow() override;

        bool keyPressed (const juce::KeyPress& key) override;
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

/** Makes the application object; handed to JUCE's start-up. */
juce::JUCEApplicationBase* createApplication();

} // namespace sysctl
