/*
 * Gathers the settings store, the vault and the proxy hook once, then hands them out as a store
 * configuration joined with a runtime's executors and clock.
 */
#include "MacApp/Shell/ApplicationStart.hpp"

#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "MacApp/SystemProxy/DesktopProxySettings.hpp"

namespace tovek {

ApplicationStart::ApplicationStart() : ApplicationStart(MacStorage::directory()) {}

ApplicationStart::ApplicationStart(std::optional<std::filesystem::path> storage)
    : defaults_(&FileDefaults::standard()) {
    // Without a storage directory no vault is made, and vaultDirectory keeps its default.
    if (storage) vault_.emplace(*storage / SecureStore::folderName);
    configuration_.session.proxy = DesktopProxySettings::proxyHook();
    configuration_.defaults = defaults_;
    if (vault_) configuration_.vaultDirectory = vault_->directory();
}

GuardStoreConfiguration ApplicationStart::storeConfiguration(rt::Runtime& runtime) const {
    return {.main = runtime.mainExecutor(),
            .io = runtime.executor(),
            .time = runtime.sharedTimeSource(),
            .api = configuration_};
}

}  // namespace tovek
