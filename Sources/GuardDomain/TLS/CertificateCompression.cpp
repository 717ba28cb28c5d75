#include "GuardDomain/TLS/CertificateCompression.hpp"

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/TLS/WireCursor.hpp"
#include "Platform/Compression/Brotli.hpp"

namespace tovek {

Bytes CertificateCompression::decode(ByteView body) {
    WireCursor cursor(body);
    if (cursor.number(2) != brotli) throw GuardError::server(code::TLS_CERT_COMPRESSION_ALGORITHM);
    const auto uncompressed = static_cast<std::size_t>(cursor.number(3));
    if (uncompressed == 0 || uncompressed > maxUncompressedLength) {
        throw GuardError::server(code::TLS_CERT_COMPRESSION_SIZE);
    }
    const ByteView compressed = cursor.prefixed(3);
    cursor.exhausted();
    if (compressed.empty()) throw GuardError::server(code::TLS_CERT_COMPRESSION_DATA);
    try {
        return platform::brotliDecompressExact(compressed, uncompressed);
    } catch (const platform::DecompressionError& e) {
        throw GuardError::server(e.kind() == platform::DecompressionError::Kind::initialization
                                     ? "TLS_CERT_COMPRESSION_INIT"
                                     : "TLS_CERT_COMPRESSION_DATA");
    }
}

}  // namespace tovek
