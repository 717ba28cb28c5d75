#include "GuardDomain/Vault/SecureStore.hpp"

#include "GuardDomain/Build/MacStorage.hpp"

namespace tovek {

namespace {

AppCredentialVault applicationVault() {
    auto storage = MacStorage::directory();
    if (!storage) {
        throw AppCredentialError(AppCredentialError::Code::unavailable);
    }
    return AppCredentialVault(*storage / SecureStore::folderName);
}

}  // namespace

std::optional<Bytes> SecureStore::read(std::string_view name) { return applicationVault().read(name); }

void SecureStore::write(const std::optional<Bytes>& bytes, std::string_view name) {
    applicationVault().write(bytes, name);
}

void SecureStore::reset() { applicationVault().reset(); }

std::optional<Bytes> SecureStore::read(std::string_view name, const std::optional<std::filesystem::path>& directory) {
    return directory ? AppCredentialVault(*directory).read(name) : read(name);
}

void SecureStore::write(const std::optional<Bytes>& bytes, std::string_view name,
                        const std::optional<std::filesystem::path>& directory) {
    if (directory) {
        AppCredentialVault(*directory).write(bytes, name);
    } else {
        write(bytes, name);
    }
}

void SecureStore::reset(const std::optional<std::filesystem::path>& directory) {
    if (directory) {
        AppCredentialVault(*directory).reset();
    } else {
        reset();
    }
}

}  // namespace tovek
