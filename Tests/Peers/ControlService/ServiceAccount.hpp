#pragma once

// One scripted account of the fake control service: the endpoints the application's store calls (sign-in,
// bootstrap and catalogue, session refresh, sign-out, usage, notifications, support tickets, temporary exits) and
// the two rule files,
// answered the service's way with Boost.JSON, never the client's records. Rows that change while it runs (a session the
// service no longer knows, a refused sign-out, a new catalogue) are switched by control lines.
//
//     auto account = std::make_shared<ServiceAccount>(AccountScript::parse(text));
//     service.endpoints([account](const SeenRequest& r) { return account->answer(r); });
//     account->command("expire");   // "ok": every session call answers 401 until the next sign-in
//
// Sessions: each sign-in issues a new cookie value ("session-1", "session-2", ...); a call that needs the
// session and does not carry the current one gets 401 with the code "UNAUTHORIZED".

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "HTTPSServer.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::controlservice {

struct AccountScript {
    std::string email;
    std::string password;
    // The bootstrap's data; the service writes "apiVersion" 1, "subscription.managed" true and
    // "subscription.profileUrl" (on the host the request reached) over it.
    boost::json::object bootstrap;
    // The profile's JSON body ({"nodes": [...]}).
    boost::json::value catalogue;
    // The data of every usage page, "page" set to the page asked for.
    boost::json::object usage;
    // The notifications, newest first, served this many to a page (all on one page when 0).
    boost::json::array notifications;
    std::size_t notificationsPerPage = 0;
    // The rule files, "/api/client/v1/geo/geosite.dat" and "geoip.dat".
    Bytes geosite;
    Bytes geoip;
    // What a delivered temporary exit carries: its "connection" object (host, connectionHost, port, username,
    // password) and its "exitIp"; the temporary-exit endpoint answers 404 without them.
    boost::json::object temporaryConnection;
    std::string temporaryExitIp;

    // From a JSON object with the members above ("geosite" and "geoip" are paths of the files to serve);
    // std::runtime_error naming what is missing.
    static AccountScript parse(std::string_view text);
};

class ServiceAccount {
public:
    static constexpr std::string_view cookieName = "tovek_customer_session";
    static constexpr std::string_view profileToken = "account-profile";

    explicit ServiceAccount(AccountScript script);

    // The answer to one request: an account endpoint, or 404 with a "NOT_FOUND" envelope.
    testpeers::Answer answer(const testpeers::SeenRequest& request);

    // One control line, answered "ok" or "error: ...":
    //   expire               the current session is forgotten: session calls answer 401 until a sign-in
    //   sign-out refuse      sign-out answers 503 with "SIGN_OUT_UNAVAILABLE"; "sign-out accept" undoes it
    //   catalogue JSON       the profile's body from now on (one line of JSON)
    //   lease-seconds N[,M...]   temporary exits delivered from now on last N seconds (3600 at first); with a
    //                        list, an order's first exit lasts N, its second M, and so on (the last for the rest)
    //   temporary forget     no temporary-exit orders (the one made elsewhere too) or leases any more
    //   temporary offer JSON what the listing sells from now on: any of "balanceFen" (the balance, 10000 at first,
    //                        which each new order lowers by its price), "unitPriceFen" (500), "termHours" (1, also
    //                        what a renewal adds to a lease's end) and "purchaseRegions" ([{"code", "name"}], HK)
    //   temporary extend ID N    the lease ID ends N seconds later (renewed elsewhere)
    //   temporary exit-ip IP the "exitIp" of the exits delivered from now on
    //   temporary deliver-after N   an order is listed N times as SUBMITTED before it is delivered (1 at first)
    //   temporary order-elsewhere   the listing also holds an order made elsewhere, SUBMITTED until
    //                        "temporary refund-elsewhere" makes it REFUNDED (it is delivered nothing)
    //   tickets bad-id       a new ticket's reply carries an id that is not the service's form (the ticket list
    //                        still has it under its own); "tickets good-id" undoes it
    //   clock N              the service's own clock (the e-mail confirmation window's) moves N seconds on
    //   other-sessions N     the account is signed in on N other devices, which revoke-others ends
    std::string command(std::string_view line);

    // ---- Account security ----
    // Each action that sends a code "mails" it: the test reads the codes here, newest last. A code is six digits,
    // a new one for every send; a later send to the same purpose replaces the earlier code.
    struct Mail {
        std::string to;
        std::string purpose;  // "password", "current-email", "new-email"
        std::string code;
        bool used = false;  // accepted once: spent
    };
    std::vector<Mail> mails() const;
    // The address and password the service now holds (a change replaces them).
    std::string email() const;
    std::string password() const;
    // How long a confirmation of the current address lets the address be changed.
    static constexpr std::int64_t confirmationSeconds = 30 * 60;

    // The cookie value of the current session, empty when none.
    std::string session() const;

private:
    testpeers::Answer signIn(const testpeers::SeenRequest& request);
    testpeers::Answer newTicket(const testpeers::SeenRequest& request);
    testpeers::Answer temporaryProxies(const testpeers::SeenRequest& request);
    bool signedIn(const testpeers::SeenRequest& request) const;
    testpeers::Answer notifications(const testpeers::SeenRequest& request, const std::string& path);
    testpeers::Answer security(const testpeers::SeenRequest& request);
    std::string mail(std::string to, std::string purpose);
    Mail* codeFor(std::string_view purpose);

    mutable std::mutex mutex_;
    AccountScript script_;
    int sessions_ = 0;
    std::string session_;
    bool refuseSignOut_ = false;
    // The support tickets the account filed ("/api/user/tickets"), oldest first.
    boost::json::array tickets_;
    bool badTicketIds_ = false;
    // Temporary exits ("/api/client/v1/temporary-proxies"): each order is listed as SUBMITTED (once, or as often as
    // "temporary deliver-after" says) and delivered at the listing after, one lease per exit; an order key already
    // taken is the same order.
    struct TemporaryOrder {
        std::string key;
        std::string region;
        std::int64_t quantity = 1;
        int listings = 0;
    };
    std::vector<TemporaryOrder> orders_;
    boost::json::array leases_;
    std::vector<std::int64_t> leaseSeconds_{3600};
    std::map<std::string, std::int64_t> leaseEnds_;  // lease id -> its end, seconds of the wall clock
    std::int64_t balanceFen_ = 10000;
    std::int64_t unitPriceFen_ = 500;
    std::int64_t termHours_ = 1;
    std::int64_t deliverAfter_ = 1;
    enum class Elsewhere { none, pending, refunded };
    Elsewhere elsewhere_ = Elsewhere::none;
    boost::json::array purchaseRegions_{boost::json::object{{"code", "HK"}, {"name", "香港"}}};
    // Account security: the codes mailed, the service's clock, the confirmation's end on it (none until the current
    // address is confirmed), the address a new-address code went to, and the other devices signed in.
    std::vector<Mail> mails_;
    std::int64_t clock_ = 0;
    std::optional<std::int64_t> confirmedUntil_;
    std::string newEmail_;
    std::int64_t otherSessions_ = 0;
};

}  // namespace tovek::controlservice
