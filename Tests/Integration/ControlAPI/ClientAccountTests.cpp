// The account endpoints and the China rule download against a scripted gateway on loopback.

#include <gtest/gtest.h>

#include "ClientFixture.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/ChinaRules/RuleFileWriter.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::clienttest {
namespace {

std::string bootstrapJson(int version, bool managed, const std::string& profileUrl = "x") {
    return R"({"apiVersion":)" + std::to_string(version) + R"(,"account":{"email":"a@b.c"},"subscription":{)" +
           R"("profileUrl":")" + profileUrl + R"(","managed":)" + (managed ? "true" : "false") + "}}";
}

std::string catalogueJson() { return R"({"nodes":[]})"; }

TEST_F(ClientTest, TheBootstrapMustBeAManagedVersionOne) {
    build("session-1");
    struct Case {
        const char* what;
        Answer answer;
        std::string code;
    };
    const std::vector<Case> cases{
        {"version 1, managed", envelope(bootstrapJson(1, true)), "none"},
        {"version 2", envelope(bootstrapJson(2, true)), "BOOTSTRAP"},
        {"unmanaged", envelope(bootstrapJson(1, false)), "BOOTSTRAP"},
        {"no data", envelope("null"), "BOOTSTRAP"},
        {"not a bootstrap", envelope(R"({"apiVersion":"1"})"),
         "other: data.apiVersion: expected an integer, found a string"},
        {"refused with a code", failure("SUBSCRIPTION_EXPIRED"), "SUBSCRIPTION_EXPIRED"},
        {"refused with an unsafe code", failure("a<b>"), "REQUEST_FAILED"},
    };
    for (const auto& c : cases) {
        gateway.script([&](const SeenRequest&) { return c.answer; });
        EXPECT_EQ(code(api->bootstrap()), c.code) << c.what;
    }
    EXPECT_EQ(gateway.apiRequests().at(0).target, "/api/client/v1/bootstrap");
}

TEST_F(ClientTest, TheProfileComesFromTheCheckedAddressWithoutTheSession) {
    build("session-1");
    std::string origin = run(api->entrance());
    std::atomic<unsigned> status{200};
    gateway.script([&](const SeenRequest& request) {
        if (request.target.starts_with("/api/client/v1/bootstrap")) {
            return envelope(bootstrapJson(1, true, origin + "/api/client/v1/profile/sub-token?format=raw&a=1"));
        }
        return Answer{status.load(), "application/json", catalogueJson()};
    });
    auto [account, lines] = *run(api->catalogue());
    EXPECT_EQ(account.apiVersion, 1);
    EXPECT_TRUE(lines.empty());
    auto seen = gateway.apiRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/api/client/v1/profile/sub-token?a=1&format=json");
    EXPECT_EQ(seen[1].headers.count("cookie"), 0u);
    EXPECT_EQ(seen[1].headers.count("x-tovek-client-family"), 0u);
    EXPECT_EQ(seen[1].headers["user-agent"], "Tovek-Mac/0.1.43 Native/46");

    for (unsigned other : {204u, 401u, 404u}) {
        status = other;
        EXPECT_EQ(code(api->profile(origin + "/api/client/v1/profile/sub-token")), "PROFILE_" + std::to_string(other));
    }
    EXPECT_EQ(stored("customer"), "session-1");  // a 401 to the profile does not end the session
    status = 200;
    EXPECT_EQ(code(api->profile("https://fedcba9876543210fedc.xyz/api/client/v1/profile/t")), "profileOriginMismatch");
    EXPECT_EQ(code(api->profile(origin + "/api/client/v1/profile/")), "untrustedOrigin");
    EXPECT_EQ(gateway.apiRequests().size(), 5u);  // the refused addresses were never asked
}

TEST_F(ClientTest, UsagePagesAndReleases) {
    build("session-1");
    const std::string page = R"({"page":100000,"hasMore":false,"rewards":[],"packages":[],"dedicated":[]})";
    gateway.script([&](const SeenRequest& request) {
        if (request.target.starts_with("/api/client/v1/usage")) return envelope(page);
        return Answer{404, "text/plain", ""};
    });
    EXPECT_EQ(code(api->usage(0)), "invalidProfile");
    EXPECT_EQ(code(api->usage(100001)), "invalidProfile");
    EXPECT_TRUE(gateway.apiRequests().empty());
    EXPECT_EQ(run(api->usage(100000)).page, 100000);
    EXPECT_EQ(gateway.apiRequests().at(0).target, "/api/client/v1/usage?page=100000");
    gateway.script([](const SeenRequest&) { return envelope("null"); });
    EXPECT_EQ(code(api->usage(1)), "USAGE_REPLY");

    // The store's fetch operation for the pager is the usage call itself.
    gateway.script([](const SeenRequest& request) {
        bool first = request.target.ends_with("page=1");
        return envelope(std::string(R"({"page":)") + (first ? "1" : "2") + R"(,"hasMore":)" +
                        (first ? "true" : "false") + R"(,"rewards":[],"packages":[],"dedicated":[]})");
    });
    ClientUsageLoader::Fetch fetch = [this](std::int64_t number) { return api->usage(number); };
    EXPECT_EQ(run(ClientUsageLoader::load(fetch)).page, 2);

    controlservice::ReleaseManifest manifest;
    manifest.version = "0.1.44";
    manifest.url = "https://x";
    auto releases = [&](int count) {
        std::string list = "[";
        for (int i = 0; i < count; ++i)
            list += (i ? "," : "") + controlservice::json(manifest);
        return Answer{200, "application/json", list + "]"};
    };
    for (auto [count, expected] :
         std::vector<std::pair<int, std::string>>{{0, "none"}, {16, "none"}, {17, "UPDATE_COUNT"}}) {
        gateway.script([&](const SeenRequest&) { return releases(count); });
        std::size_t got = 0;
        auto outcome = testsupport::thrownCode([&] { got = run(api->nativeUpdates()).size(); });
        EXPECT_EQ(outcome, expected) << count;
        if (expected == "none") {
            EXPECT_EQ(got, static_cast<std::size_t>(count));
        }
    }
    EXPECT_EQ(gateway.apiRequests().back().target, "/api/client/v1/macos/releases/latest");
}

// Rule files of at least 1 KiB that the extraction accepts.
Bytes siteFile() {
    std::vector<testing::SiteRule> rules;
    for (int i = 0; i < 100; ++i)
        rules.push_back({2, "site" + std::to_string(i) + ".cn"});
    return testing::geositeFile({{"CN", rules}});
}
Bytes ipFile() {
    std::vector<testing::Cidr> cidrs;
    for (int i = 0; i < 200; ++i)
        cidrs.push_back({testing::v4(1, static_cast<std::uint8_t>(i), 0, 0), 16});
    return testing::geoipFile({{"CN", cidrs}});
}

TEST_F(ClientTest, RuleFilesAreDownloadedWhenNothingStoredServes) {
    build("session-1");
    const Bytes site = siteFile();
    const Bytes ip = ipFile();
    ASSERT_GE(site.size(), 1024u);
    ASSERT_GE(ip.size(), 1024u);
    struct Reply {
        unsigned status = 200;
        std::string type = "application/octet-stream";
        std::optional<std::string> body;
    };
    Reply ipReply;
    gateway.script([&](const SeenRequest& request) {
        if (request.target == "/api/client/v1/geo/geosite.dat") {
            return Answer{200, "application/octet-stream",  toString(site), false, {}, true, {},
                          512, std::chrono::milliseconds(5)};
        }
        if (request.target == "/api/client/v1/geo/geoip.dat") {
            return Answer{ipReply.status,
                          ipReply.type,
                          ipReply.body.value_or(toString(ip)),
                          false,
                          {},
                          true,
                          {},
                          512,
                          std::chrono::milliseconds(5)};
        }
        return Answer{404, "text/plain", ""};
    });
    std::mutex mutex;
    std::vector<int> progress;
    GeoProgress record = [&](int value) {
        std::lock_guard lock(mutex);
        progress.push_back(value);
    };

    auto prepared = run(api->prepareGeo(false, record));
    EXPECT_TRUE(prepared.downloaded);
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(std::count_if(progress.begin(), progress.end(), [](int v) { return v > 0 && v < 50; }) > 0);
    EXPECT_TRUE(std::count_if(progress.begin(), progress.end(), [](int v) { return v >= 50 && v <= 99; }) > 0);
    auto stored = defaults.value("guard-geo");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(GeoReceipt::decoded(std::get<Bytes>(*stored)), prepared.receipt);
    EXPECT_TRUE(std::filesystem::exists(GeoStorage::file(prepared.receipt.id, scratch.path() / "storage")));
    for (const auto& request : gateway.apiRequests()) {
        EXPECT_EQ(request.headers.count("cookie"), 0u) << request.target;  // rule files are no session's business
        EXPECT_EQ(request.headers.at("user-agent"), "Tovek-Mac/0.1.43 Native/46");
    }

    // Stored and intact: reused with no request and no progress.
    gateway.clearRequests();
    progress.clear();
    auto reused = run(api->prepareGeo(false, record));
    EXPECT_FALSE(reused.downloaded);
    EXPECT_EQ(reused.receipt, prepared.receipt);
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_TRUE(progress.empty());

    // A refresh always downloads; the same files give the same bundle.
    auto again = run(api->prepareGeo(true, record));
    EXPECT_TRUE(again.downloaded);
    EXPECT_EQ(again.receipt.id, prepared.receipt.id);

    // Failures leave "guard-geo" as it was.
    const auto before = defaults.value("guard-geo");
    struct Case {
        const char* what;
        Reply reply;
        std::string code;
    };
    const std::vector<Case> cases{
        {"1023 bytes", {200, "application/octet-stream", std::string(1023, 'x')}, "GEO_NOT_BINARY"},
        {"text/html", {200, "text/html", std::string(2048, 'x')}, "GEO_NOT_BINARY"},
        {"type with parameters",
         {200, "application/octet-stream; charset=binary", std::string(2048, 'x')},
         "GEO_PARSE_FAILED"},
        {"404", {404, "application/octet-stream", std::nullopt}, "GEO_HTTP_404"},
        {"not a rule file", {200, "application/octet-stream", std::string(4096, '\xff')}, "GEO_PARSE_FAILED"},
    };
    for (const auto& c : cases) {
        ipReply = c.reply;
        EXPECT_EQ(code(api->prepareGeo(true, record)), c.code) << c.what;
        EXPECT_EQ(defaults.value("guard-geo"), before) << c.what;
    }

    // A receipt whose bundle file is gone, with no shipped files: downloaded again.
    ipReply = Reply{};
    std::filesystem::remove(GeoStorage::file(prepared.receipt.id, scratch.path() / "storage"));
    EXPECT_TRUE(run(api->prepareGeo(false, record)).downloaded);
}

}  // namespace
}  // namespace tovek::clienttest
