#include "GuardDomain/Proxy/HTTPGatewayStream.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Net/HostText.hpp"

namespace tovek {
namespace {

constexpr std::string_view headTerminator = "\r\n\r\n";

bool isControl(char c) noexcept {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool isAlphanumeric(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host name as DNS writes it: labels of letters, digits and inner hyphens, 1 to 63 bytes each,
// at most 253 bytes in all; one final dot (the root) is allowed.
bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    if (name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return false;
    }
    std::size_t labelStart = 0;
    for (;;) {
        std::size_t dot = name.find('.', labelStart);
        std::string_view label = name.substr(labelStart, dot == std::string_view::npos ? name.npos : dot - labelStart);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlphanumeric(c) || c == '-'; })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        labelStart = dot + 1;
    }
}

std::string authority(const Destination& destination) {
    std::string host;
    switch (destination.kind()) {
        case Destination::Kind::ipv4:
        case Destination::Kind::ipv6: {
            std::size_t size = destination.kind() == Destination::Kind::ipv4 ? 4 : 16;
            if (destination.addressBytes().size() != size) {
                throw GuardError::invalidProfile();
            }
            std::optional<std::string> text = ipAddressText(destination.addressBytes());
            if (!text) {
                throw GuardError::invalidProfile();
            }
            host = platform::net::bracketedHost(*text);
            break;
        }
        case Destination::Kind::domain:
            if (!isHostName(destination.host())) {
                throw GuardError::invalidProfile();
            }
            host = destination.host();
            break;
    }
    if (destination.port() == 0) {
        throw GuardError::invalidProfile();
    }
    return host + ":" + std::to_string(destination.port());
}

std::uint16_t peerPort(const TunnelProfile::Peer& peer) {
    if (peer.port < 1 || peer.port > 65535) {
        throw GuardError::invalidProfile();
    }
    return static_cast<std::uint16_t>(peer.port);
}

AppleStreamPtr gatewaySocket(const rt::any_io_executor& executor, const PhysicalSelectionPtr& selection,
                             const TunnelProfile::Peer& peer) {
    if (peer.localGatewayPort) {
        return TcpStream::loopbackRelay(executor, *peer.localGatewayPort);
    }
    return TcpStream::physical(executor, selection, peer.host, peerPort(peer));
}

// The first "\r\n\r\n" in `buffer`, searching from `from`; npos when there is none.
std::size_t findTerminator(const Bytes& buffer, std::size_t from) {
    auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(from, buffer.size()));
    auto found = std::search(begin, buffer.end(), headTerminator.begin(), headTerminator.end(),
                             [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
    return found == buffer.end() ? std::string_view::npos : static_cast<std::size_t>(found - buffer.begin());
}

// "HTTP/1.0 200 ..." or "HTTP/1.1 200 ...", pieces separated by any number of spaces; the reason
// phrase and the header lines after the status line do not matter. Only ASCII is compared, so
// bytes that are not UTF-8 cannot make a line pass.
bool acceptsTunnel(std::string_view head) {
    std::string_view status = head.substr(0, head.find('\r'));
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < status.size() && pieces.size() < 2) {
        std::size_t space = status.find(' ', at);
        std::size_t end = space == std::string_view::npos ? status.size() : space;
        if (end > at) {
            pieces.push_back(status.substr(at, end - at));
        }
        at = end + 1;
    }
    return pieces.size() == 2 && (pieces[0] == "HTTP/1.0" || pieces[0] == "HTTP/1.1") && pieces[1] == "200";
}

}  // namespace

Bytes HTTPGatewayStream::connectRequest(const TunnelProfile::Peer& peer, const Destination& destination) {
    std::string target = authority(destination);
    auto username = peer.options.find("username");
    if (username == peer.options.end() || username->second.empty() || username->second.find(':') != std::string::npos) {
        throw GuardError::invalidProfile();
    }
    const std::string& user = username->second;
    if (std::any_of(user.begin(), user.end(), isControl) ||
        std::any_of(peer.credential.begin(), peer.credential.end(), isControl)) {
        throw GuardError::invalidProfile();
    }
    peerPort(peer);

    Bytes secret;
    secret.reserve(user.size() + 1 + peer.credential.size());
    secret.insert(secret.end(), user.begin(), user.end());
    secret.push_back(':');
    secret.insert(secret.end(), peer.credential.begin(), peer.credential.end());
    std::string token = encoding::base64Encode(secret);
    crypto::secureWipe(secret);

    std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: Basic ";
    Bytes request;
    request.reserve(text.size() + token.size() + 4);
    request.insert(request.end(), text.begin(), text.end());
    request.insert(request.end(), token.begin(), token.end());
    request.insert(request.end(), headTerminator.begin(), headTerminator.end());
    crypto::secureWipe({reinterpret_cast<std::uint8_t*>(token.data()), token.size()});
    return request;
}

HTTPGatewayStream::HTTPGatewayStream(const rt::any_io_executor& executor, const PhysicalSelectionPtr& selection,
                                     const TunnelProfile::Peer& peer, const Destination& destination)
    : HTTPGatewayStream(executor, gatewaySocket(executor, selection, peer), peer, destination) {}

HTTPGatewayStream::HTTPGatewayStream(const rt::any_io_executor& executor, AppleStreamPtr socket,
                                     const TunnelProfile::Peer& peer, const Destination& destination)
    : rt::Actor(executor), socket_(std::move(socket)), request_(connectRequest(peer, destination)) {
    if (!socket_) {
        throw GuardError::invalidProfile();
    }
}

HTTPGatewayStream::~HTTPGatewayStream() { crypto::secureWipe(request_); }

rt::Awaitable<void> HTTPGatewayStream::start(StartOptions) {
    auto body = [this]() -> rt::Awaitable<void> {
        if (started_) {
            throw GuardError::busy();  // and the tunnel that stands is left alone
        }
        started_ = true;
        std::exception_ptr failure;
        try {
            co_await exchange();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            abandon();
            if (cancelled_.load(std::memory_order_acquire)) {
                throw rt::CancellationError{};  // whatever the socket said, the owner ended it
            }
            std::rethrow_exception(failure);
        }
    };
    co_await onActor(std::move(body));
}

rt::Awaitable<void> HTTPGatewayStream::exchange() {
    if (cancelled_.load(std::memory_order_acquire)) {
        throw rt::CancellationError{};
    }
    co_await socket_->start({.waitUntilReady = true, .failWhenUnreachable = true});

    Bytes request = std::move(request_);
    request_.clear();
    co_await socket_->send(std::move(request), false);

    const rt::Instant deadline = rt::now() + responseDeadline;
    Bytes buffer;
    for (;;) {
        if (ended_) {
            throw GuardError::server(code::HTTP_PROXY_CONNECT_RESPONSE);
        }
        rt::Duration left = deadline - rt::now();
        if (left <= rt::Duration::zero()) {
            throw GuardError::server(code::PROBE_TIMEOUT);
        }
        StreamChunk chunk = co_await socket_->receive(responseReadSize, left);
        std::size_t searchFrom = buffer.size() < 3 ? 0 : buffer.size() - 3;
        buffer.insert(buffer.end(), chunk.bytes.begin(), chunk.bytes.end());
        ended_ = chunk.ended;

        std::size_t terminator = findTerminator(buffer, searchFrom);
        if (terminator == std::string_view::npos) {
            if (buffer.size() >= responseHeadLimit || ended_) {
                throw GuardError::server(code::HTTP_PROXY_CONNECT_RESPONSE);
            }
            continue;
        }
        if (!acceptsTunnel(toString(ByteView(buffer).first(terminator)))) {
            throw GuardError::server(code::HTTP_PROXY_CONNECT_REJECTED);
        }
        remainder_.assign(buffer.begin() + static_cast<std::ptrdiff_t>(terminator + headTerminator.size()),
                          buffer.end());
        remainderOffset_ = 0;
        co_return;
    }
}

rt::Awaitable<StreamChunk> HTTPGatewayStream::receive(std::size_t maximum, std::optional<rt::Duration> timeout) {
    if (maximum < 1 || maximum > AppleStream::maximumReceive) {
        throw GuardError::invalidProfile();
    }
    auto body = [this, maximum, timeout]() -> rt::Awaitable<StreamChunk> {
        StreamChunk chunk;
        std::size_t held = remainder_.size() - remainderOffset_;
        if (held > 0) {
            // What followed the response head comes first, `maximum` at a time; the rest waits
            // for the next call, and the end is told only with the last of it.
            std::size_t take = std::min(held, maximum);
            auto from = remainder_.begin() + static_cast<std::ptrdiff_t>(remainderOffset_);
            chunk.bytes.assign(from, from + static_cast<std::ptrdiff_t>(take));
            remainderOffset_ += take;
            if (remainderOffset_ == remainder_.size()) {
                remainder_.clear();
                remainderOffset_ = 0;
            }
            chunk.ended = ended_ && remainder_.empty();
            co_return chunk;
        }
        if (ended_) {
            chunk.ended = true;
            co_return chunk;
        }
        chunk = co_await socket_->receive(maximum, timeout);
        ended_ = chunk.ended;
        co_return chunk;
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<void> HTTPGatewayStream::send(Bytes bytes, bool end) { return socket_->send(std::move(bytes), end); }

void HTTPGatewayStream::cancel() noexcept {
    cancelled_.store(true, std::memory_order_release);
    abandon();
}

void HTTPGatewayStream::finish(std::exception_ptr error) { socket_->finish(std::move(error)); }

// The socket's cancel() answers its pending start with a cancellation too.
void HTTPGatewayStream::abandon() noexcept { socket_->cancel(); }

}  // namespace tovek
