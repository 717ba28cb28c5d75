#include "GatewayPeers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Asio is compiled separately in this project; its TLS part is needed only by this test server.
#include <boost/asio/ssl/impl/src.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Harness/Command.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek::gatewaytest {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A listening TCP socket on the loopback address of the family, on a port the system chose.
int listenOnLoopback(bool ipv6, std::uint16_t& port) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 32) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("bind/listen");
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

// The next accepted connection, or -1 after a quiet slice.
int acceptSlice(int listener) {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) return -1;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        timeval limit{10, 0};  // no read of a test peer blocks for ever
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// Waits until stop is raised or the peer sends or closes something.
void stallUntil(const std::atomic<bool>& stop, int fd) {
    while (!stop) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) != 0) return;
    }
}

std::string reason(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 502:
            return "Bad Gateway";
        default:
            return "Status";
    }
}

}  // namespace

TestCA::TestCA(const fs::path& directory)
    : caFile(directory / "ca.pem"), certificateFile(directory / "server.pem"), keyFile(directory / "server.key") {
    fs::path caKey = directory / "ca.key";
    fs::path request = directory / "server.csr";
    fs::path extensions = directory / "server.ext";
    std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1,IP:::1\n"
                                 "extendedKeyUsage=serverAuth\n"
                                 "basicConstraints=critical,CA:FALSE\n";
    netns::runChecked({"openssl",
                       "req",
                       "-x509",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:prime256v1",
                       "-nodes",
                       "-keyout",
                       caKey.string(),
                       "-out",
                       caFile.string(),
                       "-days",
                       "2",
                       "-subj",
                       "/CN=Tovek gateway test CA",
                       "-addext",
                       "basicConstraints=critical,CA:TRUE",
                       "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
    netns::runChecked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", keyFile.string(), "-out", request.string(), "-subj", "/CN=gateway test target"});
    netns::runChecked({"openssl", "x509", "-req", "-in", request.string(), "-CA", caFile.string(), "-CAkey",
                       caKey.string(), "-CAcreateserial", "-out", certificateFile.string(), "-days", "2", "-extfile",
                       extensions.string()});
}

HTTPSServer::HTTPSServer(const TestCA& ca, Handler handler) : ca_(ca), handler_(std::move(handler)) {
    listener_ = listenOnLoopback(false, port_);
    thread_ = std::thread([this] { serve(); });
}

HTTPSServer::~HTTPSServer() {
    stop_ = true;
    thread_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : live_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_)
        worker.join();
    ::close(listener_);
}

std::string HTTPSServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> HTTPSServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HTTPSServer::serve() {
    while (!stop_) {
        int fd = acceptSlice(listener_);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        live_.insert(fd);
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

void HTTPSServer::handle(int fd) {
    namespace ssl = boost::asio::ssl;
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io, boost::asio::ip::tcp::v4(), fd);
    try {
        ssl::context context(ssl::context::tls_server);
        context.use_certificate_chain_file(ca_.certificateFile.string());
        context.use_private_key_file(ca_.keyFile.string(), ssl::context::pem);
        ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, context);
        boost::system::error_code error;
        stream.handshake(ssl::stream_base::server, error);
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        if (!error) http::read(stream, buffer, request, error);
        if (!error) {
            SeenRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
            for (const auto& field : request) {
                std::string name = asciiLowercased(std::string(field.name_string()));
                seen.headers[name] = std::string(field.value());
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(seen);
            }
            Answer answer = handler_(seen);
            if (answer.stall) {
                stallUntil(stop_, fd);
            } else {
                http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
                response.set(http::field::content_type, answer.contentType);
                response.set(http::field::connection, "close");
                response.body() = answer.body;
                response.prepare_payload();
                http::write(stream, response, error);
                stream.shutdown(error);
            }
        }
    } catch (const std::exception&) {
        // A broken test connection ends here; the test sees it as the client's failure.
    }
    std::lock_guard lock(mutex_);
    live_.erase(fd);
}  // the socket closes the descriptor only after it left live_, so the destructor never shuts down a reused one

ScriptedGateway::ScriptedGateway(unsigned status, bool ipv6) : status_(status) {
    listener_ = listenOnLoopback(ipv6, port_);
    thread_ = std::thread([this] { serve(); });
}

ScriptedGateway::~ScriptedGateway() {
    stop_ = true;
    thread_.join();
    for (auto& worker : workers_)
        worker.join();
    ::close(listener_);
}

std::vector<std::string> ScriptedGateway::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

void ScriptedGateway::serve() {
    while (!stop_) {
        int fd = acceptSlice(listener_);
        if (fd < 0) continue;
        ++connections_;
        workers_.emplace_back([this, fd] {
            std::string head;
            char chunk[1024];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                head.append(chunk, static_cast<std::size_t>(got));
            }
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
            }
            if (status_ == 0) {
                stallUntil(stop_, fd);
            } else {
                std::string reply = "HTTP/1.1 " + std::to_string(status_) + " " + reason(status_) + "\r\n";
                if (status_ == 407) reply += "Proxy-Authenticate: Basic realm=\"gateway\"\r\n";
                reply += "Content-Length: 0\r\nConnection: close\r\n\r\n";
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        });
    }
}

std::uint16_t closedPort() {
    std::uint16_t port = 0;
    ::close(listenOnLoopback(false, port));
    return port;
}

bool hasIPv6Loopback() {
    try {
        std::uint16_t port = 0;
        ::close(listenOnLoopback(true, port));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tovek::gatewaytest
