// The application half of the controller's road: the application's own tunnel controller with its production
// parts (the core client over the privileged launch paths, the bundle around this program, the user's storage
// folder, the physical path monitor), run by the sandbox's test user as the installed application and driven by
// the root half one line at a time on stdin; every command is answered by one line on stdout. The main executor
// runs here between commands, so the controller's own polling goes on while the root half is busy elsewhere.
//
//     start FILE   the plan in FILE (JSON), TUN on, no system proxy     -> "ok"; the start runs on
//     started      "pending", "done", or "error <text>" once it ended
//     state        "<phase> <runtime phase> <the runtime's newest event or -> <failure or ->"
//     poll         one status request, then as state
//     stop         stopRecovery(), answered when it returned: "stopped" or "error <text>"
//     forget       forgetPlan() -> "ok"
//     start-stop FILE  a start as above and, as soon as the core was launched (its request then on its way), a
//                  stop: "stopped in-flight" while the start had no reply yet, "stopped answered" otherwise
//     retries      the refusals the last start retried, from its attempt trace: "<count> <code> <code> …"

#include "Road/ControllerHalf.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <boost/describe/enum_to_string.hpp>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacApp/Controller/ApplicationController.hpp"
#include "MacApp/Controller/TunnelController.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::road {

namespace {

std::string oneLine(std::string text) {
    for (auto& c : text)
        if (c == '\n') c = ' ';
    return text.empty() ? "-" : text;
}

std::string stateOf(const TunnelController& controller) {
    const auto& events = controller.runtime().events;
    return std::string(boost::describe::enum_to_string(controller.phase(), "?")) + " " +
           boost::describe::enum_to_string(controller.runtime().phase, "?") + " " +
           (events.empty() ? "-" : boost::describe::enum_to_string(events.back().code, "?")) + " " +
           oneLine(controller.failure().value_or(""));
}

// Runs the main executor until `task` ended.
template <class Task>
void finish(rt::Runtime& runtime, Task& task) {
    while (!task.isFinished()) {
        runtime.mainLoop().runReady();
        ::usleep(2000);
    }
    runtime.mainLoop().runReady();
}

}  // namespace

int runControllerHalf() {
    rt::Runtime runtime;
    auto controller =
        TunnelController::create(runtime.mainExecutor(), applicationControllerDependencies(runtime.executor()));
    std::optional<rt::Task<void>> start;
    std::shared_ptr<AttemptTrace> trace;
    std::string input;
    std::cout << "ready" << std::endl;
    for (;;) {
        runtime.mainLoop().runReady();
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        if (::poll(&ready, 1, 5) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) break;
        input.append(chunk, static_cast<std::size_t>(n));
        for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
            std::istringstream line(input.substr(0, end));
            input.erase(0, end + 1);
            std::string command, argument;
            line >> command >> argument;
            std::string answer;
            if (command == "start" || command == "start-stop") {
                std::ifstream file(argument);
                std::string plan((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, AttemptMode::tunOnly);
                start.emplace(
                    rt::spawn(runtime.mainExecutor(),
                              AttemptTrace::bind(trace, controller->start(plan, true, false, Uuid::random()))));
            }
            if (command == "start") {
                answer = "ok";
            } else if (command == "start-stop") {
                const auto launched = [&] {
                    const auto snapshot = trace->snapshot();
                    const auto isLaunch = [](const AttemptEvent& event) {
                        return event.step == TraceStep::launchHelper && event.outcome == TraceOutcome::ok;
                    };
                    return (snapshot.first && isLaunch(*snapshot.first)) ||
                           std::any_of(snapshot.recent.begin(), snapshot.recent.end(), isLaunch);
                };
                while (!start->isFinished() && !launched()) {
                    runtime.mainLoop().runReady();
                    ::usleep(1000);
                }
                const bool inFlight = !start->isFinished();
                auto stop = rt::spawn(runtime.mainExecutor(), controller->stopRecovery());
                finish(runtime, stop);
                answer = stop.error() ? "error " + oneLine(userText(stop.error()))
                                      : std::string("stopped ") + (inFlight ? "in-flight" : "answered");
            } else if (command == "started") {
                answer = !start                 ? "error no start"
                         : !start->isFinished() ? "pending"
                         : start->error()       ? "error " + oneLine(userText(start->error()))
                                                : "done";
            } else if (command == "state") {
                answer = stateOf(*controller);
            } else if (command == "poll") {
                auto poll = rt::spawn(runtime.mainExecutor(), controller->refreshStatus());
                finish(runtime, poll);
                answer = stateOf(*controller);
            } else if (command == "stop") {
                auto stop = rt::spawn(runtime.mainExecutor(), controller->stopRecovery());
                finish(runtime, stop);
                answer = stop.error() ? "error " + oneLine(userText(stop.error())) : "stopped";
            } else if (command == "retries") {
                int count = 0;
                std::string codes;
                std::vector<AttemptEvent> events;
                if (trace) {
                    const auto snapshot = trace->snapshot();
                    if (snapshot.first) events.push_back(*snapshot.first);
                    events.insert(events.end(), snapshot.recent.begin(), snapshot.recent.end());
                }
                for (const auto& event : events) {
                    if (event.step != TraceStep::ipcRequest || event.outcome == TraceOutcome::ok) continue;
                    ++count;
                    codes += " " + (event.cause && event.cause->label ? *event.cause->label : std::string("?"));
                }
                answer = std::to_string(count) + codes;
            } else if (command == "forget") {
                controller->forgetPlan();
                answer = "ok";
            } else {
                answer = "error unknown command";
            }
            std::cout << answer << std::endl;
        }
    }
    auto stop = rt::spawn(runtime.mainExecutor(), controller->stopRecovery());
    finish(runtime, stop);
    controller.reset();
    runtime.mainLoop().runReady();
    return 0;
}

}  // namespace tovek::road
