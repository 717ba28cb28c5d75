#include "V2RayPeers.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "Harness/Command.hpp"

namespace tovek::linesbench {

namespace {

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> v2rayCommand(const std::string& v2ray, const std::filesystem::path& config) {
    return {v2ray, "-config", config.string()};
}

// The servers' only way out: a freedom outbound limited to 127.0.0.0/8, everything else to a blackhole.
constexpr const char* loopbackOnlyExits = R"(
  "outbounds": [
    {"tag": "refuse", "protocol": "blackhole"},
    {"tag": "loopback", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}}],
  "routing": {"domainStrategy": "AsIs", "rules": [
    {"type": "field", "ip": ["127.0.0.0/8"], "outboundTag": "loopback"}]}
})";

// A server whose one inbound is `inbound` (a JSON object written for `port`).
Server startWithInbound(const std::string& v2ray, const std::filesystem::path& directory, const std::string& name,
                        std::uint16_t port, const std::string& inbound) {
    const auto path = directory / (name + ".json");
    writeFile(path, R"({
  "log": {"loglevel": "warning"},
  "inbounds": [)" + inbound +
                        "],\n" + loopbackOnlyExits);
    return startServerOnPort(v2rayCommand(v2ray, path), port, directory / (name + ".log"));
}

}  // namespace

Server startV2RayServer(const std::string& v2ray, const std::filesystem::path& directory,
                        const TestCertificates& certificates, const Uuid& user) {
    const std::uint16_t port = freeLoopbackPort();
    std::ostringstream inbound;
    inbound << R"({"listen": "127.0.0.1", "port": )" << port << R"(, "protocol": "vless",
    "settings": {"clients": [{"id": ")"
            << user.string() << R"("}], "decryption": "none"},
    "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {
      "minVersion": "1.3",
      "certificates": [{"certificateFile": ")"
            << certificates.leafPem.string() << R"(",
                        "keyFile": ")"
            << certificates.leafKey.string() << R"("}]}}})";
    return startWithInbound(v2ray, directory, "v2ray-server", port, inbound.str());
}

Server startV2RayPlainServer(const std::string& v2ray, const std::filesystem::path& directory, const Uuid& user) {
    const std::uint16_t port = freeLoopbackPort();
    std::ostringstream inbound;
    inbound << R"({"listen": "127.0.0.1", "port": )" << port << R"(, "protocol": "vless",
    "settings": {"clients": [{"id": ")"
            << user.string() << R"("}], "decryption": "none"},
    "streamSettings": {"network": "tcp", "security": "none"}})";
    return startWithInbound(v2ray, directory, "v2ray-plain-server", port, inbound.str());
}

Server startV2RayHTTPProxy(const std::string& v2ray, const std::filesystem::path& directory, const std::string& user,
                           const std::string& password) {
    const std::uint16_t port = freeLoopbackPort();
    std::ostringstream inbound;
    inbound << R"({"listen": "127.0.0.1", "port": )" << port << R"(, "protocol": "http",
    "settings": {"accounts": [{"user": ")"
            << user << R"(", "pass": ")" << password << R"("}]}})";
    return startWithInbound(v2ray, directory, "v2ray-http-proxy", port, inbound.str());
}

Server startV2RayClient(const std::string& v2ray, const std::filesystem::path& directory,
                        const TestCertificates& certificates, const Uuid& user, std::uint16_t serverPort,
                        std::uint16_t target) {
    const std::uint16_t port = freeLoopbackPort();
    std::ostringstream config;
    config << R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": )"
           << port << R"(, "protocol": "dokodemo-door",
    "settings": {"address": "127.0.0.1", "port": )"
           << target << R"(, "network": "tcp"}}],
  "outbounds": [{"protocol": "vless",
    "settings": {"vnext": [{"address": "127.0.0.1", "port": )"
           << serverPort << R"(,
      "users": [{"id": ")"
           << user.string() << R"(", "encryption": "none"}]}]},
    "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {
      "serverName": ")"
           << vlessServerName << R"(", "minVersion": "1.3", "disableSystemRoot": true,
      "certificates": [{"usage": "verify", "certificateFile": ")"
           << certificates.caPem.string() << R"("}]}}}]
})";
    const auto path = directory / "v2ray-client.json";
    writeFile(path, config.str());
    return startServerOnPort(v2rayCommand(v2ray, path), port, directory / "v2ray-client.log");
}

}  // namespace tovek::linesbench
