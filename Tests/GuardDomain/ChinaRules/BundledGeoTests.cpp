#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "GeoTestSupport.hpp"
#include "GuardDomain/ChinaRules/BundledGeo.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "RuleFileWriter.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

class BundledGeoPrepare : public ::testing::Test {
protected:
    BundledGeoPrepare() {
        std::filesystem::create_directory(resources());
        site = testing::geositeFile({{"CN", {{2, "baidu.com"}, {3, "www.qq.com"}, {0, "taobao"}}}});
        ip = testing::geoipFile({{"CN", {{testing::v4(1, 2, 3, 0), 24}, {testing::v6({0x2400, 0xda00}), 32}}}});
        testing::writeFile(resources() / "geosite.dat", site);
        testing::writeFile(resources() / "geoip.dat", ip);
        siteDigest = GeoBundle::digest(site);
        ipDigest = GeoBundle::digest(ip);
        table = {BundledGeo::ShippedFile{"geosite.dat", site.size(), siteDigest},
                 BundledGeo::ShippedFile{"geoip.dat", ip.size(), ipDigest}};
    }

    std::filesystem::path resources() const { return root.path() / "geo"; }
    std::filesystem::path storage() const { return root.path(); }

    std::optional<GeoReceipt> prepare(std::optional<std::filesystem::path> folder, BundledGeo::Options options) {
        return rt::blockOn(runtime, BundledGeo::prepare(std::move(folder), storage(), Date(100), std::move(options)));
    }
    std::optional<GeoReceipt> prepare() { return prepare(resources(), options()); }

    BundledGeo::Options options() const { return {.table = table}; }

    std::string serverCodeOf(const std::function<void()>& run) {
        try {
            run();
        } catch (const GuardError& error) {
            return std::string(error.serverCode());
        }
        return "no error";
    }

    std::size_t storedFiles() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(storage())) {
            count += entry.path().filename().string().starts_with("geo-");
        }
        return count;
    }

    TemporaryDirectory root;
    rt::Runtime runtime{{.ioThreads = 1}};
    Bytes site;
    Bytes ip;
    std::string siteDigest;
    std::string ipDigest;
    std::vector<BundledGeo::ShippedFile> table;
};

TEST_F(BundledGeoPrepare, BuildsAndStoresTheBundleOfTheShippedFiles) {
    std::thread::id worker;
    auto opts = options();
    opts.beforeStore = [&](const rt::CancelFlag&) { worker = std::this_thread::get_id(); };
    auto receipt = prepare(resources(), opts);
    ASSERT_TRUE(receipt);
    GeoBundle expected = GeoBundle::extract(site, ip);
    EXPECT_EQ(receipt->id, GeoBundle::digest(expected.encoded()));
    EXPECT_EQ(receipt->domains, 3);
    EXPECT_EQ(receipt->prefixes, 2);
    EXPECT_EQ(receipt->preparedAt, Date(100));
    EXPECT_EQ(testing::readFile(GeoStorage::file(receipt->id, storage())), expected.encoded());
    Bytes stored = receipt->encoded();
    EXPECT_EQ(GeoStorage::reusableReceipt(ByteView(stored), storage()), receipt);
    EXPECT_NE(worker, std::thread::id());
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST_F(BundledGeoPrepare, GivesNothingWithoutTheShippedFiles) {
    EXPECT_EQ(prepare(std::nullopt, options()), std::nullopt);
    EXPECT_EQ(prepare(root.path() / "absent", options()), std::nullopt);
    std::filesystem::remove(resources() / "geoip.dat");
    EXPECT_EQ(prepare(), std::nullopt);
    std::filesystem::remove(resources() / "geosite.dat");
    testing::writeFile(resources() / "geoip.dat", ip);
    EXPECT_EQ(prepare(), std::nullopt);
    EXPECT_EQ(storedFiles(), 0u);
}

TEST_F(BundledGeoPrepare, ShippedFilesMustMatchTheBuiltInTable) {
    Bytes longer = site;
    longer.push_back(0);
    Bytes flipped = site;
    flipped.back() ^= 1;
    struct Case {
        const char* name;
        Bytes content;
        std::vector<BundledGeo::ShippedFile> table;
    };
    const std::vector<Case> cases = {
        {"one byte more", longer, table},
        {"one byte less", Bytes(site.begin(), site.end() - 1), table},
        {"same size, other bytes", flipped, table},
        {"file unknown to the table", site, {table[1]}},
        {"empty table", site, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeFile(resources() / "geosite.dat", c.content);
        EXPECT_EQ(serverCodeOf([&] { prepare(resources(), {.table = c.table}); }), "GEO_BUNDLED_DIGEST");
    }
    EXPECT_EQ(storedFiles(), 0u);
}

TEST_F(BundledGeoPrepare, UnparsableShippedFilesFailTheParse) {
    Bytes broken = testing::geoipFile({{"JP", {{testing::v4(8, 8, 8, 0), 24}}}});
    testing::writeFile(resources() / "geoip.dat", broken);
    std::string digest = GeoBundle::digest(broken);
    table[1] = {"geoip.dat", broken.size(), digest};
    EXPECT_EQ(serverCodeOf([&] { prepare(); }), "GEO_PARSE_FAILED");
    EXPECT_EQ(storedFiles(), 0u);

    Bytes empty = testing::geoipFile({{"CN", {}}});
    testing::writeFile(resources() / "geoip.dat", empty);
    std::string emptyDigest = GeoBundle::digest(empty);
    table[1] = {"geoip.dat", empty.size(), emptyDigest};
    EXPECT_EQ(serverCodeOf([&] { prepare(); }), "GEO_PARSE_FAILED") << "an empty China list";
    EXPECT_EQ(storedFiles(), 0u);
}

TEST_F(BundledGeoPrepare, ReceiptCountsTheEntriesTheBundleLeftOut) {
    site = testing::geositeFile({{"CN", {{2, "baidu.com"}, {2, "a*b.cn"}, {1, "(?s)x"}, {2, "Baidu.com"}}}});
    testing::writeFile(resources() / "geosite.dat", site);
    siteDigest = GeoBundle::digest(site);
    table[0] = {"geosite.dat", site.size(), siteDigest};
    auto receipt = prepare();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->domains, 1);
    EXPECT_EQ(receipt->dropped, 2) << "refused entries count, duplicates do not";
    Bytes stored = receipt->encoded();
    EXPECT_EQ(GeoStorage::reusableReceipt(ByteView(stored), storage()), receipt);
}

TEST_F(BundledGeoPrepare, SymbolicLinkToAShippedFileIsRefused) {
    std::filesystem::rename(resources() / "geosite.dat", root.path() / "elsewhere.dat");
    std::filesystem::create_symlink(root.path() / "elsewhere.dat", resources() / "geosite.dat");
    EXPECT_THROW(prepare(), std::system_error);
}

TEST_F(BundledGeoPrepare, RunsOutOfTimeAfterThirtySeconds) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime manual({.ioThreads = 1, .timeSource = clock});
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "past the limit" : "within the limit");
        std::atomic<bool> release{false};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> entered{false};
        auto opts = options();
        opts.beforeStore = [&](const rt::CancelFlag& flag) {
            entered = true;
            auto until = std::chrono::steady_clock::now() + 10s;
            while (!flag.isCancelled() && !release && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            cancelled = flag.isCancelled();
        };
        auto result = std::async(std::launch::async, [&] {
            return rt::blockOn(manual, BundledGeo::prepare(resources(), storage(), Date(), opts));
        });
        // The work is parked in the hook, just before it would store the bundle, when the clock moves.
        for (int i = 0; i < 10'000 && !entered; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(entered);
        ASSERT_TRUE(clock->waitForSleepers(1));
        clock->advance(late ? 30s : 29s);
        if (!late) {
            release = true;
            EXPECT_TRUE(result.get());
            EXPECT_FALSE(cancelled);
            std::filesystem::remove(
                GeoStorage::file(GeoBundle::digest(GeoBundle::extract(site, ip).encoded()), storage()));
        } else {
            EXPECT_EQ(serverCodeOf([&] { result.get(); }), "GEO_PREPARATION_TIMEOUT");
            EXPECT_TRUE(cancelled);
            EXPECT_EQ(storedFiles(), 0u);
        }
    }
}

TEST(BundledGeoTable, BuildsWithoutShippedFilesHaveAnEmptyTable) {
    for (const auto& file : BundledGeo::shippedFiles()) {
        EXPECT_TRUE(file.name == "geosite.dat" || file.name == "geoip.dat");
        EXPECT_EQ(file.sha256.size(), 64u);
    }
}

}  // namespace
}  // namespace tovek
