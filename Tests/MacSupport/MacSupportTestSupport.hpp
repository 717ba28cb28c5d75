#pragma once

// Small fixtures of the support library's tests.

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>

#include "GuardDomain/Probes/NodeHealthProbe.hpp"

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

}  // namespace tovek::fixtures
