/*
 * Builds signed feeds from the inside out: the spec becomes a JSON payload, the payload is signed
 * and base64-encoded into an envelope, and feed_of chains the two steps. Strings are pasted into
 * the JSON without escaping, so a spec must not hold quotes or backslashes. A missing key raises
 * no error here; it yields an envelope with an empty signature.
 */
#include "tests/update/support/feeds.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "common/bytes/base64.h"
#include "update/feed.h"

namespace qvupdate_test {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Null when the file is missing or does not parse as a private key; sign turns that into an empty
// string.
PkeyPtr load_key(int id) {
    const std::string path = std::string(QV_BIN_DIR) + "/../test-material/feed-key-" + std::to_string(id) + ".pem";
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "r"), &fclose);
    if (!f) return PkeyPtr(nullptr, &EVP_PKEY_free);
    return PkeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

}  // namespace

std::string sign(const std::string& bytes, int id) {
    PkeyPtr key = load_key(id);
    if (!key) return {};
    // An Ed25519 signature is 64 bytes. n goes in as the room available and comes back as the
    // length written.
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a named
    // digest for it and signs only in one shot.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return std::string(reinterpret_cast<const char*>(sig), n);
}

std::string envelope(const std::string& payload, int kid, const std::string& signed_bytes) {
    // Passing other signed_bytes gives a well-formed envelope whose signature does not fit its
    // payload. Empty means "sign the payload".
    const std::string sig = sign(signed_bytes.empty() ? payload : signed_bytes, kid);
    return "{\"format\":\"qv-signed-feed-1\",\"kid\":" + std::to_string(kid) + ",\"payload\": \"" +
           qv::base64_encode(payload) + "\",\"sig\":\"" + qv::base64_encode(sig) + "\"}";
}

std::string payload_of(const FeedSpec& s) {
    return "{\"product\":\"varnel\",\"channel\":\"beta\",\"version\":\"" + s.version +
           "\",\"seq\":" + std::to_string(s.seq) + ",\"build_unix\":1700000000,\"expires_unix\":" +
           std::to_string(s.expires) + ",\"notes\":\"" + s.notes + "\",\"packages\":{\"play\":{\"url\":\"" +
           qvupdate::download_prefix() + s.file + "\",\"sha256\":\"" + s.sha256 +
           "\",\"size\":" + std::to_string(s.size) + "},\"live\":{}}}";
}

std::string feed_of(const FeedSpec& spec) { return envelope(payload_of(spec)); }

}  // namespace qvupdate_test
