#pragma once

#include <array>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "GuardDomain/Plan/UserDefaults.hpp"

namespace tovek {

// Where the guard goes when its line fails: nowhere (stay on the line), to the
// lowest-latency line overall, or to a line of the same group (the default).
enum class ReconnectMode { off, lowestLatency, sameGroup };
BOOST_DESCRIBE_ENUM(ReconnectMode, off, lowestLatency, sameGroup)

inline constexpr std::array<ReconnectMode, 3> allReconnectModes{ReconnectMode::off, ReconnectMode::lowestLatency,
                                                                ReconnectMode::sameGroup};

// The case name, which is also its JSON text.
std::string_view reconnectModeName(ReconnectMode mode) noexcept;
// The label of the choice in the settings.
std::string_view reconnectModeTitle(ReconnectMode mode) noexcept;

struct ConnectionPolicy {
    ReconnectMode reconnect = ReconnectMode::sameGroup;

    // The setting under which the policy is kept.
    static constexpr std::string_view defaultsKey = "guard-policy";

    // The policy stored under "guard-policy". Earlier releases stored the bare
    // case name, "none" or a Boolean (all meaning off); this reads all of them.
    // Anything unusable gives sameGroup and writes nothing. With migrate, a
    // usable value not already in the current JSON form is rewritten in it.
    static ConnectionPolicy saved(UserDefaults& defaults, bool migrate);

    // {"reconnect":"<case name>"}
    std::string json() const;

    friend bool operator==(const ConnectionPolicy&, const ConnectionPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(ConnectionPolicy, (), (reconnect))

}  // namespace tovek
