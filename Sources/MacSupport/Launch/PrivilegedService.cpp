#include "MacSupport/Launch/PrivilegedService.hpp"

#include <algorithm>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"

namespace tovek::PrivilegedService {
namespace {

bool isTeamIdentifier(std::string_view team) {
  return team.size() == 10 && std::all_of(team.begin(), team.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

codeid::Check checkPathOrBundle(const std::filesystem::path &path) {
  std::error_code error;
  if (std::filesystem::is_directory(
          std::filesystem::symlink_status(path, error)))
    return codeid::checkBundle(path);
  return codeid::checkFile(path);
}

} // namespace

std::optional<std::string> trustedTeam(const std::filesystem::path &path) {
  const auto check = checkPathOrBundle(path);
  static const auto anchor =
      codeid::Requirement::compile("anchor apple generic");
  if (!check.valid() || !anchor->satisfiedBy(check.signature) ||
      !isTeamIdentifier(check.signature.team))
    return std::nullopt;
  return check.signature.team;
}

bool persistentApprovalAvailable(const std::filesystem::path &core) {
  const std::filesystem::path bundle =
      core.parent_path().parent_path().parent_path();
  if (bundle.extension() != ".app")
    return false;
  const auto coreTeam = trustedTeam(core);
  const auto bundleTeam = trustedTeam(bundle);
  return coreTeam && bundleTeam && *coreTeam == *bundleTeam;
}

std::string requirement(const std::filesystem::path &path) {
  const auto check = checkPathOrBundle(path);
  if (!check.valid())
    throw MacError::system("HELPER_SIGNATURE");
  return codeid::designatedRequirement(check.signature);
}

std::string executingRequirement() {
  const auto check = codeid::checkRunning();
  if (check.status == codeid::Status::unreadable)
    throw MacError::system("HELPER_SELF_CODE");
  if (!check.valid())
    throw MacError::system(
        "HELPER_RUNNING_VALIDITY_" +
        std::to_string(static_cast<std::int32_t>(check.status)));
  return codeid::cdhashRequirement(check.signature.cdhash);
}

void validateExecuting(std::string_view requirement) {
  const auto compiled = codeid::Requirement::compile(requirement);
  const auto check = codeid::checkRunning();
  if (!compiled || !check.valid() || !compiled->satisfiedBy(check.signature))
    throw MacError::system("HELPER_RUNNING_SIGNATURE");
}

} // namespace tovek::PrivilegedService
