#pragma once

// Pieces every QUIC endpoint of ours shares, client or test server: the monotonic timestamp ngtcp2
// runs on, randomness, connection ids, the crypto callbacks of ngtcp2's GnuTLS back end, certificate
// data as GnuTLS takes it and the TLS 1.3 priority QUIC requires.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "Platform/Bytes.hpp"

namespace tovek::platform::quic {

// Nanoseconds on CLOCK_MONOTONIC: ngtcp2's clock. QUIC timers follow real time even when a test
// drives the runtime's clock by hand, so this never reads the runtime's time source.
ngtcp2_tstamp timestampNow() noexcept;

void randomBytes(std::uint8_t* dest, std::size_t length) noexcept;
ngtcp2_cid randomConnectionId(std::size_t length = 16) noexcept;

// The callbacks ngtcp2's crypto helpers provide, for the client or the server role; the caller adds
// its own stream, datagram and life-cycle callbacks.
ngtcp2_callbacks cryptoCallbacks(bool client) noexcept;

// Certificate data as GnuTLS takes it: PEM (one or more certificates) when it carries a PEM header,
// else DER. The datum points into the bytes, which must outlive it.
gnutls_datum_t certificateDatum(ByteView certificate) noexcept;
gnutls_x509_crt_fmt_t certificateFormat(ByteView certificate);

// TLS 1.3 only, with the AEADs and groups QUIC uses and without the middlebox compatibility mode.
// Returns a GnuTLS error code (0 on success).
int setQuicPriority(gnutls_session_t session) noexcept;

// Stream ids by who opened them and in which direction (RFC 9000 §2.1).
constexpr bool isClientInitiated(std::int64_t id) noexcept { return (id & 0x1) == 0; }
constexpr bool isUnidirectional(std::int64_t id) noexcept { return (id & 0x2) != 0; }

// The send side of one stream. ngtcp2 retransmits straight from the application's memory, so the
// bytes stay here, unmoved, until the peer acknowledges them.
class StreamSendBuffer {
public:
    static constexpr std::size_t maxVectors = 16;

    void append(Bytes bytes);
    void queueFin() noexcept { finQueued_ = true; }

    // The unsent bytes as vectors for ngtcp2_conn_writev_stream; `complete` tells whether they reach
    // the end of what is queued (so the FIN may go with them).
    struct Unsent {
        std::array<ngtcp2_vec, maxVectors> vectors{};
        std::size_t count = 0;
        bool complete = false;
    };
    Unsent unsent();
    // ngtcp2 took `n` bytes of the unsent ones; `withFin` when it also took the FIN offered with them.
    void consumed(std::size_t n, bool withFin) noexcept;
    void acknowledged(std::uint64_t offset, std::uint64_t length);

    bool finQueued() const noexcept { return finQueued_; }
    bool hasPending() const noexcept { return sent_ < queued_ || (finQueued_ && !finSent_); }
    std::uint64_t unacknowledged() const noexcept { return queued_ - acked_; }

private:
    std::deque<Bytes> chunks_;
    std::uint64_t chunkBase_ = 0;   // stream offset of chunks_.front()[0]
    std::size_t unsentIndex_ = 0;   // the first chunk not sent whole
    std::uint64_t unsentBase_ = 0;  // its stream offset
    std::uint64_t queued_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t acked_ = 0;
    bool finQueued_ = false;
    bool finSent_ = false;
};

}  // namespace tovek::platform::quic
