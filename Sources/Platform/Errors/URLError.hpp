#pragma once

#include <exception>
#include <string>

namespace tovek {

// A failure of URL loading, numbered as in the platform's URL error domain (NSURLErrorDomain). The HTTP layer
// (Platform/HTTP) throws it for what the network or TLS did, by one table (http::urlErrorCode); the trace
// classifier, the transient-error check and the gateway failure kinds read it.
class URLError : public std::exception {
public:
    // Every code this system raises or switches on, once each.
    static constexpr long unknown = -1;                     // anything the table has no better code for
    static constexpr long cancelled = -999;                 // the request was cancelled (never by the HTTP layer)
    static constexpr long badURL = -1000;                   // the URL could not be used
    static constexpr long timedOut = -1001;                 // no data within the idle limit, or the whole limit
    static constexpr long unsupportedURL = -1002;           // a scheme other than http and https
    static constexpr long cannotFindHost = -1003;           // the host (or proxy) name did not resolve
    static constexpr long cannotConnectToHost = -1004;      // no connection could be made
    static constexpr long networkConnectionLost = -1005;    // the connection broke off, or closed without a reply
    static constexpr long dnsLookupFailed = -1006;          // the resolver itself failed
    static constexpr long notConnectedToInternet = -1009;   // no route to the network
    static constexpr long badServerResponse = -1011;        // an answer that is not HTTP
    static constexpr long cannotDecodeRawData = -1015;      // a body that cannot be decoded
    static constexpr long cannotDecodeContentData = -1016;  // a content encoding that cannot be decoded
    static constexpr long cannotParseResponse = -1017;      // a head that cannot be parsed
    static constexpr long internationalRoamingOff = -1018;  // cellular roaming is off (never on Linux)
    static constexpr long dataNotAllowed = -1020;           // the network may not be used (never on Linux)
    static constexpr long appTransportSecurityRequiresSecureConnection = -1022;  // plain HTTP refused by policy
    static constexpr long secureConnectionFailed = -1200;                        // the TLS handshake failed
    static constexpr long serverCertificateHasBadDate = -1201;                   // the certificate has expired
    static constexpr long serverCertificateUntrusted = -1202;       // the chain or the host name did not verify
    static constexpr long serverCertificateHasUnknownRoot = -1203;  // no trusted root issued the chain
    static constexpr long serverCertificateNotYetValid = -1204;     // the certificate is not valid yet
    static constexpr long clientCertificateRejected = -1205;        // the server refused our certificate
    static constexpr long clientCertificateRequired = -1206;        // the server wants a certificate we never send

    explicit URLError(long code) : code(code), what_("URL error " + std::to_string(code)) {}

    const char* what() const noexcept override { return what_.c_str(); }

    long code;

private:
    std::string what_;
};

}  // namespace tovek
