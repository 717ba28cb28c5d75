// tovek_core_road: the core's whole road, as a newcomer runs it (scripts/run) and as CTest runs it (--ci).
//
//     tovek_core_road [--ci] [--application driver|store|gui] [--line vless-tls|reality|hysteria2] [--stray-route CIDR]
//                     [--leak-foreign-names]
//     tovek_core_road --recovery [--ci]
//     tovek_core_road --controller [--ci]
//
// As root it is the root half: it sweeps what an interrupted run left, reads the machine's network, lays out the
// namespaces and the mount sandbox, installs the built bundle signed with the test build's key, binds its own
// signed executable over the installed application executable, plays the service manager for the launch broker
// (the listening socket as descriptor 3, LISTEN_FDS=1), runs the application half as the test user and walks the
// road step by step, comparing "mac" with its snapshot after every stop and the machine with its first read at
// the end. Started as the installed application it is the application half (ApplicationHalf.cpp).
//
// Output: one line per step and check, "ok" or what differs, then a summary; exit 0 when every check passed,
// else 1. Ctrl-C: the core is stopped, its restore awaited, "mac" compared and everything torn down, exit 130; a
// second Ctrl-C ends at once and leaves the rest to the harness's guardians and the next run's sweep.
//
// --recovery: instead of steps 3 to 7, the line recovery of the real core: a VLESS line reached through a fault
// relay with a Hysteria 2 line beside it, the relay dropping the running line; then a second uplink taking over
// the default routes of "mac", once beside eth0 and once with eth0 down.
//
// --controller: instead of steps 3 to 7, the application's own tunnel controller as the application half, its core
// client launching through the privileged launch paths (RoadController.cpp).
//
// --application: who plays the application. "driver" (the default): this program's application half, which
// sends the core its plans itself. "store": the demo service joins the rig in a namespace of its own, and the real
// store and controller run headless as the demo user on a session bus of their own (the store driver bound over
// the installed application); it signs in with the demo account, gets the catalogue and the rule files from the
// service, and does each step as a user would (RoadStore.cpp): the line picked, the capture and routing modes set,
// connect, a switch of lines while connected, a sync through the line, a temporary exit bought and used, stop.
//
// --ci: no colours, and of the machine only resolv.conf is compared (other tests change the host's links
// meanwhile). --stray-route: a route added in "mac" after the first stop, which every later comparison must name.
// --leak-foreign-names: in every session the foreign name is also asked of resolver A from eth0 of "mac", beside
// the line, which the leak checks (d) must name.

#include "Road/Road.hpp"

namespace tovek::road {

int Road::run() {
    try {
        sweep();
        rigUp();
        const auto lines = options_.recovery || options_.controller || options_.application != Application::driver
                               ? std::vector<RoadLine>{}
                               : chosenLines();
        for (const auto& line : lines)
            lineStep(line);
        if (options_.application == Application::store) {
            storeRoad();
        } else if (options_.application == Application::gui) {
            guiRoad();
        } else if (options_.controller) {
            controllerRoad();
        } else if (options_.recovery) {
            relayDropStep();
            uplinkSwitchStep(false);
            uplinkSwitchStep(true);
        } else if (!options_.line || options_.line == "vless-tls") {
            rulesStep(lines.front());
            systemProxyStep(lines.front());
            if (options_.temporaryExit) temporaryExitStep(lines.front());
            killStep(lines.front());
        }
    } catch (const Interrupted&) {
        return interrupted();
    } catch (const Aborted&) {
    } catch (const std::exception& error) {
        report_.check("the road went on", error.what());
    }
    try {
        tearDown();
    } catch (const Interrupted&) {
        return interrupted();
    }
    return report_.summary() ? 0 : 1;
}

std::vector<RoadLine> Road::chosenLines() const {
    std::vector<RoadLine> chosen;
    for (const auto& line : catalogue(rig_ ? &*rig_ : nullptr)) {
        if (!options_.line || *options_.line == line.key) chosen.push_back(line);
    }
    return chosen;
}

namespace {

int usage() {
    std::cerr << "usage: tovek_core_road [--ci] [--application driver|store|gui] [--line vless-tls|reality|hysteria2]\n"
                 "                       [--stray-route CIDR] [--without-temporary-exit] [--leak-foreign-names]\n"
                 "       tovek_core_road --recovery [--ci]\n"
                 "       tovek_core_road --controller [--ci]\n";
    return 64;
}

}  // namespace

}  // namespace tovek::road

int main(int argc, char** argv) {
    using namespace tovek::road;
    if (argc > 0 && std::string_view(argv[0]).ends_with(tovek::layout::bundleApplication)) {
#ifdef TOVEK_ROAD_CONTROLLER
        if (argc > 1 && std::string_view(argv[1]) == "--controller") return runControllerHalf();
#endif
        return runApplicationHalf();
    }
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--ci") {
            options.ci = true;
        } else if (argument == "--recovery") {
            options.recovery = true;
#ifdef TOVEK_ROAD_CONTROLLER
        } else if (argument == "--controller") {
            options.controller = true;
#endif
        } else if (argument == "--leak-foreign-names") {
            options.leakForeignNames = true;
        } else if (argument == "--without-temporary-exit") {
            options.temporaryExit = false;
        } else if (argument == "--screenshots" && i + 1 < argc) {
            options.screenshots = argv[++i];
        } else if (argument == "--application" && i + 1 < argc) {
            const std::string_view who = argv[++i];
            if (who == "driver") {
                options.application = Application::driver;
#ifdef TOVEK_ROAD_STORE
            } else if (who == "store") {
                options.application = Application::store;
#endif
#ifdef TOVEK_ROAD_GUI
            } else if (who == "gui") {
                options.application = Application::gui;
#endif
            } else {
                return usage();
            }
        } else if ((argument == "--line" || argument == "--stray-route") && i + 1 < argc) {
            (argument == "--line" ? options.line : options.strayRoute) = argv[++i];
        } else {
            return usage();
        }
    }
    // Line recovery and the controller's road drive the core themselves.
    if (options.application != Application::driver && (options.recovery || options.controller)) return usage();
#ifdef TOVEK_ROAD_SHOTS
    if (options.screenshots.empty()) options.screenshots = TOVEK_ROAD_SHOTS;
#endif
    if (options.line) {
        bool known = false;
        for (const auto& line : catalogue(nullptr))
            known = known || line.key == *options.line;
        if (!known) return usage();
    }
    if (::geteuid() != 0) {
        std::cerr << "tovek_core_road: run as root (it makes network namespaces and a mount sandbox)\n";
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A half that ended is seen by its answer, not by a signal that ends the road before its teardown.
    ::signal(SIGPIPE, SIG_IGN);
    Report report(std::cout, !options.ci && ::isatty(STDOUT_FILENO));
    Road road(options, report);
    return road.run();
}
