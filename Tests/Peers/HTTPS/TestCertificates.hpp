#pragma once

// A throw-away certificate authority for test servers, made in memory with OpenSSL (no files, no openssl tool,
// the machine's clock never touched): P-256 keys, a CA certificate and server certificates for any DNS names and
// IP addresses, each with its own validity window relative to now (so a certificate can be expired, not yet
// valid, or valid only a year ahead).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovek::testpeers {

// A certificate with its private key, both PEM.
struct TestIdentity {
    std::string certificatePem;
    std::string keyPem;
};

class TestCA {
public:
    explicit TestCA(std::string commonName = "Tovek test CA");
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    // The CA certificate, PEM: what a client trusts.
    const std::string& certificatePem() const noexcept { return certificatePem_; }
    // The CA certificate written to `path` (for tools that take a file).
    void writeCertificate(const std::filesystem::path& path) const;

    struct Validity {
        std::chrono::seconds notBefore = -std::chrono::hours(1);  // relative to now
        std::chrono::seconds notAfter = std::chrono::hours(48);
    };
    // A server certificate for `names`: each is an IP address when it parses as one (127.0.0.1, ::1), else a DNS
    // name ("*.example" included). The first name is also the common name.
    TestIdentity issue(const std::vector<std::string>& names, Validity validity) const;
    TestIdentity issue(const std::vector<std::string>& names) const { return issue(names, Validity{}); }

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string certificatePem_;
};

}  // namespace tovek::testpeers
