#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CNative/SocketSnapshot.h"
#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// Which program owns a local socket: a table from socket to `ProcessOwner`, read from the kernel for one user's
// processes (tv_socket_snapshot), and the lookup of a captured outgoing packet in it. No state; the table is a
// plain value of the caller's.
//
// Socket key: protocol "/" local address (Base64) "/" local port "/" remote address (Base64) "/" remote port,
// e.g. "6/wKgBAg==/50000/CgAAAQ==/443". An owner's key is the SHA-256 of its executable path's raw bytes in
// lower-case hex; its name is the outermost application bundle's name (the part before the first
// ".app/Contents/"), else the file name, made valid UTF-8 and cut to 160 perceived characters.
struct ProcessSocketOwners {
    using Table = std::unordered_map<std::string, ProcessOwner>;

    static constexpr std::uint32_t snapshotRows = 8'192;
    static constexpr std::size_t nameLimit = 160;

    // The sockets of the processes of user `uid`; empty when nothing could be read. Blocks for up to about
    // 150 ms: never call it on a data-path thread. `source` redirects /proc and the clock (tests).
    static Table snapshot(std::uint32_t uid, const tv_socket_source* source = nullptr);
    // The table of rows as tv_socket_snapshot fills them: rows without a path are skipped, and a socket that
    // two different owners hold (an inherited descriptor) is left out.
    static Table table(std::span<const tv_socket_row> rows);
    // The owner of the socket that sent the packet (its source is the local end); for UDP also an unconnected
    // socket bound to the source port on the source address or the wildcard; `ProcessOwner::unknown` when none.
    static ProcessOwner lookup(const IPPacket& packet, const Table& table);

    static std::string socketKey(std::uint8_t protocol, ByteView local, std::uint16_t localPort, ByteView remote,
                                 std::uint16_t remotePort);
    // The owner of an executable path (raw bytes, as the kernel gives them).
    static ProcessOwner owner(std::string_view path);
};

}  // namespace tovek
