/*
 * Checks how the local proxy splits a client's buffer into a target and the bytes to send
 * upstream. headEnd finds the blank line; parse then yields the authority, the upload and, for a
 * plain request, a body tracker that knows where the first request stops. The upload of a plain
 * request is a rewritten head with the body bytes already here, that of a CONNECT just what
 * followed its head. The tests compare these with literal text, or expect the code invalidProfile
 * for a refusal.
 */
#include "NativeCore/Proxy/LocalHTTPProxyRequest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Parses a whole request buffer (it must hold the blank line).
ProxyRequest parsed(std::string_view buffer) {
    const Bytes bytes = bytesOf(buffer);
    const auto end = ProxyRequest::headEnd(bytes);
    if (!end) throw std::logic_error("no head end");
    return ProxyRequest::parse(bytes, *end);
}

std::string parseCode(std::string_view buffer) {
    return testsupport::thrownCode([&] { parsed(buffer); });
}

TEST(ProxyAuthority, ParsesBracketedPlainAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::string host;  // empty: refused
        std::uint16_t port;
    };
    // Ports are plain decimal digits from 1 to 65535, with leading zeros allowed (00080 is 80). An
    // IPv6 address needs its brackets, without which the port's colon could not be told from the
    // address's own. The host keeps its letter case.
    const std::vector<Case> cases = {
        {"[::1]:443", "::1", 443},
        {"Example.CN:8080", "Example.CN", 8080},
        {"192.0.2.1:00080", "192.0.2.1", 80},
        {"a.cn:65535", "a.cn", 65535},
        {"[::1]", "", 0},
        {"[::1]:", "", 0},
        {"[zz]:443", "", 0},
        {"a.cn:0", "", 0},
        {"a.cn:65536", "", 0},
        {"a.cn:+80", "", 0},
        {"a.cn: 80", "", 0},
        {"a.cn:", "", 0},
        {"a.cn", "", 0},
        {"::1:443", "", 0},
        {"under_score.cn:80", "", 0},
        {"a..cn:80", "", 0},
        {std::string(64, 'a') + ".cn:80", "", 0},
    };
    for (const Case& c : cases) {
        if (c.host.empty()) {
            EXPECT_EQ(testsupport::thrownCode([&] { ProxyAuthority::parse(c.text); }), "invalidProfile") << c.text;
            continue;
        }
        const ProxyAuthority authority = ProxyAuthority::parse(c.text);
        EXPECT_EQ(authority.host, c.host) << c.text;
        EXPECT_EQ(authority.port, c.port) << c.text;
    }
    // The constructor takes an IPv6 host without brackets; destination picks the kind from the
    // host text, and text puts the brackets back.
    EXPECT_EQ(ProxyAuthority("::1", 443).destination(),
              Destination::ipv6(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443));
    EXPECT_EQ(ProxyAuthority("192.0.2.1", 80).destination(), Destination::ipv4(Bytes{192, 0, 2, 1}, 80));
    EXPECT_EQ(ProxyAuthority("Example.CN", 80).destination(), Destination::domain("Example.CN", 80));
    EXPECT_EQ(ProxyAuthority("::1", 443).text(), "[::1]:443");
}

TEST(ProxyRequest, ConnectKeepsTheBytesAfterTheHeadAndIgnoresItsHeaders) {
    // Runs of spaces between the words of the request line are accepted. The bytes after the blank
    // line look like the start of a TLS record and must survive as they are.
    const ProxyRequest r = parsed("CONNECT  [::1]:443   HTTP/1.1\r\nProxy-Authorization: x\r\n\r\n\x16\x03\x01tls");
    EXPECT_TRUE(r.connect);
    EXPECT_EQ(r.authority, ProxyAuthority("::1", 443));
    EXPECT_EQ(textOf(r.upload), "\x16\x03\x01tls");
    // A tunnel has no tracker, unlike a GET without a body, which has one that is complete at
    // once.
    EXPECT_FALSE(r.body);
}

TEST(ProxyRequest, RefusesBadRequestLinesTargetsAndVersions) {
    // All of these end in a blank line, so headEnd succeeds and the refusal comes from parse.
    for (const char* head : {
             "CONNECT a.cn:443 HTTP/2\r\n\r\n",
             "CONNECT a.cn:443 http/1.1\r\n\r\n",
             "GET http://a.cn/ HTTP/1.1 extra\r\n\r\n",
             "GET http://a.cn/\r\n\r\n",
             "connect a.cn:443 HTTP/1.1\r\n\r\n",  // not CONNECT, so an absolute URL is wanted
             "GET /path HTTP/1.1\r\n\r\n",         // origin form
             "GET http://user@a.cn/ HTTP/1.1\r\n\r\n",
             "GET http://u:p@a.cn/ HTTP/1.1\r\n\r\n",
             "GET https://a.cn/ HTTP/1.1\r\n\r\n",
             "GET http://a_b.cn/ HTTP/1.1\r\n\r\n",
             "GET http://a.cn:0/ HTTP/1.1\r\n\r\n",
             "GET http://a.cn:99999/ HTTP/1.1\r\n\r\n",
             "POST http://a.cn/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
             "POST http://a.cn/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
             "POST http://a.cn/ HTTP/1.1\r\nContent-Length: -3\r\n\r\n",
         })
        EXPECT_EQ(parseCode(head), "invalidProfile") << head;
}

TEST(ProxyRequest, RewritesAnAbsoluteTargetToOriginFormAsWritten) {
    struct Case {
        const char* request;
        ProxyAuthority authority;
        const char* upload;
    };
    // The target is cut out of the URL without decoding: /p%2Fq/r?x=%41&y keeps its escapes, the
    // fragment goes, an absent path becomes / and an empty query keeps its question mark.
    // Connection: close comes after the surviving headers, and a missing Host line is not added.
    const std::vector<Case> cases = {
        {"GET http://Example.CN HTTP/1.0\r\n\r\n", {"Example.CN", 80}, "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
        {"GET http://a.cn:8080/p%2Fq/r?x=%41&y#frag HTTP/1.1\r\nHost: a.cn\r\n\r\n",
         {"a.cn", 8080},
         "GET /p%2Fq/r?x=%41&y HTTP/1.1\r\nHost: a.cn\r\nConnection: close\r\n\r\n"},
        {"HEAD http://[::1]:81/? HTTP/1.1\r\n\r\n", {"::1", 81}, "HEAD /? HTTP/1.1\r\nConnection: close\r\n\r\n"},
        // Proxy and connection lines go whatever their case.
        {"GET http://a.cn/ HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\nPROXY-CONNECTION: keep-alive\r\n"
         "connection: keep-alive\r\n::Connection: dropped\r\nX-A: 1\r\n\r\n",
         {"a.cn", 80},
         "GET / HTTP/1.1\r\nX-A: 1\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const ProxyRequest r = parsed(c.request);
        EXPECT_FALSE(r.connect) << c.request;
        EXPECT_EQ(r.authority, c.authority) << c.request;
        EXPECT_EQ(textOf(r.upload), c.upload) << c.request;
    }
}

TEST(ProxyRequest, KeepsHeaderBytesAboveASCIIUnchanged) {
    std::string request = "GET http://a.cn/ HTTP/1.1\r\nX-Raw: ";
    // An int counter, because an eight-bit one would wrap after 0xff and the loop would not end.
    for (int b = 0x80; b <= 0xff; ++b)
        request.push_back(static_cast<char>(b));
    request += "\r\n\r\n";
    const ProxyRequest r = parsed(request);
    std::string expected = "GET / HTTP/1.1\r\nX-Raw: ";
    for (int b = 0x80; b <= 0xff; ++b)
        expected.push_back(static_cast<char>(b));
    expected += "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(textOf(r.upload), expected);
}

TEST(ProxyRequest, ForwardsOnlyTheFirstRequestsBody) {
    struct Case {
        const char* name;
        std::string request;
        std::string forwardedBody;
        bool complete;
    };
    // Sent straight after the first request, for another host and with a cookie: the first host
    // must not get a byte of it.
    const std::string next = "GET http://other.cn/ HTTP/1.1\r\nCookie: secret\r\n\r\n";
    // With a length of 10 and five bytes here, the five are forwarded and the tracker stays open.
    // Chunk sizes are hexadecimal (A is ten bytes), a length beside the chunked coding is dropped,
    // and the body runs through the blank line after the trailers.
    const std::vector<Case> cases = {
        {"no body", "GET http://a.cn/ HTTP/1.1\r\n\r\n" + next, "", true},
        {"length", "POST http://a.cn/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + next, "hello", true},
        {"length still coming", "POST http://a.cn/ HTTP/1.1\r\ncontent-length: 10\r\n\r\nhello", "hello", false},
        {"chunked with extension and trailer",
         "POST http://a.cn/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
         "5;x=y\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n" +
             next,
         "5;x=y\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", true},
        {"chunked without trailer", "POST http://a.cn/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
         "0\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        const ProxyRequest r = parsed(c.request);
        const std::string upload = textOf(r.upload);
        // The first blank line ends the rewritten head. A chunked body has a blank line of its own
        // further on, so a search from the back would find the wrong one.
        const std::size_t bodyAt = upload.find("\r\n\r\n") + 4;
        EXPECT_EQ(upload.substr(bodyAt), c.forwardedBody) << c.name;
        EXPECT_EQ(upload.find("Content-Length: 3"), std::string::npos) << c.name;
        ASSERT_TRUE(r.body) << c.name;
        EXPECT_EQ(r.body->complete(), c.complete) << c.name;
    }

    // A body that arrives in pieces, one byte at a time, stops exactly at its end.
    ProxyRequestBody body = ProxyRequestBody::chunked();
    const std::string wire = "3\r\nabc\r\n0\r\n\r\n";
    std::string passed;
    for (char c : wire + next) {
        const Bytes piece{static_cast<std::uint8_t>(c)};
        // take returns the part of the piece that belongs to the body, so the bytes of the next
        // request come back as nothing and passed stops growing at the end of wire.
        passed += textOf(body.take(piece));
    }
    EXPECT_EQ(passed, wire);
    EXPECT_TRUE(body.complete());

    ProxyRequestBody bad = ProxyRequestBody::chunked();
    // The chunk's three bytes must be followed by a line end; the X stands in its place.
    EXPECT_EQ(testsupport::thrownCode([&] { bad.take(bytesOf("3\r\nabcX")); }), "invalidProfile");
}

TEST(ProxyRequest, FindsTheHeadEnd) {
    struct Case {
        const char* buffer;
        std::optional<std::size_t> end;
    };
    // The offset is that of the first byte after the first blank line: A, CR LF, CR LF gives 1 + 2
    // + 2 = 5, even though another blank line follows. LF and CR LF mix freely, so A, LF, CR LF
    // gives 4.
    for (const Case& c : {
             Case{"GET http://a.cn/ HTTP/1.1\r\n", std::nullopt}, Case{"A\r\n\r\nB\r\n\r\n", 5}, Case{"A\n\nB", 3},
             Case{"A\r\n\nB", 4}, Case{"A\n\r\nB", 4}, Case{"A\r\rB\r\n", std::nullopt},  // a CR alone ends no line
         })
        EXPECT_EQ(ProxyRequest::headEnd(bytesOf(c.buffer)), c.end) << c.buffer;
}

// The origin reads a head with LF line ends too, so we frame it as it will: every line we forward is one line
// there, and what it takes for the body framing is what we took. A head we could read otherwise is refused.
TEST(ProxyRequest, FramesTheHeadAsTheOriginWillAndRefusesWhatItCouldReadOtherwise) {
    struct Case {
        const char* name;
        std::string request;
        std::string upload;  // empty: refused
    };
    // Accepted heads leave with CR LF line ends. In the third case the body is five bytes long, so
    // length and coding agree on the bytes; what shows the choice is the Content-Length line
    // missing from the upload.
    const std::vector<Case> cases = {
        {"LF alone ends each line", "GET http://a.cn/ HTTP/1.1\nHost: a.cn\n\n",
         "GET / HTTP/1.1\r\nHost: a.cn\r\nConnection: close\r\n\r\n"},
        {"CR LF and LF mixed", "GET http://a.cn/ HTTP/1.1\r\nHost: a.cn\nX: 1\r\n\n",
         "GET / HTTP/1.1\r\nHost: a.cn\r\nX: 1\r\nConnection: close\r\n\r\n"},
        {"an LF inside a line starts a coding line, which wins over the length",
         "POST http://a.cn/ HTTP/1.1\r\nContent-Length: 5\r\nX: a\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "POST / HTTP/1.1\r\nX: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"},
        {"a blank before the colon of a coding beside a length",
         "POST http://a.cn/ HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\nhello", ""},
        {"a tab before the colon", "GET http://a.cn/ HTTP/1.1\r\nConnection\t: keep-alive\r\n\r\n", ""},
        {"a space before the colon of any name", "GET http://a.cn/ HTTP/1.1\r\nX-A : 1\r\n\r\n", ""},
        {"a CR inside a header line", "GET http://a.cn/ HTTP/1.1\r\nX: a\rTransfer-Encoding: chunked\r\n\r\n", ""},
        {"a CR inside the request line", "GET http://a.cn/\r HTTP/1.1\r\n\r\n", ""},
        {"a blank after the colon stays", "GET http://a.cn/ HTTP/1.1\r\nX-A:  1 \r\n\r\n",
         "GET / HTTP/1.1\r\nX-A:  1 \r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.upload.empty()) {
            EXPECT_EQ(parseCode(c.request), "invalidProfile");
            continue;
        }
        const ProxyRequest r = parsed(c.request);
        EXPECT_EQ(textOf(r.upload), c.upload);
        // Accepted requests here have no body or bring it whole, so the tracker must already be
        // complete.
        ASSERT_TRUE(r.body);
        EXPECT_TRUE(r.body->complete());
    }
}

}  // namespace
}  // namespace tovek
