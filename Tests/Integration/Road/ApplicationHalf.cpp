// The application half of the road: the driver's own executable, signed as the application and bound over the
// installed application executable, run there by the sandbox's test user in "mac". It is the core-host tests'
// client (CoreHost/ServeClient/ServeClientLoop.hpp, driven by CoreHostRig.hpp's ServeClient), except that each
// accept first asks the broker for a serve core over the broker socket, as the application does, and that it
// keeps its core with a status request every 2 s while the root half is busy elsewhere.

#include "Road/ApplicationHalf.hpp"

#include <unistd.h>

#include "CNative/CoreSocket.h"
#include "CoreHost/ServeClient/ServeClientLoop.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/BrokerTransport.hpp"

namespace tovek::road {

int runApplicationHalf() {
    corehost::ServeClientOptions options;
    options.keepAlive = true;
    options.askForCore = [](const std::string& socket) -> std::string {
        try {
            rt::CancelFlag flag;
            return BrokerTransport::exchange(layout::brokerSocket,
                                             BrokerRequest{socket, tv_process_start(::getpid()), false}, 15, flag);
        } catch (const MacError& error) {
            return error.traceCode();
        } catch (const std::exception& error) {
            return error.what();
        }
    };
    return corehost::runServeClient(options);
}

}  // namespace tovek::road
