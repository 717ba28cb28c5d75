#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Platform/Files/UniqueFd.hpp"

namespace tovek {
namespace {

using files::UniqueFd;

// Whether `fd` names an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The two ends of a pipe; a reader sees end of file only once every writer is closed, which is how the tests
// tell a closed write end from one left open.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() { ::close(read); }
    bool writerGone() const {
        ::fcntl(read, F_SETFL, O_NONBLOCK);
        char byte;
        return ::read(read, &byte, 1) == 0;
    }
};

TEST(UniqueFd, ClosesOnceWhenTheOwnerGoes) {
    Pipe pipe;
    {
        UniqueFd owner(pipe.write);
        EXPECT_TRUE(owner.valid());
        EXPECT_EQ(owner.get(), pipe.write);
        EXPECT_FALSE(pipe.writerGone());
    }
    EXPECT_TRUE(pipe.writerGone());
    EXPECT_FALSE(isOpen(pipe.write));
}

TEST(UniqueFd, MoveHandsOwnershipOverAndLeavesNone) {
    Pipe pipe;
    UniqueFd first(pipe.write);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), pipe.write);

    // Assigning over an owner closes what it held; the moved-from owner closes nothing.
    Pipe other;
    UniqueFd third(other.write);
    third = std::move(second);
    EXPECT_TRUE(other.writerGone());
    EXPECT_FALSE(pipe.writerGone());
    EXPECT_EQ(third.get(), pipe.write);
    first.reset();
    second.reset();
    EXPECT_FALSE(pipe.writerGone());
    third.reset();
    EXPECT_TRUE(pipe.writerGone());
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosing) {
    Pipe pipe;
    int kept = -1;
    {
        UniqueFd owner(pipe.write);
        kept = owner.release();
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_EQ(kept, pipe.write);
    EXPECT_TRUE(isOpen(kept));
    EXPECT_FALSE(pipe.writerGone());
    ::close(kept);
}

TEST(UniqueFd, ResetClosesTheOldAndTakesTheNew) {
    Pipe a;
    Pipe b;
    UniqueFd owner(a.write);
    owner.reset(b.write);
    EXPECT_TRUE(a.writerGone());
    EXPECT_EQ(owner.get(), b.write);
    owner.reset();
    EXPECT_TRUE(b.writerGone());
    EXPECT_FALSE(owner.valid());
}

TEST(UniqueFd, CloseReportsItsResultAndClosesOnlyOnce) {
    Pipe pipe;
    UniqueFd owner(pipe.write);
    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(pipe.writerGone());

    // The number may be handed out again at once; neither a second close nor the destructor may touch it.
    Pipe reused;
    ASSERT_EQ(::dup2(reused.write, pipe.write), pipe.write);
    ::close(reused.write);
    EXPECT_EQ(owner.close(), 0);
    owner.reset();
    EXPECT_TRUE(isOpen(pipe.write));
    EXPECT_FALSE(reused.writerGone());
    ::close(pipe.write);

    // A close that fails reports it: a number that was never open.
    UniqueFd stale(pipe.write);
    errno = 0;
    EXPECT_EQ(stale.close(), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tovek
