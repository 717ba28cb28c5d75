#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {
namespace {

constexpr const char* realityLink =
    "vless://6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60@hk1.example.net:443?encryption=none&security=reality"
    "&sni=www.microsoft.com&fp=chrome&pbk=abc-_XYZ&sid=6ba85179e30d4fc2&type=tcp&headerType=none"
    "&flow=xtls-rprx-vision#%E9%A6%99%E6%B8%AF%2001";

void expectRefused(const std::string& link) {
    const std::string shown = link.size() > 200 ? link.substr(0, 200) + "..." : link;
    try {
        NodeEndpoint::parseURI(link);
        ADD_FAILURE() << "accepted: " << shown;
    } catch (const GuardError& error) {
        EXPECT_EQ(error.kind(), GuardError::Kind::invalidProfile) << shown;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a GuardError for " << shown << ": " << error.what();
    }
}

TEST(LineURI, RealityLinkGivesEveryPartDecoded) {
    auto line = NodeEndpoint::parseURI(realityLink);
    EXPECT_EQ(line.transport, NodeTransport::vless);
    EXPECT_EQ(line.credential, "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60");
    EXPECT_EQ(line.host, "hk1.example.net");
    EXPECT_EQ(line.port, 443);
    EXPECT_EQ(line.name, "香港 01");
    const std::map<std::string, std::string> expected{
        {"encryption", "none"}, {"security", "reality"}, {"sni", "www.microsoft.com"},
        {"fp", "chrome"},       {"pbk", "abc-_XYZ"},     {"sid", "6ba85179e30d4fc2"},
        {"type", "tcp"},        {"headerType", "none"},  {"flow", "xtls-rprx-vision"}};
    EXPECT_EQ(line.parameters, expected);  // unknown keys such as headerType are kept
    EXPECT_FALSE(line.groupID);
    EXPECT_FALSE(line.groupName);
    EXPECT_FALSE(line.serviceKind);
    EXPECT_TRUE(line.automatic);
}

TEST(LineURI, IdIsTheDigestOfTheLinkWithoutItsName) {
    auto line = NodeEndpoint::parseURI(realityLink);
    // SHA-256 of the link up to "#"; the credential inside the link never becomes the id.
    EXPECT_EQ(line.id, "87fb9e3f57b93c92b2576d246f07a2534f4d74d8def87e3b38f75f6cc0028563");
    std::string renamed = realityLink;
    renamed = renamed.substr(0, renamed.find('#')) + "#other";
    EXPECT_EQ(NodeEndpoint::parseURI(renamed).id, line.id);
    EXPECT_EQ(NodeEndpoint::parseURI("  " + std::string(realityLink) + "\r\n").id, line.id);
    EXPECT_EQ(line.id.find(line.credential), std::string::npos);
}

TEST(LineURI, LinksAsUsersPasteThem) {
    struct Case {
        std::string link;
        NodeTransport transport;
        std::string host;
        int port;
        std::string credential;
        std::string name;
        std::map<std::string, std::string> parameters;
    };
    const std::vector<Case> cases{
        {"vless://6E2C3F5A-8B7D-4C1E-9F0A-1B2C3D4E5F60@[2001:db8::1]:8443?security=tls&sni=a.example#v6",
         NodeTransport::vless,
         "2001:db8::1",
         8443,
         "6E2C3F5A-8B7D-4C1E-9F0A-1B2C3D4E5F60",
         "v6",
         {{"security", "tls"}, {"sni", "a.example"}}},
        {"hy2://p%40ss%2Bword@jp.example.org:8443/?sni=jp.example.org&obfs=none#%E6%97%A5%E6%9C%AC",
         NodeTransport::hysteria2,
         "jp.example.org",
         8443,
         "p@ss+word",
         "日本",
         {{"sni", "jp.example.org"}, {"obfs", "none"}}},
        // Hysteria 2 links may leave the port out: servers listen on 443.
        {"hysteria2://letmein@us.example.com/?insecure=0#US",
         NodeTransport::hysteria2,
         "us.example.com",
         443,
         "letmein",
         "US",
         {{"insecure", "0"}}},
        {"HYSTERIA2://user:pass@[::1]#loop", NodeTransport::hysteria2, "::1", 443, "user:pass", "loop", {}},
        // Chat apps paste names unencoded; "+" is a literal plus; a broken escape stays as written.
        {"VLESS://6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60@203.0.113.9:2053?obfs-password=a+b&path=%2Fws%zz#台湾 02",
         NodeTransport::vless,
         "203.0.113.9",
         2053,
         "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60",
         "台湾 02",
         {{"obfs-password", "a+b"}, {"path", "/ws%zz"}}},
        // No name: the host stands in. The first of repeated keys counts; a bare key has an empty value.
        {"vless://6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60@sg.example.net:443?sni=first&sni=second&spx&&=x",
         NodeTransport::vless,
         "sg.example.net",
         443,
         "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60",
         "sg.example.net",
         {{"sni", "first"}, {"spx", ""}}},
        // A port-hopping list keeps its first port and reaches the capability check as "mport".
        {"hysteria2://auth@hop.example.com:443,20000-30000/?sni=hop.example.com#hop",
         NodeTransport::hysteria2,
         "hop.example.com",
         443,
         "auth",
         "hop",
         {{"sni", "hop.example.com"}, {"mport", "443,20000-30000"}}},
        // Blank and broken names: trimmed, control characters blanked, bad UTF-8 repaired.
        {"hy2://pw@h.example:443#%20%0A%E4%B8%8A%0A%FF%20",
         NodeTransport::hysteria2,
         "h.example",
         443,
         "pw",
         "上 \xEF\xBF\xBD",
         {}},
        {"hy2://pw@h.example:443#%20%20", NodeTransport::hysteria2, "h.example", 443, "pw", "h.example", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto line = NodeEndpoint::parseURI(c.link);
        EXPECT_EQ(line.transport, c.transport);
        EXPECT_EQ(line.host, c.host);
        EXPECT_EQ(line.port, c.port);
        EXPECT_EQ(line.credential, c.credential);
        EXPECT_EQ(line.name, c.name);
        EXPECT_EQ(line.parameters, c.parameters);
        EXPECT_EQ(line.id.size(), 64u);
    }
}

TEST(LineURI, RefusesLinksThatDescribeNoUsableLine) {
    const std::string uuid = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60";
    const std::vector<std::string> links{
        // ports
        "vless://" + uuid + "@h.example:0",
        "vless://" + uuid + "@h.example:65536",
        "vless://" + uuid + "@h.example:99999999999",
        "vless://" + uuid + "@h.example:-1",
        "vless://" + uuid + "@h.example:443a",
        "vless://" + uuid + "@h.example:abc",
        "vless://" + uuid + "@h.example",
        "vless://" + uuid + "@h.example:",
        "vless://" + uuid + "@h.example:443,444",  // only Hysteria 2 hops ports
        "hy2://pw@h.example:443,abc",
        "hy2://pw@h.example:30000-20000",
        "hy2://pw@h.example:443,",
        "hy2://pw@h.example:0-10",
        // VLESS user ids
        "vless://not-a-uuid@h.example:443",
        "vless://6e2c3f5a8b7d4c1e9f0a1b2c3d4e5f60@h.example:443",
        "vless://{6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60}@h.example:443",
        "vless://6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f6g@h.example:443",
        "vless://6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f6@h.example:443",
        // hosts
        "vless://" + uuid + "@:443",
        "hy2://pw@:443",
        "hy2://pw@/?sni=x",
        "hy2://pw@[]:443",
        "vless://" + uuid + "@2001:db8::1:443",  // IPv6 without brackets
        "vless://" + uuid + "@[example.com]:443",
        "vless://" + uuid + "@[2001:db8::1:443",
        "vless://" + uuid + "@[2001:db8::1]443",
        "vless://" + uuid + "@[fe80::1%25en0]:443",
        "vless://" + uuid + "@h%2Eexample:443",
        "vless://" + uuid + "@" + std::string(254, 'a') + ":443",
        // credentials
        "vless://h.example:443",
        "hy2://@h.example:443",
        "hy2://%FF%FE@h.example:443",
        "hy2://a%0Db@h.example:443",
        // parameters
        "hy2://pw@h.example:443?sni=%FF",
        "hy2://pw@h.example:443?sni=a%00b",
        // schemes and shape
        "vmess://" + uuid + "@h.example:443",
        "trojan://pw@h.example:443",
        "https://pw@h.example:443",
        "vless:" + uuid + "@h.example:443",
        "",
        "#name",
        "vless://" + uuid + "@h.example:443?sni=a b",
        "vless://" + uuid + "@h.ex\tample:443",
    };
    for (const auto& link : links) {
        expectRefused(link);
    }
}

// Links as large as a hostile catalogue or paste can make them: the length of the whole link and the number of
// query pairs are bounded, so no part of one can grow without limit.
TEST(LineURI, RefusesLinksBeyondTheLengthAndParameterBounds) {
    // count query pairs "k0=v&k1=v...", or with one key repeated.
    auto withPairs = [](std::size_t count, std::string_view port = "443", bool repeated = false) {
        std::string link = "hy2://pw@h.example:" + std::string(port) + "?";
        for (std::size_t i = 0; i < count; ++i) {
            link += (i ? "&k" : "k") + (repeated ? std::string() : std::to_string(i)) + "=v";
        }
        return link;
    };
    auto ofLength = [](std::size_t length) {  // the name fills the link to the length asked
        std::string link = "hy2://pw@h.example:443#";
        return link + std::string(length - link.size(), 'n');
    };
    std::string ports = "20000";
    while (ports.size() < 1'000'000)
        ports += ",20000-30000";

    const std::size_t most = NodeEndpoint::maximumParameters;
    EXPECT_EQ(NodeEndpoint::parseURI(ofLength(NodeEndpoint::maximumLinkBytes)).name.size(),
              NodeEndpoint::maximumLinkBytes - 23);
    EXPECT_NO_THROW(NodeEndpoint::parseURI("  " + ofLength(NodeEndpoint::maximumLinkBytes) + " \n"));
    EXPECT_EQ(NodeEndpoint::parseURI(withPairs(most)).parameters.size(), most);
    EXPECT_EQ(NodeEndpoint::parseURI(withPairs(most - 1, "443,20000-30000")).parameters.size(), most);

    const std::vector<std::string> links{
        ofLength(NodeEndpoint::maximumLinkBytes + 1),
        ofLength(1'000'000),            // a 1 MB name
        "hy2://pw@h.example:" + ports,  // a 1 MB port list
        withPairs(most + 1),
        withPairs(most, "443,20000-30000"),  // the port list is a parameter too
        withPairs(2'000),
        withPairs(most + 1, "443", true),  // repeated keys count, though only the first is kept
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.size());
        expectRefused(link);
    }
}

}  // namespace
}  // namespace tovek
