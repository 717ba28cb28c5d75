#pragma once

// The 35 generated gateway names of discovery: five seed texts from the calendar (UTC+8) and the generation floor,
// hashed with BLAKE3 into 20-character labels, each combined with seven top-level domains.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Encoding/Date.hpp"

namespace tovek {

struct ContractHash {
    // Lower-case hex of bytes 0–4 and 59–63 of BLAKE3's 64-byte output of the text; absent when its UTF-8 takes
    // more than 64 bytes.
    static std::optional<std::string> label(std::string_view text);

    // The seed texts for a time and a generation floor, in order: "toveky<Y>1", "toveky<Y-1>1",
    // "tovekm<YYYY><MM>1" for this month and for the month before, "tovekgen<max(floor, 1)>".
    static std::vector<std::string> seeds(Date time, std::int64_t generationFloor);

    // The generated names, grouped by top-level domain (casa, best, cam, xyz, shop, click, com), each with the
    // seeds' labels in seed order.
    static std::vector<std::string> hosts(Date time, std::int64_t generationFloor);
};

}  // namespace tovek
