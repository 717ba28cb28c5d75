#include "Platform/Quic/QuicCommon.hpp"

#include <algorithm>
#include <ctime>
#include <string>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace tovek::platform::quic {

namespace {

void libraryRandom(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { randomBytes(dest, length); }

int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
    *cid = randomConnectionId(length);
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

}  // namespace

ngtcp2_tstamp timestampNow() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ngtcp2_tstamp>(now.tv_sec) * NGTCP2_SECONDS + static_cast<ngtcp2_tstamp>(now.tv_nsec);
}

void randomBytes(std::uint8_t* dest, std::size_t length) noexcept {
    // The nonce-strength generator: connection ids and reset tokens must not be predictable.
    if (gnutls_rnd(GNUTLS_RND_NONCE, dest, length) != 0) {
        for (std::size_t i = 0; i < length; ++i) {
            dest[i] = 0;
        }
    }
}

ngtcp2_cid randomConnectionId(std::size_t length) noexcept {
    ngtcp2_cid cid{};
    cid.datalen = length > NGTCP2_MAX_CIDLEN ? NGTCP2_MAX_CIDLEN : length;
    randomBytes(cid.data, cid.datalen);
    return cid;
}

ngtcp2_callbacks cryptoCallbacks(bool client) noexcept {
    ngtcp2_callbacks callbacks{};
    if (client) {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = libraryRandom;
    callbacks.get_new_connection_id = newConnectionId;
    return callbacks;
}

gnutls_datum_t certificateDatum(ByteView certificate) noexcept {
    return {const_cast<unsigned char*>(certificate.data()), static_cast<unsigned>(certificate.size())};
}

gnutls_x509_crt_fmt_t certificateFormat(ByteView certificate) {
    return toString(certificate).find("-----BEGIN") != std::string::npos ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER;
}

int setQuicPriority(gnutls_session_t session) noexcept {
    static constexpr const char* priority =
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
        "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
    return gnutls_priority_set_direct(session, priority, nullptr);
}

void StreamSendBuffer::append(Bytes bytes) {
    queued_ += bytes.size();
    if (!bytes.empty()) {
        chunks_.push_back(std::move(bytes));
    }
}

StreamSendBuffer::Unsent StreamSendBuffer::unsent() {
    Unsent out;
    std::uint64_t offset = unsentBase_;
    std::uint64_t total = 0;
    for (std::size_t i = unsentIndex_; i < chunks_.size() && out.count < out.vectors.size(); ++i) {
        const Bytes& chunk = chunks_[i];
        std::uint64_t skip = sent_ - std::min(sent_, offset);
        out.vectors[out.count++] = {const_cast<std::uint8_t*>(chunk.data()) + skip,
                                    static_cast<std::size_t>(chunk.size() - skip)};
        total += chunk.size() - skip;
        offset += chunk.size();
    }
    out.complete = sent_ + total == queued_;
    return out;
}

void StreamSendBuffer::consumed(std::size_t n, bool withFin) noexcept {
    sent_ += n;
    // The chunks sent whole are passed once here, not on every packet's look for the unsent bytes.
    while (unsentIndex_ < chunks_.size() && unsentBase_ + chunks_[unsentIndex_].size() <= sent_) {
        unsentBase_ += chunks_[unsentIndex_].size();
        ++unsentIndex_;
    }
    if (withFin && sent_ == queued_) {
        finSent_ = true;
    }
}

void StreamSendBuffer::acknowledged(std::uint64_t offset, std::uint64_t length) {
    acked_ = std::max(acked_, offset + length);
    while (!chunks_.empty() && chunkBase_ + chunks_.front().size() <= acked_) {
        chunkBase_ += chunks_.front().size();
        chunks_.pop_front();
        --unsentIndex_;  // only sent bytes are acknowledged, so consumed() has passed this chunk
    }
}

}  // namespace tovek::platform::quic
