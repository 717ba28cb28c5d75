#pragma once

// Where the heap allocations of a phase come from: while recording, every `every`-th operator new of the process
// (through the counting heap) keeps its call stack in a fixed table, without allocating; print() then groups the
// samples by stack and prints the largest groups, with their functions and lines, as calls per unit (per packet).

#include <cstddef>
#include <cstdio>

namespace tovek::tunbench {

class HeapSites {
public:
    static void start(std::size_t every);
    static void stop();
    // The `top` most frequent stacks, each as estimated calls per unit over `units`.
    static void print(std::FILE* out, const char* title, double units, std::size_t top = 12);
};

}  // namespace tovek::tunbench
