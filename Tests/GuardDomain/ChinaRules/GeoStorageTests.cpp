#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "GeoTestSupport.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "RuleFileWriter.hpp"

namespace tovek {
namespace {

using testing::TemporaryDirectory;

const std::string validId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

GeoBundle sampleBundle() {
    GeoBundle bundle;
    bundle.domains = {{GeoBundle::suffix, "baidu.com"}, {GeoBundle::keyword, "taobao"}};
    bundle.prefixes = {{testing::v4(1, 2, 3, 0), 24}};
    bundle.sourceHashes = {{"geosite.dat", "aa"}, {"geoip.dat", "bb"}};
    return bundle;
}

TEST(GeoStorageFile, NamesTheBundleFileAndChecksTheId) {
    EXPECT_EQ(GeoStorage::file(validId, "/store"), std::filesystem::path("/store/geo-" + validId + ".json"));
    const std::string refused[] = {
        "",
        validId.substr(1),
        validId + "0",
        "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",  // upper case
        "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
        "../../../../etc/passwd0123456789abcdef0123456789abcdef0123456789",
        std::string(63, 'a') + '\0',
    };
    for (const auto& id : refused) {
        try {
            GeoStorage::file(id, "/store");
            ADD_FAILURE() << id;
        } catch (const GuardError& error) {
            EXPECT_EQ(error, GuardError::invalidProfile());
        }
    }
}

TEST(GeoReceiptJson, EncodesWithSortedKeysAndDateSeconds) {
    GeoReceipt receipt{validId, 12345, 678, Date(788'918'400.5), 9};
    EXPECT_EQ(toString(receipt.encoded()),
              R"({"domains":12345,"dropped":9,"id":")" + validId + R"(","prefixes":678,"preparedAt":788918400.5})");
    EXPECT_EQ(GeoReceipt::decoded(receipt.encoded()), receipt);
    // A receipt stored before dropped entries were counted reads as one that dropped none.
    GeoReceipt older = GeoReceipt::decoded(
        asBytes(R"({"domains":12345,"id":")" + validId + R"(","prefixes":678,"preparedAt":788918400.5})"));
    EXPECT_EQ(older, (GeoReceipt{validId, 12345, 678, Date(788'918'400.5), 0}));
    EXPECT_THROW(GeoReceipt::decoded(
                     asBytes(R"({"domains":1,"dropped":"x","id":")" + validId + R"(","prefixes":1,"preparedAt":0})")),
                 json::DecodeError);
}

class GeoStorageStore : public ::testing::Test {
protected:
    TemporaryDirectory directory;

    std::filesystem::path fileOf(const GeoReceipt& receipt) { return GeoStorage::file(receipt.id, directory.path()); }
    std::optional<GeoReceipt> reuse(const GeoReceipt& receipt) {
        Bytes stored = receipt.encoded();
        return GeoStorage::reusableReceipt(ByteView(stored), directory.path());
    }
};

TEST_F(GeoStorageStore, StoresUnderItsDigestAndIsReusable) {
    GeoBundle bundle = sampleBundle();
    GeoReceipt receipt = GeoStorage::store(bundle, directory.path(), Date(1000));
    Bytes bytes = testing::readFile(fileOf(receipt));
    EXPECT_EQ(bytes, bundle.encoded());
    EXPECT_EQ(receipt.id, GeoBundle::digest(bytes));
    EXPECT_EQ(receipt.domains, 2);
    EXPECT_EQ(receipt.prefixes, 1);
    EXPECT_EQ(receipt.preparedAt, Date(1000));
    EXPECT_EQ(receipt.dropped, 0);
    EXPECT_EQ(reuse(receipt), receipt);
    GeoReceipt counted = GeoStorage::store(bundle, directory.path(), Date(1000), 3);
    EXPECT_EQ(counted.id, receipt.id) << "the count is the receipt's, not the bundle's";
    EXPECT_EQ(counted.dropped, 3);
    EXPECT_EQ(reuse(counted), counted);

    struct stat info {};
    ASSERT_EQ(::stat(fileOf(receipt).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Storing the same bundle again replaces the file with identical bytes and leaves no temporary behind.
    GeoReceipt again = GeoStorage::store(bundle, directory.path(), Date(2000));
    EXPECT_EQ(again.id, receipt.id);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory.path()))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(GeoStorageStore, OversizedBundleIsRefusedAndNotWritten) {
    GeoBundle bundle = sampleBundle();
    bundle.domains.assign(700'000, {GeoBundle::suffix, "abcdefghij.example"});
    try {
        GeoStorage::store(bundle, directory.path(), Date());
        FAIL();
    } catch (const GuardError& error) {
        EXPECT_EQ(error, GuardError::invalidProfile());
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

TEST_F(GeoStorageStore, WriteFailureIsAFileSystemError) {
    EXPECT_THROW(GeoStorage::store(sampleBundle(), directory.path() / "missing", Date()), std::system_error);
}

TEST_F(GeoStorageStore, ReceiptIsNotReusedWhenAnyCheckFails) {
    GeoReceipt receipt = GeoStorage::store(sampleBundle(), directory.path(), Date(5));
    const auto file = fileOf(receipt);
    const Bytes good = testing::readFile(file);

    EXPECT_EQ(GeoStorage::reusableReceipt(std::nullopt, directory.path()), std::nullopt);
    EXPECT_EQ(GeoStorage::reusableReceipt(ByteView(asBytes("not json")), directory.path()), std::nullopt);
    EXPECT_EQ(GeoStorage::reusableReceipt(ByteView(asBytes(R"({"id":"x"})")), directory.path()), std::nullopt);
    EXPECT_EQ(GeoStorage::reusableReceipt(ByteView(good), directory.path()), std::nullopt) << "a bundle, not a receipt";

    GeoReceipt upper = receipt;
    for (char& c : upper.id)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(reuse(upper), std::nullopt);

    GeoReceipt wrongCount = receipt;
    wrongCount.domains += 1;
    EXPECT_EQ(reuse(wrongCount), std::nullopt);
    wrongCount = receipt;
    wrongCount.prefixes = 0;
    EXPECT_EQ(reuse(wrongCount), std::nullopt);

    EXPECT_EQ(GeoStorage::reusableReceipt(ByteView(receipt.encoded()), directory.path() / "elsewhere"), std::nullopt);

    // Altered content.
    Bytes altered = good;
    altered[altered.size() / 2] ^= 1;
    testing::writeFile(file, altered);
    EXPECT_EQ(reuse(receipt), std::nullopt);

    // A symbolic link to the intact bytes.
    std::filesystem::remove(file);
    testing::writeFile(directory.path() / "real.json", good);
    std::filesystem::create_symlink(directory.path() / "real.json", file);
    EXPECT_EQ(reuse(receipt), std::nullopt);
    std::filesystem::remove(file);

    // A directory, a FIFO.
    std::filesystem::create_directory(file);
    EXPECT_EQ(reuse(receipt), std::nullopt);
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(reuse(receipt), std::nullopt);
    std::filesystem::remove(file);

    // Missing.
    EXPECT_EQ(reuse(receipt), std::nullopt);

    // Restored: reusable again.
    testing::writeFile(file, good);
    EXPECT_EQ(reuse(receipt), receipt);
}

TEST_F(GeoStorageStore, BundleThatVerifiesButCannotBuildRulesIsNotReused) {
    GeoBundle bad = sampleBundle();
    bad.domains.push_back({GeoBundle::suffix, "not a name"});
    Bytes bytes = bad.encoded();
    std::string id = GeoBundle::digest(bytes);
    testing::writeFile(GeoStorage::file(id, directory.path()), bytes);
    GeoReceipt receipt{id, 3, 1, Date()};
    EXPECT_EQ(reuse(receipt), std::nullopt);

    // Verified JSON that is not a bundle.
    Bytes notBundle = toBytes(R"({"version":1})");
    std::string other = GeoBundle::digest(notBundle);
    testing::writeFile(GeoStorage::file(other, directory.path()), notBundle);
    EXPECT_EQ(reuse(GeoReceipt{other, 0, 0, Date()}), std::nullopt);
}

}  // namespace
}  // namespace tovek
