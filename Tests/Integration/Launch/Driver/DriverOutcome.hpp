#pragma once

// What the application-side driver of the launch tests reports, one JSON object on its standard output.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "GuardDomain/Trace/AttemptSnapshot.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::fixtures {

struct DriverOutcome {
    std::string result;                    // "ok", or the trace code of the error
    std::vector<AttemptEvent> events;      // the attempt trace, oldest first
    std::int64_t authorizations = 0;       // the client's administrator launches
    std::optional<std::int32_t> core;      // the connected core's process, from its status reply
    std::optional<std::uint32_t> coreUID;  // its effective user id
    std::optional<std::string> state;      // "state": the registration state's name
};
BOOST_DESCRIBE_STRUCT(DriverOutcome, (), (result, events, authorizations, core, coreUID, state))

}  // namespace tovek::fixtures
