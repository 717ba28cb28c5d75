#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Launch/DevelopmentGrant.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Json/Json.hpp"

using namespace tovek;

namespace {

const Date issued = Date::fromUnixSeconds(1'772'352'930.75);  // truncated to ...930
const Bytes core = toBytes(
    "\x7f"
    "ELF core image");
const std::uint32_t uid = 501;

struct Signer {
    Bytes privateKey = crypto::ed25519::generatePrivateKey();
    Bytes publicKey = crypto::ed25519::publicKey(privateKey);
    Bytes sign(const std::string& manifest) const { return crypto::ed25519::sign(privateKey, asBytes(manifest)); }
};

// The code a verification ends in; nothing when it passes.
std::optional<std::string> verdict(const std::string& manifest, ByteView signature, ByteView key, ByteView forCore,
                                   std::uint32_t forUID, Date now) {
    try {
        DevelopmentGrant::verify(asBytes(manifest), signature, forCore, key, forUID, now);
        return std::nullopt;
    } catch (const MacError& e) {
        return e.traceCode();
    }
}

}  // namespace

TEST(DevelopmentGrant, AMadeGrantSignedAndCheckedHoldsForItsWeek) {
    const DevelopmentGrant grant(core, uid, issued);
    EXPECT_EQ(grant.issuedAt, 1'772'352'930);
    EXPECT_EQ(grant.expiresAt, grant.issuedAt + 604'800);
    EXPECT_EQ(grant.bytes, static_cast<std::int64_t>(core.size()));
    EXPECT_EQ(grant.sha256, GeoBundle::digest(core));
    const std::string manifest = json::encode(grant);
    EXPECT_EQ(manifest.rfind(R"({"schema":1,"ownerUID":501,)", 0), 0u);
    Signer signer;
    const Bytes signature = signer.sign(manifest);
    auto check = [&](Date now) { return verdict(manifest, signature, signer.publicKey, core, uid, now); };
    EXPECT_EQ(check(issued), std::nullopt);
    EXPECT_EQ(check(Date::fromUnixSeconds(static_cast<double>(grant.expiresAt))), std::nullopt);
    EXPECT_EQ(check(Date::fromUnixSeconds(static_cast<double>(grant.expiresAt) + 1)), "DEVELOPMENT_GRANT");
    // Up to five minutes of clock skew before the issue time.
    EXPECT_EQ(check(Date::fromUnixSeconds(static_cast<double>(grant.issuedAt) - 300)), std::nullopt);
    EXPECT_EQ(check(Date::fromUnixSeconds(static_cast<double>(grant.issuedAt) - 301)), "DEVELOPMENT_GRANT");
}

TEST(DevelopmentGrant, TheSignatureCoversTheBytesAsSent) {
    Signer signer;
    const DevelopmentGrant grant(core, uid, issued);
    const std::string manifest = json::encode(grant);
    const Bytes signature = signer.sign(manifest);
    // The same grant with its keys in another order.
    const std::string reordered = R"({"ownerUID":501,"schema":1,"bytes":)" + std::to_string(grant.bytes) +
                                  R"(,"sha256":")" + grant.sha256 + R"(","issuedAt":)" +
                                  std::to_string(grant.issuedAt) + R"(,"expiresAt":)" +
                                  std::to_string(grant.expiresAt) + "}";
    EXPECT_EQ(json::decode<DevelopmentGrant>(reordered), grant);
    EXPECT_EQ(verdict(reordered, signature, signer.publicKey, core, uid, issued), "DEVELOPMENT_SIGNATURE");

    Signer other;
    Bytes flipped = signature;
    flipped[10] ^= 1;
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
        {"another key", verdict(manifest, signature, other.publicKey, core, uid, issued)},
        {"a flipped bit", verdict(manifest, flipped, signer.publicKey, core, uid, issued)},
        {"a short signature", verdict(manifest, ByteView(signature).first(63), signer.publicKey, core, uid, issued)},
        {"a short key", verdict(manifest, signature, ByteView(signer.publicKey).first(31), core, uid, issued)},
        {"a key that is no point", verdict(manifest, signature, Bytes(32, 0xff), core, uid, issued)},
    };
    for (const auto& [what, code] : cases)
        EXPECT_EQ(code, "DEVELOPMENT_SIGNATURE") << what;
    // A manifest over 4,096 bytes, even with a valid signature.
    const std::string padded = manifest + std::string(DevelopmentGrant::manifestLimit, ' ');
    EXPECT_EQ(verdict(padded, signer.sign(padded), signer.publicKey, core, uid, issued), "DEVELOPMENT_SIGNATURE");
    // A signed manifest that is no grant is the decoder's error.
    EXPECT_THROW(DevelopmentGrant::verify(asBytes("[]"), signer.sign("[]"), core, signer.publicKey, uid, issued),
                 json::DecodeError);
}

TEST(DevelopmentGrant, EachBrokenRuleOfASignedGrantIsRefused) {
    Signer signer;
    struct Case {
        const char* what;
        std::function<void(DevelopmentGrant&)> change;
        std::uint32_t forUID = uid;
        Bytes forCore = core;
    };
    const std::vector<Case> cases{
        {"schema 2", [](DevelopmentGrant& g) { g.schema = 2; }},
        {"another user", [](DevelopmentGrant& g) { g.ownerUID = 502; }},
        {"user 0 on both sides", [](DevelopmentGrant& g) { g.ownerUID = 0; }, 0},
        {"another length", [](DevelopmentGrant& g) { g.bytes += 1; }},
        {"another digest", [](DevelopmentGrant& g) { g.sha256[0] = g.sha256[0] == 'a' ? 'b' : 'a'; }},
        {"an upper-case digest",
         [](DevelopmentGrant& g) {
             for (char& c : g.sha256)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
        {"an empty core", [](DevelopmentGrant& g) { g = DevelopmentGrant(Bytes{}, uid, issued); }, uid, Bytes{}},
        {"an empty window", [](DevelopmentGrant& g) { g.expiresAt = g.issuedAt; }},
        {"a window of a week and a second", [](DevelopmentGrant& g) { g.expiresAt = g.issuedAt + 604'801; }},
        {"expiry before issue", [](DevelopmentGrant& g) { g.expiresAt = g.issuedAt - 1; }},
        {"a window that wraps",
         [](DevelopmentGrant& g) {
             g.issuedAt = std::numeric_limits<std::int64_t>::min();
             g.expiresAt = std::numeric_limits<std::int64_t>::max();
         }},
    };
    for (const auto& c : cases) {
        DevelopmentGrant grant(core, uid, issued);
        c.change(grant);
        const std::string manifest = json::encode(grant);
        EXPECT_EQ(verdict(manifest, signer.sign(manifest), signer.publicKey, c.forCore, c.forUID, issued),
                  "DEVELOPMENT_GRANT")
            << c.what;
    }
    // A core over 32 MiB, with a grant that names it exactly.
    const Bytes large(DevelopmentGrant::coreLimit + 1, 0x90);
    const std::string manifest = json::encode(DevelopmentGrant(large, uid, issued));
    EXPECT_EQ(verdict(manifest, signer.sign(manifest), signer.publicKey, large, uid, issued), "DEVELOPMENT_GRANT");
}

TEST(DevelopmentGrant, TheGatesStatusNamesTheCoreExactly) {
    const std::string digest = GeoBundle::digest(core);
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string good = "LOCAL_DEVELOPMENT_GRANT_ACTIVE " + digest + "\n";
    EXPECT_TRUE(DevelopmentGrant::installedCoreMatches(asBytes(good), core));
    for (const std::string& status : {
             "LOCAL_DEVELOPMENT_GRANT_ACTIVE " + digest,        // no line feed
             "LOCAL_DEVELOPMENT_GRANT_ACTIVE " + upper + "\n",  // upper case
             "LOCAL_DEVELOPMENT_GRANT_ACTIVE  " + digest + "\n", good + "\n",
             std::string("LOCAL_DEVELOPMENT_GRANT_ACTIVE \xff") + digest.substr(1) + "\n",  // not UTF-8
             good + std::string(100, 'x'),                                                  // over 128 bytes
         }) {
        EXPECT_FALSE(DevelopmentGrant::installedCoreMatches(asBytes(status), core)) << status;
    }
    EXPECT_FALSE(DevelopmentGrant::installedCoreMatches(asBytes(good), Bytes{}));
}

TEST(DevelopmentGrant, TheBundlesLocalDevelopmentFolderOnlyWhenItExists) {
    fixtures::ScratchFolder folder("tv-bundle-");
    const std::filesystem::path coreFile = folder.path / "T.app/Contents/Helpers/TovekCore";
    EXPECT_EQ(DevelopmentGrant::bundleDirectory(coreFile), std::nullopt);
    const std::filesystem::path expected = folder.path / "T.app/Contents/Resources/LocalDevelopment";
    std::filesystem::create_directories(expected);
    EXPECT_EQ(DevelopmentGrant::bundleDirectory(coreFile), expected);
}
