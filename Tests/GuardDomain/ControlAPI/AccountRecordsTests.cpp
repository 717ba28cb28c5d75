// The account, notification and session records as the control API sends them, the envelope of any data, the
// notification path and the validators of the account screens.

#include <gtest/gtest.h>

#include "GuardDomain/Catalog/Account.hpp"
#include "GuardDomain/ControlAPI/AccountRecords.hpp"
#include "GuardDomain/Diagnostics/SupportTicket.hpp"
#include "Platform/Json/Json.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using testsupport::thrownCode;

namespace {

template <class T>
bool decodes(std::string_view text) {
    try {
        json::decode<T>(text);
        return true;
    } catch (const json::DecodeError&) {
        return false;
    }
}

constexpr std::string_view note = R"("id":"n1","title":"t","content":"c","createdAt":"2026-01-01T00:00:00.000Z")";

}  // namespace

TEST(AccountRecords, DecodeStrictlyByJsonType) {
    struct Case {
        const char* what;
        bool (*decode)(std::string_view);
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases{
        {"notification without readAt", decodes<GuardNotification>, "{" + std::string(note) + "}", true},
        {"readAt null", decodes<GuardNotification>, "{" + std::string(note) + R"(,"readAt":null})", true},
        {"readAt a number", decodes<GuardNotification>, "{" + std::string(note) + R"(,"readAt":5})", false},
        {"notification without title", decodes<GuardNotification>, R"({"id":"n","content":"c","createdAt":"x"})",
         false},
        {"page without page and hasMore", decodes<NotificationList>, R"({"items":[],"unreadCount":0})", true},
        {"page without unreadCount", decodes<NotificationList>, R"({"items":[],"page":1,"hasMore":false})", false},
        {"page with a bad item", decodes<NotificationList>, R"({"items":[{"id":1}],"unreadCount":0})", false},
        {"revoked as a number", decodes<RevokedSessions>, R"({"revoked":3})", true},
        {"revoked as a string of digits", decodes<RevokedSessions>, R"({"revoked":"3"})", false},
        {"security state", decodes<SecurityState>, R"({"confirmed":true,"minutesLeft":9,"extra":[]})", true},
        {"confirmed as a number", decodes<SecurityState>, R"({"confirmed":1,"minutesLeft":9})", false},
        {"minutes with a fraction", decodes<SecurityState>, R"({"confirmed":true,"minutesLeft":9.5})", false},
        {"read reply", decodes<NotificationReadReply>, R"({"updated":1,"readAt":"2026-01-01T00:00:00.000Z"})", true},
        {"read reply without readAt", decodes<NotificationReadReply>, R"({"updated":1})", false},
        {"tickets", decodes<std::vector<SupportTicket>>,
         R"([{"id":"1","ticketNo":"T1","subject":"s","status":"open","createdAt":"x","messages":[]}])", true},
        // Every envelope is read once with EmptyReply, whatever its data holds.
        {"empty reply of an object", decodes<APIEnvelope<EmptyReply>>, R"({"success":true,"data":{}})", true},
        {"empty reply of a list", decodes<APIEnvelope<EmptyReply>>, R"({"success":true,"data":[1,{"a":2}]})", true},
        {"empty reply of a string", decodes<APIEnvelope<EmptyReply>>, R"({"success":true,"data":"x"})", true},
        {"empty reply of a number", decodes<APIEnvelope<EmptyReply>>, R"({"success":false,"data":0})", true},
        {"envelope without success", decodes<APIEnvelope<EmptyReply>>, R"({"data":{}})", false},
        {"envelope error without message", decodes<APIEnvelope<EmptyReply>>,
         R"({"success":false,"error":{"code":"X"}})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.decode(c.text), c.ok) << c.what;

    auto list = json::decode<NotificationList>(
        R"({"items":[{"id":"n1","title":"t","content":"c","createdAt":"a","readAt":"b"}],"unreadCount":2,"page":3,)"
        R"("hasMore":true})");
    EXPECT_EQ(list.items.at(0).readAt, "b");
    EXPECT_EQ(list.unreadCount, 2);
    EXPECT_EQ(list.page, 3);
    EXPECT_EQ(list.hasMore, true);
    auto envelope = json::decode<APIEnvelope<EmptyReply>>(R"({"success":true,"data":null})");
    EXPECT_FALSE(envelope.data.has_value());
}

TEST(AccountRecords, TheNotificationIdIsOnePathSegment) {
    EXPECT_EQ(GuardNotification::path("n-1_a.b~"), "/api/user/notifications/n-1_a.b~");
    EXPECT_EQ(GuardNotification::path("a/../b?c#d"), "/api/user/notifications/a%2F..%2Fb%3Fc%23d");
    EXPECT_EQ(GuardNotification::path("通知 1"), "/api/user/notifications/%E9%80%9A%E7%9F%A5%201");
    EXPECT_EQ(GuardNotification::path("..."), "/api/user/notifications/...");
    for (auto id : {"", ".", ".."}) {
        EXPECT_EQ(thrownCode([&] { GuardNotification::path(id); }), "untrustedOrigin") << id;
    }
}

TEST(AccountInput, Email) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"a@b.c", true},          {"first.last+tag@mail.example.cn", true},
        {"用户@例子.中国", true}, {"a@b", false},
        {"a@.c", false},          {"a@b.", false},
        {"@b.c", false},          {"a@b@c.d", false},
        {"a b@c.d", false},       {"a@b.c ", false},
        {"a@b.\tc", false},       {"a\u00A0@b.c", false},  // no-break space
        {"a@b\u3000.c", false},                            // ideographic space
        {"a@b.c\u2028", false},                            // line separator
        {"a@b..c", true},         {"", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(AccountInput::validEmail(text), valid) << text;
    auto ofLength = [](std::size_t n) { return std::string(n - 4, 'a') + "@b.c"; };
    EXPECT_TRUE(AccountInput::validEmail(ofLength(254)));
    EXPECT_FALSE(AccountInput::validEmail(ofLength(255)));
}

TEST(AccountInput, CodeAndPassword) {
    for (auto [text, valid] : std::vector<std::pair<std::string, bool>>{{"123456", true},
                                                                        {"12345", false},
                                                                        {"1234567", false},
                                                                        {"12345a", false},
                                                                        {"１２３４５６", false},
                                                                        {"", false}}) {
        EXPECT_EQ(AccountInput::validCode(text), valid) << text;
    }
    const std::vector<std::pair<std::string, bool>> passwords{
        {"abcdefg1", true},
        {"abcdefgh", false},
        {"12345678", false},
        {"ab1", false},
        {"a1bc", false},
        {std::string(127, 'a') + "1", true},
        {std::string(128, 'a') + "1", false},
        {"密码密码密码密码1a", true},  // ten characters, thirty bytes
        {"密码密码密码1a", true},      // eight characters
        {"密码密码密码1", false},      // no ASCII letter
        {"ａｂｃｄｅｆｇ１", false},   // full-width letters and digits count toward neither
        {"👨‍👩‍👧‍👦👨‍👩‍👧‍👦👨‍👩‍👧‍👦a1",
         false},                                                 // five perceived characters, many bytes
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301a1", true},  // combining marks join their letter
    };
    for (const auto& [text, valid] : passwords)
        EXPECT_EQ(AccountInput::validPassword(text), valid) << text;
}
