#pragma once

// The user text of a failure, as the application publishes it (a start's, a poll's or a stop's `failure`): the
// Chinese text of the system's own errors, a short text for a cancellation, else the error's own message.

#include <exception>
#include <string>

namespace tovek {

std::string localizedText(const std::exception_ptr& error);

}  // namespace tovek
