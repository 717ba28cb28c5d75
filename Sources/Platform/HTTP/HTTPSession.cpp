#include "Platform/HTTP/HTTPSession.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <exception>
#include <memory>
#include <new>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/url/parse.hpp>

#include "Platform/Encoding/ASCII.hpp"
#include "Platform/HTTP/TransferLoop.h"
#include "Platform/Net/HostText.hpp"
#include "Platform/Runtime/Blocking.hpp"

namespace tovek::http {

void HeaderFields::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> HeaderFields::value(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& [field, value] : fields_) {
        if (!asciiEqualIgnoringCase(field, name)) continue;
        if (joined) {
            *joined += ", ";
            *joined += value;
        } else {
            joined = value;
        }
    }
    return joined;
}

long urlErrorCode(int curlCode, long verifyResult, int osErrno) noexcept {
    switch (curlCode) {
        case CURLE_OK:
            return 0;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLError::unsupportedURL;
        case CURLE_URL_MALFORMAT:
        case CURLE_LOGIN_DENIED:
            return URLError::badURL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return URLError::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return osErrno == ENETUNREACH ? URLError::notConnectedToInternet : URLError::cannotConnectToHost;
        case CURLE_PROXY:
            return URLError::cannotConnectToHost;
        case CURLE_WEIRD_SERVER_REPLY:
            return URLError::badServerResponse;
        case CURLE_HTTP2:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2_STREAM:
            return URLError::networkConnectionLost;
        case CURLE_OPERATION_TIMEDOUT:
            return URLError::timedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return URLError::secureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            switch (verifyResult) {
                case X509_V_ERR_CERT_NOT_YET_VALID:
                    return URLError::serverCertificateNotYetValid;
                case X509_V_ERR_CERT_HAS_EXPIRED:
                    return URLError::serverCertificateHasBadDate;
                case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
                case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
                case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
                case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
                    return URLError::serverCertificateHasUnknownRoot;
                default:  // a refused chain, a wrong host name (checked after the chain, with result 0)
                    return URLError::serverCertificateUntrusted;
            }
        case CURLE_BAD_CONTENT_ENCODING:
            return URLError::cannotDecodeContentData;
        case CURLE_ABORTED_BY_CALLBACK:  // only our own cancellation aborts a transfer
            return URLError::cancelled;
        default:
            return URLError::unknown;
    }
}

namespace {

long milliseconds(rt::Duration duration) {
    auto count = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return static_cast<long>(std::clamp<std::int64_t>(count, 1, LONG_MAX));
}

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

void append(Slist& list, const std::string& entry) {
    curl_slist* grown = curl_slist_append(list.get(), entry.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

// libcurl reads the proxy option as a URL; the host goes in brackets when it is an IPv6 address.
std::string proxyURL(const Proxy& proxy) {
    const char* scheme = proxy.kind == Proxy::Kind::https    ? "https://"
                         : proxy.kind == Proxy::Kind::socks5 ? "socks5h://"
                                                             : "http://";
    return scheme + platform::net::bracketedHost(proxy.host) + ":" + std::to_string(proxy.port);
}

// The URL's host as the TLS layer checks it: lower case, IPv6 without brackets.
std::string hostOf(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    std::string host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                           : std::string(parsed->encoded_host());
    return asciiLowercased(host);
}

// One transfer's state, shared by libcurl's callbacks on the transfer's thread.
struct Transfer {
    const SessionConfiguration& configuration;
    ServerTrust* trust;
    std::string host;
    ResponseSink& sink;
    const rt::CancelFlag& flag;
    CURL* easy = nullptr;

    Response response;
    bool inHead = false;
    bool headDelivered = false;
    std::exception_ptr sinkError;
};

void deliverHead(Transfer& transfer) {
    Response& response = transfer.response;
    if (auto length = response.headers.value("Content-Length")) {
        std::int64_t value = -1;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
        response.expectedContentLength =
            error == std::errc() && end == length->data() + length->size() && value >= 0 ? value : -1;
    }
    char* text = nullptr;
    long number = 0;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_LOCAL_IP, &text) == CURLE_OK && text) {
        response.connection.localAddress = text;
    }
    if (curl_easy_getinfo(transfer.easy, CURLINFO_LOCAL_PORT, &number) == CURLE_OK) {
        response.connection.localPort = static_cast<std::uint16_t>(number);
    }
    if (curl_easy_getinfo(transfer.easy, CURLINFO_PRIMARY_IP, &text) == CURLE_OK && text) {
        response.connection.remoteAddress = text;
    }
    if (curl_easy_getinfo(transfer.easy, CURLINFO_PRIMARY_PORT, &number) == CURLE_OK) {
        response.connection.remotePort = static_cast<std::uint16_t>(number);
    }
    if (curl_easy_getinfo(transfer.easy, CURLINFO_NUM_CONNECTS, &number) == CURLE_OK) {
        response.connection.connects = number;
    }
    if (curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &number) == CURLE_OK) {
        response.connection.redirects = number;
    }
    transfer.headDelivered = true;
    transfer.sink.head(response);
}

// A header line's blanks, and at its end the line break libcurl leaves on it.
std::string_view trimmed(std::string_view text) {
    return asciiTrimmedBack(asciiTrimmedFront(text, asciiBlanks), " \t\r\n");
}

// libcurl hands over one whole header line at a time, status lines included, for every head it reads (1xx heads,
// then the final one; the trailers of a chunked body after it).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    std::size_t length = size * count;
    if (transfer.headDelivered) return length;  // trailers
    std::string_view line(data, length);
    try {
        if (line.starts_with("HTTP/")) {
            transfer.response = Response{};
            transfer.inHead = true;
            auto space = line.find(' ');
            long status = 0;
            if (space != std::string_view::npos) {
                std::string_view digits = line.substr(space + 1, 3);
                std::from_chars(digits.data(), digits.data() + digits.size(), status);
            }
            transfer.response.status = status;
        } else if (trimmed(line).empty()) {
            if (transfer.inHead && transfer.response.status >= 200) deliverHead(transfer);
            transfer.inHead = false;
        } else if (transfer.inHead) {
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                transfer.response.headers.add(std::string(trimmed(line.substr(0, colon))),
                                              std::string(trimmed(line.substr(colon + 1))));
            }
        }
    } catch (...) {
        transfer.sinkError = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    std::size_t length = size * count;
    try {
        if (!transfer.headDelivered) deliverHead(transfer);
        if (length != 0) transfer.sink.body(ByteView(reinterpret_cast<const std::uint8_t*>(data), length));
    } catch (...) {
        transfer.sinkError = std::current_exception();
        return 0;
    }
    return length;
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return static_cast<Transfer*>(context)->flag.isCancelled() ? 1 : 0;
}

int isCancelled(void* context) noexcept { return static_cast<Transfer*>(context)->flag.isCancelled() ? 1 : 0; }

int verifyChain(X509_STORE_CTX* context, void* argument) noexcept {
    auto& transfer = *static_cast<Transfer*>(argument);
    bool accepted = transfer.trust->evaluate(context, transfer.host);
    if (!accepted && X509_STORE_CTX_get_error(context) == X509_V_OK) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    return accepted ? 1 : 0;
}

// Runs for every new connection's TLS context: the extra anchors join the system's roots, and the session's
// trust takes over the chain verification.
CURLcode onTLSContext(CURL*, void* sslContext, void* argument) noexcept {
    auto& transfer = *static_cast<Transfer*>(argument);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    const std::string& anchors = transfer.configuration.extraTrustAnchors;
    if (!anchors.empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        BIO* input = BIO_new_mem_buf(anchors.data(), static_cast<int>(anchors.size()));
        if (input == nullptr) return CURLE_OUT_OF_MEMORY;
        int added = 0;
        while (X509* certificate = PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store, certificate) == 1) ++added;
            X509_free(certificate);
        }
        BIO_free(input);
        if (added == 0) return CURLE_SSL_CACERT_BADFILE;
    }
    if (transfer.trust != nullptr) SSL_CTX_set_cert_verify_callback(context, verifyChain, argument);
    return CURLE_OK;
}

class Options {
public:
    explicit Options(CURL* easy) : easy_(easy) {}
    template <class T>
    Options& set(CURLoption option, T value) {
        if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
        return *this;
    }
    CURLcode result() const noexcept { return result_; }

private:
    CURL* easy_;
    CURLcode result_ = CURLE_OK;
};

Response perform(const SessionConfiguration& configuration, ServerTrust* trust, const Request& request,
                 ResponseSink& sink, const rt::CancelFlag& flag) {
    if (tv_transfer_initialize() != CURLE_OK) throw URLError(URLError::unknown);
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw std::bad_alloc();
    Transfer transfer{configuration, trust, hostOf(request.url), sink, flag, easy.get()};

    Slist headers;
    bool expectSet = false;
    for (const auto& [name, value] : request.headers) {
        append(headers, value.empty() ? name + ":" : name + ": " + value);
        expectSet = expectSet || asciiEqualIgnoringCase(name, "Expect");
    }
    if (!expectSet) append(headers, "Expect:");  // the platform sends the body at once, never waits for 100
    Slist resolve;
    for (const auto& entry : configuration.resolve)
        append(resolve, entry);
    Slist connectTo;
    for (const auto& entry : configuration.connectTo)
        append(connectTo, entry);

    Proxy proxy = configuration.proxy ? configuration.proxy(request.url) : Proxy{};
    std::string proxyText = proxy.kind == Proxy::Kind::direct ? std::string() : proxyURL(proxy);

    long idle = std::min(milliseconds(configuration.requestTimeout), milliseconds(request.timeout));
    long resource = milliseconds(configuration.resourceTimeout);

    Options options(easy.get());
    options.set(CURLOPT_URL, request.url.c_str())
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        .set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED))
        .set(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L)
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_SSLVERSION,
             configuration.minimumTLS == TLSVersion::tls13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2)
        .set(CURLOPT_SSL_CTX_FUNCTION, onTLSContext)
        .set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer))
        .set(CURLOPT_CONNECTTIMEOUT_MS, idle)
        .set(CURLOPT_LOW_SPEED_LIMIT, 1L)
        .set(CURLOPT_LOW_SPEED_TIME, std::max(1L, (idle + 999) / 1000))
        .set(CURLOPT_TIMEOUT_MS, resource)
        // An empty proxy is "none": libcurl then reads no proxy variable of the environment, nor NO_PROXY.
        .set(CURLOPT_PROXY, proxyText.c_str())
        .set(CURLOPT_NOPROXY, "")
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        .set(CURLOPT_HTTPHEADER, headers.get())
        .set(CURLOPT_HEADERFUNCTION, onHeader)
        .set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer))
        .set(CURLOPT_WRITEFUNCTION, onBody)
        .set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer))
        .set(CURLOPT_XFERINFOFUNCTION, onProgress)
        .set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer))
        .set(CURLOPT_NOPROGRESS, 0L)
        // Larger reads than libcurl's 16 KiB default, as the curl tool makes them: a 64 MiB download takes
        // a third less time; a sink still sees every piece before the next is read.
        .set(CURLOPT_BUFFERSIZE, 100L * 1024);
    if (!proxyText.empty() && !proxy.user.empty()) {
        options.set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC))
            .set(CURLOPT_PROXYUSERNAME, proxy.user.c_str())
            .set(CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
    if (resolve) options.set(CURLOPT_RESOLVE, resolve.get());
    if (connectTo) options.set(CURLOPT_CONNECT_TO, connectTo.get());
    if (request.method == "HEAD") {
        options.set(CURLOPT_NOBODY, 1L);
    } else if (request.body || request.method == "POST") {
        const Bytes empty;
        const Bytes& body = request.body ? *request.body : empty;
        options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))
            .set(CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(body.data()));
        if (request.method != "POST") options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (options.result() != CURLE_OK) {
        throw URLError(options.result() == CURLE_UNKNOWN_OPTION ? URLError::unknown : URLError::badURL);
    }

    CURLcode result = tv_transfer_perform(easy.get(), isCancelled, &transfer);
    if (flag.isCancelled()) throw rt::CancellationError{};
    if (transfer.sinkError) std::rethrow_exception(transfer.sinkError);
    if (result != CURLE_OK) {
        long verifyResult = X509_V_OK;
        long osErrno = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
        throw URLError(urlErrorCode(result, verifyResult, static_cast<int>(osErrno)));
    }
    if (!transfer.headDelivered) deliverHead(transfer);
    return transfer.response;
}

}  // namespace

Session::Session(SessionConfiguration configuration, std::shared_ptr<ServerTrust> trust)
    : configuration_(std::move(configuration)), trust_(std::move(trust)) {}

rt::Awaitable<Response> Session::send(Request request, ResponseSink& sink) const {
    // The configuration and trust are copied into the job: the session may go away while a cancelled job ends.
    auto configuration = std::make_shared<SessionConfiguration>(configuration_);
    auto trust = trust_;
    auto work = [configuration, trust, request = std::move(request), &sink](const rt::CancelFlag& flag) {
        return perform(*configuration, trust.get(), request, sink, flag);
    };
    co_return co_await rt::runBlocking(std::move(work));
}

}  // namespace tovek::http
