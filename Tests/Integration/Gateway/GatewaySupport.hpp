#pragma once

#include <string>
#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::gatewaytest {

// "ok", the server code of a GuardError server value, the case label of any other GuardError, or "cancelled".
template <class T>
std::string outcomeOf(rt::Runtime& runtime, rt::Awaitable<T> operation) {
    try {
        rt::blockOn(runtime, std::move(operation));
        return "ok";
    } catch (const GuardError& error) {
        return error.is(GuardError::Kind::server) ? error.payload() : error.caseLabel();
    } catch (const rt::CancellationError&) {
        return "cancelled";
    }
}

inline TunnelProfile::Peer gatewayPeer(std::string host, int port, std::string user, std::string password) {
    TunnelProfile::Peer peer;
    peer.protocol = "http-connect";
    peer.host = std::move(host);
    peer.port = port;
    peer.credential = std::move(password);
    peer.options["username"] = std::move(user);
    return peer;
}

}  // namespace tovek::gatewaytest
