#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Bytes.hpp"

namespace tovek {

// Idempotency keys of temporary-exit orders. An identical order of the same
// account (same region and quantity, or the same lease for a renewal) keeps
// one order token until a request carrying it has been accepted, so a retry
// after a lost reply sends the same token and the service counts one order.
//
// The journal lives in one secure-store record: a JSON object from journal key
// ("<sha256 of the account>.<intent>") to order token (an upper-case UUID).
// Orders of different accounts live side by side in it.
class TemporaryOrderJournal {
    // Locked: each read, change and write of the record under mutex_.
public:
    struct Token {
        std::string intent;  // the whole journal key
        std::string value;   // the order token, sent as "key"
        friend bool operator==(const Token&, const Token&) = default;
    };

    // read gives the record's bytes or nothing; write stores bytes, or deletes
    // the record when given nothing. Both may throw; their errors pass through.
    using Read = std::function<std::optional<Bytes>()>;
    using Write = std::function<void(const std::optional<Bytes>&)>;

    TemporaryOrderJournal(Read read, Write write);

    // The token for an order intent ("buy.<region>.<quantity>",
    // "renew.<lease id>") of the account e-mail, which is trimmed and
    // lower-cased first (GuardError::sessionExpired when nothing is left).
    // Returns the stored token without writing, or stores a new one.
    // A record that is not a JSON object of strings throws json::DecodeError.
    Token reserve(std::string_view account, std::string_view intent);

    // Frees the key of an accepted order, but only while it still holds this
    // token; deletes the record when no entry is left. Writes nothing otherwise.
    void acknowledge(const Token& token);

private:
    Read read_;
    Write write_;
    std::mutex mutex_;  // reserve and acknowledge read, change and write the record as one step
};

}  // namespace tovek
