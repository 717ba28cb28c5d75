// The readers of server text: the session cookie, the expiry inside a token, the server's codes and the paths the
// client sends or fetches.

#include <gtest/gtest.h>

#include "GuardDomain/ControlAPI/APIPath.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using testsupport::thrownCode;

namespace {

// The value, "none" when the header sets no session, or the error's code.
std::string cookieOf(std::optional<std::string> header) {
    std::string found;
    auto code = thrownCode([&] {
        auto value = ControlAPI::sessionCookie(header);
        found = value ? *value : "none";
    });
    return code == "none" ? found : code;
}

std::string token(std::string_view payload) {
    return "header." + encoding::base64UrlEncode(asBytes(payload)) + ".signature";
}

}  // namespace

TEST(SessionCookie, IsReadStrictly) {
    const std::string longest(4096, 'a');
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "none"},
        {"", "none"},
        {"tovek_customer_session=abc; Path=/; Secure; HttpOnly", "abc"},
        {"tovek_customer_session=abc;secure", "abc"},
        {"tovek_customer_session=abc; SECURE ", "abc"},
        {"other=1; Secure, tovek_customer_session=A-z.0_9~; Secure", "A-z.0_9~"},
        {"other=1,tovek_customer_session=x; Secure", "x"},
        {"tovek_customer_session=abc; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Secure", "abc"},
        {"tovek_customer_session=abc; Secure, other=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT", "abc"},
        {"other=1; Secure", "none"},
        {" tovek_customer_session=abc; Secure", "none"},  // not at the start of its line
        {"Tovek_customer_session=abc; Secure", "none"},
        {"tovek_customer_session=abc; Secure, tovek_customer_session=def; Secure", "untrustedOrigin"},
        {"tovek_customer_session=abc; Secure, tovek_customer_session=abc; Secure", "untrustedOrigin"},
        {"tovek_customer_session=abc; HttpOnly", "untrustedOrigin"},
        {"tovek_customer_session=abc", "untrustedOrigin"},
        {"tovek_customer_session=abc; Secured", "untrustedOrigin"},
        {"tovek_customer_session=; Secure", "untrustedOrigin"},
        {"tovek_customer_session= abc; Secure", "untrustedOrigin"},
        {"tovek_customer_session=a%20b; Secure", "untrustedOrigin"},
        {"tovek_customer_session=a=b; Secure", "untrustedOrigin"},
        {"tovek_customer_session=" + longest + "; Secure", longest},
        {"tovek_customer_session=" + longest + "a; Secure", "untrustedOrigin"},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(cookieOf(header), expected) << header.value_or("(none)");
}

TEST(SessionCookie, UpgradeIsAskedForTokensThatExpire) {
    const std::vector<std::pair<std::string, bool>> cases{
        {token(R"({"exp":1798761600})"), true},
        {token(R"({"exp":253402300798.9})"), true},
        {token(R"({"exp":253402300799})"), false},
        {token(R"({"exp":253402300799.5})"), false},
        {token(R"({"exp":-5})"), true},
        {token(R"({"exp":1e300})"), false},  // beyond 64 bits: compared, never converted
        {token(R"({"exp":-1e300})"), true},
        {token(R"({"exp":18446744073709551615})"), false},
        {token(R"({"exp":"1798761600"})"), false},
        {token(R"({"sub":"u"})"), false},
        {token(R"({})"), false},
        {token(R"([1798761600])"), false},
        {token("not json"), false},
        {"header.!!!.signature", false},
        {"a.b", false},
        {"a.b.c.d", false},
        {"opaque-session-value", false},
        {".h.." + encoding::base64UrlEncode(asBytes(R"({"exp":1})")) + "..s.", true},  // empty parts are dropped
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(ControlAPI::needsSessionUpgrade(value), expected) << value;
    // Padding is added back, and standard Base64 letters are read too.
    auto payload = encoding::base64Encode(asBytes(R"({"exp":1700000000,"n":"?>"})"));
    while (payload.ends_with('='))
        payload.pop_back();
    EXPECT_TRUE(ControlAPI::needsSessionUpgrade("h." + payload + ".s"));
}

TEST(ServerCodes, OnlySafeCodesPass) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "REQUEST_FAILED"},
        {"ACCOUNT_LOCKED_2", "ACCOUNT_LOCKED_2"},
        {"", ""},
        {std::string(64, 'A'), std::string(64, 'A')},
        {std::string(65, 'A'), "REQUEST_FAILED"},
        {"BAD CODE", "REQUEST_FAILED"},
        {"bad_code", "REQUEST_FAILED"},
        {"CODE-1", "REQUEST_FAILED"},
        {"ＣＯＤＥ", "REQUEST_FAILED"},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(ControlAPI::safeCode(code), expected) << code.value_or("(none)");
}

TEST(APIPath, RequestPathsStayInTheirFolder) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"/api/client/v1/bootstrap", true},
        {"/api/user/notifications/a%2Eb", true},
        {"/api/user/notifications/%E9%80%9A", true},
        {"/api/user/notifications/...", false},  // ".." anywhere
        {"/api/", true},
        {"/api", false},
        {"/apix/y", false},
        {"api/client", false},
        {"/api/../admin", false},
        {"/api/a..b", false},
        {"/api/./x", false},
        {"/api/x/.", false},
        {"/api/x/%2e%2E/y", false},
        {"/api/x/%2e", false},
        {"/api/x/a%2Fb", false},
        {"/api/x/a%2fb", false},
        {"/api/x/a%23b", false},
        {"/api/x#frag", false},
        {"/api/x?page=2", false},
        {"/api/x/%3F", true},  // an encoded "?" is a character of its segment
        {"/api/x/%0A", false},
        {"/api/x/%7f", false},
        {"/api/x/a\tb", false},
        {"/api/x/%", false},
        {"/api/x/%4", false},
        {"/api/x/%zz", false},
    };
    for (const auto& [path, safe] : cases)
        EXPECT_EQ(APIPath::isRequestPath(path), safe) << path;
}

TEST(ProfileURL, OnlyTheVerifiedGatewaysProfilePath) {
    const std::string origin = "https://0123456789abcdef0123.com";
    const std::string base = origin + "/api/client/v1/profile/";
    struct Case {
        std::string address;
        std::string expected;  // the URL, or the error's code
    };
    const std::vector<Case> cases{
        {base + "tok", base + "tok?format=raw"},
        {base + "tok?format=json&x=1", base + "tok?x=1&format=raw"},
        {base + "tok?format=a&y=2&format=b", base + "tok?y=2&format=raw"},
        {base + "tok/", base + "tok/?format=raw"},
        {base + "a%20b", base + "a%20b?format=raw"},
        {base, "untrustedOrigin"},
        {base + "/", "untrustedOrigin"},
        {origin + "/api/client/v1/profile", "untrustedOrigin"},
        {origin + "/api/client/v1/other/tok", "untrustedOrigin"},
        {base + "../../admin", "untrustedOrigin"},
        {base + "%2e%2e/x", "untrustedOrigin"},
        {base + "a%2Fb", "untrustedOrigin"},
        {base + "a%23b", "untrustedOrigin"},
        {base + "a%0Ab", "untrustedOrigin"},
        {base + "tok#frag", "untrustedOrigin"},
        {"https://user:pw@0123456789abcdef0123.com/api/client/v1/profile/tok", "untrustedOrigin"},
        {"https://0123456789abcdef0123.com:443/api/client/v1/profile/tok", "untrustedOrigin"},
        {"http://0123456789abcdef0123.com/api/client/v1/profile/tok", "untrustedOrigin"},
        {"HTTPS://0123456789abcdef0123.com/api/client/v1/profile/tok", "untrustedOrigin"},
        {"https://gateway.example.com/api/client/v1/profile/tok", "untrustedOrigin"},
        {"https://0123456789ABCDEF0123.com/api/client/v1/profile/tok", "untrustedOrigin"},
        {"/api/client/v1/profile/tok", "untrustedOrigin"},
        {"https://fedcba9876543210fedc.xyz/api/client/v1/profile/tok", "profileOriginMismatch"},
    };
    for (const auto& c : cases) {
        std::string got;
        auto code = thrownCode([&] { got = EntranceTrust::profileURL(c.address, origin); });
        EXPECT_EQ(code == "none" ? got : code, c.expected) << c.address;
    }
    EXPECT_EQ(thrownCode([] {
                  EntranceTrust::profileURL("https://0123456789abcdef0123.com/api/client/v1/profile/t",
                                            "http://0123456789abcdef0123.com");
              }),
              "untrustedOrigin");
    EXPECT_EQ(EntranceTrust::profileURL("https://0123456789abcdef0123.com:8443/api/client/v1/profile/t",
                                        "https://0123456789abcdef0123.com:8443"),
              "https://0123456789abcdef0123.com:8443/api/client/v1/profile/t?format=raw");
}
