// The version-negotiation ping: the request's exact bytes, and which answers count as a reply.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "GuardDomain/Probes/QUICPing.hpp"

namespace tovek {
namespace {

const std::array<std::uint8_t, 8> ourDestination{1, 2, 3, 4, 5, 6, 7, 8};
const std::array<std::uint8_t, 8> ourSource{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};

void appendVersion(Bytes& out, std::uint32_t version) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(version >> shift));
    }
}

// A Version Negotiation packet as a server sends it: our ids swapped, then its versions.
Bytes negotiation(const std::vector<std::uint32_t>& versions, ByteView destination = ourSource,
                  ByteView source = ourDestination, std::uint8_t first = 0x80) {
    Bytes out{first, 0, 0, 0, 0, static_cast<std::uint8_t>(destination.size())};
    out.insert(out.end(), destination.begin(), destination.end());
    out.push_back(static_cast<std::uint8_t>(source.size()));
    out.insert(out.end(), source.begin(), source.end());
    for (auto version : versions) {
        appendVersion(out, version);
    }
    return out;
}

TEST(QUICPing, RequestIsAnInitialSizedLongHeaderOfTheReservedVersion) {
    QUICPing ping(ourDestination, ourSource);
    Bytes request = ping.request();
    ASSERT_EQ(request.size(), 1200u);
    Bytes head(request.begin(), request.begin() + 23);
    Bytes expected{0xC0, 0x0a, 0x0a, 0x0a, 0x0a, 8,    1,    2,    3,    4,    5,   6,
                   7,    8,    8,    0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    EXPECT_EQ(head, expected);
    EXPECT_TRUE(std::all_of(request.begin() + 23, request.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(QUICPing, EveryPingHasFreshIds) {
    QUICPing a, b;
    EXPECT_NE(a.destinationID(), b.destinationID());
    EXPECT_NE(a.sourceID(), b.sourceID());
    EXPECT_NE(a.destinationID(), a.sourceID());
}

TEST(QUICPing, AcceptsOnlyANegotiationAnsweringThisPing) {
    QUICPing ping(ourDestination, ourSource);
    Bytes truncatedList = negotiation({0x00000001});
    truncatedList.pop_back();
    Bytes shortLongHeader = negotiation({0x00000001}, ourSource, ourDestination, 0x40);  // short header
    Bytes notNegotiation = negotiation({0x00000001});
    notNegotiation[4] = 1;  // a version-1 long header packet, not version 0
    Bytes oversizedID = negotiation({0x00000001});
    oversizedID[5] = 21;
    Bytes idsOnly = negotiation({});

    struct Case {
        const char* what;
        Bytes datagram;
        bool accepted;
    };
    const Case cases[] = {
        {"version 1 offered", negotiation({0x00000001}), true},
        {"version 2 offered", negotiation({0x6b3343cf}), true},
        {"other version first, then version 1", negotiation({0xff00001d, 0x00000001}), true},
        {"only other versions", negotiation({0xff00001d, 0x709a50c4}), false},
        {"version 1 then the probe version echoed", negotiation({0x00000001, 0x0a0a0a0a}), false},
        {"the probe version first", negotiation({0x0a0a0a0a, 0x00000001}), false},
        {"ids not swapped", negotiation({0x00000001}, ourDestination, ourSource), false},
        {"someone else's ids", negotiation({0x00000001}, ourSource, ourSource), false},
        {"no version listed", idsOnly, false},
        {"version list not a multiple of four", truncatedList, false},
        {"seven bytes", Bytes{0x80, 0, 0, 0, 0, 0, 0}, false},
        {"short header", shortLongHeader, false},
        {"not version negotiation", notNegotiation, false},
        {"destination id longer than 20", oversizedID, false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ping.accepts(c.datagram), c.accepted) << c.what;
    }
}

TEST(QUICPing, LengthsThatRunPastTheEndAreRefusedWithoutReadingThere) {
    QUICPing ping(ourDestination, ourSource);
    Bytes full = negotiation({0x00000001});
    // Every prefix of a valid answer, down to the ids, is refused (and is read safely).
    for (std::size_t size = 0; size < full.size(); ++size) {
        Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(ping.accepts(prefix)) << size;
    }
    Bytes sourceLengthPastEnd = negotiation({});
    sourceLengthPastEnd[6 + 8] = 20;
    EXPECT_FALSE(ping.accepts(sourceLengthPastEnd));
}

}  // namespace
}  // namespace tovek
