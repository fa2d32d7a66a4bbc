/*
  ==============================================================================

   SessionLog.h
   One log file per start of the program, in the "logs" folder of the
   application folder, named from the local start time; the oldest session
   logs are deleted so that at most 99 remain besides the new one.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl
{

/** Welcome message written into the banner at the top of every session log. */
static constexpr const char* sessionLogWelcomeMessage = "pegelwerk launched & initialised";

/** Largest size an existing log keeps when a logger opens it again. */
static constexpr juce::int64 sessionLogMaxInitialSize = 128 * 1024;

/** The folder that holds the session logs (~/.config/pegelWerk/logs). */
juce::File getSessionLogFolder();

/** Names the new session log in the session-log folder (created when missing)
    and prunes the old ones: of the logs already there, the 99 newest by
    modification time (then by name) are kept. The file itself is not created.
*/
juce::File createSessionLogFile();

/** The same in a given folder and for a given local time. */
juce::File createSessionLogFile (const juce::File& logFolder, juce::Time now);

/** True for a name that matches "*pegelWerkSession*.log", in any letter case. */
bool isSessionLogName (const juce::String& fileName);

} // namespace sysctl
