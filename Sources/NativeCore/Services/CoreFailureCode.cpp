/*
 * Turns an exception into a code by testing its dynamic type, one family after another, and
 * returning at the first match. The pointer overload rethrows to reach the object and hands it to
 * the reference overload, which does the sorting. Text carried by an exception passes through a
 * pattern check, while numbers get a fixed prefix.
 */
#include "NativeCore/Services/CoreFailureCode.hpp"

#include <cerrno>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "GuardDomain/Errors/GuardError.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Errors/URLError.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {
namespace {

bool isCode(const std::string& code) noexcept {
    if (code.empty() || code.size() > 96) return false;
    for (char c : code) {
        // Explicit ASCII ranges keep the locale out of the test, and a negative char simply fails
        // it.
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// "LINE_DOWN" passes unchanged, while "line down" fails on its first letter and is replaced whole.
std::string checked(const std::string& code) { return isCode(code) ? code : "OPERATION_FAILED"; }

// The result must not go through checked(): -1001 gives "OSCODE_-1001", whose hyphen the pattern
// rejects.
std::string bridged(long long number) { return "OSCODE_" + std::to_string(number); }

// Positions of MacError's cases with the valued ones first, as the error bridging numbers them.
int macErrorPosition(MacError::Kind kind) noexcept {
    switch (kind) {
        case MacError::Kind::invalid:
            return 0;
        case MacError::Kind::system:
            return 1;
        case MacError::Kind::disconnected:
            return 2;
        case MacError::Kind::timeout:
            return 3;
    }
    return 1;
}

}  // namespace

std::string coreFailureCode(const std::exception& error) noexcept {
    // Cancellation is tested first because Asio's operation_aborted is a boost system_error and
    // would otherwise come out as a number.
    try {
        // Ours and Asio's (operation_aborted) alike.
        if (rt::isCancellation(error)) return "CANCELLED";
        if (const auto* mac = dynamic_cast<const MacError*>(&error)) {
            // These two kinds carry their own code. The others are numbered by position, so
            // disconnected gives "OSCODE_2" and timeout "OSCODE_3".
            if (mac->kind() == MacError::Kind::invalid || mac->kind() == MacError::Kind::system) {
                return checked(mac->code());
            }
            return bridged(macErrorPosition(mac->kind()));
        }
        if (const auto* guard = dynamic_cast<const GuardError*>(&error)) {
            switch (guard->kind()) {
                case GuardError::Kind::unsupportedProtocol:
                    return "UNSUPPORTED_PROTOCOL";
                case GuardError::Kind::server:
                    return checked(guard->payload());
                case GuardError::Kind::invalidProfile:
                    return "INVALID_PROFILE";
                default:
                    return bridged(guard->bridgedCode());
            }
        }
        if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
            const std::error_code& code = system->code();
            // Values in these two categories are errno numbers, which differ between systems:
            // ETIMEDOUT is 110 on Linux but 60 on Darwin. A value of another category is no errno
            // and keeps its number.
            if (code.category() == std::system_category() || code.category() == std::generic_category()) {
                return bridged(platform::darwinErrno(code.value()));
            }
            return bridged(code.value());
        }
        // The errors of Asio's sockets and timers are POSIX errors too.
        if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
            const boost::system::error_code& code = system->code();
            if (code.category() == boost::system::system_category() ||
                code.category() == boost::system::generic_category()) {
                return bridged(platform::darwinErrno(code.value()));
            }
            return bridged(code.value());
        }
        if (const auto* url = dynamic_cast<const URLError*>(&error)) return bridged(url->code);
        if (dynamic_cast<const rt::TimeoutError*>(&error) != nullptr) return bridged(platform::darwinErrno(ETIMEDOUT));
        // An error of no known domain bridges with the generic code 1.
        return bridged(1);
    } catch (...) {
        return "OPERATION_FAILED";
    }
}

std::string coreFailureCode(const std::exception_ptr& error) noexcept {
    // Rethrowing a null pointer is undefined behaviour, so it is answered before the try.
    if (!error) return "OPERATION_FAILED";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return coreFailureCode(e);
    } catch (...) {
        // Reached when the thrown object does not derive from std::exception, such as a thrown
        // int.
        return bridged(1);
    }
}

}  // namespace tovek
