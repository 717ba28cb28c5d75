#include "Platform/Json/detail/TreeReader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "Platform/Json/Json.hpp"

namespace tovek::json::detail {
namespace {

using ErrorCode = boost::json::error_code;
using StringView = boost::json::string_view;

// ---- What the tree costs ----

// Heap taken by one allocation of `n` bytes from glibc's malloc: 8 bytes of its own, rounded up to 16, 32 at least.
constexpr std::size_t heapCost(std::size_t n) noexcept { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// Boost.JSON's layout (1.81, 64-bit): a value is 24 bytes in its container (its storage pointer and 16 bytes);
// an array allocates a table of its size and capacity before the values; an object one of size, capacity and
// salt before members of 40 bytes (a value, the key's pointer, length and chain link), with a 4-byte bucket per
// member above 18 members; a key is allocated apart with its terminating zero; a string longer than 14 bytes
// allocates its size and capacity, then at least 30 characters and a zero. The unit tests hold the real heap of
// dense documents to the figure this gives.
static_assert(sizeof(boost::json::value) == 24, "the tree's cost model assumes Boost.JSON's 64-bit layout");
static_assert(sizeof(boost::json::key_value_pair) == 40, "the tree's cost model assumes Boost.JSON's 64-bit layout");

constexpr std::size_t arrayCost(std::size_t size) noexcept { return size == 0 ? 0 : heapCost(8 + 24 * size); }

constexpr std::size_t objectCost(std::size_t size) noexcept {
    return size == 0 ? 0 : heapCost(16 + size * (size > 18 ? 44 : 40));
}

constexpr std::size_t keyCost(std::size_t length) noexcept { return heapCost(length + 1); }

constexpr std::size_t stringCost(std::size_t length) noexcept {
    return length <= 14 ? 0 : heapCost(8 + std::max<std::size_t>(length, 30) + 1);
}

// The survey's count of members, one per object or array in the order they open.
constexpr std::size_t countCost = sizeof(std::uint32_t);

constexpr std::size_t baseAllowance = 1'048'576;

// ---- Handlers ----

// What both passes do alike: the parser's limits, the events neither needs, and numbers.
struct HandlerBase {
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    bool on_document_begin(ErrorCode&) { return true; }
    bool on_document_end(ErrorCode&) { return true; }
    bool on_comment_part(StringView, ErrorCode&) { return true; }
    bool on_comment(StringView, ErrorCode&) { return true; }

    bool on_number_part(StringView s, ErrorCode&) {
        number.append(s.data(), s.size());
        return true;
    }

    // A number with a fraction or an exponent is read again from its text with std::from_chars, which rounds
    // correctly (Boost 1.81's fast path can be off by an ulp). Too small to represent reads as zero; too large is
    // refused.
    bool exactDouble(double approximate, StringView s, double& exact, ErrorCode& ec) {
        number.append(s.data(), s.size());
        auto result = std::from_chars(number.data(), number.data() + number.size(), exact);
        number.clear();
        if (result.ec == std::errc::result_out_of_range) {
            if (!(std::fabs(approximate) < 1)) {
                ec = boost::json::error::exponent_overflow;
                return false;
            }
            exact = std::signbit(approximate) ? -0.0 : 0.0;
        } else if (result.ec != std::errc()) {
            exact = approximate;
        }
        return true;
    }

    std::string number;
};

// Pass 1: counts members and adds up the tree's heap; builds nothing.
struct Survey : HandlerBase {
    bool on_object_begin(ErrorCode&) { return open(); }
    bool on_object_end(std::size_t n, ErrorCode&) { return close(n, objectCost(n)); }
    bool on_array_begin(ErrorCode&) { return open(); }
    bool on_array_end(std::size_t n, ErrorCode&) { return close(n, arrayCost(n)); }
    bool on_key_part(StringView, std::size_t, ErrorCode&) { return true; }
    bool on_key(StringView, std::size_t n, ErrorCode&) {
        bytes += keyCost(n);
        return true;
    }
    bool on_string_part(StringView, std::size_t, ErrorCode&) { return true; }
    bool on_string(StringView, std::size_t n, ErrorCode&) {
        bytes += stringCost(n);
        return true;
    }
    bool on_int64(std::int64_t, StringView, ErrorCode&) { return scalar(); }
    bool on_uint64(std::uint64_t, StringView, ErrorCode&) { return scalar(); }
    bool on_double(double approximate, StringView s, ErrorCode& ec) {
        double exact = 0;
        return exactDouble(approximate, s, exact, ec);
    }
    bool on_bool(bool, ErrorCode&) { return true; }
    bool on_null(ErrorCode&) { return true; }

    bool open() {
        openIndexes.push_back(counts.size());
        counts.push_back(0);
        bytes += countCost;
        return true;
    }
    bool close(std::size_t n, std::size_t cost) {
        counts[openIndexes.back()] = static_cast<std::uint32_t>(n);
        openIndexes.pop_back();
        bytes += cost;
        return true;
    }
    bool scalar() {
        number.clear();
        return true;
    }

    // A deque grows without moving what it holds, and the build frees it from the front as it goes.
    std::deque<std::uint32_t> counts;
    std::vector<std::size_t> openIndexes;  // as deep as the depth limit
    std::size_t bytes = 0;
};

// Pass 2: places each value into the container open above it, reserved at its surveyed size, so that neither a
// container grows nor a pointer to a value in one moves.
struct Build : HandlerBase {
    explicit Build(std::deque<std::uint32_t> counts) : counts(std::move(counts)) {}

    bool on_object_begin(ErrorCode&) { return begin(boost::json::object()); }
    bool on_object_end(std::size_t, ErrorCode&) { return end(); }
    bool on_array_begin(ErrorCode&) { return begin(boost::json::array()); }
    bool on_array_end(std::size_t, ErrorCode&) { return end(); }
    bool on_key_part(StringView s, std::size_t, ErrorCode&) {
        chars.append(s.data(), s.size());
        return true;
    }
    bool on_key(StringView s, std::size_t, ErrorCode&) {
        key.assign(chars).append(s.data(), s.size());
        chars.clear();
        return true;
    }
    bool on_string_part(StringView s, std::size_t, ErrorCode&) {
        chars.append(s.data(), s.size());
        return true;
    }
    bool on_string(StringView s, std::size_t, ErrorCode&) {
        if (chars.empty()) {
            place(boost::json::value(s));
        } else {
            chars.append(s.data(), s.size());
            place(boost::json::value(StringView(chars.data(), chars.size())));
            chars.clear();
        }
        return true;
    }
    bool on_int64(std::int64_t i, StringView, ErrorCode&) {
        number.clear();
        place(boost::json::value(i));
        return true;
    }
    bool on_uint64(std::uint64_t u, StringView, ErrorCode&) {
        number.clear();
        place(boost::json::value(u));
        return true;
    }
    bool on_double(double approximate, StringView s, ErrorCode& ec) {
        double exact = 0;
        if (!exactDouble(approximate, s, exact, ec)) {
            return false;
        }
        place(boost::json::value(exact));
        return true;
    }
    bool on_bool(bool b, ErrorCode&) {
        place(boost::json::value(b));
        return true;
    }
    bool on_null(ErrorCode&) {
        place(boost::json::value(nullptr));
        return true;
    }

    // A duplicate key keeps its first place and takes the last value, as Boost.JSON's own parser does.
    boost::json::value& place(boost::json::value&& value) {
        if (open.empty()) {
            root = std::move(value);
            return root;
        }
        boost::json::value& parent = *open.back();
        if (parent.is_array()) {
            boost::json::array& array = parent.get_array();
            array.push_back(std::move(value));
            return array.back();
        }
        return parent.get_object().insert_or_assign(key, std::move(value)).first->value();
    }

    template <class Container>
    bool begin(Container&& empty) {
        std::uint32_t size = counts.front();
        counts.pop_front();
        boost::json::value& placed = place(std::move(empty));
        if constexpr (std::is_same_v<Container, boost::json::object>) {
            placed.get_object().reserve(size);
        } else {
            placed.get_array().reserve(size);
        }
        open.push_back(&placed);
        return true;
    }
    bool end() {
        open.pop_back();
        return true;
    }

    std::deque<std::uint32_t> counts;
    std::vector<boost::json::value*> open;
    boost::json::value root;
    std::string key;
    std::string chars;  // the parts of a key or a string that arrives in pieces
};

template <class Handler>
void run(boost::json::basic_parser<Handler>& parser, std::string_view text) {
    boost::json::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used != text.size()) {
        ec = boost::json::error::extra_data;
    }
    if (ec) {
        throw DecodeError("invalid JSON at byte " + std::to_string(used) + ": " + ec.message());
    }
}

boost::json::parse_options parseOptions(const DecodeLimits& limits) {
    boost::json::parse_options options;
    options.max_depth = limits.maxDepth;
    return options;
}

Survey survey(std::string_view text, const DecodeLimits& limits) {
    boost::json::basic_parser<Survey> parser(parseOptions(limits));
    run(parser, text);
    return std::move(parser.handler());
}

}  // namespace

boost::json::value readTree(std::string_view text, const DecodeLimits& limits) {
    Survey surveyed = survey(text, limits);
    std::size_t factor =
        std::min(limits.maxTreeBytesPerByte, (SIZE_MAX - baseAllowance) / std::max<std::size_t>(1, text.size()));
    std::size_t limit = baseAllowance + factor * text.size();
    if (surveyed.bytes > limit) {
        throw DecodeError("input of " + std::to_string(text.size()) + " bytes would take " +
                          std::to_string(surveyed.bytes) + " bytes of memory to read, above the limit of " +
                          std::to_string(limit) + " bytes");
    }
    boost::json::basic_parser<Build> parser(parseOptions(limits), std::move(surveyed.counts));
    run(parser, text);
    return std::move(parser.handler().root);
}

}  // namespace tovek::json::detail
