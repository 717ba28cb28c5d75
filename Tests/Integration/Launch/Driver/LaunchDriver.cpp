// The application's side of the launch tests, run inside a sandbox as a test user: the production core client
// and launch paths, as TovekMac uses them.
//
//   tovek_launch_driver state                    the broker's registration state
//   tovek_launch_driver register                 ensureRegistered
//   tovek_launch_driver launch CORE [--updater]  a launch, then a status request and stop
//   tovek_launch_driver login on|off BUNDLE      the login item saved
//
// Prints one DriverOutcome as JSON.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Driver/DriverOutcome.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/Client/CoreClient.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Launch/PrivilegedCoreLauncher.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "MacSupport/Login/LoginItem.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;

namespace {

// Turns one command line into a single DriverOutcome. main picks the branch and runs the
// asynchronous client calls to their end with rt::blockOn; what they throw inside the try blocks
// goes through codeOf, which gives a MacError's trace code, "cancelled", or "other: " and the
// message. A failed launch or registration is therefore still a printed outcome with exit status
// 0, and the caller must read its result. Status 64 means the arguments fit no branch, and then
// nothing is printed.
std::string codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MacError& e) {
        return e.traceCode();
    } catch (const rt::CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// The effective user id of a process, from the second field of its "Uid:" line.
std::optional<std::uint32_t> effectiveUID(std::int32_t pid) {
    // A line "Uid: 1000 0 0 0" gives 0, the second number. If the process has gone, the file does
    // not open, the loop never runs and the result is empty.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) {
            unsigned real = 0, effective = 0;
            if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) return effective;
        }
    }
    return std::nullopt;
}

const char* stateName(PrivilegedService::State state) {
    switch (state) {
        case PrivilegedService::State::notRegistered:
            return "notRegistered";
        case PrivilegedService::State::enabled:
            return "enabled";
        case PrivilegedService::State::requiresApproval:
            return "requiresApproval";
        case PrivilegedService::State::missing:
            return "missing";
    }
    // Reached only by a value outside the four enumerators; without it such a value would run off
    // the end of the function.
    return "?";
}

void launch(rt::Runtime& runtime, const std::string& core, bool updater, fixtures::DriverOutcome& outcome) {
    auto client = CoreClient::create(runtime.executor(), std::make_shared<PrivilegedCoreLauncher>());
    // Created outside the try block so that its snapshot can still be read after a launch that
    // threw.
    auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, std::nullopt);
    try {
        rt::blockOn(runtime, AttemptTrace::bind(trace, client->launch(core, updater, 90)));
        outcome.result = "ok";
    } catch (...) {
        outcome.result = codeOf(std::current_exception());
    }
    outcome.authorizations = client->authorizationCount();
    const auto snapshot = trace->snapshot();
    if (snapshot.first) outcome.events.push_back(*snapshot.first);
    for (const auto& event : snapshot.recent) {
        // The first event may also stand among the recent ones, so only higher sequences are
        // added: first 1 with recent 1, 2, 3 gives 1, 2, 3, and with recent 7, 8 it gives 1, 7, 8.
        if (outcome.events.empty() || event.sequence > outcome.events.back().sequence) outcome.events.push_back(event);
    }
    if (outcome.result != "ok") return;
    if (updater) {  // an update core answers only install and commitUpdate
        rt::blockOn(runtime, client->close());
        return;
    }
    try {
        const CoreReply reply = rt::blockOn(runtime, client->request(CoreRequest(CoreRequest::Command::status)));
        outcome.core = reply.coreProcessID;
        // Read before stop(), while the core still has its /proc entry.
        if (reply.coreProcessID) outcome.coreUID = effectiveUID(*reply.coreProcessID);
        rt::blockOn(runtime, client->stop());
    } catch (...) {
        // The prefix keeps a failure of the status request or the stop apart from a failed launch;
        // the events already collected stay.
        outcome.result = "after launch: " + codeOf(std::current_exception());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 64;
    fixtures::DriverOutcome outcome;
    rt::Runtime runtime({.ioThreads = 2});
    if (args[0] == "state" && args.size() == 1) {
        outcome.state = stateName(PrivilegedService::registrationState());
        outcome.result = "ok";
    } else if (args[0] == "register" && args.size() == 1) {
        try {
            rt::blockOn(runtime, PrivilegedService::ensureRegistered());
            outcome.result = "ok";
        } catch (...) {
            outcome.result = codeOf(std::current_exception());
        }
        // Read after success and failure alike, so a test can see whether a refused registration
        // changed anything.
        outcome.state = stateName(PrivilegedService::registrationState());
    } else if (args[0] == "launch" && (args.size() == 2 || (args.size() == 3 && args[2] == "--updater"))) {
        launch(runtime, args[1], args.size() == 3, outcome);
    } else if (args[0] == "login" && args.size() == 3 && (args[1] == "on" || args[1] == "off")) {
        try {
            LoginItem::save(args[1] == "on", args[2]);
            outcome.result = "ok";
        } catch (...) {
            outcome.result = codeOf(std::current_exception());
        }
    } else {
        return 64;
    }
    std::printf("%s\n", json::encode(outcome).c_str());
    return 0;
}
