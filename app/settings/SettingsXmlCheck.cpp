/*
  ==============================================================================

   SettingsXmlCheck.cpp

  ==============================================================================
*/

#include "app/settings/SettingsXmlCheck.h"

#include <juce_core/juce_core.h>

#include <limits>

namespace sysctl
{

namespace
{
    // Limits nesting and so the reader's recursion. The root has depth 0, so elements up to depth
    // 100 (101 levels) pass and the next one fails.
    constexpr int maxDepth = 100;
    // Counts the characters between '&' and ';'. "&amp;" has 3; a run of 17 is rejected.
    constexpr size_t maxReferenceLength = 16;

    // Only these four bytes count as blanks; any other control byte is ordinary text.
    bool isBlank (char c) noexcept           { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    bool isLetter (char c) noexcept          { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    bool isDigit (char c) noexcept           { return c >= '0' && c <= '9'; }

    // Bytes from 0x80 up belong to UTF-8 sequences, which the caller has already checked.
    bool isNameStart (char c) noexcept       { return isLetter (c) || c == '_' || c == ':' || (unsigned char) c >= 0x80; }
    // Only isNameStart decides the first character, so a name may contain digits, '-' and '.' but
    // not begin with them.
    bool isNameChar (char c) noexcept        { return isNameStart (c) || isDigit (c) || c == '-' || c == '.'; }

    /** A reader of the plain documents described in the header; every function returns false
        at the first thing it does not expect, leaving the position wherever it stopped. */
    class PlainXmlReader
    {
    public:
        // Holds a reference to the text, which must outlive the reader. isPlainSettingsXml keeps
        // both within one expression.
        explicit PlainXmlReader (const std::string& textToRead) : text (textToRead) {}

        bool document()
        {
            // Only "<?xml" followed by a blank is taken as the declaration, and its contents are
            // skipped unchecked. "<?xml?>" falls through to misc, where processingInstruction
            // rejects the target "xml".
            if (startsWith ("<?xml") && pos + 5 < text.size() && isBlank (text[pos + 5]) && ! skipPast ("?>"))
                return false;

            // at('<') must be checked here because element() steps over the first character
            // without looking at it.
            if (! misc() || ! at ('<') || ! element (0) || ! misc())
                return false;

            // Anything left after the trailing misc, such as a second root element or stray text,
            // fails.
            return pos == text.size();
        }

    private:
        bool at (char c) const noexcept    { return pos < text.size() && text[pos] == c; }

        bool startsWith (const char* prefix) const noexcept    { return text.compare (pos, std::char_traits<char>::length (prefix), prefix) == 0; }

        bool skipBlanks() noexcept
        {
            const auto start = pos;
            while (pos < text.size() && isBlank (text[pos]))
                ++pos;
            // Reports whether any blank was skipped, which element() needs so that every attribute
            // is preceded by one.
            return pos > start;
        }

        bool skipPast (const char* end)
        {
            const auto found = text.find (end, pos);

            if (found == std::string::npos)
                return false;

            pos = found + std::char_traits<char>::length (end);
            return true;
        }

        bool name() noexcept
        {
            if (pos >= text.size() || ! isNameStart (text[pos]))
                return false;

            while (pos < text.size() && isNameChar (text[pos]))
                ++pos;

            return true;
        }

        /** "<!--" ... "-->", with no "--" inside. */
        bool comment()
        {
            // Steps over "<!--". The first "--" found must begin "-->". Example: "<!-- a -- b -->"
            // is rejected at " b".
            pos += 4;
            const auto end = text.find ("--", pos);

            if (end == std::string::npos || text.compare (end, 3, "-->") != 0)
                return false;

            pos = end + 3;
            return true;
        }

        /** "<?" target ... "?>", where the target is not a second XML declaration. */
        bool processingInstruction()
        {
            pos += 2;
            const auto targetStart = pos;

            if (! name())
                return false;

            // The target is rejected when it is "xml" in any case, such as "XML" or "xMl", because
            // the only declaration allowed was handled at the start by document().
            if (pos - targetStart == 3)
            {
                const auto target = text.substr (targetStart, 3);

                if ((target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
                    return false;
            }

            return skipPast ("?>");
        }

        /** Blanks, comments and processing instructions around the root element. */
        bool misc()
        {
            for (;;)
            {
                skipBlanks();

                if (startsWith ("<!--"))
                {
                    if (! comment())
                        return false;
                }
                else if (startsWith ("<?"))
                {
                    if (! processingInstruction())
                        return false;
                }
                else
                {
                    return true;
                }
            }
        }

        /** "&name;", "&#digits;" or "&#xhex;", at most maxReferenceLength characters between & and ;. */
        bool reference() noexcept
        {
            // The loop may run one character past the limit, so an overlong reference is caught by
            // the test below. Only the length and the allowed characters are checked: "&amp;" and
            // "&#x41;" pass, "&a b;" does not.
            const auto start = ++pos;

            while (pos < text.size() && pos - start <= maxReferenceLength && (isLetter (text[pos]) || isDigit (text[pos]) || text[pos] == '#'))
                ++pos;

            if (pos == start || pos - start > maxReferenceLength || ! at (';'))
                return false;

            ++pos;
            return true;
        }

        /** Characters up to the next '<', with well-formed references. */
        bool characters() noexcept
        {
            // Stops at '<' without consuming it, so element() decides what the markup is.
            while (pos < text.size() && text[pos] != '<')
            {
                if (text[pos] == '&')
                {
                    if (! reference())
                        return false;
                }
                else
                {
                    ++pos;
                }
            }

            return true;
        }

        bool attribute() noexcept
        {
            if (! name())
                return false;

            skipBlanks();

            if (! at ('='))
                return false;

            ++pos;
            skipBlanks();

            // Either quote may open the value, and only the same one closes it. A '<' inside the
            // value, or the end of the text, fails.
            if (! at ('"') && ! at ('\''))
                return false;

            const auto quote = text[pos++];

            while (pos < text.size() && text[pos] != quote)
            {
                if (text[pos] == '<')
                    return false;

                if (text[pos] == '&')
                {
                    if (! reference())
                        return false;
                }
                else
                {
                    ++pos;
                }
            }

            if (! at (quote))
                return false;

            ++pos;
            return true;
        }

        bool element (int depth)
        {
            if (depth > maxDepth)
                return false;

            // The '<' was checked by the caller.
            ++pos; // '<'
            const auto nameStart = pos;

            if (! name())
                return false;

            // Kept so that the closing tag can be compared with it.
            const auto tag = text.substr (nameStart, pos - nameStart);

            for (;;)
            {
                const bool blank = skipBlanks();

                if (startsWith ("/>"))
                {
                    pos += 2;
                    return true;
                }

                if (at ('>'))
                {
                    ++pos;
                    break;
                }

                // An attribute must follow a blank: "<a b='1'c='2'>" fails at 'c'.
                if (! blank || ! attribute())
                    return false;
            }

            // Set after a comment or processing instruction inside an element. Until the next '<',
            // only blanks may follow, since text right after such markup is what the header
            // describes as never finishing in JUCE's reader.
            bool afterMarkup = false;

            for (;;)
            {
                // Text that ends inside an open element is not a whole document.
                if (pos >= text.size())
                    return false;

                if (startsWith ("</"))
                {
                    pos += 2;

                    // Only the tag's length is compared, so for tag "a" the text "</ab>" gets this
                    // far. It then fails because 'b' is not '>'.
                    if (text.compare (pos, tag.size(), tag) != 0)
                        return false;

                    pos += tag.size();
                    skipBlanks();

                    if (! at ('>'))
                        return false;

                    ++pos;
                    return true;
                }

                if (startsWith ("<!--") || startsWith ("<?"))
                {
                    // startsWith matched at least two characters, so text[pos + 1] is in range.
                    if (! (text[pos + 1] == '!' ? comment() : processingInstruction()))
                        return false;

                    afterMarkup = true;
                    continue;
                }

                if (startsWith ("<!"))
                    return false; // CDATA or a document type

                if (at ('<'))
                {
                    if (! element (depth + 1))
                        return false;

                    // After a child element, text is allowed again.
                    afterMarkup = false;
                    continue;
                }

                if (afterMarkup)
                {
                    skipBlanks();

                    if (pos < text.size() && text[pos] != '<')
                        return false;

                    continue;
                }

                // Reads up to the next '<' or the end; the loop's checks handle whichever comes.
                if (! characters())
                    return false;
            }
        }

        const std::string& text;
        size_t pos = 0;
    };
}

bool isPlainSettingsXml (const std::string& utf8Text)
{
    // The size check must come first, because the UTF-8 check takes an int length. A NUL byte
    // would end the text early for JUCE's reader, which then could not see what follows it.
    if (utf8Text.size() > (size_t) std::numeric_limits<int>::max() || utf8Text.find ('\0') != std::string::npos
        || ! juce::CharPointer_UTF8::isValidString (utf8Text.data(), (int) utf8Text.size()))
        return false;

    return PlainXmlReader (utf8Text).document();
}

} // namespace sysctl
