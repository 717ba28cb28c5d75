#include "MacSupport/Launch/PrivilegedService.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Install/TrustedPath.hpp"
#include "MacSupport/Launch/BrokerTransport.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"
#include "MacSupport/Launch/ToolCommand.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::PrivilegedService {
namespace {

bool isTeamIdentifier(std::string_view team) {
    return team.size() == 10 && std::all_of(team.begin(), team.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

codeid::Check checkPathOrBundle(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return codeid::checkBundle(path);
    return codeid::checkFile(path);
}

// What the service manager says of one unit: the file it loaded the unit from, and the unit file's state.
struct UnitAnswer {
    enum class Kind { absent, masked, enabled, other } kind = Kind::absent;
    std::filesystem::path fragment;
};

// The value of "<key>=" in the lines systemctl show prints (in the manager's order, not the asked one).
std::string_view property(std::string_view output, std::string_view key) {
    while (!output.empty()) {
        const std::string_view line = output.substr(0, output.find('\n'));
        output.remove_prefix(std::min(output.size(), line.size() + 1));
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

// Asks systemd rather than looking in one folder: a package puts its units in /lib/systemd/system, a copied
// installation in /etc/systemd/system, and an administrator's copy in /etc overrides the package's.
UnitAnswer unitAnswer(std::string_view unit) {
    tool::Result result;
    try {
        result = tool::run(std::string(layout::systemctl),
                           {"show", "-p", "FragmentPath,UnitFileState", std::string(unit)}, {.limit = stateQueryLimit});
    } catch (...) {
        return {};  // no systemctl, or no answer in time: nothing can be relied on
    }
    if (result.status != 0) return {};  // no service manager to ask
    const std::string_view state = property(result.output, "UnitFileState");
    // A masked unit is a link to /dev/null where its file was: masking comes before the file checks.
    if (state == "masked" || state == "masked-runtime") return {UnitAnswer::Kind::masked, {}};
    // A unit systemd does not know has neither a file nor a state.
    const std::filesystem::path fragment(property(result.output, "FragmentPath"));
    if (state.empty() || state == "bad" || !fragment.is_absolute()) return {};
    return {state == "enabled" ? UnitAnswer::Kind::enabled : UnitAnswer::Kind::other, fragment};
}

}  // namespace

State registrationState() {
    const std::filesystem::path core = std::filesystem::path(layout::applicationBundle) / layout::bundleCore;
    if (!layout::isRootControlled(core)) return State::missing;
    const UnitAnswer socket = unitAnswer(layout::brokerSocketUnit);
    const UnitAnswer service = unitAnswer(layout::brokerServiceUnit);
    using Kind = UnitAnswer::Kind;
    if (socket.kind == Kind::masked || service.kind == Kind::masked) return State::requiresApproval;
    if (socket.kind == Kind::absent || service.kind == Kind::absent) return State::missing;
    // The root daemon would run what a writable unit file says.
    if (!layout::isRootControlledThroughRootLinks(socket.fragment) ||
        !layout::isRootControlledThroughRootLinks(service.fragment)) {
        return State::missing;
    }
    return socket.kind == Kind::enabled ? State::enabled : State::notRegistered;
}

void prepare(State state, const std::function<void()>& registerService) {
    switch (state) {
        case State::requiresApproval:
            throw MacError::system(code::HELPER_APPROVAL_REQUIRED);
        case State::missing:
            throw MacError::system(code::HELPER_MISSING);
        case State::notRegistered:
            registerService();
            return;
        case State::enabled:
            return;
    }
}

rt::Awaitable<void> ensureRegistered() {
    auto readState = [](const rt::CancelFlag&) { return registrationState(); };
    // The registering itself waits for the prompt, off this executor: the decision only notes that it is due.
    bool registering = false;
    auto noteRegistering = [&registering] { registering = true; };
    prepare(co_await rt::runBlocking(readState), noteRegistering);
    if (!registering) co_return;
    auto enable = [](const rt::CancelFlag&) {
        // The prompt stays until it is answered: no limit, and the flag is not looked at.
        tool::Result result;
        try {
            result = tool::run(
                std::string(layout::pkexec),
                {std::string(layout::systemctl), "enable", "--now", std::string(layout::brokerSocketUnit)}, {});
        } catch (const std::system_error&) {
            throw MacError::system(code::ADMIN_AUTHORIZATION_FAILED);  // no pkexec
        }
        if (result.status == 126) throw MacError::system(code::ADMIN_CANCELLED);
        if (result.status == 127) throw MacError::system(code::ADMIN_AUTHORIZATION_FAILED);
        if (result.status != 0)
            throw MacError::system(std::string(code::HELPER_REGISTRATION_) + std::to_string(result.status));
    };
    co_await rt::runBlocking(enable);
    co_await rt::checkCancellation();
    if (co_await rt::runBlocking(readState) != State::enabled) throw MacError::system(code::HELPER_APPROVAL_REQUIRED);
}

std::optional<std::string> trustedTeam(const std::filesystem::path& path) {
    const auto check = checkPathOrBundle(path);
    static const auto anchor = codeid::Requirement::compile("anchor apple generic");
    if (!check.valid() || !anchor->satisfiedBy(check.signature) || !isTeamIdentifier(check.signature.team))
        return std::nullopt;
    return check.signature.team;
}

bool persistentApprovalAvailable(const std::filesystem::path& core) {
    const std::filesystem::path bundle = core.parent_path().parent_path().parent_path();
    if (bundle.extension() != ".app") return false;
    const auto coreTeam = trustedTeam(core);
    const auto bundleTeam = trustedTeam(bundle);
    return coreTeam && bundleTeam && *coreTeam == *bundleTeam;
}

std::string requirement(const std::filesystem::path& path) {
    const auto check = checkPathOrBundle(path);
    if (!check.valid()) throw MacError::system(code::HELPER_SIGNATURE);
    return codeid::designatedRequirement(check.signature);
}

std::string executingRequirement() {
    const auto check = codeid::checkRunning();
    if (check.status == codeid::Status::unreadable) throw MacError::system(code::HELPER_SELF_CODE);
    if (!check.valid())
        throw MacError::system(std::string(code::HELPER_RUNNING_VALIDITY_) +
                               std::to_string(static_cast<std::int32_t>(check.status)));
    return codeid::cdhashRequirement(check.signature.cdhash);
}

void validateExecuting(std::string_view requirement) {
    const auto compiled = codeid::Requirement::compile(requirement);
    const auto check = codeid::checkRunning();
    if (!compiled || !check.valid() || !compiled->satisfiedBy(check.signature))
        throw MacError::system(code::HELPER_RUNNING_SIGNATURE);
}

void validateSocket(std::string_view text, std::uint32_t uid) {
    const MacError shape = MacError::invalid(code::HELPER_SOCKET);
    const MacError owner = MacError::invalid(code::HELPER_SOCKET_OWNER);
    if (text.size() > 104 || text.empty() || text.back() == '/') throw shape;
    const std::filesystem::path path(text);
    if (path.lexically_normal().string() != text) throw shape;
    const std::filesystem::path folder = path.parent_path();
    const std::string folderName = folder.filename().string();
    if (folder.parent_path() != "/tmp" || path.filename() != "control.sock" || !folderName.starts_with("tvmac-") ||
        !Uuid::parse(std::string_view(folderName).substr(6))) {
        throw shape;
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != uid ||
        (status.st_mode & 077) != 0) {
        throw owner;
    }
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != uid) throw owner;
}

rt::Awaitable<void> requestLaunch(std::filesystem::path core, std::string socket, std::uint64_t birth, bool updater,
                                  std::string broker) {
    (void)requirement(core);
    auto exchange = [request = BrokerRequest{std::move(socket), birth, updater},
                     broker = std::move(broker)](const rt::CancelFlag& flag) {
        return BrokerTransport::exchange(broker, request, launchTimeout, flag);
    };
    const std::string reply = co_await rt::runBlocking(std::move(exchange));
    if (!reply.empty()) throw MacError::system(reply);
}

rt::Awaitable<void> launch(std::filesystem::path core, std::string socket, std::uint64_t birth, bool updater) {
    co_await ensureRegistered();
    co_await requestLaunch(std::move(core), std::move(socket), birth, updater);
}

}  // namespace tovek::PrivilegedService
