#pragma once

// The Chinese text a failure shows in the store's `error` or a notice and in the tunnel controller's `failure`:
// the domain's and the core's own errors speak for themselves (their localized description, the core's codes
// with their texts); what the network, the file system, the vault and the decoders did comes from one table here,
// each text followed by its code in full-width brackets, so that a user's report names the failure exactly.
//
//     store.setError(prefix + "\n" + userText(std::current_exception()));

#include <exception>
#include <string>

namespace tovek {

// Never throws; nothing for no error, "操作已取消。" for a cancellation; an error of no known kind gives
// "操作未完成，请稍后重试。（<what()>）".
std::string userText(const std::exception_ptr& error) noexcept;

}  // namespace tovek
