// Feeds arbitrary bytes to every parser of server handshake messages. Any
// outcome other than a value or a GuardError (a crash, a sanitizer report, a
// foreign exception) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/TLS/CertificateCompression.hpp"
#include "GuardDomain/TLS/ClientHelloProfile.hpp"
#include "GuardDomain/TLS/RealityHandshake.hpp"
#include "GuardDomain/TLS/TLS13.hpp"

namespace {

template <typename F>
void guarded(F&& f) {
    try {
        f();
    } catch (const tovek::GuardError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovek;
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    // The session id the ServerHello must echo (and the certificate's MAC key). The ServerHello seeds echo these
    // same bytes (make_seeds.py), so that runs start past the echo check, in the suite and key-share code.
    const Bytes key(32, 0x11);
    switch (data[0] % 6) {
        case 0:
            guarded([&] { RealityHandshake::serverKey(TLSHandshake(2, Bytes(input.begin(), input.end())), key); });
            break;
        case 1:
            guarded([&] { ClientHelloProfile::serverExtensions(input, ClientHelloProfile::chrome120); });
            guarded([&] { ClientHelloProfile::serverExtensions(input, ClientHelloProfile::native); });
            break;
        case 2:
            guarded([&] { RealityHandshake::certificate(input, key); });
            break;
        case 3:
            guarded([&] { RealityHandshake::certificate(CertificateCompression::decode(input), key); });
            break;
        case 4:
            guarded([&] { RealityHandshake::verifyCertificateSignature(input, key, input, TLS13Suite::aes256); });
            break;
        default:
            guarded([&] {
                TLSHandshake::Decoder decoder;
                for (std::size_t at = 0; at < input.size(); at += 7) {
                    decoder.append(input.subspan(at, std::min<std::size_t>(7, input.size() - at)));
                }
            });
            break;
    }
    return 0;
}
