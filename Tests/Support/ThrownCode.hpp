#pragma once

// The code of what was thrown, as tests compare it. One spelling for every test:
//
//     EXPECT_EQ(thrownCode([&] { decoder.append(bytes); }), "DNS_RESPONSE");
//     EXPECT_EQ(thrownCode(runtime, session.open()), "cancelled");
//
// Tests include it as "Support/ThrownCode.hpp" (Tests/ is on every test's include path).

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "Platform/Errors/URLError.hpp"
#include "Platform/Runtime/Errors.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::testsupport {

// The server code of a GuardError server, "unsupported:<feature>" for an unsupported protocol, the case name of
// any other GuardError ("invalidProfile"), "vault:<case>" for a vault error ("vault:damaged"), "url:<code>" for a URL
// error ("url:-1001"), "cancelled" for a cancellation, "other: <what>" for another exception, "other" for anything
// else, and "none" when there is no error.
inline std::string codeOf(const std::exception_ptr& error) {
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const GuardError& e) {
        if (e.is(GuardError::Kind::server)) return std::string(e.serverCode());
        if (e.is(GuardError::Kind::unsupportedProtocol)) return "unsupported:" + e.payload();
        return std::string(GuardError::caseName(e.kind()));
    } catch (const AppCredentialError& e) {
        using Code = AppCredentialError::Code;
        switch (e.code()) {
            case Code::unavailable:
                return "vault:unavailable";
            case Code::damaged:
                return "vault:damaged";
            case Code::invalidName:
                return "vault:invalidName";
            case Code::capacity:
                return "vault:capacity";
        }
        return "vault";
    } catch (const URLError& e) {
        return "url:" + std::to_string(e.code);
    } catch (const rt::CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    } catch (...) {
        return "other";
    }
}

// The code of what `call` throws, or `none` when it returns.
template <class Call>
std::string thrownCode(Call&& call, std::string_view none = "none") {
    try {
        std::forward<Call>(call)();
    } catch (...) {
        return codeOf(std::current_exception());
    }
    return std::string(none);
}

// The code of what `work` throws when run to its end on `runtime`, or `none`.
template <class T>
std::string thrownCode(rt::Runtime& runtime, rt::Awaitable<T> work, std::string_view none = "none") {
    return thrownCode([&] { rt::blockOn(runtime, std::move(work)); }, none);
}

}  // namespace tovek::testsupport
