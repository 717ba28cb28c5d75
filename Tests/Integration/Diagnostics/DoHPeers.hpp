#pragma once

// Peers of the DNS-over-HTTPS probe's tests.
//
//     ResolverScope resolvers;                      // the diagnostic resolvers are 192.0.2.53 and 198.51.100.53
//     auto& authority = spawnRootAuthority(server);  // dnsmasq on 127.0.0.1:5353, the authority for "."
//     DnsdistPeer doh(server, directory, ca, {"10.77.0.0/24"});   // DoH on both resolver addresses, port 443
//     ... probe ...
//     doh.clients();                                 // "10.77.0.1:40312", one per query, as dnsdist logged them
//
// dnsdist is Debian's (1.7.3, built with DNS over HTTPS), run with a configuration of its own per test (never
// the package's service): no security poll query at start, an ACL of the test's client addresses, one
// downstream (the dnsmasq beside it) and a log line per query with the client's address and port.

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
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "Harness/Netns.hpp"
#include "MacSupport/Install/InstallationSettings.hpp"
#include "Platform/ByteOrder.hpp"
#include "TestCertificates.hpp"

namespace tovek::dohpeers {

inline const std::string firstResolver = "192.0.2.53";
inline const std::string secondResolver = "198.51.100.53";

// The diagnostic resolvers at documentation addresses for the length of a test, as a test installation's
// settings file names them.
struct ResolverScope {
    std::array<NodeHealthProbe::Resolver, 2> saved = NodeHealthProbe::resolvers();
    ResolverScope() {
        InstallationSettings settings;
        settings.diagnosticResolvers = {firstResolver, secondResolver};
        settings.diagnosticResolversIPv6 = {"2001:db8::53", "2001:db8::1:53"};
        settings.apply();
    }
    ~ResolverScope() {
        InstallationSettings().apply();
        NodeHealthProbe::useResolvers(saved);
    }
    ResolverScope(const ResolverScope&) = delete;
    ResolverScope& operator=(const ResolverScope&) = delete;
};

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
inline std::optional<std::string> findDnsdist() { return findProgram({"/usr/bin/dnsdist", "/usr/sbin/dnsdist"}); }
inline std::optional<std::string> findDnsmasq() { return findProgram({"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"}); }

// dnsmasq on 127.0.0.1:5353 inside `ns`, the authority for the root zone (it answers the root NS question).
inline netns::BackgroundProcess& spawnRootAuthority(netns::Namespace& ns, const std::string& dnsmasq) {
    auto& authority = ns.spawn({dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=5353",
                                "--auth-server=ns1.test,127.0.0.1", "--auth-zone=.",
                                "--host-record=ns1.test,198.51.100.54"});
    ns.waitForListener(netns::Transport::Tcp, 5353);
    return authority;
}

// dnsdist inside `ns` with a DoH listener on each resolver address (which `ns` must hold), port 443, path
// "/dns-query", under a certificate of `ca` for both addresses, in front of the root authority.
class DnsdistPeer {
public:
    DnsdistPeer(netns::Namespace& ns, const std::string& program, const std::filesystem::path& directory,
                const testpeers::TestCA& ca, const std::vector<std::string>& clients)
        : log_(directory / "dnsdist-queries.log") {
        const auto identity = ca.issue({firstResolver, secondResolver});
        std::ofstream(directory / "dnsdist-cert.pem") << identity.certificatePem;
        std::ofstream(directory / "dnsdist-key.pem") << identity.keyPem;
        std::string acl;
        for (const auto& client : clients) acl += (acl.empty() ? "\"" : ", \"") + client + "\"";
        std::ofstream config(directory / "dnsdist.conf");
        config << "setSecurityPollSuffix(\"\")\n"
               << "setACL({" << acl << "})\n"
               << "newServer({address=\"127.0.0.1:5353\"})\n";
        for (const auto& address : {firstResolver, secondResolver}) {
            config << "addDOHLocal(\"" << address << ":443\", \"" << (directory / "dnsdist-cert.pem").string()
                   << "\", \"" << (directory / "dnsdist-key.pem").string() << "\", \"/dns-query\")\n";
        }
        config << "addAction(AllRule(), LogAction(\"" << log_.string() << "\", false, true, false))\n";
        config.close();
        process_ = &ns.spawn({program, "--supervised", "--disable-syslog", "-C", (directory / "dnsdist.conf").string()});
        ns.waitForListener(netns::Transport::Tcp, 443);
    }

    // The client address and port of every query so far ("10.77.0.1:40312"), in order.
    std::vector<std::string> clients() const {
        std::vector<std::string> seen;
        std::ifstream log(log_);
        std::string line;
        while (std::getline(log, line)) {
            constexpr std::string_view lead = "Packet from ";
            if (!line.starts_with(lead)) continue;
            const auto end = line.find(' ', lead.size());
            seen.push_back(line.substr(lead.size(), end - lead.size()));
        }
        return seen;
    }
    std::string output() const { return process_->output(); }

private:
    std::filesystem::path log_;
    netns::BackgroundProcess* process_ = nullptr;
};

}  // namespace tovek::dohpeers
