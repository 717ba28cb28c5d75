#pragma once

// Counts the heap a test program holds. A program that links the `tovek_counting_heap` object library
// (Tests/Support/CountingHeap.cpp) replaces the global operator new and delete, so every block it allocates
// goes through this counter, sized as the allocator sized it (malloc_usable_size): a bound on memory is then a
// bound on what was really allocated, rounding included, whatever the code under test believes it holds.
//
//     const std::size_t before = heapInUse();
//     std::size_t peak = peakHeapOf([&] { json::parse(text); });   // the most held above `before` meanwhile
//     const std::size_t calls = heapAllocations();                 // calls of operator new so far
//
// Tests include it as "Support/CountingHeap.hpp". Only programs that link the library may call it.

#include <cstddef>
#include <functional>

namespace tovek::testsupport {

// Bytes of the blocks allocated with operator new and not yet deleted.
std::size_t heapInUse() noexcept;

// Calls of operator new so far (every form, failed ones not counted).
std::size_t heapAllocations() noexcept;

// The most heap held above what was held before, while `run` ran. Not for two callers at once: the peak is
// one for the whole program.
std::size_t peakHeapOf(const std::function<void()>& run);

// Called after every counted operator new, on the allocating thread, with the block's size, while set (nullptr
// removes it). For instruments that look at where allocations come from; the hook must cope with being entered
// again from an allocation of its own.
using AllocationHook = void (*)(std::size_t size) noexcept;
void setAllocationHook(AllocationHook hook) noexcept;

}  // namespace tovek::testsupport
