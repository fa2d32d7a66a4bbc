/*
  ==============================================================================

   PegelwerkApplication.cpp

  ==============================================================================
*/

#include "app/PegelwerkApplication.h"

#include "app/MainComponent.h"
#include "app/system/WindowClass.h"

namespace sysctl
{

PegelwerkApplication::~PegelwerkApplication()
{
    mainWindow = nullptr;
}

const juce::String PegelwerkApplication::getApplicationName()     { return {}; }
const juce::String PegelwerkApplication::getApplicationVersion()  { return MainComponent::versionText; }
bool PegelwerkApplication::moreThanOneInstanceAllowed()            { return false; }

void PegelwerkApplication::initialise (const juce::String&)
{
    mainWindow = std::make_unique<MainWindow> (getApplicationName());
}

void PegelwerkApplication::shutdown()
{
    mainWindow = nullptr;
}

//==============================================================================
PegelwerkApplication::MainWindow::MainWindow (const juce::String& name)
    : DocumentWindow (name,
                      juce::Desktop::getInstance().getDefaultLookAndFeel()
                          .findColour (juce::ResizableWindow::backgroundColourId),
                      DocumentWindow::allButtons,
                      false)
{
    // The native window is made only once the window has its size and place: a window made
    // at a first small size and resized at once can be left at that size by the window
    // manager when the machine is busy (its answer to the first size comes after the resize).
    setUsingNativeTitleBar (true);
    setContentOwned (new MainComponent(), true);
    setResizable (false, false);
    centreWithSize (1200, 675);
    addToDesktop();
    WindowClass::apply (*this); // before the window is mapped: window managers read it then
    setVisible (true);
}

PegelwerkApplication::MainWindow::~MainWindow() = default;

bool PegelwerkApplication::MainWindow::keyPressed (const juce::KeyPress& key)
{
    if (key == juce::KeyPress ('q', juce::ModifierKeys::commandModifier, 0))
    {
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
        return true;
    }

    return false;
}

void PegelwerkApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

//==============================================================================
juce::JUCEApplicationBase* createApplication()
{
    return new PegelwerkApplication();
}

} // namespace sysctl
