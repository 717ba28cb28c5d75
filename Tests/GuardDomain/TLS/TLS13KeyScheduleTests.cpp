#include <gtest/gtest.h>

#include "GuardDomain/TLS/TLS13.hpp"
#include "TLSTestSupport.hpp"

using namespace tovek;
using tovek::tlstest::concat;
using tovek::tlstest::failure;
using tovek::tlstest::hex;

namespace {

// RFC 8448 section 3, "Simple 1-RTT Handshake" (TLS_AES_128_GCM_SHA256).
namespace rfc8448 {
const char* const clientHello =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000000b"
    "0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024001d002099"
    "381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b0003020304000d0020001e0403050306030203080408"
    "05080604010501060102010402050206020202002d00020101001c00024001";
const char* const serverHello =
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e00330024001d0020c98288"
    "76112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";
const char* const sharedSecret = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
const char* const earlySecret = "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a";
const char* const firstDerived = "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba";
const char* const handshakeSecret = "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac";
const char* const clientHandshakeSecret = "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21";
const char* const serverHandshakeSecret = "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";
const char* const secondDerived = "43de77e0c77713859a944db9db2590b53190a65b3ee2e4f12dd7a0bb7ce254b4";
const char* const masterSecret = "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919";
const char* const serverHandshakeKey = "3fce516009c21727d0f2e4e86ee403bc";
const char* const serverHandshakeIV = "5d313eb2671276ee13000b30";
const char* const clientApplicationSecret = "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5";
const char* const serverApplicationSecret = "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";
const char* const serverApplicationKey = "9f02283b6c9c07efc26bb9f2ac92e356";
const char* const serverApplicationIV = "cf782b88dd83549aadf1e984";
const char* const clientApplicationKey = "17422dda596ed5d9acd890e3c63f5051";
const char* const clientApplicationIV = "5b78923dee08579033e523d9";
const char* const serverFinished = "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718";

// EncryptedExtensions, Certificate, CertificateVerify and Finished in one record.
const char* const serverFlightRecord =
    "17030302a2d1ff334a56f5bff6594a07cc87b580233f500f45e489e7f33af35edf7869fcf40aa40aa2b8ea73f848a7ca07612ef9f945cb"
    "960b4068905123ea78b111b429ba9191cd05d2a389280f526134aadc7fc78c4b729df828b5ecf7b13bd9aefb0e57f271585b8ea9bb355c"
    "7c79020716cfb9b1183ef3ab20e37d57a6b9d7477609aee6e122a4cf51427325250c7d0e509289444c9b3a648f1d71035d2ed65b0e3cdd"
    "0cbae8bf2d0b227812cbb360987255cc744110c453baa4fcd610928d809810e4b7ed1a8fd991f06aa6248204797e36a6a73b70a2559c09"
    "ead686945ba246ab66e5edd8044b4c6de3fcf2a89441ac66272fd8fb330ef8190579b3684596c960bd596eea520a56a8d650f563aad274"
    "09960dca63d3e688611ea5e22f4415cf9538d51a200c27034272968a264ed6540c84838d89f72c24461aad6d26f59ecaba9acbbb317b66"
    "d902f4f292a36ac1b639c637ce343117b659622245317b49eeda0c6258f100d7d961ffb138647e92ea330faeea6dfa31c7a84dc3bd7e1b"
    "7a6c7178af36879018e3f252107f243d243dc7339d5684c8b0378bf30244da8c87c843f5e56eb4c5e8280a2b48052cf93b16499a66db7c"
    "ca71e4599426f7d461e66f99882bd89fc50800becca62d6c74116dbd2972fda1fa80f85df881edbe5a37668936b335583b599186dc5c69"
    "18a396fa48a181d6b6fa4f9d62d513afbb992f2b992f67f8afe67f76913fa388cb5630c8ca01e0c65d11c66a1e2ac4c85977b7c7a6999b"
    "bf10dc35ae69f5515614636c0b9b68c19ed2e31c0b3b66763038ebba42f3b38edc0399f3a9f23faa63978c317fc9fa66a73f60f0504de9"
    "3b5b845e275592c12335ee340bbc4fddd502784016e4b3be7ef04dda49f4b440a30cb5d2af939828fd4ae3794e44f94df5a631ede42c17"
    "19bfdabf0253fe5175be898e750edc53370d2b";
const char* const clientFinishedRecord =
    "170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc46deb384bd1caeacab6867d726"
    "c40546";
// The server's NewSessionTicket, the first record under its application key.
const char* const ticketRecord =
    "17030300de3a6b8f90414a97d6959c3487680de5134a2b240e6cffac116e95d41d6af8f6b580dcf3d11d63c758db289a015940252f5571"
    "3e061dc13e078891a38efbcf5753ad8ef170ad3c7353d16d9da773b9ca7f2b9fa1b6c0d4a3d03f75e09c30ba1e62972ac46f75f7b981be"
    "63439b2999ce13064615139891d5e4c5b406f16e3fc181a77ca475840025db2f0a77f81b5ab05b94c01346755f69232c86519d86cbeeac"
    "87aac347d143f9605d64f650db4d023e70e952ca49fe5137121c74bc2697687e248746d6df353005f3bce18696129c8153556b3b6c6779"
    "b37bf15985684f";
// 50 bytes 0x00...0x31 each way.
const char* const clientDataRecord =
    "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a20441e2b62974e1f5a6292"
    "a2977014bd1e3deae63aeebb21694915e4";
const char* const serverDataRecord =
    "17030300432e937e11ef4ac740e538ad36005fc4a46932fc3225d05f82aa1b36e30efaf97d90e6dffc602dcb501a59a8fcc49c4bf2e5f0"
    "a21c0047c2abf332540dd032e167c2955d";
const char* const clientAlertRecord = "1703030013c9872760655666b74d7ff1153efd6db6d0b0e3";
const char* const serverAlertRecord = "1703030013b58fd67166ebf599d24720cfbe7efa7a8864a9";
}  // namespace rfc8448

Bytes counting(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i);
    return out;
}

}  // namespace

TEST(TLS13KeySchedule, ReproducesEverySecretOfTheRfc8448Handshake) {
    const auto suite = TLS13Suite::aes128;
    const Bytes zeros(32, 0);
    const Bytes early = TLS13Crypto::extract(zeros, zeros, suite);
    EXPECT_EQ(hexString(early), rfc8448::earlySecret);
    EXPECT_EQ(hexString(TLS13Crypto::derive(early, "derived", {}, suite)), rfc8448::firstDerived);

    const Bytes hellos = concat({hex(rfc8448::clientHello), hex(rfc8448::serverHello)});
    const TLS13KeySchedule schedule(hex(rfc8448::sharedSecret), hellos, suite);
    EXPECT_EQ(hexString(schedule.handshake()), rfc8448::handshakeSecret);
    EXPECT_EQ(hexString(schedule.clientHandshake()), rfc8448::clientHandshakeSecret);
    EXPECT_EQ(hexString(schedule.serverHandshake()), rfc8448::serverHandshakeSecret);
    EXPECT_EQ(schedule.suite(), suite);

    const Bytes second = TLS13Crypto::derive(schedule.handshake(), "derived", {}, suite);
    EXPECT_EQ(hexString(second), rfc8448::secondDerived);
    EXPECT_EQ(hexString(TLS13Crypto::extract(second, zeros, suite)), rfc8448::masterSecret);

    const Bytes serverKey = hex(rfc8448::serverHandshakeSecret);
    EXPECT_EQ(hexString(TLS13Crypto::expand(serverKey, "key", {}, 16, suite)), rfc8448::serverHandshakeKey);
    EXPECT_EQ(hexString(TLS13Crypto::expand(serverKey, "iv", {}, 12, suite)), rfc8448::serverHandshakeIV);
    for (auto [secret, key, iv] :
         {std::tuple{rfc8448::serverApplicationSecret, rfc8448::serverApplicationKey, rfc8448::serverApplicationIV},
          std::tuple{rfc8448::clientApplicationSecret, rfc8448::clientApplicationKey, rfc8448::clientApplicationIV}}) {
        EXPECT_EQ(hexString(TLS13Crypto::expand(hex(secret), "key", {}, 16, suite)), key);
        EXPECT_EQ(hexString(TLS13Crypto::expand(hex(secret), "iv", {}, 12, suite)), iv);
    }
}

// Plays the client's side of the RFC 8448 handshake with our pieces: open the
// server's flight, check its Finished, derive the application secrets, seal the
// client Finished byte for byte as the RFC has it, then exchange data and alerts.
TEST(TLS13RecordCipher, PlaysTheRfc8448HandshakeByteForByte) {
    const auto suite = TLS13Suite::aes128;
    Bytes transcript = concat({hex(rfc8448::clientHello), hex(rfc8448::serverHello)});
    const TLS13KeySchedule schedule(hex(rfc8448::sharedSecret), transcript, suite);
    TLS13RecordCipher handshakeRead(schedule.serverHandshake(), suite);
    TLS13RecordCipher handshakeWrite(schedule.clientHandshake(), suite);

    const auto flight = handshakeRead.open(hex(rfc8448::serverFlightRecord));
    EXPECT_EQ(flight.type, tlsHandshake);
    EXPECT_EQ(handshakeRead.sequence(), 1u);
    TLSHandshake::Decoder decoder;
    const auto messages = decoder.append(flight.data);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_FALSE(decoder.hasIncompleteMessage());
    const std::uint8_t types[] = {8, 11, 15, 20};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].type, types[i]);
        messages[i].encodeAppending(transcript);
    }
    EXPECT_EQ(messages[3].type, 20);
    EXPECT_EQ(hexString(messages[3].body), rfc8448::serverFinished);
    EXPECT_TRUE(TLS13Crypto::verifyFinished(messages[3].body, schedule.serverHandshake(), transcript, suite));
    Bytes wrong = messages[3].body;
    wrong[31] ^= 1;
    EXPECT_FALSE(TLS13Crypto::verifyFinished(wrong, schedule.serverHandshake(), transcript, suite));
    EXPECT_FALSE(TLS13Crypto::verifyFinished(ByteView(wrong).first(31), schedule.serverHandshake(), transcript, suite));
    messages[3].encodeAppending(transcript);

    const auto secrets = schedule.applicationSecrets(transcript);
    EXPECT_EQ(hexString(secrets.client), rfc8448::clientApplicationSecret);
    EXPECT_EQ(hexString(secrets.server), rfc8448::serverApplicationSecret);

    const TLSHandshake clientFinished(20, TLS13Crypto::finished(schedule.clientHandshake(), transcript, suite));
    EXPECT_EQ(hexString(handshakeWrite.seal(clientFinished.encoded(), tlsHandshake)), rfc8448::clientFinishedRecord);

    TLS13RecordCipher read(secrets.server, suite);
    TLS13RecordCipher write(secrets.client, suite);
    const auto ticket = read.open(hex(rfc8448::ticketRecord));
    EXPECT_EQ(ticket.type, tlsHandshake);
    EXPECT_EQ(ticket.data.at(0), 4);  // NewSessionTicket
    EXPECT_EQ(hexString(write.seal(counting(50), tlsApplicationData)), rfc8448::clientDataRecord);
    const auto data = read.open(hex(rfc8448::serverDataRecord));
    EXPECT_EQ(data.type, tlsApplicationData);
    EXPECT_EQ(data.data, counting(50));
    const Bytes closeNotify = {1, 0};
    EXPECT_EQ(hexString(write.seal(closeNotify, tlsAlert)), rfc8448::clientAlertRecord);
    Bytes serverAlert = hex(rfc8448::serverAlertRecord);
    const auto alert = read.openInPlace(serverAlert);
    EXPECT_EQ(alert.type, tlsAlert);
    EXPECT_EQ(Bytes(alert.data.begin(), alert.data.end()), closeNotify);
    EXPECT_EQ(alert.data.data(), serverAlert.data() + 5);  // opened where it lay
}

TEST(TLS13Crypto, ExpandRefusesSizesLabelsAndContextsOutOfRange) {
    const Bytes secret(48, 7);
    struct Case {
        TLS13Suite suite;
        long size;
        std::size_t label;
        std::size_t context;
        const char* expected;
    };
    const Case cases[] = {
        {TLS13Suite::aes128, 8160, 5, 0, "none"},           {TLS13Suite::aes128, 8161, 5, 0, "invalidProfile"},
        {TLS13Suite::chacha, 8161, 5, 0, "invalidProfile"}, {TLS13Suite::aes256, 8161, 5, 0, "none"},
        {TLS13Suite::aes256, 12240, 5, 0, "none"},          {TLS13Suite::aes256, 12241, 5, 0, "invalidProfile"},
        {TLS13Suite::aes128, -1, 5, 0, "invalidProfile"},   {TLS13Suite::aes128, 0, 5, 0, "none"},
        {TLS13Suite::aes128, 32, 249, 255, "none"},  // "tls13 " + 249 = 255
        {TLS13Suite::aes128, 32, 250, 0, "invalidProfile"}, {TLS13Suite::aes128, 32, 5, 256, "invalidProfile"},
    };
    for (const auto& c : cases) {
        const std::string label(c.label, 'x');
        const Bytes context(c.context, 1);
        Bytes out;
        EXPECT_EQ(failure([&] { out = TLS13Crypto::expand(secret, label, context, c.size, c.suite); }), c.expected)
            << c.size << " " << c.label << " " << c.context;
        if (std::string(c.expected) == "none") {
            EXPECT_EQ(out.size(), static_cast<std::size_t>(c.size));
        }
    }
    // The length is part of the info: a shorter output is not a prefix of a longer one.
    const Bytes longer = TLS13Crypto::expand(secret, "key", {}, 32, TLS13Suite::aes128);
    const Bytes shorter = TLS13Crypto::expand(secret, "key", {}, 16, TLS13Suite::aes128);
    EXPECT_NE(Bytes(longer.begin(), longer.begin() + 16), shorter);
}

TEST(TLS13KeySchedule, AcceptsOnly32Or64ByteSharedSecretsAndTakesTheSuitesHash) {
    EXPECT_EQ(failure([] { TLS13KeySchedule(Bytes(64, 1), {}, TLS13Suite::aes128); }), "none");
    EXPECT_EQ(failure([] { TLS13KeySchedule(Bytes(33, 1), {}, TLS13Suite::aes128); }), "invalidProfile");
    EXPECT_EQ(failure([] { TLS13KeySchedule(Bytes(31, 1), {}, TLS13Suite::aes128); }), "invalidProfile");
    const TLS13KeySchedule sha384(Bytes(32, 1), Bytes{1, 2, 3}, TLS13Suite::aes256);
    EXPECT_EQ(sha384.handshake().size(), 48u);
    EXPECT_EQ(sha384.clientHandshake().size(), 48u);
    EXPECT_EQ(sha384.applicationSecrets({}).server.size(), 48u);
    const TLS13KeySchedule sha256(Bytes(32, 1), Bytes{1, 2, 3}, TLS13Suite::chacha);
    EXPECT_EQ(sha256.serverHandshake().size(), 32u);
}

TEST(TLS13Suite, MapsCodePointsAndParameters) {
    EXPECT_EQ(tls13Suite(0x1301), TLS13Suite::aes128);
    EXPECT_EQ(tls13Suite(0x1302), TLS13Suite::aes256);
    EXPECT_EQ(tls13Suite(0x1303), TLS13Suite::chacha);
    EXPECT_EQ(tls13Suite(0x1304), std::nullopt);
    EXPECT_EQ(tls13Suite(0xc02b), std::nullopt);
    EXPECT_EQ(hashLength(TLS13Suite::aes256), 48u);
    EXPECT_EQ(keyLength(TLS13Suite::aes128), 16u);
    EXPECT_EQ(keyLength(TLS13Suite::chacha), 32u);
    EXPECT_EQ(aeadAlgorithm(TLS13Suite::chacha), crypto::AeadAlgorithm::chacha20Poly1305);
}
