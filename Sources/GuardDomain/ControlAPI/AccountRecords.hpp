#pragma once

// The records in which the control API answers the account-security, notification, ticket and session calls (the
// data member of the reply envelope; the tickets are SupportTicket, Diagnostics/SupportTicket.hpp), and the input
// validators of the account screens. Keys are the field names; a missing required key, or a value of another JSON
// type (a count sent as a string), fails the whole reply. Time stamps stay the server's text.
//
//     GET   /api/user/account-security          SecurityState
//     POST  /api/user/account-security          EmptyReply
//     GET   /api/user/notifications?page=N      NotificationList
//     GET   GuardNotification::path(id)         GuardNotification
//     PATCH /api/user/notifications {"id":…}    NotificationReadReply
//     GET   /api/user/tickets                   list of SupportTicket
//     POST  /api/user/tickets                   SupportTicket
//     POST  /api/user/sessions/revoke-others    RevokedSessions

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

namespace tovek {

struct SecurityState {
    // The current e-mail is confirmed for a security change, for minutesLeft more minutes.
    bool confirmed = false;
    std::int64_t minutesLeft = 0;
};
BOOST_DESCRIBE_STRUCT(SecurityState, (), (confirmed, minutesLeft))

struct GuardNotification {
    std::string id;
    std::string title;
    std::string content;
    std::string createdAt;
    // Absent (or null) while unread; the store sets it from a mark-read reply.
    std::optional<std::string> readAt;

    // "/api/user/notifications/" + the id as one percent-encoded path segment, so that the server's text never
    // adds segments, a query or a fragment. Throws GuardError untrustedOrigin for an empty, "." or ".." id.
    static std::string path(std::string_view id);

    friend bool operator==(const GuardNotification&, const GuardNotification&) = default;
};
BOOST_DESCRIBE_STRUCT(GuardNotification, (), (id, title, content, createdAt, readAt))

struct NotificationList {
    std::vector<GuardNotification> items;
    std::int64_t unreadCount = 0;
    // Optional here; the store refuses a page without them ("NOTIFICATION_PAGE").
    std::optional<std::int64_t> page;
    std::optional<bool> hasMore;
};
BOOST_DESCRIBE_STRUCT(NotificationList, (), (items, unreadCount, page, hasMore))

struct NotificationReadReply {
    std::int64_t updated = 0;
    std::string readAt;
};
BOOST_DESCRIBE_STRUCT(NotificationReadReply, (), (updated, readAt))

struct RevokedSessions {
    // Other sign-in sessions that were ended.
    std::int64_t revoked = 0;
};
BOOST_DESCRIBE_STRUCT(RevokedSessions, (), (revoked))

// The validators the account screens run before they send anything; none fails, each answers.
struct AccountInput {
    // At most 254 UTF-8 bytes, one "@" with text before it, no white space (any Unicode White_Space, as the
    // platform's \s), and after the "@" a dot with text on both sides: ^[^\s@]+@[^\s@]+\.[^\s@]+$.
    static bool validEmail(std::string_view text);
    // Exactly six ASCII digits.
    static bool validCode(std::string_view text);
    // 8 to 128 user-perceived characters, with at least one ASCII digit and one ASCII letter among the bytes.
    static bool validPassword(std::string_view text);
};

}  // namespace tovek
