#include "MacSupport/Launch/BrokerApproval.hpp"

#include <system_error>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/ToolCommand.hpp"

namespace tovek::PrivilegedService {

rt::Awaitable<void> openSystemSettingsLoginItems() {
    auto unmask = [](const rt::CancelFlag&) {
        // As the registration's prompt: no limit, the user answers it.
        tool::Result result;
        try {
            result = tool::run(std::string(layout::pkexec),
                               {std::string(layout::systemctl), "unmask", std::string(layout::brokerSocketUnit),
                                std::string(layout::brokerServiceUnit)},
                               {});
        } catch (const std::system_error&) {
            throw MacError::system(code::ADMIN_AUTHORIZATION_FAILED);
        }
        if (result.status == 126) throw MacError::system(code::ADMIN_CANCELLED);
        if (result.status == 127) throw MacError::system(code::ADMIN_AUTHORIZATION_FAILED);
        if (result.status != 0)
            throw MacError::system(std::string(code::HELPER_REGISTRATION_) + std::to_string(result.status));
    };
    co_await rt::runBlocking(unmask);
    co_await rt::checkCancellation();
    co_await ensureRegistered();
}

}  // namespace tovek::PrivilegedService
