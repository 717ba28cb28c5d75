// The system settings page's authorisation card as the application runs it, inside a launch sandbox as a test
// user: its model over the real PrivilegedService (systemctl and pkexec being the sandbox's stubs).
//
//   tovek_authorization_card_driver look     the card once its checks are in
//   tovek_authorization_card_driver enable   the same, then its button pressed and the action run to its end
//
// Prints {"status": …, "button": …, "failure": …, "state": …} as one line of JSON.

#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "MacApp/Views/CoreAuthorizationSettings.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;

namespace {

const char* stateName(std::optional<PrivilegedService::State> state) {
    if (!state) return "";
    switch (*state) {
        case PrivilegedService::State::notRegistered:
            return "notRegistered";
        case PrivilegedService::State::enabled:
            return "enabled";
        case PrivilegedService::State::requiresApproval:
            return "requiresApproval";
        case PrivilegedService::State::missing:
            break;
    }
    return "missing";
}

// Runs the card's executor until `done` holds; the card's own work ends by itself (each tool has its limit).
template <class Done>
void runUntil(rt::Runtime& runtime, Done done) {
    while (!done())
        runtime.ioContext().run_one_for(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command != "look" && command != "enable") {
        std::fprintf(stderr, "usage: tovek_authorization_card_driver look|enable\n");
        return 2;
    }
    rt::Runtime runtime;
    CoreAuthorizationModel card(runtime.executor(), {});
    card.shown();
    runUntil(runtime, [&card] { return card.status() != QStringLiteral("正在检查授权状态…"); });
    if (command == "enable") {
        card.enable();
        runUntil(runtime, [&card] { return !card.enabling(); });
    }
    boost::json::object out{{"status", card.status().toStdString()},
                            {"button", card.button().toStdString()},
                            {"failure", card.failure().toStdString()},
                            {"state", stateName(card.state())}};
    std::printf("%s\n", boost::json::serialize(out).c_str());
    return 0;
}
