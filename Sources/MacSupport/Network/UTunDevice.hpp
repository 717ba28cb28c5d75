#pragma once

// The core's tunnel interface: one per session, opened by the start command, read by one reader task, written
// by the packet engine from any thread, closed at stop. Packets cross this class framed as the Darwin utun
// control frames them (a 4-byte big-endian address family, 2 or 30, then the IP packet); the Linux TUN device
// carries packets behind a virtio-net header instead (TunOffload), so the frame's header is added to what is read
// and stripped from what is written. With the device's checksum and TSO offloads on, a read may return one TCP
// segment of up to 64 KiB (its checksum completed), and a TCP packet longer than the MTU set with setMTU() is
// written as one segment the kernel cuts at the MTU.
//
//     UTunDevice device;                              // MacError "ADMIN_REQUIRED", "UTUN_OPEN"
//     while (auto packet = device.readPacket()) ...   // none after 200 ms without a packet
//     device.writePacket(reply);                      // queued when the kernel cannot take it now
//     device.close();

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacSupport/Network/PacketWriteQueue.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

namespace UTunFrame {

// The frame of an IP packet: MacError invalid "PACKET_SIZE" (empty, or 65,536 bytes and more) or "IP_VERSION".
Bytes encode(ByteView packet);
// The packet of a frame: MacError invalid "UTUN_FRAME" (under 5 or over 65,539 bytes) or "UTUN_FAMILY" (the
// family does not match the packet's version).
Bytes decode(ByteView frame);

}  // namespace UTunFrame

class UTunDescriptor;

class UTunDevice {
public:
    // Opens a new device. MacError system "ADMIN_REQUIRED" when not run as root (nothing is opened), or
    // "UTUN_OPEN" with a failed trace event of the step (utunSocket, utunControl, utunConnect, utunName) when a
    // trace is bound.
    UTunDevice();
    // Closes, as close() does.
    ~UTunDevice();
    UTunDevice(const UTunDevice&) = delete;
    UTunDevice& operator=(const UTunDevice&) = delete;

    const std::string& name() const noexcept { return name_; }
    // Whether the kernel took the checksum and TSO offloads (else every packet is at most the MTU both ways).
    bool offloads() const noexcept { return offloads_; }
    // The MTU the device is given, at which the kernel cuts the large TCP packets written (none are cut before).
    void setMTU(std::size_t mtu) noexcept;

    // One IP packet, or none when nothing arrived within 200 ms. MacError disconnected after close() or at the
    // end of the stream; system "UTUN_READ_ERRNO_<Darwin errno>" on a read error (6 once the device has been
    // deleted); invalid "UTUN_FRAME" / "UTUN_FAMILY" for a malformed packet. For one reader at a time.
    std::optional<Bytes> readPacket();
    // Up to `maximum` packets in arrival order: waits for the first as readPacket() does, then takes what the
    // device already holds, until a read would block. Empty when nothing arrived within 200 ms. Fails as
    // readPacket() does; a failure after some packets were taken is kept and thrown by the next call.
    std::vector<Bytes> readPackets(std::size_t maximum);
    // Without waiting: reads what the device holds, up to `maximum` packets of at most `largest` bytes (the
    // device's MTU; a TCP segment of the offloads, longer, grows its buffer to 64 KiB), into the buffers of `packets`
    // in turn (their capacity reused, buffers added up to `maximum`), each at the buffer's start and checked as
    // decode() checks the frame a Darwin utun would give (a packet that is neither IPv4 nor IPv6: "UTUN_FAMILY").
    // Returns how many were read; the buffers after them are left empty, for the next batch. Fails as readPacket()
    // does, keeping a failure after some packets for the next call. For a reader that waits for readiness on
    // descriptor() itself.
    std::size_t readAvailable(std::vector<Bytes>& packets, std::size_t maximum, std::size_t largest);
    // The device's descriptor, for a readiness wait only (valid until close()).
    int descriptor() const noexcept;
    // Queues one IP packet; a packet that cannot be framed is dropped uncounted. Never blocks, never throws.
    void writePacket(ByteView packet);
    // Closes the write queue and the descriptor. Idempotent.
    void close();

    PacketWriteQueue::Statistics writeStatistics() const;

private:
    std::string name_;
    bool offloads_ = false;
    std::shared_ptr<UTunDescriptor> descriptor_;
    std::unique_ptr<PacketWriteQueue> writer_;
    // One packet once the descriptor is readable, none when a read would block; descriptor's lock held.
    std::optional<Bytes> readAvailable();

    Bytes buffer_;                       // the reads' scratch, touched only under the descriptor's lock
    std::exception_ptr pendingFailure_;  // likewise: what a batch met after it had taken packets
};

}  // namespace tovek
