/*
  ==============================================================================

   FakeLame.h
   Stand-ins for the external LAME program (small shell scripts), and a
   temporary-folder redirect that shows which temporary files a call leaves.

  ==============================================================================
*/

#pragma once

#include "tests/support/TestSupport.h"

#include <cstdlib>

namespace pwtest::mp3
{

/** Writes an executable shell script. */
inline juce::File makeScript (const TempDir& dir, const juce::String& name, const juce::String& body)
{
    auto script = dir.file (name);
    script.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n");
    script.setExecutePermission (true);
    return script;
}

/** The real program, run through a script that first does something else. */
inline juce::File wrapRealLame (const TempDir& dir, const juce::String& name, const juce::String& before)
{
    return makeScript (dir, name, before + "\nexec /usr/bin/lame \"$@\"");
}

/** Points the system temporary folder (TMPDIR) at a fresh folder while it exists. */
class ScopedTempFolder
{
public:
    explicit ScopedTempFolder (const TempDir& dir) : folder (dir.file ("tmp"))
    {
        folder.createDirectory();
        if (const char* old = std::getenv ("TMPDIR"))
            previous = old;
        ::setenv ("TMPDIR", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedTempFolder()
    {
        if (previous.isNotEmpty())
            ::setenv ("TMPDIR", previous.toRawUTF8(), 1);
        else
            ::unsetenv ("TMPDIR");
    }

    int numFiles() const { return folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories); }

private:
    juce::File folder;
    juce::String previous;
};

} // namespace pwtest::mp3
