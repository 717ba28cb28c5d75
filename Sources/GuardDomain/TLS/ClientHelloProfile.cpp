#include "GuardDomain/TLS/ClientHelloProfile.hpp"

#include <algorithm>
#include <cctype>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/TLS/RealityHandshake.hpp"
#include "GuardDomain/TLS/WireCursor.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {

namespace {

constexpr std::uint16_t extServerName = 0;
constexpr std::uint16_t extSupportedGroups = 10;
constexpr std::uint16_t extALPN = 16;
constexpr std::uint16_t extApplicationSettings = 17513;  // ALPS, the code point of that browser generation
constexpr std::size_t maxApplicationSettings = 4096;

// Appends big-endian integers and length-prefixed blocks.
class Writer {
public:
    Bytes bytes;

    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { wire::append16(bytes, v); }
    void raw(ByteView v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
    void raw(std::initializer_list<std::uint8_t> v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
    // An extension: type, 2-byte length, body.
    void extension(std::uint16_t type, ByteView body) {
        u16(type);
        raw(RealityHandshake::length(body, 2));
    }
    void extension(std::uint16_t type, std::initializer_list<std::uint8_t> body) {
        extension(type, ByteView(body.begin(), body.size()));
    }
};

Bytes serverNameExtensionBody(std::string_view name) {
    Bytes entry = {0x00};  // host_name
    const Bytes named = RealityHandshake::length(asBytes(name), 2);
    entry.insert(entry.end(), named.begin(), named.end());
    return RealityHandshake::length(entry, 2);
}

// Handshake header and the fixed start of the body up to the cipher suites.
Bytes helloMessage(ByteView random, ByteView suites, ByteView extensions) {
    Writer body;
    body.u16(0x0303);
    body.raw(random);
    body.u8(32);
    body.raw(Bytes(32, 0));  // the session id REALITY seals later
    body.raw(RealityHandshake::length(suites, 2));
    body.raw({0x01, 0x00});  // compression: null only
    body.raw(RealityHandshake::length(extensions, 2));
    Bytes message = {0x01};
    const Bytes framed = RealityHandshake::length(body.bytes, 3);
    message.insert(message.end(), framed.begin(), framed.end());
    return message;
}

Bytes nativeHello(std::string_view serverName, ByteView random, ByteView share) {
    const Bytes suites = {0x13, 0x01, 0x13, 0x02, 0x13, 0x03};
    Writer ext;
    ext.extension(extServerName, serverNameExtensionBody(serverName));
    ext.extension(extSupportedGroups, {0x00, 0x02, 0x00, 0x1d});  // x25519 only: no HelloRetryRequest possible
    ext.extension(13, {0x00, 0x0c, 0x08, 0x07, 0x04, 0x03, 0x08, 0x04, 0x05, 0x03, 0x08, 0x05, 0x08, 0x06});
    ext.extension(43, {0x02, 0x03, 0x04});  // supported_versions: TLS 1.3
    ext.extension(45, {0x01, 0x01});        // psk_key_exchange_modes: psk_dhe_ke
    Writer keyShare;
    keyShare.u16(0x0024);
    keyShare.u16(0x001d);
    keyShare.raw(RealityHandshake::length(share, 2));
    ext.extension(51, keyShare.bytes);  // last, so the share ends the message
    return helloMessage(random, suites, ext.bytes);
}

Bytes chromeHello(std::string_view serverName, ByteView random, ByteView share,
                  const ClientHelloProfile::Grease& grease) {
    Writer suites;
    suites.u16(grease.cipher);
    suites.raw({0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xc0, 0x2b, 0xc0, 0x2f, 0xc0, 0x2c, 0xc0, 0x30, 0xcc,
                0xa9, 0xcc, 0xa8, 0xc0, 0x13, 0xc0, 0x14, 0x00, 0x9c, 0x00, 0x9d, 0x00, 0x2f, 0x00, 0x35});

    Writer ext;
    ext.extension(grease.extension1, {});
    ext.extension(extServerName, serverNameExtensionBody(serverName));
    ext.extension(23, {});          // extended_master_secret
    ext.extension(0xff01, {0x00});  // renegotiation_info
    Writer groups;
    groups.u16(8);
    groups.u16(grease.group);
    groups.raw({0x00, 0x1d, 0x00, 0x17, 0x00, 0x18});  // x25519, secp256r1, secp384r1
    ext.extension(extSupportedGroups, groups.bytes);
    ext.extension(11, {0x01, 0x00});  // ec_point_formats: uncompressed
    ext.extension(35, {});            // session_ticket
    ext.extension(extALPN, {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'});
    ext.extension(5, {0x01, 0x00, 0x00, 0x00, 0x00});  // status_request: OCSP
    ext.extension(13, {0x00, 0x10, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03, 0x08, 0x05, 0x05, 0x01, 0x08, 0x06,
                       0x06, 0x01});
    ext.extension(18, {});  // signed_certificate_timestamp
    Writer keyShare;
    keyShare.u16(0x0029);
    keyShare.u16(grease.group);
    keyShare.raw({0x00, 0x01, 0x00});
    keyShare.u16(0x001d);
    keyShare.raw(RealityHandshake::length(share, 2));
    ext.extension(51, keyShare.bytes);
    ext.extension(45, {0x01, 0x01});
    Writer versions;
    versions.u8(6);
    versions.u16(grease.version);
    versions.raw({0x03, 0x04, 0x03, 0x03});
    ext.extension(43, versions.bytes);
    ext.extension(27, {0x02, 0x00, 0x02});                                // compress_certificate: brotli
    ext.extension(extApplicationSettings, {0x00, 0x03, 0x02, 'h', '2'});  // ALPS for h2
    ext.extension(grease.extension2, {0x00});

    // The padding extension (RFC 7685) lifts hellos of 256-511 bytes to 512, as
    // the browser does to step around middleboxes that choke on those sizes.
    const std::size_t unpadded = helloMessage(random, suites.bytes, ext.bytes).size();
    if (unpadded >= 256 && unpadded <= 511) {
        const std::size_t padding = unpadded + 4 < 512 ? 512 - unpadded - 4 : 1;
        ext.extension(21, Bytes(padding, 0));
    }
    return helloMessage(random, suites.bytes, ext.bytes);
}

bool isGrease(std::uint16_t value) { return (value & 0x0f0f) == 0x0a0a && (value >> 12) == ((value >> 4) & 0x0f); }

}  // namespace

std::string ClientHelloProfile::name(std::string_view text) {
    const std::string value = asciiLowercased(text);
    if (value.empty() || value == "native" || value == "none") return std::string(native);
    if (value == "chrome" || value == "chrome120" || value == "chrome_120" || value == "chrome-120" ||
        value == chrome120) {
        return std::string(chrome120);
    }
    throw GuardError::unsupportedProtocol("TLS fingerprint");
}

std::string ClientHelloProfile::request(const std::map<std::string, std::string>& options) {
    auto lookup = [&](const char* key) -> std::optional<std::string_view> {
        const auto found = options.find(key);
        if (found == options.end()) return std::nullopt;
        return std::string_view(found->second);
    };
    return request(lookup("fp"), lookup("fingerprint"));
}

std::string ClientHelloProfile::request(std::optional<std::string_view> fp,
                                        std::optional<std::string_view> fingerprint) {
    if (fp && fingerprint) {
        // Compared by canonical name, so "chrome" and "chrome120" agree; an
        // unknown name is reported as such rather than as a conflict.
        if (name(*fp) != name(*fingerprint)) throw GuardError::invalidProfile();
        return std::string(*fp);
    }
    if (fp) return std::string(*fp);
    if (fingerprint) return std::string(*fingerprint);
    return "";
}

ClientHelloProfile::Grease ClientHelloProfile::randomGrease() {
    // From the secure source and independent of the hello's random, so that
    // nothing observable correlates with it.
    const Bytes draws = crypto::randomBytes(5);
    auto value = [](std::uint8_t draw) {
        const auto nibble = static_cast<std::uint16_t>(draw & 0x0f);
        return static_cast<std::uint16_t>((nibble << 12) | 0x0a00 | (nibble << 4) | 0x0a);
    };
    Grease grease{value(draws[0]), value(draws[1]), value(draws[2]), value(draws[3]), value(draws[4])};
    if (grease.extension2 == grease.extension1) grease.extension2 ^= 0x1010;
    return grease;
}

Bytes ClientHelloProfile::hello(std::string_view serverName, ByteView random, ByteView share,
                                std::string_view profile) {
    return hello(serverName, random, share, profile, randomGrease());
}

Bytes ClientHelloProfile::hello(std::string_view serverName, ByteView random, ByteView share, std::string_view profile,
                                const Grease& grease) {
    if (random.size() != 32 || share.size() != 32 || serverName.empty() || serverName.size() > 253 ||
        !std::all_of(serverName.begin(), serverName.end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) {
        throw GuardError::invalidProfile();
    }
    const std::string canonical = name(profile);
    if (canonical == native) return nativeHello(serverName, random, share);
    for (std::uint16_t value : {grease.cipher, grease.group, grease.version, grease.extension1, grease.extension2}) {
        if (!isGrease(value)) throw GuardError::invalidProfile();
    }
    if (grease.extension1 == grease.extension2) throw GuardError::invalidProfile();
    return chromeHello(serverName, random, share, grease);
}

bool ClientHelloProfile::serverExtensions(ByteView body, std::string_view profile) {
    const bool chrome = name(profile) == chrome120;
    WireCursor cursor(body);
    const ByteView block = cursor.prefixed(2);
    cursor.exhausted();
    const auto found = RealityHandshake::extensions(block);

    std::optional<std::string> alpn;
    for (const auto& [type, value] : found) {
        switch (type) {
            case extServerName:
                if (!value.empty()) throw GuardError::server(code::TLS_TRAILING_BYTES);
                break;
            case extSupportedGroups: {
                // Informational for the client (RFC 8446 4.2.7): only its form is checked.
                if (value.size() < 4 || value.size() % 2 != 0 ||
                    std::size_t{wire::load16(value.data())} != value.size() - 2) {
                    throw GuardError::server(code::TLS_SUPPORTED_GROUPS);
                }
                break;
            }
            case extALPN: {
                if (!chrome) throw GuardError::server(code::TLS_UNOFFERED_EXTENSION);
                WireCursor names(value);
                WireCursor list(names.prefixed(2));
                const std::string chosen = toString(list.prefixed(1));
                if (!list.atEnd() || !names.atEnd() || (chosen != "h2" && chosen != "http/1.1")) {
                    throw GuardError::server(code::TLS_UNOFFERED_EXTENSION);
                }
                alpn = chosen;
                break;
            }
            case extApplicationSettings:
                if (!chrome) throw GuardError::server(code::TLS_UNOFFERED_EXTENSION);
                if (value.size() > maxApplicationSettings) throw GuardError::server(code::TLS_ALPS_SETTINGS);
                break;
            default:
                throw GuardError::server(code::TLS_UNOFFERED_EXTENSION);
        }
    }
    const bool settings = found.count(extApplicationSettings) != 0;
    if (settings && alpn != "h2") throw GuardError::server(code::TLS_ALPS_SETTINGS);
    return settings;
}

Bytes ClientHelloProfile::clientExtensions(bool applicationSettings) {
    if (!applicationSettings) return {};
    // The HTTP/2 SETTINGS the browser announces: HEADER_TABLE_SIZE 65,536,
    // ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 6,291,456, MAX_HEADER_LIST_SIZE 262,144.
    // The server never acts on them: the inner protocol is not HTTP/2.
    const Bytes settings = {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x04, 0x00, 0x60, 0x00, 0x00, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00};
    Writer ext;
    ext.extension(extApplicationSettings, settings);
    return TLSHandshake(8, RealityHandshake::length(ext.bytes, 2)).encoded();
}

}  // namespace tovek
