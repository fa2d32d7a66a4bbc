/*
  ==============================================================================

   JavascriptLiteral.h
   Writes a juce::var as a JavaScript expression for the page.

   JSON alone cannot carry every value the bridge hands to the page: the
   undefined value must stay undefined (JSON has no such thing, and JUCE's
   JSON writer emits a bare word that JSON.parse rejects), while the void
   value is null. Everything else is written as JSON.

   JUCE's JSON writer escapes the control character 7 as "\a", which is no
   JSON escape: JSON.parse rejects the text, and a JavaScript literal reads it
   as the letter a. Every text written here for the page uses \u0007 instead,
   so that each character from 1 to 31 arrives unchanged.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl
{

/** The value as a JavaScript expression: undefined for the undefined value,
    null for the void value and for numbers that are not finite, JSON for
    texts, booleans and numbers, and arrays and objects written member by
    member with the same rules (an undefined member stays undefined).
*/
juce::String toJavascriptLiteral (const juce::var& value);

/** juce::JSON::toString of the value (at most 15 decimal places), with every
    escape a standard JSON one: the same text, except that "\a" becomes \u0007.
*/
juce::String toStandardJson (const juce::var& value, bool allOnOneLine);

} // namespace sysctl
