/*
 * Computes SHA-256 in one pass through an OpenSSL digest context; the chained steps stop at the
 * first failure, so digest is meaningful only when true is returned.
 */
#include "platform/keys/hash.h"

#include "platform/fault.h"

#include <openssl/evp.h>

#include <memory>

namespace qvplat {

bool sha256_digest(const void* bytes, std::size_t length, std::uint8_t digest[32]) {
    if (fault::hit("hash.sha256")) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return false;
    unsigned int len = 0;
    return EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), bytes, length) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len == 32;
}

}  // namespace qvplat
