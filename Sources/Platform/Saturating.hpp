#pragma once

#include <cstdint>
#include <limits>

namespace tovek {

// a + b for counts (b ≥ 0), staying at the largest signed 64-bit value instead of wrapping.
inline std::int64_t addSaturating(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

}  // namespace tovek
