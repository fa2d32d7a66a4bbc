/*
  ==============================================================================

   HelperRestartPolicy.h
   When a web view helper that has ended is started again.

  ==============================================================================
*/

#pragma once

#include <optional>

namespace sysctl
{

//==============================================================================
/**
    Decides whether, and after how long, a web view helper that has ended is
    started again.

    A helper that ends before its page has finished loading counts as a failed
    start: it cannot run here (no display, a broken installation) and starting it
    at once would only fail again. Each failed start in a row doubles the wait
    before the next one; after maxFailedStartsInARow failed starts in a row no
    further start is made. A helper that ends after its page had loaded (killed,
    crashed) is started again after the shortest wait, and the count starts afresh.
*/
class HelperRestartPolicy
{
public:
    static constexpr int maxFailedStartsInARow = 3;
    static constexpr int shortestDelayMs = 250;

    /** A helper has been started. */
    void helperStarted() noexcept      { pageLoaded = false; }

    /** The helper's page has finished loading. */
    void pageHasLoaded() noexcept      { pageLoaded = true; failedStartsInARow = 0; }

    /** The helper has ended. Returns the wait in milliseconds before the next start,
        or nothing when no further start is to be made.
    */
    std::optional<int> helperEnded() noexcept
    {
        if (! pageLoaded)
            ++failedStartsInARow;

        pageLoaded = false;

        if (failedStartsInARow >= maxFailedStartsInARow)
            return std::nullopt;

        return shortestDelayMs << failedStartsInARow;
    }

    int getFailedStartsInARow() const noexcept     { return failedStartsInARow; }

private:
    bool pageLoaded = false;
    int failedStartsInARow = 0;
};

} // namespace sysctl
