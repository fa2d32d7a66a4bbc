/*
  ==============================================================================

   SettingsXmlCheck.h
   Decides whether a settings file's text may be handed to JUCE's XML reader.

  ==============================================================================
*/

#pragma once

#include <string>

namespace sysctl
{

//==============================================================================
/**
    JUCE's XML reader is made for documents it wrote itself: on damaged text it can
    read past the end of its buffer or loop for ever. A settings file is only given
    to it when its text is a plain, well-formed document of the kind the settings
    store writes, checked here by a reader that stops at the first doubt:

    - UTF-8 without NUL characters; an XML declaration only at the very start;
    - one root element, with only blanks, comments and processing instructions
      around it;
    - elements with well-formed names and quoted attributes, properly nested and
      closed (at most 100 deep), entity and character references of at most 16
      characters, no CDATA sections and no document type;
    - inside an element, a comment or a processing instruction is followed (after
      blanks) by a tag, never by text: that is where JUCE's reader loops for ever.

    Anything else is refused; the caller sets such a file aside.
*/
bool isPlainSettingsXml (const std::string& utf8Text);

} // namespace sysctl
