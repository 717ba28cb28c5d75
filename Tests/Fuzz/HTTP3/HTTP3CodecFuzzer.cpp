// Feeds arbitrary bytes to the decoders that read what a server sends, in
// arbitrary splits, and checks the round trips that must hold for whatever
// they accept. Only GuardError may leave a decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/HTTP3/HTTP3Framing.hpp"
#include "GuardDomain/HTTP3/Huffman.hpp"
#include "GuardDomain/HTTP3/QPACK.hpp"
#include "GuardDomain/Hysteria/HysteriaAuth.hpp"
#include "GuardDomain/Hysteria/HysteriaWire.hpp"

using namespace tovek;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Calls feed with consecutive pieces of input whose sizes come from the split seed.
template <typename Feed>
void inPieces(ByteView input, std::uint8_t seed, Feed feed) {
    std::size_t at = 0;
    std::uint32_t state = seed | 1u;
    while (at < input.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(input.size() - at, 1 + (state >> 16) % 64);
        if (!feed(input.subspan(at, piece))) return;
        at += piece;
    }
}

template <typename Call>
void guarded(Call call) {
    try {
        call();
    } catch (const GuardError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t target = data[0] % 8;
    const std::uint8_t seed = data[1];
    const ByteView input(data + 2, size - 2);
    switch (target) {
        case 0:
            guarded([&] {
                HTTP3::ControlStreamReader reader;
                inPieces(input, seed, [&](ByteView piece) {
                    reader.append(piece);
                    return true;
                });
            });
            break;
        case 1:
            guarded([&] {
                const auto fields = QPACK::decodeFieldSection(input);
                for (auto policy : {QPACK::HuffmanPolicy::never, QPACK::HuffmanPolicy::whenShorter}) {
                    QPACK::DecoderLimits roomy;
                    roomy.maximumEncodedSize = 1 << 20;
                    require(QPACK::decodeFieldSection(QPACK::encodeFieldSection(fields, policy), roomy) == fields);
                }
            });
            break;
        case 2:
            guarded([&] {
                const std::string text = Huffman::decode(input, 1 << 16);
                require(text.size() <= input.size() * 8 / 5);
                const Bytes coded = Huffman::encode(text);
                require(coded.size() == Huffman::encodedLength(text));
                require(Huffman::decode(coded, text.size()) == text);
            });
            break;
        case 3:
            guarded([&] {
                HysteriaAuth::ResponseReader reader;
                bool answered = false;
                inPieces(input, seed, [&](ByteView piece) {
                    answered = reader.append(piece).has_value();
                    return !answered;
                });
                if (!answered) reader.finish(seed & 1);
            });
            break;
        case 4:
            guarded([&] {
                HysteriaWire::TCPResponseDecoder decoder;
                Bytes relayed;
                inPieces(input, seed, [&](ByteView piece) {
                    const Bytes out = decoder.append(piece);
                    relayed.insert(relayed.end(), out.begin(), out.end());
                    return true;
                });
                require(relayed.size() <= input.size());
                require(relayed.empty() || decoder.hasAcceptedResponse());
            });
            break;
        case 5:
            guarded([&] {
                const auto datagram = HysteriaWire::Datagram::decode(input);
                require(HysteriaWire::Datagram::decode(datagram.encode()) == datagram);
                require(HysteriaWire::sameAddress(datagram.address, datagram.address));
            });
            break;
        case 6: {
            // Length-prefixed datagrams into one reassembler, one second apart.
            HysteriaWire::Reassembler reassembler;
            double now = 0;
            std::size_t at = 0;
            while (at + 2 <= input.size()) {
                const std::size_t length = std::min<std::size_t>(input.size() - at - 2, input[at] << 8 | input[at + 1]);
                const ByteView datagram = input.subspan(at + 2, length);
                guarded([&] {
                    if (const auto whole = reassembler.append(datagram, now)) {
                        require(whole->fragmentCount == 1 && whole->payload.size() <= 65507);
                    }
                });
                require(reassembler.pendingCount() <= HysteriaWire::Reassembler::maximumPending);
                now += (seed & 3) * 0.75;
                at += 2 + length;
            }
            break;
        }
        default:
            guarded([&] {
                QPACK::EncoderStreamReader encoder;
                inPieces(input, seed, [&](ByteView piece) {
                    encoder.append(piece);
                    return true;
                });
            });
            guarded([&] {
                QPACK::DecoderStreamReader decoder;
                inPieces(input, seed, [&](ByteView piece) {
                    decoder.append(piece);
                    return true;
                });
            });
            guarded([&] {
                HTTP3::StreamTypeReader reader;
                HTTP3::IncomingStreams streams;
                ByteView rest = input;
                while (const auto type = reader.next(rest))
                    streams.admit(*type);
            });
            break;
    }
    return 0;
}
