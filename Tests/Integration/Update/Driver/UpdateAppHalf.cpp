// The application's side of an in-place update, run by a test user as the installed application (signed as it and
// installed at its path, so the launch broker accepts it as its caller): the update model with the test control
// key, its download from the fake control-API service in this process over HTTPS on loopback (connect-to entries
// in the session configuration), and its installation through the model's own core client, which launches a core
// in update mode through the launch broker. After the commit the dialog's dismissal asks for the quit and the
// program ends with 0, as the application's orderly quit does; the core then swaps the bundle.
//
//     UpdateAppHalf ARCHIVE CONTROL_KEY_PEM VERSION CODE
//
// Prints one line per step: "offered <version>", "status <text>" for each status the model writes, then
// "committed" and "quit", or "failed <status>" and exits 1.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "ControlService.hpp"
#include "DownloadManifests.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "MacApp/Update/MacUpdateModel.hpp"
#include "MacApp/Update/UpdateViews.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "ServiceSigning.hpp"

namespace {

using namespace tovek;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The store as the model sees it: the offered release unchanged, no cookie, no tunnel to stop.
class Host final : public UpdateHost {
public:
    rt::Awaitable<MacUpdateRelease> freshUpdate(MacUpdateRelease release) override { co_return release; }
    rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease) override { co_return std::nullopt; }
    rt::Awaitable<void> stopForUpdate() override { co_return; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: UpdateAppHalf ARCHIVE CONTROL_KEY_PEM VERSION CODE\n";
        return 64;
    }
    const std::string archive = readFile(argv[1]);
    const controlservice::ServiceKey key(readFile(argv[2]));
    const std::string version = argv[3];
    const std::int64_t code = std::stoll(argv[4]);

    rt::Runtime runtime;
    controlservice::ControlService service{{downloadmanifests::gateway}, {}};
    service.endpoints([&archive](const testpeers::SeenRequest&) {
        return testpeers::Answer{.status = 200, .contentType = "application/zip", .body = archive};
    });
    MacUpdateDependencies parts;
    parts.main = runtime.mainExecutor();
    parts.io = runtime.executor();
    parts.session = service.configuration();
    auto model = std::make_shared<MacUpdateModel>(std::make_shared<MemoryDefaults>(), key.publicKey(), parts);
    model->addObserver([&model](MacUpdateModel::Property property) {
        if (property == MacUpdateModel::Property::status) std::cout << "status " << model->status() << std::endl;
    });
    const auto drive = [&runtime](const std::function<bool()>& done) {
        for (auto waited = 0ms; waited < 120s; waited += 5ms) {
            runtime.mainLoop().runReady();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };

    const MacUpdateRelease offered = downloadmanifests::release(key, archive, version, code);
    auto fetch = [offered]() -> rt::Awaitable<std::vector<MacUpdateRelease>> { co_return std::vector{offered}; };
    auto checked = rt::spawn(runtime.mainExecutor(), model->check(true, fetch));
    drive([&] { return checked.isFinished(); });
    if (!model->showDialog() || !model->release()) {
        std::cout << "failed " << model->status() << std::endl;
        return 1;
    }
    std::cout << "offered " << model->release()->version << std::endl;
    auto host = std::make_shared<Host>();
    model->download(host);
    drive([&] { return model->restartPending() || !model->busy(); });
    if (!model->restartPending()) {
        std::cout << "failed " << model->status() << std::endl;
        return 1;
    }
    std::cout << "committed" << std::endl;
    bool quit = false;
    updateDialogDismissed(*model, [&quit] { quit = true; });
    std::cout << (quit ? "quit" : "no quit") << std::endl;
    model.reset();
    runtime.mainLoop().runReady();
    return quit ? 0 : 1;
}
