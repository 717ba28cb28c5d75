// The property-list codec: Python's plistlib wrote the fixtures (plist/make-fixtures.py), in both forms; broken
// lists are built by hand, byte by byte, to reach each check of the readers.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "Platform/Encoding/PropertyList.hpp"

using namespace tovek;
using plist::Value;

namespace {

Bytes fixture(const std::string& name) {
    std::ifstream file(std::string(TOVEK_PLIST_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_TRUE(file.good()) << name;
    return toBytes(text.str());
}

Value str(std::string text) { return Value::string(std::move(text)); }

Value integer(std::int64_t number) { return Value::integer(number); }

// The values make-fixtures.py writes.
Value everything() {
    Bytes data;
    for (int byte = 0; byte < 256; byte += 5)
        data.push_back(static_cast<std::uint8_t>(byte));
    return Value::Dictionary{
        {"array", Value::Array{str("a"), integer(2), Value::Array{}, Value::Dictionary{}}},
        {"data", Value::data(data)},
        {"date", Value::date(Date::fromUnixSeconds(1'798'349'415))},  // 2026-12-27T05:30:15Z
        {"false", Value::boolean(false)},
        {"huge", integer(std::numeric_limits<std::int64_t>::max())},
        {"integer", integer(-42)},
        {"nested", Value::Dictionary{{"deeper", Value::Dictionary{{"deepest", Value::Array{Value::boolean(true)}}}}}},
        {"real", Value::real(0.5)},
        {"text", str("托维 <&> \"quoted\"")},
        {"true", Value::boolean(true)},
        {"wide", str("emoji \U0001F600")},
    };
}

Value proxies() {
    return Value::Dictionary{
        {"ExceptionsList", Value::Array{str("*.local"), str("169.254/16")}},
        {"FTPPassive", integer(1)},
        {"HTTPEnable", integer(1)},
        {"HTTPPort", integer(8080)},
        {"HTTPProxy", str("192.0.2.7")},
        {"HTTPSEnable", integer(0)},
        {"ProxyAutoConfigEnable", integer(0)},
    };
}

Value agent() {
    return Value::Dictionary{
        {"Label", str("com.tovekvpn.native.mac.login")},
        {"ProgramArguments", Value::Array{str("/Applications/托维.app/Contents/MacOS/TovekMac")}},
        {"RunAtLoad", Value::boolean(true)},
        {"ProcessType", str("Interactive")},
    };
}

std::string codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const plist::PropertyListError& error) {
        return std::string(error.code());
    }
    return "none";
}

std::string readCode(ByteView bytes, std::size_t limit = 1 << 20) {
    return codeOf([&] { plist::read(bytes, limit); });
}

// A binary list of the given objects (each with its marker) and one-byte references; offsets take one byte, or
// two once the list is longer. `patch` may change the trailer before it is appended.
Bytes binaryList(const std::vector<Bytes>& objects, std::uint8_t top = 0,
                 const std::function<void(Bytes& trailer)>& patch = {}) {
    Bytes out = toBytes("bplist00");
    std::vector<std::size_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    std::size_t table = out.size();
    std::size_t offsetSize = table > 0xFF ? 2 : 1;
    for (auto offset : offsets) {
        if (offsetSize == 2) out.push_back(static_cast<std::uint8_t>(offset >> 8));
        out.push_back(static_cast<std::uint8_t>(offset));
    }
    Bytes trailer(32, 0);
    trailer[6] = static_cast<std::uint8_t>(offsetSize);
    trailer[7] = 1;
    trailer[15] = static_cast<std::uint8_t>(objects.size());
    trailer[23] = top;
    trailer[30] = static_cast<std::uint8_t>(table >> 8);
    trailer[31] = static_cast<std::uint8_t>(table);
    if (patch) patch(trailer);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

Bytes xml(std::string_view body) {
    return toBytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) +
                   "</plist>\n");
}

}  // namespace

TEST(PropertyList, ReadsWhatPlistlibWrites) {
    for (auto [name, expected] :
         {std::pair<std::string, Value>{"everything", everything()}, {"proxies", proxies()}, {"agent", agent()}}) {
        for (auto suffix : {".xml", ".bplist"}) {
            auto bytes = fixture(name + suffix);
            EXPECT_EQ(plist::formatOf(bytes),
                      suffix == std::string(".xml") ? plist::Format::xml : plist::Format::binary);
            Value value = plist::read(bytes, 16'384);
            EXPECT_TRUE(plist::equal(value, expected)) << name << suffix;
        }
    }
    // plistlib shares one object for equal values ("FTPPassive" and "HTTPEnable" are both the integer 1).
    auto shared = plist::read(fixture("proxies.bplist"), 16'384);
    EXPECT_EQ(*shared.get<Value::Dictionary>()->at("FTPPassive").get<std::int64_t>(), 1);
}

TEST(PropertyList, WritesWhatPlistlibWrites) {
    EXPECT_EQ(toString(plist::write(everything(), plist::Format::xml)), toString(fixture("everything.xml")));
    EXPECT_EQ(toString(plist::write(agent(), plist::Format::xml)), toString(fixture("agent.xml")));
    // plistlib writes the same binary layout when no two scalars are equal (it shares those).
    EXPECT_EQ(plist::write(agent(), plist::Format::binary), fixture("agent.bplist"));
}

TEST(PropertyList, RoundTripsBothForms) {
    Value::Array many;
    for (int i = 0; i < 300; ++i)
        many.push_back(integer(i * 1000));  // two-byte references, extended counts
    Value value = Value::Dictionary{
        {"numbers", Value::Array{integer(0), integer(255), integer(256), integer(65'536), integer(-1),
                                 integer(std::numeric_limits<std::int64_t>::min()), integer(4'294'967'296)}},
        {"reals", Value::Array{Value::real(-0.0), Value::real(1e100), Value::real(5e-324),
                               Value::real(std::numeric_limits<double>::infinity()),
                               Value::real(-std::numeric_limits<double>::infinity()), Value::real(std::nan(""))}},
        {"strings", Value::Array{str(""), str("line\r\nbreak\rand\ttab"), str(std::string(40, 'x')),
                                 str("ünïcödé longer than fifteen units")}},
        {"many", many},
        {"blob", Value::data(Bytes(70'000, 0xAB))},
        {"when", Value::date(Date(-1'000'000))},
        {"", Value::Dictionary{}},
    };
    for (auto format : {plist::Format::xml, plist::Format::binary}) {
        auto bytes = plist::write(value, format);
        EXPECT_EQ(plist::formatOf(bytes), format);
        EXPECT_TRUE(plist::equal(plist::read(bytes, bytes.size()), value))
            << (format == plist::Format::xml ? "xml" : "binary");
    }
}

TEST(PropertyList, EqualityComparesNumbersByValueAndBooleansApart) {
    struct Case {
        Value a;
        Value b;
        bool equal;
    };
    const Case cases[] = {
        {integer(1), Value::real(1.0), true},
        {Value::real(1.0), integer(1), true},
        {integer(1), Value::real(1.5), false},
        {integer(1), Value::boolean(true), false},
        {integer(0), Value::boolean(false), false},
        {Value::real(1.0), Value::boolean(true), false},
        {Value::boolean(true), Value::boolean(true), true},
        {integer(std::numeric_limits<std::int64_t>::max()), Value::real(9223372036854775808.0), false},
        {integer(std::numeric_limits<std::int64_t>::min()), Value::real(-9223372036854775808.0), true},
        {Value::real(std::nan("")), Value::real(std::nan("")), true},
        {Value::real(0.0), Value::real(-0.0), true},
        {Value::date(Date(std::nan(""))), Value::date(Date(std::nan(""))), true},
        {str("1"), integer(1), false},
        {Value::date(Date(5)), Value::real(5), false},
        {Value::data(toBytes("a")), str("a"), false},
        {Value::Array{integer(1), integer(2)}, Value::Array{Value::real(1), Value::real(2)}, true},
        {Value::Array{integer(1), integer(2)}, Value::Array{integer(2), integer(1)}, false},
        {Value::Dictionary{{"HTTPPort", integer(8080)}}, Value::Dictionary{{"HTTPPort", Value::real(8080)}}, true},
        {Value::Dictionary{{"a", integer(1)}}, Value::Dictionary{{"b", integer(1)}}, false},
        {Value::Dictionary{{"a", integer(1)}}, Value::Dictionary{{"a", integer(1)}, {"b", integer(1)}}, false},
        {Value::Dictionary{}, Value::Array{}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(plist::equal(cases[i].a, cases[i].b), cases[i].equal) << "case " << i;
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
    }
}

TEST(PropertyList, ReadsTheXmlThatOtherWritersUse) {
    struct Case {
        std::string_view text;
        Value expected;
    };
    const Case cases[] = {
        {"<!-- a comment --><string>a<!-- inside -->b</string>", str("ab")},
        {"<string><![CDATA[<not> &markup;]]></string>", str("<not> &markup;")},
        {"<string>&#x6258;&#32500;&#x1F600;&apos;&quot;</string>", str("托维😀'\"")},
        {"<string>a\r\nb\rc</string>", str("a\nb\nc")},
        {"<string/>", str("")},
        {"<integer> 0x7F </integer>", integer(127)},
        {"<integer>-0x10</integer>", integer(-16)},
        {"<integer>+5</integer>", integer(5)},
        {"<integer>-9223372036854775808</integer>", integer(std::numeric_limits<std::int64_t>::min())},
        {"<real>1E3</real>", Value::real(1000)},
        {"<real>+2.5</real>", Value::real(2.5)},
        {"<real>-Infinity</real>", Value::real(-std::numeric_limits<double>::infinity())},
        {"<true></true>", Value::boolean(true)},
        {"<date>2001-01-01T00:00:01.5Z</date>", Value::date(Date(1.5))},
        {"<data>  AAEC\n\tAw==  </data>", Value::data(Bytes{0, 1, 2, 3})},
        {"<dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer></dict>",
         Value::Dictionary{{"k", integer(2)}}},
        {"<array\n  ><dict\t/><array/></array >", Value::Array{Value::Dictionary{}, Value::Array{}}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(plist::equal(plist::read(xml(c.text), 4096), c.expected)) << c.text;
    }
    // A document without the <plist> wrapper, with a byte order mark, a DOCTYPE and single-quoted attributes.
    auto bare =
        toBytes("\xEF\xBB\xBF<?xml version='1.0'?>\n<!DOCTYPE plist SYSTEM 'x>y'>\n<dict a='1'/>\n<!-- end -->\n");
    EXPECT_TRUE(plist::equal(plist::read(bare, 4096), Value::Dictionary{}));
}

TEST(PropertyList, RefusesBrokenXmlWithACode) {
    struct Case {
        std::string_view text;
        std::string_view code;
    };
    const Case cases[] = {
        {"<string>a</strin>", "PLIST_MALFORMED"},
        {"<string>a", "PLIST_MALFORMED"},
        {"<dict><key>k</key></dict>", "PLIST_MALFORMED"},
        {"<dict><string>k</string><true/></dict>", "PLIST_MALFORMED"},
        {"<dict>text<key>k</key><true/></dict>", "PLIST_MALFORMED"},
        {"<key>k</key>", "PLIST_MALFORMED"},
        {"<string><b>x</b></string>", "PLIST_MALFORMED"},
        {"<strange/>", "PLIST_MALFORMED"},
        {"<integer>12a</integer>", "PLIST_MALFORMED"},
        {"<integer></integer>", "PLIST_MALFORMED"},
        {"<integer>9223372036854775808</integer>", "PLIST_UNSUPPORTED"},
        {"<integer>18446744073709551616</integer>", "PLIST_UNSUPPORTED"},
        {"<real>1.5.2</real>", "PLIST_MALFORMED"},
        {"<real>1e999</real>", "PLIST_UNSUPPORTED"},
        {"<date>2026-02-30T00:00:00Z</date>", "PLIST_MALFORMED"},
        {"<data>AAE</data>", "PLIST_MALFORMED"},
        {"<string>&nbsp;</string>", "PLIST_MALFORMED"},
        {"<string>&#0;</string>", "PLIST_MALFORMED"},
        {"<string>&#xD800;</string>", "PLIST_MALFORMED"},
        {"<string>&amp</string>", "PLIST_MALFORMED"},
        {"<string>\x01</string>", "PLIST_MALFORMED"},
        {"<string>\xC3\x28</string>", "PLIST_MALFORMED"},
        {"<true>yes</true>", "PLIST_MALFORMED"},
        {"<true/><true/>", "PLIST_MALFORMED"},
        {"", "PLIST_MALFORMED"},
        {"<!-- unterminated", "PLIST_MALFORMED"},
        {"<dict attr=\"<\"/>", "PLIST_MALFORMED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readCode(xml(c.text)), c.code) << c.text;
    }
    EXPECT_EQ(readCode(toBytes("")), "PLIST_MALFORMED");
    EXPECT_EQ(readCode(toBytes("{ OpenStep = style; }")), "PLIST_MALFORMED");
    EXPECT_EQ(readCode(toBytes("<plist/>")), "PLIST_MALFORMED");
    EXPECT_EQ(readCode(toBytes("<dict/>trailing")), "PLIST_MALFORMED");
    // No entity declarations, so nothing can expand.
    EXPECT_EQ(readCode(toBytes("<!DOCTYPE plist [<!ENTITY a \"aaaa\">]><string>&a;</string>")), "PLIST_UNSUPPORTED");
}

TEST(PropertyList, RefusesBrokenBinaryWithACode) {
    const Bytes trueObject{0x09};
    struct Case {
        std::string name;
        Bytes bytes;
        std::string_view code;
    };
    const Case cases[] = {
        {"the smallest list", binaryList({trueObject}), "none"},
        {"header only", toBytes("bplist00"), "PLIST_MALFORMED"},
        {"another version",
         [] {
             auto b = binaryList({{0x09}});
             b[7] = '1';
             return b;
         }(),
         "PLIST_UNSUPPORTED"},
        {"offset size 0", binaryList({trueObject}, 0, [](Bytes& t) { t[6] = 0; }), "PLIST_MALFORMED"},
        {"reference size 9", binaryList({trueObject}, 0, [](Bytes& t) { t[7] = 9; }), "PLIST_MALFORMED"},
        {"no objects", binaryList({trueObject}, 0, [](Bytes& t) { t[15] = 0; }), "PLIST_MALFORMED"},
        {"more objects than offsets", binaryList({trueObject}, 0, [](Bytes& t) { t[15] = 2; }), "PLIST_MALFORMED"},
        {"object count 2^64-1",
         binaryList({trueObject}, 0, [](Bytes& t) { std::fill(t.begin() + 8, t.begin() + 16, 0xFF); }),
         "PLIST_MALFORMED"},
        {"root beyond the objects", binaryList({trueObject}, 1), "PLIST_MALFORMED"},
        {"table inside the header", binaryList({trueObject}, 0, [](Bytes& t) { t[31] = 3; }), "PLIST_MALFORMED"},
        {"table past the end", binaryList({trueObject}, 0, [](Bytes& t) { t[24] = 0x80; }), "PLIST_MALFORMED"},
        {"offset into the table",
         [] {
             auto b = binaryList({{0x09}});
             b[9] = 9;  // the offset entry points at itself
             return b;
         }(),
         "PLIST_MALFORMED"},
        {"reference beyond the objects", binaryList({{0xA1, 0x05}, trueObject}), "PLIST_MALFORMED"},
        {"array longer than the list", binaryList({{0xAF, 0x10, 0x7F, 0x01}, trueObject}), "PLIST_MALFORMED"},
        {"array count of 2^62", binaryList({{0xAF, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x01}, trueObject}),
         "PLIST_MALFORMED"},
        {"count that is not an integer", binaryList({{0x5F, 0x23, 1, 2, 3}}), "PLIST_MALFORMED"},
        {"data past the objects", binaryList({{0x44, 'a', 'b'}}), "PLIST_MALFORMED"},
        {"short integer", binaryList({{0x13, 0, 0}}), "PLIST_MALFORMED"},
        {"integer of 32 bytes", binaryList({{0x15, 0}}), "PLIST_MALFORMED"},
        {"16-byte integer beyond 64 bits", binaryList({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}),
         "PLIST_UNSUPPORTED"},
        {"16-byte unsigned above 2^63", binaryList({{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}}),
         "PLIST_UNSUPPORTED"},
        {"real of 2 bytes", binaryList({{0x21, 0, 0}}), "PLIST_MALFORMED"},
        {"date of 4 bytes", binaryList({{0x32, 0, 0, 0, 0}}), "PLIST_MALFORMED"},
        {"non-ASCII in an ASCII string", binaryList({{0x51, 0xC3}}), "PLIST_MALFORMED"},
        {"unpaired high surrogate", binaryList({{0x61, 0xD8, 0x00}}), "PLIST_MALFORMED"},
        {"unpaired low surrogate", binaryList({{0x62, 0xDC, 0x00, 0x00, 0x41}}), "PLIST_MALFORMED"},
        {"unknown marker", binaryList({{0x70}}), "PLIST_MALFORMED"},
        {"unknown type-0 marker", binaryList({{0x05}}), "PLIST_MALFORMED"},
        {"null", binaryList({{0x00}}), "PLIST_UNSUPPORTED"},
        {"UID", binaryList({{0x80, 0x01}}), "PLIST_UNSUPPORTED"},
        {"set", binaryList({{0xC1, 0x01}, trueObject}), "PLIST_UNSUPPORTED"},
        {"integer key", binaryList({{0xD1, 0x01, 0x02}, {0x10, 0x05}, trueObject}), "PLIST_UNSUPPORTED"},
        {"array that holds itself", binaryList({{0xA1, 0x00}}), "PLIST_LIMIT"},
        {"dictionary that holds itself", binaryList({{0xD1, 0x01, 0x00}, {0x51, 'k'}}), "PLIST_LIMIT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readCode(c.bytes), c.code) << c.name;
    }
    // A surrogate pair is one character.
    auto pair = plist::read(binaryList({{0x62, 0xD8, 0x3D, 0xDE, 0x00}}), 64);
    EXPECT_EQ(*pair.get<std::string>(), "\U0001F600");
}

TEST(PropertyList, BoundsSizeDepthAndSharedReferences) {
    auto bytes = fixture("proxies.bplist");
    EXPECT_EQ(readCode(bytes, bytes.size()), "none");
    EXPECT_EQ(readCode(bytes, bytes.size() - 1), "PLIST_TOO_LARGE");
    auto text = fixture("proxies.xml");
    EXPECT_EQ(readCode(text, text.size() - 1), "PLIST_TOO_LARGE");

    auto nested = [](std::size_t depth) {
        std::string body;
        for (std::size_t i = 0; i < depth; ++i)
            body += "<array>";
        for (std::size_t i = 0; i < depth; ++i)
            body += "</array>";
        return xml(body);
    };
    EXPECT_EQ(readCode(nested(plist::maxDepth)), "none");
    EXPECT_EQ(readCode(nested(plist::maxDepth + 1)), "PLIST_LIMIT");

    // Sixteen arrays, each referencing the next one 14 times: 14^16 values from 300 bytes.
    std::vector<Bytes> objects;
    for (std::uint8_t i = 0; i < 16; ++i) {
        Bytes array{0xAE};
        array.insert(array.end(), 14, static_cast<std::uint8_t>(i + 1));
        objects.push_back(array);
    }
    objects.push_back({0x09});
    EXPECT_EQ(readCode(binaryList(objects)), "PLIST_LIMIT");

    // One string of 1,000 bytes referenced 200 times counts 200,000 bytes of payload.
    Bytes string{0x5F, 0x11, 0x03, 0xE8};
    string.insert(string.end(), 1000, 'x');
    Bytes array{0xAF, 0x10, 200};
    array.insert(array.end(), 200, 1);
    auto shared = binaryList({array, string});
    EXPECT_EQ(codeOf([&] { plist::read(shared, {.maxBytes = 4096, .maxPayloadBytes = 199'999}); }), "PLIST_LIMIT");
    EXPECT_EQ(codeOf([&] { plist::read(shared, {.maxBytes = 4096, .maxPayloadBytes = 200'000}); }), "none");
    EXPECT_EQ(codeOf([&] { plist::read(shared, {.maxBytes = 4096, .maxValues = 200}); }), "PLIST_LIMIT");
}

TEST(PropertyList, RefusesToWriteWhatCannotBeReadBack) {
    Value deep = Value::Array{};
    for (std::size_t i = 1; i < plist::maxDepth; ++i)
        deep = Value::Array{deep};
    for (auto format : {plist::Format::xml, plist::Format::binary}) {
        EXPECT_EQ(codeOf([&] { plist::write(deep, format); }), "none");
        EXPECT_EQ(codeOf([&] { plist::write(Value::Array{deep}, format); }), "PLIST_WRITE");
        EXPECT_EQ(codeOf([&] { plist::write(str("\xFF"), format); }), "PLIST_WRITE");
        EXPECT_EQ(codeOf([&] { plist::write(Value::Dictionary{{"\xC0\x80", integer(1)}}, format); }), "PLIST_WRITE");
    }
    // XML 1.0 cannot carry most control characters; the binary form can.
    EXPECT_EQ(codeOf([&] { plist::write(str("bell\x07"), plist::Format::xml); }), "PLIST_WRITE");
    auto bell = plist::write(str("bell\x07"), plist::Format::binary);
    EXPECT_EQ(*plist::read(bell, 64).get<std::string>(), "bell\x07");
    EXPECT_EQ(codeOf([&] { plist::write(Value::date(Date(1e12)), plist::Format::xml); }), "PLIST_WRITE");
    try {
        plist::write(str("\xFF"), plist::Format::xml);
    } catch (const plist::PropertyListError& error) {
        EXPECT_EQ(error.cocoaCode(), 3851);
    }
}
