/*
 * Runs a threaded test web server on blocking sockets. The accept thread in serve() polls the
 * listener in short slices and gives each accepted descriptor to a new worker, which does the TLS
 * handshake when an identity is set and lets converse() loop over read, record, handler and
 * answer. The threads and callers share the request log and the set of live descriptors under
 * mutex_, while stop_ is an atomic flag that the waits look at. Shutdown keeps a fixed order:
 * raise stop_, join the accept thread, shut down live sockets, join the workers, close the
 * listener.
 */
#include "HTTPSServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Asio is compiled separately in this project; its TLS part is needed only by the test servers, here.
#include <boost/asio/ssl/impl/src.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Platform/Encoding/ASCII.hpp"

namespace tovek::testpeers {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Sleeps in short slices so that a stopping server is not held up.
void pause(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
    auto end = std::chrono::steady_clock::now() + total;
    while (!stop && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(10), end - std::chrono::steady_clock::now()));
    }
}

std::string head(const Answer& answer, bool keepAlive) {
    std::string reason(http::obsolete_reason(static_cast<http::status>(answer.status)));
    std::string text =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + (reason.empty() ? "Status" : reason) + "\r\n";
    if (!answer.contentType.empty()) text += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto& [name, value] : answer.headers)
        text += name + ": " + value + "\r\n";
    // Announces the whole body even when resetAfter will cut it: a 100-byte body with resetAfter
    // 10 promises 100 and delivers 10, so the client can tell that the answer is incomplete.
    if (answer.announceLength) text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    text += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return text + "\r\n";
}

// Serves requests on one connection until either side ends it. Returns true when the connection is to be reset.
template <class Stream>
bool converse(Stream& stream, asio::ip::tcp::socket& socket, const std::string& serverName,
              const HTTPSServer::Handler& handler, const std::atomic<bool>& stop,
              const std::function<void(const SeenRequest&)>& record) {
    // Lives across requests because a read may take in bytes of the next request; the parser
    // handles one message and is made anew each turn.
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    while (!stop) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        http::read(stream, buffer, parser, error);
        if (error) return false;
        auto& request = parser.get();
        SeenRequest seen{
            std::string(request.method_string()), std::string(request.target()), {}, request.body(), {}, serverName};
        boost::system::error_code unknown;
        auto from = socket.remote_endpoint(unknown).address();
        if (from.is_v6() && from.to_v6().is_v4_mapped())
            from = asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
        if (!unknown) seen.client = from.to_string();
        for (const auto& field : request) {
            seen.headers[asciiLowercased(std::string(field.name_string()))] = std::string(field.value());
            seen.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        // Recorded before the handler runs, so a request that is stalled, reset or still being
        // answered already shows in requests(). The handler is called without the mutex, from
        // several connection threads at once when clients overlap.
        record(seen);
        Answer answer = handler(seen);
        if (answer.stall) {
            stallUntil(stop, socket.native_handle());
            return false;
        }
        pause(stop, answer.headDelay);
        // The connection can carry another request only if the client allows it and the end of
        // this body is known: without Content-Length the close marks the end, and after a reset
        // nothing can follow.
        bool keepAlive = request.keep_alive() && !answer.close && answer.announceLength && !answer.resetAfter;
        asio::write(stream, asio::buffer(head(answer, keepAlive)), error);
        std::size_t total = answer.resetAfter ? std::min(*answer.resetAfter, answer.body.size()) : answer.body.size();
        // Zero means one piece holding everything; the floor of 1 keeps the step above zero for an
        // empty body. With 10 bytes and pieceSize 4 the loop writes 4, 4 and 2 bytes and waits
        // twice, since the first piece goes out without a wait.
        std::size_t piece = answer.pieceSize == 0 ? std::max<std::size_t>(total, 1) : answer.pieceSize;
        for (std::size_t sent = 0; !error && sent < total && !stop; sent += piece) {
            if (sent != 0) pause(stop, answer.pieceDelay);
            asio::write(stream, asio::buffer(answer.body.data() + sent, std::min(piece, total - sent)), error);
        }
        if (error) return false;
        if (answer.resetAfter) return true;
        if (!keepAlive) return false;
    }
    return false;
}

}  // namespace

int listenOn(const std::string& address, std::uint16_t wanted, std::uint16_t& port) {
    bool ipv6 = address.find(':') != std::string::npos;
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(wanted);
        if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) fail("address " + address);
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(wanted);
        if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) fail("address " + address);
        length = sizeof *in4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
        // close() may overwrite errno, and fail() has to report why bind or listen failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("bind/listen " + address);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

int acceptSlice(int listener) {
    pollfd entry{listener, POLLIN, 0};
    // The short timeout returns control to serve(), which can then notice stop_; a failed poll is
    // reported as quiet too.
    if (::poll(&entry, 1, 50) <= 0) return -1;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        timeval limit{10, 0};  // no read of a test peer blocks for ever
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

void stallUntil(const std::atomic<bool>& stop, int fd) {
    while (!stop) {
        pollfd entry{fd, POLLIN, 0};
        // Zero is a timeout, so stop is looked at again; data, a hang-up or a poll error ends the
        // stall.
        if (::poll(&entry, 1, 20) != 0) return;
    }
}

std::string SeenRequest::host() const {
    auto found = headers.find("host");
    return found == headers.end() ? std::string() : found->second;
}

HTTPSServer::HTTPSServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    listener_ = listenOn(options_.address, options_.port, port_);
    thread_ = std::thread([this] { serve(); });
}

HTTPSServer::~HTTPSServer() {
    stop_ = true;
    // Joined first, so that live_ and workers_ gain no more entries.
    thread_.join();
    {
        // Shutting the sockets down wakes workers blocked in a read. The lock ends with this block
        // because handle() takes the same mutex on its way out, and joining while holding it would
        // deadlock.
        std::lock_guard lock(mutex_);
        for (int fd : live_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_)
        worker.join();
    ::close(listener_);
}

std::string HTTPSServer::url(const std::string& path) const {
    // An IPv6 address needs brackets to keep its colons apart from the port: ::1 with port 8443
    // becomes [::1]:8443. The path is appended as it is, so it must bring its own leading slash.
    bool ipv6 = options_.address.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + options_.address + "]" : options_.address;
    return (tls() ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<SeenRequest> HTTPSServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HTTPSServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void HTTPSServer::serve() {
    while (!stop_) {
        int fd = acceptSlice(listener_);
        if (fd < 0) continue;
        // Counted before any handshake, so connections that fail TLS or never send a request are
        // included.
        ++connections_;
        std::lock_guard lock(mutex_);
        // Registered before its worker starts, so the worker's erase finds the entry. Finished
        // workers stay in workers_ until the destructor joins them.
        live_.insert(fd);
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

void HTTPSServer::handle(int fd) {
    namespace ssl = asio::ssl;
    asio::io_context io;
    bool ipv6 = options_.address.find(':') != std::string::npos;
    asio::ip::tcp::socket socket(io, ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
    auto record = [this](const SeenRequest& seen) {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
    };
    bool reset = false;
    try {
        if (!options_.identity) {
            reset = converse(socket, socket, "", handler_, stop_, record);
        } else {
            ssl::context context(ssl::context::tls_server);
            context.use_certificate_chain(asio::buffer(options_.identity->certificatePem));
            context.use_private_key(asio::buffer(options_.identity->keyPem), ssl::context::pem);
            // Holds the socket by reference, so the socket outlives the TLS stream and can still
            // be given its linger option below.
            ssl::stream<asio::ip::tcp::socket&> stream(socket, context);
            boost::system::error_code error;
            stream.handshake(ssl::stream_base::server, error);
            if (!error) {
                const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                reset = converse(stream, socket, name ? name : "", handler_, stop_, record);
                // Skipped for a reset, so the client gets no orderly TLS close before the cut.
                if (!reset) stream.shutdown(error);
            }
        }
    } catch (const std::exception&) {
        // A broken test connection ends here; the test sees it as the client's failure.
    }
    // Declared after the socket and so destroyed before it: the mutex is released first, then the
    // socket closes.
    std::lock_guard lock(mutex_);
    live_.erase(fd);
    if (reset) {
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);  // closing now sends a reset
    }
}  // the socket closes the descriptor only after it left live_, so the destructor never shuts down a reused one

}  // namespace tovek::testpeers
