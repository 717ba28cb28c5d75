#pragma once

// Small fixtures of the support library's tests.

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Runtime/Errors.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::fixtures {

// A fresh folder "/tmp/<prefix>XXXXXX" (short, so socket paths fit), removed with everything in it.
struct ScratchFolder {
    std::filesystem::path path;
    explicit ScratchFolder(const std::string& prefix = "tv-test-") {
        std::string name = "/tmp/" + prefix + "XXXXXX";
        path = ::mkdtemp(name.data());
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// The trace code of a MacError, else the shared spelling of Support/ThrownCode.hpp ("cancelled" for a
// cancellation, a GuardError's server code, "url:<code>", "other: <what>").
inline std::string macErrorCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MacError& e) {
        return e.traceCode();
    } catch (...) {
        return testsupport::codeOf(std::current_exception());
    }
}

// The same for what `call` throws, "none" when it returns.
inline std::string macErrorCode(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return macErrorCode(std::current_exception());
    }
    return "none";
}

}  // namespace tovek::fixtures
