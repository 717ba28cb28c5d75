#pragma once

// A ControlAPI against the fake control service on loopback: a test CA made for the run, health documents signed
// by a per-run key through the service's own signing, and the test's script for every other request. Every host
// the client asks for reaches the service through a connect-to entry of the configuration, so URLs, Host and SNI
// keep the gateway's own name. The vault, the settings and the storage folder are scratch ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ControlService.hpp"
#include "GuardDomain/ControlAPI/ContractHash.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "HTTPSServer.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::clienttest {

using testpeers::Answer;
using testpeers::SeenRequest;

inline constexpr std::string_view testKeyID = "tovek-test-control-key-000000000000000";

inline bool isHealthRequest(const SeenRequest& request) {
    return request.target.starts_with("/api/client/v4/domain-health") ||
           request.target.starts_with("/api/client/v3/domain-health");
}

// The reply envelope around `data` (JSON text).
inline Answer envelope(const std::string& data, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Answer answer{200, "application/json", R"({"success":true,"data":)" + data + "}"};
    answer.headers = std::move(headers);
    return answer;
}

inline Answer failure(const std::string& code) {
    return Answer{200, "application/json",
                  R"({"success":false,"error":{"code":")" + code + R"(","message":"refused"}})"};
}

inline std::pair<std::string, std::string> setCookie(const std::string& value) {
    return {"Set-Cookie", "tovek_customer_session=" + value + "; Path=/; Secure; HttpOnly"};
}

// The fake control service serving every gateway the client may ask for (the default gateways and the generated
// names of yesterday, today and tomorrow, so that no name ever leaves loopback), with the test's script for the
// control API's endpoints.
class ScriptedGateway {
public:
    using Script = controlservice::ControlService::Endpoints;

    ScriptedGateway() : service_(gatewayNames(), {.keyId = std::string(testKeyID)}) {}

    void script(Script script) { service_.endpoints(std::move(script)); }
    controlservice::ControlService& service() { return service_; }

    // Every request in arrival order, and those other than the health documents.
    std::vector<SeenRequest> requests() const {
        std::vector<SeenRequest> seen;
        for (auto& logged : service_.log())
            seen.push_back(logged.request);
        return seen;
    }
    std::vector<SeenRequest> apiRequests() const {
        std::vector<SeenRequest> seen;
        for (auto& request : requests()) {
            if (!isHealthRequest(request)) seen.push_back(request);
        }
        return seen;
    }
    void clearRequests() { service_.clearLog(); }

private:
    static std::vector<std::string> gatewayNames() {
        std::vector<std::string> names = EntranceTrust::seeds();
        for (double day : {-86400.0, 0.0, 86400.0}) {
            for (auto& host : ContractHash::hosts(Date::now().adding(day), 0)) {
                if (std::find(names.begin(), names.end(), host) == names.end()) names.push_back(host);
            }
        }
        return names;
    }

    controlservice::ControlService service_;
};

class ClientTest : public ::testing::Test {
protected:
    explicit ClientTest(rt::RuntimeOptions options = {}) : runtime(std::move(options)) {}

    // A client with `token` as its session (also written to the vault) and a callback that counts expiries.
    void build(std::optional<std::string> token = std::nullopt) {
        if (token) vault().write(toBytes(*token), "customer");
        ControlAPIConfiguration configuration;
        configuration.session = gateway.service().configuration();
        configuration.session.requestTimeout = std::chrono::seconds(12);
        configuration.session.resourceTimeout = std::chrono::seconds(90);
        configuration.vaultDirectory = scratch.path() / "vault";
        configuration.storageDirectory = scratch.path() / "storage";
        std::filesystem::create_directories(*configuration.storageDirectory);
        configuration.defaults = &defaults;
        SessionExpiredCallback expired = [this]() -> rt::Awaitable<void> {
            ++expiries;
            co_return;
        };
        api = ControlAPI::make(runtime.executor(), std::move(configuration),
                               EntranceTrust(gateway.service().publicKey(), std::string(testKeyID)), std::move(token),
                               {}, std::move(expired));
    }

    AppCredentialVault vault() const { return AppCredentialVault(scratch.path() / "vault"); }
    std::optional<std::string> stored(std::string_view name) const {
        auto bytes = vault().read(name);
        return bytes ? std::optional(toString(*bytes)) : std::nullopt;
    }

    template <class T>
    T run(rt::Awaitable<T> work) {
        return rt::blockOn(runtime, std::move(work));
    }
    template <class T>
    std::string code(rt::Awaitable<T> work) {
        return testsupport::thrownCode(runtime, std::move(work));
    }

    rt::Runtime runtime;
    ScriptedGateway gateway;
    testsupport::TemporaryDirectory scratch{"tovek-client"};
    MemoryDefaults defaults;
    std::atomic<int> expiries{0};
    std::shared_ptr<ControlAPI> api;
};

}  // namespace tovek::clienttest
