#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/DNS/DNSWire.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "NativeCore/DNSTestSupport.hpp"
#include "Platform/ByteOrder.hpp"
#include "Support/ThrownCode.hpp"

using tovek::Bytes;
using tovek::DNSWire;
using tovek::GuardError;

namespace {

using tovek::testsupport::thrownCode;

// A response message of `length` bytes with the given id.
Bytes response(std::size_t length, std::uint8_t id = 7) {
    Bytes message(length, 0);
    message[1] = id;
    message[2] = 0x80;
    return message;
}

Bytes framed(const Bytes& message) {
    Bytes out;
    tovek::wire::append16(out, static_cast<std::uint16_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

}  // namespace

TEST(DNSWire, QueriesAreFramedWithTheirLength) {
    Bytes twelve{0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(DNSWire::query(twelve), (Bytes{0x00, 0x0c, 0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}));

    Bytes largest(65535, 0x11);
    largest[2] = 0x7f;  // every flag but QR
    Bytes out = DNSWire::query(largest);
    ASSERT_EQ(out.size(), 65537u);
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_TRUE(std::equal(largest.begin(), largest.end(), out.begin() + 2));

    Bytes withQR = twelve;
    withQR[2] = 0x80;
    const Bytes refused[] = {Bytes(11, 0), Bytes(65536, 0), withQR, Bytes{}};
    for (const auto& message : refused) {
        EXPECT_EQ(thrownCode([&] { DNSWire::query(message); }), "DNS_QUERY") << message.size();
    }
}

TEST(DNSWire, IdentifierNeedsTwoBytes) {
    EXPECT_EQ(DNSWire::identifier(Bytes{}), std::nullopt);
    EXPECT_EQ(DNSWire::identifier(Bytes{0x12}), std::nullopt);
    EXPECT_EQ(DNSWire::identifier(Bytes{0x12, 0x34}), 0x1234);
    EXPECT_EQ(DNSWire::identifier(response(40, 0x99)), 0x0099);
}

TEST(DNSWire, DecoderSplitsMessagesAcrossAndWithinReads) {
    Bytes message = response(40);
    Bytes stream = framed(message);
    DNSWire::TCPDecoder decoder;
    EXPECT_TRUE(decoder.append(Bytes(stream.begin(), stream.begin() + 1)).empty());
    EXPECT_TRUE(decoder.append(Bytes(stream.begin() + 1, stream.begin() + 2)).empty());
    auto messages = decoder.append(Bytes(stream.begin() + 2, stream.end()));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], message);
    EXPECT_EQ(decoder.bufferedBytes(), 0u);

    // Two whole messages and the first byte of a third in one read; the rest in the next.
    Bytes first = response(12, 1), second = response(30, 2), third = response(20, 3);
    Bytes bytes = framed(first);
    for (const auto& m : {second, third}) {
        Bytes f = framed(m);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    auto split = decoder.append(Bytes(bytes.begin(), bytes.end() - 21));
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0], first);
    EXPECT_EQ(split[1], second);
    EXPECT_EQ(decoder.bufferedBytes(), 1u);
    auto rest = decoder.append(Bytes(bytes.end() - 21, bytes.end()));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], third);
    EXPECT_TRUE(decoder.append(Bytes{}).empty());
}

TEST(DNSWire, DecoderRefusesShortLengthsQueriesAndOverflow) {
    {
        DNSWire::TCPDecoder decoder;  // refused from the prefix alone, before the message arrives
        EXPECT_EQ(thrownCode([&] { decoder.append(Bytes{0x00, 0x0b}); }), "DNS_RESPONSE_LENGTH");
        EXPECT_EQ(decoder.bufferedBytes(), 2u);
    }
    {
        DNSWire::TCPDecoder decoder;
        EXPECT_EQ(thrownCode([&] { decoder.append(Bytes{0x00, 0x00}); }), "DNS_RESPONSE_LENGTH");
    }
    {
        DNSWire::TCPDecoder decoder;
        Bytes query = response(20);
        query[2] = 0x01;  // QR clear
        Bytes bytes = framed(response(12));
        Bytes bad = framed(query);
        bytes.insert(bytes.end(), bad.begin(), bad.end());
        EXPECT_EQ(thrownCode([&] { decoder.append(bytes); }), "DNS_RESPONSE");
        EXPECT_EQ(decoder.bufferedBytes(), bad.size());  // the offending frame stays
    }
    {
        DNSWire::TCPDecoder decoder;
        EXPECT_EQ(thrownCode([&] { decoder.append(Bytes(DNSWire::TCPDecoder::bufferLimit + 1, 0)); }),
                  "DNS_BUFFER_LIMIT");
        EXPECT_EQ(decoder.bufferedBytes(), 0u);
    }
    {
        // A partial largest frame, then exactly enough to reach the limit: accepted; one more byte is not.
        Bytes big = framed(response(65535));
        Bytes start(big.begin(), big.begin() + 65002);
        Bytes more(big.begin() + 65002, big.end());
        Bytes next = framed(response(65535));
        more.insert(more.end(), next.begin(), next.begin() + (131072 - 65002 - static_cast<long>(more.size())));
        ASSERT_EQ(start.size() + more.size(), DNSWire::TCPDecoder::bufferLimit);

        DNSWire::TCPDecoder accepting;
        accepting.append(start);
        EXPECT_EQ(accepting.append(more).size(), 1u);

        DNSWire::TCPDecoder refusing;
        refusing.append(start);
        more.push_back(0);
        EXPECT_EQ(thrownCode([&] { refusing.append(more); }), "DNS_BUFFER_LIMIT");
        EXPECT_EQ(refusing.bufferedBytes(), start.size());
    }
}

namespace {

// A message whose name starts at offset 12, after a zeroed header.
Bytes withName(const Bytes& name) {
    Bytes message(DNSWire::headerLength + name.size(), 0);
    std::copy(name.begin(), name.end(), message.begin() + DNSWire::headerLength);
    return message;
}

Bytes labels(std::initializer_list<std::string_view> parts) {
    Bytes out;
    for (auto part : parts) {
        out.push_back(static_cast<std::uint8_t>(part.size()));
        out.insert(out.end(), part.begin(), part.end());
    }
    out.push_back(0);
    return out;
}

// `count` pointers in a row after a one-label name at 12, each pointing at the one before; the name to read is
// the last pointer (returned with its offset).
std::pair<Bytes, std::size_t> pointerChain(std::size_t count) {
    Bytes message = withName(labels({"a"}));
    std::size_t previous = DNSWire::headerLength;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t here = message.size();
        message.push_back(static_cast<std::uint8_t>(0xc0 | (previous >> 8)));
        message.push_back(static_cast<std::uint8_t>(previous));
        previous = here;
    }
    return {message, previous};
}

GuardError healthMalformed() { return GuardError::server("HEALTH_DNS_MALFORMED"); }

// The two readers of the system: every label byte kept and 64 pointers (the split resolver), or host-name labels
// and 128 steps of labels and pointers (the health check).
const DNSWire::NameRules keeping{.maximumPointers = 64};
const DNSWire::NameRules printable{.maximumSteps = 128, .printableLabels = true, .malformed = &healthMalformed};

// The name's text and end, or the failure code.
std::string read(const Bytes& message, std::size_t offset, const DNSWire::NameRules& rules) {
    try {
        auto name = DNSWire::readName(message, offset, rules);
        return name.text + "@" + std::to_string(name.end) + (name.compressed ? "*" : "");
    } catch (const GuardError& e) {
        return e.failureCode();
    }
}

}  // namespace

TEST(DNSWire, NamesAreReadByTheRulesOfTheirReader) {
    auto [chain64, at64] = pointerChain(64);
    auto [chain65, at65] = pointerChain(65);
    auto [chain127, at127] = pointerChain(127);
    // 254 bytes before the root's zero: the longest name.
    const std::string a(63, 'a'), b(63, 'b'), c(63, 'c');
    const Bytes longest = labels({a, b, c, std::string(61, 'd')});
    const Bytes tooLong = labels({a, b, c, std::string(62, 'd')});
    const std::string longestText = a + "." + b + "." + c + "." + std::string(61, 'd') + "@267";
    Bytes compressed = withName(labels({"x"}));
    Bytes tail = {1, 'y', 0xc0, 12};
    compressed.insert(compressed.end(), tail.begin(), tail.end());
    struct Case {
        const char* what;
        Bytes message;
        std::size_t offset;
        std::string keeping;
        std::string printable;
    };
    const Case cases[] = {
        {"the root", withName({0}), 12, "@13", "@13"},
        {"labels, case kept", withName(labels({"www", "Test"})), 12, "www.Test@22", "www.Test@22"},
        {"a label then a pointer", compressed, 15, "y.x@19*", "y.x@19*"},
        {"a space in a label", withName(labels({"a b"})), 12, "a b@17", "HEALTH_DNS_MALFORMED"},
        {"a dot in a label", withName(labels({"a.b"})), 12, "a.b@17", "HEALTH_DNS_MALFORMED"},
        {"255 wire bytes", withName(longest), 12, longestText, longestText},
        {"256 wire bytes", withName(tooLong), 12, "INVALID_PROFILE", "HEALTH_DNS_MALFORMED"},
        {"64 pointers", chain64, at64, "a@" + std::to_string(at64 + 2) + "*", "a@" + std::to_string(at64 + 2) + "*"},
        {"65 pointers", chain65, at65, "INVALID_PROFILE", "a@" + std::to_string(at65 + 2) + "*"},
        {"127 pointers and a label: 128 steps", chain127, at127, "INVALID_PROFILE",
         "a@" + std::to_string(at127 + 2) + "*"},
        {"label type 0x40", withName({0x40, 0}), 12, "INVALID_PROFILE", "HEALTH_DNS_MALFORMED"},
        {"pointer to itself", withName({0xc0, 12}), 12, "INVALID_PROFILE", "HEALTH_DNS_MALFORMED"},
        {"pointer cut short", withName({0xc0}), 12, "INVALID_PROFILE", "HEALTH_DNS_MALFORMED"},
        {"label past the end", withName({3, 'a', 'b'}), 12, "INVALID_PROFILE", "HEALTH_DNS_MALFORMED"},
        {"no terminating zero", withName({1, 'a'}), 12, "INVALID_PROFILE", "HEALTH_DNS_MALFORMED"},
    };
    for (const auto& one : cases) {
        EXPECT_EQ(read(one.message, one.offset, keeping), one.keeping) << one.what;
        EXPECT_EQ(read(one.message, one.offset, printable), one.printable) << one.what;
    }
    auto [chain128, at128] = pointerChain(128);
    EXPECT_EQ(read(chain128, at128, printable), "HEALTH_DNS_MALFORMED") << "129 steps";
}

// What a UDP asker takes, and the answer cut for it: header and question with TC, the OPT record kept when the
// answer had one, nothing cut from an answer that fits.
TEST(DNSWire, AUDPAnswerLargerThanItsAskerTakesIsCutToItsQuestionWithTC) {
    const Bytes plain = dnstest::query(0x4242, "big.example", 16);
    const std::size_t questionEnd = plain.size();
    struct Case {
        std::string name;
        Bytes query;
        std::size_t answerBytes;
        std::size_t limit;
        bool cut;
    };
    const std::vector<Case> cases{
        {"no EDNS: 512", plain, 1'597, 512, true},
        {"no EDNS, 512 bytes fit", plain, 500, 512, false},
        {"EDNS 1232", dnstest::withEDNS(plain, 1232), 1'608, 1'232, true},
        {"EDNS 1232, an answer that fits", dnstest::withEDNS(plain, 1232), 1'100, 1'232, false},
        {"EDNS below 512 counts as 512", dnstest::withEDNS(plain, 300), 600, 512, true},
        {"EDNS below 512, 500 bytes fit", dnstest::withEDNS(plain, 300), 500, 512, false},
        {"EDNS 65000 is held to 4096", dnstest::withEDNS(plain, 65'000), 5'000, 4'096, true},
        {"EDNS 4096, 4000 bytes fit", dnstest::withEDNS(plain, 4'096), 3'900, 4'096, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DNSWire::udpPayloadLimit(c.query), c.limit) << c.name;
        const Bytes answer = dnstest::answerTXT(c.query, c.answerBytes);
        const auto cut = DNSWire::truncatedForUDP(answer, DNSWire::udpPayloadLimit(c.query));
        ASSERT_EQ(cut.has_value(), c.cut) << c.name << " " << answer.size();
        if (!cut) continue;
        const bool edns = c.query.size() > questionEnd;
        EXPECT_LE(cut->size(), c.limit) << c.name;
        EXPECT_TRUE(DNSWire::isTruncated(*cut)) << c.name;
        EXPECT_TRUE(DNSWire::isResponse(*cut)) << c.name;
        EXPECT_EQ(DNSWire::identifier(*cut), 0x4242) << c.name;
        EXPECT_TRUE(std::equal(plain.begin() + 12, plain.end(), cut->begin() + 12)) << c.name;  // the question
        EXPECT_EQ(tovek::wire::load16(cut->data() + 4), 1) << c.name;
        EXPECT_EQ(tovek::wire::load16(cut->data() + 6), 0) << c.name;
        EXPECT_EQ(tovek::wire::load16(cut->data() + 8), 0) << c.name;
        EXPECT_EQ(tovek::wire::load16(cut->data() + 10), edns ? 1 : 0) << c.name;
        EXPECT_EQ(cut->size(), questionEnd + (edns ? 11 : 0)) << c.name;
    }
    // A query that cannot be read takes what a plain one takes; an answer that cannot be read keeps its header.
    EXPECT_EQ(DNSWire::udpPayloadLimit(Bytes{1, 2, 3}), 512u);
    Bytes broken = dnstest::answerTXT(plain, 1'000);
    broken[4] = 0x10;  // 4,096 questions: past the end
    const auto header = DNSWire::truncatedForUDP(broken, 512);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->size(), 12u);
    EXPECT_TRUE(DNSWire::isTruncated(*header));
    EXPECT_EQ(tovek::wire::load16(header->data() + 4), 0);
    // Records that run past the end are left out like the others; the question stays.
    Bytes overlong = dnstest::answerTXT(dnstest::withEDNS(plain, 1232), 1'000);
    overlong[7] = 200;  // 200 answers, 4 there
    const auto kept = DNSWire::truncatedForUDP(overlong, 512);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), questionEnd) << "a question, no OPT";
    EXPECT_TRUE(std::equal(plain.begin() + 12, plain.end(), kept->begin() + 12));
    EXPECT_TRUE(DNSWire::isTruncated(*kept));
    EXPECT_EQ(tovek::wire::load16(kept->data() + 6), 0);
    EXPECT_EQ(tovek::wire::load16(kept->data() + 10), 0);
}
