#include "ServiceAccount.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

namespace tovek::controlservice {
namespace {

using testpeers::Answer;
using testpeers::SeenRequest;

Answer envelope(const boost::json::value& data, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Answer answer{200, "application/json",
                  boost::json::serialize(boost::json::object{{"success", true}, {"data", data}})};
    answer.headers = std::move(headers);
    return answer;
}

Answer refusal(unsigned status, std::string_view code) {
    return Answer{status, "application/json",
                  boost::json::serialize(boost::json::object{
                      {"success", false}, {"error", boost::json::object{{"code", code}, {"message", "refused"}}}})};
}

std::string hostOf(const SeenRequest& request) {
    std::string host = request.host();
    auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
    return host;
}

std::optional<std::string> queryItem(const SeenRequest& request, std::string_view name) {
    auto parsed = boost::urls::parse_origin_form(request.target);
    if (!parsed) return std::nullopt;
    auto params = parsed->params();
    auto found = params.find(name);
    if (found == params.end()) return std::nullopt;
    return std::string((*found).value);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const boost::json::value& member(const boost::json::object& object, std::string_view name) {
    const auto* found = object.if_contains(name);
    if (found == nullptr) throw std::runtime_error("the account script has no \"" + std::string(name) + "\"");
    return *found;
}

}  // namespace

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
    script.geosite = readFile(std::string(member(object, "geosite").as_string()));
    script.geoip = readFile(std::string(member(object, "geoip").as_string()));
    return script;
}

ServiceAccount::ServiceAccount(AccountScript script) : script_(std::move(script)) {}

std::string ServiceAccount::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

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
        if (pair == wanted) return true;
        if (end == std::string_view::npos) break;
        cookies.remove_prefix(end + 1);
    }
    return false;
}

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
    session_ = "session-" + std::to_string(++sessions_);
    return envelope(boost::json::object{{"email", script_.email}},
                    {{"Set-Cookie", std::string(cookieName) + "=" + session_ + "; Path=/; Secure; HttpOnly"}});
}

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
    if (badTicketIds_) ticket["id"] = "not a ticket id";
    return envelope(ticket);
}

Answer ServiceAccount::answer(const SeenRequest& request) {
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
        if (refuseSignOut_) return refusal(503, "SIGN_OUT_UNAVAILABLE");
        session_.clear();
        return envelope(nullptr);
    }
    if (!signedIn(request)) return refusal(401, "UNAUTHORIZED");
    if (path == "/api/client/v1/bootstrap") {
        boost::json::object data = script_.bootstrap;
        data["apiVersion"] = 1;
        if (!data.contains("account")) data["account"] = boost::json::object{{"email", script_.email}};
        auto& subscription = data["subscription"];
        if (!subscription.is_object()) subscription = boost::json::object{};
        subscription.as_object()["managed"] = true;
        subscription.as_object()["profileUrl"] =
            "https://" + hostOf(request) + "/api/client/v1/profile/" + std::string(profileToken) + "?format=raw";
        return envelope(data);
    }
    if (path == "/api/client/v1/session/refresh") return envelope(boost::json::object{});
    if (path == "/api/client/v1/usage") {
        boost::json::object page = script_.usage;
        page["page"] = std::stoll(queryItem(request, "page").value_or("1"));
        if (!page.contains("hasMore")) page["hasMore"] = false;
        for (const char* list : {"rewards", "packages", "dedicated"}) {
            if (!page.contains(list)) page[list] = boost::json::array{};
        }
        return envelope(page);
    }
    if (path == "/api/user/notifications" && request.method == "GET") {
        std::int64_t unread = 0;
        for (const auto& item : script_.notifications) {
            const auto* readAt = item.as_object().if_contains("readAt");
            if (readAt == nullptr || readAt->is_null()) ++unread;
        }
        return envelope(boost::json::object{{"items", script_.notifications},
                                            {"unreadCount", unread},
                                            {"page", std::stoll(queryItem(request, "page").value_or("1"))},
                                            {"hasMore", false}});
    }
    if (path == "/api/user/tickets" && request.method == "POST") return newTicket(request);
    if (path == "/api/user/tickets" && request.method == "GET") return envelope(tickets_);
    return refusal(404, "NOT_FOUND");
}

std::string ServiceAccount::command(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (line == "expire") {
        session_.clear();
        return "ok";
    }
    if (line == "sign-out refuse" || line == "sign-out accept") {
        refuseSignOut_ = line.ends_with("refuse");
        return "ok";
    }
    if (line == "tickets bad-id" || line == "tickets good-id") {
        badTicketIds_ = line.ends_with("bad-id");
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

}  // namespace tovek::controlservice
