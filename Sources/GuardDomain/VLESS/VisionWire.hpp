#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "GuardDomain/TLS/TLS13.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Uuid.hpp"

// The Vision flow of a VLESS TCP stream. The client frames and pads the first TLS records of the proxied
// connection, ends the padding at the first inner application-data record (or after fifteen padded handshake
// records, or at once for a stream that is not TLS), and from then on either continues unframed inside the outer
// TLS connection or has the outer connection switched to direct copy, so that the inner TLS 1.3 records travel on
// the TCP connection as they are. Pure codecs; the stream performs the switches.
//
// One block, multi-byte fields big-endian:
//   [16-byte user id, only in front of a direction's first block]
//   command (1): 0 padding goes on, 1 padding is over (plain bytes follow), 2 padding is over (direct copy follows)
//   content length (2), padding length (2), content, padding (random, ignored by the receiver)
namespace tovek::VisionWire {

enum class Command : std::uint8_t { continuePadding = 0, end = 1, direct = 2 };

// The most content one block can carry.
inline constexpr std::size_t contentLimit = 0xFFFF;
// Padding lengths the client draws, uniformly, per block.
inline constexpr std::size_t paddingMinimum = 32;
inline constexpr std::size_t paddingMaximum = 255;
// Upload bytes held back while waiting for whole TLS records.
inline constexpr std::size_t encoderHoldLimit = 0x20000;
// Download bytes held while waiting for the identity or a whole block.
inline constexpr std::size_t decoderBufferLimit = 0x40000;
// Download bytes the inner-TLS observer looks at before it gives up.
inline constexpr std::size_t observerLimit = 0x10000;
// The longest inner TLS record that is framed as a record.
inline constexpr std::size_t recordLengthLimit = 0x4800;
// The handshake record count (and beyond) whose block ends the padding.
inline constexpr int paddedRecordLimit = 16;

// One unit of output for the transport.
struct Chunk {
    Bytes data;
    // After writing `data`, the writer switches the outer connection to direct (write or read, by direction).
    bool switchToDirect = false;

    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// True for the header of a TLS record the codecs accept: content type 20 to 23, legacy version 3.1 to 3.3 and a
// length of at most recordLengthLimit.
bool acceptsRecord(const TLSRecordHeader& header) noexcept;

// The upload side.
class Encoder {
public:
    explicit Encoder(const Uuid& identity) noexcept : identity_(identity.bytes()) {}

    // The next upload bytes in; the chunks to write, in order, out (possibly none while a TLS record is incomplete).
    // `peerTLS13`: the server's inner ServerHello negotiated TLS 1.3; `allowDirect`: the transport can switch to
    // direct write. Throws GuardError::server "VISION_BUFFER_LIMIT" (nothing is taken) when more than
    // encoderHoldLimit bytes would be held back.
    std::vector<Chunk> append(ByteView bytes, bool peerTLS13, bool allowDirect);

    // Ends the padding when the local side ends the upload: nothing once ended, else one end block with whatever
    // is held.
    std::vector<Chunk> finish();

    bool ended() const noexcept { return ended_; }
    bool classified() const noexcept { return classified_; }
    bool tls() const noexcept { return tls_; }
    // Whole TLS records framed so far.
    int count() const noexcept { return count_; }
    std::size_t heldCount() const noexcept { return records_.size(); }

private:
    Chunk block(ByteView content, Command command);
    // Frames `held` in an end block; what does not fit in one block follows unframed, as it may once padding is
    // over.
    void endPadding(ByteView held, std::vector<Chunk>& out);
    std::vector<Chunk> framedRecords(bool peerTLS13, bool allowDirect);

    Uuid::Storage identity_;
    bool first_ = true;
    bool ended_ = false;
    bool classified_ = false;
    bool tls_ = false;
    Bytes records_;
    int count_ = 0;
};

// The download side.
class Decoder {
public:
    explicit Decoder(const Uuid& identity) noexcept : identity_(identity.bytes()) {}

    // The received bytes in; the payload now available out, with switchToDirect set by the block that asked for
    // direct copy. Throws GuardError::server "VISION_BUFFER_LIMIT", "VISION_IDENTITY" (caught at the first byte
    // that differs) or "VISION_COMMAND".
    Chunk append(ByteView bytes);

    // True while undecoded bytes are held (part of the identity or of a block).
    bool hasIncompleteBlock() const noexcept { return !buffer_.empty(); }
    bool ended() const noexcept { return ended_; }

private:
    Uuid::Storage identity_;
    bool first_ = true;
    bool ended_ = false;
    Bytes buffer_;
};

// Watches the decoded download for the server's inner ServerHello, to learn whether the inner TLS is 1.3 (only
// then may the upload switch to direct copy). Never fails: anything unexpected just ends the watch.
class PeerTLS {
public:
    void observe(ByteView bytes);

    bool isTLS13() const noexcept { return isTLS13_; }
    bool ended() const noexcept { return ended_; }

private:
    void handshake(ByteView body);

    Bytes buffer_;
    // Handshake messages may span records.
    TLSHandshake::Decoder messages_;
    bool ended_ = false;
    bool isTLS13_ = false;
};

}  // namespace tovek::VisionWire
