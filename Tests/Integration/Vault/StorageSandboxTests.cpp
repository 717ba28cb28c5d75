// The storage folder, the application's vault and the settings store in a test user's own home inside the mount
// sandbox (never the home of whoever runs the tests): where they are, the modes they are made with, and what an
// account without a home gets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "Harness/GTest.hpp"
#include "Harness/Sandbox.hpp"

using namespace tovek::netns;

namespace {

class StorageSandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_SANDBOX();
        sandbox_ = std::make_unique<Sandbox>();
    }

    const TestUser& user() const { return sandbox_->users()[0]; }

    // Runs the probe as the test user with a HOME that is not the user's, which must not matter.
    std::string probe(const std::vector<std::string>& args, std::vector<std::string> environment = {}) {
        std::vector<std::string> argv{TOVEK_STORAGE_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        environment.push_back("HOME=/tmp/elsewhere");
        auto result = sandbox_->run(argv, {.credentials = user().credentials(), .environment = environment});
        EXPECT_TRUE(result.ok()) << result.describe();
        return result.out.empty() ? "" : result.out.substr(0, result.out.size() - 1);
    }

    struct stat status(const std::string& path) const {
        struct stat info {};
        EXPECT_EQ(::lstat(sandbox_->hostPath(path).c_str(), &info), 0) << path;
        return info;
    }
    mode_t mode(const std::string& path) const { return status(path).st_mode & 07777; }

    std::unique_ptr<Sandbox> sandbox_;
};

}  // namespace

TEST_F(StorageSandboxTest, TheFolderIsMadeInTheUsersDataFolder) {
    const std::string folder = user().home + "/.local/share/TovekNativeMac";
    EXPECT_EQ(probe({"storage"}), folder);
    for (const auto& path : {user().home + "/.local", user().home + "/.local/share", folder}) {
        EXPECT_EQ(mode(path), 0700u) << path;
        EXPECT_EQ(status(path).st_uid, user().uid) << path;
    }
    EXPECT_EQ(probe({"storage"}), folder);

    // An existing folder is taken as it is.
    ASSERT_EQ(::chmod(sandbox_->hostPath(folder).c_str(), 0755), 0);
    EXPECT_EQ(probe({"storage"}), folder);
    EXPECT_EQ(mode(folder), 0755u);

    // A plain file in the way: no folder, and the vault is unavailable.
    sandbox_->run({"sh", "-c", "rmdir '" + folder + "' && : > '" + folder + "'"},
                  {.credentials = user().credentials()});
    EXPECT_EQ(probe({"storage"}), "none");
    EXPECT_EQ(probe({"read", "customer"}), "error vault:unavailable");
    // The rule download has nowhere to put a bundle: "LOCAL_STORAGE", before any network access.
    EXPECT_EQ(probe({"geo", "/tmp/scratch-vault"}), "error LOCAL_STORAGE");
}

TEST_F(StorageSandboxTest, TheApplicationVaultLivesInTheStorageFolder) {
    const std::string vault = user().home + "/.local/share/TovekNativeMac/credentials-v1";
    EXPECT_EQ(probe({"read", "customer"}), "absent");
    EXPECT_EQ(probe({"write", "customer", "cookie"}), "ok");
    EXPECT_EQ(probe({"write", "account-snapshot", "{}"}), "ok");
    EXPECT_EQ(probe({"read", "customer"}), "cookie");
    EXPECT_EQ(mode(vault), 0700u);
    for (const auto* name : {"/customer.sealed", "/key.bin", "/vault.lock"}) {
        EXPECT_EQ(mode(vault + name), 0600u) << name;
        EXPECT_EQ(status(vault + name).st_uid, user().uid) << name;
    }
    EXPECT_EQ(probe({"delete", "customer"}), "ok");
    EXPECT_EQ(probe({"read", "customer"}), "absent");
    EXPECT_EQ(probe({"reset"}), "ok");
    EXPECT_EQ(sandbox_->run({"ls", "-A", vault}).out, "vault.lock\n");
    EXPECT_EQ(probe({"read", "account-snapshot"}), "absent");

    // The other test user cannot use this user's vault, even when pointed at it.
    auto other = sandbox_->run({"ls", vault}, {.credentials = sandbox_->users()[1].credentials()});
    EXPECT_FALSE(other.ok());
}

// The application's ControlAPI starts from the vault: a "customer" of UTF-8 text is the session, other bytes are
// none, and a vault that cannot be read means no client at all.
TEST_F(StorageSandboxTest, TheApplicationsClientStartsFromTheVault) {
    const std::string vault = user().home + "/.local/share/TovekNativeMac/credentials-v1";
    EXPECT_EQ(probe({"client"}), "none");
    EXPECT_EQ(probe({"write", "customer", "session-1"}), "ok");
    EXPECT_EQ(probe({"write", "entrance-floors", "not json"}), "ok");
    EXPECT_EQ(probe({"client"}), "session");
    EXPECT_EQ(probe({"write", "customer", std::string("\xff\xfe", 2)}), "ok");
    EXPECT_EQ(probe({"client"}), "none");
    sandbox_->run({"ln", vault + "/customer.sealed", vault + "/second-link"}, {.credentials = user().credentials()});
    EXPECT_EQ(probe({"client"}), "error vault:unavailable");
}

TEST_F(StorageSandboxTest, SettingsGoToTheConfigFolder) {
    const std::string file = user().home + "/.config/TovekNativeMac/defaults.json";
    EXPECT_EQ(probe({"defaults", "guard-geo", "receipt"}), file);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(user().home + "/.config/TovekNativeMac"), 0700u);
    EXPECT_EQ(sandbox_->run({"cat", file}).out, R"({"guard-geo":{"string":"receipt"}})");

    EXPECT_EQ(probe({"defaults", "guard-geo", "x"}, {"XDG_CONFIG_HOME=" + user().home + "/xdg"}),
              user().home + "/xdg/TovekNativeMac/defaults.json");
}

TEST_F(StorageSandboxTest, AnAccountWithoutAHomeHasNoStorage) {
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{TOVEK_STORAGE_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return sandbox_->run(argv, {.credentials = Credentials{4343, 4343}, .environment = {{"HOME=/tmp"}}}).out;
    };
    EXPECT_EQ(run({"storage"}), "none\n");
    EXPECT_EQ(run({"write", "customer", "x"}), "error vault:unavailable\n");
    EXPECT_EQ(run({"defaults", "guard-geo", "x"}), "memory\n");
}
