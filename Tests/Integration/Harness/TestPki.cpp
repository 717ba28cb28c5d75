/*
 * Makes a throw-away CA and leaves signed by it, by running the openssl tool on files in one
 * folder. The constructor creates the CA first and then calls issue for the default leaf, since
 * issue signs with ca.pem and ca.key from that folder. Later leaves are added beside them, and the
 * destructor removes the folder only when the object chose it itself.
 */
#include "Harness/TestPki.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "Harness/Command.hpp"

namespace tovek::netns {
namespace {

namespace fs = std::filesystem;

fs::path scratchFolder() {
    static std::atomic<unsigned> made{0};
    // The process id keeps parallel test processes apart and the counter keeps objects of one
    // process apart, as in tovek-pki-4242-0 and tovek-pki-4242-1.
    fs::path dir =
        fs::temp_directory_path() / ("tovek-pki-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    fs::create_directories(dir);
    return dir;
}

std::string subjectAlternativeNames(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) {
        unsigned char address[16];
        const bool ip =
            ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
        list += (list.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + name;
    }
    return list;
}

}  // namespace

// The delegated constructor marks the folder as the caller's, so ownership is set after it
// returns.
TestPki::TestPki(const std::vector<std::string>& names) : TestPki(names, scratchFolder()) { owned_ = true; }

TestPki::TestPki(const std::vector<std::string>& names, const fs::path& folder) : dir(folder) {
    owned_ = false;
    if (names.empty()) throw HarnessError("a test certificate needs at least one name");
    fs::create_directories(dir);
    ca = dir / "ca.pem";
    runChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                (dir / "ca.key").string(), "-subj", "/CN=Tovek Test CA", "-days", "2", "-out", ca.string()});
    const Leaf first = issue("leaf", names);
    leaf = first.certificate;
    key = first.key;
}

TestPki::~TestPki() {
    if (!owned_) return;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TestPki::Leaf TestPki::issue(const std::string& label, const std::vector<std::string>& names) const {
    if (names.empty()) throw HarnessError("a test certificate needs at least one name");
    // A label used twice overwrites the earlier leaf's files, and "ca" would overwrite the CA's
    // own certificate and key.
    const Leaf made{dir / (label + ".pem"), dir / (label + ".key")};
    const std::string request = (dir / (label + ".csr")).string();
    const std::string extensions = (dir / (label + ".ext")).string();
    runChecked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                made.key.string(), "-subj", "/CN=" + names.front(), "-out", request});
    // The temporary stream is closed at the end of this statement, so the extensions are on disk
    // before openssl reads them.
    std::ofstream(extensions) << "subjectAltName=" << subjectAlternativeNames(names) << "\n";
    runChecked({"openssl", "x509", "-req", "-in", request, "-CA", ca.string(), "-CAkey", (dir / "ca.key").string(),
                "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", made.certificate.string()});
    return made;
}

std::string TestPki::caPem() const { return readTextFile(ca); }

}  // namespace tovek::netns
