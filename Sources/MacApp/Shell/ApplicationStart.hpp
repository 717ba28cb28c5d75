#pragma once

// What the application builds once at its start, after the installation settings were read and before any scene:
// the settings store, the vault and the control API's configuration. The store is made over them (and makes the
// controller and the control-API client with the same configuration), and the update download takes the same
// configuration, so every HTTP session of the application follows the system's proxy settings.
//
//     ApplicationStart start;                                    // FileDefaults, the vault, the configuration
//     auto store = GuardStore::make(start.storeConfiguration(runtime));
//     auto api = ControlAPI::make(runtime.executor(), start.configuration(), onSessionExpired);

#include <filesystem>
#include <optional>

#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/Plan/FileDefaults.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class ApplicationStart {
public:
    // The process's settings store (FileDefaults::standard(), one per process, so no second copy of the file can
    // be cached beside it), the vault "credentials-v1" in the storage folder (its key in "key.bin"; none without
    // a storage folder, which the store then reports as unavailable local credentials), and a configuration whose
    // proxy hook is DesktopProxySettings::proxyHook(). Reads no setting; the storage folder is the application's
    // (MacStorage::directory(), made when missing) unless one is given.
    ApplicationStart();
    explicit ApplicationStart(std::optional<std::filesystem::path> storage);
    ApplicationStart(const ApplicationStart&) = delete;
    ApplicationStart& operator=(const ApplicationStart&) = delete;

    FileDefaults& defaults() const noexcept { return *defaults_; }
    // The vault, when the user has a storage folder.
    const std::optional<AppCredentialVault>& vault() const noexcept { return vault_; }
    // The control API's configuration: the proxy hook, this vault's folder and this settings store.
    const ControlAPIConfiguration& configuration() const noexcept { return configuration_; }
    // The application's store over `runtime`: its main executor, its io executor and clocks, this configuration.
    GuardStoreConfiguration storeConfiguration(rt::Runtime& runtime) const;

private:
    FileDefaults* defaults_;
    std::optional<AppCredentialVault> vault_;
    ControlAPIConfiguration configuration_;
};

}  // namespace tovek
