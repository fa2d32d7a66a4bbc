/*
  ==============================================================================

   RewriteRefusal.h
   Why a format's rewriter cannot take a file, found from its header before
   anything is written, and the exception it refuses the file with.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <stdexcept>

namespace sysctl
{

//==============================================================================
/**
    A file that its format's rewriter will not rewrite, and why.

    Each rewriter finds this from one reading of the file's header, the same one that it
    rewrites by, and offers it to an analysis too, so that an analysis fails a track
    exactly where a processing run does.
*/
struct RewriteRefusal
{
    /** The line the rewriter's log names the problem with ("ERROR: Unsupported SSND data
        offset: 24"); empty when only the reason names it. */
    juce::String cause;

    /** The problem in plain words, for the user ("AIFF sound data with an offset"). */
    juce::String reason;

    /** The cause followed by the reason in brackets, or the reason alone: what a log line
        names a refused track with. */
    juce::String describe() const
    {
        return cause.isEmpty() ? reason : cause + " (" + reason + ")";
    }
};

//==============================================================================
/**
    What a rewriter's reading of a header has to say, gathered without logging it: the lines
    the rewriter logs about the file in order, and the refusal when there is one.
*/
struct HeaderFindings
{
    juce::StringArray lines;
    std::optional<RewriteRefusal> refusal;

    /** Notes a line that names a problem; a refusal to come takes it as its cause. */
    void note (const juce::String& line)
    {
        lines.add (line);
        cause = line;
    }

    /** Refuses the file: `line` ends what is logged, the cause noted before (or the line
        itself) names the problem, `reason` says it in plain words. */
    void refuse (const juce::String& line, const juce::String& reason)
    {
        lines.add (line);
        refusal = RewriteRefusal { cause.isNotEmpty() ? cause : line, reason };
    }

    /** Logs the lines, then throws the refusal as RewriteRefusedException when there is one. */
    void logAndRefuse() const;

private:
    juce::String cause;
};

//==============================================================================
/**
    Thrown by a rewriter for a file that it refuses. Its text is the refusal's cause (or
    its reason when there is no cause), as the rewriter's plain std::runtime_error was.
*/
class RewriteRefusedException : public std::runtime_error
{
public:
    explicit RewriteRefusedException (const RewriteRefusal& r)
        : std::runtime_error ((r.cause.isNotEmpty() ? r.cause : r.reason).toStdString()),
          refusal (r)
    {
    }

    const RewriteRefusal& getRefusal() const noexcept    { return refusal; }

private:
    RewriteRefusal refusal;
};

inline void HeaderFindings::logAndRefuse() const
{
    for (const auto& line : lines)
        juce::Logger::writeToLog (line);

    if (refusal)
        throw RewriteRefusedException (*refusal);
}

} // namespace sysctl
