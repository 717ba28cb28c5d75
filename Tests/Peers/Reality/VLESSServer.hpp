#pragma once

// The VLESS server behind the REALITY test server's TLS: it reads the request header (user id, addons with the
// Vision flow, command, destination), answers the response header and relays to the destination, which must be
// one the server allows (loopback, an allowed range, a name of its hosts file). With the Vision flow it un-pads the
// client's blocks and pads its own, and after either direct switch it carries that direction as raw bytes on the TCP
// socket, outside the TLS connection. A UDP association carries length-framed datagrams to a connected UDP socket.

#include <openssl/ssl.h>

#include "PeerDestinations.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek::realitytest {

// Serves one admitted connection until both directions have ended; logs to stderr, never secrets. A refused request
// or an unreachable destination ends the TLS session with close_notify, as a real server does. `ssl` has finished its
// handshake over the blocking socket `client`; neither is freed or closed here.
void serveVLESS(SSL* ssl, int client, const Uuid& identity, const peerdest::DestinationPolicy& destinations);

}  // namespace tovek::realitytest
