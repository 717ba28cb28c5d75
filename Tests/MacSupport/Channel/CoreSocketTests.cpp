// The C layer against the Linux kernel: path limits, the listening file's mode, peer credentials, the connected
// test, and process start times of live, exited and zombie processes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "CNative/CoreSocket.h"
#include "MacSupportTestSupport.hpp"

namespace {

// `path` padded with 'x' to exactly `length` bytes.
std::string pathOfLength(const std::string& folder, std::size_t length) {
    std::string path = folder + "/";
    path.append(length - path.size(), 'x');
    return path;
}

}  // namespace

TEST(CoreSocket, PathsBelow104BytesOnlyAndTheFileIsOwnerOnly) {
    tovek::fixtures::ScratchFolder folder("tv-sock-");
    const std::string fits = pathOfLength(folder.path.string(), 103);
    int listener = tv_listen(fits.c_str());
    ASSERT_GE(listener, 0) << errno;
    struct stat info {};
    ASSERT_EQ(::lstat(fits.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_NE(::fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);

    int client = tv_connect(fits.c_str());
    ASSERT_GE(client, 0) << errno;
    int accepted = tv_accept(listener);
    ASSERT_GE(accepted, 0) << errno;
    EXPECT_NE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(client, F_GETFD) & FD_CLOEXEC, 0);

    const std::string tooLong = pathOfLength(folder.path.string(), 104);
    errno = 0;
    EXPECT_EQ(tv_listen(tooLong.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(std::filesystem::exists(tooLong));
    errno = 0;
    EXPECT_EQ(tv_connect(tooLong.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // An existing file is not replaced: bind fails and the file stays.
    EXPECT_EQ(tv_listen(fits.c_str()), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_TRUE(std::filesystem::exists(fits));
    // A folder that is not there: bind fails, nothing is left open.
    EXPECT_EQ(tv_listen((folder.path.string() + "/missing/s").c_str()), -1);

    tv_close(client);
    tv_close(accepted);
    tv_close(listener);
}

TEST(CoreSocket, PeerCredentialsConnectedTestAndPollRead) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::uint32_t uid = 12345;
    std::int32_t pid = -7;
    ASSERT_EQ(tv_peer(pair[0], &uid, &pid), 0);
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_EQ(pid, ::getpid());

    EXPECT_EQ(tv_poll_read(pair[0], 0), 0);
    EXPECT_EQ(tv_connected(pair[0]), 1);  // nothing to read, still open
    ASSERT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(tv_poll_read(pair[0], 1000), 1);
    EXPECT_EQ(tv_connected(pair[0]), 1);  // a byte waits, and stays
    EXPECT_EQ(tv_connected(pair[0]), 1);
    char byte = 0;
    EXPECT_EQ(::recv(pair[0], &byte, 1, 0), 1);
    tv_close(pair[1]);
    EXPECT_EQ(tv_poll_read(pair[0], 1000), 1);  // hang-up is readable
    EXPECT_EQ(tv_connected(pair[0]), 0);
    tv_close(pair[0]);

    // A descriptor that is not a socket leaves the outputs alone.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    uid = 1;
    pid = 2;
    EXPECT_EQ(tv_peer(pipe[0], &uid, &pid), -1);
    EXPECT_EQ(uid, 1u);
    EXPECT_EQ(pid, 2);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

TEST(CoreSocket, ProcessStartTimesNameOneProcessOfOneBoot) {
    const std::uint64_t self = tv_process_start(::getpid());
    ASSERT_NE(self, 0u);
    EXPECT_EQ(tv_process_start(::getpid()), self);
    EXPECT_EQ(tv_process_matches(::getpid(), self), 1);
    EXPECT_EQ(tv_process_matches(::getpid(), self + 1), 0);
    EXPECT_EQ(tv_process_matches(::getpid(), 0), 0);
    // The boot's tag sits above the start since boot, the same for every process of this boot.
    const std::uint64_t init = tv_process_start(1);
    ASSERT_NE(init, 0u);
    EXPECT_EQ(init >> 48, self >> 48);
    EXPECT_GE(self >> 48, 1u);
    EXPECT_LE(init, self);

    // A child: its own start, 0 as a zombie, 0 once reaped.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    std::uint64_t start = 0;
    for (int i = 0; i < 100 && start == 0; ++i)
        start = tv_process_start(child);
    ASSERT_NE(start, 0u);
    EXPECT_GE(start, self);
    // Below the tag: microseconds since boot, so a child just started is about as old as the machine's uptime.
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    const double sinceBoot = static_cast<double>(start & ((std::uint64_t{1} << 48) - 1)) / 1e6;
    EXPECT_NEAR(sinceBoot, uptime, 2.0);
    EXPECT_EQ(tv_process_matches(child, start), 1);
    ::kill(child, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    EXPECT_EQ(tv_process_start(child), 0u);
    EXPECT_EQ(tv_process_matches(child, start), 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(tv_process_start(child), 0u);
    EXPECT_EQ(tv_process_start(0), 0u);
    EXPECT_EQ(tv_process_start(-1), 0u);
}
