// libFuzzer target for the code identity's two parsers: the trailer at the end of a file and the requirement
// compiler.
//
// Input: one selector byte, then either a file (read through a memory file, as a program file is read) or a
// requirement text. Invariants: a file that reads as validly signed has the shape of a trailer; a file signed
// here verifies under the signing key with its own team and identifier, and one flipped byte anywhere breaks it;
// a requirement that compiles is satisfied by the signature it names alone or not, never crashes; the texts this
// system writes always compile.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "MacSupport/Launch/CodeIdentity.hpp"
#include "Packets/FuzzCheck.hpp"
#include "Platform/Crypto/Ed25519.hpp"

namespace {

using namespace tovek;

const Bytes privateKey(32, 7);
const codeid::TrustedKeys keys{crypto::ed25519::publicKey(privateKey)};

codeid::Check checkBytes(ByteView bytes) {
    const int fd = ::memfd_create("code", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
    const codeid::Check check = codeid::checkDescriptor(fd, keys);
    ::close(fd);
    return check;
}

void file(ByteView bytes) {
    const codeid::Check check = checkBytes(bytes);
    if (check.valid()) FUZZ_CHECK(codeid::hasTrailer(bytes));

    // The input as an image, signed and checked.
    Bytes image = toBytes(
        "\x7f"
        "ELF");
    image.insert(image.end(), bytes.begin(), bytes.end());
    if (codeid::hasTrailer(image)) return;
    const Bytes trailer = codeid::signingTrailer(image, "ABCDE12345", "com.tovekvpn.native.mac", privateKey);
    Bytes signedFile = image;
    signedFile.insert(signedFile.end(), trailer.begin(), trailer.end());
    const codeid::Check good = checkBytes(signedFile);
    FUZZ_CHECK(good.valid());
    FUZZ_CHECK(good.signature.team == "ABCDE12345" && good.signature.identifier == "com.tovekvpn.native.mac");
    FUZZ_CHECK(
        codeid::Requirement::compile(codeid::designatedRequirement(good.signature))->satisfiedBy(good.signature));
    FUZZ_CHECK(
        codeid::Requirement::compile(codeid::cdhashRequirement(good.signature.cdhash))->satisfiedBy(good.signature));
    signedFile[bytes.size() % signedFile.size()] ^= 0x20;
    FUZZ_CHECK(!checkBytes(signedFile).valid());
}

void requirement(ByteView bytes) {
    const auto compiled = codeid::Requirement::compile(toString(bytes));
    if (!compiled) return;
    const codeid::Signature signature{"ABCDE12345", "com.tovekvpn.native.mac", {}};
    (void)compiled->satisfiedBy(signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        file(input);
    } else {
        requirement(input);
    }
    return 0;
}
