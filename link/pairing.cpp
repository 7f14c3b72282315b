/*
 * Moves, expires and wipes a pairing record, and derives every key and text that depends on its
 * secret. derive_link_keys does the whole derivation with labelled HMACs; kid_of_secret and
 * srt_passphrase run it into a local LinkKeys and copy out one text. That local wipes itself on
 * return, so the caller holds only the text.
 */
#include "link/pairing.h"

#include "common/bytes/hex.h"
#include "link/crypto.h"
#include "link/protocol_constants.h"
#include "platform/system/clock.h"

namespace qvlink {

Pairing::Pairing(Pairing&& o) noexcept
    : label(std::move(o.label)),
      host(std::move(o.host)),
      name(std::move(o.name)),
      kid(std::move(o.kid)),
      control_port(o.control_port),
      media_port(o.media_port),
      secret(o.secret),
      paired(o.paired),
      expiry(o.expiry) {
    // A moved-from string has an unspecified value, so each is cleared explicitly. The source's
    // secret stays until its destructor wipes it.
    o.label.clear();
    o.host.clear();
    o.name.clear();
    o.kid.clear();
}

Pairing& Pairing::operator=(Pairing&& o) noexcept {
    // Without this check a self-move would clear its own texts.
    if (this != &o) {
        label = std::move(o.label);
        host = std::move(o.host);
        name = std::move(o.name);
        kid = std::move(o.kid);
        o.label.clear();
        o.host.clear();
        o.name.clear();
        o.kid.clear();
        control_port = o.control_port;
        media_port = o.media_port;
        secret = o.secret;
        paired = o.paired;
        expiry = o.expiry;
    }
    return *this;
}

Pairing::~Pairing() { wipe_secret(); }

void Pairing::wipe_secret() { wipe(secret.data(), secret.size()); }

bool Pairing::valid() const {
    if (!paired) return false;
    if (expiry == 0) return true;
    const std::int64_t now_ms = qvplat::unix_time_ms();
    if (now_ms <= 0) return false;  // an unreadable clock counts as expired
    // Whole seconds, end exclusive: with expiry 100, 99999 ms gives 99 and passes, 100000 ms gives
    // 100 and fails.
    return now_ms / 1000 < expiry;
}

// Zeroes the object as raw bytes, which works only while every member is a plain array.
void LinkKeys::wipe() { qvlink::wipe(this, sizeof *this); }

namespace {

// 64 lower-case hex digits of 32 bytes into a local buffer the caller wipes.
void hex32(const std::uint8_t in[32], char out[65]) { qv::hex_lower_to(in, 32, out); }

}  // namespace

bool derive_link_keys(const std::uint8_t secret[32], LinkKeys& out) {
    out.wipe();
    std::uint8_t mac[32];
    char hex[65];
    bool ok = secret != nullptr && hmac_label(secret, proto::label_auth_key, out.auth) &&
              hmac_label(secret, proto::label_status_key, out.status) &&
              hmac_label(secret, proto::label_srt_key, out.srt) && hmac_label(secret, proto::label_kid, mac);
    if (ok) {
        hex32(mac, hex);
        // Only the first 8 MAC bytes show in the kid; its terminator is the zero left by
        // out.wipe().
        for (int i = 0; i < 16; ++i) out.kid[i] = hex[i];
        // Keyed by out.srt, not the secret, so it must follow the first group; mac is reused.
        ok = hmac_label(out.srt, proto::label_srt_pass, mac);
    }
    if (ok) {
        hex32(mac, hex);
        for (int i = 0; i < 32; ++i) out.srt_pass[i] = hex[i];
    }
    wipe(mac, sizeof mac);
    wipe(hex, sizeof hex);
    if (!ok) out.wipe();
    return ok;
}

std::string kid_of_secret(const std::uint8_t secret[32]) {
    LinkKeys keys;
    if (!derive_link_keys(secret, keys)) return {};
    return std::string(keys.kid, 16);
}

std::string srt_passphrase(const std::uint8_t secret[32]) {
    if (secret == nullptr) return {};
    std::uint8_t any = 0;
    for (int i = 0; i < 32; ++i) any |= secret[i];
    if (any == 0) return {};
    LinkKeys keys;
    if (!derive_link_keys(secret, keys)) return {};
    return std::string(keys.srt_pass, 32);
}

}  // namespace qvlink
