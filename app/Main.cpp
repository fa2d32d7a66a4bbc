/*
  ==============================================================================

   Main.cpp
   The program's entry: hands control to JUCE's application start-up.

  ==============================================================================
*/

#include "app/PegelwerkApplication.h"

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &sysctl::createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
