// The one code under which an error leaves the core, as a table: carried codes kept or replaced when they break
// the pattern, the fixed codes of the valued cases, cancellations, and the bridged numbers of every other error.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "GuardDomain/Errors/GuardError.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"
#include "Platform/Errors/URLError.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {
namespace {

struct Row {
    const char* name;
    std::exception_ptr error;
    std::string code;
};

template <class E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(CoreFailureCode, EveryKindOfErrorGivesItsCode) {
    const std::string longest(96, 'A');
    const std::vector<Row> rows{
        // Carried codes, checked against ^[A-Z0-9_]{1,96}$.
        {"invalid keeps its code", thrown(MacError::invalid("LEASE_STATE")), "LEASE_STATE"},
        {"system keeps its code", thrown(MacError::system("NETWORK_RESTORE_PENDING")), "NETWORK_RESTORE_PENDING"},
        {"96 allowed characters", thrown(MacError::system(longest)), longest},
        {"97 characters", thrown(MacError::system(longest + "A")), "OPERATION_FAILED"},
        {"empty code", thrown(MacError::invalid("")), "OPERATION_FAILED"},
        {"lower case", thrown(MacError::invalid("Lease_STATE")), "OPERATION_FAILED"},
        {"server code", thrown(GuardError::server("HY2_NOT_AUTHENTICATED")), "HY2_NOT_AUTHENTICATED"},
        {"server code with a space", thrown(GuardError::server("HY2 NOT")), "OPERATION_FAILED"},
        {"server message", thrown(GuardError::server("服务器错误")), "OPERATION_FAILED"},
        {"server code of 97", thrown(GuardError::server(longest + "B")), "OPERATION_FAILED"},
        // The valued cases with a fixed code.
        {"unsupported protocol", thrown(GuardError::unsupportedProtocol("tuic")), "UNSUPPORTED_PROTOCOL"},
        {"unsupported protocol, empty", thrown(GuardError::unsupportedProtocol("")), "UNSUPPORTED_PROTOCOL"},
        {"invalid profile", thrown(GuardError::invalidProfile()), "INVALID_PROFILE"},
        // Cancellations of the runtime, ours and Asio's.
        {"cancellation", thrown(rt::CancellationError()), "CANCELLED"},
        {"asio abort", thrown(boost::system::system_error(boost::asio::error::operation_aborted)), "CANCELLED"},
        // The remaining cases by their position, valued cases first.
        {"disconnected", thrown(MacError::disconnected()), "OSCODE_2"},
        {"timeout", thrown(MacError::timeout()), "OSCODE_3"},
        {"untrusted origin", thrown(GuardError::untrustedOrigin()), "OSCODE_2"},
        {"invalid health", thrown(GuardError::invalidHealth()), "OSCODE_3"},
        {"expired health", thrown(GuardError::expiredHealth()), "OSCODE_4"},
        {"rollback", thrown(GuardError::rollback()), "OSCODE_5"},
        {"invalid credentials", thrown(GuardError::invalidCredentials()), "OSCODE_7"},
        {"session expired", thrown(GuardError::sessionExpired()), "OSCODE_8"},
        {"busy", thrown(GuardError::busy()), "OSCODE_9"},
        {"missing rules", thrown(GuardError::missingRules()), "OSCODE_10"},
        {"health not yet valid", thrown(GuardError::healthNotYetValid()), "OSCODE_11"},
        {"profile origin mismatch", thrown(GuardError::profileOriginMismatch()), "OSCODE_12"},
        // Platform errors with their own numbers: POSIX ones as Darwin numbers, negative ones unchecked.
        {"posix", thrown(std::system_error(ECONNREFUSED, std::generic_category())), "OSCODE_61"},
        {"posix, system category", thrown(std::system_error(ETIMEDOUT, std::system_category())), "OSCODE_60"},
        {"posix through asio", thrown(boost::system::system_error(boost::asio::error::connection_refused)),
         "OSCODE_61"},
        {"same number on both", thrown(std::system_error(EPERM, std::generic_category())), "OSCODE_1"},
        {"url error", thrown(URLError(URLError::timedOut)), "OSCODE_-1001"},
        {"url error, unknown", thrown(URLError(URLError::unknown)), "OSCODE_-1"},
        // Errors of no known domain bridge with the generic code.
        {"runtime error", thrown(std::runtime_error("x")), "OSCODE_1"},
        {"not an exception", std::make_exception_ptr(42), "OSCODE_1"},
        {"no error at all", nullptr, "OPERATION_FAILED"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(coreFailureCode(row.error), row.code) << row.name;
        if (!row.error) continue;
        try {
            std::rethrow_exception(row.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(coreFailureCode(error), row.code) << row.name << " (as an exception)";
        } catch (...) {
        }
    }
}

}  // namespace
}  // namespace tovek
