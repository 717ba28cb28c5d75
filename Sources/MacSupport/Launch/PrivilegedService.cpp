#include "MacSupport/Launch/PrivilegedService.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/BrokerTransport.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"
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

}  // namespace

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
    if (!check.valid()) throw MacError::system("HELPER_SIGNATURE");
    return codeid::designatedRequirement(check.signature);
}

std::string executingRequirement() {
    const auto check = codeid::checkRunning();
    if (check.status == codeid::Status::unreadable) throw MacError::system("HELPER_SELF_CODE");
    if (!check.valid())
        throw MacError::system("HELPER_RUNNING_VALIDITY_" + std::to_string(static_cast<std::int32_t>(check.status)));
    return codeid::cdhashRequirement(check.signature.cdhash);
}

void validateExecuting(std::string_view requirement) {
    const auto compiled = codeid::Requirement::compile(requirement);
    const auto check = codeid::checkRunning();
    if (!compiled || !check.valid() || !compiled->satisfiedBy(check.signature))
        throw MacError::system("HELPER_RUNNING_SIGNATURE");
}

void validateSocket(std::string_view text, std::uint32_t uid) {
    const MacError shape = MacError::invalid("HELPER_SOCKET");
    const MacError owner = MacError::invalid("HELPER_SOCKET_OWNER");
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

}  // namespace tovek::PrivilegedService
