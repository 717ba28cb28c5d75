// The private copy of the core over real files in /var/tmp: a signed copy of a real executable that runs, the source's
// shape and size bounds, requirements it does not satisfy, and that nothing stays behind.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "CodeSigning.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"
#include "MacSupport/Launch/PrivilegedExecutableSnapshot.hpp"
#include "MacSupportTestSupport.hpp"

using namespace tovek;
using namespace tovek::fixtures;
namespace fs = std::filesystem;

namespace {

// The private folders in /var/tmp now.
std::set<fs::path> privateFolders() {
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator("/var/tmp")) {
        if (entry.path().filename().string().starts_with("tv-core-launch-")) found.insert(entry.path());
    }
    return found;
}

// The MacError a snapshot ends in ("none" when it is made), checking that it leaves no folder behind.
std::string failure(const fs::path& source, const std::string& requirement) {
    const auto before = privateFolders();
    std::string code = "none";
    try {
        PrivilegedExecutableSnapshot snapshot(source, requirement);
    } catch (const MacError& error) {
        code = error.traceCode();
    }
    EXPECT_EQ(privateFolders(), before) << source;
    return code;
}

struct Snapshot : ::testing::Test {
    ScratchFolder folder{"tv-snap-"};
    fs::path core = folder.path / "TovekCore";
    std::string requirement;
    void SetUp() override {
        ASSERT_EQ(sign("/bin/sleep", core, testTeam, "com.tovekvpn.native.core"), 0);
        requirement = codeid::cdhashRequirement(codeid::checkFile(core).signature.cdhash);
    }
};

}  // namespace

TEST_F(Snapshot, CopiesTheSignedExecutableIntoAPrivateFolder) {
    fs::path directory;
    {
        PrivilegedExecutableSnapshot snapshot(core, requirement);
        directory = snapshot.directory();
        EXPECT_EQ(directory.parent_path(), "/var/tmp");
        EXPECT_TRUE(directory.filename().string().starts_with("tv-core-launch-"));
        EXPECT_EQ(directory.filename().string().size(), std::string("tv-core-launch-XXXXXX").size());
        EXPECT_EQ(snapshot.executable(), directory / "TovekCore");
        struct stat folder {
        }, copy{};
        ASSERT_EQ(::lstat(directory.c_str(), &folder), 0);
        ASSERT_EQ(::lstat(snapshot.executable().c_str(), &copy), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_EQ(copy.st_mode & 07777, 0700u);
        EXPECT_TRUE(S_ISREG(copy.st_mode));
        EXPECT_EQ(copy.st_uid, ::geteuid());
        EXPECT_EQ(readBytes(snapshot.executable()), readBytes(core));
        EXPECT_EQ(runToEnd({.executable = snapshot.executable().string(), .arguments = {"0"}}), 0);

        // The copy stays as it was when the source changes afterwards.
        fs::remove(core);
        EXPECT_TRUE(codeid::checkFile(snapshot.executable()).valid());

        // Another snapshot at the same time has its own folder.
        ASSERT_EQ(sign("/bin/sleep", core, testTeam, "com.tovekvpn.native.core"), 0);
        PrivilegedExecutableSnapshot second(core, "anchor apple generic and identifier \"com.tovekvpn.native.core\"");
        EXPECT_NE(second.directory(), directory);
    }
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(Snapshot, RefusesSourcesItCannotTrust) {
    fs::create_symlink(core, folder.path / "link");
    EXPECT_EQ(failure(folder.path / "link", requirement), "HELPER_SOURCE");
    EXPECT_EQ(failure(folder.path / "missing", requirement), "HELPER_SOURCE");
    EXPECT_EQ(failure(folder.path, requirement), "HELPER_SIZE");  // a folder
    writeBytes(folder.path / "empty", {});
    EXPECT_EQ(failure(folder.path / "empty", requirement), "HELPER_SIZE");

    // Signatures: another build's hash, another identifier, a requirement that does not compile, unsigned.
    EXPECT_EQ(failure(core, "cdhash H\"" + std::string(40, 'a') + "\""), "HELPER_SIGNATURE");
    EXPECT_EQ(failure(core, "identifier \"com.tovekvpn.native.mac\""), "HELPER_SIGNATURE");
    EXPECT_EQ(failure(core, "anchor apple generic or identifier \"x\""), "HELPER_SIGNATURE");
    EXPECT_EQ(failure(core, ""), "HELPER_SIGNATURE");
    EXPECT_EQ(failure("/bin/sleep", "anchor apple generic"), "HELPER_SIGNATURE");
    Bytes tampered = readBytes(core);
    tampered[4000] ^= 1;
    writeBytes(folder.path / "tampered", tampered);
    EXPECT_EQ(failure(folder.path / "tampered", "anchor apple generic"), "HELPER_SIGNATURE");
}

TEST_F(Snapshot, TheSizeLimitIsThirtyTwoMebibytes) {
    // An image padded so that the signed file is exactly the limit, and one byte longer.
    const std::size_t trailer = 14 + 10 + 24 + 64;
    for (const std::int64_t size :
         {PrivilegedExecutableSnapshot::sizeLimit, PrivilegedExecutableSnapshot::sizeLimit + 1}) {
        Bytes image(static_cast<std::size_t>(size) - trailer, 0);
        std::copy_n(
            "\x7f"
            "ELF",
            4, image.begin());
        writeBytes(folder.path / "image", image);
        ASSERT_EQ(sign(folder.path / "image", folder.path / "big", testTeam, "com.tovekvpn.native.core"), 0);
        ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(folder.path / "big")), size);
        EXPECT_EQ(failure(folder.path / "big", "anchor apple generic"),
                  size == PrivilegedExecutableSnapshot::sizeLimit ? "none" : "HELPER_SIZE");
    }
}
