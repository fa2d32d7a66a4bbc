/*
  The largest growth of the heap while a piece of work runs, counted by this test
  executable's own malloc, free, calloc and realloc (which pass every call on to
  the C library). Everything in the process is counted: new and delete, JUCE's
  heap blocks, the codecs' buffers, and other threads' allocations.
*/

#pragma once

#include <cstdint>

namespace pwtest
{

/** Measures from its construction: the most bytes that were live at once beyond those live then. */
class HeapPeak
{
public:
    HeapPeak();

    /** False when the allocations are not counted (under a sanitizer, which brings its own malloc). */
    static bool isCounting();

    /** The largest growth of the live heap bytes since construction. */
    std::int64_t growth() const;

private:
    std::int64_t start;
};

} // namespace pwtest
