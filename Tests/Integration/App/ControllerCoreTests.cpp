// The tunnel controller with the real CoreClient and the test core (Tests/Peers/Core) as its peer, over the real
// session socket: the controller's state moves only on the main executor, which the test drives, while the client
// is an actor on the io threads. The controller's own waits (the poll period, the client's wait for a status in
// flight) run on the manual clock; the core's late replies and the client's reply deadline are real time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "MacApp/Controller/TunnelController.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacSupport/Client/TestCoreLauncher.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/MacSupportTestSupport.hpp"
#include "NativeCore/Host/StartPlans.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using Command = CoreRequest::Command;

class ControllerWithTestCore : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bundle / "Contents/Helpers");
        std::filesystem::create_symlink(TOVEK_TEST_CORE_PATH, bundle / "Contents/Helpers/TovekCore");
        TunnelControllerDependencies dependencies;
        dependencies.makeClient =
            coreTunnelClients(runtime.executor(), launcher, {.coreUID = static_cast<std::uint32_t>(::getuid())});
        dependencies.bundle = bundle;
        controller = TunnelController::create(runtime.mainExecutor(), std::move(dependencies));
        controller->onProcessUsage = [this](const ProcessUsageSnapshot& snapshot) {
            EXPECT_TRUE(runtime.mainLoop().runningInThisThread());
            usage.push_back(snapshot.id);
        };
        controller->addObserver([this](TunnelController::Property) {
            EXPECT_TRUE(runtime.mainLoop().runningInThisThread()) << "published off the main executor";
        });
    }
    void TearDown() override {
        if (controller) {
            auto stop = rt::spawn(runtime.mainExecutor(), controller->stopRecovery());
            drive([&] { return stop.isFinished(); });
        }
        controller.reset();
        runtime.mainLoop().runReady();
    }

    void script(const std::string& actions) { launcher->options = {"--log", log, "--script", actions}; }
    // Runs the main executor until `done` holds (at most 30 s of real time), moving the manual clock by `step`
    // each round when one is given.
    template <class Done>
    bool drive(Done done, rt::Duration step = rt::Duration::zero()) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            runtime.mainLoop().runReady();
            if (step > rt::Duration::zero()) clock->advance(step);
            std::this_thread::sleep_for(1ms);
        }
        runtime.mainLoop().runReady();
        return true;
    }
    void connect() {
        const std::string plan = json::encode(starttest::planOf({starttest::line("a", "10.20.0.1")}));
        auto start = rt::spawn(runtime.mainExecutor(), controller->start(plan, true, false, Uuid::random()));
        ASSERT_TRUE(drive([&] { return start.isFinished(); }));
        ASSERT_FALSE(start.error()) << userText(start.error());
        ASSERT_EQ(controller->phase(), TunnelPhase::connected);
    }
    // Lets the poll period pass: the poll loop and the client's keep-alive both sleep on the manual clock.
    void nextPoll() {
        ASSERT_TRUE(clock->waitForSleepers(2));
        clock->advance(TunnelController::pollInterval);
    }
    std::vector<CoreRequest> received() const { return fixtures::loggedRequests(log); }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 2, .blockingThreads = 4, .timeSource = clock}};
    fixtures::ScratchFolder folder{"tv-ctl-"};
    std::filesystem::path bundle = folder.path / "托维.app";
    std::string log = (folder.path / "requests.log").string();
    std::shared_ptr<fixtures::TestCoreLauncher> launcher = std::make_shared<fixtures::TestCoreLauncher>();
    std::shared_ptr<TunnelController> controller;
    std::vector<Uuid> usage;
};

// A snapshot pushed with the start reaches the store's receiver on the main executor and is acknowledged on the
// next request, the first poll; a poll whose late reply comes after a stop changes nothing.
TEST_F(ControllerWithTestCore, UsageIsAcknowledgedOnTheNextRequestAndALateReplyAfterAStopIsDropped) {
    const Uuid snapshot = Uuid::random();
    script("usage:" + snapshot.string() + ",phase:connected,late:500+phase:connected+error:CORE_OPERATION_FAILED_X");
    connect();
    EXPECT_EQ(usage, std::vector{snapshot});
    nextPoll();
    ASSERT_TRUE(drive([&] { return received().size() == 2; }));
    drive([&] { return runtime.mainLoop().pending() == 0; });
    EXPECT_EQ(received()[1].command, Command::status);
    EXPECT_EQ(received()[1].processUsageAck, snapshot);
    EXPECT_EQ(controller->phase(), TunnelPhase::connected);

    nextPoll();
    ASSERT_TRUE(drive([&] { return received().size() == 3; }));
    // The stop waits for the status in flight (its 10 ms steps on the manual clock), then disconnects.
    auto stop = rt::spawn(runtime.mainExecutor(), controller->stopRecovery());
    ASSERT_TRUE(drive([&] { return stop.isFinished(); }, 10ms));
    EXPECT_FALSE(stop.error()) << userText(stop.error());
    EXPECT_EQ(controller->phase(), TunnelPhase::disconnected);
    EXPECT_FALSE(controller->failure()) << "the late reply's error was not accepted";
    EXPECT_EQ(controller->runtime().phase, RuntimePhase::stopped);
}

// A core that goes quiet or closes during a poll: the poll fails, `interrupted` is recorded, the phase is failed
// with the client's text and the client is closed.
TEST_F(ControllerWithTestCore, APollOfACoreThatIsSilentOrGoneFailsTheTunnel) {
    script("phase:connected,silent");
    connect();
    nextPoll();
    // The client's 15 s reply deadline is real time; the silent core itself gives up after 15 s without a next
    // request, so either end may come first: a time-out, or a core that has gone.
    ASSERT_TRUE(drive([&] { return controller->phase() == TunnelPhase::failed; }));
    const std::string failure = controller->failure().value_or("");
    EXPECT_TRUE(failure == MacError::timeout().errorDescription() ||
                failure == MacError::disconnected().errorDescription())
        << failure;
    ASSERT_FALSE(controller->runtime().events.empty());
    EXPECT_EQ(controller->runtime().events.back().code, GuardEvent::interrupted);
}

TEST_F(ControllerWithTestCore, APollOfACoreThatClosesFailsTheTunnel) {
    script("phase:connected,close");
    connect();
    nextPoll();
    ASSERT_TRUE(drive([&] { return controller->phase() == TunnelPhase::failed; }));
    EXPECT_TRUE(controller->failure());
    EXPECT_EQ(controller->runtime().events.back().code, GuardEvent::interrupted);
}

}  // namespace
}  // namespace tovek
