/*
 * Wraps OpenSSL's EVP interface into HMAC-SHA-256, AES-GCM and P-256 key agreement that report
 * failure as false or null. Operations named in CryptoOp pass through fault_hit before their
 * arguments are checked, so refused calls are counted too. For GCM, a handle from gcm_alg_open
 * goes to GcmKey::make, which keys one context per direction; encrypt and decrypt then load a
 * fresh nonce into it. For ECDH, generate or import_private fills the key, public_xy yields the
 * bytes for the peer, and agree takes the peer's bytes. Owned frees OpenSSL objects on the early
 * returns.
 */
#include "platform/keys/crypto.h"

#include "platform/fault.h"

#include <array>
#include <atomic>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace qvplat {

// --- fault points --------------------------------------------------------------

namespace {

// count_ stands last in CryptoOp, so its value is the number of real operations, here 7. A new
// operation must go before it and also needs a case in crypto_fault_point.
constexpr int kOps = static_cast<int>(CryptoOp::count_);

// The function-local static is set up on first use, so counting works even when another static
// initializer calls in here early.
std::array<std::atomic<std::uint64_t>, kOps>& call_counts() {
    static std::array<std::atomic<std::uint64_t>, kOps> calls{};
    return calls;
}

// Counts the call and tells whether a fault point makes it fail.
bool fault_hit(CryptoOp op) {
    // fetch_add returns the old value, so adding 1 makes the count 1-based: the first HMAC call
    // gets n = 1 and matches the key "1" of "crypto.hmac". Relaxed order is enough because the
    // counter guards no other data.
    const std::uint64_t n = call_counts()[static_cast<int>(op)].fetch_add(1, std::memory_order_relaxed) + 1;
    const char* point = crypto_fault_point(op);
    return fault::hit(point) || fault::hit(point, std::to_string(n));
}

// One deleter for the OpenSSL types used here; overload resolution picks the matching free
// function. BIGNUM goes through BN_clear_free because it holds a private scalar in import_private.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
    void operator()(BN_CTX* b) const { BN_CTX_free(b); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new operation. count_ falls through to the name after the switch.
const char* crypto_fault_point(CryptoOp op) {
    switch (op) {
    case CryptoOp::hmac: return "crypto.hmac";
    case CryptoOp::gcm_open: return "crypto.gcm.open";
    case CryptoOp::gcm_key: return "crypto.gcm.key";
    case CryptoOp::gcm_encrypt: return "crypto.gcm.encrypt";
    case CryptoOp::gcm_decrypt: return "crypto.gcm.decrypt";
    case CryptoOp::ecdh_generate: return "crypto.ecdh.generate";
    case CryptoOp::ecdh_agree: return "crypto.ecdh.agree";
    case CryptoOp::count_: break;
    }
    return "crypto.unknown";
}

// op must be a real operation: count_ would index one past the end of the array.
std::uint64_t crypto_calls(CryptoOp op) {
    return call_counts()[static_cast<int>(op)].load(std::memory_order_relaxed);
}

// OPENSSL_cleanse is used rather than memset because a compiler may drop a memset on memory that
// is not read again.
void secure_zero(void* p, std::size_t n) {
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

// --- HMAC ------------------------------------------------------------------------

namespace {

// A failed fetch is remembered as well: the static stays null and hmac_sha256 then returns false
// on every later call.
EVP_MAC* hmac_alg() {
    // Fetched once; the algorithm object lives for the process.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

bool hmac_sha256(const std::uint8_t* key, std::size_t key_len, std::initializer_list<Bytes> parts,
                 std::uint8_t out[32]) {
    if (fault_hit(CryptoOp::hmac)) return false;
    EVP_MAC* mac = hmac_alg();
    if (mac == nullptr || out == nullptr) return false;
    Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) return false;
    // The parameter constructor takes a non-const char pointer, hence a local array instead of a
    // literal. Length 0 makes OpenSSL measure the string, and the array must outlive the
    // EVP_MAC_init call that reads it.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key pads to the same block as a single zero byte.
    static const std::uint8_t zero_key[1] = {0};
    // EVP_MAC_init reads a null key as no key supplied, so an empty key has to be passed as real
    // bytes.
    if (key == nullptr || key_len == 0) {
        key = zero_key;
        key_len = 1;
    }
    if (EVP_MAC_init(ctx.get(), key, key_len, params) != 1) return false;
    for (const Bytes& part : parts) {
        if (part.empty()) continue;
        if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
    }
    std::size_t n = 0;
    // out is first written here, so earlier failures leave it untouched, while a failure at this
    // step zeroes it so that no partial MAC is left behind.
    if (EVP_MAC_final(ctx.get(), out, &n, 32) != 1 || n != 32) {
        secure_zero(out, 32);
        return false;
    }
    return true;
}

// --- AES-GCM ---------------------------------------------------------------------

struct GcmAlg {
    EVP_CIPHER* cipher = nullptr;
    int key_bytes = 0;
};

// A key size other than 128 or 256 gives null, so 192 is refused. The result owns a fetched cipher
// and must go back through gcm_alg_close.
GcmAlg* gcm_alg_open(int key_bits) {
    if (fault_hit(CryptoOp::gcm_open)) return nullptr;
    const char* name = key_bits == 128 ? "AES-128-GCM" : key_bits == 256 ? "AES-256-GCM" : nullptr;
    if (name == nullptr) return nullptr;
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr) return nullptr;
    auto alg = std::make_unique<GcmAlg>();
    alg->cipher = c;
    // Bits to bytes: 128 gives 16 and 256 gives 32, which make compares with key_len.
    alg->key_bytes = key_bits / 8;
    return alg.release();
}

void gcm_alg_close(GcmAlg* alg) {
    if (alg == nullptr) return;
    EVP_CIPHER_free(alg->cipher);
    // The unique_ptr takes the handle over and deletes it at the end of the scope, the counterpart
    // of release in gcm_alg_open.
    std::unique_ptr<GcmAlg> owned(alg);
}

// Each direction has its own context because a context is initialised either for encryption or for
// decryption.
struct GcmKey::Impl {
    Owned<EVP_CIPHER_CTX> enc;
    Owned<EVP_CIPHER_CTX> dec;
};

// The special members are defined here rather than in the header because unique_ptr needs the
// complete Impl to destroy it.
GcmKey::GcmKey() = default;
GcmKey::~GcmKey() = default;  // freeing a cipher context wipes its key schedule
GcmKey::GcmKey(GcmKey&&) noexcept = default;
GcmKey& GcmKey::operator=(GcmKey&&) noexcept = default;

void GcmKey::reset() { impl_.reset(); }
bool GcmKey::valid() const { return impl_ != nullptr; }

// The old key is dropped first, so after any failure valid() is false and the previous key cannot
// be used by mistake.
bool GcmKey::make(const GcmAlg* alg, const std::uint8_t* key, std::size_t key_len) {
    reset();
    if (fault_hit(CryptoOp::gcm_key)) return false;
    if (alg == nullptr || alg->cipher == nullptr || key == nullptr ||
        key_len != static_cast<std::size_t>(alg->key_bytes))
        return false;
    auto impl = std::make_unique<Impl>();
    impl->enc.reset(EVP_CIPHER_CTX_new());
    impl->dec.reset(EVP_CIPHER_CTX_new());
    if (!impl->enc || !impl->dec) return false;
    // The nonce is left null here: this step sets the cipher and expands the key, and each encrypt
    // call supplies its own nonce.
    if (EVP_EncryptInit_ex2(impl->enc.get(), alg->cipher, key, nullptr, nullptr) != 1) return false;
    if (EVP_DecryptInit_ex2(impl->dec.get(), alg->cipher, key, nullptr, nullptr) != 1) return false;
    // The contexts are installed only once both are keyed, so a half-built Impl is never visible.
    impl_ = std::move(impl);
    return true;
}

// Although const, this works in the key's stored context, so two encrypt calls on one key must not
// overlap. The caller chooses the nonce and must not repeat it under the same key, since a repeat
// breaks GCM's secrecy and its authentication.
bool GcmKey::encrypt(const std::uint8_t nonce[12], Bytes ad, const std::uint8_t* in, std::size_t len,
                     std::uint8_t* out, std::uint8_t tag[16]) const {
    if (fault_hit(CryptoOp::gcm_encrypt)) return false;
    // OpenSSL takes lengths as int, so len may be at most 0x7fffffff. Null buffers are accepted
    // only when len is 0, where the result is just a tag over ad.
    if (!impl_ || len > 0x7fffffffu || (len > 0 && (in == nullptr || out == nullptr))) return false;
    EVP_CIPHER_CTX* c = impl_->enc.get();
    int n = 0;
    // Null cipher and key keep those set by make, so only the nonce changes and the key is not
    // expanded again.
    if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1) return false;
    // A null output pointer marks the input as additional data. It must be fed before any of the
    // message.
    if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    int produced = 0;
    if (len > 0) {
        if (EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) != 1) return false;
        produced = n;
    }
    if (EVP_EncryptFinal_ex(c, out + produced, &n) != 1) return false;
    produced += n;
    if (static_cast<std::size_t>(produced) != len) return false;
    // The tag exists only after EVP_EncryptFinal_ex, so it is fetched last.
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

// Mirrors encrypt on the dec context, with the same nonce and ad needed to match the tag.
// Plaintext reaches out before the tag is checked, so a caller may use it only after true is
// returned.
bool GcmKey::decrypt(const std::uint8_t nonce[12], Bytes ad, const std::uint8_t* in, std::size_t len,
                     std::uint8_t* out, const std::uint8_t tag[16]) const {
    if (fault_hit(CryptoOp::gcm_decrypt)) return false;
    if (!impl_ || len > 0x7fffffffu || (len > 0 && (in == nullptr || out == nullptr))) return false;
    EVP_CIPHER_CTX* c = impl_->dec.get();
    int n = 0;
    if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1) return false;
    if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    int produced = 0;
    if (len > 0) {
        if (EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(len)) != 1) return false;
        produced = n;
    }
    // The control call takes a non-const pointer, so the tag is copied to a local. It must be set
    // before the final step, which does the comparison.
    std::uint8_t t[16];
    for (int i = 0; i < 16; ++i) t[i] = tag[i];
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, t) != 1) return false;
    if (EVP_DecryptFinal_ex(c, out + produced, &n) != 1) return false;  // tag mismatch
    produced += n;
    return static_cast<std::size_t>(produced) == len;
}

// --- ECDH P-256 --------------------------------------------------------------------

namespace {

constexpr char kCurve[] = "P-256";

// Builds a P-256 key from an uncompressed point (0x04 ‖ X ‖ Y) and, when
// given, a private scalar; the point must lie on the curve.
EVP_PKEY* pkey_from_point(const std::uint8_t point65[65], const BIGNUM* priv) {
    Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1) return nullptr;
    if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point65, 65) != 1) return nullptr;
    if (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1) return nullptr;
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* raw = nullptr;
    // The selection must agree with the parameters pushed above: a key pair when a scalar was
    // given, otherwise the public half alone.
    const int selection = priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) return nullptr;
    Owned<EVP_PKEY> pkey(raw);
    // Refuse points that are not on the curve (or are the point at infinity).
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    // Ownership passes to the caller, which wraps the key in an Owned at once.
    return pkey.release();
}

}  // namespace

struct EcdhKey::Impl {
    Owned<EVP_PKEY> key;
};

EcdhKey::EcdhKey() = default;
EcdhKey::~EcdhKey() = default;  // EVP_PKEY_free clears the private scalar
EcdhKey::EcdhKey(EcdhKey&&) noexcept = default;
EcdhKey& EcdhKey::operator=(EcdhKey&&) noexcept = default;

void EcdhKey::reset() { impl_.reset(); }
// Also false for an object that was moved from, as its impl_ is then null.
bool EcdhKey::valid() const { return impl_ && impl_->key; }

// As in make, the old key goes first, so a failed call leaves no key.
bool EcdhKey::generate() {
    reset();
    if (fault_hit(CryptoOp::ecdh_generate)) return false;
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve);
    if (k == nullptr) return false;
    impl_ = std::make_unique<Impl>();
    impl_->key.reset(k);
    return true;
}

// Derives the public point from the scalar, because pkey_from_point needs both halves. There is no
// fault point here and crypto_calls does not count it.
bool EcdhKey::import_private(const std::uint8_t d[32]) {
    reset();
    Owned<BIGNUM> priv(BN_bin2bn(d, 32, nullptr));
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Owned<BN_CTX> bctx(BN_CTX_new());
    // Zero is refused because multiplying by it gives the point at infinity, which has no X and Y.
    if (!priv || !group || !bctx || BN_is_zero(priv.get())) return false;
    Owned<EC_POINT> pub(EC_POINT_new(group.get()));
    // With the two later operands null, this computes the scalar times the curve's generator,
    // which is the public key.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, bctx.get()) != 1) return false;
    std::uint8_t point[65];
    if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point,
                           bctx.get()) != sizeof point)
        return false;
    EVP_PKEY* k = pkey_from_point(point, priv.get());
    if (k == nullptr) return false;
    impl_ = std::make_unique<Impl>();
    impl_->key.reset(k);
    return true;
}

bool EcdhKey::public_xy(std::uint8_t out[64]) const {
    if (!valid()) return false;
    std::uint8_t point[65];
    std::size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(impl_->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                        sizeof point, &n) != 1)
        return false;
    // The 65 bytes must be the uncompressed form. A compressed point would be 33 bytes with a
    // prefix of 2 or 3 and carry no Y.
    if (n != 65 || point[0] != 0x04) return false;
    // Drops the prefix: out[0] is point[1], so X fills out[0..31] and Y out[32..63].
    for (int i = 0; i < 64; ++i) out[i] = point[i + 1];
    return true;
}

bool EcdhKey::agree(const std::uint8_t peer_xy[64], std::uint8_t out[32]) const {
    if (fault_hit(CryptoOp::ecdh_agree)) return false;
    if (!valid() || peer_xy == nullptr || out == nullptr) return false;
    std::uint8_t point[65];
    // Restores the prefix that public_xy strips, since the peer sends X and Y alone.
    point[0] = 0x04;
    for (int i = 0; i < 64; ++i) point[i + 1] = peer_xy[i];
    Owned<EVP_PKEY> peer(pkey_from_point(point, nullptr));
    if (!peer) return false;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return false;
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) return false;
    std::uint8_t secret[32];
    // n goes in as the buffer's capacity and comes back as the length written, which for P-256 is
    // 32.
    std::size_t n = sizeof secret;
    const bool ok = EVP_PKEY_derive(ctx.get(), secret, &n) == 1 && n == 32;
    // out is written only on success; the local copy of the secret is wiped either way.
    if (ok)
        for (int i = 0; i < 32; ++i) out[i] = secret[i];
    secure_zero(secret, sizeof secret);
    return ok;
}

}  // namespace qvplat
