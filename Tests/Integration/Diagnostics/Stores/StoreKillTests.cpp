// The stores killed in the middle of their writes: a writer process saves, adds or merges in rounds and is
// SIGKILLed by pid at a random moment, again and again. After every kill the file holds the state of the last
// round the writer reported or of the one it was in, and the database passes SQLite's integrity check.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "MacSupport/Diagnostics/ConnectionHistory.hpp"
#include "MacSupport/Diagnostics/DiagnosticJournal.hpp"
#include "MacSupport/UsageDatabase/UsageDatabaseSupport.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Platform/Process/ChildProcess.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "StoreRounds.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;

namespace {

constexpr int kills = 15;

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

// Waits until `fd` is readable, at most `milliseconds`.
bool readable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) == 1;
}

// Starts the writer at round `first`, kills it once it reported a round and a random moment later, and returns
// the last round it reported.
std::int64_t runAndKill(const char* kind, const std::filesystem::path& file, std::int64_t first, std::mt19937& random) {
    Pipe output;
    platform::ChildProcess writer({.executable = TOVEK_STORE_WRITER_PATH,
                                   .arguments = {kind, file.string(), std::to_string(first)},
                                   .standardOutput = output.write});
    writer.start();
    ::close(output.write);
    output.write = -1;
    std::string text;
    char buffer[4096];
    auto drain = [&] {
        ssize_t n = ::read(output.read, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        return n;
    };
    while (text.find('\n') == std::string::npos) {
        if (!readable(output.read, 20'000) || drain() <= 0) {
            ::kill(writer.pid(), SIGKILL);
            readable(writer.pidfd(), 5'000);
            writer.reap();
            ADD_FAILURE() << kind << " writer reported no round";
            return first - 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
    ::kill(writer.pid(), SIGKILL);
    EXPECT_TRUE(readable(writer.pidfd(), 10'000));
    EXPECT_EQ(writer.reap(), SIGKILL);
    while (drain() > 0) {
    }
    text.erase(text.rfind('\n'));  // a line cut by the kill is no report
    return std::stoll(text.substr(text.rfind('\n') + 1));
}

// Kills the writer of `kind` again and again; `state` says which round the file holds after each kill.
void killInALoop(const char* kind, const std::filesystem::path& file, const std::function<std::int64_t()>& state) {
    std::mt19937 random(std::random_device{}());
    std::int64_t first = 1;
    for (int i = 0; i < kills; ++i) {
        SCOPED_TRACE(std::string(kind) + " kill " + std::to_string(i));
        const std::int64_t reported = runAndKill(kind, file, first, random);
        const std::int64_t held = state();
        EXPECT_TRUE(held == reported || held == reported + 1) << "reported " << reported << ", file holds " << held;
        first = reported + 2;
    }
}

TEST(StoreKill, TheJournalHoldsTheLastSaveOrTheOneUnderWay) {
    testsupport::TemporaryDirectory scratch{"tv-kill"};
    const auto file = scratch.path() / "storage" / DiagnosticJournal::fileName;
    rt::Runtime runtime;
    killInALoop("journal", file, [&]() -> std::int64_t {
        auto receipts =
            rt::blockOn(runtime, DiagnosticJournal::at(runtime.executor(), file)->history(storerounds::owner));
        if (receipts.empty()) return -1;
        return static_cast<std::int64_t>(receipts.front().created.secondsSinceReferenceDate());
    });
}

TEST(StoreKill, TheHistoryHoldsTheLastEventOrTheOneUnderWay) {
    testsupport::TemporaryDirectory scratch{"tv-kill"};
    const auto file = scratch.path() / "storage" / ConnectionHistory::fileName(storerounds::owner);
    killInALoop("history", file, [&]() -> std::int64_t {
        auto record = ConnectionHistory::decode(files::readRegularFile(file, ConnectionHistory::maximumBytes));
        if (record.events.empty()) return -1;
        return static_cast<std::int64_t>(record.events.back().time.secondsSince(Date(storerounds::historyBase)));
    });
}

TEST(StoreKill, TheDatabaseHoldsTheLastMergeOrTheOneUnderWayAndStaysSound) {
    testsupport::TemporaryDirectory scratch{"tv-kill"};
    const auto file = scratch.path() / "storage" / "process-usage" / (storerounds::owner + ".sqlite");
    killInALoop("usage", file, [&]() -> std::int64_t {
        fixtures::Peek peek(file);
        EXPECT_EQ(peek.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(peek.number("SELECT COUNT(*) FROM usage"), static_cast<std::int64_t>(storerounds::usageRows));
        const std::int64_t low = peek.number("SELECT MIN(up) FROM usage");
        EXPECT_EQ(peek.number("SELECT MAX(up) FROM usage"), low) << "a merge is all or nothing";
        return low;
    });
}

}  // namespace
