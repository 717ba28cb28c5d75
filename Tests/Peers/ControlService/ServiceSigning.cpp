/*
 * Builds the signed replies of the fake service: an Ed25519 key signs a canonical text, and a
 * second text of the same record is the JSON body that carries the signature. The two texts differ
 * in members and sometimes in names, so each record has a pair of functions. The call order is to
 * fill the record, pass its canonicalText to ServiceKey::sign, store the result in the record's
 * signature, then call json, which copies that field and computes nothing. Both texts are written
 * member by member in a fixed order, because a signature covers exact bytes.
 */
#include "ServiceSigning.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/json.hpp>

namespace tovek::controlservice {
namespace {

// Encodes with OpenSSL's standard base64, then drops the padding and swaps the two characters that
// differ in the URL alphabet. A 64-byte signature gives 88 characters, two of them '=', so 86
// remain.
std::string base64Url(const unsigned char* data, std::size_t length) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes but leaves out of its returned count; the resize below cuts it off.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// One member `"name":value` after a comma when the object has members already.
class Members {
public:
    Members& add(const char* name, const boost::json::value& value) {
        // The text starts as "{", so a size above 1 means a member is already there.
        if (text_.size() > 1) text_ += ',';
        text_ += boost::json::serialize(boost::json::value(name));
        text_ += ':';
        text_ += boost::json::serialize(value);
        return *this;
    }
    // Keeps the order of the values; an empty list is written as [] rather than left out.
    Members& strings(const char* name, const std::vector<std::string>& values) {
        boost::json::array array;
        for (const auto& value : values)
            array.emplace_back(value);
        return add(name, array);
    }
    std::string close() const { return text_ + "}"; }

private:
    std::string text_ = "{";
};

}  // namespace

ServiceKey::ServiceKey() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // The checks run in order and stop at the first failure, so a null context is never used.
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key) != 1) {
        // Freed before the throw, since the destructor does not run for an object whose
        // constructor throws.
        EVP_PKEY_CTX_free(context);
        throw std::runtime_error("service key");
    }
    EVP_PKEY_CTX_free(context);
    key_ = key;
    publicKey_.resize(32);
    std::size_t length = publicKey_.size();
    EVP_PKEY_get_raw_public_key(key, publicKey_.data(), &length);
}

ServiceKey::ServiceKey(const std::string& privateKeyPem) {
    // The BIO reads the string's memory in place, so it must not outlive privateKeyPem.
    BIO* bio = BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // PEM can hold other key types, such as RSA; these are refused here because the 32-byte public
    // key and 64-byte signature buffers fit Ed25519 only.
    if (key == nullptr || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        throw std::runtime_error("the service key is not an Ed25519 private key in PEM");
    }
    key_ = key;
    publicKey_.resize(32);
    std::size_t length = publicKey_.size();
    EVP_PKEY_get_raw_public_key(key, publicKey_.data(), &length);
}

ServiceKey::~ServiceKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string ServiceKey::sign(const std::string& text) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // The digest argument is null because Ed25519 does its own hashing, and the whole text goes in
    // one call because OpenSSL offers no piecewise signing for it.
    bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
              EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) throw std::runtime_error("service signature");
    return base64Url(signature, length);
}

// The contract name and the nonce member both depend on `challenge`, not on d.nonce, so a caller
// must put the same value in d.nonce for the reply to show the nonce that was signed. The
// signature is left out, being made from this text.
std::string canonicalText(const HealthDocument& d, const std::optional<std::string>& challenge) {
    Members members;
    members.add("contract", challenge ? "tvring-domain-health-v4" : "tvring-domain-health-v3")
        .add("host", boost::json::string(d.host))
        .add("status", boost::json::string(d.status))
        .add("generation", d.generation)
        .strings("domains", d.domains)
        .add("eternalGeneration", d.eternalGeneration)
        .strings("eternalDomains", d.eternalDomains)
        .add("issuedAt", boost::json::string(d.issuedAt))
        .add("expiresAt", boost::json::string(d.expiresAt))
        .add("keyId", boost::json::string(d.keyId));
    if (challenge) members.add("nonce", boost::json::string(*challenge));
    return members.close();
}

std::string json(const HealthDocument& d) {
    Members members;
    members.add("host", boost::json::string(d.host))
        .add("status", boost::json::string(d.status))
        .add("generation", d.generation)
        .strings("domains", d.domains)
        .add("eternalGeneration", d.eternalGeneration)
        .strings("eternalDomains", d.eternalDomains)
        .add("issuedAt", boost::json::string(d.issuedAt))
        .add("expiresAt", boost::json::string(d.expiresAt))
        .add("keyId", boost::json::string(d.keyId))
        .add("signature", boost::json::string(d.signature));
    if (d.nonce) members.add("nonce", boost::json::string(*d.nonce));
    return members.close();
}

// Signs the address as "downloadUrl" and includes "contract" and "downloadOrigin", which the JSON
// form does not carry; a verifier has to supply those two itself.
std::string canonicalText(const ReleaseManifest& m) {
    Members members;
    members.add("contract", "tvring-macos-native-update-v1")
        .add("platform", boost::json::string(m.platform))
        .strings("channels", m.channels)
        .strings("abis", m.abis)
        .add("version", boost::json::string(m.version))
        .add("versionCode", m.versionCode)
        .strings("versionChannel", m.versionChannel)
        .add("fileName", boost::json::string(m.fileName))
        .add("sha256", boost::json::string(m.sha256))
        .add("expectedBytes", m.expectedBytes)
        .add("downloadUrl", boost::json::string(m.url))
        .add("downloadOrigin", boost::json::string(m.downloadOrigin))
        .add("force", m.force)
        .add("publishedAt", boost::json::string(m.publishedAt))
        .add("issuedAt", boost::json::string(m.issuedAt))
        .add("expiresAt", boost::json::string(m.expiresAt))
        .add("keyId", boost::json::string(m.keyId))
        .add("bundleId", boost::json::string(m.bundleId));
    return members.close();
}

// Reordering members here leaves the signature valid, but a changed value has to change in the
// signed text too.
std::string json(const ReleaseManifest& m) {
    Members members;
    members.add("platform", boost::json::string(m.platform))
        .strings("channels", m.channels)
        .strings("abis", m.abis)
        .add("version", boost::json::string(m.version))
        .add("sha256", boost::json::string(m.sha256))
        .add("url", boost::json::string(m.url))
        .add("force", m.force)
        .add("signature", boost::json::string(m.signature))
        .add("version_code", m.versionCode)
        .strings("version_channel", m.versionChannel)
        .add("file_name", boost::json::string(m.fileName))
        .add("expected_bytes", m.expectedBytes)
        .add("published_at", boost::json::string(m.publishedAt))
        .add("issued_at", boost::json::string(m.issuedAt))
        .add("expires_at", boost::json::string(m.expiresAt))
        .add("key_id", boost::json::string(m.keyId))
        .add("bundle_id", boost::json::string(m.bundleId));
    return members.close();
}

std::string timestamp(double secondsFromNow) {
    using namespace std::chrono;
    double unix = duration<double>(system_clock::now().time_since_epoch()).count() + secondsFromNow;
    // floor keeps the fraction between 0 and 1 even for times before 1970, where truncation would
    // make it negative.
    double whole = std::floor(unix);
    auto millis = static_cast<int>(std::lround((unix - whole) * 1000));
    // Rounding can reach a full second: 12.9997 gives whole 12 and millis 1000, which would print
    // four digits, so it becomes 13 and 0.
    if (millis == 1000) {
        whole += 1;
        millis = 0;
    }
    std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return text;
}

}  // namespace tovek::controlservice
