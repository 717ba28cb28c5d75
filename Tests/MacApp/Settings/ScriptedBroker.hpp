#pragma once

// The core authorisation card's PrivilegedService, scripted: the state and availability it reads (on the worker
// thread), and administrator prompts that wait until the test answers them.
//
//     ScriptedBroker broker;
//     CoreAuthorizationModel card(main, broker.service());
//     card.enable();  … broker.prompts.front().resume(std::nullopt);  // granted ("ADMIN_CANCELLED": dismissed)

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MacApp/Views/CoreAuthorizationSettings.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Runtime/OneShot.hpp"

namespace tovek::storetest {

struct ScriptedBroker {
    std::atomic<PrivilegedService::State> state{PrivilegedService::State::notRegistered};
    std::atomic<bool> available{true};
    std::atomic<int> reads{0};
    // Runs on the worker before each reading (a test holds the reading there).
    std::function<void()> beforeRead;
    // Each prompt waits here until the test answers it: empty for granted, else the error code.
    std::deque<rt::OneShot<std::optional<std::string>>> prompts;
    std::vector<std::string> asked;  // "register" or "approve", in turn

    rt::Awaitable<void> prompt(std::string what) {
        asked.push_back(what);
        prompts.emplace_back();
        auto answer = co_await prompts.back().wait();
        if (answer) throw MacError::system(*answer);
    }
    CoreAuthorizationService service() {
        return {.registrationState =
                    [this] {
                        if (beforeRead) beforeRead();
                        ++reads;
                        return state.load();
                    },
                .persistentApprovalAvailable = [this](const std::filesystem::path&) { return available.load(); },
                .ensureRegistered = [this] { return prompt("register"); },
                .openSystemSettingsLoginItems = [this] { return prompt("approve"); },
                .core = std::filesystem::path("/opt/tovek/托维.app/Contents/Helpers/TovekCore")};
    }
};

}  // namespace tovek::storetest
