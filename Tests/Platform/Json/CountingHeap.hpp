#pragma once

// A program that links CountingHeap.cpp counts every operator new and delete (usable sizes, so the allocator's
// rounding counts too), for bounds and figures on the heap a call takes.

#include <cstddef>
#include <functional>

namespace tovek::testing {

// Heap this program holds now.
std::size_t heapInUse() noexcept;

// The most heap held above what was held before, while `run` ran.
std::size_t peakHeapOf(const std::function<void()>& run);

}  // namespace tovek::testing
