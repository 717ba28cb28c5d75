#pragma once

// Who holds the capture for this application session: a live core (with its utun interface and local proxy
// listener), nobody, or nobody can tell. The coexistence attribution tells the guard's own proxy and tunnel
// from somebody else's with it.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Encoding/Uuid.hpp"

namespace tovek {
struct CoreReply;
}

namespace tovek {

class CaptureOwnership {
public:
    enum class Case : std::uint8_t { live, idle, unknown };

    struct Live {
        std::int32_t pid = 0;
        Uuid generation;
        std::int64_t revision = 0;
        std::string interface;  // the utun interface name
        std::optional<std::int64_t>
            port;                    // the local proxy listener port, only when the core reported one other than 0
        bool listenerKnown = false;  // the core reported a listener port at all, 0 included
        friend bool operator==(const Live&, const Live&) = default;
    };

    static CaptureOwnership live(Live value) { return CaptureOwnership(Case::live, std::move(value)); }
    static CaptureOwnership idle() { return CaptureOwnership(Case::idle, std::nullopt); }
    static CaptureOwnership unknown() { return CaptureOwnership(Case::unknown, std::nullopt); }

    // From the core's reply, for the application's account session `session`: live when the reply carries no
    // error, is of this session, names a core process (id 2 or more), a connection generation, a network
    // revision and a utun interface, and the core is not stopped; unknown otherwise (no reply included).
    static CaptureOwnership of(const CoreReply* reply, const Uuid& session);

    Case kind() const noexcept { return case_; }
    // The payload of a live value; null otherwise.
    const Live* liveValue() const noexcept { return live_ ? &*live_ : nullptr; }

    // Live values are equal only when all six payload fields are.
    friend bool operator==(const CaptureOwnership&, const CaptureOwnership&) = default;

private:
    CaptureOwnership(Case c, std::optional<Live> live) : case_(c), live_(std::move(live)) {}

    Case case_;
    std::optional<Live> live_;
};

}  // namespace tovek
