/*
 * Routes every global new and delete through allocate and release, which keep relaxed atomic
 * counts of calls, live bytes and the highest live total seen. alloc_stats reads the three counts,
 * and reset_peak lowers the peak to the live bytes so that a later phase measures its own high
 * point. Bytes are counted with malloc_usable_size, so the figures include the allocator's
 * rounding.
 */
#include "alloc_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto now =
        live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
        static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t seen = peak.load(std::memory_order_relaxed);
    // Raises peak only while now exceeds it; a failed exchange reloads seen, so a higher peak
    // stored by another thread ends the loop.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

namespace bench {

AllocStats alloc_stats() {
    return {allocations.load(), live.load(), peak.load()};
}

void reset_peak() {
    peak.store(live.load());
}

}  // namespace bench
