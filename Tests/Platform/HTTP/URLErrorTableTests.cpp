// The one table from libcurl's results (with the certificate verify result and the system error) to URL errors.

#include <gtest/gtest.h>

#include <cerrno>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "Platform/HTTP/HTTPSession.hpp"

namespace tovek::http {
namespace {

TEST(URLErrorTable, EveryResultTheCallersSwitchOnHasItsCode) {
    struct Row {
        int curl;
        long verify;
        int osErrno;
        long code;
    };
    const Row rows[] = {
        {CURLE_OK, 0, 0, 0},
        {CURLE_OPERATION_TIMEDOUT, 0, 0, URLError::timedOut},
        {CURLE_COULDNT_RESOLVE_HOST, 0, 0, URLError::cannotFindHost},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, URLError::cannotFindHost},
        {CURLE_COULDNT_CONNECT, 0, ECONNREFUSED, URLError::cannotConnectToHost},
        {CURLE_COULDNT_CONNECT, 0, ENETUNREACH, URLError::notConnectedToInternet},
        {CURLE_PROXY, 0, 0, URLError::cannotConnectToHost},
        {CURLE_RECV_ERROR, 0, ECONNRESET, URLError::networkConnectionLost},
        {CURLE_SEND_ERROR, 0, EPIPE, URLError::networkConnectionLost},
        {CURLE_GOT_NOTHING, 0, 0, URLError::networkConnectionLost},
        {CURLE_PARTIAL_FILE, 0, 0, URLError::networkConnectionLost},
        {CURLE_HTTP2_STREAM, 0, 0, URLError::networkConnectionLost},
        {CURLE_WEIRD_SERVER_REPLY, 0, 0, URLError::badServerResponse},
        {CURLE_SSL_CONNECT_ERROR, 0, 0, URLError::secureConnectionFailed},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID, 0, URLError::serverCertificateNotYetValid},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, 0, URLError::serverCertificateHasBadDate},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0,
         URLError::serverCertificateHasUnknownRoot},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 0,
         URLError::serverCertificateHasUnknownRoot},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0,
         URLError::serverCertificateHasUnknownRoot},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_APPLICATION_VERIFICATION, 0, URLError::serverCertificateUntrusted},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_OK, 0, URLError::serverCertificateUntrusted},  // the host name
        {CURLE_BAD_CONTENT_ENCODING, 0, 0, URLError::cannotDecodeContentData},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, URLError::unsupportedURL},
        {CURLE_URL_MALFORMAT, 0, 0, URLError::badURL},
        {CURLE_ABORTED_BY_CALLBACK, 0, 0, URLError::cancelled},
        {CURLE_OUT_OF_MEMORY, 0, 0, URLError::unknown},
        {CURLE_WRITE_ERROR, 0, 0, URLError::unknown},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(urlErrorCode(row.curl, row.verify, row.osErrno), row.code)
            << "CURLcode " << row.curl << " verify " << row.verify;
    }
}

TEST(URLErrorTable, OnlyTheHTTPLayersOwnAbortIsACancellation) {
    for (int code = 0; code < CURL_LAST; ++code) {
        if (code == CURLE_ABORTED_BY_CALLBACK) continue;
        for (long verify : {0L, long(X509_V_ERR_CERT_HAS_EXPIRED), long(X509_V_ERR_APPLICATION_VERIFICATION)}) {
            EXPECT_NE(urlErrorCode(code, verify, 0), URLError::cancelled) << code;
        }
    }
}

TEST(HeaderFields, NamesIgnoreCaseAndRepeatedFieldsJoinInOrder) {
    HeaderFields fields;
    fields.add("Set-Cookie", "a=1");
    fields.add("Content-Length", "3");
    fields.add("set-cookie", "b=2");
    EXPECT_EQ(fields.value("SET-COOKIE"), "a=1, b=2");
    EXPECT_EQ(fields.value("content-length"), "3");
    EXPECT_FALSE(fields.value("Cookie"));
}

}  // namespace
}  // namespace tovek::http
