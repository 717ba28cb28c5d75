#pragma once

// Small fixtures of the support library's tests.

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Runtime/Errors.hpp"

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

// Puts the configured resolvers back at the end of a test that changes them.
struct ResolverScope {
    std::array<NodeHealthProbe::Resolver, 2> saved = NodeHealthProbe::resolvers();
    ResolverScope() = default;
    ~ResolverScope() { NodeHealthProbe::useResolvers(saved); }
    ResolverScope(const ResolverScope&) = delete;
    ResolverScope& operator=(const ResolverScope&) = delete;
};

// The trace code of the MacError `call` throws, "cancelled" for a cancellation, "none" when it returns.
inline std::string macErrorCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const MacError& error) {
        return error.traceCode();
    } catch (const rt::CancellationError&) {
        return "cancelled";
    }
    return "none";
}

}  // namespace tovek::fixtures
