#include "GuardDomain/VLESS/VLESSWire.hpp"

#include <string_view>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek::VLESSWire {

namespace {

constexpr std::uint8_t version = 0;
constexpr std::uint8_t commandTCP = 1;
constexpr std::uint8_t commandUDP = 2;
constexpr std::uint8_t addressIPv4 = 1;
constexpr std::uint8_t addressDomain = 2;
constexpr std::uint8_t addressIPv6 = 3;
constexpr std::size_t domainLimit = 255;

// The request addons that ask for the Vision flow: a protobuf message whose field 1 (length-delimited) is the
// flow name.
constexpr std::string_view visionFlow = "xtls-rprx-vision";

bool sendableHost(const std::string& host) noexcept {
    if (host.empty() || host.size() > domainLimit) return false;
    for (unsigned char c : host) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

Bytes request(const Uuid& identity, const Destination& destination, bool datagram, bool vision) {
    if (destination.port() == 0) throw GuardError::invalidProfile();
    switch (destination.kind()) {
        case Destination::Kind::ipv4:
            if (destination.addressBytes().size() != 4) throw GuardError::invalidProfile();
            break;
        case Destination::Kind::ipv6:
            if (destination.addressBytes().size() != 16) throw GuardError::invalidProfile();
            break;
        case Destination::Kind::domain:
            if (!sendableHost(destination.host())) throw GuardError::invalidProfile();
            break;
    }

    Bytes out;
    out.reserve(1 + 16 + 1 + 2 + visionFlow.size() + 1 + 2 + 1 + 1 + domainLimit);
    out.push_back(version);
    out.insert(out.end(), identity.bytes().begin(), identity.bytes().end());
    if (vision) {
        out.push_back(static_cast<std::uint8_t>(2 + visionFlow.size()));
        out.push_back(0x0A);  // field 1, wire type 2
        out.push_back(static_cast<std::uint8_t>(visionFlow.size()));
        auto flow = asBytes(visionFlow);
        out.insert(out.end(), flow.begin(), flow.end());
    } else {
        out.push_back(0);
    }
    out.push_back(datagram ? commandUDP : commandTCP);
    wire::append16(out, destination.port());
    switch (destination.kind()) {
        case Destination::Kind::ipv4:
            out.push_back(addressIPv4);
            out.insert(out.end(), destination.addressBytes().begin(), destination.addressBytes().end());
            break;
        case Destination::Kind::ipv6:
            out.push_back(addressIPv6);
            out.insert(out.end(), destination.addressBytes().begin(), destination.addressBytes().end());
            break;
        case Destination::Kind::domain: {
            out.push_back(addressDomain);
            out.push_back(static_cast<std::uint8_t>(destination.host().size()));
            auto host = asBytes(destination.host());
            out.insert(out.end(), host.begin(), host.end());
            break;
        }
    }
    return out;
}

Bytes datagram(ByteView payload) {
    if (payload.size() > datagramPayloadLimit) throw GuardError::invalidProfile();
    Bytes out;
    out.reserve(2 + payload.size());
    wire::append16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<Bytes> ResponseDecoder::append(ByteView bytes) {
    if (bytes.size() > responseBufferLimit - buffered_.size()) throw GuardError::server(code::VLESS_BUFFER_LIMIT);

    buffered_.insert(buffered_.end(), bytes.begin(), bytes.end());

    std::size_t offset = 0;
    if (!ready_) {
        if (buffered_.size() < 2) return {};
        if (buffered_[0] != version) throw GuardError::server(code::VLESS_RESPONSE_VERSION);
        std::size_t header = 2 + std::size_t{buffered_[1]};
        if (buffered_.size() < header) return {};
        offset = header;  // the response addons are not read
        ready_ = true;
    }

    std::vector<Bytes> blocks;
    if (!datagram_) {
        if (offset == buffered_.size()) {
            buffered_.clear();
            return blocks;
        }
        if (offset == 0) {
            blocks.push_back(std::move(buffered_));
        } else {
            blocks.emplace_back(buffered_.begin() + static_cast<std::ptrdiff_t>(offset), buffered_.end());
        }
        buffered_.clear();
        return blocks;
    }

    while (buffered_.size() - offset >= 2) {
        std::size_t length = wire::load16(buffered_.data() + offset);
        if (buffered_.size() - offset - 2 < length) break;
        auto first = buffered_.begin() + static_cast<std::ptrdiff_t>(offset + 2);
        blocks.emplace_back(first, first + static_cast<std::ptrdiff_t>(length));
        offset += 2 + length;
    }
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(offset));
    return blocks;
}

}  // namespace tovek::VLESSWire
