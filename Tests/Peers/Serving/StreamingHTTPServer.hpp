#pragma once

// An HTTP/1.1 test server (plain, or TLS with OpenSSL) that streams both ways: the handler reads the request
// body piece by piece and writes the answer piece by piece, so neither body is ever held whole and either may
// be of any size, paced, held back or cut off. The server keeps the head's raw bytes as they came (field bytes
// 0x80–0xFF included), the client's address and the TLS server name. Each connection is served on its own
// thread, its requests strictly in order (pipelined ones too), and kept alive while both sides allow it.
//
//     StreamingHTTPServer server({.listen = {"127.0.0.1", 0}}, [](Exchange& exchange) {
//         exchange.readBody([](std::string_view) {});
//         exchange.respond(200, "text/plain", exchange.client().address);
//     });

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "PeerSockets.hpp"
#include "TestCertificates.hpp"

namespace tovek::testpeers {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A request head as received.
struct RequestHead {
    std::string raw;  // every byte through the blank line
    std::string method;
    std::string target;
    unsigned version = 11;  // 10 or 11
    HeaderFields fields;    // in order, names as sent
    bool keepAlive = true;  // what the client asked for

    // The first field of that name (any case), or empty.
    std::string field(std::string_view name) const;
    std::string host() const { return field("host"); }
    // The target's path, without its query (and without the scheme and authority of an absolute-form target).
    std::string path() const;
    // The value of `key` in the query, if present.
    std::optional<std::string> query(std::string_view key) const;
};

// Thrown from an Exchange's reads and writes once the client went away or the server stops; the connection
// then ends.
class ExchangeEnded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One request and its answer.
class Exchange {
public:
    class Wire;
    Exchange(Wire& wire, RequestHead head, const std::atomic<bool>& stop);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const RequestHead& head() const noexcept { return head_; }
    const PeerEndpoint& client() const noexcept;
    const PeerEndpoint& local() const noexcept;
    bool tls() const noexcept;
    const std::string& serverName() const noexcept;  // the TLS SNI, empty for none

    // Reads the rest of the request body, handing each piece to `sink`, at most `bytesPerSecond` (0: as fast as
    // it comes); returns the number of body bytes read by this call. A malformed body throws ExchangeEnded. A
    // client that asked for "100-continue" is told to go on first.
    std::uint64_t readBody(const std::function<void(std::string_view)>& sink, std::uint64_t bytesPerSecond = 0);
    bool bodyDone() const noexcept;

    // The status line and fields; with a length the body is delimited by it and the connection may stay
    // open, without one by closing the connection.
    void writeHead(unsigned status, const HeaderFields& fields, std::optional<std::uint64_t> contentLength);
    // Body bytes (dropped for a HEAD request).
    void writeBody(std::string_view bytes);
    // A whole small answer.
    void respond(unsigned status, std::string_view contentType, std::string_view body);
    bool headWritten() const noexcept { return headWritten_; }

    // Waits, in short slices; throws ExchangeEnded when the server stops meanwhile.
    void pause(std::chrono::steady_clock::duration length) const;
    // Close the connection after this answer.
    void closeAfter() noexcept { close_ = true; }
    // Ends the connection now with a reset.
    [[noreturn]] void reset();

    // What the server does once the handler returned.
    bool keepsAlive() const noexcept;
    bool wantsReset() const noexcept { return reset_; }
    bool answerComplete() const noexcept;

private:
    Wire& wire_;
    RequestHead head_;
    const std::atomic<bool>& stop_;
    bool headWritten_ = false;
    bool continued_ = false;
    bool close_ = false;
    bool reset_ = false;
    std::optional<std::uint64_t> length_;
    std::uint64_t written_ = 0;
};

class StreamingHTTPServer {
public:
    using Handler = std::function<void(Exchange&)>;
    // Sees every request head before the handler does (for a request log); also for heads that fail to parse,
    // which are answered 400.
    using HeadObserver = std::function<void(const RequestHead&, const Exchange&)>;
    struct Options {
        std::optional<TestIdentity> identity;  // TLS with this certificate; plain HTTP without
        PeerEndpoint listen{"127.0.0.1", 0};   // port 0: the system chooses
        HeadObserver observer;
    };
    StreamingHTTPServer(Options options, Handler handler);
    ~StreamingHTTPServer();
    StreamingHTTPServer(const StreamingHTTPServer&) = delete;
    StreamingHTTPServer& operator=(const StreamingHTTPServer&) = delete;

    // The bound address (the chosen port for port 0).
    const PeerEndpoint& endpoint() const noexcept { return bound_; }
    bool tls() const noexcept { return options_.identity.has_value(); }
    // "https://127.0.0.1:<port><path>", "http://[::1]:<port><path>".
    std::string url(const std::string& path) const;
    int connections() const noexcept { return connections_.load(); }

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void serve();
    void handle(int fd);
    void converse(Exchange::Wire& wire);

    Options options_;
    Handler handler_;
    struct Tls;
    std::unique_ptr<Tls> tls_;
    int listener_ = -1;
    PeerEndpoint bound_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::set<int> live_;
    std::list<Worker> workers_;
    std::thread thread_;
};

}  // namespace tovek::testpeers
