#pragma once

// The origin's plain ports: TCP echo (every byte back until the client closes), TCP sink (reads and counts,
// never answers) and UDP echo (each datagram back to its sender). Each serves until the process ends.

#include "PeerSockets.hpp"

namespace tovek::testpeers {

enum class StreamPortKind { tcpEcho, tcpSink, udpEcho };

// Binds `endpoint` and serves it on threads of its own; returns the bound address.
PeerEndpoint startStreamPort(StreamPortKind kind, const PeerEndpoint& endpoint);

}  // namespace tovek::testpeers
