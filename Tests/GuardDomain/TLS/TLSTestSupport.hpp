#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::tlstest {

inline Bytes hex(std::string_view text) { return fromHex(text); }

// What f threw, named so tests can compare the exact failure: "none", the server
// code, "invalidProfile", "unsupported:<feature>", "AuthenticationFailure",
// "CryptoError" or "other".
template <typename F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const GuardError&) {
        return testsupport::codeOf(std::current_exception());
    } catch (const crypto::AuthenticationFailure&) {
        return "AuthenticationFailure";
    } catch (const crypto::CryptoError&) {
        return "CryptoError";
    } catch (...) {
        return "other";
    }
    return "none";
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace tovek::tlstest
