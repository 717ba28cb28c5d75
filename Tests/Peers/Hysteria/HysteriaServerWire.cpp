/*
 * Encodes and decodes the length-prefixed records of the test server: variable-length integers,
 * TCP request and response bodies, and UDP messages. The integer pair at the top underlies the
 * other codecs, and each parser bounds a length before it uses it. On the UDP side a payload goes
 * through fragmentUdp and encodeUdpMessage into datagrams, and received datagrams go through
 * parseUdpMessage into UdpReassembler::add. Only the reassembler keeps state between calls, and
 * add relies on the fragment checks that parseUdpMessage makes.
 */
#include "HysteriaServerWire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tovek::hyserver {

// Moves `offset` only on success, so a caller can retry from the same place once more bytes have
// come.
std::optional<std::uint64_t> readVarint(const std::uint8_t* data, std::size_t size, std::size_t& offset) {
    if (offset >= size) {
        return std::nullopt;
    }
    // The top two bits of the first byte give the length as a power of two: 0x41 has 01 there, so
    // 1 << 1 = 2 bytes.
    const std::size_t length = std::size_t{1} << (data[offset] >> 6);
    if (size - offset < length) {
        return std::nullopt;
    }
    // The length bits are masked off before the rest is shifted in: 0x41 0x2c gives 1, then (1 <<
    // 8) | 0x2c = 300.
    std::uint64_t value = data[offset] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 8) | data[offset + i];
    }
    offset += length;
    return value;
}

// Picks the shortest of the four forms. `value` must be below 2^62, because the top two bits of
// the first byte carry the length.
void appendVarint(Bytes& out, std::uint64_t value) {
    if (value < 64) {
        out.push_back(static_cast<std::uint8_t>(value));
    } else if (value < 16384) {
        out.push_back(static_cast<std::uint8_t>(0x40 | (value >> 8)));
        out.push_back(static_cast<std::uint8_t>(value));
    } else if (value < (std::uint64_t{1} << 30)) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            auto byte = static_cast<std::uint8_t>(value >> shift);
            out.push_back(shift == 24 ? static_cast<std::uint8_t>(0x80 | byte) : byte);
        }
    } else {
        for (int shift = 56; shift >= 0; shift -= 8) {
            auto byte = static_cast<std::uint8_t>(value >> shift);
            out.push_back(shift == 56 ? static_cast<std::uint8_t>(0xc0 | byte) : byte);
        }
    }
}

// Keeps nothing between calls: while the state is incomplete, the caller passes the whole body
// again from its first byte, with more data behind it.
TcpRequestParse parseTcpRequestBody(const std::uint8_t* data, std::size_t size) {
    TcpRequestParse result;
    std::size_t offset = 0;
    auto addressLength = readVarint(data, size, offset);
    if (!addressLength) {
        return result;
    }
    // Judged before the address has arrived, so an oversized length is malformed at once instead
    // of leaving the caller waiting for bytes.
    if (*addressLength == 0 || *addressLength > maximumAddressLength) {
        result.state = TcpRequestParse::State::malformed;
        return result;
    }
    // Comparing with what is left, rather than adding to `offset`, cannot wrap: `offset` never
    // exceeds `size`.
    if (size - offset < *addressLength) {
        return result;
    }
    std::string address(reinterpret_cast<const char*>(data + offset), *addressLength);
    offset += *addressLength;
    auto paddingLength = readVarint(data, size, offset);
    if (!paddingLength) {
        return result;
    }
    if (*paddingLength > maximumPaddingLength) {
        result.state = TcpRequestParse::State::malformed;
        return result;
    }
    if (size - offset < *paddingLength) {
        return result;
    }
    result.state = TcpRequestParse::State::complete;
    result.address = std::move(address);
    // The padding is counted but its content is not looked at; bytes after `consumed` already
    // belong to the proxied stream.
    result.consumed = offset + *paddingLength;
    return result;
}

Bytes tcpResponse(bool ok, const std::string& message, std::size_t paddingLength) {
    Bytes out;
    out.push_back(ok ? 0 : 1);
    appendVarint(out, message.size());
    out.insert(out.end(), message.begin(), message.end());
    appendVarint(out, paddingLength);
    out.insert(out.end(), paddingLength, static_cast<std::uint8_t>('p'));
    return out;
}

std::optional<UdpMessage> parseUdpMessage(const std::uint8_t* data, std::size_t size) {
    // Eight fixed bytes plus at least one byte of address length.
    if (size < 9) {
        return std::nullopt;
    }
    UdpMessage message;
    message.session =
        (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) | data[3];
    message.packet = static_cast<std::uint16_t>((data[4] << 8) | data[5]);
    message.fragment = data[6];
    message.fragmentCount = data[7];
    // Keeps `fragment` usable as an index into a list of `fragmentCount` pieces, which add depends
    // on.
    if (message.fragmentCount == 0 || message.fragment >= message.fragmentCount) {
        return std::nullopt;
    }
    std::size_t offset = 8;
    auto addressLength = readVarint(data, size, offset);
    // A datagram gets no later bytes, so a short one is refused here, where the TCP parser would
    // report incomplete.
    if (!addressLength || *addressLength == 0 || *addressLength > maximumAddressLength ||
        size - offset < *addressLength) {
        return std::nullopt;
    }
    message.address.assign(reinterpret_cast<const char*>(data + offset), *addressLength);
    offset += *addressLength;
    message.payload.assign(data + offset, data + size);
    return message;
}

Bytes encodeUdpMessage(const UdpMessage& message) {
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(message.session >> shift));
    }
    out.push_back(static_cast<std::uint8_t>(message.packet >> 8));
    out.push_back(static_cast<std::uint8_t>(message.packet));
    out.push_back(message.fragment);
    out.push_back(message.fragmentCount);
    appendVarint(out, message.address.size());
    out.insert(out.end(), message.address.begin(), message.address.end());
    out.insert(out.end(), message.payload.begin(), message.payload.end());
    return out;
}

std::vector<Bytes> fragmentUdp(std::uint32_t session, std::uint16_t packet, const std::string& address,
                               const Bytes& payload, std::size_t maximumSize) {
    Bytes lengthBytes;
    appendVarint(lengthBytes, address.size());
    const std::size_t header = 8 + lengthBytes.size() + address.size();
    // Leaves at least one byte of room, so the subtraction cannot wrap and the division below
    // never has a zero divisor.
    if (maximumSize <= header) {
        return {};
    }
    const std::size_t room = maximumSize - header;
    // Rounds up. A 14-byte address makes a header of 8 + 1 + 14 = 23; with a maximum of 1200 the
    // room is 1177, and 3000 bytes need 3 messages of 1177, 1177 and 646. An empty payload still
    // makes one message.
    const std::size_t count = std::max<std::size_t>(1, (payload.size() + room - 1) / room);
    if (count > 255) {
        return {};
    }
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) {
        UdpMessage message;
        message.session = session;
        message.packet = packet;
        message.fragment = static_cast<std::uint8_t>(i);
        message.fragmentCount = static_cast<std::uint8_t>(count);
        message.address = address;
        const std::size_t begin = std::min(payload.size(), i * room);
        const std::size_t end = std::min(payload.size(), begin + room);
        message.payload.assign(payload.begin() + static_cast<std::ptrdiff_t>(begin),
                               payload.begin() + static_cast<std::ptrdiff_t>(end));
        out.push_back(encodeUdpMessage(message));
    }
    return out;
}

// `now` is in seconds and must come from one clock for all calls. Expired groups are swept on each
// call, before the message is looked at, so stale ones do not use up the limit.
std::optional<UdpMessage> UdpReassembler::add(UdpMessage message, double now) {
    for (auto it = groups_.begin(); it != groups_.end();) {
        it = it->second.expires <= now ? groups_.erase(it) : std::next(it);
    }
    if (message.fragmentCount == 1) {
        return message;
    }
    // The packet number takes the low 16 bits and the session the bits above, so no two pairs
    // share a key: session 2, packet 5 gives 0x20005.
    const std::uint64_t key = (std::uint64_t{message.session} << 16) | message.packet;
    auto it = groups_.find(key);
    if (it == groups_.end()) {
        // When full, a new packet is refused while the groups already waiting can still finish.
        if (groups_.size() >= 16) {
            return std::nullopt;
        }
        Group group;
        group.address = message.address;
        // Set by the first fragment to arrive and not extended by later ones.
        group.expires = now + 3;
        group.pieces.resize(message.fragmentCount);
        it = groups_.emplace(key, std::move(group)).first;
    }
    Group& group = it->second;
    // A fragment that disagrees with its group discards both. The size check also keeps the index
    // below within `pieces`.
    if (group.address != message.address || group.pieces.size() != message.fragmentCount) {
        groups_.erase(it);
        return std::nullopt;
    }
    // Fragments may come in any order, and a repeated one replaces the earlier copy.
    group.pieces[message.fragment] = std::move(message.payload);
    // An absent piece is an empty optional, so a fragment that arrived with no bytes still counts
    // as present.
    if (std::any_of(group.pieces.begin(), group.pieces.end(), [](const auto& piece) { return !piece; })) {
        return std::nullopt;
    }
    UdpMessage whole;
    whole.session = message.session;
    whole.packet = message.packet;
    whole.address = group.address;
    for (const auto& piece : group.pieces) {
        whole.payload.insert(whole.payload.end(), piece->begin(), piece->end());
    }
    // `group` refers into this entry, so it is erased only after the last piece is copied.
    groups_.erase(it);
    return whole;
}

}  // namespace tovek::hyserver
