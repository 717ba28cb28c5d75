#pragma once

// The error of the support library (core channel, launch paths, update code, host network lease, diagnostics
// stores): a rule violation is `invalid`, a failure of the operating system or of a tool is `system`, and the
// channel adds `disconnected` and `timeout`. Thrown as a value; equal when case and code are equal.

#include <exception>
#include <string>
#include <string_view>

#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {

class MacError : public std::exception, public TraceCodeProviding {
public:
    enum class Kind { invalid, system, disconnected, timeout };

    static MacError invalid(std::string_view code) { return MacError(Kind::invalid, std::string(code)); }
    static MacError system(std::string_view code) { return MacError(Kind::system, std::string(code)); }
    static MacError disconnected() { return MacError(Kind::disconnected, {}); }
    static MacError timeout() { return MacError(Kind::timeout, {}); }

    Kind kind() const noexcept { return kind_; }
    // The code of invalid and system; empty for the other two.
    const std::string& code() const noexcept { return code_; }

    // The Chinese text the user sees: one text per case for invalid, disconnected and timeout; for system a text
    // for a few exact codes, then for a few code endings (so a "CORE_START_FAILED_" prefix still reaches them),
    // else "本地核心未能完成操作（<code>）。".
    std::string errorDescription() const;

    // The code of invalid and system, "IPC_DISCONNECTED" and "TIMEOUT" for the others.
    std::string traceCode() const override;

    const char* what() const noexcept override { return what_.c_str(); }

    friend bool operator==(const MacError& a, const MacError& b) noexcept {
        return a.kind_ == b.kind_ && a.code_ == b.code_;
    }

private:
    MacError(Kind kind, std::string code);

    Kind kind_;
    std::string code_;
    std::string what_;
};

}  // namespace tovek
