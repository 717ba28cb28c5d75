/*
 * Sends requests to the control service and keeps the signed-in session. request() hops onto the
 * actor, where pipeline() reads the stored token, gets an origin from the gateway, builds and
 * fetches the request, and reads status, envelope and cookie only if the session is still the one
 * it began with. sessionEpoch_ and the stored token serve as that test, because the session can
 * change while a call waits. The vault holds the lasting records, token_ is the copy in memory,
 * and isTransient() sorts the failures.
 */
#include "GuardDomain/ControlAPI/ControlAPI.hpp"

#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/ControlAPI/APIPath.hpp"
#include "GuardDomain/ControlAPI/ControlTransportDelegate.hpp"
#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/GatewayEntrance.hpp"
#include "GuardDomain/ControlAPI/SignedControlClock.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "GuardDomain/Plan/FileDefaults.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

constexpr std::string_view logoutPath = ControlAPI::logoutPathText;

// The text of a "customer" record: nothing for bytes that are not UTF-8.
std::optional<std::string> tokenText(const std::optional<Bytes>& bytes) {
    // A damaged record reads the same as a missing one: no session.
    if (!bytes || !UnicodeText::isWellFormed(toString(*bytes))) {
        return std::nullopt;
    }
    return toString(*bytes);
}

// Collects one reply within its byte limit: an announced length above it stops before any body byte is read, and
// the streamed count is checked before each piece is kept, so no body grows past the limit.
class LimitedSink final : public http::ResponseSink {
public:
    explicit LimitedSink(std::size_t limit) : limit_(limit) {}
    void head(const http::Response& response) override {
        // The sign is tested before the cast; a negative length would otherwise turn into a huge
        // unsigned number and be refused.
        if (response.expectedContentLength > 0 && static_cast<std::uint64_t>(response.expectedContentLength) > limit_) {
            throw GuardError::invalidProfile();
        }
    }
    void body(ByteView piece) override {
        // bytes never exceeds limit_, so this unsigned subtraction cannot wrap. With a limit of 10
        // and 7 bytes held, a piece of 3 passes and a piece of 4 throws.
        if (piece.size() > limit_ - bytes.size()) {
            throw GuardError::invalidProfile();
        }
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    Bytes bytes;

private:
    std::size_t limit_;
};

}  // namespace

ControlAPI::ControlAPI(const rt::any_io_executor& executor, ControlAPIConfiguration configuration, EntranceTrust trust,
                       std::optional<std::string> token, std::vector<std::int64_t> floors,
                       SessionExpiredCallback onSessionExpired)
    : rt::Actor(executor),
      configuration_(std::move(configuration)),
      token_(std::move(token)),
      sessionEpoch_(Uuid::random()),
      onSessionExpired_(std::move(onSessionExpired)) {
    auto time = rt::detail::servicesFor(boost::asio::query(executor, boost::asio::execution::context))->time;
    // The same clock object goes to the certificate delegate and the gateway and is read by
    // fetch(), so all of them work from one signed time.
    clock_ = std::make_shared<SignedControlClock>(std::move(time));
    // The main session judges certificates at the signed time; the bootstrap session, for the first requests to a
    // gateway whose time is not known yet, by the default rules and with a 3 s resource time-out. Otherwise the
    // two differ in nothing.
    session_ = std::make_shared<const http::Session>(configuration_.session,
                                                     std::make_shared<ControlTransportDelegate>(clock_));
    // Works on a copy, so the shorter time-out does not reach the main session or configuration_.
    auto bootstrap = configuration_.session;
    bootstrap.resourceTimeout = std::chrono::seconds(3);
    bootstrapTransport_ = std::make_shared<const http::Session>(std::move(bootstrap));
    // The floors record goes through this instance's vault, read and written on the actor like every other record.
    GatewayEntrance::FloorRecord record{
        .read = [this]() -> rt::Awaitable<std::optional<Bytes>> { co_return vaultRead(floorsRecord); },
        .write = [this](Bytes bytes) -> rt::Awaitable<void> {
            vaultWrite(bytes, floorsRecord);
            co_return;
        },
    };
    // The record's callbacks hold a bare `this`. That works because gateway_ belongs to this
    // object and must not be handed on to anything that outlives it.
    gateway_ = std::make_unique<GatewayEntrance>(std::move(trust), clock_, floors, std::move(record));
}

// Destroying gateway_ needs the complete GatewayEntrance type, which is available here.
ControlAPI::~ControlAPI() = default;

std::shared_ptr<ControlAPI> ControlAPI::make(const rt::any_io_executor& executor,
                                             SessionExpiredCallback onSessionExpired) {
    return make(executor, ControlAPIConfiguration{}, std::move(onSessionExpired));
}

std::shared_ptr<ControlAPI> ControlAPI::make(const rt::any_io_executor& executor, ControlAPIConfiguration configuration,
                                             SessionExpiredCallback onSessionExpired) {
    // Both records are read straight from the store, as no instance exists yet, and before
    // configuration is moved into the call below.
    auto token = tokenText(SecureStore::read(customerRecord, configuration.vaultDirectory));
    // A floors record that is absent or cannot be decoded starts both floors at 0.
    auto floors = GatewayEntrance::decodeFloors(SecureStore::read(floorsRecord, configuration.vaultDirectory))
                      .value_or(std::vector<std::int64_t>{0, 0});
    return make(executor, std::move(configuration), EntranceTrust(std::nullopt, std::string(EntranceTrust::keyID)),
                std::move(token), std::move(floors), std::move(onSessionExpired));
}

std::shared_ptr<ControlAPI> ControlAPI::make(const rt::any_io_executor& executor, ControlAPIConfiguration configuration,
                                             EntranceTrust trust, std::optional<std::string> token,
                                             std::vector<std::int64_t> floors,
                                             SessionExpiredCallback onSessionExpired) {
    return std::shared_ptr<ControlAPI>(new ControlAPI(executor, std::move(configuration), std::move(trust),
                                                      std::move(token), std::move(floors),
                                                      std::move(onSessionExpired)));
}

// ---- Vault and settings ----

std::optional<Bytes> ControlAPI::vaultRead(std::string_view name) const {
    return SecureStore::read(name, configuration_.vaultDirectory);
}

void ControlAPI::vaultWrite(const std::optional<Bytes>& bytes, std::string_view name) const {
    SecureStore::write(bytes, name, configuration_.vaultDirectory);
}

// Reads the vault afresh instead of trusting token_; that is how pipeline() notices a sign-in or
// sign-out made by another instance.
std::optional<std::string> ControlAPI::storedToken() const { return tokenText(vaultRead(customerRecord)); }

UserDefaults& ControlAPI::defaults() const {
    return configuration_.defaults ? *configuration_.defaults : FileDefaults::standard();
}

rt::Awaitable<bool> ControlAPI::hasSession() {
    // Answers from memory, so a change made by another instance shows only after the next
    // pipeline() run has refreshed token_.
    auto body = [this]() -> rt::Awaitable<bool> { co_return token_.has_value(); };
    co_return co_await onActor(body);
}

// ---- The pipeline ----

rt::Awaitable<Bytes> ControlAPI::request(std::string path, std::string method, std::optional<Pairs> body, Pairs query,
                                         bool envelope) {
    // The captured arguments are moved into pipeline()'s by-value parameters, which keep them
    // alive across its waits, so this lambda is good for one run only. The last two arguments mean
    // that this is no sign-in and that a renewed session cookie is accepted.
    auto run = [this, path = std::move(path), method = std::move(method), body = std::move(body),
                query = std::move(query), envelope]() mutable {
        return pipeline(std::move(path), std::move(method), std::move(body), std::move(query), envelope, std::nullopt,
                        true);
    };
    co_return co_await onActor(std::move(run));
}

// Puts the request together without sending it. An origin that does not parse and a path or query
// that the URL library refuses both end as untrustedOrigin.
std::shared_ptr<http::Request> ControlAPI::makeRequest(const std::string& origin, const std::string& path,
                                                       const std::string& method, const std::optional<Pairs>& body,
                                                       const Pairs& query,
                                                       const std::optional<std::string>& loginAttempt,
                                                       const std::optional<std::string>& token0) {
    auto url = boost::urls::parse_uri(origin);
    if (!url) {
        throw GuardError::untrustedOrigin();
    }
    boost::urls::url target = *url;
    try {
        // The checked path is taken as encoded; what must be escaped (a space, a letter beyond ASCII) is.
        target.set_encoded_path(boost::urls::encode(path, boost::urls::pchars + boost::urls::grammar::lut_chars("/%")));
        if (!query.empty()) {
            // params() escapes names and values as they are added, so a value such as "a&b" stays
            // one value and cannot start another parameter.
            auto params = target.params();
            for (const auto& [name, value] : query)
                params.append({name, value});
        }
    } catch (const std::exception&) {
        throw GuardError::untrustedOrigin();
    }

    auto request =
        std::make_shared<http::Request>(http::Request{.url = std::string(target.buffer()), .method = method});
    request->headers.emplace_back("User-Agent", MacBuild::userAgent());
    request->headers.emplace_back("X-Tovek-Client-Family", "native");
    // A sign-in carries its attempt id and leaves out the old session's cookie. With neither an
    // attempt nor a token the request goes out without either header.
    if (loginAttempt) {
        request->headers.emplace_back("X-Tovek-Login-Attempt", *loginAttempt);
    } else if (token0) {
        request->headers.emplace_back("Cookie", std::string(sessionCookieName) + "=" + *token0);
    }
    if (body) {
        // A name given twice keeps its last value.
        boost::json::object members;
        for (const auto& [name, value] : *body)
            members.insert_or_assign(name, json::toValue(value));
        request->headers.emplace_back("Content-Type", "application/json");
        request->body = toBytes(json::serialize(members));
    }

    return request;
}

// Runs one call from path check to reply. The order matters: the session is noted before the first
// wait and compared after each one, a 401 is handled before other statuses, and the cookie is
// taken last, so a refused or failed reply never replaces the stored session.
rt::Awaitable<Bytes> ControlAPI::pipeline(std::string path, std::string method, std::optional<Pairs> body, Pairs query,
                                          bool envelope, std::optional<std::string> loginAttempt,
                                          bool acceptSessionCookie) {
    // Server text never reaches the path: query parameters travel only as items, and no segment may climb out.
    if (!APIPath::isRequestPath(path)) {
        throw GuardError::untrustedOrigin();
    }
    // The epoch and token noted here are what later checks compare with, so both must be taken
    // before anything is awaited.
    const Uuid epoch0 = sessionEpoch_;
    const auto token0 = storedToken();
    // Brings the copy in memory level with the vault, which another instance may have changed.
    token_ = token0;
    std::string origin = co_await currentOrigin();
    // The session ended while the origin was being found, so stop before its old token is sent.
    if (sessionEpoch_ != epoch0) {
        throw rt::CancellationError();
    }

    auto request = makeRequest(origin, path, method, body, query, loginAttempt, token0);
    auto fetched = co_await fetch(std::move(request), replyLimit, false);

    // A reply whose session was replaced meanwhile (a sign-out, an expiry, another instance's sign-in) changes
    // nothing.
    if (sessionEpoch_ != epoch0 || storedToken() != token0) {
        throw rt::CancellationError();
    }

    const long status = fetched->response.status;
    // During a sign-in a 401 speaks of the credentials just typed, not of the stored session,
    // which is therefore left in place.
    if (status == 401) {
        if (loginAttempt) {
            throw GuardError::invalidCredentials();
        }
        // A new epoch makes other calls that still wait on the old session give up. Token and
        // records are cleared before the callback below is awaited, so whatever runs during that
        // wait already finds no session.
        sessionEpoch_ = Uuid::random();
        token_.reset();
        vaultWrite(std::nullopt, customerRecord);
        vaultWrite(std::nullopt, AccountSnapshot::vaultRecord);
        // Only the loss of a real session is announced: not a 401 to a call sent without a token,
        // nor one to the sign-out itself.
        if (token0 && path != logoutPath && onSessionExpired_) {
            co_await onSessionExpired_();
        }
        throw GuardError::sessionExpired();
    }
    // Any 2xx passes, while 304, for example, becomes the server code "HTTP_304". isTransient()
    // reads these codes back.
    if (status < 200 || status > 299) {
        throw GuardError::server(std::string(code::HTTP_) + std::to_string(status));
    }
    if (envelope) {
        // Only the success flag and error code are read here; the caller gets the untouched body
        // and decodes its own type from it.
        auto reply = json::decode<APIEnvelope<EmptyReply>>(toString(fetched->body));
        if (!reply.success) {
            throw GuardError::server(safeCode(reply.error ? std::optional(reply.error->code) : std::nullopt));
        }
    }
    if (acceptSessionCookie) {
        auto cookie = sessionCookie(fetched->response.headers.value("Set-Cookie"));
        if (cookie) {
            // Signing in again with an unchanged token keeps the cached account, and so does a
            // cookie renewed outside a sign-in. The old cache goes before the new token is stored,
            // so the two are never stored together.
            if (loginAttempt && token0 != cookie) {
                vaultWrite(std::nullopt, AccountSnapshot::vaultRecord);  // another account's cache must not show
            }
            // Written before the move below empties cookie. The epoch stays as it is; calls still
            // waiting notice the change because the stored token no longer equals theirs.
            vaultWrite(toBytes(*cookie), customerRecord);
            token_ = std::move(cookie);
        } else if (loginAttempt) {
            // A sign-in that brings no cookie leaves nothing to go on with, so it fails despite
            // its good status. isTransient() counts this failure as transient.
            throw GuardError::server(code::LOGIN_SESSION_MISSING);
        }
    }
    co_return std::move(fetched->body);
}

rt::Awaitable<std::shared_ptr<ControlAPI::Fetched>> ControlAPI::fetch(std::shared_ptr<http::Request> request,
                                                                      std::size_t limit, bool useBootstrap) {
    // The bootstrap session does not depend on the signed time, so it can be used before any time
    // has been learned.
    std::shared_ptr<const http::Session> session = bootstrapTransport_;
    if (!useBootstrap) {
        // The finished URL is parsed again, so the check covers the address actually sent to.
        // Anything but https to a contract host stops here.
        auto url = boost::urls::parse_uri(request->url);
        if (!url || url->scheme() != "https" || !url->has_authority() ||
            !EntranceTrust::isContractHost(std::string_view(url->encoded_host()))) {
            throw GuardError::untrustedOrigin();
        }
        (void)clock_->now();  // no valid anchor: GuardError expiredHealth, before anything is sent
        session = session_;
    }
    // send() writes into this sink by reference, so it is held here until the transfer is over;
    // only then is the body moved out.
    auto sink = std::make_shared<LimitedSink>(limit);
    auto fetched = std::make_shared<Fetched>();
    fetched->response = co_await session->send(std::move(*request), *sink);
    fetched->body = std::move(sink->bytes);
    co_return fetched;
}

rt::Awaitable<std::string> ControlAPI::entrance() {
    auto run = [this]() { return currentOrigin(); };
    co_return co_await onActor(std::move(run));
}

rt::Awaitable<std::string> ControlAPI::currentOrigin() {
    // Every probe goes through fetch, which touches only what never changes after construction (the sessions and
    // the clock), so the race's probes may run beside the actor.
    EntranceProbe::Fetch probeFetch = [this](http::Request request, std::size_t limit,
                                             bool useBootstrap) -> rt::Awaitable<std::pair<Bytes, http::Response>> {
        // Repacks the reply as the pair the probe expects. Each probe picks its own limit and
        // session, unlike pipeline(), which always uses the main one.
        auto fetched = co_await fetch(std::make_shared<http::Request>(std::move(request)), limit, useBootstrap);
        co_return std::pair{std::move(fetched->body), std::move(fetched->response)};
    };
    co_return co_await gateway_->entrance(std::move(probeFetch));
}

// Runs on the actor so that the gateway's state is not changed beside a pipeline() step that is
// using it.
rt::Awaitable<void> ControlAPI::revalidateEntrance() {
    auto run = [this]() -> rt::Awaitable<void> {
        gateway_->revalidate();
        co_return;
    };
    co_await onActor(std::move(run));
}

// Tells whether the same call may succeed later. No error, a cancellation and any type not listed
// count as lasting.
bool ControlAPI::isTransient(const std::exception_ptr& error) noexcept {
    if (!error) {
        return false;
    }
    try {
        // Rethrowing is how the stored error's type is found; the handlers below then sort it, and
        // the last one keeps everything inside this noexcept function.
        std::rethrow_exception(error);
    } catch (const rt::CancellationError&) {
        return false;
    } catch (const URLError& e) {
        return e.code != URLError::cancelled;
    } catch (const EntranceDiscoveryFailure& e) {
        return e.isTransient();
    } catch (const GuardError& e) {
        // Time-outs and server-side failures pass: "HTTP_408" and "HTTP_503" are transient,
        // "HTTP_404" is not.
        if (e.is(GuardError::Kind::server)) {
            auto code = e.serverCode();
            return code == "LOGIN_SESSION_MISSING" || code == "HTTP_408" || code.starts_with("HTTP_5");
        }
        // fetch() raises this when the clock has no valid anchor, before anything is sent, so a
        // later try with a fresh anchor can go through.
        return e.is(GuardError::Kind::expiredHealth);
    } catch (...) {
        return false;
    }
}

}  // namespace tovek
