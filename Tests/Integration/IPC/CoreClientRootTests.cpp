// The core client as the application runs it: it accepts only a core running as root. The test core is started
// as root (this test runs as root) and once with the effective user id of a user the host's user database does
// not hold, which it takes itself before connecting back (keeping file-system uid 0 so that it can reach the
// client's 0700 session folder): the kernel then reports that user as the peer.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "Harness/GTest.hpp"
#include "MacSupport/Client/CoreClient.hpp"
#include "MacSupport/Client/TestCoreLauncher.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/MacSupportTestSupport.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;

namespace {

// A user id from 64000 up that names no user here.
uid_t unheldUID() {
    uid_t uid = 64000;
    while (::getpwuid(uid) != nullptr)
        ++uid;
    return uid;
}

}  // namespace

TEST(CoreClientAsRoot, OnlyACoreRunningAsRootIsAccepted) {
    if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("needs root: the core runs as root and drops to another user");
    const uid_t other = unheldUID();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::uint32_t coreUID;  // whom the client expects
        std::optional<MacError> error;
    };
    const std::vector<Case> cases = {
        {"a root core", {}, 0, std::nullopt},
        {"a core of another user", {"--as-uid", std::to_string(other)}, 0, MacError::invalid("IPC_IDENTITY")},
        {"the same core, expected as that user", {"--as-uid", std::to_string(other)}, other, std::nullopt},
    };
    rt::Runtime runtime({.ioThreads = 2});
    fixtures::ScratchFolder folder{"tv-root-"};
    const auto core = folder.path / "TovekCore";
    std::filesystem::create_symlink(TOVEK_TEST_CORE_PATH, core);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto launcher = std::make_shared<fixtures::TestCoreLauncher>();
        launcher->options = c.options;
        auto client = CoreClient::create(runtime.executor(), launcher, {}, {.coreUID = c.coreUID});
        auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
        std::optional<MacError> error;
        try {
            rt::blockOn(runtime, AttemptTrace::bind(trace, client->launch(core, false, 90)));
        } catch (const MacError& e) {
            error = e;
        }
        EXPECT_EQ(error, c.error);
        const auto snapshot = trace->snapshot();
        ASSERT_TRUE(snapshot.first);
        const auto& last = snapshot.recent.empty() ? *snapshot.first : snapshot.recent.back();
        EXPECT_EQ(last.step, c.error ? TraceStep::ipcIdentity : TraceStep::ipcAccept);
        if (!c.error) {
            const CoreReply reply = rt::blockOn(runtime, client->request(CoreRequest(CoreRequest::Command::status)));
            EXPECT_EQ(reply.coreProcessID, launcher->lastPid());
        }
        rt::blockOn(runtime, client->close());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(launcher->launches().at(0).socket).parent_path()));
        EXPECT_EQ(launcher->lastExit(), 0);  // the core saw the application go
    }
}
