/*
 * Routes malloc, calloc, realloc and free through two hooks: one numbers the request and may
 * refuse it, the other enters the returned block's address in a fixed hash table. An AllocScope
 * holds nothing itself; it resets and switches the process-wide atomics the hooks read, so scopes
 * cannot be nested, as a second one wipes the counts and blocks of the first. The two helpers at
 * the end run an operation once uncounted, then under such a scope.
 */
#include "alloc_fault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define KT_ALLOC_INTERPOSE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_ALLOC_INTERPOSE 0
#endif
#endif
#ifndef KT_ALLOC_INTERPOSE
#define KT_ALLOC_INTERPOSE 1
#endif

namespace
{

// Unused when the interposers are compiled out.
#define KT_MAYBE_UNUSED [[maybe_unused]]

std::atomic<bool> counting{false};
std::atomic<bool> tracking{false};
std::atomic<long> seen{0};
std::atomic<long> fail_at{0};
std::atomic<bool> did_fail{false};
// A depth, not a flag, so suspensions can nest; being per thread, it leaves allocations on other
// threads counted.
thread_local int suspended = 0;

// Open addressing over a fixed table: the allocator cannot allocate.
constexpr size_t kSlots = size_t{1} << 20;
// A slot holds a block's address, 0 if not used since the last clear, or kTombstone once its block
// was freed. Alignment keeps real addresses from being 1.
std::atomic<uintptr_t> slots[kSlots];
std::atomic<long> live_blocks{0};
constexpr uintptr_t kTombstone = 1;

size_t slot_of(uintptr_t p)
{
    // The low four bits carry nothing for 16-byte-aligned blocks. The mask needs kSlots to be a
    // power of two: address 0x10 becomes 1, and the product's low 20 bits give slot 0xA7C15.
    return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ull) & (kSlots - 1);
}

KT_MAYBE_UNUSED void track(void *ptr)
{
    auto p = reinterpret_cast<uintptr_t>(ptr);
    for (size_t i = slot_of(p), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), n++) {
        uintptr_t cur = slots[i].load();
        // If another thread takes the slot first, the exchange fails and the probe moves on.
        if ((cur == 0 || cur == kTombstone) && slots[i].compare_exchange_strong(cur, p)) {
            live_blocks++;
            return;
        }
    }
}

KT_MAYBE_UNUSED bool untrack(void *ptr)
{
    if (ptr == nullptr || live_blocks.load() == 0)
        return false;
    auto p = reinterpret_cast<uintptr_t>(ptr);
    for (size_t i = slot_of(p), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), n++) {
        uintptr_t cur = slots[i].load();
        if (cur == 0)
            return false;
        // Writing 0 here would end the probe early for addresses stored further along the same
        // run.
        if (cur == p && slots[i].compare_exchange_strong(cur, kTombstone)) {
            live_blocks--;
            return true;
        }
    }
    return false;
}

void clear_tracking()
{
    for (auto &s : slots)
        s.store(0);
    live_blocks = 0;
}

// True when this allocation is to fail.
KT_MAYBE_UNUSED bool before_alloc()
{
    if (!counting.load() || suspended != 0)
        return false;
    long n = ++seen;
    // Numbers start at 1, so a fail_at of 0 never matches. Only the one request fails; later ones
    // go through.
    if (n == fail_at.load()) {
        did_fail = true;
        errno = ENOMEM;
        return true;
    }
    return false;
}

KT_MAYBE_UNUSED void after_alloc(void *p)
{
    if (p != nullptr && counting.load() && tracking.load() && suspended == 0)
        track(p);
}

} // namespace

#if KT_ALLOC_INTERPOSE
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t size)
{
    if (before_alloc())
        return nullptr;
    void *p = __libc_malloc(size);
    after_alloc(p);
    return p;
}

void *calloc(size_t n, size_t size)
{
    if (before_alloc())
        return nullptr;
    void *p = __libc_calloc(n, size);
    after_alloc(p);
    return p;
}

void *realloc(void *old, size_t size)
{
    if (old == nullptr)
        return malloc(size);
    // A size of 0 frees the block, so it is neither counted nor failed.
    if (size != 0 && before_alloc())
        return nullptr;
    void *p = __libc_realloc(old, size);
    // Null for a nonzero size means the old block is still allocated, so its entry must stay.
    if (p != nullptr || size == 0) {
        // A tracked block stays tracked under its new address.
        if (tracking.load() && untrack(old) && p != nullptr)
            track(p);
        else
            after_alloc(p);
    }
    return p;
}

void free(void *p)
{
    // The entry goes before the memory does; otherwise another thread could be handed the same
    // address and track it first.
    if (p != nullptr && tracking.load())
        untrack(p);
    __libc_free(p);
}
}
#endif

namespace kt
{

AllocScope::AllocScope(long fail_nth)
{
    clear_tracking();
    seen = 0;
    did_fail = false;
    fail_at = fail_nth;
    tracking = true;
    // Switched on last, so the first request counted is number 1 against the new target.
    counting = true;
}

AllocScope::~AllocScope()
{
    counting = false;
    tracking = false;
    fail_at = 0;
}

void AllocScope::stop()
{
    counting = false;
    fail_at = 0;
}

long AllocScope::count() const
{
    return seen.load();
}
bool AllocScope::injected() const
{
    return did_fail.load();
}
long AllocScope::live() const
{
    return live_blocks.load();
}
bool AllocScope::supported()
{
    return KT_ALLOC_INTERPOSE != 0;
}

long allocations_of(const std::function<void()> &op)
{
    op();
    AllocScope counting;
    op();
    counting.stop();
    return counting.count();
}

long alloc_sweep(const std::function<void()> &prepare, const std::function<void()> &run,
                 const std::function<void(long nth)> &check, long at_least)
{
    prepare();
    run();
    prepare();
    long total;
    {
        AllocScope counting;
        run();
        counting.stop();
        total = counting.count();
        EXPECT_EQ(counting.live(), 0) << "a run without failures leaks";
    }
    EXPECT_GE(total, at_least);
    // With a total of 3, run is called five times: warm-up, counted, then failing 1, 2 and 3.
    for (long n = 1; n <= total; n++) {
        prepare();
        AllocScope scope(n);
        run();
        // Stopped before the checks, so that their own allocations are neither counted nor failed.
        scope.stop();
        EXPECT_TRUE(scope.injected()) << "allocation " << n << " of " << total;
        EXPECT_EQ(scope.live(), 0) << "allocation " << n << " of " << total << " leaks";
        check(n);
    }
    return total;
}

AllocSuspend::AllocSuspend()
{
    suspended++;
}
AllocSuspend::~AllocSuspend()
{
    suspended--;
}

} // namespace kt
