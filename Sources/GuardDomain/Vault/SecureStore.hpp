#pragma once

#include <filesystem>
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

    // The vault in `directory` when one is given (a scratch vault of a test, passed through the control API's and
    // the store's configuration), else the application's.
    static std::optional<Bytes> read(std::string_view name, const std::optional<std::filesystem::path>& directory);
    static void write(const std::optional<Bytes>& bytes, std::string_view name,
                      const std::optional<std::filesystem::path>& directory);
    static void reset(const std::optional<std::filesystem::path>& directory);
};

}  // namespace tovek
