#include "MacSupport/IPC/CoreChannel.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "CNative/CoreSocket.h"
#include "GuardDomain/Trace/TraceCause.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/IPC/FrameCodec.hpp"
#include "Platform/Errors/DarwinErrno.hpp"

namespace tovek {

namespace {

void recordFailure(const std::shared_ptr<AttemptTrace>& trace, TraceStep step, int error) {
    if (!trace) return;
    TraceCause cause;
    if (error == 0) {
        cause.domain = TraceDomain::generic;
        cause.label = TraceCause::known(code::IPC_EOF);
    } else {
        cause.domain = TraceDomain::posix;
        cause.number = platform::darwinErrno(error);
    }
    trace->record(step, TraceOutcome::failed, std::nullopt, cause);
}

// Runs `body`; when it throws a MacError, closes the channel first. Decoding happens outside, so a whole frame
// whose JSON is wrong never gets here.
template <class F>
auto closingOnFailure(CoreChannel& channel, F&& body) {
    try {
        return body();
    } catch (const MacError&) {
        channel.close();
        throw;
    }
}

}  // namespace

CoreChannel::CoreChannel(int descriptor) : descriptor_(descriptor) {
    if (descriptor < 0) throw MacError::system(code::IPC_OPEN);
    tv_prepare(descriptor);
}

CoreChannel::~CoreChannel() { close(); }

void CoreChannel::sendBody(ByteView body, const std::shared_ptr<AttemptTrace>& trace) {
    const Bytes frame = FrameCodec::encode(body);  // a size error leaves the stream untouched
    std::lock_guard writing(writeLock_);
    closingOnFailure(*this, [&] { writeAll(frame, trace); });
}

void CoreChannel::writeAll(ByteView frame, const std::shared_ptr<AttemptTrace>& trace) {
    const Clock::time_point deadline = Clock::now() + sendLimit;
    std::size_t written = 0;
    while (written < frame.size()) {
        if (Clock::now() >= deadline) throw MacError::timeout();
        ssize_t n;
        int error;
        {
            std::lock_guard guard(closeLock_);
            if (closed_) throw MacError::disconnected();
            n = ::send(descriptor_, frame.data() + written, frame.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
            error = errno;
        }
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0) {
            recordFailure(trace, TraceStep::ipcWrite, 0);
            throw MacError::disconnected();
        } else if (error == EINTR) {
            continue;
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            std::this_thread::sleep_for(sendBackoff);
        } else {
            recordFailure(trace, TraceStep::ipcWrite, error);
            throw MacError::disconnected();
        }
    }
}

Bytes CoreChannel::receiveBody(double timeout, const std::shared_ptr<AttemptTrace>& trace) {
    return closingOnFailure(*this, [&] {
        const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
        const Clock::time_point deadline = Clock::now() + span;
        Bytes header(FrameCodec::headerSize);
        read(header, deadline, trace);
        Bytes body(FrameCodec::length(header));
        read(body, deadline, trace);
        return body;
    });
}

void CoreChannel::read(Bytes& buffer, Clock::time_point deadline, const std::shared_ptr<AttemptTrace>& trace) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        if (Clock::now() >= deadline) throw MacError::timeout();
        // Readable, error and hang-up all go on to recv, so that the system call reports the condition.
        if (tv_poll_read(descriptor_, static_cast<int>(pollSlice.count())) == 0) continue;
        ssize_t n;
        int error;
        {
            std::lock_guard guard(closeLock_);
            if (closed_) throw MacError::disconnected();
            n = ::recv(descriptor_, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
            error = errno;
        }
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            recordFailure(trace, TraceStep::ipcRead, 0);
            throw MacError::disconnected();
        } else if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            recordFailure(trace, TraceStep::ipcRead, error);
            throw MacError::disconnected();
        }
    }
}

void CoreChannel::validatePeer(std::uint32_t uid, std::optional<std::int32_t> pid, std::optional<std::uint64_t> start) {
    std::lock_guard guard(closeLock_);
    const MacError mismatch = MacError::invalid(code::IPC_IDENTITY);
    if (closed_) throw mismatch;
    std::uint32_t peerUID = 0;
    std::int32_t peerPID = 0;
    if (tv_peer(descriptor_, &peerUID, &peerPID) != 0) throw mismatch;
    if (peerUID != uid) throw mismatch;
    if (pid && peerPID != *pid) throw mismatch;
    if (start && tv_process_matches(peerPID, *start) != 1) throw mismatch;
}

bool CoreChannel::isConnected() {
    std::lock_guard guard(closeLock_);
    return !closed_ && tv_connected(descriptor_) == 1;
}

bool CoreChannel::isClosed() {
    std::lock_guard guard(closeLock_);
    return closed_;
}

void CoreChannel::close() {
    std::lock_guard guard(closeLock_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(descriptor_, SHUT_RDWR);
    tv_close(descriptor_);
}

}  // namespace tovek
