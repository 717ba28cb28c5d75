#include <gtest/gtest.h>

#include "GuardDomain/ChinaRules/RuleFiles.hpp"
#include "RuleFileWriter.hpp"

namespace tovek::rulefile {
namespace {

using testing::Proto;

Fault faultOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const RuleFileError& error) {
        return error.fault();
    }
    ADD_FAILURE() << "no RuleFileError";
    return Fault::fileTooLarge;
}

Bytes siteWith(const Proto& cnEntryTail) {
    Proto site;
    site.text(1, "CN").raw(cnEntryTail.data());
    return Proto().message(1, site).data();
}

TEST(RuleFileReader, MalformedInputIsRefusedWithItsFault) {
    Bytes tenByteVarint{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    Bytes overflow{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
    Bytes elevenBytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00};
    // An inner length that fits the file but not the message enclosing it.
    Proto inner;
    inner.text(1, "CN");
    Bytes nestedOverrun = Proto().message(1, inner).data();
    nestedOverrun[3] = 0x7F;  // the country code's length, inside the entry of 4 bytes
    nestedOverrun.resize(nestedOverrun.size() + 200, 'x');

    struct Case {
        const char* name;
        Bytes file;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"truncated varint", Bytes{0x08, 0x80}, Fault::truncated},
        {"truncated key", Bytes{0x80}, Fault::truncated},
        {"length past the end", Bytes{0x0A, 0x05, 'a'}, Fault::truncated},
        {"huge length", Bytes{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, Fault::truncated},
        {"fixed64 cut", Bytes{0x09, 1, 2, 3}, Fault::truncated},
        {"fixed32 cut", Bytes{0x0D, 1, 2, 3}, Fault::truncated},
        {"varint overflow", overflow, Fault::varintOverflow},
        {"varint of 11 bytes", elevenBytes, Fault::varintOverflow},
        {"field number 0", Bytes{0x02, 0x00}, Fault::badKey},
        {"key beyond 32 bits", Bytes{0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, Fault::badKey},
        {"start group", Bytes{0x0B}, Fault::groupWireType},
        {"end group", Bytes{0x0C}, Fault::groupWireType},
        {"wire type 6", Bytes{0x0E, 0x00}, Fault::unknownWireType},
        {"wire type 7", Bytes{0x0F, 0x00}, Fault::unknownWireType},
        {"inner length beyond its message", nestedOverrun, Fault::truncated},
        {"invalid UTF-8 country code", Proto().message(1, Proto().text(1, "C\xC3")).data(), Fault::invalidText},
        {"overlong UTF-8 value", siteWith(Proto().message(2, Proto().varint(1, 2).text(2, "\xC0\xAF"))),
         Fault::invalidText},
        {"surrogate in value", siteWith(Proto().message(2, Proto().varint(1, 2).text(2, "\xED\xA0\x80"))),
         Fault::invalidText},
        {"attribute key not UTF-8",
         siteWith(Proto().message(2, Proto().varint(1, 2).text(2, "a.cn").message(3, Proto().text(1, "\xFF")))),
         Fault::invalidText},
        {"malformed attribute", siteWith(Proto().message(2, Proto().text(2, "a.cn").bytes(3, Bytes{0x0F}))),
         Fault::unknownWireType},
        {"empty file", Bytes{}, Fault::noChinaEntry},
        {"no cn entry", testing::geositeFile({{"US", {{2, "a.us"}}}}), Fault::noChinaEntry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(faultOf([&] { readSiteList(c.file, "cn"); }), c.fault);
    }
    // A varint of exactly 10 bytes carrying 64 bits is fine: only the key check refuses it here.
    EXPECT_EQ(faultOf([&] { readSiteList(tenByteVarint, "cn"); }), Fault::noChinaEntry);
}

TEST(RuleFileReader, AddressListFaults) {
    EXPECT_EQ(faultOf([] {
                  readAddressList(testing::geoipFile({{"CN", {{testing::v4(1, 0, 0, 0), 8}}, true}}), "cn");
              }),
              Fault::chinaInverse);
    EXPECT_EQ(faultOf([] {
                  readAddressList(testing::geoipFile({{"JP", {{testing::v4(1, 0, 0, 0), 8}}}}), "cn");
              }),
              Fault::noChinaEntry);
    Bytes cut = testing::geoipFile({{"CN", {{testing::v4(1, 0, 0, 0), 8}}}});
    cut.pop_back();
    EXPECT_EQ(faultOf([&] { readAddressList(cut, "cn"); }), Fault::truncated);
    // A fault in an entry after the "cn" one still refuses the file.
    Bytes trailing = testing::geoipFile({{"CN", {{testing::v4(1, 0, 0, 0), 8}}}});
    trailing.push_back(0x0B);
    EXPECT_EQ(faultOf([&] { readAddressList(trailing, "cn"); }), Fault::groupWireType);
}

TEST(RuleFileReader, FileOverTheLimitIsRefusedBeforeReading) {
    Bytes big(maxFileBytes + 1, 0);
    EXPECT_EQ(faultOf([&] { readSiteList(big, "cn"); }), Fault::fileTooLarge);
    EXPECT_EQ(faultOf([&] { readAddressList(big, "cn"); }), Fault::fileTooLarge);
}

TEST(RuleFileReader, FaultsCarryCodesAndOffsets) {
    try {
        readSiteList(Bytes{0x0A, 0x00, 0x0B}, "cn");
        FAIL();
    } catch (const RuleFileError& error) {
        EXPECT_EQ(error.traceCode(), "GEO_FILE_GROUP");
        EXPECT_EQ(error.offset(), 2u);
    }
}

TEST(RuleFileReader, UnknownFieldsOfEveryWireTypeAreSkipped) {
    Proto domain;
    domain.fixed64(9, 7).varint(1, 3).fixed32(10, 1).text(2, "a.cn").varint(11, 5).text(12, "junk");
    Proto site;
    site.varint(7, 1).text(1, "CN").fixed32(8, 2).message(2, domain).bytes(9, Bytes{0xFF, 0xFF});
    Proto list;
    list.varint(5, 1).message(1, site).fixed64(6, 3).text(7, "trailing");
    auto entries = readSiteList(list.data(), "cn");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, 3);
    EXPECT_EQ(entries[0].value, "a.cn");
}

TEST(RuleFileReader, DecodesLikeTheReferenceDecoder) {
    // Known fields with another wire type are skipped; the last singular value wins; 32-bit truncation.
    Proto domain;
    domain.text(1, "not a varint").varint(1, 2).text(2, "first.cn").text(2, "second.cn").fixed32(2, 0);
    Proto wrapped;
    wrapped.varint(1, (std::uint64_t{1} << 32) | 3).text(2, "wrapped.cn");
    Proto site;
    site.varint(1, 5).text(1, "XX").message(2, domain).message(2, wrapped).text(1, "cN");
    auto entries = readSiteList(Proto().message(1, site).data(), "cn");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, 2);
    EXPECT_EQ(entries[0].value, "second.cn");
    EXPECT_EQ(entries[1].type, 3);

    Proto cidr;
    cidr.bytes(1, testing::v4(9, 9, 9, 9)).varint(2, 8).bytes(1, testing::v4(1, 2, 0, 0)).varint(2, (1ull << 32) | 16);
    Proto entry;
    entry.message(2, cidr).text(1, "CN").varint(3, 1).varint(3, 0);
    auto cidrs = readAddressList(Proto().message(1, entry).data(), "cn");
    ASSERT_EQ(cidrs.size(), 1u);
    EXPECT_EQ(cidrs[0].ip, testing::v4(1, 2, 0, 0));
    EXPECT_EQ(cidrs[0].prefix, 16u);
}

TEST(RuleFileReader, TakesTheFirstChinaEntryInAnyCase) {
    auto file =
        testing::geositeFile({{"US", {{2, "us.example"}}}, {"cn", {{2, "first.cn"}}}, {"CN", {{2, "second.cn"}}}});
    auto entries = readSiteList(file, "cn");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value, "first.cn");
    EXPECT_TRUE(countryCodeMatches(asBytes("Cn"), "cn"));
    EXPECT_FALSE(countryCodeMatches(asBytes("cnn"), "cn"));
    EXPECT_FALSE(countryCodeMatches(asBytes("c\xCE"), "cn"));
}

TEST(RuleFileReader, CheckpointIsCalledDuringLongReadsAndCanStopThem) {
    std::vector<testing::SiteRule> rules(70'000, {2, "a.cn"});
    auto file = testing::geositeFile({{"CN", rules}});
    int calls = 0;
    readSiteList(file, "cn", [&] { ++calls; });
    EXPECT_GT(calls, 0);
    struct Stop {};
    EXPECT_THROW(readSiteList(file, "cn", [] { throw Stop{}; }), Stop);
}

}  // namespace
}  // namespace tovek::rulefile
