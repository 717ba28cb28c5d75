#include "Platform/Net/Tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Platform/Net/Socket.hpp"

namespace tovek::platform::net {
namespace {

struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { ::SSL_CTX_free(ctx); }
};

void addAnchor(SSL_CTX* ctx, const std::string& pem) {
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &::BIO_free);
    if (!bio) {
        throw TlsSetupError("TLS: no memory for the trust anchor");
    }
    std::unique_ptr<X509, decltype(&::X509_free)> cert(::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                       &::X509_free);
    if (!cert || ::X509_STORE_add_cert(::SSL_CTX_get_cert_store(ctx), cert.get()) != 1) {
        ::ERR_clear_error();
        throw TlsSetupError("TLS: the extra trust anchor is not a usable PEM certificate");
    }
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the peer has gone, and a signal
// ends the process whatever its disposition was meant to be for this one socket. The same BIO with its
// write sending with MSG_NOSIGNAL: a write to a gone peer fails with EPIPE like any other socket error.
// Reading, the descriptor's control and its set-up stay the socket BIO's own.
int sendWithoutSignal(BIO* bio, const char* data, int length) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    errno = 0;
    const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    BIO_clear_retry_flags(bio);
    if (sent <= 0 && ::BIO_sock_should_retry(static_cast<int>(sent))) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
}

BIO_METHOD* makeSocketMethod() {
    const BIO_METHOD* socket = ::BIO_s_socket();
    BIO_METHOD* method = ::BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (method == nullptr || ::BIO_meth_set_write(method, sendWithoutSignal) != 1 ||
        ::BIO_meth_set_read(method, ::BIO_meth_get_read(socket)) != 1 ||
        ::BIO_meth_set_ctrl(method, ::BIO_meth_get_ctrl(socket)) != 1 ||
        ::BIO_meth_set_create(method, ::BIO_meth_get_create(socket)) != 1 ||
        ::BIO_meth_set_destroy(method, ::BIO_meth_get_destroy(socket)) != 1) {
        ::BIO_meth_free(method);
        return nullptr;
    }
    return method;
}

// Made once, kept for the life of the process: every connection's BIO refers to it.
const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = makeSocketMethod();
    return method;
}

using CtxPtr = std::shared_ptr<SSL_CTX>;

CtxPtr makeContext(const std::optional<std::string>& extraAnchorPem) {
    CtxPtr ctx(::SSL_CTX_new(::TLS_client_method()), CtxDeleter{});
    if (!ctx) {
        throw TlsSetupError("TLS: cannot create a context");
    }
    ::SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A TCP close without close_notify reads as the end, like the peer's close_notify.
    ::SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    ::SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // Released buffers: an idle connection holds no record buffers (34 KiB each way otherwise).
    ::SSL_CTX_set_mode(ctx.get(),
                       SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    if (::SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        ::ERR_clear_error();  // no system store: only the extra anchor, if any, is trusted
    }
    if (extraAnchorPem) {
        addAnchor(ctx.get(), *extraAnchorPem);
    }
    return ctx;
}

// Which system trust store a context loaded: the CA file and directory OpenSSL would use now (its
// defaults, or SSL_CERT_FILE and SSL_CERT_DIR), and the file's identity and change time. A new or
// replaced CA bundle gives a new stamp, so the next connection loads it.
std::string systemStoreStamp() {
    const char* fileSetting = ::getenv(::X509_get_default_cert_file_env());
    const char* directorySetting = ::getenv(::X509_get_default_cert_dir_env());
    const std::string file = fileSetting != nullptr ? fileSetting : ::X509_get_default_cert_file();
    std::string stamp = file;
    stamp += '\0';
    stamp += directorySetting != nullptr ? directorySetting : ::X509_get_default_cert_dir();
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
        for (auto number : {static_cast<long long>(info.st_dev), static_cast<long long>(info.st_ino),
                            static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtim.tv_sec),
                            static_cast<long long>(info.st_mtim.tv_nsec), static_cast<long long>(info.st_ctim.tv_sec),
                            static_cast<long long>(info.st_ctim.tv_nsec)}) {
            stamp += '\0';
            stamp += std::to_string(number);
        }
    }
    return stamp;
}

// Loading the system trust store (the whole CA bundle, parsed) costs tens of milliseconds, more
// than the rest of a loopback handshake many times over, so contexts are made once per trust
// configuration and shared by the connections that use it: the system store as it is now (its
// stamp), alone or with one given extra anchor. Connections with different anchors never share a
// context. The cache holds a few configurations; a connection keeps its own reference, so a
// replaced or evicted context lives as long as its connections.
class ContextCache {
    // Locked: every member under mutex_.
public:
    CtxPtr get(const std::optional<std::string>& extraAnchorPem) {
        std::string store = systemStoreStamp();
        {
            std::lock_guard lock(mutex_);
            for (const Entry& entry : entries_) {
                if (entry.anchor == extraAnchorPem && entry.store == store) return entry.context;
            }
        }
        // Made outside the lock: a slow load holds up no connection of another configuration. Two
        // first connections of one configuration may both make one; the later simply replaces it.
        CtxPtr context = makeContext(extraAnchorPem);
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& entry) { return entry.anchor == extraAnchorPem; });
        if (entries_.size() >= capacity) entries_.erase(entries_.begin());
        entries_.push_back({extraAnchorPem, std::move(store), context});
        return context;
    }

private:
    static constexpr std::size_t capacity = 8;
    struct Entry {
        std::optional<std::string> anchor;
        std::string store;
        CtxPtr context;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

ContextCache& contexts() {
    static ContextCache cache;
    return cache;
}

}  // namespace

SslPtr makeTlsClient(const TlsClientOptions& options, int fd) {
    CtxPtr ctx = contexts().get(options.extraAnchorPem);
    SslPtr ssl(::SSL_new(ctx.get()));
    if (!ssl) {
        throw TlsSetupError("TLS: cannot create a connection");
    }
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl.get());
    if (auto literal = numericAddress(options.serverName)) {
        std::string text = literal->to_string();
        if (::X509_VERIFY_PARAM_set1_ip_asc(param, text.c_str()) != 1) {
            throw TlsSetupError("TLS: cannot set the address check");
        }
    } else {
        ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (options.serverName.empty() ||
            ::X509_VERIFY_PARAM_set1_host(param, options.serverName.c_str(), options.serverName.size()) != 1 ||
            ::SSL_set_tlsext_host_name(ssl.get(), options.serverName.c_str()) != 1) {
            ::ERR_clear_error();
            throw TlsSetupError("TLS: unusable server name");
        }
    }
    const BIO_METHOD* method = socketMethod();
    BIO* bio = method != nullptr ? ::BIO_new(method) : nullptr;
    if (bio == nullptr) {
        throw TlsSetupError("TLS: cannot attach the socket");
    }
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    ::SSL_set_bio(ssl.get(), bio, bio);  // the connection owns the BIO now
    ::SSL_set_connect_state(ssl.get());
    return ssl;  // the connection holds its own reference to the shared context
}

TlsFailure takeTlsFailure(SSL* ssl) {
    TlsFailure failure;
    if (ssl != nullptr) {
        failure.verifyResult = ::SSL_get_verify_result(ssl);
    }
    unsigned long newest = 0;
    while (unsigned long e = ::ERR_get_error()) {
        newest = e;
    }
    if (newest != 0) {
        failure.reason = ERR_GET_REASON(newest);
        char buffer[256];
        ::ERR_error_string_n(newest, buffer, sizeof(buffer));
        failure.text = buffer;
    }
    if (failure.verifyResult != X509_V_OK) {
        failure.text = ::X509_verify_cert_error_string(failure.verifyResult);
    }
    return failure;
}

}  // namespace tovek::platform::net
