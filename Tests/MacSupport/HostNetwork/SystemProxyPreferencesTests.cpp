// The proxy store in a scratch folder: files, modes, the writer's lock and the readiness check.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace std::chrono_literals;
using tovek::Bytes;
using tovek::ProxyLeaseRecord;
using tovek::ProxyPreferencesRecord;
using tovek::SystemProxyPreferences;
using tovek::fixtures::macErrorCode;
using tovek::fixtures::ScratchFolder;
namespace plist = tovek::plist;
using Effective = SystemProxyPreferences::EffectiveProxy;

namespace {

struct Store {
    ScratchFolder folder;
    SystemProxyPreferences preferences{folder.path / "proxy"};
    std::string id = SystemProxyPreferences::serviceID("eth0");
    std::filesystem::path file() const { return folder.path / "proxy" / (id + ".plist"); }
};

}  // namespace

TEST(SystemProxyPreferences, ServiceIdentifiersAreNameBasedUuids) {
    const auto a = SystemProxyPreferences::serviceID("eth0");
    EXPECT_EQ(a, SystemProxyPreferences::serviceID("eth0"));
    EXPECT_NE(a, SystemProxyPreferences::serviceID("eth1"));
    auto parsed = tovek::Uuid::parse(a);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->bytes()[6] >> 4, 8);
    EXPECT_EQ(parsed->bytes()[8] >> 6, 2);
}

TEST(SystemProxyPreferences, WritesReplaceAndRemoveOneFilePerService) {
    Store store;
    EXPECT_EQ(store.preferences.read(store.id), std::nullopt);
    ProxyLeaseRecord lease({store.id, std::nullopt}, 8080);
    // Whatever form it is given in, the store keeps the binary form.
    store.preferences.write(
        store.id, plist::write(plist::Value(ProxyPreferencesRecord::dictionary(lease.assigned)), plist::Format::xml));
    struct stat status {};
    ASSERT_EQ(::stat(store.file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    auto stored = store.preferences.read(store.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(plist::formatOf(*stored), plist::Format::binary);
    EXPECT_TRUE(ProxyPreferencesRecord::equal(stored, lease.assigned));
    // The lower-case form of the identifier names the same service.
    std::string lower = store.id;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(ProxyPreferencesRecord::equal(store.preferences.read(lower), lease.assigned));

    store.preferences.write(store.id, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(store.file()));
    EXPECT_EQ(store.preferences.read(store.id), std::nullopt);
    store.preferences.write(store.id, std::nullopt);  // nothing to remove is no error
    EXPECT_EQ(macErrorCode([&] { store.preferences.read("eth0"); }), "PROXY_SERVICE");
    EXPECT_EQ(macErrorCode([&] { store.preferences.write("eth0", std::nullopt); }), "PROXY_SERVICE");
}

TEST(SystemProxyPreferences, AFileOthersCouldWriteIsNotTrusted) {
    Store store;
    store.preferences.write(store.id, ProxyLeaseRecord({store.id, std::nullopt}, 8080).assigned);
    ASSERT_EQ(::chmod(store.file().c_str(), 0666), 0);
    EXPECT_EQ(macErrorCode([&] { store.preferences.read(store.id); }), "PROXY_PREFERENCES_OPEN");
    std::filesystem::remove(store.file());
    std::filesystem::create_symlink("/etc/hostname", store.file());
    EXPECT_EQ(macErrorCode([&] { store.preferences.read(store.id); }), "PROXY_PREFERENCES_OPEN");
}

TEST(SystemProxyPreferences, AnotherWriterMakesAWriteFailAtOnce) {
    Store store;
    store.preferences.write(store.id, std::nullopt);  // makes the store and its lock file
    const int holder = ::open((store.folder.path / "proxy" / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(macErrorCode([&] { store.preferences.write(store.id, std::nullopt); }), "PROXY_PREFERENCES_BUSY");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ::close(holder);
    EXPECT_EQ(macErrorCode([&] { store.preferences.write(store.id, std::nullopt); }), "none");
}

TEST(SystemProxyPreferences, EffectiveProxyOfAnEntry) {
    using Entry = SystemProxyPreferences::ProxyEntry;
    const std::string http(SystemProxyPreferences::proxyTypeHTTP), none(SystemProxyPreferences::proxyTypeNone);
    struct Case {
        std::optional<Entry> entry;
        Effective expected;
    };
    const Case cases[] = {
        {std::nullopt, Effective::noEntry},
        {Entry{none, {}, {}}, Effective::direct},
        {Entry{std::nullopt, "127.0.0.1", 8080}, Effective::differentType},
        {Entry{"kCFProxyTypeSOCKS", "127.0.0.1", 8080}, Effective::differentType},
        {Entry{http, "localhost", 8080}, Effective::differentHost},
        {Entry{http, std::nullopt, 8080}, Effective::differentHost},
        {Entry{http, "127.0.0.1", 8081}, Effective::differentPort},
        {Entry{http, "127.0.0.1", std::nullopt}, Effective::differentPort},
        {Entry{std::string(SystemProxyPreferences::proxyTypeHTTPS), "127.0.0.1", 8080}, Effective::match},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemProxyPreferences::effective(c.entry, 8080), c.expected)
            << SystemProxyPreferences::name(c.expected);
    }
}

TEST(SystemProxyPreferences, ReadinessWaitsForBothSchemesAndTracesWhatItSaw) {
    Store store;
    EXPECT_EQ(macErrorCode([&] { store.preferences.waitForLocalProxy(store.id, 8080, 0); }), "PROXY_PORT");
    EXPECT_EQ(macErrorCode([&] { store.preferences.waitForLocalProxy(store.id, 8080, 5.5); }), "PROXY_PORT");
    EXPECT_EQ(macErrorCode([&] { store.preferences.waitForLocalProxy(store.id, 1023, 1); }), "PROXY_PORT");

    ProxyLeaseRecord lease({store.id, std::nullopt}, 8080);
    store.preferences.write(store.id, lease.assigned);
    EXPECT_EQ(macErrorCode([&] { store.preferences.waitForLocalProxy(store.id, 8080, 5); }), "none");

    // HTTP on the local proxy, HTTPS direct: the time-out names both.
    auto settings = ProxyPreferencesRecord::dictionary(lease.assigned);
    settings["HTTPSEnable"] = plist::Value::integer(0);
    store.preferences.write(store.id, ProxyPreferencesRecord::encode(settings));
    auto trace = std::make_shared<tovek::AttemptTrace>(tovek::Uuid::random(), tovek::TraceLayer::core, std::nullopt);
    tovek::rt::Runtime runtime;
    std::string code;
    auto start = std::chrono::steady_clock::now();
    tovek::rt::blockOn(runtime, tovek::AttemptTrace::bind(trace, [&]() -> tovek::rt::Awaitable<void> {
                           code = macErrorCode([&] { store.preferences.waitForLocalProxy(store.id, 8080, 0.3); });
                           co_return;
                       }()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(code, "PROXY_APPLY_TIMEOUT");
    auto snapshot = trace->snapshot();
    ASSERT_TRUE(snapshot.first);
    EXPECT_EQ(snapshot.first->step, tovek::TraceStep::effectiveProxy);
    EXPECT_EQ(snapshot.first->outcome, tovek::TraceOutcome::timeout);
    EXPECT_EQ(snapshot.first->cause, tovek::TraceCause::httpProxy("match", "direct"));
}
