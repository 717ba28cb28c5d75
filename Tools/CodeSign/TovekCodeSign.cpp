// tovek-codesign --key <private key PEM> --team <team> --identifier <identifier> <input> <output>
//
// Writes <output>: the bytes of <input> (an ELF executable without a trailer) followed by the code identity trailer
// (MacSupport/Launch/CodeIdentity.hpp), with <input>'s permission bits. The output is written beside its final name
// and renamed into place, so a reader never sees half a file. The key file is an Ed25519 private key in PEM (as
// `openssl genpkey -algorithm ed25519` writes it); it never belongs in the repository.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "MacSupport/Launch/CodeIdentity.hpp"
#include "Platform/Bytes.hpp"

using namespace tovek;

namespace {

Bytes readPrivateKey(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::runtime_error("cannot open the key file " + path);
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) throw std::runtime_error("the key file holds no PEM private key");
    Bytes seed(32);
    std::size_t length = seed.size();
    const bool ed25519 = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 &&
                         EVP_PKEY_get_raw_private_key(key, seed.data(), &length) == 1 && length == seed.size();
    EVP_PKEY_free(key);
    if (!ed25519) throw std::runtime_error("the key is no Ed25519 private key");
    return seed;
}

Bytes readFile(const std::string& path, mode_t& mode) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot read " + path);
    }
    mode = status.st_mode & 07777;
    Bytes bytes;
    std::uint8_t buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("cannot read " + path);
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

void writeFile(const std::string& path, const Bytes& bytes, mode_t mode) {
    const std::string temporary = path + ".signing";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + temporary);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == bytes.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--key" || argument == "--team" || argument == "--identifier") && i + 1 < argc) {
            options[argument] = argv[++i];
        } else {
            files.push_back(argument);
        }
    }
    if (options.size() != 3 || files.size() != 2) {
        std::fprintf(stderr,
                     "usage: %s --key <key.pem> --team <team> --identifier "
                     "<identifier> <input> <output>\n",
                     argv[0]);
        return 2;
    }
    try {
        const Bytes key = readPrivateKey(options["--key"]);
        mode_t mode = 0;
        Bytes image = readFile(files[0], mode);
        if (codeid::hasTrailer(image)) throw std::runtime_error(files[0] + " is signed already");
        const Bytes trailer = codeid::signingTrailer(image, options["--team"], options["--identifier"], key);
        image.insert(image.end(), trailer.begin(), trailer.end());
        writeFile(files[1], image, mode);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovek-codesign: %s\n", error.what());
        return 1;
    }
    return 0;
}
