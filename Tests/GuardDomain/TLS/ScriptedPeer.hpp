#pragma once

// An in-process TLS 1.3 server for the REALITY client's unit tests: one loopback TCP
// connection served on a thread by a script written with the same record and key
// schedule pieces the client uses, so each test can bend one rule of the server's
// flight at a time. The independent TLS stack (OpenSSL) is met in the integration tests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/TLS/RealityHandshake.hpp"
#include "GuardDomain/TLS/TLS13.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "RealityServerAuth.hpp"

namespace tovek::realitytest {

inline void appendTo(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

inline Bytes record(std::uint8_t type, ByteView body, std::uint16_t version = 0x0303) {
    Bytes out = {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
                 static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    appendTo(out, body);
    return out;
}

inline const Bytes changeCipherSpec = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};

// The server side of one connection.
class PeerSession {
public:
    PeerSession(int fd, Bytes serverPrivateKey) : fd_(fd), serverPrivateKey_(std::move(serverPrivateKey)) {}

    // ---- raw bytes ----
    void write(ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer write failed");
            done += static_cast<std::size_t>(n);
        }
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Exactly n bytes, or nullopt when the client ended first.
    std::optional<Bytes> readExact(std::size_t n) {
        Bytes out(n);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
            if (got == 0) return std::nullopt;
            if (got < 0) throw std::runtime_error("peer read failed or timed out");
            done += static_cast<std::size_t>(got);
        }
        return out;
    }
    Bytes readRecord() {
        auto header = readExact(5);
        if (!header) throw std::runtime_error("client ended before a record");
        const std::size_t length = (std::size_t{(*header)[3]} << 8) | (*header)[4];
        auto body = readExact(length);
        if (!body) throw std::runtime_error("client ended inside a record");
        appendTo(*header, *body);
        return *header;
    }
    // True when the client's next event is the end of its stream.
    bool readsEnd() { return !readExact(1).has_value(); }

    // ---- handshake ----
    // Reads the ClientHello record and checks the REALITY seal.
    void readClientHello() {
        clientHelloRecord = readRecord();
        auto fields = parseClientHello(ByteView(clientHelloRecord).subspan(5));
        if (!fields) throw std::runtime_error("no ClientHello");
        hello = *fields;
        auto admitted = admit(hello, serverPrivateKey_);
        if (!admitted) throw std::runtime_error("the session id does not open");
        admission = *admitted;
        transcript = hello.message;
    }
    // The ServerHello message for the suite; sets up the handshake secrets.
    Bytes serverHello(TLS13Suite suite = TLS13Suite::aes128, bool retryRequest = false) {
        suite_ = suite;
        ephemeral_ = crypto::x25519::generatePrivateKey();
        Bytes body = {0x03, 0x03};
        if (retryRequest) {
            appendTo(body, ByteView(helloRetryRequestRandom, 32));
        } else {
            appendTo(body, crypto::randomBytes(32));
        }
        appendTo(body, RealityHandshake::length(hello.sessionID, 1));
        body.push_back(static_cast<std::uint8_t>(rawValue(suite) >> 8));
        body.push_back(static_cast<std::uint8_t>(rawValue(suite)));
        body.push_back(0);
        Bytes extensions = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20};
        appendTo(extensions, crypto::x25519::publicKey(ephemeral_));
        appendTo(body, RealityHandshake::length(extensions, 2));
        Bytes message = TLSHandshake(2, body).encoded();
        appendTo(transcript, message);
        if (!retryRequest) {
            schedule_.emplace(crypto::x25519::sharedSecret(ephemeral_, hello.keyShare), transcript, suite);
            handshakeWrite_.emplace(schedule_->serverHandshake(), suite);
            handshakeRead_.emplace(schedule_->clientHandshake(), suite);
        }
        return message;
    }
    // Flight messages; each appends itself to the transcript as the client will.
    Bytes encryptedExtensions(ByteView extensions = {}) {
        return take(TLSHandshake(8, RealityHandshake::length(extensions, 2)));
    }
    Bytes certificate(std::optional<Bytes> authenticationKey = std::nullopt) {
        certificate_ = makeCertificate(authenticationKey ? *authenticationKey : admission.authenticationKey);
        Bytes entry = RealityHandshake::length(certificate_.der, 3);
        appendTo(entry, Bytes{0x00, 0x00});
        Bytes body = {0x00};
        appendTo(body, RealityHandshake::length(entry, 3));
        return take(TLSHandshake(11, body));
    }
    Bytes certificateVerify() {
        Bytes content(64, 0x20);
        appendTo(content, asBytes("TLS 1.3, server CertificateVerify"));
        content.push_back(0);
        appendTo(content, TLS13Crypto::digest(transcript, suite_));
        Bytes body = {0x08, 0x07};
        appendTo(body, RealityHandshake::length(crypto::ed25519::sign(certificate_.privateKey, content), 2));
        return take(TLSHandshake(15, body));
    }
    Bytes finished() {
        return take(TLSHandshake(20, TLS13Crypto::finished(schedule_->serverHandshake(), transcript, suite_)));
    }
    // A message that is not added to the transcript (for faults).
    static Bytes message(std::uint8_t type, ByteView body) {
        return TLSHandshake(type, Bytes(body.begin(), body.end())).encoded();
    }

    // Protected handshake bytes cut into `records` records of nearly equal size.
    void sendFlight(ByteView bytes, std::size_t records = 1) {
        Bytes wire;
        for (std::size_t i = 0, offset = 0; i < records; ++i) {
            const std::size_t piece = bytes.size() / records + (i < bytes.size() % records ? 1 : 0);
            handshakeWrite_->sealAppending(wire, bytes.subspan(offset, piece), 22);
            offset += piece;
        }
        write(wire);
    }
    Bytes sealHandshake(ByteView content, std::uint8_t type = 22) { return handshakeWrite_->seal(content, type); }

    // Reads the client's CCS and Finished flight; checks it and sets up the application keys.
    void readClientFinished() {
        clientFlightPrefix = readRecord();
        if (clientFlightPrefix != changeCipherSpec) throw std::runtime_error("client flight without its CCS");
        const auto opened = handshakeRead_->open(readRecord());
        if (opened.type != 22) throw std::runtime_error("client flight not a handshake record");
        clientFlight = opened.data;
        const auto serverFinishedTranscript = transcript;
        Bytes finishedTranscript = transcript;
        std::size_t finishedAt = 0;
        if (clientFlight[0] == 8) {  // the client's EncryptedExtensions precede its Finished
            finishedAt =
                4 + ((std::size_t{clientFlight[1]} << 16) | (std::size_t{clientFlight[2]} << 8) | clientFlight[3]);
            appendTo(finishedTranscript, ByteView(clientFlight).first(finishedAt));
        }
        const ByteView finishedMessage = ByteView(clientFlight).subspan(finishedAt);
        if (finishedMessage[0] != 20 ||
            !TLS13Crypto::verifyFinished(finishedMessage.subspan(4), schedule_->clientHandshake(), finishedTranscript,
                                         suite_)) {
            throw std::runtime_error("client Finished does not verify");
        }
        const auto secrets = schedule_->applicationSecrets(serverFinishedTranscript);
        write_.emplace(secrets.server, suite_);
        read_.emplace(secrets.client, suite_);
    }
    // The whole ordinary handshake.
    void handshake(TLS13Suite suite = TLS13Suite::aes128) {
        readClientHello();
        write(record(22, serverHello(suite)));
        write(changeCipherSpec);
        Bytes flight = encryptedExtensions();
        appendTo(flight, certificate());
        appendTo(flight, certificateVerify());
        appendTo(flight, finished());
        sendFlight(flight);
        readClientFinished();
    }

    // ---- application traffic ----
    void sendApplication(ByteView content, std::uint8_t type = 23) { write(write_->seal(content, type)); }
    Bytes sealApplication(ByteView content, std::uint8_t type = 23) { return write_->seal(content, type); }
    TLS13RecordCipher::Opened readApplication() { return read_->open(readRecord()); }
    TLS13RecordCipher& writeCipher() { return *write_; }
    TLS13RecordCipher& readCipher() { return *read_; }

    Bytes clientHelloRecord;
    Bytes clientFlightPrefix;
    Bytes clientFlight;
    ClientHelloFields hello;
    Admission admission;
    Bytes transcript;

private:
    Bytes take(const TLSHandshake& message) {
        Bytes encoded = message.encoded();
        appendTo(transcript, encoded);
        return encoded;
    }

    int fd_;
    Bytes serverPrivateKey_;
    Bytes ephemeral_;
    TLS13Suite suite_ = TLS13Suite::aes128;
    RealityCertificate certificate_;
    std::optional<TLS13KeySchedule> schedule_;
    std::optional<TLS13RecordCipher> handshakeWrite_;
    std::optional<TLS13RecordCipher> handshakeRead_;
    std::optional<TLS13RecordCipher> write_;
    std::optional<TLS13RecordCipher> read_;
};

// Listens on 127.0.0.1 (a free port), serves one connection with the script on a
// thread, and records what the script threw. The destructor joins.
class ScriptedPeer {
public:
    using Script = std::function<void(PeerSession&)>;

    explicit ScriptedPeer(Script script) : serverPrivateKey(crypto::x25519::generatePrivateKey()) {
        serverPublicKey = crypto::x25519::publicKey(serverPrivateKey);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port = ntohs(address.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            timeval limit{.tv_sec = 10, .tv_usec = 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            PeerSession session(fd, serverPrivateKey);
            try {
                script(session);
            } catch (const std::exception& e) {
                error = e.what();
            }
            ::close(fd);
        });
    }
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    // Waits for the script to end.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port = 0;
    Bytes serverPrivateKey;
    Bytes serverPublicKey;
    std::string error;

private:
    int listener_ = -1;
    std::thread thread_;
};

// What an async operation ended with: "none", the server code, the GuardError case
// name, "unsupported:<feature>", "cancelled", or "other:<what>".
template <class Make>
std::string outcome(rt::Runtime& runtime, Make make) {
    auto body = [&make]() -> rt::Awaitable<std::string> {
        try {
            co_await make();
        } catch (const GuardError& e) {
            if (e.is(GuardError::Kind::server)) co_return std::string(e.serverCode());
            if (e.is(GuardError::Kind::unsupportedProtocol)) co_return "unsupported:" + e.payload();
            co_return std::string(GuardError::caseName(e.kind()));
        } catch (const rt::CancellationError&) {
            co_return "cancelled";
        } catch (const std::exception& e) {
            co_return std::string("other:") + e.what();
        }
        co_return "none";
    };
    return rt::blockOn(runtime, body());
}

}  // namespace tovek::realitytest
