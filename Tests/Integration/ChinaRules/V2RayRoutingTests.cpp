// Our extraction and matching compared with the v2ray router, which loads the same rule files.
//
// v2ray runs with an HTTP inbound on loopback and two outbounds: "direct" (freedom, redirected to an echo server
// of this test on loopback) for "geosite:cn" and "geoip:cn", and "block" (blackhole) for everything else. With
// domainStrategy "AsIs" it routes a CONNECT by the requested name without resolving it, so a name or address is
// routed "direct" exactly when the token sent through the tunnel comes back. Nothing leaves the machine: the only
// outbound that connects anywhere is redirected to 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/ChinaRules/GeoTestSupport.hpp"
#include "GuardDomain/ChinaRules/RuleFileWriter.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using testing::Proto;
using testing::v4;
using testing::v6;

using netns::Socket;

// Reads until `want` bytes arrived, the peer closed or the time ran out.
std::string readSome(int fd, std::size_t want, std::chrono::milliseconds limit, std::string_view until = {}) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (data.size() < want && (until.empty() || data.find(until) == std::string::npos)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// Whether v2ray routed a CONNECT to `target` (host or bracketed IPv6, without port) to the "direct" outbound.
bool routedDirect(std::uint16_t inbound, const std::string& target) {
    std::optional<Socket> s = netns::connectLoopback(inbound);
    if (!s) throw std::runtime_error("v2ray inbound refused the connection");
    std::string request = "CONNECT " + target + ":443 HTTP/1.1\r\nHost: " + target + ":443\r\n\r\n";
    ::send(s->fd(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string head = readSome(s->fd(), 4096, 5s, "\r\n\r\n");
    if (!head.starts_with("HTTP/1.1 200")) return false;
    const std::string token = "route-probe:" + target;
    ::send(s->fd(), token.data(), token.size(), MSG_NOSIGNAL);
    return readSome(s->fd(), token.size(), 5s) == token;
}

Bytes siteFile() {
    // Unknown fields and attributes around the entries, as real files have them.
    Proto cn;
    cn.text(1, "CN");
    auto domain = [&](int type, std::string_view value) {
        Proto d;
        d.varint(1, static_cast<std::uint64_t>(type)).text(2, value).message(3, Proto().text(1, "ads").varint(2, 1));
        cn.message(2, d);
    };
    domain(2, "baidu.com");
    domain(2, "cn");
    domain(2, "xn--fiqs8s");
    domain(3, "www.qq.com");
    domain(3, "only.example");
    domain(0, "taobao");
    domain(0, "-cdn-");
    domain(1, "^img[0-9]+\\.pics\\.example$");
    domain(1, "(^|\\.)weibo\\.(com|net)$");
    domain(1, "^(?:sh|bj)-[a-z]+\\d{2,3}\\.edge\\.example$");
    domain(1, "^[^.]{3}\\.short\\.example$");
    domain(1, "x{2,}y\\.example$");
    domain(1, "(?i)^flagged\\.example$");
    domain(1, "CaseRe\\.org$");
    domain(1, "\\bwordy\\b");
    domain(1, "^nb\\Bx");
    domain(2, "under_score.example");
    domain(3, "_srv.example");
    domain(2, "baidu.com");  // a duplicate
    Proto us = testing::siteEntry({"US", {{2, "google.com"}, {0, "facebook"}}});
    Proto list;
    list.message(1, us).varint(15, 7).message(1, cn).text(14, "trailer");
    return list.data();
}

Bytes ipFile() {
    return testing::geoipFile({
        {"US", {{v4(8, 8, 8, 0), 24}}},
        {"CN",
         {
             {v4(1, 2, 3, 0), 24},
             {v4(36, 0, 0, 0), 10},
             {v4(59, 111, 222, 77), 20},  // host bits set
             {v4(203, 0, 113, 9), 32},
             {v6({0x2400, 0xda00}), 32},
             {v6({0x240e}), 16},
             {v6({0, 0, 0, 0, 0, 0xffff, 0x0505}), 112},  // ::ffff:5.5.0.0/112: not the IPv4 5.5.0.0/16
         }},
    });
}

struct Case {
    std::string target;  // host name, dotted IPv4 or bracketed IPv6
    bool direct;         // what the lists mean
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"baidu.com", true},
        {"www.baidu.com", true},
        {"a.b.c.baidu.com", true},
        {"xbaidu.com", false},
        {"baidu.com.evil.example", false},
        {"anything.cn", true},
        {"cn", true},
        {"cn.example", false},
        {"xn--fiqs8s", true},
        {"a.xn--fiqs8s", true},
        {"www.qq.com", true},
        {"qq.com", false},
        {"a.www.qq.com", false},
        {"only.example", true},
        {"sub.only.example", false},
        {"my-taobao-mall.example", true},
        {"tao-bao.example", false},
        {"edge-cdn-1.example", true},
        {"img12.pics.example", true},
        {"img.pics.example", false},
        {"ximg1.pics.example", false},
        {"weibo.com", true},
        {"m.weibo.net", true},
        {"myweibo.com", false},
        {"sh-east01.edge.example", true},
        {"bj-north123.edge.example", true},
        {"gz-south01.edge.example", false},
        {"sh-east1.edge.example", false},
        {"abc.short.example", true},
        {"abcd.short.example", false},
        {"xxy.example", true},
        {"axy.example", false},
        {"flagged.example", true},
        {"www.CaseRe.org", true},  // v2ray matches it as written; we match it in any case
        {"a.flagged.example", false},
        {"a.wordy.example", true},
        {"wordy-1.example", true},
        {"swordy.example", false},
        {"wordy_1.example", false},
        {"nbx.example", true},
        {"nb.x.example", false},
        {"under_score.example", true},
        {"a.under_score.example", true},
        {"underscore.example", false},
        {"_srv.example", true},
        {"a._srv.example", false},
        {"under_score.cn", true},
        {"google.com", false},
        {"facebook.example", false},
        {"1.2.3.4", true},
        {"1.2.3.255", true},
        {"1.2.4.0", false},
        {"36.63.255.255", true},
        {"36.64.0.0", false},
        {"59.111.208.1", true},
        {"59.111.224.1", false},
        {"203.0.113.9", true},
        {"203.0.113.10", false},
        {"8.8.8.8", false},
        {"[2400:da00::1]", true},
        {"[2400:da01::1]", false},
        {"[240e:ff::53]", true},
        {"[2410::1]", false},
        {"[::ffff:1.2.3.4]", true},
        {"[::ffff:8.8.8.8]", false},
        {"5.5.1.1", false},
        {"[::ffff:5.5.1.1]", false},
    };
    return all;
}

bool oursSaysDirect(const ChinaRules& rules, const std::string& target) {
    in_addr a4{};
    if (::inet_pton(AF_INET, target.c_str(), &a4) == 1) {
        return rules.contains(ByteView(reinterpret_cast<const std::uint8_t*>(&a4), 4));
    }
    if (target.starts_with("[")) {
        in6_addr a6{};
        std::string inner = target.substr(1, target.size() - 2);
        if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) throw std::runtime_error("bad address " + target);
        return rules.contains(ByteView(reinterpret_cast<const std::uint8_t*>(&a6), 16));
    }
    return rules.contains(std::string_view(target));
}

// The v2ray program; the test skips without it, except on CI, where it must be installed.
#define REQUIRE_V2RAY(program)         \
    auto program = netns::findV2Ray(); \
    if (!program) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing())

// Whatever the rule files mark "cn" goes to "direct", everything else to the blackhole "block".
netns::v2ray::Config chinaRouting(std::string direct) {
    netns::v2ray::Config config;
    config.outbounds = {netns::v2ray::blackholeOutbound("block"), std::move(direct)};
    config.rules = {netns::v2ray::rule("domain", {"geosite:cn"}, "direct"),
                    netns::v2ray::rule("ip", {"geoip:cn"}, "direct")};
    return config;
}

// Both readers accept and refuse the same rule files: a configuration check of v2ray loads both files.
TEST(V2RayRouting, AcceptsAndRefusesTheSameRuleFiles) {
    REQUIRE_V2RAY(program);
    Bytes goodSite = siteFile();
    Bytes goodIp = ipFile();
    Bytes cutSite(goodSite.begin(), goodSite.end() - 1);
    Bytes groupSite = goodSite;
    groupSite.push_back(0x0B);
    Bytes overflowIp = goodIp;
    for (std::uint8_t b : {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})
        overflowIp.push_back(b);
    Proto mismatched;  // a country code written as a varint is skipped, then the real one follows
    mismatched.varint(1, 9).text(1, "CN").message(2, Proto().varint(1, 2).text(2, "a.cn").fixed32(2, 1));
    struct Case {
        const char* name;
        Bytes site;
        Bytes ip;
        bool accepted;
    };
    const std::vector<Case> files = {
        {"valid files with unknown fields", goodSite, goodIp, true},
        {"known field with another wire type", Proto().message(1, mismatched).data(), goodIp, true},
        {"truncated geosite", cutSite, goodIp, false},
        {"group in geosite", groupSite, goodIp, false},
        {"varint overflow in geoip", goodSite, overflowIp, false},
        {"country code not UTF-8", testing::geositeFile({{"CN", {{2, "a.cn"}}}, {"U\xFF", {}}}), goodIp, false},
        {"value not UTF-8", testing::geositeFile({{"CN", {{2, "a.cn"}, {0, "\xC0\xAF"}}}}), goodIp, false},
        {"geosite without cn", testing::geositeFile({{"US", {{2, "a.us"}}}}), goodIp, false},
        {"geoip without cn", goodSite, testing::geoipFile({{"US", {}}}), false},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory assets;
        testing::writeFile(assets.path() / "geosite.dat", c.site);
        testing::writeFile(assets.path() / "geoip.dat", c.ip);
        netns::V2RayCheck check =
            netns::checkV2RayConfig(*program, chinaRouting(netns::v2ray::freedomOutbound("direct")), assets.path());
        EXPECT_EQ(check.accepted, c.accepted) << "v2ray: " << check.output;
        bool ours = true;
        try {
            GeoBundle::extract(c.site, c.ip);
        } catch (const rulefile::RuleFileError&) {
            ours = false;
        }
        EXPECT_EQ(ours, c.accepted);
    }
}

TEST(V2RayRouting, RoutesTheSameNamesAndAddressesDirectAsOurRules) {
    REQUIRE_V2RAY(program);
    testing::TemporaryDirectory assets;
    Bytes site = siteFile();
    Bytes ip = ipFile();
    testing::writeFile(assets.path() / "geosite.dat", site);
    testing::writeFile(assets.path() / "geoip.dat", ip);

    netns::TCPEcho echo;
    netns::V2RayPeer v2ray(*program,
                           [&](std::uint16_t port) {
                               netns::v2ray::Config config = chinaRouting(
                                   netns::v2ray::freedomOutbound("direct", "127.0.0.1:" + std::to_string(echo.port())));
                               config.inbounds = {netns::v2ray::httpInbound(port)};
                               return config;
                           },
                           {.assets = assets.path()});
    const std::uint16_t inbound = v2ray.port();

    ChinaRules rules(GeoBundle::extract(site, ip));
    for (const auto& c : cases()) {
        bool theirs = routedDirect(inbound, c.target);
        bool ours = oursSaysDirect(rules, c.target);
        EXPECT_EQ(theirs, c.direct) << "v2ray routes " << c.target << (theirs ? " direct" : " to block");
        EXPECT_EQ(ours, c.direct) << "ChinaRules says " << c.target << (ours ? " direct" : " not direct");
    }
    if (HasFailure()) std::cerr << "v2ray log:\n" << v2ray.log();
}

}  // namespace
}  // namespace tovek
