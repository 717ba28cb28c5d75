#include "Harness/Dnsdist.hpp"

#include <unistd.h>

#include <fstream>
#include <string_view>

namespace tovek::netns {

std::optional<std::string> findDnsdist() {
    for (const char* candidate : {"/usr/bin/dnsdist", "/usr/sbin/dnsdist"}) {
        if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

Dnsdist::Dnsdist(Namespace& ns, const DnsdistOptions& options) : log_(options.directory / "dnsdist-queries.log") {
    std::string acl;
    for (const auto& client : options.clients)
        acl += (acl.empty() ? "\"" : ", \"") + client + "\"";
    const auto file = options.directory / "dnsdist.conf";
    std::ofstream config(file);
    config << "setSecurityPollSuffix(\"\")\n"
           << "setACL({" << acl << "})\n"
           << "newServer({address=\"" << options.downstream << "\"})\n";
    for (const auto& address : options.addresses) {
        const bool v6 = address.find(':') != std::string::npos;
        config << "addDOHLocal(\"" << (v6 ? "[" + address + "]" : address) << ":443\", \"" << options.certificateFile
               << "\", \"" << options.keyFile << "\", \"/dns-query\")\n";
    }
    config << "addAction(AllRule(), LogAction(\"" << log_.string() << "\", false, true, false))\n";
    if (!options.rootDownstream.empty()) {
        config << "newServer({address=\"" << options.rootDownstream << "\", pool=\"root\"})\n"
               << "addAction(AndRule({QNameRule(\".\"), QTypeRule(DNSQType.NS)}), PoolAction(\"root\"))\n";
    }
    config.close();
    process_ = &ns.spawn({options.program, "--supervised", "--disable-syslog", "-C", file.string()});
    ns.waitForListener(Transport::Tcp, 443);
}

std::vector<std::string> Dnsdist::clients() const {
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

std::string Dnsdist::output() const { return process_->output(); }

}  // namespace tovek::netns
