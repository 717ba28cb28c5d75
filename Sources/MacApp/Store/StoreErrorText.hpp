#pragma once

// The Chinese text a failure of a store operation shows in `error` or a notice: the domain's own errors speak
// for themselves (their localized description); what the network, the file system, the vault and the decoders
// did comes from one table here, each text followed by its code in full-width brackets, so that a user's report
// names the failure exactly.
//
//     store.setError(prefix + "\n" + userText(std::current_exception()));

#include <exception>
#include <string>

namespace tovek {

// Never throws; an error of no known kind gives "操作未完成（<what()>）" with the code left out when it has none.
std::string userText(const std::exception_ptr& error) noexcept;

}  // namespace tovek
