#include "NativeCore/Broker/CoreLaunchBroker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CNative/CoreSocket.h"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Install/TrustedPath.hpp"
#include "MacSupport/Launch/BrokerTransport.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"
#include "MacSupport/Launch/PrivilegedExecutableSnapshot.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "MacSupport/Launch/ToolCommand.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Process/ChildProcess.hpp"

namespace tovek {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view applicationIdentifier = "com.tovekvpn.native.mac";
// The longest initial environment read of a caller; a longer one is refused.
constexpr std::size_t environmentLimit = 1 << 20;
// How long polkit may take to answer; within the application's 15 s wait for the broker's reply.
constexpr std::chrono::milliseconds policyLimit{8000};

// The whole environment of every core the broker starts.
const std::vector<std::string>& coreEnvironment() {
    static const std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=en_US.UTF-8"};
    return environment;
}

// The answer to a failed launch.
std::string replyCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MacError& error) {
        const std::string& code = error.code();
        if (error.kind() == MacError::Kind::system && code == "HELPER_BUSY") return code;
        if (error.kind() == MacError::Kind::invalid &&
            (code == "HELPER_PEER" || code == "HELPER_SOCKET" || code == "HELPER_SOCKET_OWNER")) {
            return code;
        }
    } catch (const std::system_error& error) {
        const auto& category = error.code().category();
        if (category == std::generic_category() || category == std::system_category())
            return platform::darwinErrnoCode(code::HELPER_POSIX_, error.code().value());
    } catch (...) {
    }
    return "HELPER_LAUNCH_REJECTED";
}

// A process whose environment asked the dynamic loader for code beside the program's own: the library search
// path, a preloaded library or an audit library. /proc/<pid>/environ is the environment the process started with.
bool loadsOtherCode(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const files::UniqueFd environ(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(environ.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > environmentLimit) return true;
    }
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = std::min(text.find('\0', begin), text.size());
        const std::string_view entry(text.data() + begin, end - begin);
        for (std::string_view name : {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="})
            if (entry.starts_with(name)) return true;
        begin = end + 1;
    }
    return false;
}

// True while the process of `pidfd` has not ended.
bool stillRunning(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
}

// The start time polkit names a process by: field 22 of /proc/<pid>/stat, in clock ticks since boot.
std::optional<std::string> polkitStartTime(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const files::UniqueFd stat(fd);
    char buffer[1024];
    const ssize_t n = ::read(stat.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    // The name in parentheses may hold blanks and parentheses: fields count from the last ")".
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (field == 22) {
            const std::string_view value = text.substr(at, end - at);
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

class Broker final : public CoreLaunchBroker {
    // Locked: children_ and stopping_ under lock_; the rest is the run loop's thread's.
public:
    Broker(const fs::path& core, std::chrono::milliseconds idleCheck);
    ~Broker() override = default;
    void run() override;

private:
    using Child = std::shared_ptr<platform::ChildProcess>;

    bool admits(const BrokerCaller& caller) const;
    // The system's policy for our launch action, asked of polkit for the caller's process (pid, start time and uid,
    // so a pid taken over cannot borrow the answer): yes without a prompt for a user of the active local session, an
    // administrator otherwise, which the broker cannot ask for, so that is a no.
    bool authorized(const BrokerCaller& caller) const;
    std::string answer(const BrokerRequest& request, const BrokerCaller& caller);
    void launch(const std::string& socket, std::uint32_t uid, pid_t pid, std::uint64_t birth, bool updater);
    // Reaps the cores whose pidfds were reported readable and frees their keys.
    void reapEnded(const std::vector<pollfd>& watched, const std::vector<std::pair<std::string, Child>>& children);
    void ended(const std::string& key, const Child& child);
    void wake() const;

    std::chrono::milliseconds idleCheck_;
    std::unique_ptr<PrivilegedExecutableSnapshot> snapshot_;
    fs::path core_;
    std::string guiRequirementText_;
    std::optional<codeid::Requirement> guiRequirement_;
    files::UniqueFd wakeup_;
    std::unique_ptr<BrokerServer> listener_;
    std::mutex lock_;  // guards children_ and stopping_
    std::map<std::string, Child> children_;
    bool stopping_ = false;
};

Broker::Broker(const fs::path& core, std::chrono::milliseconds idleCheck)
    : idleCheck_(idleCheck), wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeup_.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Ended cores must stay ours to reap: an ignored SIGCHLD inherited from whoever started us would let the
    // kernel reap them, and their pidfds would then never give a status.
    ::signal(SIGCHLD, SIG_DFL);
    // The listener first, so a broker that cannot have its socket fails before copying anything; it accepts
    // only once run() starts it.
    listener_ = std::make_unique<BrokerServer>(
        BrokerTransport::listen(layout::brokerSocket),
        [this](const BrokerRequest& request, const BrokerCaller& caller) { return answer(request, caller); },
        [this](const BrokerCaller& caller) { return admits(caller); });
    // The copy must be byte-identical to the running program, which must itself still be what it was signed as.
    const std::string self = PrivilegedService::executingRequirement();
    snapshot_ = std::make_unique<PrivilegedExecutableSnapshot>(core, self);
    PrivilegedService::validateExecuting(self);
    core_ = snapshot_->executable();
    const auto team = PrivilegedService::trustedTeam(core_);
    if (!team) throw MacError::system(code::HELPER_TRUSTED_SIGNATURE_REQUIRED);
    guiRequirementText_ = "anchor apple generic and certificate leaf[subject.OU] = \"" + *team +
                          "\" and identifier \"" + std::string(applicationIdentifier) + "\"";
    guiRequirement_ = codeid::Requirement::compile(guiRequirementText_);
    if (!guiRequirement_) throw MacError::system(code::HELPER_TRUSTED_SIGNATURE_REQUIRED);
}

// Without code signing enforced by the system, the broker checks who asked itself: only the installed
// application, run by a user with no library of theirs loaded into it, gets a root core. The code identity is a
// defence in depth here; the policy check of answer() is the gate.
bool Broker::admits(const BrokerCaller& caller) const {
    if (caller.uid == 0 || caller.pid < 2 || caller.start == 0 || caller.pidfd < 0) return false;
    const fs::path application = fs::path(layout::applicationBundle) / layout::bundleApplication;
    if (!layout::isRootControlled(application)) return false;
    struct stat installed {};
    if (::stat(application.c_str(), &installed) != 0 || !S_ISREG(installed.st_mode)) return false;
    // One descriptor for the file identity and the code identity, so both are of the same file.
    const files::UniqueFd running(
        ::open(("/proc/" + std::to_string(caller.pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat image {};
    if (running.get() < 0 || ::fstat(running.get(), &image) != 0 || image.st_dev != installed.st_dev ||
        image.st_ino != installed.st_ino) {
        return false;
    }
    const codeid::Check check = codeid::checkDescriptor(running.get());
    if (!check.valid() || !guiRequirement_->satisfiedBy(check.signature)) return false;
    if (loadsOtherCode(caller.pid)) return false;
    // Everything above was read of /proc/<pid>: it was the caller's while its pidfd has not ended, since a pid is
    // not given again before its process has ended. The start time tells the same of the request's birth.
    return stillRunning(caller.pidfd) && tv_process_start(caller.pid) == caller.start;
}

std::string Broker::answer(const BrokerRequest& request, const BrokerCaller& caller) {
    if (request.birth != caller.start) return "HELPER_PEER";
    if (!authorized(caller)) return "HELPER_NOT_AUTHORIZED";
    try {
        launch(request.socket, caller.uid, caller.pid, request.birth, request.updater);
        return "";
    } catch (...) {
        return replyCode(std::current_exception());
    }
}

bool Broker::authorized(const BrokerCaller& caller) const {
    const std::optional<std::string> start = polkitStartTime(caller.pid);
    if (!start) return false;
    try {
        const tool::Result answer =
            tool::run(std::string(layout::pkcheck),
                      {"--action-id", std::string(layout::launchAction), "--process",
                       std::to_string(caller.pid) + "," + *start + "," + std::to_string(caller.uid)},
                      {.limit = policyLimit});
        return answer.status == 0 && stillRunning(caller.pidfd);
    } catch (...) {
        return false;  // no policy service, or no answer in time: nobody is authorised
    }
}

void Broker::launch(const std::string& socket, std::uint32_t uid, pid_t pid, std::uint64_t birth, bool updater) {
    PrivilegedService::validateSocket(socket, uid);
    if (tv_process_matches(pid, birth) != 1) throw MacError::invalid(code::HELPER_PEER);
    const std::string key = std::to_string(uid) + ":" + std::to_string(pid) + ":" + std::to_string(birth) + ":" +
                            (updater ? "true" : "false");
    std::lock_guard guard(lock_);
    const std::string user = std::to_string(uid) + ":";
    const auto ofUser = std::count_if(children_.begin(), children_.end(),
                                      [&](const auto& entry) { return entry.first.starts_with(user); });
    if (stopping_ || children_.contains(key) || static_cast<std::size_t>(ofUser) >= coreLimit)
        throw MacError::system(code::HELPER_BUSY);
    auto child = std::make_shared<platform::ChildProcess>(
        platform::ChildProcess::Options{.executable = core_.string(),
                                        .arguments = {updater ? "--update" : "--serve", socket, std::to_string(uid),
                                                      std::to_string(pid), std::to_string(birth)},
                                        .environment = coreEnvironment()});
    child->start();  // its std::system_error is the answer's "HELPER_POSIX_"
    children_.emplace(key, std::move(child));
    wake();
}

void Broker::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeup_.get(), &one, sizeof one);
}

void Broker::ended(const std::string& key, const Child& child) {
    std::lock_guard guard(lock_);
    const auto entry = children_.find(key);
    if (entry != children_.end() && entry->second == child) children_.erase(entry);
}

void Broker::reapEnded(const std::vector<pollfd>& watched, const std::vector<std::pair<std::string, Child>>& children) {
    for (std::size_t i = 0; i < children.size(); ++i) {
        if ((watched[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const auto& [key, child] = children[i];
        if (child->reap()) ended(key, child);
    }
}

void Broker::run() {
    std::atomic<bool> stop{false};
    std::thread serving([this, &stop] { listener_->run(stop); });
    // The checks fall on a monotonic clock, so a change of the wall clock neither hastens nor delays them.
    auto next = Clock::now() + idleCheck_;
    for (;;) {
        std::vector<std::pair<std::string, Child>> children;
        {
            std::lock_guard guard(lock_);
            children.assign(children_.begin(), children_.end());
        }
        std::vector<pollfd> watched{{wakeup_.get(), POLLIN, 0}};
        for (const auto& entry : children)
            watched.push_back({entry.second->pidfd(), POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        const int ready = left > 0 ? ::poll(watched.data(), watched.size(), static_cast<int>(left)) : 0;
        if (ready > 0) {
            if ((watched[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto drained = ::read(wakeup_.get(), &count, sizeof count);
            }
            reapEnded(watched, children);
            continue;
        }
        if (ready < 0 || Clock::now() < next) continue;  // interrupted, or woken a little early
        next += idleCheck_;
        std::lock_guard guard(lock_);
        if (children_.empty()) {
            // No core can be added from here on, so the private copy is never removed under a running one.
            stopping_ = true;
            break;
        }
    }
    stop = true;
    serving.join();
}

}  // namespace

std::unique_ptr<CoreLaunchBroker> CoreLaunchBroker::create(const std::filesystem::path& core) {
    return std::make_unique<Broker>(core, std::chrono::duration_cast<std::chrono::milliseconds>(idleInterval));
}

#ifndef TOVEK_RELEASE_BUILD
std::unique_ptr<CoreLaunchBroker> CoreLaunchBroker::create(const std::filesystem::path& core,
                                                           std::chrono::milliseconds idleCheck) {
    return std::make_unique<Broker>(core, idleCheck);
}
#endif

}  // namespace tovek
