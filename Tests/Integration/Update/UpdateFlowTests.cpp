// The update flow from the application's side against real peers: manifests signed by a key of the test's own,
// which the model is given; the archive downloaded by the model's own MacUpdateDownload from the fake control-API
// service over HTTPS on loopback (its CA and connect-to entries in the session configuration); and, for a
// download that cannot be installed in place, the file manager asked over a private session bus where
// python3-dbusmock stands in for org.freedesktop.FileManager1.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ControlService.hpp"
#include "DownloadManifests.hpp"
#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "MacApp/Update/MacUpdateModel.hpp"
#include "MacApp/Update/UpdateViews.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "ServiceSigning.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using testpeers::Answer;
using testpeers::SeenRequest;

using downloadmanifests::gateway;
constexpr std::int64_t archiveSize = 200'000;

// The command's standard output, its lines joined by spaces.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            out += buffer;
        }
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// The store as the model sees it: no cookie, the offered release unchanged; an installation is never reached.
class Host final : public UpdateHost {
public:
    rt::Awaitable<MacUpdateRelease> freshUpdate(MacUpdateRelease release) override { co_return release; }
    rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease) override { co_return std::nullopt; }
    rt::Awaitable<void> stopForUpdate() override { co_return; }
};

class UpdateFlowTest : public testing::Test {
protected:
    controlservice::ControlService service{{gateway}, {}};
    controlservice::ServiceKey key;
    rt::Runtime runtime{{.ioThreads = 2, .blockingThreads = 4}};
    testsupport::TemporaryDirectory scratch;
    const std::string body = downloadmanifests::archiveBody(archiveSize);
    std::shared_ptr<Host> host = std::make_shared<Host>();
    std::shared_ptr<MacUpdateModel> model;
    int updaters = 0;

    void SetUp() override {
        MacUpdateDependencies parts;
        parts.main = runtime.mainExecutor();
        parts.home = [this] { return std::optional(scratch.path()); };
        parts.session = service.configuration();
        parts.bundle = scratch.path() / "elsewhere/托维.app";  // not the install location
        parts.makeUpdater = [this]() -> std::shared_ptr<TunnelClient> {
            ++updaters;
            return nullptr;
        };
        model = std::make_shared<MacUpdateModel>(std::make_shared<MemoryDefaults>(), key.publicKey(), parts);
    }
    void TearDown() override {
        model->cancel();
        drive([] { return false; }, 50ms);
    }

    // Runs the main executor until `done` or `limit` of real time.
    bool drive(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
        for (auto waited = 0ms; waited < limit; waited += 5ms) {
            runtime.mainLoop().runReady();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    MacUpdateRelease release() { return downloadmanifests::release(key, body, "9.1.0", MacBuild::code + 5); }

    // A manual check that offers the release, then "立即更新" until the download task ends.
    void checkAndDownload() {
        auto offered = release();
        auto fetch = [offered]() -> rt::Awaitable<std::vector<MacUpdateRelease>> { co_return std::vector{offered}; };
        auto checked = rt::spawn(runtime.mainExecutor(), model->check(true, fetch));
        ASSERT_TRUE(drive([&] { return checked.isFinished(); }));
        ASSERT_TRUE(model->showDialog()) << model->status();
        model->download(host);
        ASSERT_TRUE(drive([&] { return !model->busy(); })) << "the download task ended";
    }

    std::vector<std::filesystem::path> filesLeft() {
        std::vector<std::filesystem::path> files;
        const auto folder = MacStorage::updatesFolder(scratch.path());
        if (!std::filesystem::exists(folder)) return files;
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
            if (!item.is_directory()) files.push_back(item.path());
        }
        return files;
    }
};

// The archive as the manifest names it is kept for the file manager; a wrong length or digest ends in the
// failure text with nothing left in the updates folder. No core is started from outside the install location.
TEST_F(UpdateFlowTest, TheDownloadedArchiveIsCheckedAgainstTheManifest) {
    struct Row {
        const char* name;
        std::string served;
        std::string status;
    };
    std::string flipped = body;
    flipped[archiveSize / 2] = static_cast<char>(flipped[archiveSize / 2] ^ 0x20);
    const std::vector<Row> rows = {
        {"the signed archive", body, std::string(MacUpdateModel::downloadedText)},
        {"one byte too many", body + "x", std::string(MacUpdateModel::failedText)},
        {"one byte short", body.substr(1), std::string(MacUpdateModel::failedText)},
        {"another digest", flipped, std::string(MacUpdateModel::failedText)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        const std::string served = row.served;
        service.endpoints([served](const SeenRequest&) {
            return Answer{.status = 200, .contentType = "application/zip", .body = served};
        });
        checkAndDownload();
        EXPECT_EQ(model->status(), row.status);
        EXPECT_EQ(updaters, 0);
        const bool kept = row.status == MacUpdateModel::downloadedText;
        EXPECT_EQ(model->verified().has_value(), kept);
        const auto files = filesLeft();
        if (kept) {
            ASSERT_EQ(files, std::vector{*model->verified()});
            std::ifstream in(files[0], std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), body);
            EXPECT_EQ(UpdateDialogContent::of(*model).buttons, UpdateDialogContent::Buttons::downloaded);
        } else {
            EXPECT_TRUE(files.empty()) << files.size() << " files left";
        }
        TearDown();
        std::filesystem::remove_all(MacStorage::updatesFolder(scratch.path()));
    }
}

// "打开下载位置" asks the session's file manager to show the archive: dbusmock records ShowItems with its URI.
TEST_F(UpdateFlowTest, RevealAsksTheSessionsFileManager) {
    if (::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) GTEST_SKIP() << "no python3-dbusmock";
    const auto bus = scratch.path() / "bus";
    const std::string address =
        run("dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" + bus.string());
    ASSERT_NE(address.find("unix:"), std::string::npos) << address;
    const std::string busAddress = address.substr(0, address.find(' '));
    const std::string daemonPid = address.substr(address.find(' ') + 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    const std::string log = (scratch.path() / "calls.log").string();
    const std::string mockPid =
        run("sh -c '/usr/bin/python3 -m dbusmock --session -l " + log +
            " org.freedesktop.FileManager1 /org/freedesktop/FileManager1 org.freedesktop.FileManager1 "
            ">/dev/null 2>&1 & echo $!'");
    const std::string addMethod =
        "/usr/bin/python3 -c \"import dbus,time\n"
        "for i in range(200):\n"
        "  try:\n"
        "    o=dbus.SessionBus().get_object('org.freedesktop.FileManager1','/org/freedesktop/FileManager1')\n"
        "    o.AddMethod('org.freedesktop.FileManager1','ShowItems','ass','','',"
        "dbus_interface='org.freedesktop.DBus.Mock'); break\n"
        "  except Exception: time.sleep(0.05)\n\"";
    ASSERT_EQ(::system(addMethod.c_str()), 0);

    int argc = 1;
    char name[] = "update-flow";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    const std::filesystem::path file = scratch.path() / "updates/托维 9.1/TovekMac-9.1.0.zip";
    bool opened = false;
    FileReveal reveal = desktopFileReveal();
    reveal.open = [&opened](const std::string&, const std::vector<std::string>&) { return opened = true; };
    revealInFileManager(file, reveal);
    EXPECT_FALSE(opened) << "the file manager answered";

    std::string calls;
    for (int i = 0; i < 100 && calls.find("ShowItems") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(log);
        calls.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(calls.find("ShowItems"), std::string::npos) << calls;
    EXPECT_NE(calls.find(fileURI(file)), std::string::npos) << calls;

    ::system(("kill " + mockPid + " " + daemonPid).c_str());
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // Without a file manager on the bus the folder goes to xdg-open.
    FileReveal none = desktopFileReveal();
    none.showItems = [](const std::string&) { return false; };
    std::vector<std::string> arguments;
    none.open = [&arguments](const std::string& program, const std::vector<std::string>& list) {
        arguments = list;
        arguments.insert(arguments.begin(), program);
        return true;
    };
    revealInFileManager(file, none);
    EXPECT_EQ(arguments, (std::vector<std::string>{"xdg-open", file.parent_path().string()}));
}

}  // namespace
}  // namespace tovek
