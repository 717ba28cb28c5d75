#pragma once

// The client side of the unit tests: a runtime, a loopback TCP stream to a peer and a
// RealityStream over it, with the server's public key the peer holds.

#include <chrono>
#include <memory>
#include <string>

#include "GuardDomain/TLS/RealityStream.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "ScriptedPeer.hpp"
#include "TcpTestStream.hpp"

namespace tovek::realitytest {

struct RealityClient {
    RealityClient(std::uint16_t port, const Bytes& publicKey, const std::string& profile = "native",
                  const std::string& shortID = "0123abcd", rt::Duration deadline = RealityStream::handshakeDeadline)
        : runtime({.ioThreads = 2}),
          socket(TcpTestStream::make(runtime.executor(), port)),
          stream(std::make_unique<RealityStream>(runtime.executor(), socket, "reality.test", publicKey, shortID,
                                                 profile, deadline)) {}
    explicit RealityClient(const ScriptedPeer& peer, const std::string& profile = "native",
                           const std::string& shortID = "0123abcd",
                           rt::Duration deadline = RealityStream::handshakeDeadline)
        : RealityClient(peer.port, peer.serverPublicKey, profile, shortID, deadline) {}
    ~RealityClient() {
        stream.reset();
        runtime.stop();
        runtime.join();
    }

    // The outcome of an operation (see outcome()), with crypto failures named too.
    template <class Make>
    std::string run(Make make) {
        auto guarded = [&make]() -> rt::Awaitable<void> {
            try {
                co_await make();
            } catch (const crypto::AuthenticationFailure&) {
                throw GuardError::server("AuthenticationFailure");
            }
        };
        return outcome(runtime, guarded);
    }
    Bytes echo(const Bytes& bytes) {
        auto body = [&]() -> rt::Awaitable<Bytes> {
            co_await stream->send(bytes, false);
            StreamChunk chunk = co_await stream->receive();
            co_return chunk.bytes;
        };
        return rt::blockOn(runtime, body());
    }
    StreamChunk receive() {
        auto body = [&]() -> rt::Awaitable<StreamChunk> { co_return co_await stream->receive(); };
        return rt::blockOn(runtime, body());
    }
    void send(const Bytes& bytes, bool end) {
        auto body = [&]() -> rt::Awaitable<void> { co_await stream->send(bytes, end); };
        rt::blockOn(runtime, body());
    }
    bool closed() {
        auto connection = stream->connection();
        auto body = [connection]() -> rt::Awaitable<bool> {
            const RealityConnection::Status status = co_await connection->status();
            co_return status.closed;
        };
        return rt::blockOn(runtime, body());
    }

    rt::Runtime runtime;
    std::shared_ptr<TcpTestStream> socket;
    std::unique_ptr<RealityStream> stream;
};

}  // namespace tovek::realitytest
