// The update session of the test core (CoreMain with a scripted installer: an archive that is a regular file is
// prepared; the apply waits for the application to exit, then writes "<archive>.applied") against the test
// client: one install, one commit, each acknowledged, the swap only after the application exited; and every
// other order of requests answered "UPDATE_PREPARATION_FAILED".

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CoreHost/CoreHostRig.hpp"
#include "MacSupport/Install/InstallLayout.hpp"

namespace tovek::corehost {
namespace {

using namespace std::chrono_literals;
using Command = CoreRequest::Command;

class UpdateSession : public CoreHostRig {
protected:
    void buildNamespaces() override {
        CoreHostRig::buildNamespaces();
        if (sandbox) sandbox->writeFile(archive, "PK\x05\x06");
    }

    static CoreRequest install(const std::string& path) {
        CoreRequest request(Command::install);
        request.update = MacInstallRequest(boost::json::object{{"version", "0.1.44"}}, path);
        return request;
    }

    std::filesystem::path applied() const { return sandbox->hostPath(archive + ".applied"); }

    const std::string archive = "/tmp/update.zip";
};

TEST_F(UpdateSession, InstallAndCommitThenTheSwapOnceTheApplicationIsGone) {
    auto& client = startClient();
    auto& core = startCore(client, {.mode = "--update"});
    ASSERT_EQ(client.accept(), core.pid());
    for (const CoreRequest& request : {install(archive), CoreRequest(Command::commitUpdate)}) {
        const auto answer = client.send(request);
        ASSERT_TRUE(answer.reply) << answer.error;
        EXPECT_EQ(answer.reply->updatePrepared, true);
        EXPECT_EQ(answer.reply->status.phase, RuntimePhase::stopped);
        EXPECT_EQ(answer.reply->error, std::nullopt);
    }
    EXPECT_TRUE(client.closedWithin(3s));
    // No host, no journal and no watchdog in this mode.
    EXPECT_TRUE(watchdogsOf(core.pid()).empty());
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(core.running());
    EXPECT_FALSE(std::filesystem::exists(applied()));

    const pid_t application = client.pid();
    client.kill();
    ASSERT_TRUE(endsWithin(core, 5s));
    EXPECT_EQ(exitOf(*core.exitStatus()), 0);
    std::ifstream marker(applied());
    pid_t named = 0;
    marker >> named;
    EXPECT_EQ(named, application);
}

TEST_F(UpdateSession, AnyOtherOrderFailsThePreparation) {
    CoreRequest withoutUpdate(Command::install);
    const std::vector<std::pair<const char*, std::vector<CoreRequest>>> cases{
        {"commit first", {CoreRequest(Command::commitUpdate)}},
        {"status first", {CoreRequest(Command::status)}},
        {"install without an update", {withoutUpdate}},
        {"an archive the installer refuses", {install("/tmp/missing.zip")}},
        {"install, then status", {install(archive), CoreRequest(Command::status)}},
        {"install twice", {install(archive), install(archive)}},
    };
    for (const auto& [name, requests] : cases) {
        SCOPED_TRACE(name);
        auto& client = startClient();
        auto& core = startCore(client, {.mode = "--update"});
        ASSERT_EQ(client.accept(), core.pid());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto answer = client.send(requests[i]);
            ASSERT_TRUE(answer.reply) << answer.error;
            if (i + 1 < requests.size()) {
                EXPECT_EQ(answer.reply->updatePrepared, true);
                continue;
            }
            EXPECT_EQ(answer.reply->error, "UPDATE_PREPARATION_FAILED");
            EXPECT_EQ(answer.reply->updatePrepared, std::nullopt);
            EXPECT_EQ(answer.reply->status.phase, RuntimePhase::stopped);
        }
        EXPECT_TRUE(client.closedWithin(3s));
        ASSERT_TRUE(endsWithin(core, 5s));
        EXPECT_EQ(exitOf(*core.exitStatus()), 1);
        EXPECT_FALSE(std::filesystem::exists(applied()));
    }
}

// The shipped program's session goes through the real installer, which stages and checks the archive: a file that
// is no update archive fails the preparation and nothing is installed.
TEST_F(UpdateSession, TheShippedCoresInstallerRefusesAFileThatIsNoArchive) {
    auto& client = startClient();
    auto& core = startCore(client, {.mode = "--update", .program = TOVEK_CORE_PROGRAM});
    ASSERT_EQ(client.accept(), core.pid());
    const auto answer = client.send(install(archive));
    ASSERT_TRUE(answer.reply) << answer.error;
    EXPECT_EQ(answer.reply->error, "UPDATE_PREPARATION_FAILED");
    EXPECT_TRUE(client.closedWithin(3s));
    ASSERT_TRUE(endsWithin(core, 5s));
    EXPECT_EQ(exitOf(*core.exitStatus()), 1);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox->hostPath(std::string(layout::prefix))));
}

}  // namespace
}  // namespace tovek::corehost
