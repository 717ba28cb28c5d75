#include "Platform/Runtime/Errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tovek::rt {

bool isCancellation(const boost::system::error_code& code) noexcept {
    return code == boost::asio::error::operation_aborted || code == boost::system::errc::operation_canceled;
}

bool isCancellation(const std::error_code& code) noexcept { return code == std::errc::operation_canceled; }

bool isCancellation(const std::exception& error) noexcept {
    if (dynamic_cast<const CancellationError*>(&error)) {
        return true;
    }
    if (auto* boostError = dynamic_cast<const boost::system::system_error*>(&error)) {
        return isCancellation(boostError->code());
    }
    if (auto* stdError = dynamic_cast<const std::system_error*>(&error)) {
        return isCancellation(stdError->code());
    }
    return false;
}

bool isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isCancellation(e);
    } catch (...) {
        return false;
    }
}

}  // namespace tovek::rt
