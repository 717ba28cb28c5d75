#pragma once

// One connected Unix-domain stream socket between the application and the core, carrying whole records as
// frames (FrameCodec) with deadlines, and telling who is on the other end. Blocking: callers run it off their
// executor (rt::runBlocking); every wait is bounded by its deadline and notices a close from another thread
// within one 200 ms poll slice.
//
//     CoreChannel channel(tv_accept(listener));
//     channel.validatePeer(0, std::nullopt, std::nullopt);      // the core runs as root
//     channel.send(request, trace);
//     CoreReply reply = channel.receive<CoreReply>(45, trace);
//
// Keeping in step: a failed send or receive may leave part of a frame on the stream, or a reply still due, and
// the stream cannot be resynchronised. So a time-out, a lost peer or a framing error ("FRAME_SIZE", a frame cut
// short) closes the channel, and every later call fails with MacError::disconnected: a reply arriving late can
// never be read as the answer to the next request. A whole frame whose JSON does not decode leaves the stream in
// step: that call fails with the decoder's error (json::DecodeError) and the channel stays. A record that cannot
// be encoded, or is too large to frame, fails before anything is written, and the channel stays too.
//
// Traces: a socket failure records one event on `trace` (step ipcWrite or ipcRead, outcome failed, cause generic
// "IPC_EOF" for end of stream or posix with the Darwin errno). Time-outs and a closed channel record nothing. The
// trace is an argument because the calls run on a worker thread, where no task-local trace is bound: callers
// take AttemptTrace::current() before they leave their task.
//
// Concurrency: one sender at a time per frame (writeLock held for a whole send); one reader at a time is the
// callers' rule. Every system call on the descriptor happens under closeLock, so a close from another thread
// never races a call on a closed or reused descriptor. Lock order: writeLock, then closeLock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

class CoreChannel {
    // Locked: sends under writeLock_, closed_ under closeLock_.
public:
    static constexpr std::chrono::seconds sendLimit{45};
    static constexpr std::chrono::milliseconds pollSlice{200};
    static constexpr std::chrono::milliseconds sendBackoff{5};

    // Takes ownership of a connected stream socket. A negative descriptor is MacError::system("IPC_OPEN").
    explicit CoreChannel(int descriptor);
    ~CoreChannel();
    CoreChannel(const CoreChannel&) = delete;
    CoreChannel& operator=(const CoreChannel&) = delete;

    int descriptor() const noexcept { return descriptor_; }

    // Sends `value` as one frame within 45 s on the monotonic clock (waiting for another sender does not count).
    // Throws the encoder's error or "FRAME_SIZE" before writing, MacError::timeout, MacError::disconnected.
    template <class T>
    void send(const T& value, const std::shared_ptr<AttemptTrace>& trace = nullptr) {
        const std::string body = json::encode(value);
        sendBody(asBytes(body), trace);
    }

    // Receives one record within `timeout` seconds (header and body together). Throws MacError::timeout,
    // MacError::disconnected, MacError::invalid("FRAME_SIZE"), or the decoder's error.
    template <class T>
    T receive(double timeout, const std::shared_ptr<AttemptTrace>& trace = nullptr) {
        const Bytes body = receiveBody(timeout, trace);
        return json::decode<T>(toString(body));
    }

    // The framed halves of send and receive, for bodies already encoded.
    void sendBody(ByteView body, const std::shared_ptr<AttemptTrace>& trace = nullptr);
    Bytes receiveBody(double timeout, const std::shared_ptr<AttemptTrace>& trace = nullptr);

    // Checks the peer's effective uid, and when given its pid and its start time (tv_process_start form; checked
    // against the pid the kernel reports for the socket, whatever `pid` says). Any mismatch, an unreadable peer
    // or a closed channel is MacError::invalid("IPC_IDENTITY").
    void validatePeer(std::uint32_t uid, std::optional<std::int32_t> pid, std::optional<std::uint64_t> start);

    // False once closed; otherwise whether the peer has not shut its side down.
    bool isConnected();
    // Whether close ran (directly, or after a failure that left the stream out of step).
    bool isClosed();

    // Shuts the socket down and closes it, once; later calls do nothing. The descriptor number is never used
    // again by this channel.
    void close();

private:
    using Clock = std::chrono::steady_clock;

    // Fills `buffer` from the socket before `deadline`.
    void read(Bytes& buffer, Clock::time_point deadline, const std::shared_ptr<AttemptTrace>& trace);
    void writeAll(ByteView frame, const std::shared_ptr<AttemptTrace>& trace);

    const int descriptor_;
    std::mutex writeLock_;
    std::mutex closeLock_;
    bool closed_ = false;
};

}  // namespace tovek
