#include "GuardDomain/ChinaRules/ChinaRules.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <functional>
#include <utility>
#include <vector>

#include "GuardDomain/ChinaRules/NamePattern.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {

namespace {

constexpr std::size_t maxNameLength = 253;
constexpr std::size_t maxLabelLength = 63;

// For every byte, what a normalised name holds in its place: the byte itself, the lower case of an ASCII
// capital, or 0 when a name cannot hold it ("." is handled apart). The rule form also holds "_".
using NameBytes = std::array<char, 256>;

constexpr NameBytes nameBytes(bool underscores) {
    NameBytes table{};
    for (int c = 0; c < 256; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c == '_' && underscores)) {
            table[c] = static_cast<char>(c);
        } else if (c >= 'A' && c <= 'Z') {
            table[c] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return table;
}

constexpr NameBytes ruleNameBytes = nameBytes(true);
constexpr NameBytes hostNameBytes = nameBytes(false);

// Normalises into `out` (no allocation: this runs on every DNS query). See ChinaRules::ruleName and
// ChinaRules::domain, which differ only in the table of bytes.
std::optional<std::string_view> normalise(std::string_view name, char (&out)[maxNameLength],
                                          const NameBytes& bytes) noexcept {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > maxNameLength) {
        return std::nullopt;
    }
    std::size_t labelStart = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            std::size_t length = i - labelStart;
            if (length == 0 || length > maxLabelLength || out[labelStart] == '-' || out[i - 1] == '-') {
                return std::nullopt;
            }
            if (i < name.size()) out[i] = '.';
            labelStart = i + 1;
            continue;
        }
        char c = bytes[static_cast<unsigned char>(name[i])];
        if (c == 0) return std::nullopt;
        out[i] = c;
    }
    return std::string_view(out, name.size());
}

[[noreturn]] void refuse() { throw GuardError::server(code::GEO_RULES_INVALID); }

// Full names and suffixes in one open-addressing table: one probe sequence per label of a looked-up name.
class NameTable {
public:
    static constexpr std::uint8_t fullName = 1;
    static constexpr std::uint8_t suffix = 2;

    explicit NameTable(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2)
            capacity *= 2;
        slots_.resize(capacity);
        mask_ = capacity - 1;
    }

    void insert(std::string_view key, std::uint8_t flags) {
        std::size_t hash = std::hash<std::string_view>{}(key);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.length == 0) {
                slot = {static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()),
                        static_cast<std::uint32_t>(hash), flags};
                arena_.append(key);
                return;
            }
            if (matches(slot, hash, key)) {
                slot.flags |= flags;
                return;
            }
        }
    }

    std::uint8_t lookup(std::string_view key) const noexcept {
        std::size_t hash = std::hash<std::string_view>{}(key);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.length == 0) return 0;
            if (matches(slot, hash, key)) return slot.flags;
        }
    }

private:
    struct Slot {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;  // 0: empty (names are never empty)
        std::uint32_t hash = 0;
        std::uint8_t flags = 0;
    };

    bool matches(const Slot& slot, std::size_t hash, std::string_view key) const noexcept {
        return slot.hash == static_cast<std::uint32_t>(hash) && slot.length == key.size() &&
               std::string_view(arena_).substr(slot.offset, slot.length) == key;
    }

    std::vector<Slot> slots_;
    std::string arena_;
    std::size_t mask_ = 0;
};

struct U128 {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend auto operator<=>(const U128&, const U128&) = default;
};

std::uint32_t readV4(ByteView b) noexcept { return wire::load32(b, 0); }

U128 readV6(ByteView b) noexcept { return {wire::load64(b.data()), wire::load64(b.data() + 8)}; }

// Mask with the top `bits` of a 64-bit word set.
constexpr std::uint64_t topBits(int bits) noexcept {
    return bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

template <class T>
struct Range {
    T first;
    T last;
};

template <class T, class Successor>
std::vector<Range<T>> merged(std::vector<Range<T>> ranges, Successor successorOf) {
    std::sort(ranges.begin(), ranges.end(), [](const Range<T>& a, const Range<T>& b) { return a.first < b.first; });
    std::vector<Range<T>> out;
    for (const auto& range : ranges) {
        if (!out.empty()) {
            auto next = successorOf(out.back().last);  // absent when the last range reaches the top
            if (!next || range.first <= *next) {
                if (range.last > out.back().last) out.back().last = range.last;
                continue;
            }
        }
        out.push_back(range);
    }
    out.shrink_to_fit();
    return out;
}

template <class T>
bool inRanges(const std::vector<Range<T>>& ranges, const T& value) noexcept {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                               [](const T& v, const Range<T>& range) { return v < range.first; });
    return it != ranges.begin() && value <= std::prev(it)->last;
}

}  // namespace

struct ChinaRules::Tables {
    explicit Tables(std::size_t names) : names(names) {}

    NameTable names;
    std::vector<std::string> keywords;
    std::vector<NamePattern> patterns;
    std::vector<Range<std::uint32_t>> v4;
    std::vector<Range<U128>> v6;
};

std::optional<std::string> ChinaRules::domain(std::string_view name) {
    char buffer[maxNameLength];
    auto normalised = normalise(name, buffer, hostNameBytes);
    if (!normalised) return std::nullopt;
    return std::string(*normalised);
}

std::optional<std::string> ChinaRules::ruleName(std::string_view name) {
    char buffer[maxNameLength];
    auto normalised = normalise(name, buffer, ruleNameBytes);
    if (!normalised) return std::nullopt;
    return std::string(*normalised);
}

std::optional<GeoBundle::Domain> ChinaRules::acceptedDomain(int type, std::string_view value) {
    switch (type) {
        case GeoBundle::full:
        case GeoBundle::suffix: {
            auto name = ruleName(value);
            if (!name) return std::nullopt;
            return GeoBundle::Domain{type, std::move(*name)};
        }
        case GeoBundle::keyword:
            if (value.empty() || value.size() > maxKeywordLength) return std::nullopt;
            return GeoBundle::Domain{type, asciiLowercased(value)};
        case GeoBundle::regex:
            if (value.size() > maxRegexLength || !NamePattern::compile(value)) return std::nullopt;
            return GeoBundle::Domain{type, std::string(value)};
        default:
            return std::nullopt;
    }
}

std::optional<GeoBundle::Prefix> ChinaRules::acceptedPrefix(ByteView address, long long length) {
    long long bits = static_cast<long long>(address.size()) * 8;
    if ((address.size() != 4 && address.size() != 16) || length < 0 || length > bits) {
        return std::nullopt;
    }
    GeoBundle::Prefix prefix{Bytes(address.begin(), address.end()), static_cast<int>(length)};
    for (std::size_t i = 0; i < prefix.address.size(); ++i) {
        long long kept = std::clamp<long long>(length - static_cast<long long>(i) * 8, 0, 8);
        prefix.address[i] &= static_cast<std::uint8_t>(0xFF00 >> kept);
    }
    return prefix;
}

ChinaRules::ChinaRules(const GeoBundle& bundle) {
    if (bundle.version != 1 || bundle.domains.size() > maxDomains || bundle.prefixes.size() > maxPrefixes) {
        refuse();
    }
    std::size_t names = 0;
    for (const auto& entry : bundle.domains) {
        names += entry.type == GeoBundle::full || entry.type == GeoBundle::suffix;
    }
    auto tables = std::make_shared<Tables>(names);
    std::size_t program = 0;
    for (const auto& entry : bundle.domains) {
        auto accepted = acceptedDomain(entry.type, entry.value);
        if (!accepted) refuse();
        switch (accepted->type) {
            case GeoBundle::full:
                tables->names.insert(accepted->value, NameTable::fullName);
                break;
            case GeoBundle::suffix:
                tables->names.insert(accepted->value, NameTable::suffix);
                break;
            case GeoBundle::keyword:
                tables->keywords.push_back(std::move(accepted->value));
                break;
            case GeoBundle::regex: {
                if (tables->patterns.size() == maxRegexes) refuse();
                auto pattern = NamePattern::compile(accepted->value);
                program += pattern->programSize();
                if (program > maxRegexProgram) refuse();
                tables->patterns.push_back(std::move(*pattern));
                break;
            }
            default:
                refuse();
        }
    }
    std::sort(tables->keywords.begin(), tables->keywords.end());
    tables->keywords.erase(std::unique(tables->keywords.begin(), tables->keywords.end()), tables->keywords.end());

    std::vector<Range<std::uint32_t>> v4;
    std::vector<Range<U128>> v6;
    for (const auto& entry : bundle.prefixes) {
        auto prefix = acceptedPrefix(entry.address, entry.length);
        if (!prefix) refuse();
        if (prefix->address.size() == 4) {
            std::uint32_t first = readV4(prefix->address);
            std::uint32_t hostMask =
                prefix->length == 0 ? ~std::uint32_t{0} : ~(~std::uint32_t{0} << (32 - prefix->length));
            v4.push_back({first, first | hostMask});
        } else {
            U128 first = readV6(prefix->address);
            U128 last{first.high | ~topBits(prefix->length), first.low | ~topBits(prefix->length - 64)};
            v6.push_back({first, last});
        }
    }
    tables->v4 = merged(std::move(v4), [](std::uint32_t value) -> std::optional<std::uint32_t> {
        if (value == ~std::uint32_t{0}) return std::nullopt;
        return value + 1;
    });
    tables->v6 = merged(std::move(v6), [](U128 value) -> std::optional<U128> {
        if (value.low != ~std::uint64_t{0}) return U128{value.high, value.low + 1};
        if (value.high == ~std::uint64_t{0}) return std::nullopt;
        return U128{value.high + 1, 0};
    });
    tables_ = std::move(tables);
}

bool ChinaRules::contains(std::string_view name) const {
    char buffer[maxNameLength];
    auto normalised = normalise(name, buffer, ruleNameBytes);
    if (!normalised) return false;
    std::string_view host = *normalised;
    const Tables& t = *tables_;
    if (t.names.lookup(host) != 0) return true;
    for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
        if (t.names.lookup(host.substr(dot + 1)) & NameTable::suffix) return true;
    }
    for (const auto& keyword : t.keywords) {
        if (host.find(keyword) != std::string_view::npos) return true;
    }
    for (const auto& pattern : t.patterns) {
        if (pattern.search(host)) return true;
    }
    return false;
}

bool ChinaRules::contains(ByteView address) const {
    const Tables& t = *tables_;
    if (address.size() == 4) return inRanges(t.v4, readV4(address));
    if (address.size() == 16) {
        // ::ffff:a.b.c.d is the IPv4 address a.b.c.d (a dual-stack socket connects to it over IPv4), so only the
        // IPv4 prefixes decide: an IPv6 prefix over the mapped range must not send it another way than a.b.c.d.
        static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(address.begin(), address.begin() + 12, mappedPrefix)) {
            return inRanges(t.v4, readV4(address.subspan(12)));
        }
        return inRanges(t.v6, readV6(address));
    }
    return false;
}

}  // namespace tovek
