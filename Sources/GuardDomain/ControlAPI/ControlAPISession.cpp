// Sign-in, the session refresh, sign-out and the cookie of a release download.

#include <boost/url/parse.hpp>

#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/ControlAPI/GatewayEntrance.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

namespace {

constexpr int signInTries = 3;

}  // namespace

rt::Awaitable<void> ControlAPI::login(std::string email, std::string password) {
    auto run = [this, email = std::move(email), password = std::move(password)]() -> rt::Awaitable<void> {
        // One attempt id for every try, so the service can tell a retry from a second sign-in.
        const std::string attempt = asciiLowercased(Uuid::random().string());
        const Pairs body{{"action", "login"}, {"email", email}, {"password", password}};
        const Uuid epoch0 = sessionEpoch_;
        for (int attemptNumber = 1;; ++attemptNumber) {
            co_await rt::checkCancellation();
            if (sessionEpoch_ != epoch0) {
                throw rt::CancellationError();  // the session ended while we waited
            }
            std::exception_ptr failure;
            try {
                Pairs noQuery;
                co_await pipeline("/api/auth/account", "POST", body, std::move(noQuery), true, attempt, true);
                co_return;
            } catch (...) {
                failure = std::current_exception();
            }
            if (attemptNumber >= signInTries || !isTransient(failure)) {
                std::rethrow_exception(failure);
            }
            gateway_->revalidate();  // the next try finds its gateway again
            co_await rt::sleepFor(std::chrono::seconds(attemptNumber == 1 ? 1 : 3));
        }
    };
    co_await onActor(std::move(run));
}

rt::Awaitable<void> ControlAPI::refreshSession() {
    if (!token_ || !needsSessionUpgrade(*token_)) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        Pairs emptyObject, noQuery;
        co_await pipeline("/api/client/v1/session/refresh", "POST", std::move(emptyObject), std::move(noQuery), true,
                          std::nullopt, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !isTransient(failure)) {
        std::rethrow_exception(failure);
    }
}

rt::Awaitable<void> ControlAPI::logout() {
    auto run = [this]() -> rt::Awaitable<void> {
        // A new epoch before the request: no reply still under way may store a session after this.
        sessionEpoch_ = Uuid::random();
        std::exception_ptr requestFailure;
        try {
            Pairs emptyObject, noQuery;
            co_await pipeline(std::string(logoutPathText), "POST", std::move(emptyObject), std::move(noQuery), true,
                              std::nullopt, false);
        } catch (...) {
            requestFailure = std::current_exception();
        }
        // Both deletions are tried whatever the request did; one that fails is reported, since "customer" left on
        // disk would sign the next instance in again.
        token_.reset();
        std::exception_ptr vaultFailure;
        for (auto record : {customerRecord, AccountSnapshot::vaultRecord}) {
            try {
                vaultWrite(std::nullopt, record);
            } catch (...) {
                if (!vaultFailure) vaultFailure = std::current_exception();
            }
        }
        if (vaultFailure) std::rethrow_exception(vaultFailure);
        if (requestFailure) std::rethrow_exception(requestFailure);
    };
    co_await onActor(std::move(run));
}

rt::Awaitable<std::optional<std::string>> ControlAPI::updateCookie(const MacUpdateRelease& release) {
    auto run = [this, &release]() -> rt::Awaitable<std::optional<std::string>> {
        auto url = boost::urls::parse_uri(release.url);
        if (!url) {
            co_return std::nullopt;
        }
        std::optional<std::string> releaseHost;
        if (url->has_authority()) releaseHost = std::string(url->encoded_host());
        std::optional<std::string> originHost;
        if (gateway_->origin) {
            if (auto parsed = boost::urls::parse_uri(*gateway_->origin); parsed && parsed->has_authority()) {
                originHost = std::string(parsed->encoded_host());
            }
        }
        if (releaseHost != originHost || !token_) {
            co_return std::nullopt;
        }
        co_return std::string(sessionCookieName) + "=" + *token_;
    };
    co_return co_await onActor(std::move(run));
}

}  // namespace tovek
