// The reader's batch read against the kernel: what the namespace sends into the utun is taken in arrival order,
// at most the asked number per call, the rest at the next call, and nothing waits once the queue is empty.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "CoreHost/StartTraffic.hpp"
#include "Harness/GTest.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/UTunDevice.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;
using tovek::Bytes;
using tovek::UTunDevice;

namespace {

constexpr int sent = 100;

TEST(StartUTunBatch, PacketsComeInOrderAtMostTheAskedNumberAtATime) {
    TOVEK_REQUIRE_NETNS();
    NetnsRun run;
    auto& ns = run.addNamespace("batch");
    ns.sysctl("net.ipv6.conf.default.disable_ipv6", "1");  // no solicitations of the kernel's own in the queue
    std::optional<UTunDevice> device;
    {
        NetnsEntry inside(ns);
        device.emplace();
    }
    ns.setUp(device->name());
    ns.addAddress(device->name(), "10.77.0.1/24");
    ns.ip({"link", "set", device->name(), "txqueuelen", "1000"});
    const auto idle = std::chrono::steady_clock::now();
    EXPECT_TRUE(device->readPackets(64).empty());  // nothing sent: none after the wait
    EXPECT_GE(std::chrono::steady_clock::now() - idle, 150ms);

    ASSERT_EQ(tovek::starttest::sendNumbered(ns, "10.77.0.9", 0, sent), sent);

    std::vector<int> order;
    std::vector<std::size_t> sizes;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         order.size() < sent && std::chrono::steady_clock::now() < deadline;) {
        const auto batch = device->readPackets(64);
        if (!batch.empty()) sizes.push_back(batch.size());
        for (const int number : tovek::starttest::numbersOf(batch))
            order.push_back(number);
    }
    ASSERT_EQ(order.size(), static_cast<std::size_t>(sent));
    for (int i = 0; i < sent; ++i)
        EXPECT_EQ(order[i], i);
    // All were queued before the first call: 64 of them, then the other 36.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 36}));

    // The queue is empty: the next call waits for the first packet only, about 200 ms.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(device->readPackets(64).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(StartUTunBatch, ADeletedDeviceFailsTheBatchWithDeviceGone) {
    TOVEK_REQUIRE_NETNS();
    NetnsRun run;
    auto& ns = run.addNamespace("batchgone");
    std::optional<UTunDevice> device;
    {
        NetnsEntry inside(ns);
        device.emplace();
    }
    ns.setUp(device->name());
    ns.ip({"link", "del", device->name()});
    std::string code = "none";
    for (auto deadline = std::chrono::steady_clock::now() + 2s;
         code == "none" && std::chrono::steady_clock::now() < deadline;) {
        try {
            (void)device->readPackets(64);
        } catch (const tovek::MacError& error) {
            code = error.traceCode();
        }
    }
    EXPECT_EQ(code, "UTUN_READ_ERRNO_6");
}

}  // namespace
