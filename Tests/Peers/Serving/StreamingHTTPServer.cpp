/*
 * Accepts connections on one thread and serves each on its own, where requests are parsed in turn
 * and given to the handler as an Exchange. Received bytes collect in the wire's pending buffer:
 * takeHead cuts a head off its front, converse parses it, and readBody feeds what follows to the
 * same parser, leaving a pipelined request in place for the next turn. Read and write failures, a
 * stop noticed in a pause and resets unwind as ExchangeEnded to handle, which closes the socket.
 * The mutex guards the set of live descriptors that workers, the accept thread and the destructor
 * share.
 */
#include "StreamingHTTPServer.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <limits>

#include <boost/beast/http.hpp>

#include "Platform/Encoding/ASCII.hpp"

namespace tovek::testpeers {

namespace http = boost::beast::http;

namespace {

// Counts the head through its blank line, before any parsing.
constexpr std::size_t headLimit = 64 * 1024;
// Size of the stack buffers for reading, for body pieces and for the drain at the end of a
// connection.
constexpr std::size_t pieceSize = 64 * 1024;

using Parser = http::request_parser<http::buffer_body>;

// What Exchange::reset() throws: the connection ends with a reset rather than a FIN.
class ResetRequested : public ExchangeEnded {
public:
    // Since this is also a std::exception, handle has to catch it ahead of its general clause.
    ResetRequested() : ExchangeEnded("reset by the handler") {}
};

}  // namespace

// One connection: its bytes both ways, what came but is not parsed yet, and the parser of the current request.
class Exchange::Wire {
public:
    virtual ~Wire() = default;
    // Up to `size` bytes; 0 once the client ended its side. Throws ExchangeEnded on a failure.
    virtual std::size_t readSome(char* data, std::size_t size) = 0;
    // Returns once all bytes are handed over, and throws ExchangeEnded otherwise; there is no
    // partial result.
    virtual void writeAll(const char* data, std::size_t size) = 0;
    virtual bool tls() const noexcept = 0;

    // Appends what the next read brings to `pending`; false at the client's end.
    bool fill() {
        char buffer[pieceSize];
        std::size_t count = readSome(buffer, sizeof buffer);
        pending.append(buffer, count);
        return count != 0;
    }

    PeerEndpoint client;
    PeerEndpoint local;
    std::string serverName;
    // Outlives a single request: bytes read past the end of one are the start of the next.
    std::string pending;
    // Made anew for each head and empty after a malformed one, which bodyDone takes to mean that
    // no body is left.
    std::optional<Parser> parser;
};

namespace {

class PlainWire final : public Exchange::Wire {
public:
    // The descriptor is borrowed; handle closes it.
    explicit PlainWire(int fd) : fd_(fd) {}
    std::size_t readSome(char* data, std::size_t size) override {
        ssize_t count = ::recv(fd_, data, size, 0);
        if (count < 0) throw ExchangeEnded(std::string("read: ") + std::strerror(errno));
        return static_cast<std::size_t>(count);
    }
    void writeAll(const char* data, std::size_t size) override {
        while (size != 0) {
            // send may take fewer bytes than offered, so the loop goes on from where it stopped.
            // The flag turns a vanished client into an error return instead of SIGPIPE.
            ssize_t count = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (count <= 0) throw ExchangeEnded(std::string("write: ") + std::strerror(errno));
            data += count;
            size -= static_cast<std::size_t>(count);
        }
    }
    bool tls() const noexcept override { return false; }

private:
    int fd_;
};

class TlsWire final : public Exchange::Wire {
public:
    explicit TlsWire(SSL* ssl) : ssl_(ssl) {}
    std::size_t readSome(char* data, std::size_t size) override {
        // OpenSSL takes an int length, so larger sizes are capped before the cast.
        int count = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (count > 0) return static_cast<std::size_t>(count);
        // SSL_get_error consults this thread's error queue, so it runs before the queue is
        // cleared. Entries left behind could make a later call report the wrong error.
        int error = SSL_get_error(ssl_, count);
        ERR_clear_error();
        // A close_notify, or the connection closed without one: either way the client is done sending.
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) return 0;
        throw ExchangeEnded("TLS read failed");
    }
    void writeAll(const char* data, std::size_t size) override {
        while (size != 0) {
            int count = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (count <= 0) {
                ERR_clear_error();
                throw ExchangeEnded("TLS write failed");
            }
            data += count;
            size -= static_cast<std::size_t>(count);
        }
    }
    bool tls() const noexcept override { return true; }

private:
    SSL* ssl_;
};

std::string statusLine(unsigned status) {
    std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
    // The version is HTTP/1.1 whatever the request had; 404 gives "HTTP/1.1 404 Not Found".
    return "HTTP/1.1 " + std::to_string(status) + " " + (reason.empty() ? "Status" : reason) + "\r\n";
}

enum class HeadRead { complete, ended, tooLarge };

// Takes the head off the front of `pending` into `head` once it is all there.
HeadRead takeHead(Exchange::Wire& wire, std::string& head) {
    for (;;) {
        // The search starts from the front after every read, so a blank line split across two
        // reads is still found.
        auto end = wire.pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            // A single read can carry pending well past the limit, so a head found complete may
            // still be too large. Pending is left as it is, because converse copies the refused
            // head from it.
            if (end + 4 > headLimit) return HeadRead::tooLarge;
            head = wire.pending.substr(0, end + 4);
            wire.pending.erase(0, end + 4);
            return HeadRead::complete;
        }
        if (wire.pending.size() > headLimit) return HeadRead::tooLarge;
        // Also covers a client that left halfway through a head; the partial bytes get no answer.
        if (!wire.fill()) return HeadRead::ended;
    }
}

}  // namespace

std::string RequestHead::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (asciiEqualIgnoringCase(key, name)) return value;
    return {};
}

std::string RequestHead::path() const {
    std::string_view rest = target;
    // An absolute-form target ("http://host/path", as a proxy may forward it) names the same path.
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos && rest.find('/') == scheme + 1) {
        auto slash = rest.find('/', scheme + 3);
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return std::string(rest.substr(0, rest.find('?')));
}

std::optional<std::string> RequestHead::query(std::string_view key) const {
    // Values come back as sent, without percent-decoding, and the first match wins. For
    // "/x?a=1&b", "a" gives "1", "b" gives an empty string and "c" gives nullopt.
    auto mark = target.find('?');
    if (mark == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(target).substr(mark + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto equals = pair.find('=');
        if (pair.substr(0, equals) == key)
            return std::string(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return std::nullopt;
}

// Keeps references to the wire and the stop flag, so an Exchange must not outlive the connection
// it serves.
Exchange::Exchange(Wire& wire, RequestHead head, const std::atomic<bool>& stop)
    : wire_(wire), head_(std::move(head)), stop_(stop) {}

const PeerEndpoint& Exchange::client() const noexcept { return wire_.client; }
const PeerEndpoint& Exchange::local() const noexcept { return wire_.local; }
bool Exchange::tls() const noexcept { return wire_.tls(); }
const std::string& Exchange::serverName() const noexcept { return wire_.serverName; }

bool Exchange::bodyDone() const noexcept { return !wire_.parser || wire_.parser->is_done(); }

std::uint64_t Exchange::readBody(const std::function<void(std::string_view)>& sink, std::uint64_t bytesPerSecond) {
    std::uint64_t total = 0;
    // Sent at most once, and not after the final head has gone out, where an interim response
    // would land inside the answer.
    if (!bodyDone() && !headWritten_ && !continued_ && asciiEqualIgnoringCase(head_.field("expect"), "100-continue")) {
        continued_ = true;
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        wire_.writeAll(goOn.data(), goOn.size());
    }
    // Both the clock and the total start afresh with each call, so the rate applies to this call
    // alone.
    auto start = std::chrono::steady_clock::now();
    char piece[pieceSize];
    while (!bodyDone()) {
        std::size_t room = sizeof piece;
        if (bytesPerSecond != 0) {
            auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // At 1000 bytes per second, 0.5 s allow 500 bytes; with 480 already read, the next
            // piece has room for 20. Time lost to a slow client adds to the allowance and is
            // caught up later.
            auto allowed = static_cast<std::uint64_t>(elapsed * static_cast<double>(bytesPerSecond));
            if (allowed <= total) {
                pause(std::chrono::milliseconds(10));
                continue;
            }
            room = static_cast<std::size_t>(std::min<std::uint64_t>(room, allowed - total));
        }
        // Bytes that arrived along with the head are used up before the socket is read again.
        if (wire_.pending.empty() && !wire_.fill()) throw ExchangeEnded("the client ended inside the body");
        auto& body = wire_.parser->get().body();
        // The parser advances this pointer and lowers the size as it fills the piece, so both are
        // set again every round; room minus what remains is the number of bytes decoded.
        body.data = piece;
        body.size = room;
        boost::system::error_code error;
        std::size_t consumed = wire_.parser->put(boost::asio::buffer(wire_.pending), error);
        // Consumed counts raw bytes, chunk framing included, so it can exceed the body bytes
        // delivered. Whatever lies beyond it stays for the next round or request.
        wire_.pending.erase(0, consumed);
        std::size_t count = room - body.size;
        // Delivered before the error is looked at, so bytes decoded ahead of a malformed part
        // still reach the sink.
        if (count != 0) {
            sink(std::string_view(piece, count));
            total += count;
        }
        // The piece is full, which is no failure: the next round offers an empty one.
        if (error == http::error::need_buffer) continue;
        // The parser needs more input than is pending, such as the rest of a chunk header. The
        // second condition catches a round without any progress, which would otherwise repeat
        // forever.
        if (error == http::error::need_more || (!error && consumed == 0 && count == 0 && !bodyDone())) {
            if (!wire_.fill()) throw ExchangeEnded("the client ended inside the body");
            continue;
        }
        if (error) throw ExchangeEnded("malformed body: " + error.message());
    }
    return total;
}

void Exchange::writeHead(unsigned status, const HeaderFields& fields, std::optional<std::uint64_t> contentLength) {
    // Set first because keepsAlive, asked below for the Connection field, depends on it. For the
    // same reason closeAfter must be called before this method if the client is to be told.
    length_ = contentLength;
    std::string text = statusLine(status);
    for (const auto& [name, value] : fields)
        text += name + ": " + value + "\r\n";
    if (contentLength) text += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    text += keepsAlive() ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // Set ahead of the write, so if that fails and the handler swallows the exception, converse
    // does not send a second head.
    headWritten_ = true;
    wire_.writeAll(text.data(), text.size());
}

void Exchange::writeBody(std::string_view bytes) {
    // Nothing is counted either; answerComplete makes its own exception for HEAD.
    if (head_.method == "HEAD") return;
    wire_.writeAll(bytes.data(), bytes.size());
    written_ += bytes.size();
}

void Exchange::respond(unsigned status, std::string_view contentType, std::string_view body) {
    // The length is announced for HEAD too, although writeBody then drops the body.
    writeHead(status, {{"Content-Type", std::string(contentType)}}, body.size());
    writeBody(body);
}

void Exchange::pause(std::chrono::steady_clock::duration length) const {
    auto end = std::chrono::steady_clock::now() + length;
    for (;;) {
        // Checked at least once even for a zero length, and then about every 10 ms, which bounds
        // how long a paused handler delays the server's end.
        if (stop_) throw ExchangeEnded("the server stops");
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
    }
}

void Exchange::reset() {
    // The socket is not touched here: the exception has to travel through the handler and converse
    // up to handle. A handler that catches ExchangeEnded must let this one pass, or the connection
    // ends with a FIN.
    reset_ = true;
    throw ResetRequested();
}

// Without a length the close is what marks the end of the body, so such a connection cannot be
// kept.
bool Exchange::keepsAlive() const noexcept { return head_.keepAlive && !close_ && !reset_ && length_.has_value(); }

bool Exchange::answerComplete() const noexcept {
    // Too few and too many bytes both count as incomplete: with a length of 10 and 7 written,
    // converse closes the connection.
    return headWritten_ && (!length_ || head_.method == "HEAD" || written_ == *length_);
}

// Owns the context. Freeing null does nothing, so a throw from serverContext before the assignment
// leaves nothing to undo.
struct StreamingHTTPServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

namespace {

// A server context with the certificate chain and key of `identity`.
SSL_CTX* serverContext(const TestIdentity& identity) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* chain = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    bool ok = false;
    // The first certificate in the text is the leaf, and those after it are sent as its chain. The
    // context takes its own reference to the leaf, so ours is released.
    if (X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
        ok = SSL_CTX_use_certificate(context, leaf) == 1;
        X509_free(leaf);
        while (X509* more = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr))
            SSL_CTX_add_extra_chain_cert(context, more);  // the context owns it now
    }
    BIO_free(chain);
    BIO* keyText = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    BIO_free(keyText);
    // The last call verifies that the key belongs to the leaf certificate.
    ok = ok && key && SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    // Reading certificates until none is left queues an error even on success.
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(context);
        throw std::runtime_error("the certificate or key is not usable PEM");
    }
    return context;
}

}  // namespace

StreamingHTTPServer::StreamingHTTPServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    std::signal(SIGPIPE, SIG_IGN);  // a TLS write to a client that left fails instead of ending the process
    if (options_.identity) {
        tls_ = std::make_unique<Tls>();
        tls_->context = serverContext(*options_.identity);
    }
    // Opened after the certificate is loaded: the destructor does not run for a constructor that
    // throws, so an earlier socket would leak.
    listener_ = bindPeerSocket(options_.listen, SOCK_STREAM);
    bound_ = localEndpoint(listener_);
    // Started last, since serve uses the members set above as soon as it runs.
    thread_ = std::thread([this] { serve(); });
}

StreamingHTTPServer::~StreamingHTTPServer() {
    stop_ = true;
    // Joined first, so that no connection is added while the rest is torn down.
    thread_.join();
    {
        std::lock_guard lock(mutex_);
        // The shutdown wakes workers blocked in a read or write. The lock is released before they
        // are joined, because handle takes it to finish.
        for (int fd : live_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_)
        worker.thread.join();
    ::close(listener_);
}

std::string StreamingHTTPServer::url(const std::string& path) const {
    return (tls() ? "https://" : "http://") + bound_.text() + path;
}

void StreamingHTTPServer::serve() {
    while (!stop_) {
        pollfd entry{listener_, POLLIN, 0};
        // The 50 ms timeout bounds how long a stop goes unnoticed.
        if (::poll(&entry, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors: no busy loop
            continue;
        }
        ++connections_;
        std::lock_guard lock(mutex_);
        // Finished connections are joined as new ones come, so a long run keeps no dead threads.
        workers_.remove_if([](Worker& worker) {
            // A worker that is not done may still be waiting for the mutex held here, so joining
            // it would deadlock.
            if (!worker.done) return false;
            worker.thread.join();
            return true;
        });
        live_.insert(fd);
        // A list keeps its elements in place, so the thread can hold a reference to its entry
        // while others come and go.
        auto& worker = workers_.emplace_back();
        worker.thread = std::thread([this, fd, &worker] {
            handle(fd);
            worker.done = true;
        });
    }
}

void StreamingHTTPServer::handle(int fd) {
    bool reset = false;
    try {
        if (!tls_) {
            PlainWire wire(fd);
            wire.client = remoteEndpoint(fd);
            wire.local = localEndpoint(fd);
            converse(wire);
        } else {
            // SSL_free leaves a descriptor given by SSL_set_fd open, so the close at the end is
            // the only one.
            std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->context), &SSL_free);
            SSL_set_fd(ssl.get(), fd);
            // A failed handshake skips to the common ending; the connection was already counted.
            if (SSL_accept(ssl.get()) == 1) {
                TlsWire wire(ssl.get());
                wire.client = remoteEndpoint(fd);
                wire.local = localEndpoint(fd);
                const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
                wire.serverName = name ? name : "";
                converse(wire);
                // Skipped when converse throws, so an aborted answer ends without close_notify and
                // the client can tell it was cut off.
                SSL_shutdown(ssl.get());  // sends our close_notify; the client's is not waited for
            }
            ERR_clear_error();
        }
    } catch (const ResetRequested&) {
        reset = true;
    } catch (const std::exception&) {
        // Anything else ends this connection only; the client sees it closed.
    }
    if (!reset) {
        // Our end first, then what the client still sends is read away for a moment: closing with unread bytes
        // would reset the connection and could destroy the answer before the client read it.
        ::shutdown(fd, SHUT_WR);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        char scratch[pieceSize];
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) == 0) continue;
            // Does not block even if poll failed. The client's end or an error finishes the drain
            // early.
            if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
        }
    }
    std::lock_guard lock(mutex_);
    live_.erase(fd);
    // This path sent no FIN beforehand, so the reset is what ends the connection.
    if (reset) {
        closeWithReset(fd);
    } else {
        ::close(fd);
    }
}  // the descriptor closes only after it left live_, so the destructor never shuts down a reused one

void StreamingHTTPServer::converse(Exchange::Wire& wire) {
    while (!stop_) {
        RequestHead head;
        HeadRead read = takeHead(wire, head.raw);
        if (read == HeadRead::ended) return;
        if (read == HeadRead::tooLarge) {
            // Built without a parsed head: just the first 64 KiB as raw bytes, and keepAlive off
            // so that the answer announces the close.
            Exchange refusal(wire, RequestHead{.raw = wire.pending.substr(0, headLimit), .keepAlive = false}, stop_);
            refusal.respond(431, "text/plain", "request head too large\n");
            return;
        }
        // A parser handles a single message, so every request gets a fresh one.
        wire.parser.emplace();
        wire.parser->header_limit(static_cast<std::uint32_t>(headLimit + 1024));  // the limit above is the one
        // The library's default limit would refuse large request bodies.
        wire.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code error;
        // Receives the head alone; body bytes wait in pending until readBody asks for them.
        wire.parser->put(boost::asio::buffer(head.raw), error);
        bool parsed = !error && wire.parser->is_header_done();
        if (parsed) {
            const auto& request = wire.parser->get();
            head.method = std::string(request.method_string());
            head.target = std::string(request.target());
            head.version = request.version();
            head.keepAlive = request.keep_alive();
            for (const auto& field : request)
                head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
        } else {
            head.keepAlive = false;
            // Dropped so that bodyDone reports nothing to read after a malformed head.
            wire.parser.reset();
        }
        Exchange exchange(wire, std::move(head), stop_);
        // Runs ahead of the 400 below, and takes the head from the exchange because it was moved
        // there.
        if (options_.observer) options_.observer(exchange.head(), exchange);
        if (!parsed) {
            exchange.respond(400, "text/plain", "malformed request head\n");
            return;
        }
        handler_(exchange);
        // Covers a handler that returned without answering; one that throws gets no 500, as the
        // exception goes straight to handle.
        if (!exchange.headWritten()) exchange.respond(500, "text/plain", "no answer\n");
        // After a short answer the client would take the next status line for missing body bytes,
        // so the connection has to end here.
        if (!exchange.answerComplete() || !exchange.keepsAlive()) return;
        // The rest of an unread body stands between this request and the next.
        if (!exchange.bodyDone()) exchange.readBody([](std::string_view) {});
    }
}

}  // namespace tovek::testpeers
