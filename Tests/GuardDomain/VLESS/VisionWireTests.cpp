#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/VLESS/VisionWire.hpp"
#include "VLESSTestSupport.hpp"

namespace tovek {
namespace {

using vlesstest::concat;
using vlesstest::expectServerCode;

using VisionWire::Chunk;
using VisionWire::Command;

const Uuid identity = *Uuid::parse("9C2C1B1E-3F0A-4D5B-8E6F-7A8B9C0D1E2F");

Bytes idBytes() { return Bytes(identity.bytes().begin(), identity.bytes().end()); }

// One TLS record: type, version 3.3, length, body.
Bytes record(std::uint8_t type, const Bytes& body, std::uint8_t minor = 3) {
    Bytes out = {type, 3, minor, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes filled(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// A block as the wire carries it, read independently of the decoder under test.
struct Block {
    std::uint8_t command;
    Bytes content;
    std::size_t padding;
};

// Reads one whole framed chunk: the identity when `withIdentity`, then exactly one block and nothing after.
Block readBlock(const Chunk& chunk, bool withIdentity) {
    ByteView data = chunk.data;
    if (withIdentity) {
        EXPECT_GE(data.size(), 16u);
        EXPECT_EQ(hexString(data.first(16)), hexString(idBytes()));
        data = data.subspan(16);
    }
    EXPECT_GE(data.size(), 5u);
    if (data.size() < 5) return {};
    Block block{data[0], {}, std::size_t{data[3]} << 8 | data[4]};
    std::size_t content = std::size_t{data[1]} << 8 | data[2];
    EXPECT_EQ(data.size(), 5 + content + block.padding) << "one chunk holds exactly one block";
    if (data.size() < 5 + content) return block;
    block.content.assign(data.begin() + 5, data.begin() + 5 + static_cast<std::ptrdiff_t>(content));
    EXPECT_GE(block.padding, VisionWire::paddingMinimum);
    EXPECT_LE(block.padding, VisionWire::paddingMaximum);
    EXPECT_EQ(chunk.switchToDirect, block.command == 2);
    return block;
}

// What a ServerHello record of the server's inner TLS looks like, with its extensions as given.
Bytes serverHelloBody(std::uint16_t suite, const Bytes& extensions) {
    Bytes body = {3, 3};
    Bytes random = filled(32, 0x40);
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(32);
    Bytes session = filled(32, 0x11);
    body.insert(body.end(), session.begin(), session.end());
    body.push_back(static_cast<std::uint8_t>(suite >> 8));
    body.push_back(static_cast<std::uint8_t>(suite));
    body.push_back(0);
    body.push_back(static_cast<std::uint8_t>(extensions.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
    return body;
}

Bytes handshakeMessage(std::uint8_t type, const Bytes& body) {
    Bytes out = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                 static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

const Bytes keyShare = concat({Bytes{0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20}, filled(32, 0x99)});
const Bytes versions13 = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};

Bytes serverHelloRecord(std::uint16_t suite, const Bytes& extensions) {
    return record(0x16, handshakeMessage(2, serverHelloBody(suite, extensions)));
}

// ---- Encoder ----

TEST(VisionEncoder, NonTLSFirstUploadIsOneEndBlockThenPlain) {
    VisionWire::Encoder encoder(identity);
    Bytes request = toBytes("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n");
    auto chunks = encoder.append(request, false, true);
    ASSERT_EQ(chunks.size(), 1u);
    Block block = readBlock(chunks[0], true);
    EXPECT_EQ(block.command, 1);
    EXPECT_EQ(block.content, request);
    EXPECT_TRUE(encoder.ended());
    EXPECT_FALSE(encoder.tls());

    chunks = encoder.append(toBytes("more"), true, true);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], (Chunk{toBytes("more"), false}));
    EXPECT_TRUE(encoder.append({}, false, false).empty());
    EXPECT_TRUE(encoder.finish().empty());
}

TEST(VisionEncoder, NonTLSUploadLargerThanOneBlockIsSplitNotRefused) {
    // 100 KB cannot ride in one block: the end block carries what fits and the rest follows plain.
    for (std::size_t size :
         {std::size_t{65535}, std::size_t{65536}, std::size_t{100 * 1024}, VisionWire::encoderHoldLimit}) {
        SCOPED_TRACE(size);
        VisionWire::Encoder encoder(identity);
        Bytes upload = filled(size, 3);
        auto chunks = encoder.append(upload, false, false);
        ASSERT_FALSE(chunks.empty());
        Block block = readBlock(chunks[0], true);
        EXPECT_EQ(block.command, 1);
        ASSERT_EQ(block.content.size(), std::min(size, VisionWire::contentLimit));
        Bytes sent = block.content;
        ASSERT_EQ(chunks.size(), size > VisionWire::contentLimit ? 2u : 1u);
        if (chunks.size() == 2) {
            EXPECT_FALSE(chunks[1].switchToDirect);
            sent = concat({sent, chunks[1].data});
        }
        EXPECT_EQ(sent, upload);
        EXPECT_TRUE(encoder.ended());

        // The server's side of the framing gets the upload back intact.
        VisionWire::Decoder decoder(identity);
        Bytes decoded;
        for (const auto& chunk : chunks) {
            Chunk out = decoder.append(chunk.data);
            EXPECT_FALSE(out.switchToDirect);
            decoded = concat({decoded, out.data});
        }
        EXPECT_EQ(decoded, upload);
    }
}

TEST(VisionEncoder, HoldLimit) {
    VisionWire::Encoder encoder(identity);
    // The start of a valid record header, so that the encoder would wait for the rest.
    Bytes upload = concat({Bytes{0x16, 3, 1, 0x48, 0x00}, Bytes(VisionWire::encoderHoldLimit - 4, 0)});
    expectServerCode([&] { encoder.append(upload, false, false); }, "VISION_BUFFER_LIMIT");
    EXPECT_EQ(encoder.heldCount(), 0u);
    EXPECT_FALSE(encoder.classified());

    // Held bytes count: a partial record plus an input that together exceed the limit.
    EXPECT_TRUE(encoder.append(Bytes{0x16, 3, 1, 0x48, 0x00, 1, 2}, false, false).empty());
    expectServerCode([&] { encoder.append(Bytes(VisionWire::encoderHoldLimit - 6, 0), false, false); },
                     "VISION_BUFFER_LIMIT");
    EXPECT_EQ(encoder.heldCount(), 7u);
}

TEST(VisionEncoder, ClassifiesTheFirstBytes) {
    struct Case {
        const char* name;
        Bytes first;
        bool tls;
    };
    const std::vector<Case> cases = {
        {"handshake 3.1", {0x16, 3, 1}, true},      {"handshake 3.3", {0x16, 3, 3}, true},
        {"handshake 3.0", {0x16, 3, 0}, false},     {"handshake 3.4", {0x16, 3, 4}, false},
        {"second byte not 3", {0x16, 2, 1}, false}, {"application data first", {0x17, 3, 3}, false},
        {"plain text", toBytes("GET"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VisionWire::Encoder encoder(identity);
        auto chunks = encoder.append(c.first, false, false);
        EXPECT_TRUE(encoder.classified());
        EXPECT_EQ(encoder.tls(), c.tls);
        if (c.tls) {
            EXPECT_TRUE(chunks.empty()) << "a TLS record waits for its header";
        } else {
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(readBlock(chunks[0], true).command, 1);
        }
    }
    // Classification waits for three bytes of a handshake start; nothing at all yields nothing.
    VisionWire::Encoder encoder(identity);
    EXPECT_TRUE(encoder.append({}, false, false).empty());
    EXPECT_TRUE(encoder.append(Bytes{0x16}, false, false).empty());
    EXPECT_TRUE(encoder.append(Bytes{3}, false, false).empty());
    EXPECT_FALSE(encoder.classified());
    EXPECT_TRUE(encoder.append(Bytes{1}, false, false).empty());
    EXPECT_TRUE(encoder.tls());
}

TEST(VisionEncoder, ClientHelloInTwoPieces) {
    Bytes hello = record(0x16, filled(297, 1), 1);
    ASSERT_EQ(hello.size(), 302u);
    VisionWire::Encoder encoder(identity);
    EXPECT_TRUE(encoder.append(ByteView(hello).first(2), false, true).empty());
    auto chunks = encoder.append(ByteView(hello).subspan(2), false, true);
    ASSERT_EQ(chunks.size(), 1u);
    Block block = readBlock(chunks[0], true);
    EXPECT_EQ(block.command, 0);
    EXPECT_EQ(block.content, hello);
    EXPECT_EQ(encoder.count(), 1);
    EXPECT_FALSE(encoder.ended());
}

// The upload of a TLS 1.3 client: ClientHello, then (after the server's flight) CCS, Finished and data.
const Bytes clientHello = record(0x16, filled(512, 1), 1);
const Bytes clientCCS = record(0x14, {1});
const Bytes clientFinished = record(0x17, filled(53, 2));
const Bytes clientData = record(0x17, filled(700, 3));

TEST(VisionEncoder, ApplicationDataCommandFollowsPeerAndTransport) {
    struct Case {
        bool peerTLS13;
        bool allowDirect;
        std::uint8_t command;
    };
    for (const Case& c : {Case{false, false, 1}, Case{false, true, 1}, Case{true, false, 1}, Case{true, true, 2}}) {
        SCOPED_TRACE(testing::Message() << "peerTLS13 " << c.peerTLS13 << " allowDirect " << c.allowDirect);
        VisionWire::Encoder encoder(identity);
        auto chunks = encoder.append(clientHello, false, c.allowDirect);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(readBlock(chunks[0], true).command, 0);

        // CCS, Finished and the first data record in one upload: the CCS stays padded, the Finished (the first
        // application-data record) ends the padding, and the data after it leaves unframed.
        chunks = encoder.append(concat({clientCCS, clientFinished, clientData}), c.peerTLS13, c.allowDirect);
        ASSERT_EQ(chunks.size(), 3u);
        Block ccs = readBlock(chunks[0], false);
        EXPECT_EQ(ccs.command, 0);
        EXPECT_EQ(ccs.content, clientCCS);
        Block finished = readBlock(chunks[1], false);
        EXPECT_EQ(finished.command, c.command);
        EXPECT_EQ(finished.content, clientFinished);
        EXPECT_EQ(chunks[1].switchToDirect, c.command == 2);
        EXPECT_EQ(chunks[2], (Chunk{clientData, false}));
        EXPECT_TRUE(encoder.ended());

        chunks = encoder.append(clientData, c.peerTLS13, c.allowDirect);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0], (Chunk{clientData, false}));
    }
}

TEST(VisionEncoder, SixteenthHandshakeRecordEndsPadding) {
    VisionWire::Encoder encoder(identity);
    Bytes upload;
    for (int i = 0; i < 17; ++i)
        upload = concat({upload, record(0x16, filled(40 + i, static_cast<std::uint8_t>(i)))});
    auto chunks = encoder.append(upload, true, true);
    ASSERT_EQ(chunks.size(), 17u);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readBlock(chunks[i], i == 0).command, i < 15 ? 0 : 1);
    }
    EXPECT_EQ(chunks[16], (Chunk{record(0x16, filled(56, 16)), false}));
    EXPECT_EQ(encoder.count(), 16);
}

TEST(VisionEncoder, InvalidRecordHeaderEndsPaddingWithEverythingHeld) {
    struct Case {
        const char* name;
        Bytes bad;
    };
    const std::vector<Case> cases = {
        {"length 18433", {0x16, 3, 3, 0x48, 0x01}}, {"content type 0x18", {0x18, 3, 3, 0, 1}},
        {"content type 0x13", {0x13, 3, 3, 0, 1}},  {"version 2.3", {0x16, 2, 3, 0, 1}},
        {"version 3.4", {0x16, 3, 4, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VisionWire::Encoder encoder(identity);
        Bytes upload = concat({clientHello, c.bad, Bytes{9, 9, 9}});
        auto chunks = encoder.append(upload, true, true);
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(readBlock(chunks[0], true).command, 0);
        Block rest = readBlock(chunks[1], false);
        EXPECT_EQ(rest.command, 1);
        EXPECT_EQ(rest.content, concat({c.bad, Bytes{9, 9, 9}}));
    }
    // A record of exactly the longest length is still a record: it waits for its body.
    VisionWire::Encoder encoder(identity);
    EXPECT_TRUE(encoder.append(Bytes{0x16, 3, 3, 0x48, 0x00}, false, false).empty());
    EXPECT_EQ(encoder.heldCount(), 5u);
}

TEST(VisionEncoder, LargeNonRecordTailAfterARecordIsSplitNotRefused) {
    VisionWire::Encoder encoder(identity);
    Bytes tail = concat({Bytes{0x42}, filled(100 * 1024, 5)});
    Bytes upload = concat({clientHello, tail});
    auto chunks = encoder.append(upload, false, false);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(readBlock(chunks[0], true).content, clientHello);
    Block end = readBlock(chunks[1], false);
    EXPECT_EQ(end.command, 1);
    EXPECT_EQ(end.content.size(), VisionWire::contentLimit);
    EXPECT_EQ(concat({end.content, chunks[2].data}), tail);
}

TEST(VisionEncoder, EverySplitOfTheUploadFramesTheSameRecords) {
    Bytes upload = concat({clientHello, clientCCS, clientFinished, clientData});
    for (std::size_t cut = 0; cut <= upload.size(); ++cut) {
        SCOPED_TRACE(cut);
        VisionWire::Encoder encoder(identity);
        std::vector<Chunk> chunks;
        for (auto part : {ByteView(upload).first(cut), ByteView(upload).subspan(cut)}) {
            for (auto& chunk : encoder.append(part, true, true))
                chunks.push_back(std::move(chunk));
        }
        ASSERT_GE(chunks.size(), 3u);
        std::vector<std::uint8_t> commands;
        Bytes content;
        for (std::size_t i = 0; i < 3; ++i) {
            Block block = readBlock(chunks[i], i == 0);
            commands.push_back(block.command);
            content = concat({content, block.content});
        }
        EXPECT_EQ(commands, (std::vector<std::uint8_t>{0, 0, 2}));
        for (std::size_t i = 3; i < chunks.size(); ++i)
            content = concat({content, chunks[i].data});
        EXPECT_EQ(content, upload);
    }
}

TEST(VisionEncoder, PaddingLengthsDrawnWithinBounds) {
    std::set<std::size_t> seen;
    for (int i = 0; i < 600; ++i) {
        VisionWire::Encoder encoder(identity);
        for (int r = 0; r < 4; ++r) {
            auto chunks = encoder.append(r == 0 ? clientHello : clientCCS, false, false);
            ASSERT_EQ(chunks.size(), 1u);
            seen.insert(readBlock(chunks[0], r == 0).padding);
        }
    }
    // 2,400 draws over 224 values: every value is expected about ten times.
    EXPECT_GE(seen.size(), 200u);
    EXPECT_EQ(*seen.begin(), VisionWire::paddingMinimum);
    EXPECT_EQ(*seen.rbegin(), VisionWire::paddingMaximum);
}

TEST(VisionEncoder, FinishEndsPaddingOnce) {
    VisionWire::Encoder fresh(identity);
    auto chunks = fresh.finish();
    ASSERT_EQ(chunks.size(), 1u);
    Block block = readBlock(chunks[0], true);
    EXPECT_EQ(block.command, 1);
    EXPECT_TRUE(block.content.empty());
    EXPECT_TRUE(fresh.finish().empty());

    // A partial record held at the end of the upload goes out inside the end block.
    VisionWire::Encoder partial(identity);
    ASSERT_EQ(partial.append(clientHello, false, false).size(), 1u);
    EXPECT_TRUE(partial.append(ByteView(clientData).first(100), false, false).empty());
    chunks = partial.finish();
    ASSERT_EQ(chunks.size(), 1u);
    block = readBlock(chunks[0], false);
    EXPECT_EQ(block.command, 1);
    EXPECT_EQ(block.content, Bytes(clientData.begin(), clientData.begin() + 100));
}

// ---- Decoder ----

// What a server sends: its identity echo, a padded block, the direct block and raw inner records after it.
Bytes serverDownload(std::uint8_t lastCommand) {
    Bytes first = {0, 0, 5, 0, 40};
    Bytes last = {lastCommand, 0, 5, 0, 33};
    return concat({idBytes(), first, toBytes("hello"), Bytes(40, 0xEE), last, toBytes("world"), Bytes(33, 0xDD),
                   toBytes("tail")});
}

TEST(VisionDecoder, EverySplitYieldsTheSamePayloadAndOneSwitch) {
    for (std::uint8_t command : {std::uint8_t{1}, std::uint8_t{2}}) {
        Bytes wire = serverDownload(command);
        for (std::size_t a = 0; a <= wire.size(); ++a) {
            for (std::size_t b = a; b <= wire.size(); b += 5) {
                VisionWire::Decoder decoder(identity);
                Bytes payload;
                int switches = 0;
                for (auto part :
                     {ByteView(wire).first(a), ByteView(wire).subspan(a, b - a), ByteView(wire).subspan(b)}) {
                    Chunk chunk = decoder.append(part);
                    switches += chunk.switchToDirect;
                    payload = concat({payload, chunk.data});
                }
                ASSERT_EQ(toString(payload), "helloworldtail") << "cuts " << a << ", " << b;
                EXPECT_EQ(switches, command == 2 ? 1 : 0);
                EXPECT_TRUE(decoder.ended());
                EXPECT_FALSE(decoder.hasIncompleteBlock());
            }
        }
    }
}

TEST(VisionDecoder, DirectBlockAndRawBytesInOneRead) {
    VisionWire::Decoder decoder(identity);
    Chunk chunk = decoder.append(serverDownload(2));
    EXPECT_EQ(chunk, (Chunk{toBytes("helloworldtail"), true}));
    // Later reads are plain pass-through and never switch again.
    EXPECT_EQ(decoder.append(Bytes{0xFF, 0xFF}), (Chunk{Bytes{0xFF, 0xFF}, false}));
}

TEST(VisionDecoder, WrongIdentityCaughtAtTheFirstDifferentByte) {
    Bytes id = idBytes();
    for (std::size_t position : {std::size_t{0}, std::size_t{5}, std::size_t{15}}) {
        SCOPED_TRACE(position);
        VisionWire::Decoder decoder(identity);
        EXPECT_TRUE(decoder.append(ByteView(id).first(position)).data.empty());
        Bytes wrong = {static_cast<std::uint8_t>(id[position] ^ 0x01)};
        expectServerCode([&] { decoder.append(wrong); }, "VISION_IDENTITY");
    }
}

TEST(VisionDecoder, CommandAboveTwoRefused) {
    VisionWire::Decoder decoder(identity);
    EXPECT_TRUE(decoder.append(concat({idBytes(), Bytes{3, 0, 0, 0}})).data.empty());
    expectServerCode([&] { decoder.append(Bytes{0}); }, "VISION_COMMAND");
}

TEST(VisionDecoder, IncompleteBlockAndBufferLimit) {
    VisionWire::Decoder decoder(identity);
    EXPECT_FALSE(decoder.hasIncompleteBlock());
    decoder.append(ByteView(idBytes()).first(3));
    EXPECT_TRUE(decoder.hasIncompleteBlock());
    decoder.append(ByteView(idBytes()).subspan(3));
    EXPECT_FALSE(decoder.hasIncompleteBlock());
    decoder.append(Bytes{0, 0xFF});
    EXPECT_TRUE(decoder.hasIncompleteBlock());
    // The largest block (65,535 content and 65,535 padding bytes) fits and waits for its last byte.
    Bytes body = concat({Bytes{0xFF, 0xFF, 0xFF}, filled(65535, 1), Bytes(65535, 0)});
    EXPECT_TRUE(decoder.append(ByteView(body).first(body.size() - 1)).data.empty());
    EXPECT_TRUE(decoder.hasIncompleteBlock());
    Chunk chunk = decoder.append(ByteView(body).last(1));
    EXPECT_EQ(chunk.data, filled(65535, 1));
    EXPECT_FALSE(decoder.hasIncompleteBlock());
    EXPECT_FALSE(decoder.ended());

    // More than the limit held at once is refused without being taken.
    VisionWire::Decoder fresh(identity);
    fresh.append(concat({idBytes(), Bytes{0, 0xFF, 0xFF}}));
    expectServerCode([&] { fresh.append(Bytes(VisionWire::decoderBufferLimit - 2, 0)); }, "VISION_BUFFER_LIMIT");
    EXPECT_TRUE(fresh.append(Bytes{0xFF, 0xFF}).data.empty());
    EXPECT_TRUE(fresh.hasIncompleteBlock());
}

TEST(VisionRoundTrip, EncoderOutputDecodesToTheUpload) {
    Bytes upload = concat({clientHello, clientCCS, clientFinished, clientData, clientData});
    VisionWire::Encoder encoder(identity);
    VisionWire::Decoder decoder(identity);
    Bytes decoded;
    int switches = 0;
    for (std::size_t offset = 0; offset < upload.size(); offset += 97) {
        ByteView piece = ByteView(upload).subspan(offset, std::min<std::size_t>(97, upload.size() - offset));
        for (const auto& chunk : encoder.append(piece, true, true)) {
            Chunk out = decoder.append(chunk.data);
            switches += out.switchToDirect;
            decoded = concat({decoded, out.data});
        }
    }
    EXPECT_EQ(decoded, upload);
    EXPECT_EQ(switches, 1);
}

// ---- PeerTLS ----

TEST(VisionPeerTLS, ServerHelloDecidesTLS13) {
    struct Case {
        const char* name;
        std::uint16_t suite;
        Bytes extensions;
        bool tls13;
    };
    const std::vector<Case> cases = {
        {"1.3 with 0x1302", 0x1302, concat({keyShare, versions13}), true},
        {"1.3 with 0x1301", 0x1301, versions13, true},
        {"1.3 with 0x1303", 0x1303, versions13, true},
        {"suite 0xC02F", 0xC02F, concat({keyShare, versions13}), false},
        {"no supported_versions", 0x1301, keyShare, false},
        {"supported_versions 0x0303", 0x1301, Bytes{0x00, 0x2B, 0x00, 0x02, 0x03, 0x03}, false},
        {"supported_versions with extra byte", 0x1301, Bytes{0x00, 0x2B, 0x00, 0x03, 0x03, 0x04, 0x00}, false},
        {"duplicate extension", 0x1301, concat({versions13, versions13}), false},
        {"extension overruns", 0x1301, Bytes{0x00, 0x2B, 0x00, 0x09, 0x03, 0x04}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VisionWire::PeerTLS peer;
        peer.observe(serverHelloRecord(c.suite, c.extensions));
        EXPECT_EQ(peer.isTLS13(), c.tls13);
        EXPECT_TRUE(peer.ended());
    }
}

TEST(VisionPeerTLS, TrailingBytesAfterExtensionsAreRefused) {
    Bytes body = concat({serverHelloBody(0x1301, versions13), Bytes{0}});
    VisionWire::PeerTLS peer;
    peer.observe(record(0x16, handshakeMessage(2, body)));
    EXPECT_FALSE(peer.isTLS13());
    EXPECT_TRUE(peer.ended());
}

TEST(VisionPeerTLS, FindsTheServerHelloAcrossRecordsAndReads) {
    Bytes message = handshakeMessage(2, serverHelloBody(0x1302, concat({keyShare, versions13})));
    // The message split over two records, after a change cipher spec and another handshake message.
    Bytes wire = concat({record(0x14, {1}), record(0x16, handshakeMessage(1, filled(20, 0))),
                         record(0x16, Bytes(message.begin(), message.begin() + 30)),
                         record(0x16, Bytes(message.begin() + 30, message.end()))});
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, wire.size()}) {
        SCOPED_TRACE(step);
        VisionWire::PeerTLS peer;
        for (std::size_t offset = 0; offset < wire.size(); offset += step) {
            EXPECT_FALSE(peer.ended());
            peer.observe(ByteView(wire).subspan(offset, std::min(step, wire.size() - offset)));
        }
        EXPECT_TRUE(peer.isTLS13());
        EXPECT_TRUE(peer.ended());
    }
}

TEST(VisionPeerTLS, GivesUpOnAnythingElse) {
    const Bytes hello = serverHelloRecord(0x1301, versions13);
    struct Case {
        const char* name;
        Bytes before;
    };
    const std::vector<Case> cases = {
        {"application data first", record(0x17, filled(10, 0))},
        {"alert first", record(0x15, {2, 40})},
        {"invalid record header", Bytes{0x16, 3, 3, 0x48, 0x01}},
        {"not TLS at all", toBytes("HTTP/1.1 200 OK\r\n")},
        {"declared message above the limit", record(0x16, Bytes{11, 0x04, 0x00, 0x01})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VisionWire::PeerTLS peer;
        peer.observe(c.before);
        EXPECT_TRUE(peer.ended());
        peer.observe(hello);
        EXPECT_FALSE(peer.isTLS13()) << "a ServerHello after the watch ended is not looked at";
    }
    VisionWire::PeerTLS flooded;
    flooded.observe(Bytes{0x16, 3, 3, 0x48, 0x00});
    flooded.observe(Bytes(VisionWire::observerLimit - 4, 0));
    EXPECT_TRUE(flooded.ended());
    EXPECT_FALSE(flooded.isTLS13());
}

}  // namespace
}  // namespace tovek
