// The credential vault on real files in a scratch folder: names, sizes, the record format, the file checks and
// modes, the key's life, the listing that one stray file must not block, and two processes taking turns.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "Platform/Crypto/Aead.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using testsupport::thrownCode;
namespace fs = std::filesystem;

namespace {

Bytes fileBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

void putFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class VaultTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory scratch{"tovek-vault"};
    fs::path folder = scratch.path() / "credentials-v1";
    AppCredentialVault vault{folder};

    std::string read(std::string_view name) {
        return thrownCode([&] {
            auto bytes = vault.read(name);
            if (!bytes) throw std::runtime_error("absent");
        });
    }
    std::string write(std::string_view name, const std::optional<Bytes>& bytes = toBytes("value")) {
        return thrownCode([&] { vault.write(bytes, name); });
    }
};

}  // namespace

TEST_F(VaultTest, RecordsRoundTripInTheirFormat) {
    EXPECT_EQ(vault.read("customer"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder / "key.bin"));  // a read never makes a key

    vault.write(toBytes("cookie-value"), "customer");
    EXPECT_EQ(vault.read("customer"), toBytes("cookie-value"));
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"customer.sealed", "key.bin", "vault.lock"}));
    EXPECT_EQ(modeOf(folder), 0700u);
    for (auto name : {"customer.sealed", "key.bin", "vault.lock"})
        EXPECT_EQ(modeOf(folder / name), 0600u) << name;
    EXPECT_EQ(fs::file_size(folder / "vault.lock"), 0u);

    // "TVCV1", nonce, ciphertext, tag; the name is the additional data after the format's label.
    auto sealed = fileBytes(folder / "customer.sealed");
    auto key = fileBytes(folder / "key.bin");
    ASSERT_EQ(sealed.size(), 12u + 33u);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(toString(ByteView(sealed).first(5)), "TVCV1");
    auto opened =
        crypto::aeadOpen(crypto::AeadAlgorithm::aes256Gcm, key, ByteView(sealed).subspan(5, 12),
                         asBytes("com.tovekvpn.native.credential-vault.v1/customer"), ByteView(sealed).subspan(17));
    EXPECT_EQ(opened, toBytes("cookie-value"));

    // A fresh nonce for every write; the key stays.
    vault.write(toBytes("cookie-value"), "customer");
    EXPECT_NE(fileBytes(folder / "customer.sealed"), sealed);
    EXPECT_EQ(fileBytes(folder / "key.bin"), key);

    // Empty bytes are a record of 33 bytes, not a deletion.
    vault.write(Bytes{}, "entrance-floors");
    EXPECT_EQ(fs::file_size(folder / "entrance-floors.sealed"), 33u);
    EXPECT_EQ(vault.read("entrance-floors"), Bytes{});

    // Deleting, also what is not there.
    vault.write(std::nullopt, "customer");
    vault.write(std::nullopt, "customer");
    EXPECT_EQ(vault.read("customer"), std::nullopt);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"entrance-floors.sealed", "key.bin", "vault.lock"}));
}

TEST_F(VaultTest, NamesAndSizesAreBounded) {
    for (const std::string& name :
         std::vector<std::string>{"Customer", "a.b", "a/b", "", std::string(65, 'a'), "a_b", "ä"}) {
        EXPECT_EQ(write(name), "vault:invalidName") << name;
        EXPECT_EQ(read(name), "vault:invalidName") << name;
        EXPECT_EQ(write(name, std::nullopt), "vault:invalidName") << name;
    }
    EXPECT_FALSE(fs::exists(folder));  // refused before any file was touched
    EXPECT_EQ(write(std::string(64, 'a')), "none");
    EXPECT_EQ(write("0-9-a-z"), "none");

    EXPECT_EQ(write("big", Bytes(8 * 1024 * 1024, 0x5a)), "none");
    EXPECT_EQ(vault.read("big")->size(), 8u * 1024 * 1024);
    EXPECT_EQ(write("big", Bytes(8 * 1024 * 1024 + 1, 0x5a)), "vault:capacity");
    EXPECT_EQ(vault.read("big")->size(), 8u * 1024 * 1024);  // the old record stays

    for (int i = 0; i < 29; ++i)
        ASSERT_EQ(write("r" + std::to_string(i)), "none");  // 32 with the three above
    EXPECT_EQ(write("r0", toBytes("again")), "none");       // 32 records: overwriting works
    EXPECT_EQ(write("one-more"), "vault:capacity");
    EXPECT_EQ(write("r0", std::nullopt), "none");
    EXPECT_EQ(write("one-more"), "none");
}

// Each row spoils the vault after "customer" was written and says what a read of it, and a delete of it, end in.
struct SpoilCase {
    const char* what;
    std::function<void(const fs::path& folder)> spoil;
    std::string read;
    std::string remove;
};

TEST_F(VaultTest, SpoiledFilesAreRefused) {
    const std::vector<SpoilCase> cases{
        {"record copied from another name",
         [](const fs::path& f) { fs::rename(f / "spare.sealed", f / "customer.sealed"); }, "vault:damaged", "none"},
        {"first byte changed",
         [](const fs::path& f) {
             auto b = fileBytes(f / "customer.sealed");
             b[0] ^= 1;
             putFile(f / "customer.sealed", b);
         },
         "vault:damaged", "none"},
        {"ciphertext changed",
         [](const fs::path& f) {
             auto b = fileBytes(f / "customer.sealed");
             b[20] ^= 1;
             putFile(f / "customer.sealed", b);
         },
         "vault:damaged", "none"},
        {"four bytes", [](const fs::path& f) { putFile(f / "customer.sealed", toBytes("TVCV")); }, "vault:damaged",
         "none"},
        {"magic and a short box",
         [](const fs::path& f) { putFile(f / "customer.sealed", toBytes("TVCV1" + std::string(27, 'x'))); },
         "vault:damaged", "none"},
        {"another key", [](const fs::path& f) { putFile(f / "key.bin", Bytes(32, 7)); }, "vault:damaged", "none"},
        {"key of 31 bytes", [](const fs::path& f) { putFile(f / "key.bin", Bytes(31, 7)); }, "vault:damaged", "none"},
        {"key of 33 bytes", [](const fs::path& f) { putFile(f / "key.bin", Bytes(33, 7)); }, "vault:unavailable",
         "none"},
        {"key deleted", [](const fs::path& f) { fs::remove(f / "key.bin"); }, "vault:damaged", "none"},
        {"key a symbolic link",
         [](const fs::path& f) {
             fs::rename(f / "key.bin", f / "key.real");
             fs::create_symlink("key.real", f / "key.bin");
         },
         "vault:unavailable", "none"},
        {"record a hard link", [](const fs::path& f) { fs::create_hard_link(f / "customer.sealed", f / "second"); },
         "vault:unavailable", "vault:unavailable"},
        {"record a symbolic link",
         [](const fs::path& f) {
             fs::rename(f / "customer.sealed", f / "real");
             fs::create_symlink("real", f / "customer.sealed");
         },
         "vault:unavailable", "vault:unavailable"},
        {"record of another owner",
         [](const fs::path& f) { ASSERT_EQ(::chown((f / "customer.sealed").c_str(), 4242, 4242), 0); },
         "vault:unavailable", "vault:unavailable"},
        {"record a folder",
         [](const fs::path& f) {
             fs::remove(f / "customer.sealed");
             fs::create_directory(f / "customer.sealed");
         },
         "vault:unavailable", "vault:unavailable"},
        {"lock file not empty", [](const fs::path& f) { putFile(f / "vault.lock", toBytes("x")); }, "vault:unavailable",
         "vault:unavailable"},
        {"lock file a symbolic link",
         [](const fs::path& f) {
             fs::remove(f / "vault.lock");
             putFile(f / "lock.real", {});
             fs::create_symlink("lock.real", f / "vault.lock");
         },
         "vault:unavailable", "vault:unavailable"},
        {"folder of another owner", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 4242, 4242), 0); },
         "vault:unavailable", "vault:unavailable"},
        {"folder a symbolic link",
         [](const fs::path& f) {
             fs::rename(f, f.string() + ".real");
             fs::create_directory_symlink(f.string() + ".real", f);
         },
         "vault:unavailable", "vault:unavailable"},
    };
    for (const auto& c : cases) {
        testsupport::TemporaryDirectory scratch("tovek-vault");
        auto folder = scratch.path() / "v";
        AppCredentialVault vault(folder);
        vault.write(toBytes("spare"), "spare");
        vault.write(toBytes("secret"), "customer");
        c.spoil(folder);
        auto readCode = thrownCode([&] { vault.read("customer"); });
        EXPECT_EQ(readCode, c.read) << c.what;
        EXPECT_EQ(thrownCode([&] { vault.write(std::nullopt, "customer"); }), c.remove) << c.what;
    }
}

TEST_F(VaultTest, AKeyLostWithRecordsNeedsAReset) {
    vault.write(toBytes("a"), "customer");
    vault.write(toBytes("b"), "account-snapshot");
    fs::remove(folder / "key.bin");
    EXPECT_EQ(read("customer"), "vault:damaged");
    EXPECT_EQ(write("customer"), "vault:damaged");
    EXPECT_EQ(write("new-one"), "vault:damaged");
    EXPECT_EQ(read("never-written"), "other: absent");   // absent stays absent
    EXPECT_EQ(write("customer", std::nullopt), "none");  // single deletions still work
    EXPECT_FALSE(fs::exists(folder / "key.bin"));        // and make no key

    vault.reset();
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"vault.lock"}));
    EXPECT_EQ(write("customer"), "none");
    EXPECT_EQ(vault.read("customer"), toBytes("value"));
}

// One file in the way must not block the vault for good: names that are not records are skipped by the listing and
// never count, a count above 32 found on disk stops only new records, and a reset clears all of it.
TEST_F(VaultTest, StrayFilesNeverBlockWritesOrReset) {
    vault.write(toBytes("a"), "customer");
    putFile(folder / "Customer.sealed", toBytes("stray"));
    putFile(folder / "a.b.sealed", toBytes("stray"));
    putFile(folder / ".tmp-leftover", toBytes("stray"));
    fs::create_directory(folder / "Folder.sealed");
    EXPECT_EQ(write("customer", toBytes("b")), "none");
    EXPECT_EQ(write("account-snapshot"), "none");
    EXPECT_EQ(vault.read("customer"), toBytes("b"));

    // 33 record files put there by hand: the listing does not fail, an overwrite works, a new name does not.
    for (int i = 0; i < 31; ++i)
        fs::copy_file(folder / "customer.sealed", folder / ("copy-" + std::to_string(i) + ".sealed"));
    EXPECT_EQ(write("customer", toBytes("c")), "none");
    EXPECT_EQ(write("brand-new"), "vault:capacity");

    EXPECT_EQ(thrownCode([&] { vault.reset(); }), "none");
    // Records, the stray regular "*.sealed" files and the key are gone; the lock, the folder of that name and the
    // other file stay.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{".tmp-leftover", "Folder.sealed", "vault.lock"}));
    EXPECT_EQ(write("customer"), "none");
}

TEST_F(VaultTest, ModesAreSetAgainAndNoTemporaryFileOutlivesAWrite) {
    vault.write(toBytes("a"), "customer");
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "vault.lock").c_str(), 0644);
    ::chmod((folder / "key.bin").c_str(), 0644);
    ::chmod((folder / "customer.sealed").c_str(), 0666);
    EXPECT_EQ(vault.read("customer"), toBytes("a"));
    EXPECT_EQ(modeOf(folder), 0700u);
    for (auto name : {"customer.sealed", "key.bin", "vault.lock"})
        EXPECT_EQ(modeOf(folder / name), 0600u) << name;

    // A rename that fails (a folder holds the record's name) leaves no temporary file behind.
    fs::create_directory(folder / "blocked.sealed");
    fs::create_directory(folder / "blocked.sealed" / "inside");
    EXPECT_EQ(write("blocked"), "vault:unavailable");
    EXPECT_EQ(entries(folder),
              (std::vector<std::string>{"blocked.sealed", "customer.sealed", "key.bin", "vault.lock"}));

    // Not an absolute path: nothing is touched.
    EXPECT_EQ(thrownCode([] { AppCredentialVault(fs::path("relative/folder")).read("customer"); }),
              "vault:unavailable");
    // A plain file where the folder should be: the file system's error, unchanged.
    putFile(scratch.path() / "plain", {});
    EXPECT_EQ(thrownCode([&] { AppCredentialVault(scratch.path() / "plain").read("customer"); }),
              "other: create folder " + (scratch.path() / "plain").string() + ": Not a directory");
}

// Another process holding the lock file makes an operation wait until it lets go; two processes writing at once
// never see each other's half-written state.
TEST_F(VaultTest, ProcessesTakeTurnsOnTheLockFile) {
    vault.write(toBytes("0"), "customer");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open((folder / "vault.lock").c_str(), O_RDWR);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLKW, &whole) != 0) ::_exit(1);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        vault.write(toBytes("1"), "customer");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());  // still waiting on the other process's lock
    ASSERT_EQ(::write(release[1], &c, 1), 1);
    writer.join();
    EXPECT_TRUE(done.load());
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);

    // Two writers, each its own process, over the same records.
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) {
            AppCredentialVault mine(folder);
            try {
                for (int i = 0; i < 100; ++i) {
                    mine.write(toBytes(std::string(1000 + i, static_cast<char>('a' + w))), "customer");
                    auto back = mine.read("customer");
                    if (!back || back->size() < 1000) ::_exit(2);
                }
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(vault.read("customer")->size(), 1099u);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"customer.sealed", "key.bin", "vault.lock"}));
}
