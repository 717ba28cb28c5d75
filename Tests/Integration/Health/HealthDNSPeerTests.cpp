// The health query exchange against a real DNS server over loopback TCP: dnsmasq, authoritative for the root zone
// (so it answers the root NS question itself) and for "test".

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "GuardDomain/DNS/DNSWire.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/HealthDNS.hpp"
#include "GuardDomain/Health/HealthDNSExchange.hpp"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Runtime/Runtime.hpp"

using tovek::Bytes;
using tovek::GuardError;
using tovek::ProbeStream;
namespace rt = tovek::rt;
namespace asio = boost::asio;
namespace wire = tovek::wire;
using asio::ip::tcp;

namespace {

// The abstract probe stream over a plain loopback TCP socket. Runs on a single-threaded runtime; cancel() may come
// from any thread and only posts the close.
class SocketStream final : public ProbeStream {
public:
    explicit SocketStream(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}

    rt::Awaitable<void> send(Bytes bytes) override {
        try {
            co_await rt::cancellable(asio::async_write(*socket_, asio::buffer(bytes), asio::deferred));
        } catch (const boost::system::system_error& e) {
            throw failure("STREAM_WRITE", e);
        }
    }

    rt::Awaitable<Chunk> receive(std::size_t maximum) override {
        Bytes buffer(maximum);
        try {
            std::size_t n = co_await rt::cancellable(socket_->async_read_some(asio::buffer(buffer), asio::deferred));
            buffer.resize(n);
            co_return Chunk{std::move(buffer), false};
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::eof) co_return Chunk{{}, true};
            throw failure("STREAM_READ", e);
        }
    }

    rt::Awaitable<void> end() override {
        boost::system::error_code ignored;
        socket_->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }

    void cancel() noexcept override {
        asio::post(socket_->get_executor(), [socket = socket_] {
            boost::system::error_code ignored;
            socket->close(ignored);
        });
    }

private:
    static GuardError failure(const char* code, const boost::system::system_error& e) {
        return GuardError::server(
            code, {tovek::PlatformCause::Domain::posix, tovek::platform::darwinErrno(e.code().value())});
    }
    std::shared_ptr<tcp::socket> socket_;
};

std::uint16_t freeLoopbackPort() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

class DnsmasqPeer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string program;
        try {
            program = tovek::netns::findExecutable("dnsmasq");
        } catch (const tovek::netns::HarnessError&) {
            TOVEK_INTEGRATION_SKIP("dnsmasq is not installed");
        }
        // A free port could be taken again before dnsmasq binds it; try a few.
        for (int attempt = 0; attempt < 5 && !pid_; ++attempt) {
            port_ = freeLoopbackPort();
            tovek::netns::ExecSpec spec;
            spec.argv = {program,
                         "--keep-in-foreground",
                         "--conf-file=/dev/null",
                         "--no-resolv",
                         "--no-hosts",
                         "--pid-file=",
                         "--bind-interfaces",
                         "--listen-address=127.0.0.1",
                         "--port=" + std::to_string(port_),
                         "--auth-server=ns1.test,127.0.0.1",
                         "--auth-zone=.",
                         "--auth-zone=test",
                         "--host-record=ns1.test,127.0.0.2",
                         "--host-record=www.test,192.0.2.7"};
            pid_t pid = tovek::netns::startProcess(spec);
            if (waitUntilListening(pid)) {
                pid_ = pid;
            } else {
                tovek::netns::stopProcessGroup(pid, std::chrono::seconds(2));
            }
        }
        ASSERT_TRUE(pid_) << "dnsmasq did not start listening on loopback";
    }

    void TearDown() override {
        if (pid_) tovek::netns::stopProcessGroup(*pid_, std::chrono::seconds(2));
    }

    // Readiness: the TCP port accepts, while the process is still alive.
    bool waitUntilListening(pid_t pid) {
        for (int i = 0; i < 100; ++i) {
            if (tovek::netns::waitFor(pid, std::chrono::milliseconds(50))) return false;  // it exited
            asio::io_context io;
            tcp::socket probe(io);
            boost::system::error_code ec;
            probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
            if (!ec) return true;
        }
        return false;
    }

    std::unique_ptr<SocketStream> connect(rt::Runtime& runtime) {
        auto socket = std::make_shared<tcp::socket>(runtime.ioContext());
        socket->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        return std::make_unique<SocketStream>(socket);
    }

    std::uint16_t port_ = 0;
    std::optional<pid_t> pid_;
};

Bytes addressQuery(std::uint16_t id, const std::string& label1, const std::string& label2) {
    Bytes q{0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    wire::store16(q.data(), id);
    for (const auto& label : {label1, label2}) {
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
    return q;
}

}  // namespace

TEST_F(DnsmasqPeer, RootNSHealthQueryIsAnsweredHealthy) {
    rt::Runtime runtime;
    auto stream = connect(runtime);
    bool written = false;
    tovek::DNSExchangeOptions options;
    options.queryWritten = [&written] { written = true; };
    Bytes answer = rt::blockOn(runtime, tovek::exchangeHealthQuery(*stream, options));
    EXPECT_TRUE(written);
    // The answer names the server dnsmasq was told about.
    std::string text(answer.begin(), answer.end());
    EXPECT_NE(text.find("\x03ns1\x04test"), std::string::npos);
    EXPECT_EQ(answer[2] & 0x84, 0x84);  // a response with the authoritative bit: dnsmasq itself answered
}

TEST_F(DnsmasqPeer, OrdinaryNamesGoThroughTheSameExchange) {
    rt::Runtime runtime;
    {
        auto stream = connect(runtime);
        Bytes query = addressQuery(0x5151, "www", "test");
        Bytes answer = rt::blockOn(runtime, tovek::exchangeDNS(*stream, query));
        ASSERT_GE(answer.size(), query.size() + 16);
        EXPECT_EQ(tovek::DNSWire::identifier(answer), 0x5151);
        EXPECT_EQ(answer[3] & 0x0f, 0);  // NOERROR
        EXPECT_EQ(wire::load16(answer.data() + 6), 1);
        // The answer record right after the question: a pointer to the question name, A, IN, TTL, 4 bytes.
        std::size_t at = query.size();
        EXPECT_EQ(answer[at] & 0xc0, 0xc0);
        EXPECT_EQ(Bytes(answer.begin() + static_cast<long>(at) + 2, answer.begin() + static_cast<long>(at) + 6),
                  (Bytes{0, 1, 0, 1}));
        EXPECT_EQ(Bytes(answer.begin() + static_cast<long>(at) + 10, answer.begin() + static_cast<long>(at) + 16),
                  (Bytes{0, 4, 192, 0, 2, 7}));
        // A real answer that is not the root NS answer is refused by the health check.
        EXPECT_THROW(tovek::HealthDNS::healthy(tovek::healthQuery(0x5151), answer), GuardError);
    }
    {
        // A name dnsmasq is authoritative for but does not know: a well-formed NXDOMAIN.
        auto stream = connect(runtime);
        Bytes answer = rt::blockOn(runtime, tovek::exchangeDNS(*stream, addressQuery(0x5252, "nothere", "test")));
        EXPECT_EQ(answer[3] & 0x0f, 3);
    }
}

TEST_F(DnsmasqPeer, PeerClosingWithoutAnAnswer) {
    // dnsmasq drops a TCP connection whose query it cannot parse, without a byte back: with the exit check on
    // that is an exit that refused the destination, without it a failed health target.
    for (bool exitCheck : {true, false}) {
        rt::Runtime runtime;
        auto stream = connect(runtime);
        Bytes garbage(12, 0xff);
        garbage[2] = 0x7f;
        tovek::DNSExchangeOptions options;
        options.exitCheck = exitCheck;
        try {
            rt::blockOn(runtime, tovek::exchangeDNS(*stream, garbage, options));
            ADD_FAILURE() << "dnsmasq answered a malformed query";
        } catch (const GuardError& e) {
            EXPECT_EQ(e.serverCode(), exitCheck ? "EXIT_EOF" : "HEALTH_TARGET");
        }
    }
}
