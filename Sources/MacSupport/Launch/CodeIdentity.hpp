#pragma once

// Who a program file is: the code identity that stands in for code signatures and signing teams. Every shipped
// executable carries a trailer after its ELF image that names its team and its code identifier and is signed
// with Ed25519 under a key whose public half the build trusts (the build setting TOVEK_TRUSTED_SIGNING_KEYS; no
// private key is ever built in). A root process asks of a file, of itself or of a peer process whether it
// satisfies a requirement text, in the few clauses of the code-signing requirement language this system uses.
//
// The trailer, appended to the unchanged image (lengths are unsigned, multi-byte ones big-endian):
//
//     offset            length  field
//     0                 8       magic "TVKSIG01"
//     8                 1       T, the team identifier's length (1...255)
//     9                 T       team identifier (printable ASCII, no '"' nor '\')
//     9+T               1       I, the code identifier's length (1...255)
//     10+T              I       code identifier (the same characters)
//     10+T+I            4       H = 14 + T + I, the length of the trailer from its magic through this field
//     14+T+I            64      Ed25519 signature over the SHA-256 of every byte of the file before it
//
// So a reader finds the trailer from the end: the signature is the last 64 bytes, H the 4 before them, and the
// magic H bytes before the signature. The image before the trailer starts with the ELF magic. The "cdhash" is
// the first 20 bytes of the SHA-256 of the whole file, trailer included.
//
// A file is validly signed when it has a well-formed trailer, nothing after it, and a signature valid under one
// of the trusted keys. There is no ad-hoc signing: a signature under any other key is no signature, so every
// check (with or without a requirement) needs a trusted key, and "anchor apple generic" holds for every valid
// signature. This identifies the program file, not code injected into a process at run time.
//
// Requirements compile from exactly these clauses, joined by " and " (any other text does not compile):
//
//     anchor apple generic
//     certificate leaf[subject.OU] = "<team>"
//     identifier "<code identifier>"
//     cdhash H"<40 hex digits>"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek::codeid {

inline constexpr std::string_view trailerMagic = "TVKSIG01";
inline constexpr std::size_t signatureLength = 64;
inline constexpr std::size_t cdhashLength = 20;
inline constexpr std::size_t longestName = 255;
// The longest trailer: the magic, both names at their longest, H and the signature.
inline constexpr std::size_t longestTrailer = 8 + 1 + longestName + 1 + longestName + 4 + signatureLength;

using CDHash = std::array<std::uint8_t, cdhashLength>;

// What a valid trailer says, and the file's cdhash.
struct Signature {
    std::string team;
    std::string identifier;
    CDHash cdhash{};
    friend bool operator==(const Signature&, const Signature&) = default;
};

// The outcome of reading a file's identity, with the status numbers of the code-signing services it replaces.
enum class Status : std::int32_t {
    valid = 0,
    unreadable = -67068,       // the file or process could not be read whole (or the process changed meanwhile)
    notSigned = -67062,        // no ELF image, or no trailer at its end
    signatureFailed = -67061,  // a trailer whose signature no trusted key verifies
};

struct Check {
    Status status = Status::unreadable;
    Signature signature;  // meaningful when status is valid
    bool valid() const noexcept { return status == Status::valid; }
};

// The public keys the build trusts (from TOVEK_TRUSTED_SIGNING_KEYS), and a list of one's own for tests.
using TrustedKeys = std::vector<Bytes>;
const TrustedKeys& trustedKeys();

// The trailer that signs `image` (an ELF image without a trailer) for `team` and `identifier` with the 32-byte
// Ed25519 private key. Throws std::invalid_argument for a name of the wrong length or characters, an image that
// is no ELF image, or a key of the wrong length.
Bytes signingTrailer(ByteView image, std::string_view team, std::string_view identifier, ByteView privateKey);

// Whether the end of `file` has the shape of a trailer (its signature unchecked): the signing program refuses to
// sign twice with it.
bool hasTrailer(ByteView file);

// The identity of the file behind a descriptor, read from offset 0 to its end once (pread; the descriptor's
// offset is left alone), so the trailer and the hashes come from the same bytes.
Check checkDescriptor(int fd, const TrustedKeys& keys = trustedKeys());
// The same for a path, opened read-only without following a symbolic link at its last component.
Check checkFile(const std::filesystem::path& path, const TrustedKeys& keys = trustedKeys());
// The running program, through /proc/self/exe opened once for the life of the process (a file later renamed
// over the program's path changes nothing).
Check checkRunning(const TrustedKeys& keys = trustedKeys());
// A peer process through /proc/<pid>/exe: its start time (tv_process_start) is read before the file is opened and
// must be unchanged after it is read, so a pid reused meanwhile reads as unreadable. `start` non-zero: the start
// time must also equal it.
Check checkProcess(pid_t pid, std::uint64_t start = 0, const TrustedKeys& keys = trustedKeys());

// A bundle's identity is its main executable's ("Contents/MacOS/TovekMac").
Check checkBundle(const std::filesystem::path& bundle, const TrustedKeys& keys = trustedKeys());
// The deep check of a bundle: its main executable and every entry of Contents/MacOS and Contents/Helpers (where
// that folder exists) is a regular file (no link, no folder) with a valid signature.
bool deepCheck(const std::filesystem::path& bundle, const TrustedKeys& keys = trustedKeys());

// A compiled requirement. Strings in quotes are 1 to 255 characters without '"' and '\'; the cdhash takes
// either case of hex digits.
class Requirement {
public:
    // Absent unless `text` is one or more of the clauses above joined by " and ", exactly so spelt.
    static std::optional<Requirement> compile(std::string_view text);

    // Whether a valid signature satisfies every clause.
    bool satisfiedBy(const Signature& signature) const;

private:
    struct Clause {
        enum class Kind { anchor, team, identifier, cdhash } kind;
        std::string value;  // the team, the identifier, or the 20 cdhash bytes
    };
    std::vector<Clause> clauses_;
};

// `cdhash H"<40 lower-case hex digits>"`: only a byte-identical file satisfies it.
std::string cdhashRequirement(const CDHash& cdhash);
// The requirement a signed file designates for itself: its identifier, the anchor and its team.
std::string designatedRequirement(const Signature& signature);

}  // namespace tovek::codeid
