// libFuzzer target for the client's readers of server text: the session cookie of a reply's "Set-Cookie" text,
// the expiry inside a session token, and the signed documents (SignedDocumentFuzz.hpp): a gateway's health document
// and a release manifest.
//
// Input: one selector byte, then the text. Invariants: a cookie that is read is a session value (1 to 4096 of
// A-Z a-z 0-9 . _ ~ -) that stands in the text after the cookie's name, and reading fails only with
// GuardError untrustedOrigin; the token reader never throws and never converts an out-of-range number.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "Packets/FuzzCheck.hpp"
#include "SignedDocumentFuzz.hpp"

namespace {

using namespace tovek;

bool isSessionByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
}

void cookie(const std::string& header) {
    try {
        auto value = ControlAPI::sessionCookie(header);
        if (value) {
            FUZZ_CHECK(!value->empty() && value->size() <= 4096);
            FUZZ_CHECK(std::all_of(value->begin(), value->end(), isSessionByte));
            FUZZ_CHECK(header.find("tovek_customer_session=" + *value) != std::string::npos);
        } else {
            FUZZ_CHECK(!header.starts_with("tovek_customer_session="));  // the first line is never skipped
        }
    } catch (const GuardError& error) {
        FUZZ_CHECK(error.is(GuardError::Kind::untrustedOrigin));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            cookie(text);
            break;
        case 1:
            (void)ControlAPI::needsSessionUpgrade(text);
            break;
        case 2:
            fuzz::entranceHealth(text);
            break;
        case 3:
            fuzz::releaseManifest(text);
            break;
    }
    return 0;
}
