/*
 * Replaces the process's malloc family with wrappers that pass each call to the C library's own
 * allocator and count usable bytes into a shared live total and a running peak, both relaxed
 * atomics. HeapPeak records the live total when it is constructed and resets the peak to it, so
 * growth() is the peak reached since then minus that start. Under a sanitizer the wrappers are not
 * compiled and isCounting() returns false.
 */
#include "tests/engine/batch/HeapPeak.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <malloc.h>
#include <unistd.h>

#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
 // A sanitizer brings its own malloc, so no wrappers are defined.
 #define PW_HEAP_PEAK_COUNTING 0
#elif defined (__has_feature)
 #if __has_feature (address_sanitizer) || __has_feature (thread_sanitizer) || __has_feature (memory_sanitizer)
  #define PW_HEAP_PEAK_COUNTING 0
 #endif
#endif

#ifndef PW_HEAP_PEAK_COUNTING
 #define PW_HEAP_PEAK_COUNTING 1
#endif

namespace
{
    // Constant-initialised, so counting works from the first allocation of the process.
    std::atomic<std::int64_t> liveBytes { 0 };
    std::atomic<std::int64_t> peakBytes { 0 };

    [[maybe_unused]] void noteAllocated (void* p) noexcept
    {
        if (p == nullptr)
            return;

        // Usable size, not the requested size; free subtracts the same measure, so an allocation
        // and its free cancel out.
        const auto size = (std::int64_t) malloc_usable_size (p);
        const auto now = liveBytes.fetch_add (size, std::memory_order_relaxed) + size;

        // Raises the peak only while now exceeds it; a failed exchange reloads seen, so the loop
        // also stops once another thread has stored a higher peak.
        for (auto seen = peakBytes.load (std::memory_order_relaxed);
             now > seen && ! peakBytes.compare_exchange_weak (seen, now, std::memory_order_relaxed);)
        {
        }
    }

    [[maybe_unused]] void noteFreed (void* p) noexcept
    {
        if (p != nullptr)
            liveBytes.fetch_sub ((std::int64_t) malloc_usable_size (p), std::memory_order_relaxed);
    }
}

#if PW_HEAP_PEAK_COUNTING

// The C library's own allocator, which the functions below count and pass on to.
extern "C" void* __libc_malloc (size_t);
extern "C" void  __libc_free (void*);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);

extern "C"
{
    void* malloc (size_t size)
    {
        auto* p = __libc_malloc (size);
        noteAllocated (p);
        return p;
    }

    void free (void* p)
    {
        noteFreed (p);
        __libc_free (p);
    }

    void* calloc (size_t count, size_t size)
    {
        auto* p = __libc_calloc (count, size);
        noteAllocated (p);
        return p;
    }

    void* realloc (void* old, size_t size)
    {
        // Measured before the call, since a successful realloc may free the old block.
        const auto before = old != nullptr ? (std::int64_t) malloc_usable_size (old) : 0;
        auto* p = __libc_realloc (old, size);

        // On failure the old block stays; realloc (p, 0) frees it and returns null.
        if (p != nullptr || size == 0)
        {
            // Example: a block of 32 usable bytes grown to 100 requested subtracts 32, then adds
            // the new block's usable size.
            liveBytes.fetch_sub (before, std::memory_order_relaxed);
            noteAllocated (p);
        }

        return p;
    }

    void* reallocarray (void* old, size_t count, size_t size)
    {
        size_t bytes = 0;

        // Example: a count near 2^63 with size 4 overflows, so nothing is allocated.
        if (__builtin_mul_overflow (count, size, &bytes))
        {
            errno = ENOMEM;
            return nullptr;
        }

        return realloc (old, bytes);
    }

    void* memalign (size_t alignment, size_t size)
    {
        auto* p = __libc_memalign (alignment, size);
        noteAllocated (p);
        return p;
    }

    void* aligned_alloc (size_t alignment, size_t size)
    {
        return memalign (alignment, size);
    }

    int posix_memalign (void** result, size_t alignment, size_t size)
    {
        // Example: 24 is a multiple of 8, but 24 & 23 is 16, so it gives EINVAL.
        if (alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0)
            return EINVAL;

        auto* p = memalign (alignment, size);

        if (p == nullptr)
            return ENOMEM;

        *result = p;
        return 0;
    }

    void* valloc (size_t size)
    {
        return memalign ((size_t) sysconf (_SC_PAGESIZE), size);
    }

    void* pvalloc (size_t size)
    {
        const auto page = (size_t) sysconf (_SC_PAGESIZE);
        // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
        return memalign (page, (size + page - 1) / page * page);
    }
}

#endif

namespace pwtest
{

HeapPeak::HeapPeak()
    : start (liveBytes.load())
{
    // The peak is shared, so constructing a second HeapPeak resets the peak for any earlier one as
    // well.
    peakBytes.store (start);
}

bool HeapPeak::isCounting()
{
    return PW_HEAP_PEAK_COUNTING != 0;
}

std::int64_t HeapPeak::growth() const
{
    return peakBytes.load() - start;
}

} // namespace pwtest
