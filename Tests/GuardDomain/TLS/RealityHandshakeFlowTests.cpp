#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RealityClient.hpp"

using namespace tovek;
using namespace tovek::realitytest;

namespace {

// The flight after the ServerHello, in one record after one CCS.
void restOfHandshake(PeerSession& s) {
    s.write(changeCipherSpec);
    Bytes flight = s.encryptedExtensions();
    appendTo(flight, s.certificate());
    appendTo(flight, s.certificateVerify());
    appendTo(flight, s.finished());
    s.sendFlight(flight);
    s.readClientFinished();
}

// The four messages of the server's flight, each optionally replaced.
Bytes standardFlight(PeerSession& s) {
    Bytes flight = s.encryptedExtensions();
    appendTo(flight, s.certificate());
    appendTo(flight, s.certificateVerify());
    appendTo(flight, s.finished());
    return flight;
}

struct FlightCase {
    const char* name;
    ScriptedPeer::Script script;
    const char* expected;
};

}  // namespace

TEST(RealityHandshake, CompletesOnEverySuiteAndFramesTheClientFlights) {
    for (TLS13Suite suite : allTLS13Suites) {
        SCOPED_TRACE(rawValue(suite));
        ScriptedPeer peer([suite](PeerSession& s) {
            s.handshake(suite);
            const auto ping = s.readApplication();
            s.sendApplication(ping.data);
        });
        RealityClient client(peer);
        EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }), "none");
        EXPECT_EQ(client.echo(toBytes("ping")), toBytes("ping"));
        // Never twice, neither after a success nor after a failure.
        EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }), "busy");
        client.stream->cancel();
        peer.join();
        ASSERT_EQ(peer.error, "");
    }
}

TEST(RealityHandshake, WireFramingOfTheClientFlights) {
    Bytes helloRecord, flightPrefix, flight;
    ScriptedPeer peer([&](PeerSession& s) {
        s.handshake();
        helloRecord = s.clientHelloRecord;
        flightPrefix = s.clientFlightPrefix;
        flight = s.clientFlight;
    });
    RealityClient client(peer, "native", "0123456789abcdef");
    ASSERT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }), "none");
    peer.join();
    ASSERT_EQ(peer.error, "");
    EXPECT_EQ(Bytes(helloRecord.begin(), helloRecord.begin() + 3), (Bytes{0x16, 0x03, 0x01}));
    EXPECT_EQ(flightPrefix, changeCipherSpec);
    // Under the native profile the server accepted no application settings: Finished only.
    EXPECT_EQ(flight.size(), 4u + 32u);
    EXPECT_EQ(flight[0], 20);
}

TEST(RealityHandshake, ServerFlightRulesAndLimits) {
    const std::vector<FlightCase> cases = {
        {"hello retry request",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello(TLS13Suite::aes128, true)));
         },
         "unsupported:TLS HelloRetryRequest"},
        {"server hello over three records",
         [](PeerSession& s) {
             s.readClientHello();
             const Bytes hello = s.serverHello();
             const std::size_t third = hello.size() / 3;
             s.write(record(22, ByteView(hello).first(third)));
             s.write(record(22, ByteView(hello).subspan(third, third)));
             s.write(record(22, ByteView(hello).subspan(2 * third)));
             restOfHandshake(s);
         },
         "none"},
        {"server hello over nine records",
         [](PeerSession& s) {
             s.readClientHello();
             const Bytes hello = s.serverHello();
             for (std::size_t i = 0; i < 9; ++i)
                 s.write(record(22, ByteView(hello).subspan(i * 9, i < 8 ? 9 : hello.size() - 72)));
         },
         "TLS_HELLO_LIMIT"},
        {"server hello sharing its record",
         [](PeerSession& s) {
             s.readClientHello();
             Bytes hello = s.serverHello();
             appendTo(hello, Bytes{0x08, 0x00});
             s.write(record(22, hello));
         },
         "TLS_HELLO_BOUNDARY"},
        {"change cipher spec first",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(changeCipherSpec);
         },
         "TLS_EXPECTED_HELLO"},
        {"hello record of version 0x0301",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello(), 0x0301));
         },
         "TLS_RECORD_VERSION"},
        {"two change cipher specs",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.write(changeCipherSpec);
             restOfHandshake(s);
         },
         "none"},
        {"three change cipher specs",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.write(changeCipherSpec);
             s.write(changeCipherSpec);
             s.write(changeCipherSpec);
         },
         "TLS_CCS"},
        {"change cipher spec with body 2",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.write(Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x02});
         },
         "TLS_CCS"},
        {"certificate before encrypted extensions",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.sendFlight(s.certificate());
         },
         "TLS_HANDSHAKE_ORDER"},
        {"certificate request in place of the verify",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             Bytes flight = s.encryptedExtensions();
             appendTo(flight, s.certificate());
             appendTo(flight, PeerSession::message(13, Bytes{0x00, 0x00, 0x00}));
             s.sendFlight(flight);
         },
         "TLS_HANDSHAKE_ORDER"},
        {"compressed certificate under native",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             Bytes flight = s.encryptedExtensions();
             appendTo(flight, PeerSession::message(25, Bytes{0x00, 0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00}));
             s.sendFlight(flight);
         },
         "TLS_UNOFFERED_CERT_COMPRESSION"},
        {"finished over a transcript without the verify",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             Bytes flight = s.encryptedExtensions();
             appendTo(flight, s.certificate());
             const Bytes beforeVerify = s.transcript;
             const Bytes verify = s.certificateVerify();
             s.transcript = beforeVerify;
             appendTo(flight, verify);
             appendTo(flight, s.finished());
             s.sendFlight(flight);
         },
         "TLS_FINISHED_VERIFY"},
        {"certificate MAC under another key",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             Bytes flight = s.encryptedExtensions();
             appendTo(flight, s.certificate(Bytes(32, 0x42)));
             s.sendFlight(flight);
         },
         "REALITY_SERVER_AUTH"},
        {"flight over 64 records",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.sendFlight(standardFlight(s), 64);
             s.readClientFinished();
         },
         "none"},
        {"flight over 65 records",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.sendFlight(standardFlight(s), 65);
         },
         "TLS_FINISHED_MISSING"},
        {"bytes of another message after the finished",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             Bytes flight = standardFlight(s);
             appendTo(flight, Bytes{0x04, 0x00});
             s.sendFlight(flight);
         },
         "TLS_FINISHED_MISSING"},
        {"encrypted alert in the flight",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.write(s.sealHandshake(Bytes{0x02, 0x28}, 21));
         },
         "TLS_HANDSHAKE_TYPE"},
        {"record announcing 16,641 bytes, complete",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.write(record(23, Bytes(16641, 0x00)));
         },
         "TLS_RECORD_LIMIT"},
        {"record announcing 16,641 bytes, header only",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.write(Bytes{0x17, 0x03, 0x03, 0x41, 0x01});
         },
         "TLS_RECORD_LIMIT"},
        {"record of 16,640 bytes is read whole",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.write(record(23, Bytes(16640, 0x00)));
         },
         "AuthenticationFailure"},
        {"server closes inside a record",
         [](PeerSession& s) {
             s.readClientHello();
             s.write(record(22, s.serverHello()));
             s.write(Bytes{0x17, 0x03, 0x03, 0x00, 0x40, 0x01, 0x02});
             s.shutdownWrite();
         },
         "TLS_TRUNCATED_STREAM"},
    };
    for (const FlightCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        RealityClient client(peer);
        EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }), c.expected);
        if (std::string(c.expected) != "none") {
            EXPECT_TRUE(client.closed());
            EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); }), "busy");
        }
        client.stream->cancel();
        peer.join();
        EXPECT_EQ(peer.error, "") << c.name;
    }
}
