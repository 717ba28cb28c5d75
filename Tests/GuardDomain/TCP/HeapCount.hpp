#pragma once

// Counts the heap this test program holds, through a replaced global operator new and delete
// (in HeapCount.cpp): a bound on memory is then a bound on what was really allocated, whatever
// the code under test believes it holds.

#include <cstddef>

namespace heapcount {

// Bytes of the blocks allocated with operator new and not yet deleted (as the allocator sized them).
std::size_t liveBytes() noexcept;
// Calls of operator new so far.
std::size_t allocations() noexcept;

}  // namespace heapcount
