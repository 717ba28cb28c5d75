#pragma once

// A broken invariant is a crash the fuzzer reports with its input.
#define FUZZ_CHECK(condition)               \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)
