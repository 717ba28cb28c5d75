#include "CoreHost/CoreHostRig.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::corehost {

using namespace std::chrono_literals;

int exitOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return -WTERMSIG(waitStatus);
    return -1000;
}

ServeClient::ServeClient(netns::Sandbox& sandbox, const netns::Namespace& mac, const netns::TestUser& user,
                         const std::string& program)
    : uid_(user.uid) {
    int toClient[2];
    int fromClient[2];
    if (::pipe2(toClient, O_CLOEXEC) != 0 || ::pipe2(fromClient, O_CLOEXEC) != 0) {
        throw netns::HarnessError("pipe");
    }
    netns::ExecSpec spec{.argv = {program},
                         .netnsFd = mac.fd(),
                         .stdinFd = toClient[0],
                         .stdoutFd = fromClient[1],
                         .credentials = user.credentials(),
                         .environment = std::vector<std::string>{"HOME=" + user.home, "PATH=/usr/bin:/bin"}};
    process_ = &sandbox.spawn(spec);
    ::close(toClient[0]);
    ::close(fromClient[1]);
    input_ = toClient[1];
    output_ = fromClient[0];
    std::istringstream first(command("", 10s));
    std::string word;
    first >> word >> socket_ >> pid_ >> start_;
    if (word != "listening") throw netns::HarnessError("the test client did not start: " + first.str());
}

ServeClient::~ServeClient() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    process_->stop();
}

std::string ServeClient::command(const std::string& line, std::chrono::milliseconds wait) {
    return netns::exchangeLine(input_, output_, buffered_, line, wait, "error CLIENT_SILENT", "error CLIENT_GONE");
}

std::optional<pid_t> ServeClient::accept(std::chrono::seconds wait) {
    const std::string answer = command("accept " + std::to_string(wait.count()), wait + 5s);
    if (!answer.starts_with("accepted ")) return std::nullopt;
    return static_cast<pid_t>(std::stol(answer.substr(9)));
}

ServeClient::Answer ServeClient::send(const CoreRequest& request) {
    const std::string answer = command("send " + json::encode(request), 60s);
    if (answer.starts_with("reply ")) return {json::decode<CoreReply>(answer.substr(6)), ""};
    return {std::nullopt, answer.starts_with("error ") ? answer.substr(6) : answer};
}

bool ServeClient::closedWithin(std::chrono::milliseconds wait) {
    const auto seconds = std::to_string(static_cast<double>(wait.count()) / 1000.0);
    return command("closed " + seconds, wait + 5s) == "closed";
}

void ServeClient::close() { command("close", 5s); }

void ServeClient::kill() {
    ::kill(pid_, SIGKILL);
    netns::eventually([this] { return !process_->running(); });
}

void CoreHostRig::buildNamespaces() {
    if (auto reason = netns::sandboxUnavailableReason()) TOVEK_INTEGRATION_SKIP(*reason);
    layout.emplace(*run, netns::MacGatewayOptions{.lines = {"203.0.113.9"}});
    sandbox.emplace(netns::SandboxOptions{.privateEtc = true});
    // The host's may be a resolver manager's link, which the lease refuses to change.
    std::filesystem::remove(sandbox->hostPath("/etc/resolv.conf"));
    sandbox->writeFile("/etc/resolv.conf", resolvBefore);
    ASSERT_TRUE(netns::eventually([&] { return networkDump().find("tentative") == std::string::npos; }));
    before = networkDump();
}

void CoreHostRig::TearDown() {
    clients.clear();
    sandbox.reset();
    layout.reset();
    NetnsTest::TearDown();
}

ServeClient& CoreHostRig::startClient(std::size_t user) {
    clients.push_back(
        std::make_unique<ServeClient>(*sandbox, layout->mac, sandbox->users().at(user), TOVEK_SERVE_CLIENT));
    return *clients.back();
}

netns::BackgroundProcess& CoreHostRig::startCore(const ServeClient& client, CoreLaunch launch) {
    const std::string program = launch.program.empty() ? std::string(TOVEK_CORE_HOST_TEST_CORE) : launch.program;
    std::vector<std::string> argv;
    if (launch.workingDirectory) {
        const std::filesystem::path path(program);
        argv = {"/usr/bin/env", "-C", *launch.workingDirectory, "PATH=" + path.parent_path().string(),
                path.filename().string()};
    } else {
        argv = {program};
    }
    if (launch.withoutDevices) {
        argv.insert(argv.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                   "/bin/mount -t tmpfs none /dev && exec \"$0\" \"$@\""});
    }
    argv.push_back(launch.mode);
    const std::vector<std::string> session = launch.arguments.value_or(std::vector<std::string>{
        client.socket(), std::to_string(client.uid()), std::to_string(client.pid()), std::to_string(client.start())});
    argv.insert(argv.end(), session.begin(), session.end());
    return sandbox->spawn({.argv = argv,
                           .netnsFd = layout->mac.fd(),
                           .environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
}

netns::CommandResult CoreHostRig::runInMac(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return sandbox->run(argv, {.timeout = timeout, .netnsFd = layout->mac.fd()});
}

std::string CoreHostRig::crashedCapture(std::optional<uid_t> desktopUser) {
    std::vector<std::string> argv{TOVEK_LEASE_KILL_DRIVER,  "capture",          "0",
                                  "/var/lib/tovek/network", "/etc/resolv.conf", "/var/lib/tovek/proxy"};
    if (desktopUser) argv.push_back(std::to_string(*desktopUser));
    const auto captured = runInMac(argv);
    EXPECT_TRUE(captured.ok()) << captured.describe();
    EXPECT_NE(resolvConf(), resolvBefore);
    for (const auto& name : journalFiles()) {
        if (name.ends_with(".json")) return name.substr(0, name.size() - 5);
    }
    ADD_FAILURE() << "no journal";
    return "";
}

CoreRequest CoreHostRig::startRequest() {
    TunnelCandidate line;
    line.id = "line";
    line.profile.mtu = 1500;
    line.profile.peer.protocol = "vless";
    line.profile.peer.host = "203.0.113.9";
    line.profile.peer.port = 443;
    line.profile.peer.credential = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60";
    line.profile.peer.options = {{"security", "none"}, {"encryption", "none"}, {"type", "tcp"}};
    line.profile.route.mode = "global";
    TunnelPlan plan;
    plan.selectedID = line.id;
    plan.candidates = {line};
    CoreRequest request(CoreRequest::Command::start, plan, std::nullopt, std::nullopt, true, false);
    request.attemptID = Uuid::random();
    return request;
}

std::optional<CoreReply> CoreHostRig::pollUntil(ServeClient& client, RuntimePhase phase,
                                                std::chrono::milliseconds wait) {
    std::optional<CoreReply> last;
    netns::eventually(
        [&] {
            last = client.send(CoreRequest(CoreRequest::Command::status)).reply;
            return !last || last->status.phase == phase || (phase != RuntimePhase::stopped && last->error);
        },
        wait);
    return last;
}

bool CoreHostRig::networkLockHeld() {
    return runInMac({"/usr/bin/flock", "-n", "/var/lib/tovek/network/network.lock", "true"}).exitCode == 1;
}

bool CoreHostRig::endsWithin(netns::BackgroundProcess& process, std::chrono::milliseconds wait) {
    return netns::eventually([&] { return !process.running(); }, wait);
}

namespace {

std::vector<std::string> commandLine(const std::filesystem::path& process) {
    const std::string text = procFile(process / "cmdline");
    std::vector<std::string> arguments;
    std::string current;
    for (char c : text) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return arguments;
}

}  // namespace

std::string procFile(const std::filesystem::path& path) {
    // A process that ends while it is read makes read(2) fail with ESRCH, which std::ifstream turns into an
    // exception; a scan of /proc must take that as a process that is gone.
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

std::vector<std::string> CoreHostRig::commandLineOf(pid_t pid) { return commandLine("/proc/" + std::to_string(pid)); }

std::vector<pid_t> CoreHostRig::watchdogsOf(pid_t owner) const {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto arguments = commandLine(entry.path());
        if (arguments.size() == 5 && arguments[1] == "--watchdog" && arguments[3] == std::to_string(owner)) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

std::vector<std::string> CoreHostRig::journalFiles() const {
    std::vector<std::string> names;
    const std::filesystem::path folder = sandbox->hostPath("/var/lib/tovek/network");
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string CoreHostRig::resolvConf() const {
    std::ifstream in(sandbox->hostPath("/etc/resolv.conf"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string CoreHostRig::networkDump() const {
    return layout->mac.ip({"-j", "route", "show", "table", "all"}) +
           layout->mac.ip({"-j", "-6", "route", "show", "table", "all"}) + layout->mac.ip({"-j", "addr", "show"});
}

}  // namespace tovek::corehost
