#include "GuardDomain/Hysteria/HysteriaWire.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Wire/QUICInteger.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek::HysteriaWire {

namespace {

constexpr std::size_t fixedDatagramHeader = 8;

void requireAddress(std::string_view address) {
    if (!isValidAddress(address)) throw GuardError::invalidProfile();
}

std::size_t datagramHeaderLength(std::string_view address) {
    return fixedDatagramHeader + QUICInteger::encodedLength(address.size()) + address.size();
}

void appendDatagram(Bytes& out, std::uint32_t session, std::uint16_t packet, std::uint8_t fragment, std::uint8_t count,
                    std::string_view address, ByteView payload) {
    out.reserve(out.size() + datagramHeaderLength(address) + payload.size());
    wire::append32(out, session);
    wire::append16(out, packet);
    out.push_back(fragment);
    out.push_back(count);
    QUICInteger::append(out, address.size());
    out.insert(out.end(), address.begin(), address.end());
    out.insert(out.end(), payload.begin(), payload.end());
}

// The host part with every leading and trailing bracket removed.
std::string_view bareHost(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    return host;
}

template <int Family, std::size_t Size>
std::optional<std::array<unsigned char, Size>> parseIP(std::string_view text) {
    const std::string copy(text);  // inet_pton wants a terminated string
    std::array<unsigned char, Size> out{};
    if (inet_pton(Family, copy.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

}  // namespace

bool isValidAddress(std::string_view address) noexcept {
    if (address.empty() || address.size() > maximumAddressLength) return false;
    if (!std::all_of(address.begin(), address.end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) return false;
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view port = address.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    return error == std::errc() && end == port.data() + port.size() && value != 0;
}

Bytes tcpRequest(std::string_view destination, ByteView padding) {
    requireAddress(destination);
    if (padding.size() > maximumPaddingLength) throw GuardError::invalidProfile();
    Bytes out;
    out.reserve(2 + 2 + destination.size() + 2 + padding.size());
    // 0x401 is the 2-byte form 0x44 0x01, which the shortest encoding gives.
    QUICInteger::append(out, tcpRequestType);
    QUICInteger::append(out, destination.size());
    out.insert(out.end(), destination.begin(), destination.end());
    QUICInteger::append(out, padding.size());
    out.insert(out.end(), padding.begin(), padding.end());
    return out;
}

Bytes TCPResponseDecoder::append(ByteView bytes) {
    if (failure_) throw GuardError::server(*failure_);
    if (ready_) return Bytes(bytes.begin(), bytes.end());
    if (bytes.empty()) return {};
    const auto fail = [this](std::string_view code) {
        failure_ = code;
        buffer_.clear();
        return GuardError::server(code);
    };
    // Only bytes of the unfinished response are held; relayed data that follows
    // a complete response is handed back whatever its size.
    if (buffer_.empty() && bytes[0] != 0) throw fail(code::HY2_DESTINATION_REJECTED);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());

    std::size_t offset = 1;
    const auto messageLength = QUICInteger::read(buffer_, offset);
    if (!messageLength) return {};
    if (*messageLength > maximumMessageLength) throw fail(code::HY2_HEADER_LIMIT);
    if (buffer_.size() - offset < *messageLength) return {};
    offset += static_cast<std::size_t>(*messageLength);
    const auto paddingLength = QUICInteger::read(buffer_, offset);
    if (!paddingLength) return {};
    if (*paddingLength > maximumPaddingLength) throw fail(code::HY2_HEADER_LIMIT);
    if (buffer_.size() - offset < *paddingLength) {
        if (buffer_.size() > maximumResponseBuffer) throw fail(code::HY2_HEADER_LIMIT);
        return {};
    }
    offset += static_cast<std::size_t>(*paddingLength);
    Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(offset), buffer_.end());
    ready_ = true;
    Bytes().swap(buffer_);
    return rest;
}

Bytes Datagram::encode() const {
    if (fragmentCount == 0 || fragment >= fragmentCount || payload.size() > maximumPayloadLength) {
        throw GuardError::invalidProfile();
    }
    requireAddress(address);
    Bytes out;
    appendDatagram(out, session, packet, fragment, fragmentCount, address, payload);
    return out;
}

Datagram Datagram::decode(ByteView bytes) {
    if (bytes.size() < minimumDatagramLength || bytes.size() > maximumDatagramLength) {
        throw GuardError::invalidProfile();
    }
    Datagram datagram;
    datagram.session = wire::load32(bytes, 0);
    datagram.packet = wire::load16(bytes, 4);
    datagram.fragment = bytes[6];
    datagram.fragmentCount = bytes[7];
    if (datagram.fragmentCount == 0 || datagram.fragment >= datagram.fragmentCount) throw GuardError::invalidProfile();
    std::size_t offset = fixedDatagramHeader;
    const auto addressLength = QUICInteger::read(bytes, offset);
    if (!addressLength || *addressLength > maximumAddressLength || bytes.size() - offset < *addressLength) {
        throw GuardError::invalidProfile();
    }
    datagram.address = toString(bytes.subspan(offset, static_cast<std::size_t>(*addressLength)));
    requireAddress(datagram.address);  // printable ASCII, so valid UTF-8 as well
    offset += static_cast<std::size_t>(*addressLength);
    if (bytes.size() - offset > maximumPayloadLength) throw GuardError::invalidProfile();
    datagram.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
    return datagram;
}

std::vector<Bytes> fragments(std::uint32_t session, std::uint16_t packet, std::string_view destination,
                             ByteView payload, std::size_t maximumSize) {
    if (payload.size() > maximumPayloadLength || maximumSize < 1) throw GuardError::invalidProfile();
    requireAddress(destination);
    const std::size_t header = datagramHeaderLength(destination);
    if (maximumSize <= header) throw GuardError::invalidProfile();
    const std::size_t room = maximumSize - header;
    const std::size_t count = std::max<std::size_t>(1, (payload.size() + room - 1) / room);
    if (count > maximumFragmentCount) throw GuardError::invalidProfile();
    std::vector<Bytes> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = i * room;
        const std::size_t length = std::min(room, payload.size() - start);
        Bytes datagram;
        appendDatagram(datagram, session, packet, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count),
                       destination, payload.subspan(start, length));
        out.push_back(std::move(datagram));
    }
    return out;
}

std::optional<Datagram> Reassembler::append(ByteView bytes, double now) {
    std::erase_if(pending_, [now](const auto& entry) { return entry.second.expires <= now; });
    Datagram datagram = Datagram::decode(bytes);
    if (datagram.fragmentCount == 1) return datagram;

    const Key key{datagram.session, datagram.packet};
    auto found = pending_.find(key);
    if (found == pending_.end()) {
        // Waiting groups are never evicted for a newcomer: they only expire.
        if (pending_.size() >= maximumPending) return std::nullopt;
        Pending group;
        group.address = datagram.address;
        group.expires = now + lifetime;
        group.pieces.resize(datagram.fragmentCount);
        found = pending_.emplace(key, std::move(group)).first;
    }
    Pending& group = found->second;
    if (group.address != datagram.address || group.pieces.size() != datagram.fragmentCount) {
        pending_.erase(found);
        return std::nullopt;
    }
    auto& slot = group.pieces[datagram.fragment];
    if (slot) {
        if (*slot != datagram.payload) pending_.erase(found);
        return std::nullopt;
    }
    if (group.bytes + datagram.payload.size() > maximumPayloadLength) {
        pending_.erase(found);
        return std::nullopt;
    }
    group.bytes += datagram.payload.size();
    slot = std::move(datagram.payload);
    if (std::any_of(group.pieces.begin(), group.pieces.end(), [](const auto& piece) { return !piece; })) {
        return std::nullopt;
    }
    Datagram whole;
    whole.session = datagram.session;
    whole.packet = datagram.packet;
    whole.fragment = 0;
    whole.fragmentCount = 1;
    whole.address = std::move(group.address);
    whole.payload.reserve(group.bytes);
    for (const auto& piece : group.pieces)
        whole.payload.insert(whole.payload.end(), piece->begin(), piece->end());
    pending_.erase(found);
    return whole;
}

bool sameAddress(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto colonA = a.rfind(':');
    const auto colonB = b.rfind(':');
    if (colonA == std::string_view::npos || colonA == 0 || colonB == std::string_view::npos || colonB == 0) {
        return false;
    }
    if (a.substr(colonA + 1) != b.substr(colonB + 1)) return false;
    const std::string_view hostA = bareHost(a.substr(0, colonA));
    const std::string_view hostB = bareHost(b.substr(0, colonB));
    const auto v4A = parseIP<AF_INET, 4>(hostA);
    const auto v4B = parseIP<AF_INET, 4>(hostB);
    if (v4A && v4B) return *v4A == *v4B;
    const auto v6A = parseIP<AF_INET6, 16>(hostA);
    const auto v6B = parseIP<AF_INET6, 16>(hostB);
    return v6A && v6B && *v6A == *v6B;
}

}  // namespace tovek::HysteriaWire
