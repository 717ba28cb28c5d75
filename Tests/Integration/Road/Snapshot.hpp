#pragma once

// What the road compares: the network of a namespace (or of the machine) and the files the core changes, read
// independently of the core, and the differences between two reads as line diffs.
//
//     Snapshot before = Snapshot::ofNamespace(mac.name(), files);
//     ... start, stop ...
//     for (const auto& difference : compare(before, Snapshot::ofNamespace(mac.name(), files)))
//         std::cout << difference.what << "\n" << difference.diff;
//
// Routes and addresses are kept one a line, sorted, so a diff names the route or address that changed; the
// lifetimes of addresses and the expiry of routes, which count down on their own, are left out. A missing folder
// reads as an empty one (the core makes its folders on first use and keeps them).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::road {

struct SnapshotFiles {
    std::string resolvConf;                  // the resolv.conf to read, as the host reaches it
    std::optional<std::string> proxyStore;   // a folder: its listing and each file (text by line, else hex);
                                             // its writers' lock file is no state
    std::optional<std::string> journalRoot;  // a folder: its listing (the lock file is no journal)
    // The desktop user's GNOME proxy settings as that user reads them, "key value" a line (SessionBus).
    std::function<std::vector<std::string>()> desktopProxy;
};

struct Snapshot {
    // Each kind ("routes IPv4", "routes IPv6", "addresses", "resolv.conf", "proxy store", "journal root",
    // "desktop proxy") with its lines; a desktop that cannot be read is a line saying why.
    std::map<std::string, std::vector<std::string>> parts;

    // `ip -j` in the namespace `netns` ("" for the machine's own), and the files.
    static Snapshot read(const std::string& netns, const SnapshotFiles& files);
    // Only the given kinds, for a comparison that leaves the others out.
    Snapshot only(const std::vector<std::string>& kinds) const;
};

// The lines of `ip -j` output, one a route or an address (an interface's own line first), sorted.
std::vector<std::string> routeLines(std::string_view json);
std::vector<std::string> addressLines(std::string_view json);

struct Difference {
    std::string what;  // the kind that differs
    std::string diff;  // "- " before, "+ " after, "  " both, one line each, with a few lines of context
};

std::vector<Difference> compare(const Snapshot& before, const Snapshot& after);

// A line diff of two reads (longest common subsequence), with `context` unchanged lines around each change.
std::string lineDiff(const std::vector<std::string>& before, const std::vector<std::string>& after,
                     std::size_t context = 2);

}  // namespace tovek::road
