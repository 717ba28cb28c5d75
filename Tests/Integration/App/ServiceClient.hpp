#pragma once

// The store rig's control-API client made for real against the fake service: the service's connect-to entries
// and key, the rig's vault, storage folder and settings. The client made is kept in `client`.

#include <memory>

#include "ClientFixture.hpp"
#include "MacApp/Store/StoreAPI.hpp"
#include "Store/StoreRig.hpp"

namespace tovek::storetest {

inline void useServiceClient(StoreRig& rig, clienttest::ScriptedGateway& gateway, std::shared_ptr<ControlAPI>& client) {
    rig.client = [&rig, &gateway, &client](SessionExpiredCallback onExpired) -> std::shared_ptr<StoreAPI> {
        ControlAPIConfiguration configuration;
        configuration.session = gateway.service().configuration();
        configuration.vaultDirectory = rig.vaultFolder;
        configuration.storageDirectory = rig.storage;
        configuration.defaults = &rig.memory;
        client = ControlAPI::make(rig.runtime.executor(), std::move(configuration),
                                  EntranceTrust(gateway.service().publicKey(), std::string(clienttest::testKeyID)),
                                  std::nullopt, {}, std::move(onExpired));
        return std::make_shared<ControlStoreAPI>(client);
    };
}

}  // namespace tovek::storetest
