#include "GuardDomain/Orders/LocalTemporaryCatalog.hpp"

#include "GuardDomain/Vault/SecureStore.hpp"

namespace tovek {

void LocalTemporaryCatalog::save(const TemporaryCatalog& catalog, const std::string& owner,
                                 const std::optional<std::filesystem::path>& vault) {
    std::string text = json::encode(Envelope{.owner = owner, .catalog = catalog});
    SecureStore::write(toBytes(text), vaultRecord, vault);
}

std::optional<TemporaryCatalog> LocalTemporaryCatalog::read(const std::string& owner, Date now,
                                                            const std::optional<std::filesystem::path>& vault) {
    auto bytes = SecureStore::read(vaultRecord, vault);
    if (!bytes) return std::nullopt;
    auto envelope = json::decode<Envelope>(toString(*bytes));
    if (envelope.owner != owner) return std::nullopt;
    TemporaryCatalog cleared = envelope.catalog;
    cleared.clearExpired(now);
    const auto& stored = envelope.catalog.leases;
    for (std::size_t i = 0; i < stored.size() && i < cleared.leases.size(); ++i) {
        if (stored[i].connection && !cleared.leases[i].connection) {
            save(cleared, owner, vault);
            break;
        }
    }
    cleared.orderByPurchase({});
    return cleared;
}

}  // namespace tovek
