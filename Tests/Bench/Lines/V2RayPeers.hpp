#pragma once

// Debian's v2ray as the bench's VLESS peer on loopback: a VLESS server behind TLS 1.3 with a test
// certificate for "vless.test" from a CA made for the run, whose only way out is a freedom
// outbound that routing limits to 127.0.0.0/8 (everything else goes to a blackhole); and v2ray as
// a VLESS client of that server, fed by a dokodemo-door inbound on loopback that forwards to one
// fixed target, so that v2ray's own client side can be measured on the same server.

#include <cstdint>
#include <filesystem>
#include <string>

#include "BenchPeers.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek::linesbench {

inline constexpr const char* vlessServerName = "vless.test";

// The v2ray VLESS server for `user`.
Server startV2RayServer(const std::string& v2ray, const std::filesystem::path& directory,
                        const TestCertificates& certificates, const Uuid& user);

// The v2ray VLESS server for `user` on plain TCP (security "none").
Server startV2RayPlainServer(const std::string& v2ray, const std::filesystem::path& directory, const Uuid& user);

// v2ray's HTTP proxy inbound (CONNECT) with one Basic account.
Server startV2RayHTTPProxy(const std::string& v2ray, const std::filesystem::path& directory, const std::string& user,
                           const std::string& password);

// The v2ray VLESS client: what arrives at the returned port goes through the server at
// `serverPort` to 127.0.0.1:`target`.
Server startV2RayClient(const std::string& v2ray, const std::filesystem::path& directory,
                        const TestCertificates& certificates, const Uuid& user, std::uint16_t serverPort,
                        std::uint16_t target);

}  // namespace tovek::linesbench
