/*
 * Attributes captured packets to programs by joining two sources on one text key. snapshot reads a
 * user's socket rows from the kernel and table turns them into a map from key to owner; lookup
 * then builds the same key from a packet's addresses and ports. Both sides must therefore go
 * through socketKey with addresses of equal length, or nothing matches.
 */
#include "MacSupport/Usage/ProcessSocketOwners.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "GuardDomain/Format/UnicodeText.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace tovek {

std::string ProcessSocketOwners::socketKey(std::uint8_t protocol, ByteView local, std::uint16_t localPort,
                                           ByteView remote, std::uint16_t remotePort) {
    std::string key = std::to_string(protocol);
    key += '/';
    key += encoding::base64Encode(local);
    key += '/';
    key += std::to_string(localPort);
    key += '/';
    key += encoding::base64Encode(remote);
    key += '/';
    key += std::to_string(remotePort);
    return key;
}

ProcessOwner ProcessSocketOwners::owner(std::string_view path) {
    // When the marker is absent, find gives npos and min keeps the whole path.
    // "/opt/A.app/Contents/Helpers/B.app/Contents/MacOS/b" is cut to "/opt/A" and named "A";
    // "/usr/bin/curl" gives "curl".
    std::string_view outer = path.substr(0, std::min(path.find(".app/Contents/"), path.size()));
    const std::size_t slash = outer.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? outer : outer.substr(slash + 1);
    // The hash covers the full path, so two programs with the same name keep different keys.
    return {hexString(crypto::sha256(asBytes(path))), UnicodeText::prefix(last, nameLimit)};
}

ProcessSocketOwners::Table ProcessSocketOwners::table(std::span<const tv_socket_row> rows) {
    Table result;
    std::unordered_set<std::string> ambiguous;
    for (const tv_socket_row& row : rows) {
        const std::size_t size = std::min<std::size_t>(row.address_size, 16);
        // The length is bounded by the array, so a path that fills it without a terminating zero
        // is still read correctly.
        const std::string_view path(row.executable, ::strnlen(row.executable, sizeof row.executable));
        if (path.empty()) {
            continue;
        }
        std::string key = socketKey(row.proto, ByteView(row.local, size), row.local_port, ByteView(row.remote, size),
                                    row.remote_port);
        ProcessOwner found = owner(path);
        auto [slot, added] = result.try_emplace(key, found);
        if (!added && !(slot->second == found)) {
            // Conflicting keys are erased only after the loop. Erasing at once would let a third
            // row for the same socket insert itself again as if it were the sole owner.
            ambiguous.insert(std::move(key));
        }
    }
    for (const std::string& key : ambiguous) {
        result.erase(key);
    }
    return result;
}

ProcessSocketOwners::Table ProcessSocketOwners::snapshot(std::uint32_t uid, const tv_socket_source* source) {
    // 8.8 MB of rows, once per snapshot (one snapshot serves a whole batch of new flows).
    auto rows = std::make_unique<tv_socket_row[]>(snapshotRows);
    const int count = tv_socket_snapshot_from(rows.get(), snapshotRows, uid, source);
    // Zero rows and a negative result both give an empty table, for which lookup answers unknown.
    if (count < 1) {
        return {};
    }
    return table(std::span<const tv_socket_row>(rows.get(), static_cast<std::size_t>(count)));
}

ProcessOwner ProcessSocketOwners::lookup(const IPPacket& packet, const Table& table) {
    const ByteView payload = packet.payload();
    // The two ports take the first four payload bytes.
    if (payload.size() < 4 || table.empty()) {
        return ProcessOwner::unknown;
    }
    const std::uint16_t sourcePort = wire::load16(payload.data());
    const std::uint16_t destinationPort = wire::load16(payload.data() + 2);
    const std::uint8_t protocol = packet.protocolNumber();
    const ByteView source = packet.source();
    auto found = table.find(socketKey(protocol, source, sourcePort, packet.destination(), destinationPort));
    if (found != table.end()) {
        return found->second;
    }
    if (protocol == IPPacket::udp) {
        static constexpr std::uint8_t zeros[16] = {};
        // The wildcard has the packet's own address length, because 4 and 16 zero bytes encode to
        // different keys.
        const ByteView none(zeros, source.size());
        // An unconnected socket has a zero remote address and port. The one bound to the exact
        // source address is tried before the wildcard, so the more specific binding wins.
        for (const ByteView local : {source, none}) {
            found = table.find(socketKey(protocol, local, sourcePort, none, 0));
            if (found != table.end()) {
                return found->second;
            }
        }
    }
    return ProcessOwner::unknown;
}

}  // namespace tovek
