// The root core connects back to a socket in a user's session folder with that user's file-system ids: a link the
// user puts in the way leads only where the user could go. Run as root, with two user ids nobody holds here.

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CNative/CoreSocket.h"
#include "Harness/GTest.hpp"
#include "MacSupport/MacSupportTestSupport.hpp"
#include "Platform/Files/FileAccess.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uid_t victim = 64'101, attacker = 64'102;

// A 0700 folder of `owner` with a listening socket of theirs in it.
struct UserSocket {
    fs::path folder;
    fs::path socket;
    int listener = -1;
    UserSocket(const fs::path& parent, const std::string& name, uid_t owner) : folder(parent / name) {
        fs::create_directory(folder);
        socket = folder / "control.sock";
        listener = tv_listen(socket.c_str());
        EXPECT_GE(listener, 0);
        EXPECT_EQ(::chown(socket.c_str(), owner, owner), 0);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    ~UserSocket() { ::close(listener); }
    // Whether a connection is waiting.
    bool connected() const { return tv_poll_read(listener, 0) == 1; }
};

}  // namespace

TEST(UserFileAccess, AConnectionMadeAsAUserFollowsNoLinkPastAnotherUsersFolder) {
    if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("needs root: the sockets belong to two other users");
    tovek::fixtures::ScratchFolder scratch("tv-connect-as-");
    ::chmod(scratch.path.c_str(), 0755);
    const UserSocket target(scratch.path, "victim", victim);
    const UserSocket own(scratch.path, "attacker", attacker);

    // The attacker's own folder, with its socket swapped for a link to the victim's, and a link in place of a folder.
    const fs::path swapped = scratch.path / "swapped";
    fs::create_directory(swapped);
    fs::create_symlink(target.socket, swapped / "control.sock");
    ::lchown((swapped / "control.sock").c_str(), attacker, attacker);
    ::chown(swapped.c_str(), attacker, attacker);
    ::chmod(swapped.c_str(), 0700);
    fs::create_symlink(target.folder, scratch.path / "folder-link");

    struct Case {
        const char* name;
        fs::path path;
        uid_t as;
        bool reaches;
    };
    const std::vector<Case> cases = {
        {"the user's own socket", own.socket, attacker, true},
        {"the victim's socket as the victim", target.socket, victim, true},
        {"the victim's socket as the attacker", target.socket, attacker, false},
        {"a link in the attacker's folder to the victim's socket", swapped / "control.sock", attacker, false},
        {"a link in place of the folder", scratch.path / "folder-link" / "control.sock", attacker, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = -1, error = 0;
        {
            const tovek::files::UserFileAccess asUser(c.as, c.as);
            fd = tv_connect(c.path.c_str());
            error = errno;
        }
        EXPECT_EQ(fd >= 0, c.reaches) << std::strerror(error);
        if (!c.reaches) {
            EXPECT_EQ(error, EACCES);
        }
        if (fd >= 0) ::close(fd);
        // After the scope, whatever happened, this thread is root again for the file system.
        EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
        EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(target.connected() && !c.reaches);
        // Take whatever arrived so the next case starts with an empty queue.
        for (const UserSocket* s : {&target, &own})
            if (s->connected()) ::close(tv_accept(s->listener));
    }
    // A plain connect as root follows the same link into the victim's folder: what the core did before.
    const int followed = tv_connect((swapped / "control.sock").c_str());
    EXPECT_GE(followed, 0);
    EXPECT_TRUE(target.connected());
    ::close(followed);
}
