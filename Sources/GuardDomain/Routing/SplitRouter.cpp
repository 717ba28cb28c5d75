#include "GuardDomain/Routing/SplitRouter.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tovek {

SplitRouter::SplitRouter(ChinaRules matcher) : rules(std::move(matcher)), hasher_(crypto::SipHash::randomlyKeyed()) {}

void SplitRouter::learn(const SplitDNS::Question& query, ByteView response, double now) {
    bind(query, response, now, false);
}

void SplitRouter::pinFallback(const SplitDNS::Question& query, ByteView response, double now) {
    bind(query, response, now, true);
}

SplitRouter::Path SplitRouter::path(ByteView address, double now) const {
    Key key;
    if (keyOf(address, key)) {
        std::uint32_t slot = find(key, hashOf(key));
        if (slot != none && slots_[slot].expiry > now) return slots_[slot].path;
    }
    return rules.contains(address) ? Path::direct : Path::proxy;
}

std::size_t SplitRouter::probeSteps(ByteView address) const noexcept {
    Key key;
    if (!keyOf(address, key)) return 0;
    std::size_t steps = 0;
    find(key, hashOf(key), &steps);
    return steps;
}

void SplitRouter::bind(const SplitDNS::Question& query, ByteView response, double now, bool pinned) {
    // Parse first: a malformed answer leaves the table as it was.
    const std::vector<SplitDNS::Address> found = SplitDNS::addresses(response, query);
    purge(now);
    if (found.empty()) return;
    const Path chosen = pinned || !rules.contains(query.name) ? Path::proxy : Path::direct;
    for (const SplitDNS::Address& address : found) {
        Key key;
        if (!keyOf(address.bytes, key)) continue;
        bind(key, chosen, now + std::max(static_cast<double>(address.ttl), minimumLifetime));
    }
}

// The same address may come back for several names (shared hosting, CDNs). For the same path the binding lasts as
// long as the longest-lived answer a client may still hold; a different path is taken from the newest answer, which
// is the one the client is about to connect with.
void SplitRouter::bind(const Key& key, Path chosen, double expiry) {
    const std::uint64_t hash = hashOf(key);
    if (std::uint32_t slot = find(key, hash); slot != none) {
        Slot& held = slots_[slot];
        if (held.path == chosen && expiry <= held.expiry) return;
        const bool later = expiry > held.expiry;
        held.path = chosen;
        held.expiry = expiry;
        later ? siftDown(held.heapIndex) : siftUp(held.heapIndex);
        return;
    }
    reserveOne();
    const auto slot = static_cast<std::uint32_t>(slots_.size());
    const auto top = static_cast<std::uint32_t>(heap_.size());
    slots_.push_back(Slot{key, hash, expiry, top, chosen});
    heap_.push_back(slot);
    const std::size_t mask = buckets_.size() - 1;
    std::size_t i = hash & mask;
    while (buckets_[i] != none)
        i = (i + 1) & mask;
    buckets_[i] = slot;
    siftUp(top);
}

void SplitRouter::purge(double now) {
    while (!heap_.empty() && !(slots_[heap_.front()].expiry > now))
        erase(heap_.front());
}

// Makes room for one more binding, so that the insertion itself cannot fail half-way. At the bound the
// earliest-expiring binding goes, never the one about to be written.
void SplitRouter::reserveOne() {
    if (slots_.size() >= maxBindings) erase(heap_.front());
    const std::size_t count = slots_.size() + 1;
    if (count > slots_.capacity()) {
        const std::size_t grown = std::min(std::max<std::size_t>(16, slots_.capacity() * 2), maxBindings);
        slots_.reserve(grown);
        heap_.reserve(grown);
    }
    if (count * 2 <= buckets_.size()) return;  // the index stays at most half full
    std::vector<std::uint32_t> grown(std::max<std::size_t>(32, buckets_.size() * 2), none);
    const std::size_t mask = grown.size() - 1;
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
        std::size_t i = slots_[slot].hash & mask;
        while (grown[i] != none)
            i = (i + 1) & mask;
        grown[i] = slot;
    }
    buckets_ = std::move(grown);
}

std::uint32_t SplitRouter::find(const Key& key, std::uint64_t hash, std::size_t* steps) const noexcept {
    if (buckets_.empty()) return none;
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (steps != nullptr) ++*steps;
        const std::uint32_t slot = buckets_[i];
        if (slot == none) return none;
        if (slots_[slot].hash == hash && slots_[slot].key == key) return slot;
    }
}

std::size_t SplitRouter::bucketOf(std::uint32_t slot) const noexcept {
    const std::size_t mask = buckets_.size() - 1;
    std::size_t i = slots_[slot].hash & mask;
    while (buckets_[i] != slot)
        i = (i + 1) & mask;
    return i;
}

void SplitRouter::erase(std::uint32_t slot) {
    // Out of the heap: the last entry takes its place and moves whichever way its expiry calls for.
    const std::uint32_t position = slots_[slot].heapIndex;
    const auto last = static_cast<std::uint32_t>(heap_.size() - 1);
    if (position != last) heapSwap(position, last);
    heap_.pop_back();
    if (position < heap_.size()) {
        siftDown(position);
        siftUp(position);
    }

    // Out of the index by backward shifting, so that no probe sequence is broken and no tombstones pile up.
    const std::size_t mask = buckets_.size() - 1;
    std::size_t hole = bucketOf(slot);
    buckets_[hole] = none;
    for (std::size_t j = (hole + 1) & mask; buckets_[j] != none; j = (j + 1) & mask) {
        const std::size_t home = slots_[buckets_[j]].hash & mask;
        const bool staysPut = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (staysPut) continue;
        buckets_[hole] = buckets_[j];
        buckets_[j] = none;
        hole = j;
    }

    // Keep the slots dense: the last one moves into the freed place.
    const auto lastSlot = static_cast<std::uint32_t>(slots_.size() - 1);
    if (slot != lastSlot) {
        buckets_[bucketOf(lastSlot)] = slot;
        slots_[slot] = slots_[lastSlot];
        heap_[slots_[slot].heapIndex] = slot;
    }
    slots_.pop_back();
}

void SplitRouter::heapSwap(std::uint32_t a, std::uint32_t b) noexcept {
    std::swap(heap_[a], heap_[b]);
    slots_[heap_[a]].heapIndex = a;
    slots_[heap_[b]].heapIndex = b;
}

void SplitRouter::siftUp(std::uint32_t index) noexcept {
    while (index > 0) {
        const std::uint32_t parent = (index - 1) / 2;
        if (!(slots_[heap_[index]].expiry < slots_[heap_[parent]].expiry)) return;
        heapSwap(index, parent);
        index = parent;
    }
}

void SplitRouter::siftDown(std::uint32_t index) noexcept {
    const auto count = static_cast<std::uint32_t>(heap_.size());
    for (;;) {
        std::uint32_t earliest = index;
        for (std::uint32_t child = 2 * index + 1; child <= 2 * index + 2 && child < count; ++child) {
            if (slots_[heap_[child]].expiry < slots_[heap_[earliest]].expiry) earliest = child;
        }
        if (earliest == index) return;
        heapSwap(index, earliest);
        index = earliest;
    }
}

bool SplitRouter::keyOf(ByteView address, Key& key) noexcept {
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.size() == 16 && std::memcmp(address.data(), mappedPrefix, sizeof mappedPrefix) == 0) {
        address = address.subspan(12);
    }
    if (address.size() != 4 && address.size() != 16) return false;
    std::memcpy(key.bytes.data(), address.data(), address.size());
    key.size = static_cast<std::uint8_t>(address.size());
    return true;
}

std::uint64_t SplitRouter::hashOf(const Key& key) const noexcept {
    return hasher_.hash(ByteView(key.bytes.data(), key.size));
}

}  // namespace tovek
