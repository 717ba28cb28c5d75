#pragma once

// The server's own reading and writing of the Hysteria 2 stream and datagram records. It is written
// apart from the client's codecs on purpose: the test server is the independent side of every check.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovek::hyserver {

using Bytes = std::vector<std::uint8_t>;

// QUIC variable-length integer. `read` returns nothing while the bytes at `offset` are incomplete.
std::optional<std::uint64_t> readVarint(const std::uint8_t* data, std::size_t size, std::size_t& offset);
void appendVarint(Bytes& out, std::uint64_t value);

inline constexpr std::uint64_t tcpRequestType = 0x401;
inline constexpr std::size_t maximumAddressLength = 2048;
inline constexpr std::size_t maximumPaddingLength = 4096;

// The rest of a TCP request after its 0x401 type: address length, address, padding length, padding.
struct TcpRequestParse {
    enum class State { incomplete, complete, malformed } state = State::incomplete;
    std::string address;
    std::size_t consumed = 0;  // bytes of the request, counted from the start of `data`
};
TcpRequestParse parseTcpRequestBody(const std::uint8_t* data, std::size_t size);

Bytes tcpResponse(bool ok, const std::string& message, std::size_t paddingLength);

struct UdpMessage {
    std::uint32_t session = 0;
    std::uint16_t packet = 0;
    std::uint8_t fragment = 0;
    std::uint8_t fragmentCount = 1;
    std::string address;
    Bytes payload;
};
std::optional<UdpMessage> parseUdpMessage(const std::uint8_t* data, std::size_t size);
Bytes encodeUdpMessage(const UdpMessage& message);
// Splits one payload into messages none longer than `maximumSize`; empty when it cannot fit in 255.
std::vector<Bytes> fragmentUdp(std::uint32_t session, std::uint16_t packet, const std::string& address,
                               const Bytes& payload, std::size_t maximumSize);

// Joins fragments of one packet; a group that stays incomplete for 3 s is dropped, at most 16 wait.
class UdpReassembler {
public:
    std::optional<UdpMessage> add(UdpMessage message, double now);

private:
    struct Group {
        std::string address;
        double expires = 0;
        std::vector<std::optional<Bytes>> pieces;
    };
    std::map<std::uint64_t, Group> groups_;
};

}  // namespace tovek::hyserver
