#pragma once

// The control API's fetch as its request pipeline makes it, for the gateway tests: the bootstrap session (3 s in
// all, certificates at the wall clock) or the main session (90 s in all, certificates at the signed time, only
// HTTPS to contract hosts, only with a signed time); the body bounded by the limit.

#include <boost/url/parse.hpp>

#include "GuardDomain/ControlAPI/ControlTransportDelegate.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/EntranceProbe.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek::controltest {

class LimitedSink final : public http::ResponseSink {
public:
    explicit LimitedSink(std::size_t limit) : limit_(limit) {}
    void head(const http::Response& response) override {
        if (response.expectedContentLength > static_cast<std::int64_t>(limit_)) throw GuardError::invalidProfile();
    }
    void body(ByteView piece) override {
        if (bytes.size() + piece.size() > limit_) throw GuardError::invalidProfile();
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    Bytes bytes;

private:
    std::size_t limit_;
};

struct ControlFetch {
    ControlFetch(http::SessionConfiguration base, std::shared_ptr<SignedControlClock> clock)
        : clock(clock),
          main(withTimeouts(base, std::chrono::seconds(90)), std::make_shared<ControlTransportDelegate>(clock)),
          bootstrap(withTimeouts(base, std::chrono::seconds(3))) {}

    static http::SessionConfiguration withTimeouts(http::SessionConfiguration configuration, rt::Duration resource) {
        configuration.requestTimeout = std::chrono::seconds(12);
        configuration.resourceTimeout = resource;
        return configuration;
    }

    rt::Awaitable<std::pair<Bytes, http::Response>> operator()(http::Request request, std::size_t limit,
                                                               bool useBootstrap) const {
        if (!useBootstrap) {
            auto url = boost::urls::parse_uri(request.url);
            if (!url || url->scheme() != "https" || !EntranceTrust::isContractHost(url->host())) {
                throw GuardError::untrustedOrigin();
            }
            (void)clock->now();
        }
        auto sink = std::make_shared<LimitedSink>(limit);
        const http::Session& session = useBootstrap ? bootstrap : main;
        http::Response response = co_await session.send(std::move(request), *sink);
        co_return std::pair<Bytes, http::Response>(std::move(sink->bytes), std::move(response));
    }

    EntranceProbe::Fetch function() const {
        return [this](http::Request request, std::size_t limit, bool useBootstrap) {
            return (*this)(std::move(request), limit, useBootstrap);
        };
    }

    std::shared_ptr<SignedControlClock> clock;
    http::Session main;
    http::Session bootstrap;
};

}  // namespace tovek::controltest
