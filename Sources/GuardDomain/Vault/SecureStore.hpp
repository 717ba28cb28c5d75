#pragma once

#include <optional>
#include <string_view>

#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// The application's vault: "credentials-v1" in the storage folder (MacStorage::directory()), found again for each
// call (nothing is cached). Without a storage folder every call throws AppCredentialError unavailable.
struct SecureStore {
    static constexpr std::string_view folderName = "credentials-v1";

    static std::optional<Bytes> read(std::string_view name);
    static void write(const std::optional<Bytes>& bytes, std::string_view name);
    static void reset();
};

}  // namespace tovek
