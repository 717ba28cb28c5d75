// The desktop proxy settings' last source, the lease's proxy store: the file of the service of the interface the
// namespace's IPv4 default route leaves by, as the host network's proxy takeover writes it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "MacApp/SystemProxy/DesktopProxySettings.hpp"
#include "MacSupport/Network/ProxyLease.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek {

// Each step changes either the stored record or the route and then calls choice() again, so one
// missing condition at a time explains each result. The order matters: the record comes first,
// then the route, then the replacements.
TEST(DesktopProxyStoreNetns, TheStoredSettingsOfTheDefaultRoutesService) {
    TOVEK_REQUIRE_NETNS();
    using Proxy = NetworkCoexistence::ProxyChoice;
    using plist::Value;
    netns::NetnsRun run;
    auto& mac = run.addNamespace("mac");
    auto& far = run.addNamespace("far");
    auto uplink = run.connect(mac, far);
    mac.addAddress(uplink.nameInA, "10.83.0.1/24");
    testsupport::TemporaryDirectory store("tv-proxy-store");
    SystemProxyPreferences preferences(store.path());
    const std::string service = SystemProxyPreferences::serviceID(uplink.nameInA);

    // Reads the store afresh on each call, from inside the namespace, because the service is
    // picked by the default route seen there. A nullopt means that no settings were found at all,
    // which is a different result from Proxy::direct(), where settings exist and name no proxy.
    auto choice = [&]() -> std::optional<Proxy> {
        netns::NetnsEntry inside(mac);
        const auto configuration = DesktopProxySettings::store(store.path());
        if (!configuration) return std::nullopt;
        const DesktopProxySettings settings(DesktopProxySettings::Source::store, *configuration);
        return NetworkCoexistence::proxyChoice("https://192.0.2.53/dns-query", &settings);
    };
    // Written before the default route exists, so the first nullopt below is due to the missing
    // route and not to a missing record.
    preferences.write(service, ProxyPreferencesRecord::encode({{"HTTPSEnable", Value::integer(1)},
                                                               {"HTTPSProxy", Value::string("127.0.0.1")},
                                                               {"HTTPSPort", Value::integer(18080)}}));
    EXPECT_EQ(choice(), std::nullopt);  // no default route yet: no service to read
    mac.addRoute("default", uplink.nameInA, "10.83.0.2");
    EXPECT_EQ(choice(), Proxy::endpoint("127.0.0.1", 18080, true));
    // A record that switches the proxy off still counts as settings: the choice is direct, not
    // nullopt.
    preferences.write(service, ProxyPreferencesRecord::encode({{"HTTPSEnable", Value::integer(0)}}));
    EXPECT_EQ(choice(), Proxy::direct());
    preferences.write(service, ProxyPreferencesRecord::encode(
                                   {{"ProxyAutoConfigEnable", Value::integer(1)},
                                    {"ProxyAutoConfigURLString", Value::string("http://wpad.example/wpad.dat")}}));
    EXPECT_EQ(choice(), Proxy::pac());
    // The default route is still in place here, so this nullopt comes from the removed record
    // alone.
    preferences.write(service, std::nullopt);
    EXPECT_EQ(choice(), std::nullopt);
}

// The store as the application reads it, as the desktop's user and not root: root's file counts, a file another
// user could have written does not.
TEST(DesktopProxyStore, TheApplicationReadsRootsStoreAsTheDesktopsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the reading over to another user";
    using plist::Value;
    constexpr uid_t reader = 65534;  // nobody: the desktop's user
    testsupport::TemporaryDirectory store("tv-proxy-store");
    // The child that reads has given up root, so it needs search permission on the folder; 0755
    // grants that without letting anyone but the owner write there.
    std::filesystem::permissions(store.path(), std::filesystem::perms(0755));
    SystemProxyPreferences preferences(store.path());
    const std::string service = SystemProxyPreferences::serviceID("eth0");
    const auto file = store.path() / (service + ".plist");
    // What the reader found: the entry's host and port, "none" without one, "refused" when the file did not count.
    auto readAs = [&](uid_t uid) {
        int pipe[2];
        EXPECT_EQ(::pipe(pipe), 0);
        // The ids are dropped in a child because the change cannot be undone, and the parent must
        // stay root to chown the file for the next row.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe[0]);
            std::string seen;
            // The group goes first: once the user id is no longer 0, the process may not change
            // its group. Setting the real, effective and saved ids together leaves no root id to
            // return to.
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                // No row expects this text, so a failed switch of user fails the row instead of
                // passing as a refusal.
                seen = "no such user";
            } else {
                try {
                    const auto entry = SystemProxyPreferences(store.path()).firstProxy(service, "https");
                    seen = entry && entry->host ? *entry->host + ":" + std::to_string(entry->port.value_or(0)) : "none";
                } catch (const std::exception&) {
                    seen = "refused";
                }
            }
            // The text is far smaller than a pipe's buffer, so the write does not wait for the
            // parent. Leaving by _exit skips the destructors and exit handlers copied from the
            // parent.
            [[maybe_unused]] auto written = ::write(pipe[1], seen.data(), seen.size());
            ::_exit(0);
        }
        ::close(pipe[1]);
        std::string seen;
        char buffer[128];
        // Ends at end-of-file, which arrives only because the parent closed its own copy of the
        // write end first.
        for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return seen;
    };
    preferences.write(service, ProxyPreferencesRecord::encode({{"HTTPSEnable", Value::integer(1)},
                                                               {"HTTPSProxy", Value::string("127.0.0.1")},
                                                               {"HTTPSPort", Value::integer(18080)}}));
    struct Row {
        const char* what;
        uid_t owner;
        unsigned mode;
        std::string seen;
    };
    // Every mode here lets others read, so "refused" comes from the check of owner and mode and
    // not from a failed open. 0664 adds the group's write bit (020) and 0646 everyone's (002) to
    // the accepted 0644; 65533 is neither root nor the reader.
    const std::vector<Row> rows = {
        {"root's, as the core writes it", 0, 0644, "127.0.0.1:18080"},
        {"the reader's own", reader, 0644, "127.0.0.1:18080"},
        {"another user's", 65533, 0644, "refused"},
        {"root's, but writable by its group", 0, 0664, "refused"},
        {"root's, but writable by everyone", 0, 0646, "refused"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The content stays as written above; just the owner and the mode change from row to row.
        // The group gets the owner's number.
        ASSERT_EQ(::chown(file.c_str(), row.owner, row.owner), 0);
        ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
        EXPECT_EQ(readAs(reader), row.seen);
    }
}

}  // namespace tovek
