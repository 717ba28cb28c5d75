// Feeds arbitrary bytes to the catalogue and share-link parsers. Refusing input
// with GuardError is the expected outcome for garbage; any other exception, a
// crash, or an accepted line that breaks the invariants below is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "GuardDomain/Catalog/GuardConfiguration.hpp"
#include "GuardDomain/Catalog/NodeDisplayOrder.hpp"
#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "Platform/Json/Json.hpp"

namespace {

using namespace tovek;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// What every accepted line must satisfy: it survives the snapshot's JSON
// coding unchanged, and a profile built from it decodes back and forms a plan.
void checkLine(const NodeEndpoint& line) {
    if (line.id.empty() || line.host.empty() || line.port < 1 || line.port > 65535) {
        finding("accepted line without id, host or valid port");
    }
    if (line.parameters.size() > NodeEndpoint::maximumParameters) {
        finding("accepted line with more parameters than the bound");
    }
    if (json::decode<NodeEndpoint>(json::encode(line)) != line) {
        finding("line changed through its JSON form");
    }
    (void)line.groupTitle();
    Bytes bytes;
    try {
        bytes = GuardConfiguration::make(line, RoutingMode::global, false, {}, {}, {}, {}, std::nullopt);
    } catch (const GuardError&) {
        return;  // notice lines, insecure lines and unsupported features are refused by design
    }
    auto profile = json::decode<TunnelProfile>(toString(bytes));
    if (profile.peer.host != line.host || profile.peer.port != line.port || profile.peer.options != line.parameters) {
        finding("profile differs from its line");
    }
    // A profile that make() built passed the capability check, so only the group id can spoil the plan.
    std::optional<std::string> group = line.groupID;
    if (group && group->size() > TunnelPlan::maximumGroupBytes) {
        group.reset();
    }
    TunnelPlan plan{1, "x", {{"x", group, line.automatic, profile}}, {}, {}};
    try {
        plan.validate();
    } catch (const GuardError&) {
        finding("plan of a built profile refused");
    }
    if (json::decode<TunnelPlan>(json::encode(plan)) != plan) {
        finding("plan changed through its JSON form");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    try {
        try {
            auto lines = NodeEndpoint::parseCatalog(bytes);
            std::size_t grouped = 0;
            for (const auto& group : NodeDisplayOrder::groups(lines)) {
                if (group.nodes.empty()) {
                    finding("empty display group");
                }
                grouped += group.nodes.size();
            }
            if (grouped != lines.size()) {
                finding("display groups lost or added lines");
            }
            for (const auto& line : lines) {
                checkLine(line);
            }
        } catch (const GuardError&) {
        }
        try {
            checkLine(NodeEndpoint::parseURI(toString(bytes)));
        } catch (const GuardError&) {
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "unexpected exception: %s\n", error.what());
        std::abort();
    }
    return 0;
}
