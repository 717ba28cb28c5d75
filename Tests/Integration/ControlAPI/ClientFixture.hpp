#pragma once

// A ControlAPI against a scripted gateway on loopback: the HTTPS test server with a test CA made for the run, which
// answers the health challenge (and the unchallenged document) with documents signed by a per-run key through the
// service's own signing, and every other request with the test's script. Every host the client asks for reaches
// the server through a connect-to entry of the configuration, so URLs, Host and SNI keep the gateway's own name.
// The vault, the settings and the storage folder are scratch ones.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "HTTPSServer.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "ServiceSigning.hpp"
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

class ScriptedGateway {
public:
    using Script = std::function<Answer(const SeenRequest&)>;

    ScriptedGateway()
        : server_({.identity = ca_.issue(EntranceTrust::seeds())}, [this](const SeenRequest& r) { return answer(r); }) {
    }

    void script(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    const testpeers::TestCA& ca() const { return ca_; }
    const Bytes& publicKey() const { return key_.publicKey(); }
    testpeers::HTTPSServer& server() { return server_; }

    // The requests other than the health documents, in arrival order.
    std::vector<SeenRequest> apiRequests() const {
        std::vector<SeenRequest> seen;
        for (auto& request : server_.requests()) {
            if (!isHealthRequest(request)) seen.push_back(request);
        }
        return seen;
    }

private:
    Answer answer(const SeenRequest& request) {
        if (isHealthRequest(request)) {
            controlservice::HealthDocument document;
            document.host = request.host().substr(0, request.host().find(':'));
            document.issuedAt = controlservice::timestamp(0);
            document.expiresAt = controlservice::timestamp(300);
            document.keyId = std::string(testKeyID);
            std::optional<std::string> challenge;
            if (auto at = request.target.find("nonce="); at != std::string::npos) {
                challenge = request.target.substr(at + 6);
                document.nonce = challenge;
            }
            document.signature = key_.sign(controlservice::canonicalText(document, challenge));
            return Answer{200, "application/json", controlservice::json(document)};
        }
        std::lock_guard lock(mutex_);
        return script_ ? script_(request) : Answer{404, "text/plain", "no script"};
    }

    testpeers::TestCA ca_;
    controlservice::ServiceKey key_;
    std::mutex mutex_;
    Script script_;
    testpeers::HTTPSServer server_;
};

class ClientTest : public ::testing::Test {
protected:
    explicit ClientTest(rt::RuntimeOptions options = {}) : runtime(std::move(options)) {}

    // A client with `token` as its session (also written to the vault) and a callback that counts expiries.
    void build(std::optional<std::string> token = std::nullopt) {
        if (token) vault().write(toBytes(*token), "customer");
        ControlAPIConfiguration configuration;
        configuration.session.extraTrustAnchors = gateway.ca().certificatePem();
        configuration.session.connectTo = {"::127.0.0.1:" + std::to_string(gateway.server().port())};
        configuration.vaultDirectory = scratch.path() / "vault";
        configuration.storageDirectory = scratch.path() / "storage";
        std::filesystem::create_directories(*configuration.storageDirectory);
        configuration.defaults = &defaults;
        SessionExpiredCallback expired = [this]() -> rt::Awaitable<void> {
            ++expiries;
            co_return;
        };
        api = ControlAPI::make(runtime.executor(), std::move(configuration),
                               EntranceTrust(gateway.publicKey(), std::string(testKeyID)), std::move(token), {},
                               std::move(expired));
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
