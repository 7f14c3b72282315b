/*
 * Checks the signature appended to a file and reads the version block stored beside it, both by
 * offset, so the descriptor's position never moves. The layout reader finds the sections from a
 * footer at the end of the file, and the signature check and the version reader both start from
 * it. The signature check goes from digest to timestamp to certificate chain to code-signing
 * usage, and the first step that fails decides the result. The timestamp comes before the chain
 * because it sets the moment at which the certificates are judged. Roots and revocation lists come
 * from the simulated machine's settings.
 */
#include "platform/installer/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/files/files.h"
#include "platform/sim/machine.h"
#include "platform/sim/store.h"

namespace qvplat {
namespace {

// The freeing function is a template argument, so the deleter holds no state and a failed OpenSSL
// constructor just leaves an empty pointer that frees nothing.
template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); })>;
using SignersPtr = std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_free(s); })>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free<PKCS7, PKCS7_free>>;
using TsInfoPtr = std::unique_ptr<TS_TST_INFO, Free<TS_TST_INFO, TS_TST_INFO_free>>;
using TsVerifyPtr = std::unique_ptr<TS_VERIFY_CTX, Free<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;

// Starts from the highest byte, so each shift makes room for the next lower one: 2C 01 followed by
// six zero bytes gives 1, then 1 * 256 + 0x2C = 300.
std::uint64_t le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Short reads continue where they stopped. Reaching the end of the file before n bytes is a
// failure, so callers never parse a half-filled buffer.
bool pread_all(int fd, void* out, std::size_t n, std::uint64_t at) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// A read-only BIO over bytes [0, end) of a descriptor, read by offset so the
// descriptor's own position is never moved.
struct RangeSource {
    int fd;
    std::uint64_t at;
    std::uint64_t end;
};

int range_read(BIO* b, char* out, int len) {
    auto* r = static_cast<RangeSource*>(BIO_get_data(b));
    if (r->at >= r->end || len <= 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(len), r->end - r->at));
    const ssize_t got = ::pread(r->fd, out, want, static_cast<off_t>(r->at));
    // A file that ends before the promised range gives -1, not 0, because 0 would look to the
    // digest like the proper end of the content.
    if (got <= 0) return -1;
    r->at += static_cast<std::uint64_t>(got);
    return static_cast<int>(got);
}

// BIO_flush expects 1 for success; other requests are answered as unsupported.
long range_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Made once on first use and kept for the life of the process, since BIOs point to their method
// table.
BIO_METHOD* range_method() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-range");
        BIO_meth_set_read(made, range_read);
        BIO_meth_set_ctrl(made, range_ctrl);
        BIO_meth_set_create(made, [](BIO* b) {
            // BIO_read refuses a BIO that is not marked initialised. The source itself is attached
            // later with BIO_set_data.
            BIO_set_init(b, 1);
            return 1;
        });
        return made;
    }();
    return m;
}

// Without a roots file nothing can be trusted, so that is a failure. An empty revocation list
// setting is not: the chain check then reports the absent list itself.
bool load_roots(X509_STORE* store, bool with_crls) {
    if (!sim::folder()) return false;
    const auto m = sim::machine();
    if (m->trust_roots_file.empty()) return false;
    if (X509_STORE_load_file(store, m->trust_roots_file.c_str()) != 1) return false;
    if (with_crls && !m->trust_crl_file.empty()) {
        BioPtr in(BIO_new_file(m->trust_crl_file.c_str(), "r"));
        if (!in) return false;
        while (X509_CRL* crl = PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr)) {
            // The store takes its own reference, so the one from the PEM reader is released here.
            X509_STORE_add_crl(store, crl);
            X509_CRL_free(crl);
        }
    }
    return true;
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Narrows OpenSSL's chain errors to the results callers tell apart. Anything not listed, such as a
// bad signature inside the chain, becomes no_chain.
std::uint32_t chain_error(int e) {
    switch (e) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return trust_result::expired;
    case X509_V_ERR_CERT_REVOKED: return trust_result::revoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID: return trust_result::no_revocation_list;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return trust_result::untrusted_root;
    default: return trust_result::no_chain;
    }
}

// none and bad must stay apart: without a stamp the check goes on with the current time, while a
// bad one ends it.
enum class Stamp { none, valid, bad };

// The signer's timestamp: a token over SHA-256 of the signature value that
// chains to a simulated root. Its time goes to `when`.
Stamp check_timestamp(CMS_SignerInfo* si, std::time_t& when) {
    const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
    if (at < 0) return Stamp::none;
    X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, at);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!value || value->type != V_ASN1_SEQUENCE) return Stamp::bad;
    // d2i_PKCS7 advances the pointer it is given, so it gets a local copy and the attribute stays
    // intact.
    const unsigned char* p = value->value.sequence->data;
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
    if (!token) return Stamp::bad;
    // Hashing the signature value ties the token to this very signature; a token taken from
    // another one fails the imprint check.
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    unsigned char digest[32];
    unsigned int dn = 0;
    if (!EVP_Digest(sig->data, static_cast<std::size_t>(sig->length), digest, &dn, EVP_sha256(), nullptr)) return Stamp::bad;

    TsVerifyPtr vctx(TS_VERIFY_CTX_new());
    // A plain pointer, because the context takes the store over further down; until then a failure
    // has to free it by hand.
    X509_STORE* store = X509_STORE_new();
    if (!vctx || !store || !load_roots(store, false)) {
        X509_STORE_free(store);
        return Stamp::bad;
    }
    TS_VERIFY_CTX_set_store(vctx.get(), store);  // the context owns it now
    // The context releases the imprint with OPENSSL_free, so it needs a heap copy and not the
    // local array.
    auto* imprint = static_cast<unsigned char*>(OPENSSL_malloc(dn));
    std::memcpy(imprint, digest, dn);
    TS_VERIFY_CTX_set_imprint(vctx.get(), imprint, dn);  // and this
    TS_VERIFY_CTX_set_flags(vctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_IMPRINT);
    if (TS_RESP_verify_token(vctx.get(), token.get()) != 1) return Stamp::bad;
    TsInfoPtr info(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info) return Stamp::bad;
    struct tm t {};
    if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &t) != 1) return Stamp::bad;
    // The token's time is UTC; mktime would shift it by the local zone.
    when = timegm(&t);
    return Stamp::valid;
}

}  // namespace

// The order is body, version block, CMS, then a 24-byte footer: magic and two 64-bit lengths. With
// 1000 bytes, a version block of 100 and a CMS of 300, room is 976, so the body is 576 long, the
// version block starts at 576 and the CMS at 676. A file without the magic is a success with
// footer unset and everything counted as body; false means fstat failed or the lengths do not fit.
bool read_signed_layout(const File& file, SignedLayout& out) {
    out = {};
    struct stat st {};
    if (::fstat(file.native_fd(), &st) != 0) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    out.body = size;
    unsigned char footer[24];
    if (size < sizeof footer || !pread_all(file.native_fd(), footer, sizeof footer, size - sizeof footer)) return true;
    if (std::memcmp(footer, signed_footer_magic, 8) != 0) return true;
    const std::uint64_t vlen = le64(footer + 8), clen = le64(footer + 16);
    const std::uint64_t room = size - sizeof footer;
    // Subtracting after the first test cannot wrap, whereas vlen + clen could overflow and pass as
    // a small sum.
    if (vlen > room || clen > room - vlen) return false;
    out.footer = true;
    out.version_block = vlen;
    out.cms = clen;
    out.body = room - vlen - clen;
    return true;
}

SignatureCheck verify_file_signature(const File& file) {
    SignatureCheck out;
    SignedLayout lay;
    // The CMS size comes from the file, so it is capped at 16 MiB before a buffer of that size is
    // made.
    if (!read_signed_layout(file, lay) || !lay.footer || lay.cms == 0 || lay.cms > (16u << 20)) return out;
    std::string der(lay.cms, '\0');
    if (!pread_all(file.native_fd(), der.data(), der.size(), lay.body + lay.version_block)) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms) return out;

    // The digest over body and version block, streamed from the descriptor.
    RangeSource src{file.native_fd(), 0, lay.body + lay.version_block};
    BioPtr content(BIO_new(range_method()));
    if (!content) return out;
    // The BIO only borrows src, which is declared before it and so outlives it.
    BIO_set_data(content.get(), &src);
    // Only digest and signature are checked here; the certificate chain waits until the signing
    // time is known. CMS_BINARY keeps line endings from being translated, which would change the
    // digest.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        out.result = trust_result::bad_digest;
        return out;
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    // Filled in by the successful CMS_verify. The certificates still belong to the CMS, so only
    // the stack is freed, unlike the referenced ones from CMS_get1_certs below.
    SignersPtr signers(CMS_get0_signers(cms.get()));
    if (!infos || sk_CMS_SignerInfo_num(infos) < 1 || !signers || sk_X509_num(signers.get()) < 1) {
        out.result = trust_result::bad_digest;
        return out;
    }
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
    X509* leaf = sk_X509_value(signers.get(), 0);

    // Replaced only by a valid stamp. A certificate that expired last year still passes if the
    // stamp shows a time when it was in force.
    std::time_t when = std::time(nullptr);
    const Stamp stamp = check_timestamp(si, when);
    if (stamp == Stamp::bad) {
        out.result = trust_result::bad_timestamp;
        return out;
    }

    StorePtr store(X509_STORE_new());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    CertsPtr untrusted(CMS_get1_certs(cms.get()));
    if (!store || !ctx || !load_roots(store.get(), true)) {
        out.result = trust_result::untrusted_root;
        return out;
    }
    // CRL_CHECK alone covers just the leaf; with CRL_CHECK_ALL each issuer in the chain needs a
    // list too. Set before the context is initialised, which inherits the store's parameters.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
        out.result = trust_result::no_chain;
        return out;
    }
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    // This time applies to revocation lists as well, so a list has to be in force at the stamped
    // moment.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), when);
    if (X509_verify_cert(ctx.get()) != 1) {
        out.result = chain_error(X509_STORE_CTX_get_error(ctx.get()));
        return out;
    }
    // The flag is tested first because OpenSSL reports all usage bits set for a certificate
    // without the extension, which would pass the second test.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
        out.result = trust_result::wrong_usage;
        return out;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // The chain runs from leaf to root, and the context keeps ownership of it.
    X509* root = sk_X509_value(chain, sk_X509_num(chain) - 1);
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(root, EVP_sha1(), sha1, &n) == 1 && n == 20) out.root_sha1 = hex(sha1, n);

    X509_NAME* subject = X509_get_subject_name(leaf);
    const int at = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
    if (at >= 0) {
        unsigned char* utf8 = nullptr;
        // OpenSSL allocates the buffer. On failure the length is negative and the pointer stays
        // null, which OPENSSL_free accepts.
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (len > 0) out.signer_org.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
        OPENSSL_free(utf8);
    }
    out.counter_signers = stamp == Stamp::valid ? 1 : 0;
    out.result = trust_result::ok;
    return out;
}

// Checks no signature itself, and may leave `out` partly filled when it returns false, so the
// fields count only after true.
bool read_version_info(const File& file, VersionInfo& out) {
    out = {};
    SignedLayout lay;
    if (!read_signed_layout(file, lay) || lay.version_block < 8 || lay.version_block > 65536) return false;
    std::string b(lay.version_block, '\0');
    if (!pread_all(file.native_fd(), b.data(), b.size(), lay.body)) return false;
    std::size_t at = 0;
    auto u16 = [&](std::uint16_t& v) {
        if (at + 2 > b.size()) return false;
        // The casts matter where char is signed: a byte such as 0xFF would otherwise become -1 and
        // set the upper bits too.
        v = static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
        at += 2;
        return true;
    };
    // A 16-bit length, then that many bytes with no terminator: 02 00 68 69 gives "hi" and moves
    // `at` by 4.
    auto text = [&](std::string& s) {
        std::uint16_t n = 0;
        if (!u16(n) || at + n > b.size()) return false;
        s = b.substr(at, n);
        at += n;
        return true;
    };
    if (b.compare(0, 4, "QVVI") != 0) return false;
    at = 4;
    std::uint16_t format = 0;
    if (!u16(format) || format != 1) return false;
    for (auto& v : out.file_version)
        if (!u16(v)) return false;
    std::uint16_t count = 0;
    if (!u16(count)) return false;
    // A large count cannot run away: each entry takes 4 bytes, so the loop fails as soon as the
    // block is used up.
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t lang = 0, cp = 0;
        if (!u16(lang) || !u16(cp)) return false;
        out.translations.emplace_back(lang, cp);
    }
    if (!u16(count)) return false;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::string key, value;
        if (!text(key) || !text(value)) return false;
        // A repeated key keeps its last value.
        out.strings[key] = value;
    }
    // Leftover bytes mean the counts and the block's length disagree, so the block is refused.
    return at == b.size();
}

}  // namespace qvplat
