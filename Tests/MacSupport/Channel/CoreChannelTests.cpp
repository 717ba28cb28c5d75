// The core channel over a real Unix-domain socket pair made by the C layer: the application's end is a
// CoreChannel, the other end a raw socket the test writes frames (whole, cut short, late) to.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CNative/CoreSocket.h"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "GuardDomain/Trace/TraceCause.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/IPC/FrameCodec.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Json/Json.hpp"

using namespace tovek;
using namespace std::chrono_literals;

namespace {

// A listening session socket in a fresh folder, one accepted CoreChannel and the raw connected peer.
struct ChannelPair {
    fixtures::ScratchFolder folder{"tv-chan-"};
    std::unique_ptr<CoreChannel> channel;
    int peer = -1;

    ChannelPair() {
        const std::string path = (folder.path / "s").string();
        int listener = tv_listen(path.c_str());
        EXPECT_GE(listener, 0);
        peer = tv_connect(path.c_str());
        EXPECT_GE(peer, 0);
        EXPECT_EQ(tv_poll_read(listener, 10'000), 1);
        channel = std::make_unique<CoreChannel>(tv_accept(listener));
        tv_close(listener);
    }
    ~ChannelPair() {
        channel.reset();
        if (peer >= 0) tv_close(peer);
    }

    void write(ByteView bytes) const {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void writeFrame(std::string_view body) const { write(FrameCodec::encode(asBytes(body))); }
    // The next frame the channel sent, read whole.
    std::string readFrame() const {
        Bytes header(4);
        EXPECT_EQ(::recv(peer, header.data(), 4, MSG_WAITALL), 4);
        Bytes body(FrameCodec::length(header));
        EXPECT_EQ(::recv(peer, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
        return toString(body);
    }
    void closePeer() {
        tv_close(peer);
        peer = -1;
    }
};

std::shared_ptr<AttemptTrace> newTrace() {
    return std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
}

// The error a call ends in, as MacError; nothing when it returns.
template <class F>
std::optional<MacError> macFailure(F&& call) {
    try {
        call();
        return std::nullopt;
    } catch (const MacError& e) {
        return e;
    }
}

const std::string replyText = R"({"status":{"phase":"connected","events":[]},"coreProcessID":7})";

}  // namespace

TEST(CoreChannel, SendsARequestAndReceivesItsReply) {
    ChannelPair pair;
    pair.channel->send(CoreRequest(CoreRequest::Command::status));
    EXPECT_EQ(pair.readFrame(), R"({"command":"status"})");
    pair.writeFrame(replyText);
    CoreReply reply = pair.channel->receive<CoreReply>(5);
    EXPECT_EQ(reply.coreProcessID, 7);
    EXPECT_TRUE(pair.channel->isConnected());

    // Frames follow each other with nothing between them; two in one write are two records.
    Bytes two = FrameCodec::encode(asBytes(replyText));
    Bytes second = FrameCodec::encode(asBytes(R"({"status":{"phase":"stopped","events":[]}})"));
    two.insert(two.end(), second.begin(), second.end());
    pair.write(two);
    EXPECT_EQ(pair.channel->receive<CoreReply>(5).status.phase, RuntimePhase::connected);
    EXPECT_EQ(pair.channel->receive<CoreReply>(5).status.phase, RuntimePhase::stopped);
}

TEST(CoreChannel, TheLargestFrameIsAcceptedAndOneMoreByteIsRefused) {
    ChannelPair pair;
    std::string body(FrameCodec::maximum, 'a');
    body.front() = '"';
    body.back() = '"';
    std::thread writer([&] { pair.writeFrame(body); });
    EXPECT_EQ(pair.channel->receive<std::string>(30).size(), FrameCodec::maximum - 2);
    writer.join();

    pair.write(Bytes{0x01, 0x40, 0x00, 0x01});
    EXPECT_EQ(macFailure([&] { pair.channel->receiveBody(5); }), MacError::invalid("FRAME_SIZE"));
    // The body of a refused header is never read, so the stream is out of step: the channel is closed.
    EXPECT_TRUE(pair.channel->isClosed());
}

TEST(CoreChannel, AZeroLengthFrameIsRefusedAndClosesTheChannel) {
    ChannelPair pair;
    pair.write(Bytes{0, 0, 0, 0});
    EXPECT_EQ(macFailure([&] { pair.channel->receiveBody(5); }), MacError::invalid("FRAME_SIZE"));
    EXPECT_EQ(macFailure([&] { pair.channel->receiveBody(5); }), MacError::disconnected());
}

TEST(CoreChannel, APeerClosingInsideTheHeaderIsEndOfStreamInTheTrace) {
    ChannelPair pair;
    pair.write(Bytes{0, 0});
    pair.closePeer();
    auto trace = newTrace();
    EXPECT_EQ(macFailure([&] { pair.channel->receiveBody(5, trace); }), MacError::disconnected());
    AttemptSnapshot snapshot = trace->snapshot();
    ASSERT_TRUE(snapshot.first);
    EXPECT_EQ(snapshot.first->step, TraceStep::ipcRead);
    EXPECT_EQ(snapshot.first->outcome, TraceOutcome::failed);
    EXPECT_EQ(snapshot.first->durationMs, 0);
    EXPECT_EQ(snapshot.first->cause, (TraceCause{TraceDomain::generic, std::nullopt, TraceCause::known("IPC_EOF")}));
    EXPECT_FALSE(pair.channel->isConnected());
}

TEST(CoreChannel, ASendToAGonePeerIsAPosixFailureInTheTraceWithoutSIGPIPE) {
    ChannelPair pair;
    pair.closePeer();
    auto trace = newTrace();
    // No SIGPIPE handler is installed: a signal would end the test program.
    EXPECT_EQ(macFailure([&] { pair.channel->send(CoreRequest(CoreRequest::Command::status), trace); }),
              MacError::disconnected());
    AttemptSnapshot snapshot = trace->snapshot();
    ASSERT_TRUE(snapshot.first);
    EXPECT_EQ(snapshot.first->step, TraceStep::ipcWrite);
    EXPECT_EQ(snapshot.first->cause, (TraceCause{TraceDomain::posix, 32, std::nullopt}));  // EPIPE
    EXPECT_TRUE(pair.channel->isClosed());
}

TEST(CoreChannel, ADeadlineInsideTheBodyIsATimeOutAndTheLateRestNeverAnswersTheNextRequest) {
    ChannelPair pair;
    const Bytes frame = FrameCodec::encode(asBytes(replyText));
    pair.write(ByteView(frame).first(10));  // the header and a little of the body
    auto trace = newTrace();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(macFailure([&] { pair.channel->receive<CoreReply>(0.5, trace); }), MacError::timeout());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(trace->snapshot().first);  // time-outs record nothing here

    // The rest comes late: it must never be read as the reply to a later request. (The channel closed at its
    // time-out, so the peer's write is refused.)
    EXPECT_EQ(::send(pair.peer, frame.data() + 10, frame.size() - 10, MSG_NOSIGNAL), -1);
    EXPECT_EQ(macFailure([&] { pair.channel->send(CoreRequest(CoreRequest::Command::status)); }),
              MacError::disconnected());
    EXPECT_EQ(macFailure([&] { pair.channel->receive<CoreReply>(1); }), MacError::disconnected());
}

TEST(CoreChannel, AReplyLaterThanItsTimeOutNeverAnswersALaterRequest) {
    ChannelPair pair;
    // A core that answers each request, the first one after the client gave up.
    std::thread core([&] {
        pair.readFrame();
        std::this_thread::sleep_for(700ms);
        ::send(pair.peer, FrameCodec::encode(asBytes(replyText)).data(), 4 + replyText.size(), MSG_NOSIGNAL);
    });
    pair.channel->send(CoreRequest(CoreRequest::Command::start));
    EXPECT_EQ(macFailure([&] { pair.channel->receive<CoreReply>(0.3); }), MacError::timeout());
    core.join();
    EXPECT_EQ(macFailure([&] { pair.channel->send(CoreRequest(CoreRequest::Command::status)); }),
              MacError::disconnected());
    EXPECT_FALSE(pair.channel->isConnected());
}

TEST(CoreChannel, AWholeFrameThatDoesNotDecodeLeavesTheChannelInStep) {
    ChannelPair pair;
    pair.writeFrame(R"({"error":"no status"})");
    EXPECT_THROW(pair.channel->receive<CoreReply>(5), json::DecodeError);
    pair.writeFrame("not json at all");
    EXPECT_THROW(pair.channel->receive<CoreReply>(5), json::DecodeError);
    EXPECT_FALSE(pair.channel->isClosed());
    pair.writeFrame(replyText);
    EXPECT_EQ(pair.channel->receive<CoreReply>(5).coreProcessID, 7);

    // Nothing written for a body that cannot be framed either: the channel stays.
    EXPECT_EQ(macFailure([&] { pair.channel->sendBody(Bytes{}); }), MacError::invalid("FRAME_SIZE"));
    EXPECT_FALSE(pair.channel->isClosed());
}

TEST(CoreChannel, ACloseFromAnotherThreadEndsABlockedReceiveWithinASlice) {
    ChannelPair pair;
    std::optional<MacError> outcome;
    std::chrono::steady_clock::duration took{};
    std::thread reader([&] {
        const auto began = std::chrono::steady_clock::now();
        outcome = macFailure([&] { pair.channel->receiveBody(30); });
        took = std::chrono::steady_clock::now() - began;
    });
    std::this_thread::sleep_for(300ms);
    pair.channel->close();
    reader.join();
    EXPECT_EQ(outcome, MacError::disconnected());
    EXPECT_LT(took, 300ms + 2 * CoreChannel::pollSlice + 200ms);
    pair.channel->close();  // harmless
    EXPECT_FALSE(pair.channel->isConnected());
    EXPECT_EQ(macFailure([&] { pair.channel->validatePeer(::geteuid(), std::nullopt, std::nullopt); }),
              MacError::invalid("IPC_IDENTITY"));
}

TEST(CoreChannel, ValidatePeerChecksUidPidAndTheKernelsPidsStartTime) {
    ChannelPair pair;  // both ends are this process
    const std::uint32_t uid = ::geteuid();
    const std::int32_t pid = ::getpid();
    const std::uint64_t start = tv_process_start(pid);
    const MacError identity = MacError::invalid("IPC_IDENTITY");
    EXPECT_EQ(macFailure([&] { pair.channel->validatePeer(uid, std::nullopt, std::nullopt); }), std::nullopt);
    EXPECT_EQ(macFailure([&] { pair.channel->validatePeer(uid, pid, start); }), std::nullopt);
    // Without a pid the start time is checked against the pid the kernel reports.
    EXPECT_EQ(macFailure([&] { pair.channel->validatePeer(uid, std::nullopt, start); }), std::nullopt);
    EXPECT_EQ(macFailure([&] { pair.channel->validatePeer(uid + 1, std::nullopt, std::nullopt); }), identity);
    EXPECT_EQ(macFailure([&] { pair.channel->validatePeer(uid, pid + 1, std::nullopt); }), identity);
    EXPECT_EQ(macFailure([&] { pair.channel->validatePeer(uid, std::nullopt, start + 1); }), identity);
    EXPECT_EQ(macFailure([&] { pair.channel->validatePeer(uid, std::nullopt, 0); }), identity);
    // A start time of another live process does not stand for this one.
    EXPECT_EQ(macFailure([&] { pair.channel->validatePeer(uid, std::nullopt, tv_process_start(1)); }), identity);
}

TEST(CoreChannel, ANegativeDescriptorIsNotAChannel) {
    EXPECT_EQ(macFailure([] { CoreChannel channel(-1); }), MacError::system("IPC_OPEN"));
}
