#pragma once

// The download of one update archive, in the application, as the user: the archive a verified release names is
// fetched over HTTPS into the user's storage folder, checked against the release's length and SHA-256 digest,
// and handed back as a path the root core may install from.
//
//     MacUpdateDownload download(release, *MacStorage::directory() / "updates", [](const MacDownloadProgress& p) {…});
//     std::filesystem::path archive = co_await download.run(co_await api.updateCookie(release), {}, 1800);
//
// The body goes straight into a temporary file (created exclusively, 0600) inside a fresh per-download folder
// "<folder>/<UUID>" (0700), so placing it under the release's file name is a rename in one folder. On any failure
// neither the temporary nor the placed file is left; the empty per-download folder may stay.
//
// The transfer: no redirect is followed (a 3xx is the answer, "UPDATE_HTTP"), no cookies or cache, the idle limit
// min(timeout, 30) s, the whole download (hash and placement included) bounded by the time-out; the proxy comes
// from the configuration's hook.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/HTTP/HTTPSession.hpp"
#include "Platform/Runtime/TaskContext.hpp"

namespace tovek {

struct MacDownloadProgress {
    enum class Stage { connecting, downloading, verifying, ready };
    Stage stage = Stage::connecting;
    std::int64_t received = 0;
    std::int64_t total = 0;  // the release's expected byte count
    double speed = 0;        // bytes per second since the download started

    friend bool operator==(const MacDownloadProgress&, const MacDownloadProgress&) = default;
};

class MacUpdateDownload {
    // Confined to the task that runs it; used_ is atomic so that a second run is refused from any thread.
public:
    // Called from the transfer's thread ("downloading", "verifying", "ready") and from the awaiting task
    // ("connecting"), never twice at once.
    using Progress = std::function<void(const MacDownloadProgress&)>;

    static constexpr double longestTimeout = 1800;
    static constexpr std::chrono::seconds longestIdle{30};
    static constexpr std::chrono::milliseconds progressInterval{100};
    static constexpr std::size_t chunk = 65'536;

    MacUpdateDownload(MacUpdateRelease release, std::filesystem::path folder, Progress progress);

    // Downloads and checks the archive; its path "<folder>/<UUID>/<fileName>" (0600). `cookie` is the Cookie
    // header's value (ControlAPI::updateCookie); `configuration` gives the proxy hook and the test-only inputs,
    // its time-outs are replaced; `key` absent: the built-in release key. Failures, in order: the release's own
    // verification error; MacError invalid "UPDATE_TIMEOUT" unless 0 < timeout <= 1800; rt::CancellationError on
    // a second run or when the task is cancelled; MacError system "UPDATE_HTTP" (no response, a status other
    // than 200, a redirect), "UPDATE_LENGTH" (a declared length other than the release's, or more bytes than it),
    // "UPDATE_HASH" (fewer bytes, another digest), "UPDATE_TIMEOUT" (the time-out passed); the HTTP layer's URL
    // error and file errors (std::system_error) unchanged.
    rt::Awaitable<std::filesystem::path> run(std::optional<std::string> cookie,
                                             http::SessionConfiguration configuration, double timeout,
                                             std::optional<Bytes> key = std::nullopt);

private:
    rt::Awaitable<std::filesystem::path> fetch(std::optional<std::string> cookie,
                                               http::SessionConfiguration configuration);

    MacUpdateRelease release_;
    std::filesystem::path folder_;
    Progress progress_;
    std::atomic<bool> used_{false};
};

}  // namespace tovek
