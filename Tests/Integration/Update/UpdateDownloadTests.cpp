// The update download against the fake control-API service over HTTPS on loopback: the release's URL keeps the
// contract host and port 443, the service's CA and connect-to entries lead there. Manifests are signed by a key of
// the test's own, which the download is given.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ControlService.hpp"
#include "DownloadManifests.hpp"
#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Update/MacUpdateDownload.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Platform/Runtime/Task.hpp"
#include "ServiceSigning.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using testpeers::Answer;
using testpeers::SeenRequest;

using downloadmanifests::gateway;
// At 65,536 bytes a piece this makes five pieces, the last of 37,856 bytes; at 10,000 bytes every
// 100 ms it takes about three seconds, which the time-out and cancellation tests rely on.
constexpr std::int64_t archiveSize = 300'000;

// Each test gets a fresh fixture, so reports and the folder start empty. A test sets the service's
// answer, builds a download for a signed release, runs it to its end with blockOn, then looks at
// the error code, the reports and the files on disk.
class UpdateDownloadTest : public testing::Test {
protected:
    controlservice::ControlService service{{gateway}, {}};
    controlservice::ServiceKey key;
    rt::Runtime runtime{{.ioThreads = 2, .blockingThreads = 4}};
    testsupport::TemporaryDirectory scratch;
    // Initialised from scratch, so it has to stay declared after it. Nothing here creates the
    // directory.
    std::filesystem::path folder = scratch.path() / "updates";
    const std::string body = downloadmanifests::archiveBody(archiveSize);
    // Guards reports, because progress can arrive on a runtime thread while the test's own thread
    // sits in blockOn.
    std::mutex lock;
    std::vector<MacDownloadProgress> reports;

    // Every release download gets this answer.
    void answer(std::function<Answer(const SeenRequest&)> handler) { service.endpoints(std::move(handler)); }

    // Version 0.2.0 and code 60 come back in the expected file name and in the v=60 of the
    // request. A negative issued moves the whole five-minute validity into the past.
    MacUpdateRelease release(double issued = 0) { return downloadmanifests::release(key, body, "0.2.0", 60, issued); }

    // The progress callback captures the fixture, so a download must not outlive the test that
    // made it.
    MacUpdateDownload download(const MacUpdateRelease& r) {
        return MacUpdateDownload(r, folder, [this](const MacDownloadProgress& p) {
            std::lock_guard guard(lock);
            reports.push_back(p);
        });
    }

    // The download is taken by reference and must stay alive until the returned awaitable has
    // finished. The manifest is checked against the key that signed it in release().
    rt::Awaitable<std::filesystem::path> run(MacUpdateDownload& d, double timeout = 30,
                                             std::optional<std::string> cookie = std::nullopt) {
        return d.run(std::move(cookie), service.configuration(), timeout, key.publicKey());
    }

    // The outcome's code and every file left below the folder.
    std::string outcome(double timeout = 30) {
        // A new download and a newly signed release for every call, since a download runs only
        // once and the validity counts from now.
        auto d = download(release());
        return fixtures::macErrorCode([&] { rt::blockOn(runtime, run(d, timeout)); });
    }

    // Searches recursively because an archive lies in a subdirectory of its own. Directories are
    // not listed, so an empty one left behind does not count, and a folder that was never created
    // gives an empty list.
    std::vector<std::string> filesLeft() {
        std::vector<std::string> files;
        if (std::filesystem::exists(folder)) {
            for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
                if (!item.is_directory()) {
                    files.push_back(item.path().string());
                }
            }
        }
        return files;
    }
};

TEST_F(UpdateDownloadTest, PlacesTheCheckedArchiveAndReportsEachStage) {
    answer([&](const SeenRequest& request) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target,
                  std::string(MacUpdateRelease::downloadPath) + "?v=60&abi=" + std::string(MacBuild::abi));
        EXPECT_EQ(request.serverName, gateway);
        EXPECT_EQ(request.headers.at("user-agent"), MacBuild::userAgent());
        EXPECT_EQ(request.headers.at("x-tovek-client-family"), "native");
        EXPECT_EQ(request.headers.at("cookie"), "tovek_customer_session=token-1");
        return Answer{
            .status = 200, .contentType = "application/zip", .body = body, .pieceSize = 65'536, .pieceDelay = 30ms};
    });
    auto d = download(release());
    const auto path = rt::blockOn(runtime, run(d, 30, "tovek_customer_session=token-1"));
    // The archive is two levels down: the folder, a subdirectory with a 36-character name, then
    // the file name from the manifest.
    EXPECT_EQ(path.parent_path().parent_path(), folder);
    EXPECT_EQ(path.parent_path().filename().string().size(), 36u);
    EXPECT_EQ(path.filename(), "TovekMac-0.2.0-native-" + std::string(MacBuild::abi) + ".zip");
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), body);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type and keeps the special bits, so the comparison demands exactly
    // owner read and write.
    EXPECT_EQ(status.st_mode & 07777, 0600);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700);
    EXPECT_EQ(filesLeft(), std::vector<std::string>{path.string()}) << "no temporary left beside it";

    using Stage = MacDownloadProgress::Stage;
    // Connecting, at least one downloading, verifying and ready make four. It is an assertion
    // because the index size() - 2 below needs the elements to exist.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), (MacDownloadProgress{Stage::connecting, 0, archiveSize, 0}));
    EXPECT_EQ(reports[reports.size() - 2], (MacDownloadProgress{Stage::verifying, archiveSize, archiveSize, 0}));
    EXPECT_EQ(reports.back(), (MacDownloadProgress{Stage::ready, archiveSize, archiveSize, 0}));
    std::int64_t last = 0;
    // Skips the connecting report and the last two; with four reports only index 1 is visited.
    // Received bytes must grow strictly, so a repeated report fails too.
    for (std::size_t i = 1; i + 2 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].stage, Stage::downloading);
        EXPECT_GT(reports[i].received, last);
        EXPECT_GT(reports[i].speed, 0);
        last = reports[i].received;
    }
    EXPECT_EQ(last, archiveSize) << "the last piece is always reported";
    // Of these eight, connecting, verifying and ready take three, which leaves at most five for
    // downloading.
    EXPECT_LE(reports.size(), 2u + 6u) << "throttled to one report per 0.1 s (and the last)";

    EXPECT_EQ(fixtures::macErrorCode([&] { rt::blockOn(runtime, run(d)); }), "cancelled") << "single use";
}

TEST_F(UpdateDownloadTest, RefusesWhatTheReleaseDoesNotNameAndKeepsNoArchive) {
    bool redirectFollowed = false;
    struct Case {
        std::string what;
        std::function<Answer(const SeenRequest&)> answer;
        std::string code;
    };
    // A wrong declared length, or a body that outgrows the release, ends as a length error. A
    // short body without a declared length shows only in the digest: 299,999 bytes arrive and the
    // result is UPDATE_HASH.
    const std::vector<Case> cases = {
        {"a redirect",
         [&](const SeenRequest& request) {
             if (request.target == "/elsewhere") {
                 redirectFollowed = true;
             }
             return Answer{.status = 302,
                           .body = "moved",
                           .headers = {{"Location", "https://" + std::string(gateway) + "/elsewhere"}}};
         },
         "UPDATE_HTTP"},
        {"another status", [&](const SeenRequest&) { return Answer{.status = 404, .body = body}; }, "UPDATE_HTTP"},
        {"a truthful length one byte short",
         [&](const SeenRequest&) { return Answer{.body = body.substr(0, body.size() - 1)}; }, "UPDATE_LENGTH"},
        {"a longer declared length", [&](const SeenRequest&) { return Answer{.body = body + "x"}; }, "UPDATE_LENGTH"},
        {"more than the release allows, undeclared",
         [&](const SeenRequest&) { return Answer{.body = body + "x", .announceLength = false}; }, "UPDATE_LENGTH"},
        {"one byte short, undeclared",
         [&](const SeenRequest&) { return Answer{.body = body.substr(1), .announceLength = false}; }, "UPDATE_HASH"},
        {"another digest",
         [&](const SeenRequest&) {
             std::string changed = body;
             // Flipping one bit keeps the length right, so only the digest can tell the
             // difference.
             changed[1000] ^= 1;
             return Answer{.body = changed};
         },
         "UPDATE_HASH"},
        {"a body past the time-out",
         [&](const SeenRequest&) { return Answer{.body = body, .pieceSize = 10'000, .pieceDelay = 100ms}; },
         "UPDATE_TIMEOUT"},
    };
    // The rows share one folder, so checking it after each row ties a leftover file to the row
    // that caused it.
    for (const Case& c : cases) {
        answer(c.answer);
        EXPECT_EQ(outcome(1.5), c.code) << c.what;
        EXPECT_EQ(filesLeft(), std::vector<std::string>{}) << c.what;
    }
    // The error code alone would not show whether the second request had been made.
    EXPECT_FALSE(redirectFollowed);

    // A stall: the idle limit (min(t, 30) s) and the deadline come together; either way nothing is kept.
    answer([](const SeenRequest&) { return Answer{.stall = true}; });
    const std::string stalled = outcome(1);
    EXPECT_TRUE(stalled == "UPDATE_TIMEOUT" || stalled == "url:-1001") << stalled;
    EXPECT_EQ(filesLeft(), std::vector<std::string>{});
}

TEST_F(UpdateDownloadTest, ChecksTheReleaseTheTimeOutAndCancellationFirst) {
    answer([&](const SeenRequest&) { return Answer{.body = body, .pieceSize = 10'000, .pieceDelay = 100ms}; });
    // Zero and negative values are refused as well as one that is too long, all with the code of a
    // time-out that really ran out.
    for (double timeout : {0.0, -1.0, 1800.5}) {
        EXPECT_EQ(outcome(timeout), "UPDATE_TIMEOUT") << timeout;
    }
    {
        // Issued 400 seconds ago and valid for 300, so it expired 100 seconds ago.
        auto d = download(release(-400));
        EXPECT_EQ(fixtures::macErrorCode([&] { rt::blockOn(runtime, run(d)); }), "UPDATE_EXPIRED");
        auto other = download(release());
        controlservice::ServiceKey stranger;
        EXPECT_EQ(fixtures::macErrorCode([&] {
                      // Calls the download directly because the fixture's run() would pass the
                      // signing key instead of the stranger's.
                      rt::blockOn(runtime, other.run(std::nullopt, service.configuration(), 30, stranger.publicKey()));
                  }),
                  "UPDATE_SIGNATURE");
    }
    // Covers all five refusals above, so it has to come before the download below sends its
    // request.
    EXPECT_TRUE(service.log().empty()) << "nothing was requested";

    auto d = download(release());
    auto task = rt::spawn(runtime.executor(), run(d));
    // Waits for the temporary file, so that the cancellation has something to remove.
    while (filesLeft().empty()) {
        std::this_thread::sleep_for(5ms);
    }
    // Lets about three of the thirty pieces arrive, so the cancellation falls in the middle of the
    // body.
    std::this_thread::sleep_for(300ms);
    const auto started = std::chrono::steady_clock::now();
    task.cancel();
    EXPECT_EQ(fixtures::macErrorCode([&] { rt::blockOn(runtime, task.value()); }), "cancelled");
    // Some 2.7 seconds of body are still to come, so finishing within 500 ms shows that the
    // transfer was interrupted and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(filesLeft(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovek
