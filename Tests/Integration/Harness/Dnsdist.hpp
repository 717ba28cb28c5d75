#pragma once

// Debian's dnsdist (1.7.3, built with DNS over HTTPS) serving DNS over HTTPS inside a test namespace, run with a
// configuration of its own (never the package's service): no security poll query at start, an ACL of the test's
// client addresses, one downstream resolver (and optionally another for the root NS question) and a log line per
// query with the client's address and port.
//
//     tovek::netns::Dnsdist doh(web, {.program = "/usr/bin/dnsdist", .directory = folder,
//                                     .addresses = {"198.51.100.153", "2001:db8:2::153"},
//                                     .certificateFile = leaf, .keyFile = key,
//                                     .downstream = "198.51.100.53:53", .clients = {"10.0.0.0/8"}});
//     ... GET https://198.51.100.153/dns-query?dns=... ...
//     doh.clients();   // "10.2.0.1:40312", one per query, as dnsdist logged them

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Harness/Netns.hpp"

namespace tovek::netns {

// Debian's dnsdist, or nothing when it is not installed.
std::optional<std::string> findDnsdist();

struct DnsdistOptions {
    std::string program;
    // Where its configuration and query log go (it must exist).
    std::filesystem::path directory;
    // A DoH listener on port 443 of each (numeric; the namespace must hold them), path "/dns-query".
    std::vector<std::string> addresses;
    // PEM files of the listeners' certificate (valid for every address) and key.
    std::string certificateFile;
    std::string keyFile;
    // "ADDRESS:PORT" of the resolver it asks.
    std::string downstream;
    // "ADDRESS:PORT" of another resolver that takes the root NS question (what the health probes ask), when
    // not empty.
    std::string rootDownstream;
    // The ACL: addresses or ranges of the clients it serves.
    std::vector<std::string> clients;
};

class Dnsdist {
public:
    // Starts it and waits until it listens on port 443; throws HarnessError with its output otherwise.
    Dnsdist(Namespace& ns, const DnsdistOptions& options);

    // The client address and port of every query so far ("10.2.0.1:40312"), in order.
    std::vector<std::string> clients() const;
    std::string output() const;
    const std::filesystem::path& queryLog() const { return log_; }

private:
    std::filesystem::path log_;
    BackgroundProcess* process_ = nullptr;
};

}  // namespace tovek::netns
