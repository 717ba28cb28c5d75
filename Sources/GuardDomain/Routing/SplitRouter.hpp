#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Crypto/SipHash.hpp"

namespace tovek {

// Decides for each new flow whether it goes directly out of the physical interface or through the line.
//
// Address prefixes alone cannot route a name faithfully: a foreign service may answer from a domestic address
// range and the other way round. So every DNS answer the split resolver hands out is learnt: its addresses are
// bound to the path its name deserves (direct for a China name, else the line) for as long as a client may
// cache the answer. A flow to a bound address follows the binding; any other flow falls back to the address rules.
//
// Times are wall-clock seconds since 1970 and are only compared, never read from a clock here. The table holds at
// most maxBindings addresses in flat arrays (an open-addressing index and a min-heap by expiry), so learning an
// answer costs no allocation once the arrays have grown, and evicting is O(log n). The addresses come from DNS
// answers that any authoritative server may choose, so the index hashes them under a random key of its own
// router (SipHash): no one can craft addresses that pile up in one run of the index and make each lookup walk it.
//
// Not synchronised: learn and pinFallback change the table and must not run concurrently with anything else on
// the same router; path only reads it.
class SplitRouter {
public:
    enum class Path { direct, proxy };

    static constexpr std::size_t maxBindings = 65'536;
    // Shortest lifetime of a binding, whatever the answer's TTL: clients and their resolvers keep answers a
    // little longer than told, and a zero TTL must still cover the connection the answer was asked for.
    static constexpr double minimumLifetime = 60;

    // Throws CryptoError when the system cannot give the index its random key.
    explicit SplitRouter(ChinaRules rules);

    // Binds every address that SplitDNS::addresses yields for the question to direct when the question's name is a
    // China name, else to proxy, until now + max(ttl, 60). Throws what SplitDNS::addresses throws, before anything
    // changes. Expired bindings are dropped first.
    void learn(const SplitDNS::Question& query, ByteView response, double now);

    // Binds the addresses of an A answer that replaces the answer of a foreign AAAA query to the line, in the same
    // way: the client only asked because the name is foreign, whatever the address rules say of its IPv4 addresses.
    void pinFallback(const SplitDNS::Question& query, ByteView response, double now);

    // The path for a flow to a 4- or 16-byte address: an unexpired binding wins; otherwise direct exactly when the
    // address rules contain the address. Does not change the router.
    Path path(ByteView address, double now) const;

    // Bindings held, expired ones not yet dropped included.
    std::size_t bindingCount() const noexcept { return slots_.size(); }

    // The index entries a lookup of the address visits (its own included when held; 0 for an address of another
    // size or an empty table): what learning and path pay per address, for tests and benches.
    std::size_t probeSteps(ByteView address) const noexcept;

    ChinaRules rules;

private:
    // An address as the table keys it: IPv4 in the first 4 bytes, IPv4-mapped IPv6 folded to IPv4 (as the address
    // rules treat it), so that both spellings of one host share one binding.
    struct Key {
        std::array<std::uint8_t, 16> bytes{};
        std::uint8_t size = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };

    struct Slot {
        Key key;
        std::uint64_t hash = 0;
        double expiry = 0;
        std::uint32_t heapIndex = 0;
        Path path = Path::proxy;
    };

    static constexpr std::uint32_t none = UINT32_MAX;

    static bool keyOf(ByteView address, Key& key) noexcept;
    std::uint64_t hashOf(const Key& key) const noexcept;

    void bind(const SplitDNS::Question& query, ByteView response, double now, bool pinned);
    void bind(const Key& key, Path path, double expiry);
    void purge(double now);
    // The slot holding key, or none; counts the index entries visited into steps when given.
    std::uint32_t find(const Key& key, std::uint64_t hash, std::size_t* steps = nullptr) const noexcept;
    std::size_t bucketOf(std::uint32_t slot) const noexcept;
    void reserveOne();
    void erase(std::uint32_t slot);

    void heapSwap(std::uint32_t a, std::uint32_t b) noexcept;
    void siftUp(std::uint32_t index) noexcept;
    void siftDown(std::uint32_t index) noexcept;

    std::vector<Slot> slots_;             // dense: one per binding
    std::vector<std::uint32_t> buckets_;  // slot indices by hash, linear probing; size a power of two or 0
    std::vector<std::uint32_t> heap_;     // slot indices, earliest expiry on top
    crypto::SipHash hasher_;              // this router's own key
};

}  // namespace tovek
