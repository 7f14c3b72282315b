/*
 * Rebuilds keyed hashes from their parts: pieces are joined into one message, which a single
 * OpenSSL call then hashes under the key.
 */
#include "tests/link/support/ref_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qvtest::ref {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes hmac(const Bytes& key, const Bytes& data) {
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    // HMAC sets len to 32 here.
    return Bytes(out, out + len);
}

}  // namespace qvtest::ref
