/*
 * Checks how socket table rows become owners of network packets. Hand-built rows go through
 * table(), and lookup() then matches a packet's protocol, addresses and ports against the result,
 * yielding a named owner or the fallback name 未识别进程. Separate tests cover the pieces this rests
 * on: the socket key format, the owner key and display name derived from an executable path, and
 * the length cut on that name. The last test covers failure, where the raw snapshot call reports
 * -1 and the wrapper gives back an empty table.
 */
#include "MacSupport/Usage/ProcessSocketOwners.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GuardDomain/Format/UnicodeText.hpp"
#include "NativeCore/EngineTestSupport.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

using enginetest::ipv4;

// Builds an IPv4 row with fixed pid and start time, so rows differ just in what the lookup tests
// care about. The value-initialised struct leaves the remaining bytes zero.
tv_socket_row row(std::uint8_t proto, std::array<std::uint8_t, 4> local, std::uint16_t localPort,
                  std::array<std::uint8_t, 4> remote, std::uint16_t remotePort, const std::string& path) {
    tv_socket_row r{};
    r.pid = 100;
    r.started = 1;
    r.proto = proto;
    r.address_size = 4;
    std::memcpy(r.local, local.data(), 4);
    std::memcpy(r.remote, remote.data(), 4);
    r.local_port = localPort;
    r.remote_port = remotePort;
    // The extra byte copies the terminating NUL, so path plus one byte must fit in the executable
    // field. An empty path yields an empty C string.
    std::memcpy(r.executable, path.c_str(), path.size() + 1);
    return r;
}

TEST(ProcessSocketOwners, SocketKeysOwnersAndBundleNames) {
    const std::uint8_t local[] = {192, 168, 1, 2};
    const std::uint8_t remote[] = {10, 0, 0, 1};
    EXPECT_EQ(ProcessSocketOwners::socketKey(6, local, 50000, remote, 443), "6/wKgBAg==/50000/CgAAAQ==/443");

    struct Case {
        std::string path;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/curl", "curl"},
        {"/Applications/Foo.app/Contents/MacOS/Foo", "Foo"},
        // A helper inside a bundle inside a bundle: the outermost application's name, its own key.
        {"/Applications/Foo.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper", "Foo"},
        {"relative", "relative"},
    };
    for (const auto& c : cases) {
        const ProcessOwner owner = ProcessSocketOwners::owner(c.path);
        EXPECT_EQ(owner.name, c.name) << c.path;
        // 64 characters is a 32-byte SHA-256 digest in hexadecimal.
        EXPECT_EQ(owner.key.size(), 64u);
    }
    // The key is the SHA-256 of the path's bytes, as sha256sum prints it.
    EXPECT_EQ(ProcessSocketOwners::owner("/usr/bin/curl").key,
              "f0da955d46aa49e3cac477d43e22c56cf83a7cb4b2a9805b3d995c2920df9cff");
    // Both paths display as Foo, yet their keys differ because the key covers the whole path; two
    // programs can therefore share a name without sharing traffic totals.
    EXPECT_NE(ProcessSocketOwners::owner(cases[1].path).key, ProcessSocketOwners::owner(cases[2].path).key);
}

TEST(ProcessSocketOwners, NamesAreValidTextCutAtOneHundredSixtyCharacters) {
    std::string accented;
    for (int i = 0; i < 170; ++i)
        accented += "e\xcc\x81";  // e + U+0301: one character, three bytes
    std::string cjk;
    for (int i = 0; i < 200; ++i)
        cjk += "\xe6\xb1\x89";  // 汉
    struct Case {
        std::string file;
        std::size_t characters;
        std::string prefix;
    };
    // Both long names exceed the limit of 160 and come back at exactly that. The invalid byte 0xFF
    // becomes one U+FFFD, so the third name counts 3 + 1 + 4 = 8 characters and is left uncut.
    const std::vector<Case> cases = {
        {accented, 160, "e\xcc\x81"},
        {cjk, 160, "\xe6\xb1\x89"},
        {"bad\xff"
         "name",
         8,
         "bad\xef\xbf\xbd"
         "name"},
    };
    for (const auto& c : cases) {
        const ProcessOwner owner = ProcessSocketOwners::owner("/opt/x/" + c.file);
        EXPECT_TRUE(UnicodeText::isWellFormed(owner.name));
        EXPECT_EQ(UnicodeText::characterCount(owner.name), c.characters);
        EXPECT_EQ(owner.name.substr(0, c.prefix.size()), c.prefix);
    }
    // The cut never splits a character: the accented name keeps every mark.
    EXPECT_EQ(ProcessSocketOwners::owner("/x/" + accented).name.size(), 160u * 3);

    // Every name rides the usage record's JSON unchanged.
    ProcessUsageSnapshot usage{Uuid::random(), Uuid::random(), {}};
    for (const auto& c : cases) {
        const ProcessOwner owner = ProcessSocketOwners::owner("/opt/x/" + c.file);
        usage.totals.push_back({owner.key, owner.name, 1, 2, 3});
    }
    EXPECT_EQ(json::decode<ProcessUsageSnapshot>(json::encode(usage)), usage);
}

TEST(ProcessSocketOwners, LookupMatchesTheSendingSocketAndUnconnectedUDPBindings) {
    // Nine rows describe seven distinct sockets, since ports 51000 and 52000 each appear twice.
    const std::vector<tv_socket_row> rows = {
        row(6, {192, 168, 1, 2}, 50000, {10, 0, 0, 1}, 443, "/usr/bin/curl"),
        row(17, {0, 0, 0, 0}, 5353, {0, 0, 0, 0}, 0, "/usr/sbin/mdns"),
        row(17, {192, 168, 1, 2}, 6000, {0, 0, 0, 0}, 0, "/usr/bin/bound"),
        row(6, {0, 0, 0, 0}, 7000, {0, 0, 0, 0}, 0, "/usr/bin/listener"),
        // One socket, two executables (an inherited descriptor): nobody owns it.
        row(6, {192, 168, 1, 2}, 51000, {10, 0, 0, 1}, 80, "/usr/bin/parent"),
        row(6, {192, 168, 1, 2}, 51000, {10, 0, 0, 1}, 80, "/usr/bin/child"),
        // The same executable twice is no conflict.
        row(6, {192, 168, 1, 2}, 52000, {10, 0, 0, 1}, 80, "/usr/bin/twice"),
        row(6, {192, 168, 1, 2}, 52000, {10, 0, 0, 1}, 80, "/usr/bin/twice"),
        row(6, {192, 168, 1, 2}, 53000, {10, 0, 0, 1}, 80, ""),
    };
    const auto table = ProcessSocketOwners::table(rows);
    // Five entries are left from the seven sockets, so a row wrongly added or dropped shows up
    // here even when the lookups below would hide it.
    EXPECT_EQ(table.size(), 5u);

    struct Case {
        std::uint8_t proto;
        std::uint16_t sourcePort;
        std::uint16_t destinationPort;
        std::size_t payload;
        std::string name;
    };
    const std::vector<Case> cases = {
        {6, 50000, 443, 20, "curl"},      {6, 50000, 444, 20, "未识别进程"},
        {17, 5353, 9999, 8, "mdns"},      // the wildcard binding
        {17, 6000, 53, 8, "bound"},       // bound to the source address
        {6, 7000, 80, 20, "未识别进程"},  // an unconnected TCP socket owns nothing
        {6, 51000, 80, 20, "未识别进程"}, {6, 52000, 80, 20, "twice"},
        {6, 53000, 80, 20, "未识别进程"}, {6, 50000, 443, 3, "未识别进程"},  // too short for ports
    };
    for (const auto& c : cases) {
        const IPPacket packet =
            ipv4(c.proto, {192, 168, 1, 2}, c.sourcePort, {10, 0, 0, 1}, c.destinationPort, c.payload);
        // The cast prints the protocol as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(ProcessSocketOwners::lookup(packet, table).name, c.name) << int(c.proto) << " " << c.sourcePort;
    }
}

TEST(ProcessSocketOwners, TheSnapshotRefusesBadArguments) {
    std::vector<tv_socket_row> rows(2);
    EXPECT_EQ(tv_socket_snapshot(rows.data(), 0, 0), -1);
    // The buffer has room for two rows, so the oversized capacity must be refused before anything
    // is written.
    EXPECT_EQ(tv_socket_snapshot(rows.data(), 16'385, 0), -1);
    EXPECT_EQ(tv_socket_snapshot(nullptr, 1, 0), -1);
    const tv_socket_source missing{"/nonexistent-proc-root", nullptr, nullptr};
    EXPECT_EQ(tv_socket_snapshot_from(rows.data(), 2, 0, &missing), -1);
    // The wrapper turns the same failure into an empty table, so callers get no owners instead of
    // an error.
    EXPECT_TRUE(ProcessSocketOwners::snapshot(0, &missing).empty());
}

}  // namespace
}  // namespace tovek
