#pragma once

// Peers of the DNS-over-HTTPS probe's tests.
//
//     PublicResolvers resolvers = documentationResolvers();  // 192.0.2.53 and 198.51.100.53
//     auto& authority = spawnRootAuthority(server);  // dnsmasq on 127.0.0.1:5353, the authority for "."
//     DnsdistPeer doh(server, directory, ca, {"10.77.0.0/24"});   // DoH on both resolver addresses, port 443
//     ... probe ...
//     doh.clients();                                 // "10.77.0.1:40312", one per query, as dnsdist logged them
//
// dnsdist is the harness's (Harness/Dnsdist.hpp), with the dnsmasq beside it as its downstream.

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Health/DNSMessageBuilder.hpp"
#include "Harness/Dnsdist.hpp"
#include "Harness/Netns.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "Platform/ByteOrder.hpp"
#include "TestCertificates.hpp"

namespace tovek::dohpeers {

inline const std::string firstResolver = "192.0.2.53";
inline const std::string secondResolver = "198.51.100.53";

// The diagnostic resolvers at documentation addresses, as a test installation's settings file names them.
inline PublicResolvers documentationResolvers() {
    InstallationSettings settings;
    settings.diagnosticResolvers = {firstResolver, secondResolver};
    settings.diagnosticResolversIPv6 = {"2001:db8::53", "2001:db8::1:53"};
    return settings.context().publicResolvers;
}

// The root NS answer to `query` (unframed), changed by `change` before it is encoded.
template <class Change>
Bytes rootAnswer(ByteView query, Change change) {
    testing::DNSMessage message;
    message.id = wire::load16(query.data());
    message.answers = 1;
    message.question(testing::wireName(""));
    message.record(testing::wireName(""), 2, 1, 518400, testing::wireName("a.root-servers.net"));
    change(message);
    return message.bytes();
}
inline Bytes rootAnswer(ByteView query) {
    return rootAnswer(query, [](testing::DNSMessage&) {});
}
// A valid root NS answer of exactly `size` bytes: the rest is one NULL record in the additional section.
inline Bytes rootAnswerOfSize(ByteView query, std::size_t size) {
    return rootAnswer(query, [&](testing::DNSMessage& message) {
        const std::size_t fixed = message.offset() + 1 + 10;  // root owner, type, class, TTL, length
        message.additional = 1;
        message.record(testing::wireName(""), 10, 1, 0, Bytes(size - fixed, 0x5A));
    });
}

inline std::optional<std::string> findProgram(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}
inline std::optional<std::string> findDnsdist() { return netns::findDnsdist(); }
inline std::optional<std::string> findDnsmasq() { return findProgram({"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"}); }

// dnsmasq on 127.0.0.1:5353 inside `ns`, the authority for the root zone (it answers the root NS question).
inline netns::BackgroundProcess& spawnRootAuthority(netns::Namespace& ns, const std::string& dnsmasq) {
    auto& authority =
        ns.spawn({dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                  "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=5353",
                  "--auth-server=ns1.test,127.0.0.1", "--auth-zone=.", "--host-record=ns1.test,198.51.100.54"});
    ns.waitForListener(netns::Transport::Tcp, 5353);
    return authority;
}

// The harness's dnsdist inside `ns` with a DoH listener on each resolver address (which `ns` must hold), port 443,
// path "/dns-query", under a certificate of `ca` for both addresses, in front of the root authority.
class DnsdistPeer {
public:
    DnsdistPeer(netns::Namespace& ns, const std::string& program, const std::filesystem::path& directory,
                const testpeers::TestCA& ca, const std::vector<std::string>& clients)
        : dnsdist_(ns, options(program, directory, ca, clients)) {}

    // The client address and port of every query so far ("10.77.0.1:40312"), in order.
    std::vector<std::string> clients() const { return dnsdist_.clients(); }
    std::string output() const { return dnsdist_.output(); }

private:
    static netns::DnsdistOptions options(const std::string& program, const std::filesystem::path& directory,
                                         const testpeers::TestCA& ca, const std::vector<std::string>& clients) {
        const auto identity = ca.issue({firstResolver, secondResolver});
        std::ofstream(directory / "dnsdist-cert.pem") << identity.certificatePem;
        std::ofstream(directory / "dnsdist-key.pem") << identity.keyPem;
        return {.program = program,
                .directory = directory,
                .addresses = {firstResolver, secondResolver},
                .certificateFile = (directory / "dnsdist-cert.pem").string(),
                .keyFile = (directory / "dnsdist-key.pem").string(),
                .downstream = "127.0.0.1:5353",
                .clients = clients};
    }

    netns::Dnsdist dnsdist_;
};

}  // namespace tovek::dohpeers
