// Record protection and the Finished computation for the SHA-384 and ChaCha20
// suites, against sessions captured between openssl s_client and s_server (see
// Fixtures/capture_openssl.py): the key log gives the traffic secrets, and our
// derivation from them must open every real record, check the server Finished,
// reproduce the client's Finished and records byte for byte, and follow both
// key updates.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "GuardDomain/TLS/TLS13.hpp"
#include "TLSTestSupport.hpp"

using namespace tovek;
using tovek::tlstest::hex;

namespace {

namespace aes256 {
#include "Fixtures/OpenSslAes256.inc"
}
namespace chacha {
#include "Fixtures/OpenSslChaCha.inc"
}

struct Capture {
    const char* name;
    TLS13Suite suite;
    const char* c2s;
    const char* s2c;
    const char* keyLog;
};

std::vector<Bytes> records(const Bytes& stream) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (at + 5 <= stream.size()) {
        const std::size_t length = (std::size_t{stream[at + 3]} << 8) | stream[at + 4];
        EXPECT_LE(at + 5 + length, stream.size());
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + 5 + length));
        at += 5 + length;
    }
    EXPECT_EQ(at, stream.size());
    return out;
}

std::map<std::string, Bytes> keys(const char* log) {
    std::map<std::string, Bytes> out;
    std::istringstream lines(log);
    std::string label, secret;
    while (lines >> label >> secret)
        out[label] = fromHex(secret);
    return out;
}

Bytes body(const Bytes& record) { return Bytes(record.begin() + 5, record.end()); }

// One direction's application phase: opens every protected record, re-seals it
// with a second cipher in the same state (OpenSSL adds no padding, so the bytes
// must match), answers KeyUpdate messages, and returns the application data.
std::string applicationData(const std::vector<Bytes>& protectedRecords, const Bytes& secret, TLS13Suite suite,
                            int& keyUpdates, Bytes& finalSecret) {
    TLS13RecordCipher read(secret, suite);
    TLS13RecordCipher reseal(secret, suite);
    std::string data;
    TLSHandshake::Decoder decoder;
    for (const Bytes& record : protectedRecords) {
        const auto opened = read.open(record);
        EXPECT_EQ(reseal.seal(opened.data, opened.type), record);
        if (opened.type == tlsApplicationData) data += toString(opened.data);
        if (opened.type != tlsHandshake) continue;
        for (const auto& message : decoder.append(opened.data)) {
            if (message.type != 24) continue;  // NewSessionTicket and others pass by
            ++keyUpdates;
            read.update();
            reseal.update();
            EXPECT_EQ(read.sequence(), 0u);
        }
    }
    finalSecret = read.secret();
    return data;
}

class OpenSslCapture : public testing::TestWithParam<Capture> {};

TEST_P(OpenSslCapture, OurDerivationOpensAndReproducesTheRealSession) {
    const Capture& capture = GetParam();
    const auto secrets = keys(capture.keyLog);
    const auto client = records(hex(capture.c2s));
    const auto server = records(hex(capture.s2c));
    ASSERT_GE(client.size(), 3u);
    ASSERT_GE(server.size(), 3u);

    // Plaintext hellos; the ServerHello's suite must be the one asked for.
    ASSERT_EQ(client[0][0], tlsHandshake);
    ASSERT_EQ(server[0][0], tlsHandshake);
    Bytes transcript = body(client[0]);
    const Bytes serverHello = body(server[0]);
    transcript.insert(transcript.end(), serverHello.begin(), serverHello.end());
    const std::size_t suiteAt = 4 + 2 + 32 + 1 + serverHello[38];
    EXPECT_EQ(tls13Suite(static_cast<std::uint16_t>((serverHello[suiteAt] << 8) | serverHello[suiteAt + 1])),
              capture.suite);

    // The server's encrypted flight under its handshake secret.
    TLS13RecordCipher handshakeRead(secrets.at("SERVER_HANDSHAKE_TRAFFIC_SECRET"), capture.suite);
    TLSHandshake::Decoder decoder;
    std::size_t next = 1;
    bool finished = false;
    while (!finished && next < server.size()) {
        const Bytes& record = server[next++];
        if (record[0] == 20) continue;  // middlebox ChangeCipherSpec
        const auto opened = handshakeRead.open(record);
        ASSERT_EQ(opened.type, tlsHandshake);
        for (const auto& message : decoder.append(opened.data)) {
            if (message.type == 20) {
                EXPECT_TRUE(TLS13Crypto::verifyFinished(message.body, secrets.at("SERVER_HANDSHAKE_TRAFFIC_SECRET"),
                                                        transcript, capture.suite));
                EXPECT_EQ(message.body.size(), hashLength(capture.suite));
                finished = true;
            }
            message.encodeAppending(transcript);
        }
    }
    ASSERT_TRUE(finished);

    // The client's Finished, which we must compute and seal exactly as OpenSSL did.
    std::size_t clientNext = 1;
    while (client[clientNext][0] == 20)
        ++clientNext;
    const Bytes& clientSecret = secrets.at("CLIENT_HANDSHAKE_TRAFFIC_SECRET");
    TLS13RecordCipher handshakeWrite(clientSecret, capture.suite);
    const TLSHandshake clientFinished(20, TLS13Crypto::finished(clientSecret, transcript, capture.suite));
    EXPECT_EQ(handshakeWrite.seal(clientFinished.encoded(), tlsHandshake), client[clientNext]);
    ++clientNext;

    int clientUpdates = 0, serverUpdates = 0;
    Bytes clientFinal, serverFinal;
    const std::string sent =
        applicationData({client.begin() + static_cast<std::ptrdiff_t>(clientNext), client.end()},
                        secrets.at("CLIENT_TRAFFIC_SECRET_0"), capture.suite, clientUpdates, clientFinal);
    const std::string received =
        applicationData({server.begin() + static_cast<std::ptrdiff_t>(next), server.end()},
                        secrets.at("SERVER_TRAFFIC_SECRET_0"), capture.suite, serverUpdates, serverFinal);
    EXPECT_EQ(sent, "hello\nworld\n");
    EXPECT_NE(received.find("olleh"), std::string::npos) << received;
    EXPECT_NE(received.find("dlrow"), std::string::npos) << received;
    EXPECT_EQ(clientUpdates, 1);
    EXPECT_EQ(serverUpdates, 1);
    EXPECT_EQ(clientFinal, secrets.at("CLIENT_TRAFFIC_SECRET_N"));
    EXPECT_EQ(serverFinal, secrets.at("SERVER_TRAFFIC_SECRET_N"));
}

INSTANTIATE_TEST_SUITE_P(
    Suites, OpenSslCapture,
    testing::Values(Capture{"aes256", TLS13Suite::aes256, aes256::c2s, aes256::s2c, aes256::keyLog},
                    Capture{"chacha", TLS13Suite::chacha, chacha::c2s, chacha::s2c, chacha::keyLog}),
    [](const testing::TestParamInfo<Capture>& info) { return std::string(info.param.name); });

}  // namespace
