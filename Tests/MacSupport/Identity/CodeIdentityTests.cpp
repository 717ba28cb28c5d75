// The code identity over real executables signed by the signing program: tampering, truncation, appended bytes, a
// wrong key, the requirement compiler's table, running processes read through /proc, the running program itself, and
// bundles.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CNative/CoreSocket.h"
#include "CodeSigning.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Crypto/Ed25519.hpp"

using namespace tovek;
using namespace tovek::fixtures;
namespace fs = std::filesystem;

namespace {

struct Signed : ::testing::Test {
    ScratchFolder folder{"tv-ident-"};
    fs::path file = folder.path / "sleep";
    void SetUp() override { ASSERT_EQ(sign("/bin/sleep", file), 0); }
};

codeid::CDHash cdhashOf(ByteView bytes) {
    const Bytes digest = crypto::sha256(bytes);
    codeid::CDHash cdhash{};
    std::copy_n(digest.begin(), cdhash.size(), cdhash.begin());
    return cdhash;
}

}  // namespace

TEST_F(Signed, ASignedCopyNamesItsTeamIdentifierAndCDHash) {
    const Bytes original = readBytes("/bin/sleep");
    const Bytes bytes = readBytes(file);
    // The image is unchanged; the trailer follows it.
    ASSERT_EQ(bytes.size(), original.size() + 14 + 10 + 23 + 64);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), bytes.begin()));
    EXPECT_EQ(toString(ByteView(bytes).subspan(original.size(), 8)), "TVKSIG01");

    const auto check = codeid::checkFile(file);
    ASSERT_EQ(check.status, codeid::Status::valid);
    EXPECT_EQ(check.signature.team, testTeam);
    EXPECT_EQ(check.signature.identifier, appIdentifier);
    EXPECT_EQ(check.signature.cdhash, cdhashOf(bytes));
    // The signed copy keeps its mode and still runs.
    EXPECT_EQ(fs::status(file).permissions(), fs::status("/bin/sleep").permissions());
    EXPECT_EQ(runToEnd({.executable = file.string(), .arguments = {"0"}}), 0);
    // The unsigned original, and a second signing of a signed file.
    EXPECT_EQ(codeid::checkFile("/bin/sleep").status, codeid::Status::notSigned);
    EXPECT_NE(sign(file, folder.path / "twice"), 0);
    EXPECT_FALSE(fs::exists(folder.path / "twice"));
}

TEST_F(Signed, AnyChangeOfTheFileBreaksItsIdentity) {
    const Bytes bytes = readBytes(file);
    const std::size_t trailer = bytes.size() - (14 + 10 + 23 + 64);
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> change;
        codeid::Status status;
    };
    auto flip = [](std::size_t at) {
        return [at](Bytes b) {
            b[at] ^= 0x01;
            return b;
        };
    };
    const std::vector<Case> cases = {
        {"image byte", flip(1000), codeid::Status::signatureFailed},
        {"ELF magic", flip(0), codeid::Status::notSigned},
        {"team byte", flip(trailer + 9), codeid::Status::signatureFailed},
        {"identifier byte", flip(trailer + 21), codeid::Status::signatureFailed},
        {"signature byte", flip(bytes.size() - 1), codeid::Status::signatureFailed},
        {"trailer length", flip(bytes.size() - 65), codeid::Status::notSigned},
        {"magic", flip(trailer), codeid::Status::notSigned},
        {"truncated by one byte",
         [](Bytes b) {
             b.pop_back();
             return b;
         },
         codeid::Status::notSigned},
        {"one byte appended",
         [](Bytes b) {
             b.push_back(0);
             return b;
         },
         codeid::Status::notSigned},
        {"its own trailer appended again",
         [trailer](Bytes b) {
             Bytes again(b.begin() + static_cast<std::ptrdiff_t>(trailer), b.end());
             b.insert(b.end(), again.begin(), again.end());
             return b;
         },
         codeid::Status::signatureFailed},
        {"empty", [](Bytes) { return Bytes{}; }, codeid::Status::notSigned},
    };
    for (const auto& c : cases) {
        const fs::path changed = folder.path / "changed";
        writeBytes(changed, c.change(bytes));
        EXPECT_EQ(codeid::checkFile(changed).status, c.status) << c.name;
    }
}

TEST_F(Signed, OnlyTrustedKeysSign) {
    // The same file under a key the build does not trust, and under a list that holds that key.
    const Bytes image = readBytes("/bin/sleep");
    const Bytes otherKey = crypto::ed25519::generatePrivateKey();
    Bytes other = image;
    const Bytes trailer = codeid::signingTrailer(image, testTeam, appIdentifier, otherKey);
    other.insert(other.end(), trailer.begin(), trailer.end());
    writeBytes(folder.path / "other", other);
    EXPECT_EQ(codeid::checkFile(folder.path / "other").status, codeid::Status::signatureFailed);
    const codeid::TrustedKeys mine{crypto::ed25519::publicKey(otherKey)};
    EXPECT_TRUE(codeid::checkFile(folder.path / "other", mine).valid());
    EXPECT_EQ(codeid::checkFile(file, mine).status, codeid::Status::signatureFailed);
    EXPECT_EQ(codeid::checkFile(file, {}).status, codeid::Status::signatureFailed);
    // The signing program with a key file that holds no Ed25519 key.
    writeBytes(folder.path / "bad.pem", asBytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    EXPECT_NE(sign("/bin/sleep", folder.path / "x", testTeam, appIdentifier, (folder.path / "bad.pem").string()), 0);
    // A symbolic link to a signed file is not followed.
    fs::create_symlink(file, folder.path / "link");
    EXPECT_EQ(codeid::checkFile(folder.path / "link").status, codeid::Status::unreadable);
}

TEST_F(Signed, SigningRefusesNamesARequirementCannotSpell) {
    const Bytes image = readBytes("/bin/sleep");
    const Bytes key = crypto::ed25519::generatePrivateKey();
    for (const std::string& name : {std::string(), std::string(256, 'A'), std::string("A\"B"), std::string("A B"),
                                    std::string("A\\B"), std::string("A\nB")}) {
        EXPECT_THROW(codeid::signingTrailer(image, name, appIdentifier, key), std::invalid_argument) << name;
        EXPECT_THROW(codeid::signingTrailer(image, testTeam, name, key), std::invalid_argument) << name;
    }
    EXPECT_NO_THROW(codeid::signingTrailer(image, std::string(255, 'A'), std::string(255, 'b'), key));
    EXPECT_THROW(codeid::signingTrailer(asBytes("#!/bin/sh\n"), testTeam, appIdentifier, key), std::invalid_argument);
    EXPECT_NE(sign("/etc/passwd", folder.path / "x"), 0);
}

TEST(CodeRequirement, CompilesExactlyTheClausesInUse) {
    const codeid::Signature signature{testTeam, appIdentifier, cdhashOf(asBytes("x"))};
    const std::string hex = hexString(signature.cdhash);
    std::string upper = hex;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        std::optional<bool> satisfied;  // absent: does not compile
    };
    const std::vector<Case> cases = {
        {"anchor apple generic", true},
        {"identifier \"com.tovekvpn.native.mac\"", true},
        {"identifier \"com.tovekvpn.native.core\"", false},
        {"certificate leaf[subject.OU] = \"ABCDE12345\"", true},
        {"certificate leaf[subject.OU] = \"ABCDE12346\"", false},
        {"cdhash H\"" + hex + "\"", true},
        {"cdhash H\"" + upper + "\"", true},
        {"cdhash H\"" + std::string(40, '0') + "\"", false},
        {"anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" "
         "and identifier "
         "\"com.tovekvpn.native.mac\"",
         true},
        {"anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" "
         "and identifier \"other\"",
         false},
        {codeid::designatedRequirement(signature), true},
        {codeid::cdhashRequirement(signature.cdhash), true},
        // Anything else does not compile.
        {"", std::nullopt},
        {"anchor apple", std::nullopt},
        {"anchor apple generic ", std::nullopt},
        {" anchor apple generic", std::nullopt},
        {"anchor apple generic and", std::nullopt},
        {"anchor apple generic and ", std::nullopt},
        {"anchor apple generic or identifier \"x\"", std::nullopt},
        {"anchor apple generic  and identifier \"x\"", std::nullopt},
        {"(anchor apple generic)", std::nullopt},
        {"!anchor apple generic", std::nullopt},
        {"anchor apple", std::nullopt},
        {"anchor trusted", std::nullopt},
        {"identifier com.tovekvpn.native.mac", std::nullopt},
        {"identifier \"com.tovekvpn.native.mac", std::nullopt},
        {"identifier \"\"", std::nullopt},
        {"identifier \"a\\\"b\"", std::nullopt},
        {"identifier=\"x\"", std::nullopt},
        {"certificate leaf[subject.CN] = \"ABCDE12345\"", std::nullopt},
        {"certificate leaf[subject.OU]=\"ABCDE12345\"", std::nullopt},
        {"certificate root[subject.OU] = \"ABCDE12345\"", std::nullopt},
        {"cdhash H\"" + hex.substr(2) + "\"", std::nullopt},
        {"cdhash H\"" + hex + "00\"", std::nullopt},
        {"cdhash H\"" + std::string(39, '0') + "g\"", std::nullopt},
        {"cdhash \"" + hex + "\"", std::nullopt},
        {"cdhash H'" + hex + "'", std::nullopt},
        {"identifier \"x\" and identifier \"x\" extra", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto compiled = codeid::Requirement::compile(c.text);
        ASSERT_EQ(compiled.has_value(), c.satisfied.has_value()) << c.text;
        if (compiled) {
            EXPECT_EQ(compiled->satisfiedBy(signature), *c.satisfied) << c.text;
        }
    }
}

TEST_F(Signed, APeerProcessIsReadThroughProcWithItsStartTimeHeld) {
    platform::ChildProcess child({.executable = file.string(), .arguments = {"30"}});
    child.start();
    // The file we started, not whatever is at the path now: the path is replaced after the start.
    const Bytes bytes = readBytes(file);
    fs::copy_file("/bin/sleep", folder.path / "unsigned");
    fs::rename(folder.path / "unsigned", file);

    const std::uint64_t start = tv_process_start(child.pid());
    ASSERT_NE(start, 0u);
    const auto check = codeid::checkProcess(child.pid());
    ASSERT_EQ(check.status, codeid::Status::valid);
    EXPECT_EQ(check.signature.cdhash, cdhashOf(bytes));
    EXPECT_TRUE(codeid::checkProcess(child.pid(), start).valid());
    EXPECT_EQ(codeid::checkProcess(child.pid(), start + 1).status, codeid::Status::unreadable);
    EXPECT_EQ(codeid::checkProcess(::getpid()).status,
              codeid::Status::notSigned);  // this test program

    child.terminate();
    pollfd ready{child.pidfd(), POLLIN, 0};
    ::poll(&ready, 1, 10'000);
    child.reap();
    EXPECT_EQ(codeid::checkProcess(child.pid(), start).status, codeid::Status::unreadable);
}

TEST_F(Signed, TheRunningProgramChecksItself) {
    const fs::path probe = folder.path / "probe";
    ASSERT_EQ(sign(TOVEK_IDENTITY_PROBE, probe), 0);
    const auto check = codeid::checkFile(probe);
    ASSERT_TRUE(check.valid());
    const std::string own = codeid::cdhashRequirement(check.signature.cdhash);

    // Runs the probe with a requirement and gives its three lines; between the second and third the path of the probe
    // is replaced by `replacement` (renamed over it, when given).
    auto run = [&](const fs::path& program, const std::string& requirement, const fs::path& replacement = {}) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        platform::ChildProcess child({.executable = program.string(),
                                      .arguments = {requirement},
                                      .standardInput = in[0],
                                      .standardOutput = out[1]});
        child.start();
        ::close(in[0]);
        ::close(out[1]);
        std::string text;
        auto readLines = [&](std::size_t count) {
            char c;
            while (std::count(text.begin(), text.end(), '\n') < static_cast<std::ptrdiff_t>(count) &&
                   ::read(out[0], &c, 1) == 1) {
                text.push_back(c);
            }
        };
        readLines(2);
        if (!replacement.empty()) fs::rename(replacement, program);
        EXPECT_EQ(::write(in[1], "\n", 1), 1);
        readLines(3);
        ::close(in[1]);
        ::close(out[0]);
        pollfd ready{child.pidfd(), POLLIN, 0};
        ::poll(&ready, 1, 10'000);
        child.reap();
        return text;
    };
    EXPECT_EQ(run(probe, own), own + "\nsatisfied\n" + own + "\n");
    EXPECT_EQ(run(probe,
                  "anchor apple generic and certificate leaf[subject.OU] "
                  "= \"ABCDE12345\" and identifier "
                  "\"com.tovekvpn.native.mac\""),
              own + "\nsatisfied\n" + own + "\n");
    EXPECT_EQ(run(probe, "identifier \"com.tovekvpn.native.core\""), own + "\nHELPER_RUNNING_SIGNATURE\n" + own + "\n");
    EXPECT_EQ(run(probe, "cdhash H\"" + std::string(40, '0') + "\""),
              own + "\nHELPER_RUNNING_SIGNATURE\n" + own + "\n");
    EXPECT_EQ(run(probe, "anchor apple generic or identifier \"x\""),
              own + "\nHELPER_RUNNING_SIGNATURE\n" + own + "\n");

    // A copy renamed over the running program's path changes nothing: the program was opened once.
    const fs::path moved = folder.path / "moved";
    ASSERT_EQ(sign(TOVEK_IDENTITY_PROBE, moved, testTeam, "com.tovekvpn.native.core"), 0);
    const fs::path second = folder.path / "second";
    fs::copy_file(probe, second);
    EXPECT_EQ(run(second, own, moved), own + "\nsatisfied\n" + own + "\n");

    // The unsigned probe has no requirement and satisfies none.
    const std::string unsignedText = "HELPER_RUNNING_VALIDITY_-67062";
    EXPECT_EQ(run(TOVEK_IDENTITY_PROBE, "anchor apple generic"),
              unsignedText + "\nHELPER_RUNNING_SIGNATURE\n" + unsignedText + "\n");
}

TEST_F(Signed, TeamsOfFilesAndBundles) {
    EXPECT_EQ(PrivilegedService::trustedTeam(file), std::optional<std::string>(testTeam));
    EXPECT_EQ(PrivilegedService::trustedTeam("/bin/sleep"), std::nullopt);
    EXPECT_EQ(PrivilegedService::trustedTeam(folder.path / "missing"), std::nullopt);
    for (const char* team : {"ABCDE1234", "abcde12345", "ABCDE123456", "ABCDE-1234"}) {
        const fs::path other = folder.path / team;
        ASSERT_EQ(sign("/bin/sleep", other, team), 0);
        EXPECT_TRUE(codeid::checkFile(other).valid()) << team;
        EXPECT_EQ(PrivilegedService::trustedTeam(other), std::nullopt) << team;
    }
    EXPECT_EQ(PrivilegedService::requirement(file),
              "identifier \"com.tovekvpn.native.mac\" and anchor apple generic "
              "and certificate leaf[subject.OU] = "
              "\"ABCDE12345\"");
    try {
        PrivilegedService::requirement("/bin/sleep");
        ADD_FAILURE();
    } catch (const MacError& error) {
        EXPECT_EQ(error, MacError::system("HELPER_SIGNATURE"));
    }
}

TEST_F(Signed, ABundleIsItsMainExecutableAndTheDeepCheckCoversEveryExecutable) {
    const fs::path bundle = folder.path / "托维.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Helpers");
    const fs::path app = bundle / "Contents/MacOS/TovekMac";
    const fs::path core = bundle / "Contents/Helpers/TovekCore";
    ASSERT_EQ(sign("/bin/sleep", app), 0);
    ASSERT_EQ(sign("/bin/true", core, testTeam, "com.tovekvpn.native.core"), 0);

    const auto check = codeid::checkBundle(bundle);
    ASSERT_TRUE(check.valid());
    EXPECT_EQ(check.signature, codeid::checkFile(app).signature);
    EXPECT_EQ(PrivilegedService::trustedTeam(bundle), std::optional<std::string>(testTeam));
    EXPECT_EQ(PrivilegedService::requirement(bundle), PrivilegedService::requirement(app));
    EXPECT_TRUE(codeid::deepCheck(bundle));
    EXPECT_TRUE(PrivilegedService::persistentApprovalAvailable(core));

    // The core of another team: no persistent approval; the deep check still passes (each is validly signed).
    ASSERT_EQ(sign("/bin/true", folder.path / "other-core", "ZZZZZ99999", "com.tovekvpn.native.core"), 0);
    fs::copy_file(folder.path / "other-core", core, fs::copy_options::overwrite_existing);
    EXPECT_FALSE(PrivilegedService::persistentApprovalAvailable(core));
    EXPECT_TRUE(codeid::deepCheck(bundle));
    // Not three levels below a ".app" folder.
    EXPECT_FALSE(PrivilegedService::persistentApprovalAvailable(file));

    // Each entry that is not a validly signed regular file fails the deep check.
    struct Case {
        const char* name;
        std::function<void()> make, undo;
    };
    const std::vector<Case> cases = {
        {"unsigned helper", [&] { fs::copy_file("/bin/true", bundle / "Contents/Helpers/extra"); },
         [&] { fs::remove(bundle / "Contents/Helpers/extra"); }},
        {"link in MacOS", [&] { fs::create_symlink(file, bundle / "Contents/MacOS/link"); },
         [&] { fs::remove(bundle / "Contents/MacOS/link"); }},
        {"folder in Helpers", [&] { fs::create_directory(bundle / "Contents/Helpers/sub"); },
         [&] { fs::remove(bundle / "Contents/Helpers/sub"); }},
        {"tampered main executable",
         [&] {
             Bytes b = readBytes(app);
             b[2000] ^= 1;
             writeBytes(bundle / "Contents/MacOS/TovekMac.bak", readBytes(app));
             writeBytes(app, b);
         },
         [&] { fs::rename(bundle / "Contents/MacOS/TovekMac.bak", app); }},
        {"no main executable", [&] { fs::rename(app, folder.path / "app"); },
         [&] { fs::rename(folder.path / "app", app); }},
    };
    for (const auto& c : cases) {
        c.make();
        EXPECT_FALSE(codeid::deepCheck(bundle)) << c.name;
        c.undo();
        EXPECT_TRUE(codeid::deepCheck(bundle)) << c.name;
    }
    // Helpers may be absent.
    fs::remove_all(bundle / "Contents/Helpers");
    EXPECT_TRUE(codeid::deepCheck(bundle));
}
