#pragma once

// The face of the core client that the tunnel controller drives: the four calls it makes, so that tests script
// the client's outcomes (replies, "IPC_BUSY", a core that is gone, silence) and the application gives it the real
// CoreClient. The contracts are CoreClient's (MacSupport/IPC/CoreClient.hpp).

#include <filesystem>
#include <functional>
#include <memory>

#include "MacSupport/Client/CoreClient.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class TunnelClient {
public:
    virtual ~TunnelClient() = default;
    virtual rt::Awaitable<void> launch(std::filesystem::path core, bool updater, double authorizationTimeout) = 0;
    virtual rt::Awaitable<CoreReply> request(CoreRequest request) = 0;
    // Keeps the connection when the core agrees; closes otherwise (CoreClient::disconnect).
    virtual rt::Awaitable<void> disconnect() = 0;
    // Never fails.
    virtual rt::Awaitable<void> close() = 0;
};

// Makes the controller's one client, giving it the sink of the snapshots the core pushes.
using TunnelClientFactory = std::function<std::shared_ptr<TunnelClient>(CoreClient::ProcessUsageSink)>;

// The application's client: a CoreClient on `executor` (an io executor: the client is an actor) launching through
// `launcher`; `options` as CoreClient takes them (only tests without root change them).
TunnelClientFactory coreTunnelClients(rt::any_io_executor executor, std::shared_ptr<CoreLauncher> launcher,
                                      CoreClientOptions options = {});

}  // namespace tovek
