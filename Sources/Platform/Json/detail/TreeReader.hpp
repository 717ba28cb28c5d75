#pragma once

// Reading JSON text into a boost::json::value in two passes over the text, so that the memory the tree will take
// is known, and refused above the limit, before any of it is allocated:
// 1. A survey checks the text (syntax, depth, numbers), counts the members of every object and array, and adds up
//    the heap the tree will take.
// 2. The build makes the tree with every object and array reserved at its final size, placing each value straight
//    into its parent: no stack of pending values (Boost.JSON's value_stack holds them all until their container
//    closes, and its doubling growth takes 2-3 times their size again).
// A document of small values then costs its tree and nothing more: 24 bytes per value in its container, plus the
// objects', keys' and long strings' own allocations.

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

namespace tovek::json {
struct DecodeLimits;
}

namespace tovek::json::detail {

// The tree of `text`, after a survey whose figure is at most 1 MiB + limits.maxTreeBytesPerByte × text.size();
// throws DecodeError otherwise, or for text that is not JSON. The size limit is the caller's.
boost::json::value readTree(std::string_view text, const DecodeLimits& limits);

}  // namespace tovek::json::detail
