// The account's data: the bootstrap (after a session refresh when the token expires), the line profile from the
// checked address, the catalogue, one usage page and the release list.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"

namespace tovek {

namespace {

// Loads the signed-in account's data over the control API and decodes it. The bootstrap, usage and
// release calls go through pipeline(), while the profile address is fetched directly, without the
// session. The work runs in lambdas handed to onActor(), because it reads the token and gateway
// state that belong to the strand. catalogue() joins the two routes: the bootstrap must come
// first, since its subscription supplies the address that profileData() fetches.
constexpr std::size_t mostReleases = 16;
constexpr std::int64_t lastUsagePage = 100'000;

}  // namespace

rt::Awaitable<Bootstrap> ControlAPI::bootstrap() {
    auto run = [this]() -> rt::Awaitable<Bootstrap> {
        // Runs before the bootstrap request so that a renewed session cookie is already stored
        // when that request is built. A final refresh failure is thrown from here and the
        // bootstrap is never requested.
        co_await refreshSession();
        Pairs noQuery;
        Bytes bytes = co_await pipeline("/api/client/v1/bootstrap", "GET", std::nullopt, std::move(noQuery), true,
                                        std::nullopt, true);
        auto envelope = json::decode<APIEnvelope<Bootstrap>>(toString(bytes));
        // A successful envelope can still be refused: with apiVersion 2 and no error object it
        // ends as "BOOTSTRAP" below.
        if (envelope.success && envelope.data && envelope.data->apiVersion == 1 &&
            envelope.data->subscription.managed) {
            co_return std::move(*envelope.data);
        }
        // The envelope's code, through the same filter as every other server code shown to the user.
        throw GuardError::server(envelope.error ? safeCode(envelope.error->code) : "BOOTSTRAP");
    };
    co_return co_await onActor(std::move(run));
}

rt::Awaitable<Bytes> ControlAPI::profileData(std::string address) {
    // The origin is needed before the address can be judged, so a failed discovery ends the call
    // before the address is used.
    std::string origin = co_await currentOrigin();
    const std::string checkedAddress = EntranceTrust::profileURL(address, origin);
    auto checked = boost::urls::parse_uri(checkedAddress);  // a view into checkedAddress
    if (!checked) {
        throw GuardError::invalidProfile();
    }
    // An owning copy, so the edits below leave checkedAddress and the view into it alone.
    boost::urls::url url = *checked;
    // Erasing before appending leaves exactly one format item: "?format=yaml&id=7" becomes
    // "?id=7&format=json".
    url.params().erase("format");
    url.params().append({"format", "json"});
    // The address names the subscription: no cookie, no client headers.
    auto request = std::make_shared<http::Request>(http::Request{.url = std::string(url.buffer())});
    request->headers.emplace_back("User-Agent", MacBuild::userAgent());
    auto fetched = co_await fetch(std::move(request), replyLimit, false);
    // This call bypasses pipeline(), so the status is judged here. Even a 204 is refused, as the
    // catalogue parser needs a body.
    if (fetched->response.status != 200) {
        throw GuardError::server(std::string(code::PROFILE_) + std::to_string(fetched->response.status));
    }
    co_return std::move(fetched->body);
}

rt::Awaitable<std::vector<NodeEndpoint>> ControlAPI::profile(std::string address) {
    auto run = [this, address = std::move(address)]() -> rt::Awaitable<std::vector<NodeEndpoint>> {
        Bytes bytes = co_await profileData(address);
        co_return NodeEndpoint::parseCatalog(bytes);
    };
    co_return co_await onActor(std::move(run));
}

rt::Awaitable<std::shared_ptr<std::pair<Bootstrap, std::vector<NodeEndpoint>>>> ControlAPI::catalogue() {
    auto result = std::make_shared<std::pair<Bootstrap, std::vector<NodeEndpoint>>>();
    // Called outside onActor() because bootstrap() enters the actor itself. Other calls may run
    // between this step and the profile fetch.
    result->first = co_await bootstrap();
    auto run = [this, address = result->first.subscription.profileUrl]() -> rt::Awaitable<Bytes> {
        return profileData(address);
    };
    Bytes bytes = co_await onActor(std::move(run));
    result->second = NodeEndpoint::parseCatalog(bytes);
    co_return result;
}

rt::Awaitable<ClientUsagePage> ControlAPI::usage(std::int64_t page) {
    if (page < 1 || page > lastUsagePage) {
        throw GuardError::invalidProfile();
    }
    auto run = [this, page]() -> rt::Awaitable<Bytes> {
        return pipeline("/api/client/v1/usage", "GET", std::nullopt, {{"page", std::to_string(page)}}, true,
                        std::nullopt, true);
    };
    Bytes bytes = co_await onActor(std::move(run));
    // pipeline() has already judged success, so this check mainly catches a successful reply that
    // carries no data.
    auto envelope = json::decode<APIEnvelope<ClientUsagePage>>(toString(bytes));
    if (!envelope.success || !envelope.data) {
        throw GuardError::server(code::USAGE_REPLY);
    }
    co_return std::move(*envelope.data);
}

rt::Awaitable<std::vector<MacUpdateRelease>> ControlAPI::nativeUpdates() {
    auto run = [this]() -> rt::Awaitable<Bytes> {
        // Envelope judging is off because the reply is a bare JSON array, decoded directly below.
        return pipeline("/api/client/v1/macos/releases/latest", "GET", std::nullopt, {}, false, std::nullopt, true);
    };
    Bytes bytes = co_await onActor(std::move(run));
    auto releases = json::decode<std::vector<MacUpdateRelease>>(toString(bytes));
    // Sixteen releases pass and seventeen fail the whole call; an empty list is a valid answer.
    if (releases.size() > mostReleases) {
        throw GuardError::server(code::UPDATE_COUNT);
    }
    co_return releases;
}

}  // namespace tovek
