#include "OriginRoutes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <boost/json.hpp>

#include "Platform/Bytes.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace tovek::testpeers {
namespace {

constexpr std::size_t pieceSize = 64 * 1024;

// The pattern from offset 0 over a piece and one more cycle, so any piece of it starts at offset % 251.
const std::string& patternRun() {
    static const std::string run = [] {
        std::string bytes(pieceSize + 251, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = originPatternByte(i);
        return bytes;
    }();
    return run;
}

// `total` bytes of the pattern, at most `bytesPerSecond` (0: as fast as the client takes them).
void streamPattern(Exchange& exchange, std::uint64_t total, std::uint64_t bytesPerSecond) {
    auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (sent < total) {
        std::uint64_t due = total;
        if (bytesPerSecond != 0) {
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            due = std::min<std::uint64_t>(total,
                                          static_cast<std::uint64_t>(elapsed * static_cast<double>(bytesPerSecond)));
            if (due <= sent) {
                double next = static_cast<double>(sent + 1) / static_cast<double>(bytesPerSecond) - elapsed;
                exchange.pause(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(std::clamp(next, 0.001, 0.1))));
                continue;
            }
        }
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(due - sent, pieceSize));
        exchange.writeBody(std::string_view(patternRun()).substr(sent % 251, count));
        sent += count;
    }
}

// A non-negative integer parameter; `fallback` when absent, nullopt when malformed.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parameter(const RequestHead& head, std::string_view key, std::uint64_t fallback) {
    auto text = head.query(key);
    return text ? number(*text) : fallback;
}

void badRequest(Exchange& exchange, const std::string& why) {
    exchange.closeAfter();
    exchange.respond(400, "text/plain", why + "\n");
}

void serveUpload(Exchange& exchange) {
    auto rate = parameter(exchange.head(), "rate", 0);
    auto hold = parameter(exchange.head(), "hold", 0);
    if (!rate || !hold) return badRequest(exchange, "rate and hold are whole numbers");
    crypto::Hasher digest(crypto::HashAlgorithm::sha256);
    std::uint64_t count = exchange.readBody([&](std::string_view piece) { digest.update(asBytes(piece)); }, *rate);
    exchange.pause(std::chrono::seconds(*hold));
    boost::json::object answer{{"bytes", count}, {"sha256", hexString(digest.finish())}};
    exchange.respond(200, "application/json", boost::json::serialize(answer));
}

// Text for a JSON string: as it is when it is UTF-8, else each byte as the Latin-1 character of its value.
std::string jsonText(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        if (length == 0 || i + length > bytes.size()) break;
        bool continued = true;
        for (std::size_t k = 1; k < length; ++k)
            continued = continued && (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        if (!continued) break;
        i += length;
    }
    if (i == bytes.size()) return std::string(bytes);
    std::string latin;
    for (char c : bytes) {
        auto value = static_cast<unsigned char>(c);
        if (value < 0x80) {
            latin += c;
        } else {
            latin += static_cast<char>(0xC0 | (value >> 6));
            latin += static_cast<char>(0x80 | (value & 0x3F));
        }
    }
    return latin;
}

}  // namespace

void serveOrigin(Exchange& exchange) {
    const RequestHead& head = exchange.head();
    const std::string path = head.path();
    if (path == "/") return exchange.respond(200, "text/plain", "ok\n");
    if (path == "/ip") return exchange.respond(200, "text/plain", exchange.client().address);
    if (path == "/head") return exchange.respond(200, "application/octet-stream", head.raw);
    if (path == "/upload") return serveUpload(exchange);
    if (path.starts_with("/bytes/")) {
        auto total = number(std::string_view(path).substr(7));
        if (!total) return badRequest(exchange, "/bytes/N takes a whole number");
        exchange.writeHead(200, {{"Content-Type", "application/octet-stream"}}, *total);
        return streamPattern(exchange, *total, 0);
    }
    if (path == "/slow") {
        auto rate = parameter(head, "rate", 0);
        auto seconds = parameter(head, "seconds", 0);
        if (!rate || !seconds || *rate == 0) return badRequest(exchange, "/slow takes rate=B (B > 0) and seconds=S");
        std::uint64_t total = *rate * *seconds;
        exchange.writeHead(200, {{"Content-Type", "application/octet-stream"}}, total);
        return streamPattern(exchange, total, *rate);
    }
    exchange.respond(404, "text/plain", "no such path\n");
}

RequestLog::RequestLog(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open the log " + path + ": " + std::strerror(errno));
}

RequestLog::~RequestLog() { ::close(fd_); }

void RequestLog::record(const RequestHead& head, const Exchange& exchange) {
    boost::json::object line{
        {"server", exchange.local().text()},
        {"tls", exchange.tls()},
        {"serverName", jsonText(exchange.serverName())},
        {"client", exchange.client().address},
        {"clientPort", exchange.client().port},
        {"method", jsonText(head.method)},
        {"target", jsonText(head.target)},
        {"host", jsonText(head.host())},
        {"head", encoding::base64Encode(asBytes(head.raw))},
    };
    std::string text = boost::json::serialize(line) + "\n";
    std::lock_guard lock(mutex_);
    // One write per line, so a reader never sees half of one.
    if (::write(fd_, text.data(), text.size()) < 0) {
        // A full disk loses a log line; the test reading the log then fails on what it lacks.
    }
}

}  // namespace tovek::testpeers
