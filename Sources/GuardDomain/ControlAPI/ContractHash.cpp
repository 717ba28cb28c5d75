/*
 * Derives gateway host names from a date and a number alone, so equal inputs give equal names.
 * hosts() asks seeds() for the texts, turns each into a label through label(), and pairs the
 * labels with the domains.
 */
#include "GuardDomain/ControlAPI/ContractHash.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "Platform/Crypto/Blake3.hpp"

namespace tovek {

std::optional<std::string> ContractHash::label(std::string_view text) {
    if (text.size() > 64) return std::nullopt;
    Bytes output = crypto::blake3(asBytes(text), 64);
    Bytes picked(output.begin(), output.begin() + 5);
    picked.insert(picked.end(), output.end() - 5, output.end());
    return hexString(picked);
}

std::vector<std::string> ContractHash::seeds(Date time, std::int64_t generationFloor) {
    using namespace std::chrono;
    // The calendar of the service: Gregorian in the fixed zone UTC+8.
    auto local = std::floor(time.unixSeconds() + 8 * 3600);
    // The eight hours are added before the split into days, so 16:00 UTC already counts as the
    // next day.
    sys_days day = floor<days>(sys_seconds(seconds(static_cast<std::int64_t>(local))));
    year_month_day date{day};
    int year = static_cast<int>(date.year());
    unsigned month = static_cast<unsigned>(date.month());
    // January steps back into the year before: for January 2025 the second month seed is
    // "tovekm2024121".
    int previousYear = month == 1 ? year - 1 : year;
    unsigned previousMonth = month == 1 ? 12 : month - 1;
    char text[64];
    std::vector<std::string> seeds;
    seeds.push_back("toveky" + std::to_string(year) + "1");
    seeds.push_back("toveky" + std::to_string(year - 1) + "1");
    // The month is padded to two digits, so March 2025 gives "tovekm2025031".
    std::snprintf(text, sizeof text, "tovekm%04d%02u1", year, month);
    seeds.emplace_back(text);
    std::snprintf(text, sizeof text, "tovekm%04d%02u1", previousYear, previousMonth);
    seeds.emplace_back(text);
    seeds.push_back("tovekgen" + std::to_string(std::max<std::int64_t>(generationFloor, 1)));
    return seeds;
}

std::vector<std::string> ContractHash::hosts(Date time, std::int64_t generationFloor) {
    static constexpr std::string_view domains[] = {"casa", "best", "cam", "xyz", "shop", "click", "com"};
    std::vector<std::string> labels;
    for (const auto& seed : seeds(time, generationFloor)) {
        // A label is absent only for a text above 64 bytes. These seeds are far shorter, so all
        // five yield one.
        if (auto label = ContractHash::label(seed)) labels.push_back(*label);
    }
    std::vector<std::string> hosts;
    for (auto domain : domains) {
        for (const auto& label : labels)
            hosts.push_back(label + "." + std::string(domain));
    }
    return hosts;
}

}  // namespace tovek
