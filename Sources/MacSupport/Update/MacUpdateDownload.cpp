#include "MacSupport/Update/MacUpdateDownload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Build/MacStorage.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Update/ArchiveChunks.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Blocking.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"
#include "Platform/Runtime/Group.hpp"

namespace tovek {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.001);
}

// The body into the temporary file, with the length rules and the throttled progress; on the transfer's thread.
class ArchiveSink final : public http::ResponseSink {
public:
    ArchiveSink(int fd, const fs::path& path, std::int64_t expected, const MacUpdateDownload::Progress& progress,
                Clock::time_point started)
        : fd_(fd), path_(path), expected_(expected), progress_(progress), started_(started) {}

    void head(const http::Response& response) override {
        // A refused redirect or any other status ends here, before its body could be taken for the archive.
        if (response.status != 200) {
            throw MacError::system(code::UPDATE_HTTP);
        }
        declared_ = response.expectedContentLength;
    }

    void body(ByteView piece) override {
        received_ += static_cast<std::int64_t>(piece.size());
        if (received_ > expected_ || (declared_ >= 0 && declared_ != expected_)) {
            throw MacError::system(code::UPDATE_LENGTH);
        }
        updatechunks::writeAll(fd_, piece, "download " + path_.string());
        const auto now = Clock::now();
        if (now - lastProgress_ >= MacUpdateDownload::progressInterval || received_ == expected_) {
            lastProgress_ = now;
            if (progress_) {
                progress_({MacDownloadProgress::Stage::downloading, received_, expected_,
                           static_cast<double>(received_) / secondsSince(started_)});
            }
        }
    }

private:
    int fd_;
    fs::path path_;
    std::int64_t expected_;
    const MacUpdateDownload::Progress& progress_;
    Clock::time_point started_;
    Clock::time_point lastProgress_{};
    std::int64_t declared_ = -1;
    std::int64_t received_ = 0;
};

// The request, the session and the sink of one transfer, behind a pointer: GCC 12 pairs the allocation of a
// coroutine frame that holds them whole with a mismatched delete (a false -Wmismatched-new-delete).
struct Transfer {
    Transfer(http::SessionConfiguration configuration, int fd, const fs::path& path, std::int64_t expected,
             const MacUpdateDownload::Progress& progress, Clock::time_point started)
        : session(std::move(configuration)), sink(fd, path, expected, progress, started) {}

    // The response's status once the body has ended.
    rt::Awaitable<long> send() {
        const http::Response response = co_await session.send(std::move(request), sink);
        co_return response.status;
    }

    http::Request request;  // a GET, 60 s for more data (the session's idle limit is the smaller)
    http::Session session;
    ArchiveSink sink;
};

// Hashes the downloaded file in 64 KiB reads: "UPDATE_LENGTH" past the expected size, "UPDATE_HASH" for another
// size or digest.
void checkDownloaded(const fs::path& path, const MacUpdateRelease& release, const rt::CancelFlag& cancel) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "download " + path.string());
    }
    crypto::Hasher hasher(crypto::HashAlgorithm::sha256);
    std::int64_t total = 0;
    try {
        updatechunks::readAll(fd, "download " + path.string(), &cancel, [&](ByteView piece) {
            total += static_cast<std::int64_t>(piece.size());
            if (total > release.expectedBytes) {
                throw MacError::system(code::UPDATE_LENGTH);
            }
            hasher.update(piece);
        });
    } catch (...) {
        ::close(fd);  // a close error is of no interest: the file is only read
        throw;
    }
    ::close(fd);
    if (total != release.expectedBytes || hexString(hasher.finish()) != release.sha256) {
        throw MacError::system(code::UPDATE_HASH);
    }
}

}  // namespace

MacUpdateDownload::MacUpdateDownload(MacUpdateRelease release, fs::path folder, Progress progress)
    : release_(std::move(release)), folder_(std::move(folder)), progress_(std::move(progress)) {}

rt::Awaitable<fs::path> MacUpdateDownload::run(std::optional<std::string> cookie,
                                               http::SessionConfiguration configuration, double timeout,
                                               std::optional<Bytes> key) {
    release_.verify(Date::now(), MacBuild::abi, key);
    if (!(timeout > 0 && timeout <= longestTimeout)) {
        throw MacError::invalid(code::UPDATE_TIMEOUT);
    }
    if (used_.exchange(true) || rt::isCancelled()) {
        throw rt::CancellationError{};
    }
    const auto limit = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(timeout));
    configuration.requestTimeout = std::min<rt::Duration>(limit, longestIdle);
    // The whole download, hash and placement included, is bounded by the deadline below; the transfer's own
    // limit lies a second behind it so that the deadline's code is the one reported.
    configuration.resourceTimeout = limit + std::chrono::seconds(1);
    auto body = fetch(std::move(cookie), std::move(configuration));
    co_return co_await rt::withTimeout(limit, std::move(body), [] { return MacError::system(code::UPDATE_TIMEOUT); });
}

rt::Awaitable<fs::path> MacUpdateDownload::fetch(std::optional<std::string> cookie,
                                                 http::SessionConfiguration configuration) {
    const auto started = Clock::now();
    const std::int64_t expected = release_.expectedBytes;
    if (progress_) {
        progress_({MacDownloadProgress::Stage::connecting, 0, expected, 0});
    }
    const fs::path place = folder_ / Uuid::random().string();
    MacStorage::createFolders(place);
    const fs::path partial = place / ("." + release_.fileName + ".partial");
    const fs::path placed = place / release_.fileName;
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "download " + partial.string());
    }
    bool open = true;
    try {
        auto transfer = std::make_unique<Transfer>(std::move(configuration), fd, partial, expected, progress_, started);
        transfer->request.url = release_.url;
        transfer->request.headers = {{"User-Agent", MacBuild::userAgent()}, {"X-Tovek-Client-Family", "native"}};
        if (cookie) {
            transfer->request.headers.emplace_back("Cookie", *cookie);
        }
        const long status = co_await transfer->send();
        open = false;
        if (::close(fd) != 0) {
            throw std::system_error(errno, std::generic_category(), "download " + partial.string());
        }
        if (status != 200) {
            throw MacError::system(code::UPDATE_HTTP);
        }
        if (progress_) {
            progress_({MacDownloadProgress::Stage::verifying, expected, expected, 0});
        }
        const MacUpdateRelease& release = release_;
        co_await rt::runBlocking([&](const rt::CancelFlag& cancel) { checkDownloaded(partial, release, cancel); });
        fs::rename(partial, placed);
        fs::permissions(placed, fs::perms::owner_read | fs::perms::owner_write);
        co_await rt::checkCancellation();
        if (progress_) {
            progress_({MacDownloadProgress::Stage::ready, expected, expected, 0});
        }
        co_return placed;
    } catch (...) {
        if (open) {
            ::close(fd);
        }
        std::error_code ignored;
        fs::remove(partial, ignored);
        fs::remove(placed, ignored);
        throw;
    }
}

}  // namespace tovek
