#pragma once

// The coexistence evidence of one connection attempt as it was before the guard changed anything, so that a
// later self-check can compare the network before and after the capture. The store makes one at the start of
// every attempt; the tunnel controller freezes it right before it sends the start request.
//
//     auto before = BeforeNetworkCapture::make(mainStrand, attempt, CaptureOwnership::idle(), currentProxies);
//     ...                                   // before->evidence(): the quick evidence, then the full sample
//     before->freeze();                     // from here on the evidence no longer changes
//
// It starts with the quick evidence (proxy uses only, computed at once) and is refined at most once by a full
// sample taken on the worker pool, so the route tools never block the caller's thread; the result is applied on
// `main` (the executor the object is used from, the application's main strand) alone, so evidence() is read
// and written there only. freeze() drops a result that has not been applied yet. A failing sample leaves the
// quick evidence; releasing the object lets the sample finish and drops its result.

#include <functional>
#include <memory>

#include "MacSupport/Diagnostics/CaptureOwnership.hpp"
#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class BeforeNetworkCapture : public std::enable_shared_from_this<BeforeNetworkCapture> {
public:
    // Takes a copy of the current system proxy settings (none when they cannot be read).
    using SettingsCopy = std::function<std::shared_ptr<const ProxySettings>()>;
    // Takes the full evidence; may throw; runs on a worker thread.
    using Collect = std::function<NetworkCoexistence()>;

    // The quick evidence under `owner` from a copy of the settings, taken before this returns; the refinement
    // samples a fresh copy with the system's tools (SystemCommands, classifyInterface) and attributes it under
    // `owner` on both sides.
    static std::shared_ptr<BeforeNetworkCapture> make(const rt::any_io_executor& main, Uuid attempt,
                                                      const CaptureOwnership& owner, SettingsCopy settings,
                                                      PublicResolvers resolvers);
    // `initial` at once; `collect`'s result replaces it unless it throws or freeze() came first.
    static std::shared_ptr<BeforeNetworkCapture> make(const rt::any_io_executor& main, Uuid attempt,
                                                      NetworkCoexistence initial, Collect collect);

    const Uuid& attempt() const noexcept { return attempt_; }
    // On `main` only.
    const NetworkCoexistence& evidence() const noexcept { return evidence_; }
    // Refining until freeze(): a refinement may still be pending (or has been applied, its handle kept).
    bool refining() const noexcept { return static_cast<bool>(task_); }
    // Stops a pending refinement; idempotent. On `main` only.
    void freeze();

    BeforeNetworkCapture(Uuid attempt, NetworkCoexistence initial) : attempt_(attempt), evidence_(std::move(initial)) {}

private:
    const Uuid attempt_;
    NetworkCoexistence evidence_;
    rt::Task<void> task_;
};

}  // namespace tovek
