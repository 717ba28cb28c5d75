/*
 * Moves packets between a UDP socket and an ngtcp2 connection, in batches both ways. A readable
 * socket feeds datagrams to ngtcp2 and an expired timer lets it handle its deadlines; unless they
 * fail, both then call flush, which takes packets from ngtcp2, groups equal-sized ones into one
 * sendmsg and re-arms the timer. When the socket is full, finished packets wait in txPending, and
 * txBlocked holds back further flushes until onWritable has sent them in order. The asynchronous
 * handlers hold the owner weakly, so a pending wait doesn't keep the connection alive.
 */
#include "Platform/Quic/detail/QuicConnectionImpl.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#ifndef UDP_SEGMENT
// Linux's own option numbers, for C library headers that don't define them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tovek::platform::quic {

// The wait is one-shot: onReadable has to call this again after each round, and a cancelled wait
// ends the chain.
void QuicConnection::Impl::armRead() {
    auto weak = owner.weak_from_this();
    socket.async_wait(boost::asio::ip::udp::socket::wait_read, [weak](const boost::system::error_code& error) {
        if (auto self = weak.lock(); self && !error) {
            self->impl_->onReadable();
        }
    });
}

void QuicConnection::Impl::onReadable() {
    if (isClosed) {
        return;
    }
    if (rxBuffers.empty()) {
        rxBuffers.resize(receiveBatch);
    }
    std::array<mmsghdr, receiveBatch> messages{};
    std::array<iovec, receiveBatch> vectors{};
    // With receive offload the kernel hands over a run of equal packets as one datagram and says where they
    // split; a GSO burst from the peer then costs one copy and one buffer instead of one per packet.
    using Control = std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>;
    alignas(cmsghdr) std::array<Control, receiveBatch> controls{};
    for (;;) {
        // Headers are rebuilt every round because recvmmsg overwrites them: it shrinks
        // msg_controllen to what it filled in, which would leave too little room for the segment
        // size next time.
        for (std::size_t i = 0; i < receiveBatch; ++i) {
            vectors[i] = {rxBuffers[i].data(), rxBuffers[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = controls[i].size();
        }
        int n = recvmmsg(socket.native_handle(), messages.data(), receiveBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Before the handshake is done, a refusal means there is no server, so the connect
            // fails at once instead of waiting for a timeout. Returning here also leaves the read
            // wait unarmed.
            if (errno == ECONNREFUSED && !isReady) {
                failConnect("nothing answers at " + options.host + ":" + std::to_string(options.port));
                return;
            }
            break;  // EAGAIN, or an ICMP error on a live connection that its timers will judge
        }
        for (int i = 0; i < n; ++i) {
            const std::size_t length = messages[i].msg_len;
            const std::size_t segment = std::max<std::size_t>(1, coalescedSegment(messages[i].msg_hdr, length));
            // A datagram of 3100 bytes with a segment of 1200 is read as packets at offsets 0,
            // 1200 and 2400, the last one 700 bytes long. The floor of 1 above keeps the step from
            // being zero.
            for (std::size_t offset = 0; offset < length; offset += segment) {
                ngtcp2_pkt_info pi{};
                int rv = ngtcp2_conn_read_pkt(conn, &path.path, &pi, rxBuffers[i].data() + offset,
                                              std::min(segment, length - offset), timestamp());
                if (rv != 0) {
                    failWithLibraryError(rv);
                    return;
                }
            }
        }
        // A batch that isn't full means the socket had no more to give; a full one may have left
        // datagrams behind, so the loop reads again.
        if (static_cast<std::size_t>(n) < receiveBatch) {
            break;
        }
    }
    // One flush after the whole drain lets ngtcp2 answer all the packets read together, rather
    // than once per packet.
    flush();
    armRead();
}

// Returns the packet size at which a received datagram must be split. Without a UDP_GRO control
// message the datagram is a single packet, so its full length is returned.
std::size_t QuicConnection::Impl::coalescedSegment(const msghdr& message, std::size_t length) {
    for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
        if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
            int segment = 0;
            // Copied out rather than read through a cast pointer, as control data has no
            // guaranteed alignment for an int.
            std::memcpy(&segment, CMSG_DATA(header), sizeof segment);
            return segment > 0 ? static_cast<std::size_t>(segment) : length;
        }
    }
    return length;
}

// Keeps at most one useful wait. With a wait due at 50 ms and a new expiry of 80 ms, nothing is
// changed here; at 50 ms onTimer finds the expiry still ahead and arms the remaining 30 ms. An
// expiry of 40 ms replaces the wait at once.
void QuicConnection::Impl::armTimer() {
    if (isClosed || conn == nullptr) {
        return;
    }
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // Every flush moves the pacing time on, so re-arming after each one cost a timer syscall and a
    // cancelled wait's handler per flush. A wait already due no later than the new expiry is kept: when it
    // fires early, onTimer only arms the next one.
    if (timerArmed && expiry >= timerExpiry) {
        return;
    }
    // ngtcp2 reports UINT64_MAX when it has no deadline at all.
    if (expiry == UINT64_MAX) {
        timer.cancel();
        timerArmed = false;
        return;
    }
    ngtcp2_tstamp now = timestamp();
    // Both times are unsigned, so an expiry already past must become 0 here; the subtraction would
    // wrap to a huge delay. Setting the expiry also cancels a wait still pending, whose handler
    // then gets an error and does nothing.
    timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timerArmed = true;
    timerExpiry = expiry;
    auto weak = owner.weak_from_this();
    timer.async_wait([weak](const boost::system::error_code& error) {
        if (auto self = weak.lock(); self && !error) {
            // Cleared before onTimer runs: otherwise armTimer, called from there, could take this
            // finished wait for a live one and leave the connection without a timer.
            self->impl_->timerArmed = false;
            self->impl_->onTimer();
        }
    });
}

void QuicConnection::Impl::onTimer() {
    if (isClosed) {
        return;
    }
    ngtcp2_tstamp now = timestamp();
    if (ngtcp2_conn_get_expiry(conn) > now) {  // a wait kept for an expiry that has since moved later
        armTimer();
        return;
    }
    // Only updates ngtcp2's state, such as declaring packets lost; what it wants to send as a
    // result is written by the flush below.
    int rv = ngtcp2_conn_handle_expiry(conn, now);
    if (rv != 0) {
        failWithLibraryError(rv);
        return;
    }
    flush();
}

// Merges requests: many calls before the posted handler runs cost one flush.
void QuicConnection::Impl::scheduleFlush() {
    if (flushPosted) {
        return;
    }
    flushPosted = true;
    auto weak = owner.weak_from_this();
    boost::asio::post(owner.strand(), [weak] {
        if (auto self = weak.lock()) {
            // Cleared before the flush, so that a request made during it posts another one instead
            // of being lost.
            self->impl_->flushPosted = false;
            self->impl_->flush();
        }
    });
}

// Returns the first stream able to send and leaves it at the front of the queue. Streams that
// can't send are dropped on the way with inSendQueue cleared, so they must be passed to
// enqueueSender again once they can. Ids of streams already erased are simply discarded.
QuicConnection::Impl::Stream* QuicConnection::Impl::nextSender() {
    while (!sendQueue.empty()) {
        auto it = streams.find(sendQueue.front());
        if (it != streams.end() && it->second.hasPendingSend() && !it->second.writeBlocked &&
            !it->second.localShutdown && !it->second.libraryClosed) {
            return &it->second;
        }
        if (it != streams.end()) {
            it->second.inSendQueue = false;
        }
        sendQueue.pop_front();
    }
    return nullptr;
}

// The flag mirrors membership in sendQueue, so a stream is queued at most once and gets one turn
// per round.
void QuicConnection::Impl::enqueueSender(Stream& stream) {
    if (!stream.inSendQueue) {
        stream.inSendQueue = true;
        sendQueue.push_back(stream.id);
    }
}

void QuicConnection::Impl::flush() {
    // While packets are stashed, new ones would overtake them. onWritable calls flush again, which
    // also re-arms the timer skipped here.
    if (isClosed || conn == nullptr || txBlocked) {
        return;
    }
    ngtcp2_tstamp now = timestamp();
    // Packets are as large as the path is known to carry; each gets room for the largest one ngtcp2 may
    // write, since its path MTU probes are larger than that, and a room of the path's size left them
    // unwritten: the packets then stayed at the 1200 bytes every path must carry.
    std::size_t pathUdp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    std::size_t maxUdp = std::max(pathUdp, ngtcp2_conn_get_max_tx_udp_payload_size(conn));
    std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    // With a path size of 1200, a quantum of 12000 allows 10 packets, before the upper cap. A
    // quantum below one packet still allows 1, so a flush can make progress.
    std::size_t maxPackets = std::clamp<std::size_t>(quantum / pathUdp, 1, maxPacketsPerFlush);
    // Room for the worst case: at most maxPacketsPerFlush - 1 packets precede the one being
    // written, so maxUdp bytes are left at dest.
    txBuffer.resize(maxPacketsPerFlush * maxUdp);
    std::size_t batchLength = 0, segment = 0, segments = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};

    // Counts finished packets only. A pass that ends in NGTCP2_ERR_WRITE_MORE leaves batchLength
    // alone, so the next pass continues the same packet at the same dest, adding another datagram
    // or stream.
    for (std::size_t packets = 0; packets < maxPackets;) {
        std::uint8_t* dest = txBuffer.data() + batchLength;
        ngtcp2_ssize n = 0;
        if (!datagramsOut.empty()) {
            auto& datagram = datagramsOut.front();
            ngtcp2_vec vec{datagram.payload.data(), datagram.payload.size()};
            int accepted = 0;
            n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, dest, maxUdp, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, now);
            // Concerns this datagram alone: its sender gets the error and the connection goes on
            // with the next one.
            if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
                datagram.done.fail(QuicError(n == NGTCP2_ERR_INVALID_STATE ? QuicErrorKind::datagramUnsupported
                                                                           : QuicErrorKind::datagramTooLarge,
                                             "the datagram was not sent"));
                datagramsOut.pop_front();
                datagramRoom.wakeAll();
                continue;
            }
            // ngtcp2 may finish a packet without taking the datagram; it then stays at the front
            // for the next packet.
            if (accepted != 0) {
                datagram.done.resume();
                datagramsOut.pop_front();
                datagramRoom.wakeAll();
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
        } else if (Stream* stream = nextSender()) {
            auto unsent = stream->send.unsent();
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (unsent.complete && stream->send.finQueued()) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            // Stays negative when the packet carries nothing of the stream. Zero is a real result,
            // as for a lone FIN, and must reach consumed too.
            ngtcp2_ssize written = -1;
            n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, maxUdp, &written, flags, stream->id,
                                          unsent.vectors.data(), unsent.count, now);
            if (written >= 0) {
                stream->send.consumed(static_cast<std::size_t>(written), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // The stream is still at the front; with this flag set, the next call of
                // nextSender drops it and moves on.
                stream->writeBlocked = true;
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                stream->libraryClosed = true;
                stream->writers.wakeAll();
                continue;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            if (n > 0 && stream->hasPendingSend()) {  // the next stream gets the next packet
                // nextSender left this stream at the front, so the pop removes the right entry: a
                // queue of 1, 5, 9 becomes 5, 9, 1.
                sendQueue.pop_front();
                sendQueue.push_back(stream->id);
            }
        } else {
            // With no data left, stream -1 and no MORE flag make ngtcp2 complete a packet left
            // open by earlier passes, or write one with only control frames such as
            // acknowledgements.
            n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, maxUdp, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                          nullptr, 0, now);
        }
        if (n < 0) {
            failWithLibraryError(static_cast<int>(n));
            return;
        }
        // Nothing to send, or congestion control or pacing forbids it for now. Packets already
        // batched are sent after the loop.
        if (n == 0) {
            break;
        }
        auto size = static_cast<std::size_t>(n);
        // A path MTU probe, larger than the path is known to carry, leaves alone: in a batch, the kernel
        // refused the whole batch for it on a narrower path (and GSO was then given up for good), where
        // alone it is only a lost probe.
        if (size > pathUdp) {
            if (segments > 0 && !sendBatch(txBuffer.data(), batchLength, segment, segments)) {
                // ngtcp2 already counts this packet as sent, so it is queued behind the batch that
                // sendBatch has just stashed.
                stashBlocked(dest, size, size);
                segments = 0;
                break;
            }
            if (!sendBatch(dest, size, size, 1)) {
                segments = 0;
                break;
            }
            batchLength = segments = 0;
            ++packets;
            continue;
        }
        if (segments > 0 && size > segment) {  // a larger packet can't follow in the same batch
            if (!sendBatch(txBuffer.data(), batchLength, segment, segments)) {
                stashBlocked(dest, size, size);
                segments = 0;
                break;
            }
            // The larger packet was written behind the batch just sent; it moves to the start of
            // the buffer to open a new one.
            std::memmove(txBuffer.data(), dest, size);
            batchLength = 0;
            segments = 0;
        }
        if (segments == 0) {
            segment = size;
        }
        batchLength += size;
        ++segments;
        ++packets;
        // Only the last segment of a batch may be shorter: 1200, 1200 and 700 bytes go out as one
        // batch of 3100, and the 700 closes it.
        if (size < segment || segments == maxGsoSegments) {
            if (!sendBatch(txBuffer.data(), batchLength, segment, segments)) {
                // The batch is already stashed; zeroing segments keeps the send after the loop
                // from repeating it.
                batchLength = segments = 0;
                break;
            }
            batchLength = segments = 0;
        }
    }
    if (segments > 0) {
        sendBatch(txBuffer.data(), batchLength, segment, segments);
    }
    // Must precede armTimer, as it moves the pacing time that the expiry depends on.
    ngtcp2_conn_update_pkt_tx_time(conn, now);
    updateDatagramSize();
    armTimer();
}

// Returns false only when the socket is full, and by then whatever was not sent has been stashed.
// True means the caller may go on, even if the kernel refused the packets.
bool QuicConnection::Impl::sendBatch(const std::uint8_t* data, std::size_t length, std::size_t segment,
                                     std::size_t segments) {
    if (segments > 1 && !gsoWorks) {
        for (std::size_t offset = 0; offset < length; offset += segment) {
            std::size_t size = std::min(segment, length - offset);
            if (!sendBatch(data + offset, size, size, 1)) {  // that packet is stashed; the rest follows it
                // If the second of three packets blocks, it is stashed by the inner call and the
                // third here. After the last packet the rest is empty, which stashBlocked ignores.
                stashBlocked(data + offset + size, length - offset - size, segment);
                return false;
            }
        }
        return true;
    }
    iovec vector{const_cast<std::uint8_t*>(data), length};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    if (segments > 1) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // The kernel takes the segment size as a 16-bit value and cuts the buffer at each multiple
        // of it.
        auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(header), &size, sizeof size);
    }
    for (;;) {
        if (sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            owner.sentPackets_.fetch_add(segments, std::memory_order_relaxed);
            owner.sendCalls_.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            stashBlocked(data, length, segment);
            return false;
        }
        if (segments > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
            gsoWorks = false;  // no GSO on this path: packet by packet from now on
            // With gsoWorks now false, the repeated call takes the packet-by-packet branch, so
            // this recursion can't loop.
            return sendBatch(data, length, segment, segments);
        }
        // Counted apart from sent packets and not retried: ngtcp2 treats them like packets lost on
        // the network.
        owner.refusedPackets_.fetch_add(segments, std::memory_order_relaxed);
        owner.refusedCalls_.fetch_add(1, std::memory_order_relaxed);
        return true;  // EMSGSIZE (a path MTU probe too large), ICMP errors: the packets are lost
    }
}

// Copies the bytes, as callers pass txBuffer or a batch about to be destroyed, and starts a write
// wait for the first stash only; later ones join the queue behind it.
void QuicConnection::Impl::stashBlocked(const std::uint8_t* data, std::size_t length, std::size_t segment) {
    if (length == 0) {
        return;
    }
    txPending.push_back({Bytes(data, data + length), segment});
    if (txBlocked) {
        return;
    }
    txBlocked = true;
    auto weak = owner.weak_from_this();
    socket.async_wait(boost::asio::ip::udp::socket::wait_write, [weak](const boost::system::error_code& error) {
        if (auto self = weak.lock(); self && !error) {
            self->impl_->onWritable();
        }
    });
}

void QuicConnection::Impl::onWritable() {
    if (isClosed) {
        return;
    }
    // Cleared first, so that a batch blocking again below makes stashBlocked start a new wait.
    txBlocked = false;
    // Taken out of the member because sendBatch may push to txPending while this loop runs.
    auto pending = std::move(txPending);
    txPending.clear();
    while (!pending.empty()) {
        auto& batch = pending.front();
        // Rounds up to count a short last packet: 3100 bytes at 1200 give 3 segments.
        std::size_t segments = (batch.data.size() + batch.segment - 1) / batch.segment;
        if (!sendBatch(batch.data.data(), batch.data.size(), batch.segment, segments)) {
            pending.pop_front();
            for (auto& later : pending) {  // behind the batch that was just stashed again
                txPending.push_back(std::move(later));
            }
            return;
        }
        pending.pop_front();
    }
    // Reached only with the backlog gone, so new packets follow the old ones.
    flush();
}

// Runs after each completed flush, since path MTU discovery can change the usable size. The limit
// stays 0 until the connection is ready and returns to 0 once datagrams are cancelled.
void QuicConnection::Impl::updateDatagramSize() {
    std::uint64_t limit = 0;
    if (isReady && !datagramsCancelled) {
        limit = ngtcp2_conn_get_remote_transport_params(conn)->max_datagram_frame_size;
    }
    owner.datagramLimit_ = limit;
    owner.maximumDatagram_ =
        usableDatagramSize(limit, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), NGTCP2_MAX_CIDLEN);
}

}  // namespace tovek::platform::quic
