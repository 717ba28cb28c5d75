/*
 * Resolves one name for one address type with a single query through the caller's exchange, then
 * reduces the reply to distinct address texts and one TTL. It keeps no state between calls, and
 * failures leave as exceptions, so an Answer that is returned has at least one host.
 */
#include "NativeCore/Proxy/DomesticHostLookup.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Pinning/PhysicalDNS.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek {

namespace {

// Uniform over 1 to 65,535: a zero draw is drawn again rather than folded onto another id.
std::uint16_t randomQueryID() {
    for (;;) {
        std::array<std::uint8_t, 2> bytes{};
        crypto::fillRandom(bytes);
        const auto id = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
        if (id != 0) return id;
    }
}

}  // namespace

rt::Awaitable<DomesticHostLookup::Answer> DomesticHostLookup::resolve(std::string host, std::uint16_t type,
                                                                      Exchange exchange) {
    // Name and type are checked ahead of cancellation, so bad input gives invalidProfile even in a
    // cancelled task.
    const std::optional<std::string> name = ChinaRules::domain(host);
    if (!name) throw GuardError::invalidProfile();
    if (type != typeA && type != typeAAAA) throw GuardError::invalidProfile();
    co_await rt::checkCancellation();

    Bytes message = PhysicalDNS::query(randomQueryID(), *name, type);
    // Read back from the query before the message is moved away, because the response is matched
    // against it.
    const SplitDNS::Question question = SplitDNS::question(message, false);
    const Bytes response = co_await exchange(std::move(message));
    const std::vector<SplitDNS::Address> records = SplitDNS::addresses(response, question);

    const std::size_t width = type == typeA ? 4 : 16;
    Answer answer;
    // This starting maximum makes the first record's TTL win; with no records, hosts stays empty
    // and the call throws below.
    answer.ttl = std::numeric_limits<std::uint32_t>::max();
    for (const SplitDNS::Address& record : records) {
        // Taken before the width check, so each returned record counts: TTLs of 300 and 60 give
        // 60.
        answer.ttl = std::min(answer.ttl, record.ttl);
        if (record.bytes.size() != width) continue;
        std::optional<std::string> text = ipAddressText(record.bytes);
        if (!text) continue;
        if (std::find(answer.hosts.begin(), answer.hosts.end(), *text) == answer.hosts.end())
            answer.hosts.push_back(std::move(*text));
    }
    if (answer.hosts.empty()) throw GuardError::server(code::DOMESTIC_HOST_NOT_FOUND);
    co_return answer;
}

}  // namespace tovek
