// The application store with the real control-API client against the fake service on loopback: a sign-in that
// loads the catalogue, a manual sync that asks the service again, and a 401 that ends the session through the
// client's expiry callback. The vault and the settings are real ones in a scratch folder; the tunnel controller is
// the real one over a scripted core client.

#include <gtest/gtest.h>

#include <thread>

#include "ClientFixture.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "ServiceClient.hpp"
#include "Store/StoreRig.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;
using clienttest::Answer;
using clienttest::SeenRequest;

constexpr std::string_view password = "pw-Секрет-密码-7731";
constexpr std::string_view sessionCookie = "session-7f3a9c1e";

class StoreService : public ::testing::Test {
protected:
    StoreService() {
        useServiceClient(rig, gateway, client);
        rig.memory.set(std::string(GuardStore::modeKey), std::string("global"));
        store = rig.make();
        origin = wait(client->entrance());
        gateway.script([this](const SeenRequest& request) { return answer(request); });
    }
    ~StoreService() override { rig.settle(); }

    // Runs the main executor (the test's thread) until the operation ends; the service answers on its own threads.
    template <class T>
    T wait(rt::Awaitable<T> operation) {
        auto task = rt::spawn(rig.runtime.executor(), std::move(operation));
        for (int i = 0; i < 20000 && !task.isFinished(); ++i) {
            rig.settle();
            std::this_thread::sleep_for(1ms);
        }
        if (!task.isFinished()) throw std::runtime_error("no answer from the service");
        return rt::blockOn(rig.runtime, task.value());
    }

    Answer answer(const SeenRequest& request) {
        std::lock_guard lock(mutex);
        if (request.target == "/api/auth/account") {
            return clienttest::envelope("{}", {clienttest::setCookie(std::string(sessionCookie))});
        }
        if (request.target.starts_with("/api/client/v1/bootstrap")) {
            if (expired) return Answer{401, "application/json", R"({"success":false})"};
            return clienttest::envelope(R"({"apiVersion":1,"account":{"email":"user@example.com"},)"
                                        R"("subscription":{"managed":true,"status":"ACTIVE","profileUrl":")" +
                                        origin + R"(/api/client/v1/profile/sub-1"}})");
        }
        if (request.target.starts_with("/api/client/v1/profile/")) {
            return Answer{200, "application/json", R"({"nodes":[)" + lines + "]}"};
        }
        return Answer{404, "application/json", R"({"success":false})"};
    }

    // The account's requests in order; the release list, which the update check after each load asks for on its
    // own time, is left out.
    std::vector<std::string> targets() const {
        std::vector<std::string> seen;
        for (const auto& request : gateway.apiRequests()) {
            std::string target = request.target.substr(0, request.target.find('?'));
            if (target != "/api/client/v1/macos/releases/latest") seen.push_back(std::move(target));
        }
        return seen;
    }

    // What the service's handler reads, on the service's threads: declared first, so it outlives the service.
    std::mutex mutex;
    std::string origin;
    bool expired = false;
    std::string lines = R"("hy2://pw@a.example:443?sni=a.example#A")";
    clienttest::ScriptedGateway gateway;
    StoreRig rig;
    std::shared_ptr<ControlAPI> client;
    std::shared_ptr<GuardStore> store;
};

TEST_F(StoreService, ASignInLoadsTheCatalogueAndAManualSyncAsksAgain) {
    gateway.clearRequests();
    EXPECT_TRUE(wait(store->login(" user@example.com ", std::string(password))));
    EXPECT_EQ(targets(), (std::vector<std::string>{"/api/auth/account", "/api/client/v1/bootstrap",
                                                   "/api/client/v1/profile/sub-1"}));
    ASSERT_TRUE(store->bootstrap());
    EXPECT_EQ(store->bootstrap()->account.email, "user@example.com");
    ASSERT_EQ(store->endpoints().size(), 1u);
    EXPECT_EQ(store->endpoints()[0].name, "A");
    EXPECT_TRUE(store->lastSync());
    EXPECT_FALSE(store->accountCataloguePending());
    EXPECT_EQ(store->error(), std::nullopt);
    EXPECT_TRUE(rig.vault().read("account-snapshot"));
    const auto signIn = gateway.apiRequests().at(0);
    EXPECT_NE(signIn.body.find(R"("email":"user@example.com")"), std::string::npos) << "sent trimmed";
    // The real cookie is in the sealed vault and nowhere in plain text; the password is nowhere.
    EXPECT_EQ(toString(*rig.vault().read("customer")), sessionCookie);
    EXPECT_EQ(rig.filesHolding(sessionCookie), std::vector<std::filesystem::path>());
    EXPECT_EQ(rig.filesHolding(password), std::vector<std::filesystem::path>());
    // The privacy page says the password is not kept: no vault record holds it once opened either.
    int opened = 0;
    for (const auto& entry : std::filesystem::directory_iterator(rig.vaultFolder)) {
        if (entry.path().extension() != ".sealed") continue;
        const auto record = rig.vault().read(entry.path().stem().string());
        ASSERT_TRUE(record) << entry.path();
        ++opened;
        EXPECT_EQ(toString(*record).find(password), std::string::npos) << entry.path();
    }
    EXPECT_GE(opened, 2) << "the session and the cached account";

    {
        std::lock_guard lock(mutex);
        lines = R"("hy2://pw@a.example:443?sni=a.example#A","hy2://pw@b.example:443?sni=b.example#B")";
    }
    gateway.clearRequests();
    EXPECT_TRUE(wait(store->sync(false)));
    EXPECT_EQ(targets(), (std::vector<std::string>{"/api/client/v1/bootstrap", "/api/client/v1/profile/sub-1"}));
    EXPECT_EQ(store->endpoints().size(), 2u);
    for (const auto& request : gateway.apiRequests()) {
        if (request.target.starts_with("/api/client/v1/bootstrap")) {
            EXPECT_NE(request.headers.at("cookie").find(sessionCookie), std::string::npos) << "the session is sent";
        }
    }
}

TEST_F(StoreService, TheServicesRefusalEndsTheSessionThroughTheClient) {
    ASSERT_TRUE(wait(store->login("user@example.com", std::string(password))));
    ASSERT_TRUE(rig.vault().read("customer"));
    {
        std::lock_guard lock(mutex);
        expired = true;
    }
    EXPECT_FALSE(wait(store->sync(false)));
    EXPECT_FALSE(rig.vault().read("customer"));
    EXPECT_FALSE(rig.vault().read("account-snapshot"));
    EXPECT_EQ(store->bootstrap(), std::nullopt);
    EXPECT_TRUE(store->endpoints().empty());
    EXPECT_EQ(store->lastSync(), std::nullopt);
    ASSERT_TRUE(store->notice());
    EXPECT_EQ(store->notice()->message, "登录已失效，请重新登录。");
    EXPECT_EQ(store->error(), std::nullopt);
    EXPECT_FALSE(wait(client->hasSession()));
}

}  // namespace
}  // namespace tovek::storetest
