#include <gtest/gtest.h>

#include "GuardDomain/Diagnostics/SecretScan.hpp"

using tovek::revealsSecret;

TEST(SecretScan, FindsLinksAndCredentialFields) {
    const char* secrets[] = {
        "see https://example.com/x",
        "HTTP://host",
        "line vless://6F9619FF-8B86-D011-B42D-00C04FC964FF@a.example:443?security=reality",
        "hy2://secret@host:443",
        "Hysteria2://secret@host",
        "password=hunter2",
        "Password : hunter2",
        "Authorization: Bearer abc",
        "cookie=sid",
        "privateKey=abc",
        "token=abc",
        "TOKEN\t=abc",
        "pbk=abc",
        "x-authorization: abc",
        "(token:abc)",
        "access_token=abc",  // an underscore does not hide the field
        "db_password: abc",
        "密码token=abc",     // nor does a letter of another script
        "token\u3000= abc",  // ideographic space before the separator
        "token\u00A0:abc",
        "token\n=abc",
        "token：abc",     // full-width colon
        "password＝abc",  // full-width equals sign
        "ok\nthen http://x",
    };
    for (const char* text : secrets)
        EXPECT_TRUE(revealsSecret(text)) << text;
}

TEST(SecretScan, LeavesReportTextsAlone) {
    const char* clean[] = {
        "attempt 4F2C mode=tunAndProxy",
        "+12ms app connect failed 3001ms posix 61",
        "generic MISSING_RECEIPT",
        "upload failed 812ms timeout url -1001",
        "tokens=3",     // not the field name
        "mytoken=abc",  // part of a longer word
        "pbkdf=2",
        "tokenless: yes",
        "token is missing",
        "token",
        "token ",
        "password",
        "http:/x",
        "http//x",
        "hy3://x",
        "ftp://files.example",
        "xhttps://x",
        "Cookie jar empty",
        "",
        "连接失败，请稍后重试。",
    };
    for (const char* text : clean)
        EXPECT_FALSE(revealsSecret(text)) << text;
}
