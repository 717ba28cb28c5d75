#include "MacSupport/Launch/CodeIdentity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "CNative/CoreSocket.h"
#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Crypto/Ed25519.hpp"

#ifndef TOVEK_TRUSTED_SIGNING_KEYS
#define TOVEK_TRUSTED_SIGNING_KEYS ""
#endif

namespace tovek::codeid {
namespace {

constexpr std::string_view elfMagic =
    "\x7f"
    "ELF";
constexpr std::size_t chunk = 65536;

bool nameAllowed(std::string_view name) {
    if (name.empty() || name.size() > longestName) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// The trailer at the end of `tail` (the last bytes of a file of `size` bytes), unchecked signature.
struct Parsed {
    std::string team;
    std::string identifier;
    std::size_t trailerLength = 0;  // H + the signature
};

std::optional<Parsed> parse(ByteView tail, std::uint64_t size) {
    if (tail.size() < signatureLength + 4) return std::nullopt;
    const std::size_t headerEnd = tail.size() - signatureLength;
    const std::uint32_t header = wire::load32(tail.data() + headerEnd - 4);
    if (header < 16 || header > longestTrailer - signatureLength || header > headerEnd) return std::nullopt;
    // The image before the trailer holds at least the ELF magic.
    if (size < header + signatureLength + elfMagic.size()) return std::nullopt;
    ByteView body = tail.subspan(headerEnd - header, header);
    if (toString(body.first(trailerMagic.size())) != trailerMagic) return std::nullopt;
    const std::size_t teamLength = body[8];
    if (10 + teamLength > header) return std::nullopt;
    const std::size_t identifierLength = body[9 + teamLength];
    if (header != 14 + teamLength + identifierLength) return std::nullopt;
    Parsed parsed{toString(body.subspan(9, teamLength)), toString(body.subspan(10 + teamLength, identifierLength)),
                  header + signatureLength};
    if (!nameAllowed(parsed.team) || !nameAllowed(parsed.identifier)) return std::nullopt;
    return parsed;
}

bool anyKeyVerifies(const TrustedKeys& keys, ByteView digest, ByteView signature) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const Bytes& key) { return crypto::ed25519::verify(key, digest, signature); });
}

TrustedKeys parseKeys(std::string_view list) {
    TrustedKeys keys;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view one = list.substr(0, comma);
        if (!one.empty()) keys.push_back(fromHex(one));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return keys;
}

// "H" then the bytes of a cdhash as hex in quotes.
std::optional<std::string> parseCDHash(std::string_view quoted) {
    if (quoted.size() != 2 * cdhashLength) return std::nullopt;
    if (!std::all_of(quoted.begin(), quoted.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    return toString(fromHex(quoted));
}

}  // namespace

const TrustedKeys& trustedKeys() {
    static const TrustedKeys keys = parseKeys(TOVEK_TRUSTED_SIGNING_KEYS);
    return keys;
}

Bytes signingTrailer(ByteView image, std::string_view team, std::string_view identifier, ByteView privateKey) {
    if (!nameAllowed(team) || !nameAllowed(identifier)) throw std::invalid_argument("team or identifier");
    if (image.size() < elfMagic.size() || toString(image.first(elfMagic.size())) != elfMagic)
        throw std::invalid_argument("not an ELF image");
    if (privateKey.size() != crypto::ed25519::privateKeyLength) throw std::invalid_argument("private key");
    Bytes trailer = toBytes(trailerMagic);
    trailer.push_back(static_cast<std::uint8_t>(team.size()));
    trailer.insert(trailer.end(), team.begin(), team.end());
    trailer.push_back(static_cast<std::uint8_t>(identifier.size()));
    trailer.insert(trailer.end(), identifier.begin(), identifier.end());
    wire::append32(trailer, static_cast<std::uint32_t>(trailer.size() + 4));
    crypto::Hasher hasher(crypto::HashAlgorithm::sha256);
    hasher.update(image).update(trailer);
    const Bytes signature = crypto::ed25519::sign(privateKey, hasher.finish());
    trailer.insert(trailer.end(), signature.begin(), signature.end());
    return trailer;
}

bool hasTrailer(ByteView file) {
    const ByteView tail = file.last(std::min(file.size(), longestTrailer));
    return parse(tail, file.size()).has_value();
}

Check checkDescriptor(int fd, const TrustedKeys& keys) {
    // One pass: every byte but the last `longestTrailer` goes to the hasher of the signed part as soon as it is
    // read; the tail is kept, so the trailer is parsed from the bytes that were hashed.
    crypto::Hasher signedPart(crypto::HashAlgorithm::sha256);
    Bytes tail;
    Bytes buffer(chunk);
    std::uint64_t size = 0;
    bool elf = false;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {Status::unreadable, {}};
        if (n == 0) break;
        if (size == 0)
            elf = static_cast<std::size_t>(n) >= elfMagic.size() &&
                  toString(ByteView(buffer).first(elfMagic.size())) == elfMagic;
        size += static_cast<std::uint64_t>(n);
        tail.insert(tail.end(), buffer.begin(), buffer.begin() + n);
        if (tail.size() > longestTrailer) {
            const std::size_t spill = tail.size() - longestTrailer;
            signedPart.update(ByteView(tail).first(spill));
            tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(spill));
        }
    }
    if (!elf) return {Status::notSigned, {}};
    auto parsed = parse(tail, size);
    if (!parsed) return {Status::notSigned, {}};
    const ByteView signature = ByteView(tail).last(signatureLength);
    signedPart.update(ByteView(tail).first(tail.size() - signatureLength));
    crypto::Hasher whole = signedPart;
    if (!anyKeyVerifies(keys, signedPart.finish(), signature)) return {Status::signatureFailed, {}};
    const Bytes fileDigest = whole.update(signature).finish();
    Check check{Status::valid, {std::move(parsed->team), std::move(parsed->identifier), {}}};
    std::copy_n(fileDigest.begin(), cdhashLength, check.signature.cdhash.begin());
    return check;
}

Check checkFile(const std::filesystem::path& path, const TrustedKeys& keys) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {Status::unreadable, {}};
    Check check = checkDescriptor(fd, keys);
    ::close(fd);
    return check;
}

Check checkRunning(const TrustedKeys& keys) {
    static const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self < 0) return {Status::unreadable, {}};
    return checkDescriptor(self, keys);
}

Check checkProcess(pid_t pid, std::uint64_t start, const TrustedKeys& keys) {
    const std::uint64_t before = tv_process_start(pid);
    if (before == 0 || (start != 0 && before != start)) return {Status::unreadable, {}};
    const std::string path = "/proc/" + std::to_string(pid) + "/exe";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {Status::unreadable, {}};
    Check check = checkDescriptor(fd, keys);
    ::close(fd);
    if (tv_process_matches(pid, before) != 1) return {Status::unreadable, {}};
    return check;
}

Check checkBundle(const std::filesystem::path& bundle, const TrustedKeys& keys) {
    return checkFile(bundle / layout::bundleApplication, keys);
}

bool deepCheck(const std::filesystem::path& bundle, const TrustedKeys& keys) {
    if (!checkBundle(bundle, keys).valid()) return false;
    for (const char* folder : {"Contents/MacOS", "Contents/Helpers"}) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(bundle / folder, error);
        if (error || status.type() == std::filesystem::file_type::not_found) {
            if (std::string_view(folder) == "Contents/MacOS") return false;
            continue;
        }
        if (status.type() != std::filesystem::file_type::directory) return false;
        for (std::filesystem::directory_iterator entry(bundle / folder, error), end; !error && entry != end;
             entry.increment(error)) {
            if (!entry->is_regular_file(error) || entry->is_symlink(error)) return false;
            if (!checkFile(entry->path(), keys).valid()) return false;
        }
        if (error) return false;
    }
    return true;
}

std::optional<Requirement> Requirement::compile(std::string_view text) {
    constexpr std::string_view anchor = "anchor apple generic";
    constexpr std::string_view team = "certificate leaf[subject.OU] = \"";
    constexpr std::string_view identifier = "identifier \"";
    constexpr std::string_view cdhash = "cdhash H\"";
    constexpr std::string_view joiner = " and ";
    Requirement requirement;
    for (;;) {
        if (text.starts_with(anchor)) {
            requirement.clauses_.push_back({Clause::Kind::anchor, {}});
            text.remove_prefix(anchor.size());
        } else {
            Clause::Kind kind{};
            std::string_view opening;
            if (text.starts_with(team)) {
                kind = Clause::Kind::team, opening = team;
            } else if (text.starts_with(identifier)) {
                kind = Clause::Kind::identifier, opening = identifier;
            } else if (text.starts_with(cdhash)) {
                kind = Clause::Kind::cdhash, opening = cdhash;
            } else {
                return std::nullopt;
            }
            text.remove_prefix(opening.size());
            const auto close = text.find('"');
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view quoted = text.substr(0, close);
            text.remove_prefix(close + 1);
            std::optional<std::string> value;
            if (kind == Clause::Kind::cdhash) {
                value = parseCDHash(quoted);
            } else if (nameAllowed(quoted)) {
                value = std::string(quoted);
            }
            if (!value) return std::nullopt;
            requirement.clauses_.push_back({kind, std::move(*value)});
        }
        if (text.empty()) return requirement;
        if (!text.starts_with(joiner)) return std::nullopt;
        text.remove_prefix(joiner.size());
    }
}

bool Requirement::satisfiedBy(const Signature& signature) const {
    return std::all_of(clauses_.begin(), clauses_.end(), [&](const Clause& clause) {
        switch (clause.kind) {
            case Clause::Kind::anchor:
                return true;  // every valid signature is under a trusted key
            case Clause::Kind::team:
                return clause.value == signature.team;
            case Clause::Kind::identifier:
                return clause.value == signature.identifier;
            case Clause::Kind::cdhash:
                return clause.value == toString(signature.cdhash);
        }
        return false;
    });
}

std::string cdhashRequirement(const CDHash& cdhash) { return "cdhash H\"" + hexString(cdhash) + "\""; }

std::string designatedRequirement(const Signature& signature) {
    return "identifier \"" + signature.identifier +
           "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + signature.team + "\"";
}

}  // namespace tovek::codeid
