/*
 * Turns the state of a network and some files into lists of text lines, one list for each kind, so
 * that two reads compare as plain vectors. Snapshot::read gets JSON from the ip command and passes
 * it through routeLines and addressLines, which drop the fields that change by themselves, while
 * files and folders go through textLines and folderLines. compare then takes the kinds of both
 * snapshots together and calls lineDiff just for those whose lines differ. Order matters
 * throughout: lists that come in no fixed order are sorted, or equal states would differ.
 */
#include "Road/Snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/json.hpp>

#include "Harness/Command.hpp"

namespace tovek::road {

namespace {

namespace fs = std::filesystem;

// `-n` is an option of ip itself, so it has to stand before the object (`route`, `addr`); an empty
// name leaves it out and ip reads the namespace this process is in.
std::string ip(const std::string& netns, std::vector<std::string> arguments) {
    std::vector<std::string> argv{netns::ipPath()};
    if (!netns.empty()) argv.insert(argv.end(), {"-n", netns});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return netns::runChecked(argv);
}

// Empty text would make the parser throw, so it stands for an empty list. Malformed JSON still
// throws, and JSON other than an array gives no entries.
boost::json::array arrayOf(std::string_view json) {
    boost::json::value value = boost::json::parse(json.empty() ? std::string_view("[]") : json);
    return value.is_array() ? value.as_array() : boost::json::array{};
}

std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // getline gives the same lines for "a\n" and "a"; the extra line keeps the two apart. Empty
    // text gives no lines at all.
    if (!text.empty() && text.back() != '\n') lines.push_back("(no newline at the end)");
    return lines;
}

// A text file's lines; a binary one (a property list) as hex, 32 bytes a line.
std::vector<std::string> contentLines(const std::string& bytes) {
    // Tab to carriage return count as text, and so do bytes from 0x80 up, which keeps UTF-8
    // readable. Without the cast a signed char would make those bytes negative, and so binary.
    const bool binary = std::any_of(bytes.begin(), bytes.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x09 || (byte > 0x0d && byte < 0x20) || byte == 0x7f;
    });
    if (!binary) return textLines(bytes);
    std::vector<std::string> lines;
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t at = 0; at < bytes.size(); at += 32) {
        std::string line;
        for (std::size_t i = at; i < std::min(bytes.size(), at + 32); ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            line += digits[byte >> 4];
            line += digits[byte & 0x0f];
        }
        lines.push_back(line);
    }
    return lines;
}

std::optional<std::string> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::directory_entry> sortedEntries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives no entries instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, error))
        entries.push_back(entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

// Permission bits in octal and the owner, as in "600 uid 0". lstat describes a symbolic link
// itself, not its target. The switch back to decimal is needed because std::oct persists: uid 1000
// would read 1750.
std::string modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "?";
    std::ostringstream text;
    text << std::oct << (info.st_mode & 07777) << " uid " << std::dec << info.st_uid;
    return text.str();
}

// Not recursive: a subfolder adds just its name and mode. Without `withBytes` a file's content is
// not read, so a change inside it goes unseen.
std::vector<std::string> folderLines(const fs::path& folder, bool withBytes) {
    std::vector<std::string> lines;
    for (const auto& entry : sortedEntries(folder)) {
        const std::string name = entry.path().filename();
        // Empty lock files whose advisory lock is all that matters: the journal root's and the proxy store's.
        if ((!withBytes && name == "network.lock") || (withBytes && name == ".lock")) continue;
        lines.push_back(name + " " + modeOf(entry.path()));
        if (!withBytes || !entry.is_regular_file()) continue;
        // A file that can no longer be opened adds no content lines, but its name line stays.
        for (const auto& line : contentLines(fileBytes(entry.path()).value_or("")))
            lines.push_back(name + ": " + line);
    }
    return lines;
}

}  // namespace

std::vector<std::string> routeLines(std::string_view json) {
    std::vector<std::string> lines;
    for (auto& route : arrayOf(json)) {
        if (!route.is_object()) continue;
        // Rules pass through here too; erasing a key that is absent does nothing.
        route.as_object().erase("expires");
        lines.push_back(boost::json::serialize(route));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> addressLines(std::string_view json) {
    std::vector<std::string> lines;
    for (auto& link : arrayOf(json)) {
        if (!link.is_object()) continue;
        auto& fields = link.as_object();
        const std::string name = fields.contains("ifname") && fields["ifname"].is_string()
                                     ? std::string(fields["ifname"].as_string())
                                     : std::string("?");
        boost::json::array addresses;
        // The addresses are copied out before the erase below, which destroys the array `found`
        // points to. They then get a line each, so one lost address does not change the
        // interface's own line.
        if (auto* found = fields.if_contains("addr_info"); found && found->is_array()) addresses = found->as_array();
        fields.erase("addr_info");
        lines.push_back(name + " " + boost::json::serialize(fields));
        for (auto& address : addresses) {
            if (!address.is_object()) continue;
            address.as_object().erase("valid_life_time");
            address.as_object().erase("preferred_life_time");
            lines.push_back(name + " address " + boost::json::serialize(address));
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

Snapshot Snapshot::read(const std::string& netns, const SnapshotFiles& files) {
    Snapshot snapshot;
    // `table all` takes in routes outside the main table, so one left in table 7 shows as well.
    snapshot.parts["routes IPv4"] = routeLines(ip(netns, {"-j", "-4", "route", "show", "table", "all"}));
    snapshot.parts["routes IPv6"] = routeLines(ip(netns, {"-j", "-6", "route", "show", "table", "all"}));
    snapshot.parts["addresses"] = addressLines(ip(netns, {"-j", "addr", "show"}));
    // The core's guards of its tunnel addresses are rules of the session alone.
    snapshot.parts["rules IPv4"] = routeLines(ip(netns, {"-j", "-4", "rule", "show"}));
    snapshot.parts["rules IPv6"] = routeLines(ip(netns, {"-j", "-6", "rule", "show"}));
    const auto resolv = fileBytes(files.resolvConf);
    // A missing file gets a line of its own, since an empty one already reads as no lines.
    snapshot.parts["resolv.conf"] = resolv ? textLines(*resolv) : std::vector<std::string>{"(no file)"};
    if (files.proxyStore) snapshot.parts["proxy store"] = folderLines(*files.proxyStore, true);
    if (files.journalRoot) snapshot.parts["journal root"] = folderLines(*files.journalRoot, false);
    if (files.desktopProxy) {
        try {
            snapshot.parts["desktop proxy"] = files.desktopProxy();
        } catch (const std::exception& error) {
            snapshot.parts["desktop proxy"] = {std::string("(unreadable: ") + error.what() + ")"};
        }
    }
    return snapshot;
}

Snapshot Snapshot::only(const std::vector<std::string>& kinds) const {
    Snapshot kept;
    for (const auto& kind : kinds) {
        // A kind this snapshot lacks is skipped, and one named twice is kept once.
        if (auto found = parts.find(kind); found != parts.end()) kept.parts.insert(*found);
    }
    return kept;
}

std::vector<Difference> compare(const Snapshot& before, const Snapshot& after) {
    std::vector<Difference> differences;
    static const std::vector<std::string> none;
    std::vector<std::string> kinds;
    for (const auto& [kind, lines] : before.parts)
        kinds.push_back(kind);
    for (const auto& [kind, lines] : after.parts) {
        if (!before.parts.contains(kind)) kinds.push_back(kind);
    }
    for (const auto& kind : kinds) {
        const auto a = before.parts.find(kind);
        const auto b = after.parts.find(kind);
        // A kind on one side alone is compared with an empty list, so it differs only if it has
        // lines. Both branches are const lvalues, so the reference binds without a copy.
        const auto& first = a == before.parts.end() ? none : a->second;
        const auto& second = b == after.parts.end() ? none : b->second;
        if (first == second) continue;
        // A comparison names what differs whatever the diff costs: it never ends the road.
        std::string diff;
        try {
            diff = lineDiff(first, second);
        } catch (const std::exception& error) {
            diff = "(" + std::to_string(first.size()) + " lines before, " + std::to_string(second.size()) +
                   " now; no diff: " + error.what() + ")\n";
        }
        differences.push_back({kind, std::move(diff)});
    }
    return differences;
}

std::string lineDiff(const std::vector<std::string>& before, const std::vector<std::string>& after,
                     std::size_t context) {
    // `text` points into `before` or `after`, so the script is good only within this call.
    struct Line {
        char mark;
        const std::string* text;
    };
    std::vector<Line> script;
    // The lines both reads share at their ends are matched as they stand; between them, the longest common
    // subsequence, while its table stays small. Beyond that (long reads changed near both ends) what lies
    // between is shown as removed and added whole, instead of a table of their product's size.
    const std::size_t n = before.size();
    const std::size_t m = after.size();
    std::size_t head = 0;
    while (head < n && head < m && before[head] == after[head])
        script.push_back({' ', &before[head++]});
    std::size_t tail = 0;
    // The bounds leave out what the head took, so no line is matched twice: for {a, a} against {a}
    // the head is 1, the tail 0, and one "a" is removed.
    while (tail < n - head && tail < m - head && before[n - 1 - tail] == after[m - 1 - tail])
        ++tail;
    const std::size_t rows = n - head - tail;
    const std::size_t columns = m - head - tail;
    constexpr std::size_t tableLimit = std::size_t{1} << 22;
    // Dividing avoids an overflow of the product. 2047 rows and columns give 2048 * 2048 cells,
    // exactly the limit, and still get a table; one more row does not.
    if ((rows + 1) > tableLimit / (columns + 1)) {
        for (std::size_t i = head; i < head + rows; ++i)
            script.push_back({'-', &before[i]});
        for (std::size_t j = head; j < head + columns; ++j)
            script.push_back({'+', &after[j]});
    } else {
        const auto* x = before.data() + head;
        const auto* y = after.data() + head;
        // common[i][j]: the longest common subsequence of x[i..] and y[j..].
        std::vector<std::vector<std::uint32_t>> common(rows + 1, std::vector<std::uint32_t>(columns + 1, 0));
        // Filled from the end, as each cell needs its neighbours below and to the right; the extra
        // row and column of zeros are where it starts.
        for (std::size_t i = rows; i-- > 0;) {
            for (std::size_t j = columns; j-- > 0;) {
                common[i][j] = x[i] == y[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
            }
        }
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < rows || j < columns) {
            if (i < rows && j < columns && x[i] == y[j]) {
                script.push_back({' ', &x[i++]});
                ++j;
            } else if (i < rows && (j == columns || common[i + 1][j] >= common[i][j + 1])) {
                script.push_back({'-', &x[i++]});
            } else {
                script.push_back({'+', &y[j++]});
            }
        }
    }
    for (std::size_t k = n - tail; k < n; ++k)
        script.push_back({' ', &before[k]});

    std::string out;
    std::size_t lastShown = 0;
    bool shownAny = false;
    for (std::size_t k = 0; k < script.size(); ++k) {
        bool near = false;
        // Looks from `context` lines before k to `context` after it. Near the start k + d -
        // context would wrap below zero, so script.size() stands for "outside".
        for (std::size_t d = 0; d <= context * 2 && !near; ++d) {
            const std::size_t at = k + d >= context ? k + d - context : script.size();
            near = at < script.size() && script[at].mark != ' ';
        }
        if (!near) continue;
        // Marks lines skipped between two shown ones: after entry 2, entry 7 gets the dots, entry
        // 3 would not. Lines skipped before the first change or after the last get none.
        if (shownAny && k > lastShown + 1) out += "  ...\n";
        out += std::string(1, script[k].mark) + " " + *script[k].text + "\n";
        lastShown = k;
        shownAny = true;
    }
    return out;
}

}  // namespace tovek::road
