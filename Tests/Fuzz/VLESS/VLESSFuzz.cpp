// libFuzzer target for the decoders that read what a VLESS server sends: the response header and the plain
// download behind it, the length-framed UDP datagrams, the Vision unpadding and the inner-TLS observer; and the
// Vision encoder, whose output must decode back to the upload.
//
// Input: one selector byte, then the payload. Every decoder runs twice, on the whole payload at once and on the
// same bytes cut into pieces whose sizes the payload's own bytes choose; both runs must agree, since how the
// network splits a stream must not change what comes out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/VLESS/VLESSWire.hpp"
#include "GuardDomain/VLESS/VisionWire.hpp"

namespace {

using tovek::Bytes;
using tovek::ByteView;
using tovek::GuardError;

const tovek::Uuid identity = *tovek::Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

void check(bool condition) {
    if (!condition) std::abort();
}

// Cuts `data` into pieces: each piece's size is 1 + (its first byte % 61), or the rest.
std::vector<ByteView> pieces(ByteView data) {
    std::vector<ByteView> out;
    while (!data.empty()) {
        std::size_t size = std::min<std::size_t>(data.size(), 1 + data[0] % 61);
        out.push_back(data.first(size));
        data = data.subspan(size);
    }
    return out;
}

// What a decoder produced: the bytes in order, block boundaries (datagram mode), direct switches and the error.
struct Outcome {
    std::vector<Bytes> blocks;
    int switches = 0;
    std::optional<std::string> error;

    Bytes joined() const {
        Bytes out;
        for (const auto& block : blocks)
            out.insert(out.end(), block.begin(), block.end());
        return out;
    }
};

Outcome response(const std::vector<ByteView>& parts, bool datagram) {
    tovek::VLESSWire::ResponseDecoder decoder(datagram);
    Outcome outcome;
    try {
        for (auto part : parts) {
            for (auto& block : decoder.append(part)) {
                check(datagram || !block.empty());
                outcome.blocks.push_back(std::move(block));
            }
        }
    } catch (const GuardError& error) {
        outcome.error = std::string(error.serverCode());
    }
    return outcome;
}

Outcome vision(const std::vector<ByteView>& parts) {
    tovek::VisionWire::Decoder decoder(identity);
    Outcome outcome;
    try {
        for (auto part : parts) {
            tovek::VisionWire::Chunk chunk = decoder.append(part);
            outcome.switches += chunk.switchToDirect;
            outcome.blocks.push_back(std::move(chunk.data));
        }
    } catch (const GuardError& error) {
        outcome.error = std::string(error.serverCode());
    }
    check(outcome.switches <= 1);
    check(!decoder.ended() || !decoder.hasIncompleteBlock());
    return outcome;
}

void observe(const std::vector<ByteView>& whole, const std::vector<ByteView>& cut) {
    tovek::VisionWire::PeerTLS a, b;
    for (auto part : whole)
        a.observe(part);
    for (auto part : cut)
        b.observe(part);
    check(a.isTLS13() == b.isTLS13());
    check(a.ended() == b.ended());
    check(!a.isTLS13() || a.ended());
}

// Uploads the payload through the encoder, in the cut pieces, and decodes it as the server would.
void roundTrip(const std::vector<ByteView>& cut, bool peerTLS13, bool allowDirect) {
    tovek::VisionWire::Encoder encoder(identity);
    tovek::VisionWire::Decoder decoder(identity);
    Bytes sent, decoded;
    int switches = 0;
    auto deliver = [&](const std::vector<tovek::VisionWire::Chunk>& chunks) {
        for (const auto& chunk : chunks) {
            tovek::VisionWire::Chunk out = decoder.append(chunk.data);
            // Each chunk is one block or plain bytes, so the server sees the switch exactly where it was asked.
            check(out.switchToDirect == chunk.switchToDirect);
            switches += chunk.switchToDirect;
            decoded.insert(decoded.end(), out.data.begin(), out.data.end());
        }
    };
    for (auto part : cut) {
        deliver(encoder.append(part, peerTLS13, allowDirect));
        sent.insert(sent.end(), part.begin(), part.end());
    }
    deliver(encoder.finish());
    check(encoder.ended());
    check(decoded == sent);
    check(switches <= 1);
    check(switches == 0 || (peerTLS13 && allowDirect));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    Bytes payload(data + 1, data + size);
    // Vision input may start with the right identity, so that the fuzzer reaches the blocks behind it.
    if ((selector & 0x0F) == 2 && (selector & 0x10)) {
        payload.insert(payload.begin(), identity.bytes().begin(), identity.bytes().end());
    }
    const std::vector<ByteView> whole = {ByteView(payload)};
    const std::vector<ByteView> cut = pieces(payload);

    switch (selector & 0x0F) {
        case 0:
        case 1: {
            bool datagram = selector & 1;
            Outcome a = response(whole, datagram);
            Outcome b = response(cut, datagram);
            check(a.error == b.error);
            // A failure ends the stream: what the cut run handed out before it is not compared.
            if (a.error) break;
            if (datagram) {
                check(a.blocks == b.blocks);
                for (const auto& block : a.blocks)
                    check(tovek::VLESSWire::datagram(block).size() == block.size() + 2);
            } else {
                check(a.joined() == b.joined());
            }
            break;
        }
        case 2: {
            Outcome a = vision(whole);
            Outcome b = vision(cut);
            check(a.error == b.error);
            if (a.error) break;
            check(a.joined() == b.joined());
            check(a.switches == b.switches);
            break;
        }
        case 3:
            observe(whole, cut);
            break;
        case 4:
            roundTrip(cut, selector & 0x10, selector & 0x20);
            break;
        default:
            break;
    }
    return 0;
}
