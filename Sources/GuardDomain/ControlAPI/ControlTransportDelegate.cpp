/*
 * Judges TLS server chains inside OpenSSL's verification: the two-argument call checks the form of
 * the host first, then the other overload puts the clock's signed time on the context and runs the
 * chain check. Each chain check reads the clock afresh.
 */
#include "GuardDomain/ControlAPI/ControlTransportDelegate.hpp"

#include <cmath>
#include <stdexcept>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "GuardDomain/ControlAPI/EntranceHealth.hpp"

namespace tovek {

ControlTransportDelegate::ControlTransportDelegate(std::shared_ptr<const SignedControlClock> clock)
    : clock_(std::move(clock)) {
    if (!clock_) throw std::invalid_argument("ControlTransportDelegate needs a clock");
}

bool ControlTransportDelegate::evaluate(X509_STORE_CTX* context) const noexcept {
    double unixSeconds = 0;
    try {
        unixSeconds = clock_->now().unixSeconds();
    } catch (...) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return false;
    }
    // OpenSSL judges validity in whole seconds.
    X509_STORE_CTX_set_time(context, 0, static_cast<time_t>(std::floor(unixSeconds)));
    // X509_verify_cert returns 1 for a good chain, 0 for a rejected one and may return a negative
    // value on an internal error, so a plain truth test would accept errors.
    return X509_verify_cert(context) == 1;
}

bool ControlTransportDelegate::evaluate(X509_STORE_CTX* context, std::string_view host) noexcept {
    if (!EntranceTrust::isContractHost(host)) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return false;
    }
    return evaluate(context);
}

}  // namespace tovek
