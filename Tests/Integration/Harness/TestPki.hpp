#pragma once

// The tests' certificate authority: a throw-away CA made with the openssl tool and P-256 leaves signed by it, for
// the TLS servers of the integration tests (v2ray's TLS inbound, the Hysteria 2 test server, the origin server,
// dnsdist). Subject names are DNS names or IP addresses ("vless.test", "203.0.113.1", "2001:db8::1"); each goes
// into the leaf's subject alternative names as what it is.
//
//     tovek::netns::TestPki pki("vless.test");            // the CA and a leaf for vless.test
//     ... server with pki.leaf and pki.key, client trusting pki.caPem() ...
//     auto origin = pki.issue("origin", {"www.foreign.test", "198.51.100.80"});   // one more leaf
//
// Each object has a scratch folder of its own (two PKIs for one name never share files), removed with it.

#include <filesystem>
#include <string>
#include <vector>

namespace tovek::netns {

struct TestPki {
    struct Leaf {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    // A new CA and a leaf for `names` (the first is also its common name). Throws HarnessError when openssl fails.
    explicit TestPki(const std::string& name) : TestPki(std::vector<std::string>{name}) {}
    explicit TestPki(const std::vector<std::string>& names);
    // Made in `folder` (created when missing, not removed by the object): a caller that has a scratch folder of
    // its own, such as a run's.
    TestPki(const std::vector<std::string>& names, const std::filesystem::path& folder);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // Another leaf of this CA for `names`, its files named after `label` ([a-z0-9-]).
    Leaf issue(const std::string& label, const std::vector<std::string>& names) const;

    std::string caPem() const;

    std::filesystem::path dir, ca, leaf, key;

private:
    bool owned_ = true;
};

}  // namespace tovek::netns
