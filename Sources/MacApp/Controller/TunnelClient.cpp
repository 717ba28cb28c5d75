/*
 * Adapts the core client to the controller's interface by plain forwarding, so results and
 * exceptions pass through unchanged. The factory binds executor, launcher and options early; the
 * sink arrives when the controller asks for its client.
 */
#include "MacApp/Controller/TunnelClient.hpp"

namespace tovek {
namespace {

class CoreTunnelClient final : public TunnelClient {
public:
    explicit CoreTunnelClient(std::shared_ptr<CoreClient> client) : client_(std::move(client)) {}

    // The path is taken by value, so the coroutine owns it while suspended.
    rt::Awaitable<void> launch(std::filesystem::path core, bool updater, double authorizationTimeout) override {
        co_await client_->launch(std::move(core), updater, authorizationTimeout);
    }
    rt::Awaitable<CoreReply> request(CoreRequest request) override {
        co_return co_await client_->request(std::move(request));
    }
    rt::Awaitable<void> disconnect() override { co_await client_->disconnect(); }
    rt::Awaitable<void> close() override { co_await client_->close(); }

private:
    const std::shared_ptr<CoreClient> client_;
};

}  // namespace

TunnelClientFactory coreTunnelClients(rt::any_io_executor executor, std::shared_ptr<CoreLauncher> launcher,
                                      CoreClientOptions options) {
    // Each call creates a new core client, but all of them share the one captured launcher.
    return
        [executor = std::move(executor), launcher = std::move(launcher), options](CoreClient::ProcessUsageSink sink) {
            return std::make_shared<CoreTunnelClient>(CoreClient::create(executor, launcher, std::move(sink), options));
        };
}

}  // namespace tovek
