#pragma once

// The client ends of the bench's roads: one connection to the sink each, as bytes in and out,
// through our streams as the product uses them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/Stream/AppleStream.hpp"
#include "GuardDomain/TLS/RealityStream.hpp"
#include "GuardDomain/VLESS/VLESSStream.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Net/Tls.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::linesbench {

// A road that moves nothing for this long has stalled.
inline constexpr rt::Duration stall = std::chrono::seconds(60);

class Road {
public:
    virtual ~Road() = default;
    // Connects (and shakes hands) end to end as far as this road goes.
    virtual rt::Awaitable<void> open() = 0;
    virtual rt::Awaitable<void> send(Bytes bytes) = 0;
    // The next bytes from the far side; empty once it has ended.
    virtual rt::Awaitable<Bytes> receive() = 0;
    // What the road did on the way worth printing next to its figures (empty: nothing).
    virtual rt::Awaitable<std::string> note() { co_return std::string(); }
};

using RoadMaker = std::function<std::unique_ptr<Road>(const rt::any_io_executor&)>;

// Any of our streams, carrying the bytes as they are.
class StreamRoad : public Road {
public:
    explicit StreamRoad(AppleStreamPtr stream) : stream_(std::move(stream)) {}
    ~StreamRoad() override;

    rt::Awaitable<void> open() override;
    rt::Awaitable<void> send(Bytes bytes) override;
    rt::Awaitable<Bytes> receive() override;

private:
    AppleStreamPtr stream_;
};

// Our VLESS stream as a proxy drives it: it starts with the first send, whose bytes ride with the
// request header; later sends and receives go straight to the stream. Its note says which
// directions Vision switched to direct copy.
class VLESSStreamRoad final : public Road {
public:
    explicit VLESSStreamRoad(std::unique_ptr<VLESSStream> stream) : stream_(std::move(stream)) {}
    ~VLESSStreamRoad() override;

    rt::Awaitable<void> open() override;
    rt::Awaitable<void> send(Bytes bytes) override;
    rt::Awaitable<Bytes> receive() override;
    rt::Awaitable<std::string> note() override;

private:
    rt::Awaitable<std::optional<Bytes>> firstUpload();

    std::unique_ptr<VLESSStream> stream_;
    Bytes first_;
    bool started_ = false;
};

// Our REALITY connection over our TCP stream to 127.0.0.1:port.
class RealityRoad final : public Road {
public:
    RealityRoad(const rt::any_io_executor& executor, std::uint16_t port, std::string serverName, const Bytes& publicKey,
                std::string shortID);
    ~RealityRoad() override;

    rt::Awaitable<void> open() override;
    rt::Awaitable<void> send(Bytes bytes) override;
    rt::Awaitable<Bytes> receive() override;

private:
    std::unique_ptr<RealityStream> stream_;
};

// A TLS client (our platform TLS set-up, on memory buffers) spoken through another road, to a TLS
// sink: the traffic a browser would push through the line. Opening the road opens the carrier and
// completes the inner handshake; the carrier's first bytes are the ClientHello.
class InnerTlsRoad final : public Road {
public:
    InnerTlsRoad(std::unique_ptr<Road> carrier, std::string serverName, std::string anchorPem);
    ~InnerTlsRoad() override;

    rt::Awaitable<void> open() override;
    rt::Awaitable<void> send(Bytes bytes) override;
    rt::Awaitable<Bytes> receive() override;
    rt::Awaitable<std::string> note() override { return carrier_->note(); }

private:
    // Hands what OpenSSL wrote to the carrier.
    rt::Awaitable<void> flush();
    // Feeds the carrier's next bytes to OpenSSL; false once the carrier has ended.
    rt::Awaitable<bool> fill();

    std::unique_ptr<Road> carrier_;
    platform::net::SslPtr ssl_;
    BIO* incoming_ = nullptr;  // owned by ssl_
    BIO* outgoing_ = nullptr;  // owned by ssl_
};

}  // namespace tovek::linesbench
