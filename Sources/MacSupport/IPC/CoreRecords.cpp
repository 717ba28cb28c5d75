#include "MacSupport/IPC/CoreRecords.hpp"

#include <utility>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"

namespace tovek {

CoreRequest::CoreRequest(Command command, std::optional<TunnelPlan> plan, std::optional<Bytes> rules,
                         std::optional<std::string> nodeID, std::optional<bool> tunEnabled,
                         std::optional<bool> systemProxyEnabled)
    : command(command),
      plan(std::move(plan)),
      rules(std::move(rules)),
      nodeID(std::move(nodeID)),
      tunEnabled(tunEnabled),
      systemProxyEnabled(systemProxyEnabled) {}

std::string_view CoreRequest::wireName(Command command) noexcept { return json::detail::enumText(command); }

std::optional<Bytes> admittedLocalFixture(const CoreRequest& request) {
    return admittedLocalFixture(request, localFixturesCompiledIn);
}

std::optional<Bytes> admittedLocalFixture(const CoreRequest& request, bool fixturesCompiledIn) {
    if (!request.localFixtureCertificate) return std::nullopt;
    if (!fixturesCompiledIn) throw MacError::invalid(code::LOCAL_FIXTURE_ONLY);
    return request.localFixtureCertificate;
}

CoreReply::CoreReply(RuntimeStatus status, std::optional<std::string> error,
                     std::optional<ProcessUsageSnapshot> processUsage)
    : status(std::move(status)), error(std::move(error)), processUsage(std::move(processUsage)) {}

}  // namespace tovek
