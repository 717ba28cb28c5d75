#include "Platform/Json/Json.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace fixture {

using namespace tovek;

enum class Transport { tcp, quic };
BOOST_DESCRIBE_ENUM(Transport, tcp, quic)

// Wire text differs from the case name for one case.
enum class Protocol { vless, hysteria2 };
BOOST_DESCRIBE_ENUM(Protocol, vless, hysteria2)
constexpr std::string_view jsonText(Protocol protocol) {
    switch (protocol) {
        case Protocol::vless:
            return "vless";
        case Protocol::hysteria2:
            return "hy2";
    }
    return {};
}

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> sni;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
BOOST_DESCRIBE_STRUCT(Endpoint, (), (host, port, sni))

// A tagged union as a variant of described cases.
struct Busy {
    static constexpr std::string_view jsonCase = "busy";
    friend bool operator==(const Busy&, const Busy&) = default;
};
BOOST_DESCRIBE_STRUCT(Busy, (), ())
struct Server {
    static constexpr std::string_view jsonCase = "server";
    std::string code;
    friend bool operator==(const Server&, const Server&) = default;
};
BOOST_DESCRIBE_STRUCT(Server, (), (code))
struct Refused {
    static constexpr std::string_view jsonCase = "refused";
    int _0 = 0;  // an unlabelled associated value
    friend bool operator==(const Refused&, const Refused&) = default;
};
BOOST_DESCRIBE_STRUCT(Refused, (), (_0))
using Failure = std::variant<Busy, Server, Refused>;

// A hand-written coder for a tagged union kept as a plain struct.
struct Outcome {
    enum class Kind { ok, failed } kind = Kind::ok;
    std::string reason;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

boost::json::value encodeJson(const Outcome& outcome) {
    if (outcome.kind == Outcome::Kind::ok) {
        return json::taggedCase("ok");
    }
    boost::json::object payload;
    json::putField(payload, "reason", outcome.reason);
    return json::taggedCase("failed", std::move(payload));
}

Outcome decodeJson(const boost::json::value& value, json::Tag<Outcome>) {
    json::TaggedCase tagged = json::tagOf(value);
    if (tagged.name == "ok") {
        return Outcome{};
    }
    if (tagged.name == "failed") {
        return Outcome{Outcome::Kind::failed, tagged.field<std::string>("reason")};
    }
    throw json::DecodeError("unknown outcome \"" + std::string(tagged.name) + "\"");
}

struct Record {
    Uuid id;
    std::string name;
    bool enabled = false;
    std::int64_t big = 0;
    double ratio = 0;
    Date created;
    Bytes key;
    Transport transport = Transport::tcp;
    Protocol protocol = Protocol::vless;
    std::vector<Endpoint> lines;
    std::map<std::string, int> counters;
    std::optional<std::string> note;
    std::optional<int> absent;
    std::vector<std::optional<int>> gaps;
    Failure failure;
    Outcome outcome;
    int retries = 3;
    friend bool operator==(const Record&, const Record&) = default;
};
BOOST_DESCRIBE_STRUCT(Record, (),
                      (id, name, enabled, big, ratio, created, key, transport, protocol, lines, counters, note, absent,
                       gaps, failure, outcome, retries))
TOVEK_JSON_DEFAULTED(Record, retries)

struct AllDefaulted {
    int a = 1;
    std::string b = "x";
    friend bool operator==(const AllDefaulted&, const AllDefaulted&) = default;
};
BOOST_DESCRIBE_STRUCT(AllDefaulted, (), (a, b))
TOVEK_JSON_DEFAULTED(AllDefaulted, *)

struct Base {
    std::string kind;
};
BOOST_DESCRIBE_STRUCT(Base, (), (kind))
struct Derived : Base {
    int size = 0;
};
BOOST_DESCRIBE_STRUCT(Derived, (Base), (size))

// Wire keys that are not the field names.
struct Manifest {
    std::string keyID;
    Date issuedAt;
    std::optional<std::int64_t> versionCode;
    int retries = 1;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};
BOOST_DESCRIBE_STRUCT(Manifest, (), (keyID, issuedAt, versionCode, retries))
TOVEK_JSON_KEYS(Manifest, keyID = "key_id", issuedAt = "issued_at", versionCode = version_code)
TOVEK_JSON_DEFAULTED(Manifest, retries)

struct WithPresetOptional {
    std::optional<int> value = 5;
};
BOOST_DESCRIBE_STRUCT(WithPresetOptional, (), (value))

}  // namespace fixture

namespace {

using namespace tovek;
using fixture::Record;

Record sampleRecord() {
    Record record;
    record.id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    record.name = "线路 \"A\"";
    record.enabled = true;
    record.big = 9'007'199'254'740'993;  // not representable as a double
    record.ratio = 0.5;
    record.created = Date(788'918'400.5);
    record.key = Bytes{0x00, 0xFF, 0x10, 0x80};
    record.transport = fixture::Transport::quic;
    record.protocol = fixture::Protocol::hysteria2;
    record.lines = {{"a.example", 443, std::nullopt}, {"b.example", 8443, "sni.example"}};
    record.counters = {{"up", 1}, {"down", -2}};
    record.note = "n";
    record.gaps = {1, std::nullopt, 3};
    record.failure = fixture::Server{"X"};
    record.outcome = {fixture::Outcome::Kind::failed, "timeout"};
    record.retries = 7;
    return record;
}

constexpr std::string_view sampleText =
    R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"线路 \"A\"","enabled":true,"big":9007199254740993,)"
    R"("ratio":0.5,"created":788918400.5,"key":"AP8QgA==","transport":"quic","protocol":"hy2",)"
    R"("lines":[{"host":"a.example","port":443},{"host":"b.example","port":8443,"sni":"sni.example"}],)"
    R"("counters":{"down":-2,"up":1},"note":"n","gaps":[1,null,3],"failure":{"server":{"code":"X"}},)"
    R"("outcome":{"failed":{"reason":"timeout"}},"retries":7})";

TEST(JsonRecord, EncodesFieldsInDeclarationOrderWithPlatformConventions) {
    EXPECT_EQ(json::encode(sampleRecord()), sampleText);
}

TEST(JsonRecord, DecodesItsOwnTextBackToTheSameRecord) {
    EXPECT_EQ(json::decode<Record>(sampleText), sampleRecord());
    Record other = sampleRecord();
    other.failure = fixture::Busy{};
    other.outcome = {};
    other.note.reset();
    std::string text = json::encode(other);
    EXPECT_NE(text.find(R"("failure":{"busy":{}},"outcome":{"ok":{}})"), std::string::npos) << text;
    EXPECT_EQ(text.find("note"), std::string::npos) << text;
    EXPECT_EQ(json::decode<Record>(text), other);
    other.failure = fixture::Refused{7};
    text = json::encode(other);
    EXPECT_NE(text.find(R"("failure":{"refused":{"_0":7}})"), std::string::npos) << text;
    EXPECT_EQ(json::decode<Record>(text), other);
    EXPECT_EQ(json::fromValue<Record>(json::toValue(other)), other);
}

// Edits the sample's JSON before decoding it.
using Edit = std::function<void(boost::json::object&)>;

boost::json::object& at(boost::json::object& object, std::string_view key) { return object.at(key).as_object(); }

boost::json::object& line(boost::json::object& record, std::size_t index) {
    return record.at("lines").as_array().at(index).as_object();
}

Record decodeEdited(const Edit& edit) {
    boost::json::value value = boost::json::parse(sampleText);
    edit(value.as_object());
    return json::decode<Record>(json::serialize(value));
}

struct FailureCase {
    const char* what;
    Edit edit;
    const char* message;  // what() of the DecodeError
};

TEST(JsonRecord, ReportsTheKeyPathOfEveryDecodingFailure) {
    const FailureCase cases[] = {
        {"missing required key", [](auto& r) { r.erase("name"); }, "name: missing key"},
        {"missing nested key", [](auto& r) { line(r, 1).erase("port"); }, "lines[1].port: missing key"},
        {"null for required", [](auto& r) { r["enabled"] = nullptr; }, "enabled: null where a value is required"},
        {"string for integer", [](auto& r) { line(r, 1)["port"] = "443"; },
         "lines[1].port: expected an integer, found a string"},
        {"fraction for integer", [](auto& r) { line(r, 0)["port"] = 443.5; },
         "lines[0].port: expected an integer, found the fractional number 443.5"},
        {"uint16 overflow", [](auto& r) { line(r, 0)["port"] = 65536; },
         "lines[0].port: number 65536 out of range for a 16-bit unsigned integer"},
        {"negative unsigned", [](auto& r) { line(r, 0)["port"] = -1; },
         "lines[0].port: number -1 out of range for a 16-bit unsigned integer"},
        {"int64 overflow", [](auto& r) { r["big"] = std::uint64_t{9'223'372'036'854'775'808u}; },
         "big: number 9223372036854775808 out of range for a 64-bit signed integer"},
        {"int overflow in map", [](auto& r) { at(r, "counters")["up"] = 2'147'483'648LL; },
         "counters.up: number 2147483648 out of range for a 32-bit signed integer"},
        {"number for string", [](auto& r) { r["note"] = 5; }, "note: expected a string, found a number"},
        {"string for bool", [](auto& r) { r["enabled"] = "true"; }, "enabled: expected a boolean, found a string"},
        {"string for double", [](auto& r) { r["ratio"] = "0.5"; }, "ratio: expected a number, found a string"},
        {"string for date", [](auto& r) { r["created"] = "2026-01-01T00:00:00Z"; },
         "created: expected a number, found a string"},
        {"object for array", [](auto& r) { r["lines"] = boost::json::object{}; },
         "lines: expected an array, found an object"},
        {"array element not a record", [](auto& r) { r["lines"].as_array().push_back(1); },
         "lines[2]: expected an object, found a number"},
        {"null inside array of records", [](auto& r) { r["lines"].as_array()[0] = nullptr; },
         "lines[0]: expected an object, found null"},
        {"unknown enum case", [](auto& r) { r["transport"] = "udp"; },
         "transport: unknown case \"udp\" (expected one of: tcp, quic)"},
        {"case name where raw text is expected", [](auto& r) { r["protocol"] = "hysteria2"; },
         "protocol: unknown case \"hysteria2\" (expected one of: vless, hy2)"},
        {"enum case in wrong letter case", [](auto& r) { r["transport"] = "QUIC"; },
         "transport: unknown case \"QUIC\" (expected one of: tcp, quic)"},
        {"invalid uuid", [](auto& r) { r["id"] = "E621E1F8C36C495A93FC0C247A3E6E5F"; },
         "id: invalid UUID text \"E621E1F8C36C495A93FC0C247A3E6E5F\""},
        {"invalid base64", [](auto& r) { r["key"] = "AP8QgA="; }, "key: invalid Base64 text"},
        {"unknown variant case", [](auto& r) { r["failure"] = boost::json::parse(R"({"gone":{}})"); },
         "failure: unknown case \"gone\" (expected one of: busy, server, refused)"},
        {"variant with two keys", [](auto& r) { r["failure"] = boost::json::parse(R"({"busy":{},"server":{}})"); },
         "failure: expected an object with exactly one key naming the case, found 2 keys"},
        {"variant payload not an object", [](auto& r) { r["failure"] = boost::json::parse(R"({"busy":true})"); },
         "failure.busy: expected an object, found a boolean"},
        {"variant payload field", [](auto& r) { r["failure"] = boost::json::parse(R"({"server":{"code":1}})"); },
         "failure.server.code: expected a string, found a number"},
        {"custom coder payload field", [](auto& r) { at(at(r, "outcome"), "failed")["reason"] = 2; },
         "outcome.failed.reason: expected a string, found a number"},
        {"custom coder error", [](auto& r) { r["outcome"] = boost::json::parse(R"({"maybe":{}})"); },
         "outcome: unknown outcome \"maybe\""},
        {"defaulted field of wrong type", [](auto& r) { r["retries"] = "7"; },
         "retries: expected an integer, found a string"},
        {"optional element of wrong type", [](auto& r) { r["gaps"].as_array()[1] = "2"; },
         "gaps[1]: expected an integer, found a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            decodeEdited(c.edit);
            ADD_FAILURE() << "decoded without error";
        } catch (const json::DecodeError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(JsonRecord, PathAndReasonAreAvailableApart) {
    try {
        decodeEdited([](auto& r) { line(r, 1).erase("host"); });
        FAIL() << "decoded without error";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.path(), "lines[1].host");
        EXPECT_EQ(error.reason(), "missing key");
    }
}

TEST(JsonRecord, AcceptsWhatTheOtherSideMayLegitimatelySend) {
    // Unknown keys anywhere, integral numbers written with a fraction or exponent, either UUID letter case,
    // integer dates, null and missing optionals.
    Record decoded = decodeEdited([](auto& r) {
        r["unknownTop"] = boost::json::parse(R"({"deep":[1,2,{"x":null}]})");
        line(r, 0)["extra"] = "ignored";
        line(r, 0)["port"] = 443.0;
        r["big"] = 1e3;
        r["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
        r["created"] = 788918400;
        r["note"] = nullptr;
        at(at(r, "failure"), "server")["detail"] = "ignored";
    });
    Record expected = sampleRecord();
    expected.big = 1000;
    expected.created = Date(788918400);
    expected.note.reset();
    EXPECT_EQ(decoded, expected);

    Record missingOptionals = decodeEdited([](auto& r) {
        r.erase("note");
        line(r, 1).erase("sni");
    });
    EXPECT_FALSE(missingOptionals.note.has_value());
    EXPECT_FALSE(missingOptionals.lines[1].sni.has_value());
}

TEST(JsonRecord, IntegerFieldsAcceptExactlyTheirRange) {
    struct Case {
        const char* text;
        bool accepted;
    };
    auto check = [](auto type, std::initializer_list<Case> cases) {
        using T = typename decltype(type)::type;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            if (c.accepted) {
                EXPECT_EQ(json::encode(json::decode<T>(c.text)), c.text);
            } else {
                EXPECT_THROW(json::decode<T>(c.text), json::DecodeError);
            }
        }
    };
    check(std::type_identity<std::int8_t>{}, {{"-128", true}, {"127", true}, {"-129", false}, {"128", false}});
    check(std::type_identity<std::uint8_t>{}, {{"0", true}, {"255", true}, {"-1", false}, {"256", false}});
    check(std::type_identity<std::int32_t>{},
          {{"-2147483648", true}, {"2147483647", true}, {"-2147483649", false}, {"2147483648", false}});
    check(std::type_identity<std::uint32_t>{}, {{"4294967295", true}, {"4294967296", false}});
    check(std::type_identity<std::int64_t>{}, {{"-9223372036854775808", true},
                                               {"9223372036854775807", true},
                                               {"9223372036854775808", false},
                                               {"-9223372036854775809", false},
                                               {"1e19", false},
                                               {"true", false}});
    check(std::type_identity<std::uint64_t>{},
          {{"18446744073709551615", true}, {"18446744073709551616", false}, {"-0.5", false}, {"null", false}});
    EXPECT_THROW(json::decode<std::int64_t>("-9.2233720368547758e18"), json::DecodeError);  // see -…809 above
    EXPECT_EQ(json::decode<std::int32_t>("-2147483648.0"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(json::decode<std::uint16_t>("4.43e2"), 443);
}

TEST(JsonRecord, DefaultedFieldsKeepTheirInitializerWhenMissingOrNull) {
    Record missing = decodeEdited([](auto& r) { r.erase("retries"); });
    EXPECT_EQ(missing.retries, 3);
    Record null = decodeEdited([](auto& r) { r["retries"] = nullptr; });
    EXPECT_EQ(null.retries, 3);
    EXPECT_EQ(decodeEdited([](auto&) {}).retries, 7);

    EXPECT_EQ(json::decode<fixture::AllDefaulted>("{}"), fixture::AllDefaulted{});
    EXPECT_EQ(json::decode<fixture::AllDefaulted>(R"({"b":"y","a":null})"), (fixture::AllDefaulted{1, "y"}));
    EXPECT_EQ(json::encode(fixture::AllDefaulted{}), R"({"a":1,"b":"x"})");
    EXPECT_THROW(json::decode<fixture::AllDefaulted>("[]"), json::DecodeError);
}

TEST(JsonRecord, OptionalsAreLeftOutInRecordsButNullElsewhere) {
    // Absent is absent even when the member initializer says otherwise.
    EXPECT_FALSE(json::decode<fixture::WithPresetOptional>("{}").value.has_value());
    EXPECT_FALSE(json::decode<fixture::WithPresetOptional>(R"({"value":null})").value.has_value());
    EXPECT_EQ(json::decode<fixture::WithPresetOptional>(R"({"value":2})").value, 2);
    EXPECT_EQ(json::encode(fixture::WithPresetOptional{std::nullopt}), "{}");

    EXPECT_EQ(json::encode(std::optional<int>{}), "null");
    EXPECT_EQ(json::encode(std::map<std::string, std::optional<int>>{{"a", std::nullopt}}), R"({"a":null})");
    EXPECT_EQ(json::decode<std::optional<std::string>>("null"), std::nullopt);
}

TEST(JsonRecord, RenamedKeysAreUsedBothWaysAndInErrorPaths) {
    fixture::Manifest manifest{"k1", Date(2.5), 42, 2};
    EXPECT_EQ(json::encode(manifest), R"({"key_id":"k1","issued_at":2.5,"version_code":42,"retries":2})");
    EXPECT_EQ(json::decode<fixture::Manifest>(R"({"retries":2,"version_code":42,"issued_at":2.5,"key_id":"k1"})"),
              manifest);
    // The field names themselves are unknown keys now.
    try {
        json::decode<fixture::Manifest>(R"({"keyID":"k1","issued_at":2.5})");
        FAIL() << "decoded without the renamed key";
    } catch (const json::DecodeError& error) {
        EXPECT_STREQ(error.what(), "key_id: missing key");
    }
    fixture::Manifest sparse = json::decode<fixture::Manifest>(R"({"key_id":"k","issued_at":0,"versionCode":1})");
    EXPECT_FALSE(sparse.versionCode.has_value());
    EXPECT_EQ(sparse.retries, 1);
}

TEST(JsonRecord, DescribedBaseMembersComeFirst) {
    fixture::Derived value;
    value.kind = "k";
    value.size = 2;
    EXPECT_EQ(json::encode(value), R"({"kind":"k","size":2})");
    fixture::Derived decoded = json::decode<fixture::Derived>(R"({"size":3,"kind":"z"})");
    EXPECT_EQ(decoded.kind, "z");
    EXPECT_EQ(decoded.size, 3);
}

TEST(JsonRecord, PlatformValueEncodings) {
    EXPECT_EQ(json::encode("literal"), R"("literal")");
    EXPECT_EQ(json::encode(std::string_view("view")), R"("view")");
    EXPECT_EQ(json::encode(Bytes{}), R"("")");
    EXPECT_EQ(json::encode(toBytes("foobar")), R"("Zm9vYmFy")");
    EXPECT_EQ(json::decode<Bytes>(R"("Zm9vYg==")"), toBytes("foob"));
    EXPECT_EQ(json::encode(Date(-1.25)), "-1.25");
    EXPECT_EQ(json::encode(Date::fromUnixSeconds(978307200)), "0");
    EXPECT_EQ(json::decode<Date>("1e3"), Date(1000));
    EXPECT_EQ(json::encode(Uuid{}), R"("00000000-0000-0000-0000-000000000000")");
    EXPECT_EQ(json::encode(std::vector<fixture::Transport>{fixture::Transport::quic, fixture::Transport::tcp}),
              R"(["quic","tcp"])");
    EXPECT_EQ(json::encode(boost::json::value(boost::json::parse(R"({"z":1,"a":[true,null]})"))),
              R"({"z":1,"a":[true,null]})");
}

TEST(JsonRecord, TopLevelTextIsCheckedLikeAnyValue) {
    EXPECT_THROW(json::decode<Record>("[]"), json::DecodeError);
    EXPECT_THROW(json::decode<Record>(""), json::DecodeError);
    EXPECT_THROW(json::decode<Record>(std::string(sampleText) + "x"), json::DecodeError);
    try {
        json::decode<Record>(sampleText, {.maxBytes = sampleText.size() - 1});
        FAIL() << "decoded above the byte limit";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.path(), "");
    }
    EXPECT_NO_THROW(json::decode<Record>(sampleText, {.maxBytes = sampleText.size()}));
}

}  // namespace
