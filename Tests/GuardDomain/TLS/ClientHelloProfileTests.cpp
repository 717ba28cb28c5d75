#include <gtest/gtest.h>

#include <set>

#include "GuardDomain/TLS/ClientHelloProfile.hpp"
#include "GuardDomain/TLS/RealityHandshake.hpp"
#include "TLSTestSupport.hpp"

using namespace tovek;
using tovek::tlstest::concat;
using tovek::tlstest::failure;
using tovek::tlstest::hex;

namespace {

const Bytes helloRandom = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes share = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
const ClientHelloProfile::Grease fixedGrease{0x0a0a, 0x1a1a, 0x2a2a, 0x3a3a, 0x4a4a};
const std::string zeros32(64, '0');
const std::string exampleName =
    "0000001400120000"
    "0f"
    "7777772e6578616d706c652e636f6d";  // www.example.com

Bytes extensionsOf(const Bytes& message, std::size_t suitesAt) {
    WireCursor cursor(ByteView(message).subspan(suitesAt));
    cursor.prefixed(2);  // cipher suites
    cursor.prefixed(1);  // compression methods
    const ByteView block = cursor.prefixed(2);
    cursor.exhausted();
    return Bytes(block.begin(), block.end());
}

}  // namespace

TEST(ClientHelloProfile, NamesAndRequests) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {{"", "native"},
                          {"native", "native"},
                          {"NONE", "native"},
                          {"chrome", "chrome120-classic"},
                          {"Chrome120", "chrome120-classic"},
                          {"CHROME_120", "chrome120-classic"},
                          {"chrome-120", "chrome120-classic"},
                          {"chrome120-classic", "chrome120-classic"},
                          {"firefox", "unsupported:TLS fingerprint"},
                          {"chrome121", "unsupported:TLS fingerprint"}};
    for (const auto& c : cases) {
        std::string got;
        const std::string thrown = failure([&] { got = ClientHelloProfile::name(c.text); });
        EXPECT_EQ(thrown == "none" ? got : thrown, c.expected) << c.text;
    }
    using Options = std::map<std::string, std::string>;
    EXPECT_EQ(ClientHelloProfile::request(Options{}), "");
    EXPECT_EQ(ClientHelloProfile::request(Options{{"fp", "chrome"}}), "chrome");
    EXPECT_EQ(ClientHelloProfile::request(Options{{"fingerprint", "Chrome"}}), "Chrome");
    EXPECT_EQ(ClientHelloProfile::request(Options{{"fp", "chrome"}, {"fingerprint", "chrome120"}}), "chrome");
    EXPECT_EQ(failure([] {
                  ClientHelloProfile::request(Options{{"fp", "chrome"}, {"fingerprint", "native"}});
              }),
              "invalidProfile");
    EXPECT_EQ(failure([] {
                  ClientHelloProfile::request(Options{{"fp", "none"}, {"fingerprint", "safari"}});
              }),
              "unsupported:TLS fingerprint");
}

TEST(ClientHelloProfile, NativeHelloIsByteExact) {
    const Bytes message = ClientHelloProfile::hello("www.example.com", helloRandom, share, "native", fixedGrease);
    const std::string expected = "010000b80303" + hexString(helloRandom) + "20" + zeros32 +
                                 "0006130113021303"
                                 "0100"
                                 "0069" +
                                 exampleName +
                                 "000a00040002001d"
                                 "000d000e000c080704030804050308050806"
                                 "002b0003020304"
                                 "002d00020101"
                                 "003300260024001d0020" +
                                 hexString(share);
    EXPECT_EQ(hexString(message), expected);
    EXPECT_EQ(message.size(), 188u);
    EXPECT_EQ(Bytes(message.end() - 32, message.end()), share);
}

TEST(ClientHelloProfile, ChromeHelloIsByteExact) {
    const Bytes message = ClientHelloProfile::hello("www.example.com", helloRandom, share, "chrome", fixedGrease);
    const std::string expected = "010001fc0303" + hexString(helloRandom) + "20" + zeros32 +
                                 "0020"
                                 "0a0a130113021303c02bc02fc02cc030cca9cca8c013c014009c009d002f0035"
                                 "0100"
                                 "0193" +
                                 "3a3a0000" + exampleName +
                                 "00170000"
                                 "ff01000100"
                                 "000a000a00081a1a001d00170018"
                                 "000b00020100"
                                 "00230000"
                                 "0010000e000c02683208687474702f312e31"
                                 "000500050100000000"
                                 "000d0012001004030804040105030805050108060601"
                                 "00120000"
                                 "0033002b00291a1a000100001d0020" +
                                 hexString(share) +
                                 "002d00020101"
                                 "002b0007062a2a03040303"
                                 "001b0003020002"
                                 "44690005000302683"
                                 "2"
                                 "4a4a000100" +
                                 "001500c8" + std::string(400, '0');
    EXPECT_EQ(hexString(message), expected);
    EXPECT_EQ(message.size(), 512u);
}

TEST(ClientHelloProfile, EveryHelloMeetsTheHandshakeConstraints) {
    for (std::string_view profile : {ClientHelloProfile::native, ClientHelloProfile::chrome120}) {
        const Bytes message = ClientHelloProfile::hello("line.test", helloRandom, share, profile);
        const std::size_t suitesAt = 71;
        EXPECT_EQ(message[0], 1);
        EXPECT_EQ(Bytes(message.begin() + 6, message.begin() + 38), helloRandom);
        EXPECT_EQ(message[38], 32);
        EXPECT_EQ(Bytes(message.begin() + 39, message.begin() + 71), Bytes(32, 0));
        const ByteView suites = WireCursor(ByteView(message).subspan(suitesAt)).prefixed(2);
        for (std::uint16_t suite : {0x1301, 0x1302, 0x1303}) {
            bool found = false;
            for (std::size_t i = 0; i + 1 < suites.size(); i += 2)
                found |= ((suites[i] << 8) | suites[i + 1]) == suite;
            EXPECT_TRUE(found) << profile << " " << suite;
        }
        const auto extensions = RealityHandshake::extensions(extensionsOf(message, suitesAt));
        const Bytes& versions = extensions.at(43);
        EXPECT_NE(hexString(versions).find("0304"), std::string::npos);
        const std::string keyShare = hexString(extensions.at(51));
        EXPECT_NE(keyShare.find("001d0020" + hexString(share)), std::string::npos) << profile;
        const bool chrome = profile == ClientHelloProfile::chrome120;
        EXPECT_EQ(extensions.count(27), chrome ? 1u : 0u);
        EXPECT_EQ(extensions.count(17513), chrome ? 1u : 0u);
        if (chrome) {
            EXPECT_EQ(extensions.at(27), (Bytes{0x02, 0x00, 0x02}));
        }
    }
}

TEST(ClientHelloProfile, ChromePaddingAndGrease) {
    struct Case {
        std::size_t nameLength;
        std::size_t size;
    };
    const Case cases[] = {{1, 512}, {214, 512}, {215, 513}, {218, 516}, {219, 512}, {253, 546}};
    for (const auto& c : cases) {
        const std::string name(c.nameLength, 'n');
        EXPECT_EQ(ClientHelloProfile::hello(name, helloRandom, share, "chrome", fixedGrease).size(), c.size)
            << c.nameLength;
        EXPECT_EQ(ClientHelloProfile::hello(name, helloRandom, share, "native").size(), 173 + c.nameLength);
    }
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 64; ++i) {
        const auto g = ClientHelloProfile::randomGrease();
        for (std::uint16_t v : {g.cipher, g.group, g.version, g.extension1, g.extension2}) {
            EXPECT_EQ(v & 0x0f0f, 0x0a0a);
            EXPECT_EQ(v >> 12, (v >> 4) & 0x0f);
            seen.insert(v);
        }
        EXPECT_NE(g.extension1, g.extension2);
    }
    EXPECT_GT(seen.size(), 8u);
    EXPECT_EQ(failure([] {
                  const ClientHelloProfile::Grease repeated{0x0a0a, 0x1a1a, 0x2a2a, 0x3a3a, 0x3a3a};
                  ClientHelloProfile::hello("a.test", helloRandom, share, "chrome", repeated);
              }),
              "invalidProfile");
}

TEST(ClientHelloProfile, HelloRefusesBadInputs) {
    struct Case {
        std::string name;
        std::size_t helloRandom;
        std::size_t share;
        const char* profile;
        const char* expected;
    };
    const Case cases[] = {
        {"a.test", 32, 32, "native", "none"},           {"a.test", 31, 32, "native", "invalidProfile"},
        {"a.test", 32, 33, "chrome", "invalidProfile"}, {std::string(254, 'a'), 32, 32, "native", "invalidProfile"},
        {"a b", 32, 32, "chrome", "invalidProfile"},    {"", 32, 32, "native", "invalidProfile"},
        {"a\x7f", 32, 32, "native", "invalidProfile"},  {"a.test", 32, 32, "opera", "unsupported:TLS fingerprint"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            failure([&] { ClientHelloProfile::hello(c.name, Bytes(c.helloRandom, 1), Bytes(c.share, 2), c.profile); }),
            c.expected)
            << c.name << " " << c.helloRandom << " " << c.share;
    }
}

TEST(ClientHelloProfile, ServerExtensionsAcceptOnlyWhatWasOffered) {
    auto ext = [](std::uint16_t type, const Bytes& body) {
        return concat({Bytes{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)},
                       RealityHandshake::length(body, 2)});
    };
    auto block = [](std::initializer_list<ByteView> parts) { return RealityHandshake::length(concat(parts), 2); };
    const Bytes alpnH2 = ext(16, hex("0003026832"));
    const Bytes alpnHttp = ext(16, hex("000908687474702f312e31"));
    const Bytes alps = ext(17513, hex("000100000000"));
    struct Case {
        const char* what;
        Bytes body;
        const char* native;
        const char* chrome;
    };
    const Case cases[] = {
        {"empty", block({}), "false", "false"},
        {"server_name empty", block({ext(0, {})}), "false", "false"},
        {"server_name with bytes", block({ext(0, Bytes{0})}), "TLS_TRAILING_BYTES", "TLS_TRAILING_BYTES"},
        {"supported_groups", block({ext(10, hex("0004001d0017"))}), "false", "false"},
        {"supported_groups odd", block({ext(10, hex("0003001d00"))}), "TLS_SUPPORTED_GROUPS", "TLS_SUPPORTED_GROUPS"},
        {"supported_groups length", block({ext(10, hex("0006001d0017"))}), "TLS_SUPPORTED_GROUPS",
         "TLS_SUPPORTED_GROUPS"},
        {"supported_groups empty", block({ext(10, hex("0000"))}), "TLS_SUPPORTED_GROUPS", "TLS_SUPPORTED_GROUPS"},
        {"alpn h2", block({alpnH2}), "TLS_UNOFFERED_EXTENSION", "false"},
        {"alpn http/1.1", block({alpnHttp}), "TLS_UNOFFERED_EXTENSION", "false"},
        {"alpn h3", block({ext(16, hex("0003026833"))}), "TLS_UNOFFERED_EXTENSION", "TLS_UNOFFERED_EXTENSION"},
        {"alpn two names",
         block({ext(16, hex("000602683202683"
                            "2"))}),
         "TLS_UNOFFERED_EXTENSION", "TLS_UNOFFERED_EXTENSION"},
        {"alpn truncated", block({ext(16, hex("0005026832"))}), "TLS_UNOFFERED_EXTENSION", "TLS_TRUNCATED"},
        {"alps with h2", block({alpnH2, alps}), "TLS_UNOFFERED_EXTENSION", "true"},
        {"alps without alpn", block({alps}), "TLS_UNOFFERED_EXTENSION", "TLS_ALPS_SETTINGS"},
        {"alps with http/1.1", block({alpnHttp, alps}), "TLS_UNOFFERED_EXTENSION", "TLS_ALPS_SETTINGS"},
        {"alps 4096", block({alpnH2, ext(17513, Bytes(4096, 0))}), "TLS_UNOFFERED_EXTENSION", "true"},
        {"alps 4097", block({alpnH2, ext(17513, Bytes(4097, 0))}), "TLS_UNOFFERED_EXTENSION", "TLS_ALPS_SETTINGS"},
        {"early_data", block({ext(42, {})}), "TLS_UNOFFERED_EXTENSION", "TLS_UNOFFERED_EXTENSION"},
        {"compress_certificate", block({ext(27, hex("020002"))}), "TLS_UNOFFERED_EXTENSION", "TLS_UNOFFERED_EXTENSION"},
        {"GREASE", block({ext(0x3a3a, {})}), "TLS_UNOFFERED_EXTENSION", "TLS_UNOFFERED_EXTENSION"},
        {"duplicate", block({ext(0, {}), ext(0, {})}), "TLS_DUPLICATE_EXTENSION", "TLS_DUPLICATE_EXTENSION"},
        {"trailing", concat({block({}), Bytes{0}}), "TLS_TRAILING_BYTES", "TLS_TRAILING_BYTES"},
        {"truncated", Bytes{0, 4, 0, 0}, "TLS_TRUNCATED", "TLS_TRUNCATED"},
    };
    for (const auto& c : cases) {
        for (auto [profile, expected] : {std::pair{"native", c.native}, std::pair{"chrome", c.chrome}}) {
            bool accepted = false;
            const std::string thrown =
                failure([&] { accepted = ClientHelloProfile::serverExtensions(c.body, profile); });
            EXPECT_EQ(thrown == "none" ? (accepted ? "true" : "false") : thrown, expected) << c.what << " " << profile;
        }
    }
}

TEST(ClientHelloProfile, ClientExtensionsCarryTheApplicationSettings) {
    EXPECT_TRUE(ClientHelloProfile::clientExtensions(false).empty());
    EXPECT_EQ(hexString(ClientHelloProfile::clientExtensions(true)),
              "0800001e001c44690018000100010000000200000000000400600000000600040000");
}
