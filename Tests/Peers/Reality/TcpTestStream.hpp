#pragma once

// A byte stream over a plain loopback TCP connection, keeping the stream contract the
// REALITY connection relies on (ordered sends, FIN on end, "STREAM_READ" and
// "STREAM_WRITE" after cancel, cancel from any thread). Tests use it where the
// physical-interface TCP stream would be; it talks to real peers on 127.0.0.1.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "GuardDomain/Stream/AppleStream.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::realitytest {

class TcpTestStream final : public AppleStream, public rt::Actor, public std::enable_shared_from_this<TcpTestStream> {
public:
    TcpTestStream(const rt::any_io_executor& executor, std::uint16_t port);
    static std::shared_ptr<TcpTestStream> make(const rt::any_io_executor& executor, std::uint16_t port) {
        return std::make_shared<TcpTestStream>(executor, port);
    }

    rt::Awaitable<void> start(StartOptions options = {}) override;
    rt::Awaitable<StreamChunk> receive(std::size_t maximum,
                                       std::optional<rt::Duration> timeout = std::nullopt) override;
    rt::Awaitable<void> send(Bytes bytes, bool end) override;
    void finish(std::exception_ptr) override {}
    void cancel() noexcept override;

    // Bytes handed to the kernel so far, and whether the write side was shut (for tests).
    std::uint64_t bytesSent() const noexcept { return sent_.load(); }
    bool writeShut() const noexcept { return shut_.load(); }

private:
    rt::Awaitable<void> sendInOrder(Bytes bytes, bool end);

    boost::asio::ip::tcp::socket socket_;
    std::uint16_t port_;
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<bool> shut_{false};
    bool started_ = false;
    bool readEnded_ = false;
    bool writeEnded_ = false;
    bool sending_ = false;
    std::deque<rt::OneShot<void>> sendQueue_;
};

}  // namespace tovek::realitytest
