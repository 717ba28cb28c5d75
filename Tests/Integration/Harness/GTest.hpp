#pragma once

// GoogleTest glue for integration tests. A skip is right on a developer's machine without root, but
// in CI (CI=true) a skipped network test would hide that it never ran: there it fails instead.
//
//     TEST(Echo, OverVeth) {
//         TOVEK_REQUIRE_NETNS();
//         tovek::netns::NetnsRun run;
//         ...
//     }
//
// or derive a fixture from tovek::netns::NetnsTest, whose SetUp does both.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "Harness/Netns.hpp"
#include "Harness/Sandbox.hpp"

namespace tovek::netns {

inline bool runningInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

// Polls `done` until it holds or the (generous) bound passes; whether it held.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tovek::netns

// Skips the current test with `reason` (a streamable expression), or fails it in CI. Usable in a test
// body or a fixture's SetUp; returns from the enclosing function.
#define TOVEK_INTEGRATION_SKIP(reason)                                                            \
    do {                                                                                          \
        if (::tovek::netns::runningInCi()) {                                                      \
            FAIL() << "integration test cannot run, and CI=true forbids skipping it: " << reason; \
        } else {                                                                                  \
            GTEST_SKIP() << reason;                                                               \
        }                                                                                         \
    } while (false)

#define TOVEK_REQUIRE_NETNS()                                                   \
    do {                                                                        \
        if (auto tovekNetnsReason = ::tovek::netns::netnsUnavailableReason()) { \
            TOVEK_INTEGRATION_SKIP(*tovekNetnsReason);                          \
        }                                                                       \
    } while (false)

// The same for a mount sandbox (Harness/Sandbox.hpp).
#define TOVEK_REQUIRE_SANDBOX()                                                     \
    do {                                                                            \
        if (auto tovekSandboxReason = ::tovek::netns::sandboxUnavailableReason()) { \
            TOVEK_INTEGRATION_SKIP(*tovekSandboxReason);                            \
        }                                                                           \
    } while (false)

namespace tovek::netns {

// A fixture with a fresh run per test. Derived fixtures lay out their namespaces in
// buildNamespaces(), which runs only when namespaces are available.
class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_NETNS();
        run.emplace();
        buildNamespaces();
    }
    void TearDown() override { run.reset(); }
    virtual void buildNamespaces() {}

    std::optional<NetnsRun> run;
};

}  // namespace tovek::netns
