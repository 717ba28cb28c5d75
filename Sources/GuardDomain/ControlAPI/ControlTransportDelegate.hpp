#pragma once

// The trust of the control API's main HTTP session: a server certificate is accepted only for a host of the
// contract form, and its chain is judged at the signed control time instead of the wall clock, during the
// handshake. Without a signed time every certificate is refused. The session's own rules do the rest: libcurl's
// host-name check stays on, no HTTP authentication or client certificate is ever answered, no redirect is
// followed (the 3xx is the response).
//
// A refusal is a TLS failure (a URL error of the certificate family, kind `tls`), never a cancellation: only a
// cancelled caller is a cancellation, so discovery goes on to the next gateway and the error stays transient.

#include <memory>
#include <string_view>

#include "GuardDomain/ControlAPI/SignedControlClock.hpp"
#include "Platform/HTTP/HTTPSession.hpp"

namespace tovek {

class ControlTransportDelegate final : public http::ServerTrust {
public:
    // Needs a clock: building one without is a programming error (std::invalid_argument).
    explicit ControlTransportDelegate(std::shared_ptr<const SignedControlClock> clock);

    // Sets the signed time as the chain's verification time and verifies the chain with the session's roots.
    // False (with the reason in the context) when the clock has no time or the chain does not verify.
    bool evaluate(X509_STORE_CTX* context) const noexcept;

    // The session's hook: refuses hosts not of the contract form, then evaluate().
    bool evaluate(X509_STORE_CTX* context, std::string_view host) noexcept override;

private:
    std::shared_ptr<const SignedControlClock> clock_;
};

}  // namespace tovek
