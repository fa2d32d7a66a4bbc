/*
  ==============================================================================

   MainComponentFixture.h
   A main component without a window (so no page runs), made for each test;
   the scripts it sends to the page are collected in place of a page.

  ==============================================================================
*/

#pragma once

#include "tests/app/shell/ShellTestSupport.h"

#include <gtest/gtest.h>

namespace pwtest
{

class MainComponentFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        component = std::make_unique<sysctl::MainComponent>();
        webView().onScriptEvaluated = [this] (const juce::String& script) { scripts.add (script); };
    }

    void TearDown() override
    {
        component.reset();
    }

    sysctl::WebBrowserComponent& webView()  { return sysctl::MainComponentTestAccess::webView (*component); }

    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<sysctl::MainComponent> component;
    juce::StringArray scripts;   ///< every script evaluated, in order
};

} // namespace pwtest
