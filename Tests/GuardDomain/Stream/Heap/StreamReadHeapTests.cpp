// An idle byte stream holds no read buffer of its own: each receive reads into its thread's block, lent for
// that read, and keeps only what came.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GuardDomain/Stream/SocketStreams.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/CountingHeap.hpp"

namespace tovek {
namespace {

TEST(StreamReadHeap, AStreamThatHasReadHoldsNoSixtyFourKilobyteBuffer) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    rt::Runtime runtime({.ioThreads = 1});
    // Opens a stream, has the peer send 100 bytes, receives them; returns the stream and the peer's socket.
    auto readOnce = [&] {
        auto stream = TcpStream::loopbackRelay(runtime.executor(), port);
        rt::blockOn(runtime, stream->start({.waitUntilReady = true}));
        int peer = ::accept(listener, nullptr, nullptr);
        const char hundred[100] = {};
        EXPECT_EQ(::send(peer, hundred, sizeof hundred, 0), 100);
        const StreamChunk chunk = rt::blockOn(runtime, stream->receive(AppleStream::maximumReceive));
        EXPECT_EQ(chunk.bytes.size(), 100u);
        return std::pair(stream, peer);
    };
    auto first = readOnce();  // the io thread's block is made here
    const std::size_t before = testsupport::heapInUse();
    auto second = readOnce();
    const std::size_t held = testsupport::heapInUse() - before;
    EXPECT_LT(held, 16'384u) << "a stream that has read holds " << held << " bytes";

    for (auto& [stream, peer] : {first, second}) {
        stream->cancel();
        ::close(peer);
    }
    ::close(listener);
}

}  // namespace
}  // namespace tovek
