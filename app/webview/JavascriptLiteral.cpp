/*
  ==============================================================================

   JavascriptLiteral.cpp

  ==============================================================================
*/

#include "app/webview/JavascriptLiteral.h"

namespace sysctl
{

/** Replaces JUCE's escape "\a" in a JSON text by \u0007. Outside strings JUCE's writer
    emits no backslash, and inside them every backslash opens a two-character escape:
    the pairs are taken together, so an escaped backslash before an "a" stays as it is.
*/
static juce::String withStandardEscapes (const juce::String& json)
{
    if (! json.contains ("\\a"))
        return json;

    juce::String result;
    result.preallocateBytes (json.getNumBytesAsUTF8() + 16);

    for (auto p = json.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (c != '\\' || p.isEmpty())
        {
            result += juce::String::charToString (c);
            continue;
        }

        const auto escaped = p.getAndAdvance();

        if (escaped == 'a')
            result += "\\u0007";
        else
            result += "\\" + juce::String::charToString (escaped);
    }

    return result;
}

juce::String toStandardJson (const juce::var& value, bool allOnOneLine)
{
    return withStandardEscapes (juce::JSON::toString (value, allOnOneLine, 15));
}

static void writeLiteral (juce::String& out, const juce::var& value)
{
    if (value.isUndefined() || value.isMethod())
    {
        out << "undefined";
    }
    else if (value.isVoid())
    {
        out << "null";
    }
    else if (auto* array = value.getArray())
    {
        out << "[";

        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out << ",";

            writeLiteral (out, array->getReference (i));
        }

        out << "]";
    }
    else if (value.isObject())
    {
        auto* object = value.getDynamicObject();

        if (object == nullptr)
        {
            out << "null";
            return;
        }

        out << "{";
        bool first = true;

        for (const auto& property : object->getProperties())
        {
            if (! first)
                out << ",";

            first = false;
            out << toStandardJson (juce::var (property.name.toString()), true) << ":";
            writeLiteral (out, property.value);
        }

        out << "}";
    }
    else if (value.isBinaryData())
    {
        out << "null";
    }
    else
    {
        out << toStandardJson (value, true); // texts, booleans, numbers (non-finite: null)
    }
}

juce::String toJavascriptLiteral (const juce::var& value)
{
    juce::String out;
    writeLiteral (out, value);
    return out;
}

} // namespace sysctl
