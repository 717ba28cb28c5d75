// The controller's road (--controller): the application's own tunnel controller, its core client launching
// through the privileged launch paths (the broker's registration read from the units in /etc/systemd/system and a
// systemctl stub, the broker on the socket this process holds), driving the real core over the VLESS line of
// v2ray in "gw": connect, poll and stop; SIGKILL of the core; "mac"'s uplink down during a start and up again; a
// stop during a start that a fault relay holds; a stop while the start's request still waits for its reply.

#include <sys/stat.h>

#include "Road/Road.hpp"

namespace tovek::road {

namespace {

// The controller's half (ControllerHalf.cpp), run by the test user in "mac", one command line and one answer line.
class ControllerDriver {
public:
    ControllerDriver(netns::Sandbox& sandbox, const netns::Namespace& mac, const netns::TestUser& user) {
        int toHalf[2];
        int fromHalf[2];
        if (::pipe2(toHalf, O_CLOEXEC) != 0 || ::pipe2(fromHalf, O_CLOEXEC) != 0) throw netns::HarnessError("pipe");
        process_ = &sandbox.spawn({.argv = {installedApplication, "--controller"},
                                   .netnsFd = mac.fd(),
                                   .stdinFd = toHalf[0],
                                   .stdoutFd = fromHalf[1],
                                   .credentials = user.credentials(),
                                   .environment = std::vector<std::string>{"HOME=" + user.home, "PATH=/usr/bin:/bin"}});
        ::close(toHalf[0]);
        ::close(fromHalf[1]);
        input_ = toHalf[1];
        output_ = fromHalf[0];
        if (const auto first = command("", 10s); first != "ready") {
            throw netns::HarnessError("the controller's half did not start: " + first + "\n" + process_->output());
        }
    }
    ~ControllerDriver() {
        ::close(input_);
        ::close(output_);
        // Its end of input stops the tunnel; what is left the sandbox ends.
        netns::waitFor(process_->pid(), 20s);
        process_->stop();
    }
    ControllerDriver(const ControllerDriver&) = delete;
    ControllerDriver& operator=(const ControllerDriver&) = delete;

    std::string command(const std::string& line, std::chrono::milliseconds wait = 120s) {
        return netns::exchangeLine(input_, output_, buffered_, line, wait, "error HALF_SILENT",
                                   "error HALF_GONE: " + process_->output());
    }
    // The state once connected, or the last one read within `bound`.
    std::string connected(std::chrono::milliseconds bound) {
        std::string answer;
        waitFor(
            [&] {
                answer = command("state");
                return !answer.starts_with("connecting") && !answer.starts_with("preparing");
            },
            bound);
        return answer;
    }
    // The start's outcome once it ended ("done" or "error …"), or "pending" after `bound`.
    std::string started(std::chrono::milliseconds bound) {
        std::string answer;
        waitFor(
            [&] {
                answer = command("started");
                return answer != "pending";
            },
            bound);
        return answer;
    }
    std::string output() const { return process_->output(); }

private:
    netns::BackgroundProcess* process_ = nullptr;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

std::string expectPrefix(const std::string& answer, const std::string& prefix) {
    return answer.starts_with(prefix) ? "" : "answered \"" + answer + "\"";
}

double secondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string seconds(double value) {
    std::ostringstream text;
    text.precision(2);
    text << std::fixed << value << " s";
    return text.str();
}

}  // namespace

std::vector<pid_t> serveCores(const netns::Sandbox& sandbox) {
    struct stat own {};
    if (::stat(("/proc/" + std::to_string(sandbox.holderPid()) + "/ns/mnt").c_str(), &own) != 0) return {};
    std::vector<pid_t> cores;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat ns {};
        if (::stat((entry.path() / "ns/mnt").c_str(), &ns) != 0 || ns.st_ino != own.st_ino || ns.st_dev != own.st_dev)
            continue;
        const std::string cmdline = readAll(entry.path() / "cmdline");
        const auto first = cmdline.find('\0');
        if (first != std::string::npos && cmdline.compare(first + 1, 8, std::string("--serve\0", 8)) == 0)
            cores.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return cores;
}

void Road::registerBroker() {
#ifdef TOVEK_PACKAGE_FILE
    installation_->registerPackagedBroker();
#else
    installation_->registerBroker(TOVEK_UNIT_FOLDER);
#endif
}

std::string Road::writePlan(const TunnelPlan& plan, const std::string& name) const {
    const std::string path = "/tmp/" + name + ".json";
    const auto& user = sandbox_->users()[0];
    sandbox_->writeFile(path, json::encode(plan), 0600, user.uid, user.gid);
    return path;
}

void Road::controllerRoad() {
    const auto vless = catalogue(&*rig_).front();
    const std::string direct = writePlan(plan(vless, RoutingMode::global), "vless");
    const auto relayed = recoveryLines();
    const std::string held = writePlan(plan({relayed.front()}, relayed.front(), RoutingMode::global), "relayed");
    installation_->ensureBroker();
    ControllerDriver half(*sandbox_, rig_->mac, sandbox_->users()[0]);

    report_.step("C1 " + vless.title + ": connect, poll, stop");
    report_.check("start", expectPrefix(half.command("start " + direct), "ok"));
    if (report_.check("the core accepted the start", expectPrefix(half.started(60s), "done"))) {
        report_.check("connected (the controller's own polls)",
                      expectPrefix(half.connected(30s), "connected connected"));
        report_.check("a poll keeps it connected", expectPrefix(half.command("poll"), "connected connected"));
        report_.check("the core took mac's network over",
                      compare(macBefore_, macSnapshot()).empty() ? "mac is as in its snapshot" : "");
    }
    report_.check("stop", expectPrefix(half.command("stop"), "stopped"));
    report_.check("disconnected", expectPrefix(half.command("state"), "disconnected"));
    compareMac("mac as in its snapshot");

    report_.step("C2 " + vless.title + ": SIGKILL of the core");
    installation_->ensureBroker();
    half.command("start " + direct);
    if (report_.check("the core accepted the start", expectPrefix(half.started(60s), "done")) &&
        report_.check("connected", expectPrefix(half.connected(30s), "connected connected"))) {
        const auto cores = serveCores(*sandbox_);
        if (report_.check("one serve core", cores.size() == 1 ? "" : std::to_string(cores.size()) + " cores")) {
            ::kill(cores.front(), SIGKILL);
            const std::string polled = half.command("poll");
            // The runtime as last read, with the event `interrupted` on top, and a failure text.
            const std::string prefix = "failed connected interrupted ";
            report_.check(
                "the next poll: failed, interrupted, the failure text",
                polled.starts_with(prefix) && polled.size() > prefix.size() + 1 ? "" : "answered \"" + polled + "\"");
            report_.note("the failure text: " + polled.substr(std::min(polled.size(), prefix.size())));
            compareMac("the watchdog restored mac", 15s);
        }
    }
    half.command("stop");
    half.command("forget");

    report_.step("C3 " + vless.title + ": mac's uplink down during the start, then up");
    installation_->ensureBroker();
    rig_->mac.sysctl("net.ipv6.conf.eth0.keep_addr_on_down", "1");
    rig_->mac.setDown("eth0");
    half.command("start " + direct);
    // The core refuses after waiting a few seconds for a network itself; the controller waits 1, 2, 4, 8 s between
    // the tries. Once the third refusal came it is inside the 4 s wait, which the uplink's return cuts short.
    std::string retried;
    waitFor(
        [&] {
            retried = half.command("retries");
            return std::stoi(retried) >= 3;
        },
        60s);
    const std::string refused = " CORE_OPERATION_FAILED_NO_PHYSICAL_NETWORK";
    const std::string pending = half.command("started");
    report_.check("three refusals, each CORE_OPERATION_FAILED_NO_PHYSICAL_NETWORK, and the start still retries",
                  retried == "3" + refused + refused + refused && pending == "pending"
                      ? ""
                      : "the trace's refusals: " + retried + "; the start: " + pending);
    report_.note("the controller meanwhile: " + half.command("state"));
    const auto up = std::chrono::steady_clock::now();
    rig_->useFirstUplink();
    const std::string after = half.started(60s);
    const double retry = secondsSince(up);
    report_.check("the core accepted the start once the uplink is back", expectPrefix(after, "done"));
    report_.note("the core accepted the start " + seconds(retry) + " after the uplink came back");
    report_.check("the path report cut the 4 s wait short (within 2 s)", retry < 2 ? "" : "took " + seconds(retry));
    report_.check("stop", expectPrefix(half.command("stop"), "stopped"));
    waitFor([&] { return rig_->mac.ip({"-j", "addr", "show"}).find("tentative") == std::string::npos; }, 10s);
    compareMac("mac as in its snapshot");

    report_.step("C4 a stop during a start that the fault relay holds");
    installation_->ensureBroker();
    rig_->setFaultRelay(0, "drop");
    half.command("start " + held);
    report_.check("the core accepted the start", expectPrefix(half.started(60s), "done"));
    report_.check("the line is held: still connecting after 5 s", expectPrefix(half.connected(5s), "connecting"));
    report_.check("stop", expectPrefix(half.command("stop"), "stopped"));
    const auto stopped = std::chrono::steady_clock::now();
    report_.check("disconnected", expectPrefix(half.command("state"), "disconnected"));
    if (compareMac("mac as in its snapshot after the stop", 30s)) {
        report_.note("the network was back " + seconds(secondsSince(stopped)) + " after the stop returned");
    }
    rig_->setFaultRelay(0, "pass");

    report_.step("C5 a stop while the start's request has no reply yet");
    installation_->ensureBroker();
    const std::string unconfirmed = half.command("start-stop " + direct);
    const auto returned = std::chrono::steady_clock::now();
    report_.check("stopped with the start's request in flight", expectPrefix(unconfirmed, "stopped in-flight"));
    report_.check("disconnected at once", expectPrefix(half.command("state"), "disconnected"));
    // "mac" may still be as before because the core had not begun its take-over: its session's end, which gives
    // back whatever it took, comes first.
    const bool ended = waitFor([&] { return serveCores(*sandbox_).empty(); }, 30s);
    const double coreGone = secondsSince(returned);
    if (report_.check("the core's session ended", ended ? "" : "a serve core still runs 30 s after the stop") &&
        compareMac("mac as in its snapshot after the stop", 30s)) {
        report_.note("the core ended " + seconds(coreGone) + " and the network was back " +
                     seconds(secondsSince(returned)) + " after the stop returned, unconfirmed by the core");
    }
}

}  // namespace tovek::road
