// The China rule bundle: the stored one when intact, else one from the shipped rule files, else (or on a refresh)
// both rule files downloaded from the verified gateway.

#include <filesystem>
#include <system_error>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/ChinaRules/BundledGeo.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/ControlAPI/BoundedHTTP.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Runtime/Blocking.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

// Finds or builds the China rule bundle and returns its receipt. prepareGeo() tries the cheapest
// source first and returns at the first that works; only the download needs a gateway. Slow
// hashing and parsing go to runBlocking(), so the strand stays free meanwhile. The receipt kept in
// the settings links one call to the next: it is written after a bundle is prepared and read back
// to find that bundle again.
constexpr std::int64_t ruleFileLimit = 67'108'864;
constexpr std::size_t smallestRuleFile = 1024;
constexpr std::string_view geoDefault = "guard-geo";

// The content type without its parameters.
std::string_view mediaType(std::string_view contentType) {
    // Without a semicolon, find() gives npos and substr() keeps the whole text.
    // "application/octet-stream ; x=1" is cut at the semicolon, then loses its trailing space.
    auto end = contentType.find(';');
    auto type = contentType.substr(0, end);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    return type;
}

}  // namespace

rt::Awaitable<Bytes> ControlAPI::downloadRuleFile(std::string origin, std::string name, int offset,
                                                  GeoProgress progress) {
    http::Request request{.url = origin + "/api/client/v1/geo/" + name};
    request.headers.emplace_back("User-Agent", MacBuild::userAgent());
    // The rule files are no session's business: no cookie is sent.
    BoundedHTTP transfer(
        ruleFileLimit,
        [progress, offset](std::int64_t received, std::int64_t expected) {
            // A transfer of unknown length reports no progress; this also keeps the division below
            // from dividing by zero.
            if (expected < 1 || !progress) return;
            // Each file fills half the scale. With offset 50, 30 of 40 bytes gives 50 + 37 = 87.
            // The cap at 99 leaves 100 for prepareGeo() to report once both files have passed
            // their checks.
            std::int64_t value = offset + received * 50 / expected;
            progress(static_cast<int>(std::min<std::int64_t>(value, 99)));
        },
        configuration_.session);
    auto [body, response] = co_await transfer.fetch(std::move(request));
    if (response.status != 200) {
        throw GuardError::server(std::string(code::GEO_HTTP_) + std::to_string(response.status));
    }
    auto type = response.headers.value("Content-Type");
    // Catches a page served with status 200 in place of the file. The type must match exactly,
    // including case, once its parameters are cut; a body of 1024 bytes is just large enough.
    if (!type || mediaType(*type) != "application/octet-stream" || body.size() < smallestRuleFile) {
        throw GuardError::server(code::GEO_NOT_BINARY);
    }
    co_return std::move(body);
}

rt::Awaitable<ControlAPI::PreparedGeo> ControlAPI::prepareGeo(bool refresh, GeoProgress progress) {
    auto run = [this, refresh, progress = std::move(progress)]() -> rt::Awaitable<PreparedGeo> {
        auto directory = configuration_.storageDirectory ? configuration_.storageDirectory : MacStorage::directory();
        if (!directory) {
            throw GuardError::server(code::LOCAL_STORAGE);
        }
        // A refresh skips both the stored and the shipped bundle, since either would satisfy the
        // call without fetching newer rules.
        if (!refresh) {
            std::optional<Bytes> stored;
            if (auto value = defaults().value(geoDefault)) {
                // A setting of another type counts as no receipt rather than as an error.
                if (const auto* bytes = std::get_if<Bytes>(&*value)) stored = *bytes;
            }
            // Reading, hashing and matching the stored bundle is slow: off the actor.
            auto check = [stored, folder = *directory](const rt::CancelFlag&) {
                return GeoStorage::reusableReceipt(stored ? std::optional<ByteView>(*stored) : std::nullopt, folder);
            };
            auto reusable = co_await rt::runBlocking(std::move(check));
            if (reusable) {
                co_return PreparedGeo{*reusable, false};
            }
            auto resources = MacBuild::resourceFolder();
            // An empty result falls through to the download, but an exception from here ends the
            // call.
            auto shipped = co_await BundledGeo::prepare(std::move(resources), *directory, Date::now());
            if (shipped) {
                // Recorded so that the next call can reuse this bundle through the check above.
                defaults().set(geoDefault, shipped->encoded());
                co_return PreparedGeo{*shipped, false};
            }
        }
        // Asked once, so both files come from the same gateway even if discovery moves on between
        // the downloads.
        std::string origin = co_await currentOrigin();
        if (progress) progress(0);
        Bytes site = co_await downloadRuleFile(origin, "geosite.dat", 0, progress);
        Bytes ip = co_await downloadRuleFile(origin, "geoip.dat", 50, progress);
        if (progress) progress(100);
        // The two files are captured by reference to avoid copying up to 64 MiB each. They live in
        // this coroutine's frame, so the work must be awaited before the frame ends.
        auto build = [&site, &ip, folder = *directory](const rt::CancelFlag& flag) {
            GeoBundle::Extraction extraction;
            try {
                extraction = GeoBundle::extraction(site, ip, [&flag] { flag.throwIfCancelled(); });
            } catch (const rt::CancellationError&) {
                // Passed on unchanged; otherwise the catch-all below would report a cancelled call
                // as a parse failure.
                throw;
            } catch (...) {
                // What the parser found wrong stays here: the files came from the network.
                throw GuardError::server(code::GEO_PARSE_FAILED);
            }
            // Kept outside the try block, so a storage failure keeps its own error instead of
            // being blamed on the downloaded files.
            return GeoStorage::store(extraction.bundle, folder, Date::now(), extraction.dropped);
        };
        auto receipt = co_await rt::runBlocking(std::move(build));
        // Named only once its bundle file is in place.
        defaults().set(geoDefault, receipt.encoded());
        co_return PreparedGeo{std::move(receipt), true};
    };
    co_return co_await onActor(std::move(run));
}

}  // namespace tovek
