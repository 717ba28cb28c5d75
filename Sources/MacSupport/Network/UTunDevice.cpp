/*
 * Opens a TUN device and moves IP packets through it in both directions. Outgoing packets are
 * framed by UTunFrame::encode(), queued in writer_ and handed by the queue to
 * UTunDescriptor::send(), which strips the frame before TunOffload::write(). Incoming packets skip
 * the frame: the two readAvailable() overloads take them from TunOffload::read() and check the IP
 * version. Reader and queue share one UTunDescriptor, whose lock also covers the scratch buffer
 * and the postponed failure; the wait for readiness happens outside that lock.
 */
#include "MacSupport/Network/UTunDevice.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "CNative/CoreSocket.h"
#include "CNative/UTun.h"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Network/TunOffload.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace tovek {

namespace {

constexpr std::size_t headerSize = 4;
constexpr std::size_t largestPacket = 65535;
constexpr std::size_t largestFrame = largestPacket + headerSize;
// What a lone read takes in place; a longer segment continues in the scratch.
constexpr std::size_t smallRead = 2048;
constexpr std::uint8_t familyIPv4 = 2;
constexpr std::uint8_t familyIPv6 = 30;

// The high four bits of an IP packet's first byte are its version: 0x45 gives 4 and so family 2,
// 0x60 gives 6 and so family 30. The result 0 means neither.
std::uint8_t familyOfVersion(std::uint8_t firstByte) {
    switch (firstByte >> 4) {
        case 4:
            return familyIPv4;
        case 6:
            return familyIPv6;
        default:
            return 0;
    }
}

TraceStep stepOfStage(std::int32_t stage) {
    switch (stage) {
        case TV_UTUN_STAGE_OPEN:
            return TraceStep::utunSocket;
        case TV_UTUN_STAGE_CREATE:
            return TraceStep::utunControl;
        case TV_UTUN_STAGE_FLAGS:
            return TraceStep::utunConnect;
        default:
            return TraceStep::utunName;
    }
}

}  // namespace

namespace UTunFrame {

Bytes encode(ByteView packet) {
    // The empty check must come before packet[0] is read.
    if (packet.empty() || packet.size() > largestPacket) throw MacError::invalid(code::PACKET_SIZE);
    const std::uint8_t family = familyOfVersion(packet[0]);
    if (family == 0) throw MacError::invalid(code::IP_VERSION);
    Bytes frame;
    frame.reserve(headerSize + packet.size());
    wire::append32(frame, family);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

Bytes decode(ByteView frame) {
    // At least one byte must follow the header, because the version is read from payload[0]: a
    // 4-byte frame is refused, a 5-byte one goes on to the family check.
    if (frame.size() < headerSize + 1 || frame.size() > largestFrame) throw MacError::invalid(code::UTUN_FRAME);
    const std::uint32_t family = wire::load32(frame.data());
    const auto payload = frame.subspan(headerSize);
    const auto version = payload[0] >> 4;
    if ((family == familyIPv4 && version == 4) || (family == familyIPv6 && version == 6)) {
        return Bytes(payload.begin(), payload.end());
    }
    throw MacError::invalid(code::UTUN_FAMILY);
}

}  // namespace UTunFrame

// The device's descriptor: its lock serialises reads, writes and the close, so the descriptor is never used
// after it was closed. The write queue's send function keeps it alive.
// The number stays readable without the lock for the pollers, which then see the close under it.
class UTunDescriptor {
    // Locked: the descriptor's use and close under lock_; its number is constant.
public:
    // Both members hold the same number: owned_ closes it, while the constant fd_ lets fd() be
    // read as another thread resets owned_.
    explicit UTunDescriptor(int fd) : fd_(fd), owned_(fd) {}

    int fd() const noexcept { return fd_; }
    std::mutex& lock() noexcept { return lock_; }
    bool closed() const noexcept { return !owned_.valid(); }  // lock held

    void close() {
        std::lock_guard guard(lock_);
        owned_.reset();
    }

    void setMTU(std::size_t mtu) noexcept { mtu_ = mtu; }

    // Writes one frame's packet behind its virtio-net header instead of the frame's.
    PacketWriteQueue::Result send(ByteView frame) {
        std::lock_guard guard(lock_);
        // A frame that arrives after close() must fail here, since the system may already have
        // given the number to another file.
        if (closed() || frame.size() < headerSize) return PacketWriteQueue::Result::failed;
        const auto packet = frame.subspan(headerSize);
        // Without an MTU no packet is long enough to be cut.
        const std::size_t mtu = mtu_ == 0 ? largestPacket : mtu_.load();
        const ssize_t written = TunOffload::write(fd_, packet, mtu);
        // The count leaves out the virtio-net header, so a 1,500-byte packet is sent when write()
        // returns 1,500. A shorter count is a failure, as the remainder would not be a packet of
        // its own.
        if (written == static_cast<ssize_t>(packet.size())) return PacketWriteQueue::Result::sent;
        // These errors can pass, so the queue is asked to offer the same frame again; other errors
        // are final for it.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS)) {
            return PacketWriteQueue::Result::retry;
        }
        return PacketWriteQueue::Result::failed;
    }

private:
    const int fd_;
    files::UniqueFd owned_;
    std::mutex lock_;
    std::atomic<std::size_t> mtu_{0};
};

UTunDevice::UTunDevice() {
    if (::geteuid() != 0) throw MacError::system(code::ADMIN_REQUIRED);
    char name[64] = {};
    std::int32_t stage = 0;
    const std::int64_t start = systemUptimeMilliseconds();
    const int fd = tv_utun_open(name, sizeof name, &stage);
    if (fd < 0) {
        // Saved at once, because the trace calls below may change errno.
        const int error = errno;
        if (auto trace = AttemptTrace::current()) {
            trace->record(stepOfStage(stage), TraceOutcome::failed, start,
                          TraceCause{.domain = TraceDomain::posix, .number = platform::darwinErrno(error)});
        }
        throw MacError::system(code::UTUN_OPEN);
    }
    std::size_t length = 0;
    // Bounded by the array, so a name without a terminator ends at 64 bytes.
    while (length < sizeof name && name[length] != '\0')
        ++length;
    name_.assign(name, length);
    offloads_ = TunOffload::enable(fd);
    descriptor_ = std::make_shared<UTunDescriptor>(fd);
    // The function holds the shared descriptor and not `this`, so a send does not depend on the
    // UTunDevice object.
    writer_ = std::make_unique<PacketWriteQueue>(
        1024, 4 * 1024 * 1024, 2.0, [descriptor = descriptor_](ByteView frame) { return descriptor->send(frame); });
}

UTunDevice::~UTunDevice() { close(); }

std::optional<Bytes> UTunDevice::readPacket() {
    // Waiting without the lock lets sends and close() proceed meanwhile. A result other than 0
    // leads to the read, which finds out under the lock whether the descriptor was closed.
    if (tv_poll_read(descriptor_->fd(), 200) == 0) return std::nullopt;
    std::lock_guard guard(descriptor_->lock());
    // The field is emptied before the throw, so one failure is reported once.
    if (pendingFailure_) std::rethrow_exception(std::exchange(pendingFailure_, nullptr));
    return readAvailable();
}

std::vector<Bytes> UTunDevice::readPackets(std::size_t maximum) {
    std::vector<Bytes> packets;
    if (maximum == 0 || tv_poll_read(descriptor_->fd(), 200) == 0) return packets;
    std::lock_guard guard(descriptor_->lock());
    if (pendingFailure_) std::rethrow_exception(std::exchange(pendingFailure_, nullptr));
    while (packets.size() < maximum) {
        try {
            auto packet = readAvailable();
            if (!packet) break;
            packets.push_back(std::move(*packet));
        } catch (...) {
            // Throwing now would lose the packets already taken. If the fourth read fails, the
            // first three are returned and the failure is kept; if the first fails, it is thrown
            // directly.
            if (packets.empty()) throw;
            pendingFailure_ = std::current_exception();
            break;
        }
    }
    return packets;
}

std::optional<Bytes> UTunDevice::readAvailable() {
    if (descriptor_->closed()) throw MacError::disconnected();
    Bytes packet;
    const ssize_t n = TunOffload::read(descriptor_->fd(), packet, smallRead, buffer_);
    if (n < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return std::nullopt;
        throw MacError::system(platform::darwinErrnoCode(code::UTUN_READ_ERRNO_, error));
    }
    // This must precede packet[0], which does not exist in an empty packet.
    if (n == 0) throw MacError::disconnected();
    if (familyOfVersion(packet[0]) == 0) throw MacError::invalid(code::UTUN_FAMILY);
    return packet;
}

std::size_t UTunDevice::readAvailable(std::vector<Bytes>& packets, std::size_t maximum, std::size_t largest) {
    if (packets.size() < maximum) packets.resize(maximum);
    std::lock_guard guard(descriptor_->lock());
    std::size_t count = 0;
    // Whatever ends the batch, the buffers it did not fill are empty.
    struct Rest {
        std::vector<Bytes>& packets;
        std::size_t& count;
        // Runs on return and on a throw, still under the lock because `rest` is declared after the
        // guard. With 3 of 32 buffers filled, those at 3 to 31 are cleared, including one a failed
        // read had touched.
        ~Rest() {
            for (std::size_t i = count; i < packets.size(); ++i)
                packets[i].clear();
        }
    } rest{packets, count};
    if (pendingFailure_) std::rethrow_exception(std::exchange(pendingFailure_, nullptr));
    // A `largest` of 0 becomes 1, so the read has room for at least a byte.
    const std::size_t packetRoom = std::clamp<std::size_t>(largest, 1, largestPacket);
    while (count < maximum) {
        Bytes& buffer = packets[count];
        try {
            if (descriptor_->closed()) throw MacError::disconnected();
            // Read straight to the buffer's start: the frame header a Darwin utun carries is made from the
            // packet's own version here, so of decode()'s checks only the version's can fail (the length is
            // bounded by the read).
            const ssize_t n = TunOffload::read(descriptor_->fd(), buffer, packetRoom, buffer_);
            if (n < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) break;
                throw MacError::system(platform::darwinErrnoCode(code::UTUN_READ_ERRNO_, error));
            }
            if (n == 0) throw MacError::disconnected();
            if (familyOfVersion(buffer[0]) == 0) throw MacError::invalid(code::UTUN_FAMILY);
            // Counted after the checks, so a malformed packet's buffer is among those `rest`
            // clears.
            ++count;
        } catch (...) {
            if (count == 0) throw;
            pendingFailure_ = std::current_exception();
            break;
        }
    }
    return count;
}

void UTunDevice::setMTU(std::size_t mtu) noexcept {
    if (descriptor_) descriptor_->setMTU(mtu);
}

int UTunDevice::descriptor() const noexcept { return descriptor_ ? descriptor_->fd() : -1; }

// The frame is removed again in send(); building it applies encode()'s length and version checks
// and gives the queue its own copy of the caller's bytes.
void UTunDevice::writePacket(ByteView packet) {
    Bytes frame;
    try {
        frame = UTunFrame::encode(packet);
    } catch (const MacError&) {
        return;
    }
    writer_->write(std::move(frame));
}

// The queue is closed while the descriptor is still open; in the other order a queued frame could
// reach send() and fail there.
void UTunDevice::close() {
    if (writer_) writer_->close();
    if (descriptor_) descriptor_->close();
}

PacketWriteQueue::Statistics UTunDevice::writeStatistics() const { return writer_->snapshot(); }

}  // namespace tovek
