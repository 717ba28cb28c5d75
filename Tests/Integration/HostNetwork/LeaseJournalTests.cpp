// The lease journal as root, in a scratch root directory: the stored files and their checks, the host network's
// lock between processes, and the recovery of dead cores' journals, including the files that would otherwise
// lock every later start out. The directory syncs are checked by tracing a write with strace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CNative/CoreSocket.h"
#include "Harness/GTest.hpp"
#include "MacSupport/HostNetwork/FakeHostNetwork.hpp"
#include "MacSupport/MacSupportTestSupport.hpp"
#include "MacSupport/Network/Journal.hpp"

using tovek::LeaseJournal;
using tovek::LeaseRecord;
using tovek::PhysicalPath;
using tovek::PublicResolvers;
using tovek::fixtures::FakeHostNetwork;
using tovek::fixtures::macErrorCode;
using tovek::fixtures::ScratchFolder;

namespace {

const std::string idA = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const std::string idB = "7F9619FF-8B86-D011-B42D-00C04FC964FF";

#define TOVEK_REQUIRE_ROOT()                                        \
    do {                                                            \
        if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("needs root"); \
    } while (false)

LeaseRecord recordOf(pid_t owner, std::uint64_t start) {
    LeaseRecord record("utun3", PhysicalPath("en0", "en0", PhysicalPath::Defaults{"en0", std::nullopt}), {"10.0.0.1"},
                       {}, true, {"198.18.0.53"});
    record.ownerPID = owner;
    record.ownerStart = start;
    return record;
}

// A process id that no longer runs.
pid_t deadPID() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

struct NoProxies final : tovek::ProxyPreferences {
    tovek::ProxyPreferencesRecord snapshot(const PhysicalPath&) override { return {}; }
    std::optional<tovek::Bytes> read(const std::string&) override { return std::nullopt; }
    void write(const std::string&, const std::optional<tovek::Bytes>&) override {}
};

struct Journals {
    ScratchFolder folder;
    std::filesystem::path root = folder.path / "network";
    std::filesystem::path aside = folder.path / "quarantine";
    FakeHostNetwork host;
    NoProxies proxies;
    Journals() { host.dnsServers["en0"] = {"198.18.0.53"}; }
    void recover() { LeaseJournal::recoverStale(host, proxies, PublicResolvers(), root, aside); }
};

}  // namespace

TEST(LeaseJournal, WritesAreWholeFilesOfRootAlone) {
    TOVEK_REQUIRE_ROOT();
    Journals j;
    LeaseJournal journal(idA, j.root);
    struct stat status {};
    ASSERT_EQ(::stat(j.root.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(journal.read(), std::nullopt);
    journal.write(std::nullopt);  // nothing to remove is no error

    const auto record = recordOf(::getpid(), tv_process_start(::getpid()));
    journal.write(record);
    EXPECT_EQ(journal.read(), record);
    ASSERT_EQ(::stat(journal.file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // A record that fails its check is not written; the old file stays.
    auto bad = record;
    bad.routes = {"0.0.0.0/0"};
    EXPECT_EQ(macErrorCode([&] { journal.write(bad); }), "LEASE_SCHEMA");
    EXPECT_EQ(journal.read(), record);
    // Nothing but the journal is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.root), {}), 1);

    journal.write(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(journal.file()));
    EXPECT_EQ(macErrorCode([&] { LeaseJournal("not-a-uuid", j.root); }), "JOURNAL_OWNER");
    ::chmod(j.root.c_str(), 0755);
    EXPECT_EQ(macErrorCode([&] { LeaseJournal(idA, j.root); }), "JOURNAL_DIRECTORY_OWNER");
}

TEST(LeaseJournal, OnlyRootsPrivateFilesAreRead) {
    TOVEK_REQUIRE_ROOT();
    Journals j;
    LeaseJournal journal(idA, j.root);
    const auto record = recordOf(::getpid(), tv_process_start(::getpid()));
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"empty", [&] { std::ofstream(journal.file(), std::ios::trunc); }},
        {"0644", [&] { ::chmod(journal.file().c_str(), 0644); }},
        {"another owner", [&] { (void)::chown(journal.file().c_str(), 65534, 65534); }},
    };
    for (const auto& c : cases) {
        journal.write(record);
        c.spoil();
        EXPECT_EQ(macErrorCode([&] { journal.read(); }), "JOURNAL_FILE") << c.what;
        std::filesystem::remove(journal.file());
    }
    std::filesystem::create_symlink("/etc/hostname", journal.file());
    EXPECT_EQ(macErrorCode([&] { journal.read(); }), "JOURNAL_READ");
}

TEST(LeaseJournal, OneProcessAtATimeHoldsTheLock) {
    TOVEK_REQUIRE_ROOT();
    Journals j;
    LeaseJournal journal(idA, j.root);
    const int held = LeaseJournal::exclusiveLock(j.root);
    const auto inChild = [&] {
        pid_t child = ::fork();
        if (child == 0) {
            try {
                ::close(LeaseJournal::exclusiveLock(j.root));
                ::_exit(0);
            } catch (const tovek::MacError& error) {
                ::_exit(error.code() == "ANOTHER_CORE_ACTIVE" ? 1 : 2);
            }
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(inChild(), 1);
    ::close(held);
    EXPECT_EQ(inChild(), 0);
    // A lock file open to others is never used.
    ::chmod((j.root / "network.lock").c_str(), 0644);
    EXPECT_EQ(macErrorCode([&] { ::close(LeaseJournal::exclusiveLock(j.root)); }), "ANOTHER_CORE_ACTIVE");
}

TEST(LeaseJournal, RecoveryRestoresTheJournalsOfDeadCores) {
    TOVEK_REQUIRE_ROOT();
    Journals j;
    // A reused pid (this process, another start time) is a dead owner.
    LeaseJournal(idA, j.root).write(recordOf(::getpid(), tv_process_start(::getpid()) + 1));
    LeaseJournal(idB, j.root).write(recordOf(deadPID(), 12345));
    j.recover();
    EXPECT_FALSE(std::filesystem::exists(j.root / (idA + ".json")));
    EXPECT_FALSE(std::filesystem::exists(j.root / (idB + ".json")));
    EXPECT_EQ(j.host.dnsServers["en0"], std::vector<std::string>{"10.0.0.1"});
    for (const auto& call : j.host.calls)
        EXPECT_EQ(call.find("Split"), std::string::npos) << call;

    // A live owner stops recovery and keeps its journal.
    LeaseJournal(idA, j.root).write(recordOf(::getpid(), tv_process_start(::getpid())));
    EXPECT_EQ(macErrorCode([&] { j.recover(); }), "ANOTHER_CORE_ACTIVE");
    EXPECT_TRUE(std::filesystem::exists(j.root / (idA + ".json")));

    // A restore left pending keeps the journal for the next core.
    Journals pending;
    pending.host.failing["writeDNS"] = 4;
    LeaseJournal(idA, pending.root).write(recordOf(deadPID(), 12345));
    EXPECT_EQ(macErrorCode([&] { pending.recover(); }), "NETWORK_RESTORE_PENDING");
    EXPECT_TRUE(std::filesystem::exists(pending.root / (idA + ".json")));
}

TEST(LeaseJournal, FilesNoCoreCouldRecoverAreMovedAsideInsteadOfLockingEveryStartOut) {
    TOVEK_REQUIRE_ROOT();
    Journals j;
    LeaseJournal good(idA, j.root);
    good.write(recordOf(deadPID(), 12345));
    // What killed cores leave: 200 temporary files of interrupted writes.
    for (int i = 0; i < 200; ++i) {
        std::ofstream(j.root / (idB + ".json." + tovek::Uuid::random().string())) << "{";
    }
    std::ofstream(j.root / "notes.json") << "{}";                                             // named by no UUID
    std::ofstream(j.root / ("8F9619FF-8B86-D011-B42D-00C04FC964FF.json")) << "{\"schema\":";  // unreadable
    ::chmod((j.root / "notes.json").c_str(), 0600);
    ::chmod((j.root / "8F9619FF-8B86-D011-B42D-00C04FC964FF.json").c_str(), 0600);
    std::ofstream(j.root / "network.lock");

    j.recover();
    std::vector<std::string> left, aside;
    for (const auto& entry : std::filesystem::directory_iterator(j.root))
        left.push_back(entry.path().filename());
    for (const auto& entry : std::filesystem::directory_iterator(j.aside))
        aside.push_back(entry.path().filename());
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(left, std::vector<std::string>{"network.lock"});
    EXPECT_EQ(aside, (std::vector<std::string>{"8F9619FF-8B86-D011-B42D-00C04FC964FF.json", "notes.json"}));
    struct stat status {};
    ASSERT_EQ(::stat(j.aside.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // The next start finds nothing in its way.
    EXPECT_EQ(macErrorCode([&] { j.recover(); }), "none");

    // Real entries beyond the limit still stop recovery.
    Journals crowded;
    LeaseJournal make(idA, crowded.root);
    for (int i = 0; i < 129; ++i)
        std::ofstream(crowded.root / ("other-" + std::to_string(i))) << "";
    EXPECT_EQ(macErrorCode([&] { crowded.recover(); }), "RECOVERY_JOURNAL_LIMIT");
}

// The traced half: one write and one removal, in a process of its own (never discovered as a test of its own).
TEST(LeaseJournal, DISABLED_TracedWrite) {
    const char* root = std::getenv("TOVEK_JOURNAL_TRACE_ROOT");
    if (!root) GTEST_SKIP() << "run by SavesSurviveAPowerLoss under strace";
    LeaseJournal journal(idA, root);
    journal.write(recordOf(::getpid(), tv_process_start(::getpid())));
    journal.write(std::nullopt);
}

TEST(LeaseJournal, SavesSurviveAPowerLoss) {
    TOVEK_REQUIRE_ROOT();
    if (::access("/usr/bin/strace", X_OK) != 0) TOVEK_INTEGRATION_SKIP("strace is not installed");
    Journals j;
    LeaseJournal make(idA, j.root);
    const auto log = j.folder.path / "trace";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The leak checker of a sanitizer build cannot run under ptrace: the traced child goes without it.
    const std::string command =
        "ASAN_OPTIONS=detect_leaks=0 TOVEK_JOURNAL_TRACE_ROOT=" + j.root.string() + " /usr/bin/strace -f -qq -o " +
        log.string() + " -e trace=openat,fsync,rename,unlink " + self +
        " --gtest_also_run_disabled_tests --gtest_filter=LeaseJournal.DISABLED_TracedWrite > /dev/null";
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    std::stringstream whole;
    whole << in.rdbuf();
    ASSERT_EQ(status, 0) << whole.str();
    in.clear();
    in.seekg(0);
    std::vector<std::string> calls;
    std::string directoryFd;
    for (std::string line; std::getline(in, line);) {
        // "<pid> <call>", the pid padded with blanks to a fixed width.
        const auto start = line.find_first_not_of(' ', line.find(' '));
        if (start == std::string::npos) continue;
        const auto call = line.substr(start);
        if (call.starts_with("openat(") &&
            call.find("\"" + j.root.string() + "\", O_RDONLY|O_CLOEXEC|O_DIRECTORY") != std::string::npos) {
            directoryFd = call.substr(call.rfind(' ') + 1);
            calls.push_back("open directory");
        } else if (call.starts_with("rename(")) {
            calls.push_back("rename");
        } else if (call.starts_with("unlink(") && call.find(".json\"") != std::string::npos) {
            calls.push_back("unlink");
        } else if (call.starts_with("fsync(")) {
            const auto fd = call.substr(6, call.find(')') - 6);
            calls.push_back(fd == directoryFd ? "fsync directory" : "fsync file");
        }
    }
    // The file is synced before the rename, the directory after it, and after the removal.
    const std::vector<std::string> expected{"fsync file", "rename",         "open directory", "fsync directory",
                                            "unlink",     "open directory", "fsync directory"};
    EXPECT_EQ(calls, expected) << whole.str();
}
