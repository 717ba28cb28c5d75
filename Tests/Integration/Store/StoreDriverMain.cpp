// tovek_store_driver: the application's store as the application runs it, without its screens, for the store's
// road on the rig (StoreRoadTests.cpp). It runs as the sandbox's test user in "mac": the settings, the vault and the
// storage folder are that user's own, the control API is reached by its built-in trust, names come from the
// system's resolver and certificates chain to the system's CA file.
//
//   tovek_store_driver STEP...
//
// Steps, in order, each printing one JSON line {"step": ..., "error": text or absent, ...what it saw}:
//   sign-in EMAIL PASSWORD   the control API's sign-in and catalogue, the account cached in the vault as a signed-in
//                            user's is; the store is made afterwards, so it starts signed in
//   rules                    the store's rule preparation; "domains" and "prefixes" of the stored bundle
//   plan                     the store's lines ("lines": their ids) and whether a plan can be built ("plan")
//   files                    the modes of the storage folder's files, the vault's among them ("modes": path -> octal)
// Exit status 0 when every step ran (a step's failure is in its line), 2 on a bad command line.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/Catalog/Account.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace {

using namespace tovek;
using namespace std::chrono_literals;

// Runs `work` on the main executor, driving the main loop as the GUI thread would, for at most `bound`.
rt::Task<void> drive(rt::Runtime& runtime, rt::Awaitable<void> work, std::chrono::seconds bound = 40s) {
    auto task = rt::spawn(runtime.mainExecutor(), std::move(work));
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!task.isFinished() && std::chrono::steady_clock::now() < until) {
        if (runtime.mainLoop().runReady() == 0) std::this_thread::sleep_for(1ms);
    }
    runtime.mainLoop().runReady();
    return task;
}

std::string failureText(const std::exception_ptr& failure) {
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return userText(failure) + " (" + error.what() + ")";
    } catch (...) {
        return userText(failure);
    }
}

bool finished(const rt::Task<void>& task, boost::json::object& line) {
    if (!task.isFinished()) {
        line["error"] = "did not finish";
        return false;
    }
    if (task.error()) {
        line["error"] = failureText(task.error());
        return false;
    }
    return true;
}

rt::Awaitable<void> signIn(std::shared_ptr<ControlAPI> api, std::string email, std::string password) {
    co_await api->login(std::move(email), std::move(password));
    auto catalogue = co_await api->catalogue();
    const AccountSnapshot snapshot{catalogue->first, catalogue->second};
    SecureStore::write(toBytes(json::encode(snapshot)), AccountSnapshot::vaultRecord);
}

rt::Awaitable<void> prepareRules(std::shared_ptr<GuardStore> store, bool* ready) {
    *ready = co_await store->prepareGeo(false);
}

std::string octal(std::filesystem::perms perms) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(perms) & 07777);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> steps(argv + 1, argv + argc);
    rt::Runtime runtime;
    std::shared_ptr<GuardStore> store;
    auto makeStore = [&] {
        if (!store) {
            store = GuardStore::make(
                {.main = runtime.mainExecutor(), .io = runtime.executor(), .time = runtime.sharedTimeSource()});
        }
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string& step = steps[i];
        boost::json::object line{{"step", step}};
        if (step == "sign-in") {
            if (i + 2 >= steps.size() || store) {
                std::cerr << "sign-in EMAIL PASSWORD comes first\n";
                return 2;
            }
            std::string email = steps[++i];
            std::string password = steps[++i];
            try {
                auto api = ControlAPI::make(runtime.executor());
                finished(drive(runtime, signIn(api, email, password)), line);
            } catch (...) {
                line["error"] = failureText(std::current_exception());
            }
        } else if (step == "rules") {
            makeStore();
            bool ready = false;
            if (finished(drive(runtime, prepareRules(store, &ready)), line)) {
                line["ready"] = ready;
                if (store->geo()) {
                    line["receipt"] = store->geo()->id;
                    if (auto bytes = GeoStorage::verifiedBundle(store->geo()->id, *MacStorage::directory())) {
                        GeoBundle bundle = GeoBundle::decoded(*bytes);
                        line["domains"] = json::parse(json::encode(bundle.domains));
                        line["prefixes"] = json::parse(json::encode(bundle.prefixes));
                    }
                }
                if (store->error()) line["error"] = *store->error();
            }
        } else if (step == "plan") {
            makeStore();
            boost::json::array lines;
            for (const auto& endpoint : store->endpoints())
                lines.push_back(boost::json::string(endpoint.id));
            line["lines"] = std::move(lines);
            line["email"] = store->bootstrap() ? store->bootstrap()->account.email : "";
            try {
                line["plan"] = store->catalogueConfiguration().has_value();
            } catch (...) {
                line["error"] = failureText(std::current_exception());
            }
        } else if (step == "files") {
            makeStore();
            boost::json::object modes;
            if (auto root = MacStorage::directory(); root && std::filesystem::exists(*root)) {
                modes[root->string()] = octal(std::filesystem::status(*root).permissions());
                for (const auto& entry : std::filesystem::recursive_directory_iterator(*root))
                    modes[entry.path().string()] = octal(entry.symlink_status().permissions());
            }
            line["modes"] = std::move(modes);
        } else {
            std::cerr << "unknown step " << step << "\n";
            return 2;
        }
        std::cout << json::serialize(line) << std::endl;
    }
    store.reset();
    runtime.mainLoop().runReady();
    return 0;
}
