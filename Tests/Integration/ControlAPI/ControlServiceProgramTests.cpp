// The fake control service as a program (the form other tests run in namespaces): it writes its CA and key, and
// a challenge through the client's transport verifies under that key.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ControlFetch.hpp"
#include "GuardDomain/ControlAPI/EntranceProbe.hpp"
#include "Harness/Command.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

TEST(ControlServiceProgram, ServesSignedChallengesUnderTheKeyItWrites) {
    const std::string gateway = "0123456789abcdef0123.com";
    testsupport::TemporaryDirectory state("tovek-control-service");
    auto output = state.path() / "stdout";
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    pid_t pid = netns::startProcess(
        {.argv = {TOVEK_CONTROL_SERVICE_PATH, "--listen", "127.0.0.1", "--https-port", "0", "--http-port", "0",
                  "--key-id", std::string(EntranceTrust::keyID), "--state", state.path().string(), gateway},
         .stdoutFd = out});
    ::close(out);
    std::string ready;
    for (int i = 0; i < 500 && ready.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ready = readFile(output);
    }
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    unsigned httpsPort = 0;
    unsigned httpPort = 0;
    std::sscanf(ready.c_str(), "ready %u %u", &httpsPort, &httpPort);

    rt::Runtime runtime;
    http::SessionConfiguration configuration;
    configuration.extraTrustAnchors = readFile(state.path() / "ca.pem");
    configuration.connectTo = {gateway + ":443:127.0.0.1:" + std::to_string(httpsPort)};
    auto clock = std::make_shared<SignedControlClock>(runtime.sharedTimeSource());
    controltest::ControlFetch fetch(configuration, clock);
    auto key = encoding::base64UrlDecode(readFile(state.path() / "public-key"));
    ASSERT_TRUE(key);
    EntranceProbe probe(EntranceTrust(*key, std::string(EntranceTrust::keyID)), clock, fetch.function());
    auto verified = rt::blockOn(runtime, probe.challenge(gateway, "https", true, 0, 0));
    EXPECT_EQ(verified.health.host, gateway);
    EXPECT_NO_THROW(clock->now());
    EXPECT_EQ(netns::stopProcessGroup(pid, std::chrono::milliseconds(2000)), 0);
}

}  // namespace
}  // namespace tovek
