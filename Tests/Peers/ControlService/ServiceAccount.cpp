/*
 * Plays one scripted customer account of the control API, with its state in memory.
 * AccountScript::parse turns a JSON text into the starting account, and ServiceAccount then
 * answers requests against it. answer() takes the lock, routes on the path and passes the larger
 * endpoints to helpers, which read and change the shared members without locking and so need
 * answer() to hold the lock. command() takes the same lock and changes the same members from text
 * lines, which steers what later requests see. Rule files, the profile, sign-in and sign-out are
 * answered before the session check; the rest need the cookie of the latest sign-in.
 */
#include "ServiceAccount.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

namespace tovek::controlservice {
namespace {

using testpeers::Answer;
using testpeers::SeenRequest;

// The status is 200 for any payload, and a null payload is allowed: sign-out answers with "data":
// null. Only sign-in passes headers, for its cookie.
Answer envelope(const boost::json::value& data, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Answer answer{200, "application/json",
                  boost::json::serialize(boost::json::object{{"success", true}, {"data", data}})};
    answer.headers = std::move(headers);
    return answer;
}

// The message is the same for every refusal, so a client can tell them apart only by the status
// and the code.
Answer refusal(unsigned status, std::string_view code) {
    return Answer{status, "application/json",
                  boost::json::serialize(boost::json::object{
                      {"success", false}, {"error", boost::json::object{{"code", code}, {"message", "refused"}}}})};
}

// "gw.example:8443" becomes "gw.example". A bracketed IPv6 host is returned as it stands, because
// the last colon of "[::1]" belongs to the address.
std::string hostOf(const SeenRequest& request) {
    std::string host = request.host();
    auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
    return host;
}

// The decoded value of the first query item with this name. A target that does not parse counts as
// having no such item, while an item without a value, as in "?page", gives an empty string.
std::optional<std::string> queryItem(const SeenRequest& request, std::string_view name) {
    auto parsed = boost::urls::parse_origin_form(request.target);
    if (!parsed) return std::nullopt;
    auto params = parsed->params();
    auto found = params.find(name);
    if (found == params.end()) return std::nullopt;
    return std::string((*found).value);
}

// A positive decimal number and nothing else.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t number = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at the first character it cannot use, so "12x" fails the end check. It
    // accepts a minus sign, which the lower bound then refuses along with "0"; empty text and a
    // number too large for 64 bits come back as an error.
    if (failure != std::errc() || end != text.data() + text.size() || number < 1) return std::nullopt;
    return number;
}

// Binary mode keeps the rule file's bytes unchanged. An unreadable file throws, so a bad path
// stops the script from loading instead of showing up at the first download.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The result refers into `object` and is valid only as long as that lives; parse() copies what it
// takes.
const boost::json::value& member(const boost::json::object& object, std::string_view name) {
    const auto* found = object.if_contains(name);
    if (found == nullptr) throw std::runtime_error("the account script has no \"" + std::string(name) + "\"");
    return *found;
}

}  // namespace

// Every failure is an exception: text that is not JSON, a required member missing, a member of the
// wrong type, an unreadable rule file. The optional members keep their defaults when absent.
AccountScript AccountScript::parse(std::string_view text) {
    boost::json::value document = boost::json::parse(text);
    if (!document.is_object()) throw std::runtime_error("the account script is not a JSON object");
    const auto& object = document.get_object();
    AccountScript script;
    script.email = std::string(member(object, "email").as_string());
    script.password = std::string(member(object, "password").as_string());
    script.bootstrap = member(object, "bootstrap").as_object();
    script.catalogue = member(object, "catalogue");
    if (const auto* usage = object.if_contains("usage")) script.usage = usage->as_object();
    if (const auto* notifications = object.if_contains("notifications")) {
        script.notifications = notifications->as_array();
    }
    if (const auto* perPage = object.if_contains("notificationsPerPage")) {
        // Zero stands for no paging: notifications() then puts every item on one page.
        script.notificationsPerPage = static_cast<std::size_t>(perPage->to_number<std::int64_t>());
    }
    if (const auto* connection = object.if_contains("temporaryConnection")) {
        // The exit address is required only together with a connection. Without a connection the
        // temporary-proxies endpoint answers 404.
        script.temporaryConnection = connection->as_object();
        script.temporaryExitIp = std::string(member(object, "temporaryExitIp").as_string());
    }
    script.geosite = readFile(std::string(member(object, "geosite").as_string()));
    script.geoip = readFile(std::string(member(object, "geoip").as_string()));
    return script;
}

ServiceAccount::ServiceAccount(AccountScript script) : script_(std::move(script)) {}

// Empty after a sign-out or an "expire" command, until the next sign-in.
std::string ServiceAccount::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

// Needs the lock held. The check for an empty session_ matters: without it, a cookie with an empty
// value would count as signed in after a sign-out.
bool ServiceAccount::signedIn(const SeenRequest& request) const {
    auto found = request.headers.find("cookie");
    if (found == request.headers.end() || session_.empty()) return false;
    const std::string wanted = std::string(cookieName) + "=" + session_;
    // "a=1; tovek_customer_session=session-1; b=2": one of the pairs.
    std::string_view cookies = found->second;
    while (!cookies.empty()) {
        auto end = cookies.find(';');
        std::string_view pair = cookies.substr(0, end);
        while (pair.starts_with(' '))
            pair.remove_prefix(1);
        // The whole pair is compared, so "session-1" does not pass for "session-10", nor does a
        // cookie whose name merely ends the same way.
        if (pair == wanted) return true;
        // The last pair has no semicolon. Going on would remove npos + 1 characters, which wraps
        // to zero, and the loop would never end.
        if (end == std::string_view::npos) break;
        cookies.remove_prefix(end + 1);
    }
    return false;
}

// Parsing reports through `error` instead of throwing. A body that is not a JSON object makes
// every field read as empty, which ends in the 400 for a wrong action.
Answer ServiceAccount::signIn(const SeenRequest& request) {
    boost::system::error_code error;
    boost::json::value body = boost::json::parse(request.body, error);
    const auto* object = error ? nullptr : body.if_object();
    auto text = [&](std::string_view name) -> std::string {
        const auto* found = object ? object->if_contains(name) : nullptr;
        return found && found->is_string() ? std::string(found->get_string()) : std::string();
    };
    if (text("action") != "login") return refusal(400, "BAD_REQUEST");
    if (text("email") != script_.email || text("password") != script_.password) {
        return refusal(401, "INVALID_CREDENTIALS");
    }
    // There is one session at a time: a second sign-in moves from "session-1" to "session-2", and
    // the first cookie stops working.
    session_ = "session-" + std::to_string(++sessions_);
    return envelope(boost::json::object{{"email", script_.email}},
                    {{"Set-Cookie", std::string(cookieName) + "=" + session_ + "; Path=/; Secure; HttpOnly"}});
}

// Only the content must be present and a string; a missing subject, or one that is not a string,
// becomes empty. Numbers follow the count of stored tickets, so the first is "ticket_1" with "T-1"
// and "message_1".
Answer ServiceAccount::newTicket(const SeenRequest& request) {
    boost::system::error_code error;
    boost::json::value body = boost::json::parse(request.body, error);
    const auto* object = error ? nullptr : body.if_object();
    const auto* content = object ? object->if_contains("content") : nullptr;
    const auto* subject = object ? object->if_contains("subject") : nullptr;
    if (content == nullptr || !content->is_string()) return refusal(400, "BAD_REQUEST");
    const std::string number = std::to_string(tickets_.size() + 1);
    boost::json::object ticket{
        {"id", "ticket_" + number},
        {"ticketNo", "T-" + number},
        {"subject", subject && subject->is_string() ? subject->get_string() : boost::json::string("")},
        {"status", "open"},
        {"createdAt", "2026-01-01T00:00:00Z"},
        {"messages", boost::json::array{boost::json::object{
                         {"id", "message_" + number}, {"content", *content}, {"createdAt", "2026-01-01T00:00:00Z"}}}}};
    tickets_.push_back(ticket);
    // The ticket is already stored, so only this answer carries the bad id; listing the tickets
    // still shows the good one.
    if (badTicketIds_) ticket["id"] = "not a ticket id";
    return envelope(ticket);
}

// The service's text time, "2026-03-01T08:30:00.000Z", of `at` seconds of the wall clock.
std::string serviceTimeAt(std::int64_t seconds) {
    const auto at = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    // The text takes 24 characters and its terminator for a four-digit year. Zero seconds give
    // "1970-01-01T00:00:00.000Z"; the milliseconds are fixed.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return text;
}

// An offset from the machine's clock: zero is now, and notifications pass clock_ so that the
// "clock" command moves their times.
std::string serviceTime(std::int64_t seconds) { return serviceTimeAt(std::time(nullptr) + seconds); }

// The service's balance text of whole fen, "10.00".
std::string yuanText(std::int64_t fen) {
    // The sign is taken apart first because -5 / 100 is 0 and would lose it: -5 gives "-", "0."
    // and "05", so "-0.05". 1234 gives "12.34".
    const std::string sign = fen < 0 ? "-" : "";
    const std::int64_t whole = fen < 0 ? -fen : fen;
    const std::string cents = std::to_string(whole % 100);
    return sign + std::to_string(whole / 100) + "." + (cents.size() < 2 ? "0" : "") + cents;
}

// Buying only charges the balance and records an order. The listing (GET) is what moves orders on:
// it counts how often each was listed and creates its leases when that count passes deliverAfter_,
// so a GET changes state here.
Answer ServiceAccount::temporaryProxies(const SeenRequest& request) {
    if (script_.temporaryConnection.empty()) return refusal(404, "NOT_FOUND");
    boost::system::error_code error;
    // An empty body becomes a JSON null, which is no object, so every field then reads as empty.
    boost::json::value body = request.body.empty() ? boost::json::value() : boost::json::parse(request.body, error);
    const auto* object = error ? nullptr : body.if_object();
    auto text = [&](std::string_view name) -> std::string {
        const auto* found = object ? object->if_contains(name) : nullptr;
        return found && found->is_string() ? std::string(found->get_string()) : std::string();
    };
    if (request.method == "POST" && text("action") == "buy") {
        const std::string key = text("key");
        if (key.empty() || text("front").empty()) return refusal(400, "BAD_REQUEST");
        // The key makes a purchase repeatable: a second request with a known key succeeds without
        // another charge or order, and the first one's region and quantity stand.
        const bool known = std::any_of(orders_.begin(), orders_.end(), [&](auto& order) { return order.key == key; });
        // The quantity arrives as a JSON string, "3"; a JSON number reads as empty and is refused.
        // From 1 to 10 are accepted, and a repeated purchase is held to this too.
        const auto exits = wholeNumber(text("quantity"));
        if (!exits || *exits > 10) return refusal(400, "BAD_REQUEST");
        if (!known) {
            // With 1000 fen and a price of 300, three exits cost 900 and leave 100; one more under
            // a new key is then refused. A balance equal to the price is enough.
            if (balanceFen_ < unitPriceFen_ * *exits) return refusal(402, "INSUFFICIENT_BALANCE");
            balanceFen_ -= unitPriceFen_ * *exits;
            orders_.push_back({key, text("region"), *exits});
        }
        return envelope(boost::json::object{});
    }
    if (request.method == "POST" && text("action") == "renew") {
        // A renewal adds the term to the lease's present end, not to now, and takes nothing from
        // the balance: with a term of 2 hours the end moves by 7200 seconds. An unknown id changes
        // nothing and still succeeds.
        for (auto& lease : leases_) {
            const std::string id(lease.as_object().at("id").as_string());
            if (id != text("leaseId")) continue;
            leaseEnds_[id] += termHours_ * 3600;
            lease.as_object()["expiresAt"] = serviceTimeAt(leaseEnds_[id]);
        }
        return envelope(boost::json::object{});
    }
    if (request.method == "DELETE") {
        const std::string id = text("id");
        // The order stays, so later listings still show its operation as delivered with this lease
        // id, though the lease is gone from the list. An unknown id succeeds as well.
        leases_.erase(std::remove_if(leases_.begin(), leases_.end(),
                                     [&](const boost::json::value& lease) { return lease.at("id").as_string() == id; }),
                      leases_.end());
        leaseEnds_.erase(id);
        return envelope(boost::json::object{});
    }
    if (request.method != "GET") return refusal(400, "BAD_REQUEST");
    // Seconds since 2001-01-01, as the purchase time is written.
    const double purchasedAt = static_cast<double>(std::time(nullptr)) - 978307200.0;
    boost::json::array operations;
    // An order placed elsewhere stays submitted until it is refunded, and is delivered nothing.
    if (elsewhere_ != Elsewhere::none) {
        // Stands before the account's own orders and has no lease id in either state.
        operations.push_back(boost::json::object{{"id", "operation-elsewhere"},
                                                 {"state", elsewhere_ == Elsewhere::pending ? "SUBMITTED" : "REFUNDED"},
                                                 {"createdAt", serviceTime(0)},
                                                 {"quantity", 1},
                                                 {"item", 0},
                                                 {"requestKey", "elsewhere"}});
    }
    for (std::size_t index = 0; index < orders_.size(); ++index) {
        TemporaryOrder& order = orders_[index];
        // With deliverAfter_ at 2, the first and second listings show SUBMITTED and the third
        // delivers.
        const bool delivered = ++order.listings > deliverAfter_;
        for (std::int64_t item = 0; item < order.quantity; ++item) {
            // Leases count items from one and operations from zero: "lease-1-1" belongs to
            // "operation-1-0". The first number is the order's place in orders_, so ids stay
            // stable only while orders are appended, never removed singly.
            const std::string lease = "lease-" + std::to_string(index + 1) + "-" + std::to_string(item + 1);
            // Leases are created only in the listing that first passes the threshold. Without
            // this, each later listing would add them again and bring back deleted ones.
            if (delivered && order.listings == deliverAfter_ + 1) {
                // Each item takes its own lifetime and the last one repeats: {60, 120} gives three
                // items 60, 120 and 120 seconds. The list must not be empty, or size() - 1 wraps;
                // the "lease-seconds" command stores at least one value.
                const std::size_t last = leaseSeconds_.size() - 1;
                const std::int64_t end = static_cast<std::int64_t>(std::time(nullptr)) +
                                         leaseSeconds_[std::min(static_cast<std::size_t>(item), last)];
                leaseEnds_[lease] = end;
                leases_.push_back(boost::json::object{{"id", lease},
                                                      {"region", order.region},
                                                      {"state", "available"},
                                                      {"expiresAt", serviceTimeAt(end)},
                                                      {"exitIp", script_.temporaryExitIp},
                                                      {"purchasedAt", purchasedAt},
                                                      {"connection", script_.temporaryConnection}});
            }
            boost::json::object operation{{"id", "operation-" + std::to_string(index + 1) + "-" + std::to_string(item)},
                                          {"state", delivered ? "DELIVERED" : "SUBMITTED"},
                                          {"createdAt", serviceTime(0)},
                                          {"quantity", order.quantity},
                                          {"item", item},
                                          {"requestKey", order.key}};
            if (delivered) operation["leaseId"] = lease;
            operations.push_back(std::move(operation));
        }
    }
    return envelope(boost::json::object{{"balanceCny", yuanText(balanceFen_)},
                                        {"supplyConfigured", true},
                                        {"termHours", termHours_},
                                        {"unitPriceFen", unitPriceFen_},
                                        {"purchaseRegions", purchaseRegions_},
                                        {"operations", std::move(operations)},
                                        {"leases", leases_}});
}

Answer ServiceAccount::answer(const SeenRequest& request) {
    // Without a '?' the find gives npos, and substr keeps the whole target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::lock_guard lock(mutex_);
    // Paths without a session first: the rule files and the profile (whose token is its own credential).
    if (path == "/api/client/v1/geo/geosite.dat" || path == "/api/client/v1/geo/geoip.dat") {
        const Bytes& file = path.ends_with("geosite.dat") ? script_.geosite : script_.geoip;
        return Answer{200, "application/octet-stream", std::string(file.begin(), file.end())};
    }
    if (path == "/api/client/v1/profile/" + std::string(profileToken)) {
        return Answer{200, "application/json", boost::json::serialize(script_.catalogue)};
    }
    if (path == "/api/auth/account" && request.method == "POST") return signIn(request);
    if (path == "/api/auth/logout" && request.method == "POST") {
        // A refusal leaves session_ alone, so the client's cookie goes on working.
        if (refuseSignOut_) return refusal(503, "SIGN_OUT_UNAVAILABLE");
        session_.clear();
        return envelope(nullptr);
    }
    // Every path below needs the session, so an unknown path gets 401 without a cookie and 404
    // with one.
    if (!signedIn(request)) return refusal(401, "UNAUTHORIZED");
    if (path == "/api/client/v1/bootstrap") {
        // A copy, so the additions below stay out of the script. A scripted account is kept;
        // otherwise the current email is filled in, which follows a change of email.
        boost::json::object data = script_.bootstrap;
        data["apiVersion"] = 1;
        if (!data.contains("account")) data["account"] = boost::json::object{{"email", script_.email}};
        // operator[] inserts a null when the member is missing. That, or any other value that is
        // no object, is replaced first, as the as_object() calls need one.
        auto& subscription = data["subscription"];
        if (!subscription.is_object()) subscription = boost::json::object{};
        subscription.as_object()["managed"] = true;
        // The URL names the host this request came to, without its port, so the profile is fetched
        // from the same gateway. A scripted profileUrl is overwritten. answer() ignores the query
        // when it matches the path.
        subscription.as_object()["profileUrl"] =
            "https://" + hostOf(request) + "/api/client/v1/profile/" + std::string(profileToken) + "?format=raw";
        return envelope(data);
    }
    // Passing the session check is all this does; no new cookie is issued.
    if (path == "/api/client/v1/session/refresh") return envelope(boost::json::object{});
    if (path == "/api/client/v1/usage") {
        boost::json::object page = script_.usage;
        // The requested page number is only echoed: each page carries the same scripted content.
        page["page"] = std::stoll(queryItem(request, "page").value_or("1"));
        if (!page.contains("hasMore")) page["hasMore"] = false;
        for (const char* list : {"rewards", "packages", "dedicated"}) {
            if (!page.contains(list)) page[list] = boost::json::array{};
        }
        return envelope(page);
    }
    // A prefix, since a single notification's id follows in the path; notifications() refuses what
    // does not fit.
    if (path.starts_with("/api/user/notifications")) return notifications(request, path);
    if (path == "/api/user/account-security" || path == "/api/user/sessions/revoke-others") return security(request);
    if (path == "/api/client/v1/temporary-proxies") return temporaryProxies(request);
    if (path == "/api/user/tickets" && request.method == "POST") return newTicket(request);
    if (path == "/api/user/tickets" && request.method == "GET") return envelope(tickets_);
    return refusal(404, "NOT_FOUND");
}

std::string ServiceAccount::command(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (line == "expire") {
        // Ends the session on the service's side only. The client still holds its cookie and
        // learns of it from the next 401.
        session_.clear();
        return "ok";
    }
    if (line == "sign-out refuse" || line == "sign-out accept") {
        refuseSignOut_ = line.ends_with("refuse");
        return "ok";
    }
    if (line.starts_with("lease-seconds ")) {
        std::vector<std::int64_t> each;
        // 14 is the length of "lease-seconds " with its space; the other substr offsets in this
        // function are prefix lengths too and must change with their texts.
        std::string_view rest = line.substr(14);
        for (;;) {
            const auto comma = rest.find(',');
            // "60,120" gives 60, then the rest "120" with no comma, where substr takes everything
            // and the loop ends. An empty piece, as in "60,", is refused.
            const auto seconds = wholeNumber(rest.substr(0, comma));
            if (!seconds) return "error: lease-seconds takes whole numbers of seconds";
            each.push_back(*seconds);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // Stored only once the whole list has been read, so an error keeps the earlier lifetimes.
        leaseSeconds_ = std::move(each);
        return "ok";
    }
    if (line.starts_with("temporary offer ")) {
        boost::system::error_code error;
        boost::json::value offer = boost::json::parse(line.substr(16), error);
        if (error || !offer.is_object()) return "error: the offer is not a JSON object";
        const auto& fields = offer.get_object();
        // Each name is paired with a pointer to the member it sets. A name absent from the offer
        // keeps its value, and 10.5 or "10" is refused as not an integer.
        for (auto [name, field] : {std::pair{"balanceFen", &balanceFen_}, std::pair{"unitPriceFen", &unitPriceFen_},
                                   std::pair{"termHours", &termHours_}}) {
            const auto* found = fields.if_contains(name);
            if (found == nullptr) continue;
            if (!found->is_int64()) return "error: \"" + std::string(name) + "\" is not an integer";
            *field = found->get_int64();
        }
        if (const auto* regions = fields.if_contains("purchaseRegions")) {
            if (!regions->is_array()) return "error: \"purchaseRegions\" is not an array";
            purchaseRegions_ = regions->get_array();
        }
        return "ok";
    }
    if (line.starts_with("temporary extend ")) {
        const std::string_view rest = line.substr(17);
        const auto space = rest.find(' ');
        const std::string id(rest.substr(0, space));
        // Without a space there are no seconds, and the command fails even when the id is known.
        const auto seconds = space == std::string_view::npos ? std::nullopt : wholeNumber(rest.substr(space + 1));
        const auto end = leaseEnds_.find(id);
        if (!seconds || end == leaseEnds_.end()) return "error: temporary extend takes a lease id and seconds";
        // A lease's end is kept twice, as a number here and as text in the lease. Both must move
        // together, or a later renewal would start from a different end than the one listed.
        end->second += *seconds;
        for (auto& lease : leases_) {
            if (lease.as_object().at("id").as_string() == id)
                lease.as_object()["expiresAt"] = serviceTimeAt(end->second);
        }
        return "ok";
    }
    if (line == "temporary order-elsewhere" || line == "temporary refund-elsewhere") {
        elsewhere_ = line.ends_with("order-elsewhere") ? Elsewhere::pending : Elsewhere::refunded;
        return "ok";
    }
    if (line.starts_with("temporary deliver-after ")) {
        const auto listings = wholeNumber(line.substr(24));
        if (!listings) return "error: temporary deliver-after takes a whole number of listings";
        // Compared at each listing, so it also applies to orders already placed but not yet
        // delivered.
        deliverAfter_ = *listings;
        return "ok";
    }
    if (line.starts_with("temporary exit-ip ")) {
        // Leases hold their own copy of the address, so only those delivered from now on get the
        // new one.
        script_.temporaryExitIp = std::string(line.substr(18));
        return "ok";
    }
    if (line == "temporary forget") {
        // These go together because numbering restarts: the next order's lease is "lease-1-1"
        // again. The balance and the offer stay as they are.
        orders_.clear();
        leases_.clear();
        leaseEnds_.clear();
        elsewhere_ = Elsewhere::none;
        return "ok";
    }
    if (line == "tickets bad-id" || line == "tickets good-id") {
        badTicketIds_ = line.ends_with("bad-id");
        return "ok";
    }
    if (line.starts_with("clock ")) {
        const auto seconds = wholeNumber(line.substr(6));
        if (!seconds) return "error: clock takes a whole number of seconds";
        // Moves only the time of email confirmations and of notifications' readAt, and only
        // forward. Leases run on the machine's clock.
        clock_ += *seconds;
        return "ok";
    }
    if (line.starts_with("other-sessions ")) {
        // "0" needs its own case because wholeNumber refuses anything below 1.
        const auto devices = line.substr(15) == "0" ? std::optional<std::int64_t>(0) : wholeNumber(line.substr(15));
        if (!devices) return "error: other-sessions takes a number of devices";
        otherSessions_ = *devices;
        return "ok";
    }
    if (line.starts_with("catalogue ")) {
        boost::system::error_code error;
        boost::json::value catalogue = boost::json::parse(line.substr(10), error);
        if (error || !catalogue.is_object()) return "error: the catalogue is not a JSON object";
        script_.catalogue = std::move(catalogue);
        return "ok";
    }
    return "error: unknown command \"" + std::string(line) + "\"";
}

// ---- Notifications and account security ----

namespace {

// The string members of a JSON object body; empty when the body is not one.
std::map<std::string, std::string> bodyFields(const SeenRequest& request) {
    boost::system::error_code error;
    boost::json::value body = boost::json::parse(request.body, error);
    std::map<std::string, std::string> fields;
    if (error || !body.is_object()) return fields;
    for (const auto& [name, value] : body.get_object()) {
        // Callers look fields up with operator[], so a member that is missing or not a string
        // reads as empty.
        if (value.is_string()) fields.emplace(name, value.get_string());
    }
    return fields;
}

}  // namespace

Answer ServiceAccount::notifications(const SeenRequest& request, const std::string& path) {
    // A reference into the script, so marking an item as read lasts for later requests.
    auto& items = script_.notifications;
    // Counts over all the items, not just the page shown; a missing readAt and a null one both
    // mean unread.
    auto unread = [&items] {
        return std::count_if(items.begin(), items.end(), [](const boost::json::value& item) {
            const auto* readAt = item.as_object().if_contains("readAt");
            return readAt == nullptr || readAt->is_null();
        });
    };
    constexpr std::string_view list = "/api/user/notifications";
    if (path == list && request.method == "GET") {
        const std::int64_t page = std::max<std::int64_t>(1, std::stoll(queryItem(request, "page").value_or("1")));
        const std::size_t perPage = script_.notificationsPerPage ? script_.notificationsPerPage : items.size();
        // With five items at two a page, page 3 runs from 4 to 5 and shows one item with hasMore
        // false. Page 9 would start at 16 and is clamped to 5, giving an empty page; the clamps
        // keep both iterators inside the array.
        const std::size_t first = std::min(items.size(), static_cast<std::size_t>(page - 1) * perPage);
        const std::size_t end = std::min(items.size(), first + perPage);
        boost::json::array shown(items.begin() + static_cast<std::ptrdiff_t>(first),
                                 items.begin() + static_cast<std::ptrdiff_t>(end));
        return envelope(boost::json::object{
            {"items", std::move(shown)}, {"unreadCount", unread()}, {"page", page}, {"hasMore", end < items.size()}});
    }
    // Points into the stored items so that PATCH can change one in place; null when no item has
    // the id.
    auto find = [&items](std::string_view id) -> boost::json::object* {
        for (auto& item : items) {
            if (item.as_object().at("id").as_string() == id) return &item.as_object();
        }
        return nullptr;
    };
    if (path == list && request.method == "PATCH") {
        boost::json::object* item = find(bodyFields(request)["id"]);
        if (item == nullptr) return refusal(404, "NOT_FOUND");
        // Marking an item that is already read replaces its time.
        const std::string readAt = serviceTime(clock_);
        (*item)["readAt"] = readAt;
        return envelope(boost::json::object{{"updated", 1}, {"readAt", readAt}});
    }
    if (path.starts_with(std::string(list) + "/") && request.method == "GET") {
        // Skips the list path and its slash to get the id. Fetching one item does not mark it as
        // read.
        const boost::json::object* item = find(path.substr(list.size() + 1));
        if (item == nullptr) return refusal(404, "NOT_FOUND");
        return envelope(*item);
    }
    return refusal(404, "NOT_FOUND");
}

// Nothing is sent; the mail is only recorded. Codes follow from the count of mails: the first is
// 107919, the second 115838. The remainder keeps them within 100000 to 999999, so always six
// digits.
std::string ServiceAccount::mail(std::string to, std::string purpose) {
    std::string code = std::to_string(100000 + 7919 * (mails_.size() + 1) % 900000);
    mails_.push_back({std::move(to), std::move(purpose), code});
    return code;
}

// The newest mail for the purpose wins, even when already used, so asking for a new code makes the
// older ones worthless. The pointer is valid only until mail() adds another entry, which may move
// them all.
ServiceAccount::Mail* ServiceAccount::codeFor(std::string_view purpose) {
    for (auto mail = mails_.rbegin(); mail != mails_.rend(); ++mail) {
        if (mail->purpose == purpose) return &*mail;
    }
    return nullptr;
}

Answer ServiceAccount::security(const SeenRequest& request) {
    if (request.target.starts_with("/api/user/sessions/revoke-others")) {
        if (request.method != "POST") return refusal(400, "BAD_REQUEST");
        // The count drops to zero as it is reported, so a second call answers 0.
        const std::int64_t revoked = std::exchange(otherSessions_, 0);
        return envelope(boost::json::object{{"revoked", revoked}});
    }
    // The confirmation has already run out when clock_ equals its end.
    const bool confirmed = confirmedUntil_ && clock_ < *confirmedUntil_;
    if (request.method == "GET") {
        // Rounds up to whole minutes: 61 seconds left give 2, and 60 or 1 give 1, so a confirmed
        // account never shows 0.
        const std::int64_t left = confirmed ? (*confirmedUntil_ - clock_ + 59) / 60 : 0;
        return envelope(boost::json::object{{"confirmed", confirmed}, {"minutesLeft", left}});
    }
    if (request.method != "POST") return refusal(400, "BAD_REQUEST");
    auto fields = bodyFields(request);
    const std::string action = fields["action"];
    // The code of the newest mail to `purpose`, used up when it matches.
    auto accepted = [&](std::string_view purpose) {
        // A wrong code leaves the mail usable for another try; a right one works once.
        Mail* sent = codeFor(purpose);
        if (sent == nullptr || sent->used || fields["code"] != sent->code) return false;
        sent->used = true;
        return true;
    };
    if (action == "SEND_PASSWORD_CODE") {
        mail(script_.email, "password");
        return envelope(boost::json::object{});
    }
    if (action == "CHANGE_PASSWORD") {
        // Checked before the code, so a password that is too short does not use the code up.
        if (fields["password"].size() < 8) return refusal(400, "WEAK_PASSWORD");
        if (!accepted("password")) return refusal(400, "INVALID_CODE");
        script_.password = fields["password"];
        return envelope(boost::json::object{});
    }
    if (action == "SEND_CURRENT_EMAIL_CODE") {
        mail(script_.email, "current-email");
        return envelope(boost::json::object{});
    }
    if (action == "CONFIRM_CURRENT_EMAIL") {
        if (!accepted("current-email")) return refusal(400, "INVALID_CODE");
        confirmedUntil_ = clock_ + confirmationSeconds;
        return envelope(boost::json::object{});
    }
    if (action == "SEND_NEW_EMAIL_CODE") {
        if (!confirmed) return refusal(403, "CONFIRMATION_REQUIRED");
        if (fields["email"].empty() || fields["email"].find('@') == std::string::npos) {
            return refusal(400, "BAD_REQUEST");
        }
        // Remembered until CHANGE_EMAIL, which takes this address and not one from its own
        // request: the code then proves the mailbox it was sent to. Asking again replaces both the
        // address and the code.
        newEmail_ = fields["email"];
        mail(newEmail_, "new-email");
        return envelope(boost::json::object{});
    }
    if (action == "CHANGE_EMAIL") {
        if (!confirmed) return refusal(403, "CONFIRMATION_REQUIRED");
        if (!accepted("new-email")) return refusal(400, "INVALID_CODE");
        // The next sign-in needs the new email. Clearing the pending address and the confirmation
        // makes another change start again from the current mailbox.
        script_.email = std::exchange(newEmail_, std::string());
        confirmedUntil_.reset();
        return envelope(boost::json::object{});
    }
    return refusal(400, "BAD_REQUEST");
}

// A copy of every recorded mail, oldest first and used ones included; later changes do not show in
// it.
std::vector<ServiceAccount::Mail> ServiceAccount::mails() const {
    std::lock_guard lock(mutex_);
    return mails_;
}

std::string ServiceAccount::email() const {
    std::lock_guard lock(mutex_);
    return script_.email;
}

std::string ServiceAccount::password() const {
    std::lock_guard lock(mutex_);
    return script_.password;
}

}  // namespace tovek::controlservice
