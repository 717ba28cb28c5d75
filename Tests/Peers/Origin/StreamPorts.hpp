#pragma once

// The origin's plain ports: TCP echo (every byte back until the client closes), TCP sink (reads and counts,
// never answers), UDP echo (each datagram back to its sender) and TCP chaos (a transfer both ways that the
// origin ends as the client asks: whole, or stalled, closed, half-closed or reset at a byte of its own
// choosing). Each serves until the process ends.
//
// TCP chaos: the client's first line is "KIND UPLOAD DOWNLOAD AT MS\n". The origin sends DOWNLOAD bytes of the
// origin pattern (byte i is i % 251) while it reads UPLOAD bytes of the client's, and once it has read those (or
// the client's end) and sent the download, the 32-byte SHA-256 of what it read, then closes. The client need
// not half-close: some lines do not carry a half-close. When the download reaches AT bytes sent:
//   whole       nothing happens
//   stall       it neither reads nor writes for MS milliseconds, then goes on
//   close       it sends its FIN and closes (later bytes of the client meet a reset)
//   half-close  it sends its FIN, reads 1,000 more bytes of the upload, then resets
//   reset       it resets the connection

#include "PeerSockets.hpp"

namespace tovek::testpeers {

enum class StreamPortKind { tcpEcho, tcpSink, udpEcho, tcpChaos };

// Binds `endpoint` and serves it on threads of its own; returns the bound address.
PeerEndpoint startStreamPort(StreamPortKind kind, const PeerEndpoint& endpoint);

}  // namespace tovek::testpeers
