#include "Support/CountingHeap.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> calls{0};
std::atomic<tovek::testsupport::AllocationHook> hook{nullptr};

void* counted(void* block) noexcept {
    if (block == nullptr) return nullptr;
    const std::size_t size = malloc_usable_size(block);
    const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
    calls.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    if (auto call = hook.load(std::memory_order_relaxed)) call(size);
    return block;
}

void* allocate(std::size_t size) noexcept { return counted(std::malloc(size == 0 ? 1 : size)); }

void* allocate(std::size_t size, std::align_val_t alignment) noexcept {
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size == 0 ? align : (size + align - 1) / align * align);
    return counted(std::aligned_alloc(align, rounded));
}

void* allocateOrThrow(void* block) {
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    std::free(block);
}

}  // namespace

namespace tovek::testsupport {

std::size_t heapInUse() noexcept { return live.load(std::memory_order_relaxed); }

std::size_t heapAllocations() noexcept { return calls.load(std::memory_order_relaxed); }

void setAllocationHook(AllocationHook next) noexcept { hook.store(next); }

std::size_t peakHeapOf(const std::function<void()>& run) {
    const std::size_t before = live.load();
    peak = before;
    run();
    return peak.load() - before;
}

}  // namespace tovek::testsupport

// Every replaceable form, so that no block escapes the count and none is freed by a delete that did not count
// it.
void* operator new(std::size_t size) { return allocateOrThrow(allocate(size)); }
void* operator new[](std::size_t size) { return allocateOrThrow(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateOrThrow(allocate(size, alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(allocate(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, alignment);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
