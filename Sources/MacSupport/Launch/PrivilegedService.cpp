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

// What systemctl says of one unit file.
enum class UnitAnswer { absent, masked, enabled, other };

UnitAnswer unitAnswer(std::string_view unit) {
    tool::Result result;
    try {
        result = tool::run(std::string(layout::systemctl), {"is-enabled", std::string(unit)},
                           {.limit = stateQueryLimit, .outputLimit = 256});
    } catch (...) {
        return UnitAnswer::absent;  // no systemctl, or no answer in time: nothing can be relied on
    }
    std::string_view answer = result.output;
    answer = answer.substr(0, answer.find('\n'));
    if (answer == "masked" || answer == "masked-runtime") return UnitAnswer::masked;
    // It exits 0 for the enabled states alone, and prints nothing or "not-found" for a unit it does not know.
    if (answer == "enabled" && result.status == 0) return UnitAnswer::enabled;
    if (answer.empty() || answer == "not-found" || answer == "bad") return UnitAnswer::absent;
    return UnitAnswer::other;
}

std::filesystem::path unitPath(std::string_view unit) {
    return std::filesystem::path(layout::unitDirectory) / std::string(unit);
}

}  // namespace

State registrationState() {
    const std::filesystem::path core = std::filesystem::path(layout::applicationBundle) / layout::bundleCore;
    if (!layout::isRootControlled(core)) return State::missing;
    const UnitAnswer socket = unitAnswer(layout::brokerSocketUnit);
    const UnitAnswer service = unitAnswer(layout::brokerServiceUnit);
    // A masked unit is a link to /dev/null where its file was: masking comes before the file checks.
    if (socket == UnitAnswer::masked || service == UnitAnswer::masked) return State::requiresApproval;
    if (socket == UnitAnswer::absent || service == UnitAnswer::absent) return State::missing;
    if (!layout::isRootControlled(unitPath(layout::brokerSocketUnit)) ||
        !layout::isRootControlled(unitPath(layout::brokerServiceUnit))) {
        return State::missing;
    }
    return socket == UnitAnswer::enabled ? State::enabled : State::notRegistered;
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
