/*
  ==============================================================================

   JavascriptLiteral.cpp

  ==============================================================================
*/

#include "app/webview/JavascriptLiteral.h"

namespace sysctl
{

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
            out << juce::JSON::toString (juce::var (property.name.toString()), true) << ":";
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
        out << juce::JSON::toString (value, true, 15); // texts, booleans, numbers (non-finite: null)
    }
}

juce::String toJavascriptLiteral (const juce::var& value)
{
    juce::String out;
    writeLiteral (out, value);
    return out;
}

} // namespace sysctl
