// Signs a test installer the way the trust stand-in reads it: appends the
// version block, a detached CMS signature over body and block made with one
// of the test PKI's leaves, an optional RFC 3161 timestamp from its TSA, and
// the footer (platform/installer/signature.h has the layout).
//
//   qv-sign-installer --in BODY --out FILE --pki DIR [--leaf NAME]
//       [--version 1.2.0.0] [--product TEXT] [--description TEXT]
//       [--no-version-block] [--no-translation] [--unsigned]
//       [--no-timestamp] [--bad-timestamp] [--tamper-after-sign]
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/installer/signature.h"

namespace {

// Filled by main from the command line. The defaults give a complete file, with version block,
// translation, signature and matching timestamp; the switches without a value each leave out or
// spoil one part.
struct Options {
    std::string in, out, pki, leaf = "leaf-publisher";
    std::string version = "1.2.0.0";
    std::string product = "Quorvane";
    std::string description = "Quorvane Setup (Play PC)";
    bool version_block = true, translation = true, sign = true, timestamp = true, bad_timestamp = false,
         tamper = false;
};

// Also prints OpenSSL's queued errors. It does not return, so callers carry on without a check and
// leave cleanup to the end of the process.
[[noreturn]] void die(const std::string& why) {
    std::cerr << "qv-sign-installer: " << why << "\n";
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) die("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Low byte first, so 0x0409 is stored as 09 04; bits above the lowest 16 are dropped.
void put16(std::string& b, unsigned v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Eight bytes, low first: 300 becomes 2C 01 and six zeros.
void put64(std::string& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The length prefix has 16 bits, so a text must stay below 65536 bytes for prefix and content to
// agree.
void put_text(std::string& b, const std::string& s) {
    put16(b, static_cast<unsigned>(s.size()));
    b += s;
}

// Lays out the tag, the number 1, four version parts, a translation flag with its two words when
// set, then the counted name and value pairs. The signature covers these bytes, so the block must
// be final before sign runs.
std::string version_block(const Options& o) {
    unsigned v[4] = {0, 0, 0, 0};
    // Parts that cannot be read stay 0, so "1.2" is stored as 1.2.0.0.
    std::sscanf(o.version.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
    std::string b = "QVVI";
    put16(b, 1);
    for (unsigned x : v) put16(b, x);
    put16(b, o.translation ? 1 : 0);
    if (o.translation) {
        // The same two words, written in hex, head the string names below, which stay even when
        // the translation is left out.
        put16(b, 0x0409);
        put16(b, 0x04b0);
    }
    // The number of name and value pairs that follow; it must change along with them.
    put16(b, 2);
    put_text(b, "040904b0\\ProductName");
    put_text(b, o.product);
    put_text(b, "040904b0\\FileDescription");
    put_text(b, o.description);
    return b;
}

// The result is never null, and the caller owns it and releases it with X509_free.
X509* load_cert(const std::string& path) {
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "r"), &fclose);
    if (!f) die("cannot read " + path);
    X509* c = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
    if (!c) die("no certificate in " + path);
    return c;
}
// As load_cert, but released with EVP_PKEY_free. No password callback is given, so OpenSSL's
// default one asks on the terminal if the key is encrypted.
EVP_PKEY* load_key(const std::string& path) {
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "r"), &fclose);
    if (!f) die("cannot read " + path);
    EVP_PKEY* k = PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr);
    if (!k) die("no key in " + path);
    return k;
}

// An RFC 3161 token from the test TSA over the SHA-256 of `bytes`.
std::string timestamp_token(const Options& o, const unsigned char* bytes, std::size_t n) {
    // Plays both sides in this process: builds a request holding the digest, then answers it with
    // the TSA's own key, so no network is involved. The request passes through a memory BIO
    // because the responder reads it in DER form.
    unsigned char digest[32];
    unsigned int dn = 0;
    EVP_Digest(bytes, n, digest, &dn, EVP_sha256(), nullptr);
    TS_REQ* req = TS_REQ_new();
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(imprint, alg);  // copies it
    X509_ALGOR_free(alg);
    TS_MSG_IMPRINT_set_msg(imprint, digest, static_cast<int>(dn));
    TS_REQ_set_msg_imprint(req, imprint);
    TS_REQ_set_version(req, 1);
    // Asks for the TSA's certificate inside the token, so a verifier need not have it already.
    TS_REQ_set_cert_req(req, 1);
    BIO* req_bio = BIO_new(BIO_s_mem());
    i2d_TS_REQ_bio(req_bio, req);

    TS_RESP_CTX* ctx = TS_RESP_CTX_new();
    X509* tsa = load_cert(o.pki + "/tsa.pem");
    EVP_PKEY* key = load_key(o.pki + "/tsa.key");
    ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.4146.2.3", 1);
    // The context takes its own references to certificate and key and copies the policy, which is
    // why all three are freed separately below. A certificate without the timestamping purpose is
    // refused here.
    if (!TS_RESP_CTX_set_signer_cert(ctx, tsa) || !TS_RESP_CTX_set_signer_key(ctx, key) ||
        !TS_RESP_CTX_set_def_policy(ctx, policy) || !TS_RESP_CTX_add_md(ctx, EVP_sha256()))
        die("the TSA could not be set up");
    TS_RESP* resp = TS_RESP_create_response(ctx, req_bio);
    // A refusal also comes back as a response object, so the status must be read too; 0 means
    // granted.
    if (!resp || ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp))) != 0)
        die("the TSA refused");
    // The token still belongs to resp, so it is encoded before resp is freed.
    PKCS7* token = TS_RESP_get_token(resp);
    unsigned char* der = nullptr;
    const int len = i2d_PKCS7(token, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    TS_RESP_free(resp);
    TS_RESP_CTX_free(ctx);
    ASN1_OBJECT_free(policy);
    EVP_PKEY_free(key);
    X509_free(tsa);
    BIO_free(req_bio);
    TS_MSG_IMPRINT_free(imprint);
    TS_REQ_free(req);
    return out;
}

// Returns a DER-encoded CMS signature that does not carry the content, so a verifier must be
// handed exactly the same body and block bytes.
std::string sign(const Options& o, const std::string& content) {
    X509* leaf = load_cert(o.pki + "/" + o.leaf + ".pem");
    EVP_PKEY* key = load_key(o.pki + "/" + o.leaf + ".key");
    // The stack owns the intermediate pushed to it, and sk_X509_pop_free releases both.
    STACK_OF(X509)* chain = sk_X509_new_null();
    // Leaves under the pinned root come with the intermediate.
    if (o.leaf != "leaf-foreign") sk_X509_push(chain, load_cert(o.pki + "/inter.pem"));
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_BINARY keeps OpenSSL from translating line endings, which would change the signed bytes.
    CMS_ContentInfo* cms = CMS_sign(leaf, key, chain, in, CMS_BINARY | CMS_DETACHED);
    if (!cms) die("signing failed");
    if (o.timestamp) {
        // There is one signer, hence index 0. The timestamp covers the signature value, so it can
        // only be made after signing; as an unsigned attribute it leaves that signature valid.
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
        // A token over these bytes is well formed, but its digest does not match the signature.
        const std::string other = "not the signature";
        const std::string token = o.bad_timestamp
            ? timestamp_token(o, reinterpret_cast<const unsigned char*>(other.data()), other.size())
            : timestamp_token(o, sig->data, static_cast<std::size_t>(sig->length));
        if (!CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                           static_cast<int>(token.size())))
            die("the timestamp could not be attached");
    }
    unsigned char* der = nullptr;
    const int len = i2d_CMS_ContentInfo(cms, &der);
    if (len <= 0) die("the signature could not be encoded");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
    X509_free(leaf);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i onto the value, so the loop does not take it for an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--in") o.in = value();
        else if (a == "--out") o.out = value();
        else if (a == "--pki") o.pki = value();
        else if (a == "--leaf") o.leaf = value();
        else if (a == "--version") o.version = value();
        else if (a == "--product") o.product = value();
        else if (a == "--description") o.description = value();
        else if (a == "--no-version-block") o.version_block = false;
        else if (a == "--no-translation") o.translation = false;
        else if (a == "--unsigned") o.sign = false;
        else if (a == "--no-timestamp") o.timestamp = false;
        else if (a == "--bad-timestamp") o.bad_timestamp = true;
        else if (a == "--tamper-after-sign") o.tamper = true;
        else die("unknown option " + a);
    }
    // The PKI folder is needed only for signing; an unsigned file can be made without it.
    if (o.in.empty() || o.out.empty() || (o.sign && o.pki.empty())) die("usage: --in BODY --out FILE --pki DIR ...");
    std::string body = read_file(o.in);
    const std::string block = o.version_block ? version_block(o) : std::string();
    const std::string cms = o.sign ? sign(o, body + block) : std::string();
    // Done after signing, so the signature no longer matches. Flipping the lowest bit of the
    // middle byte keeps the size: in a 10-byte body, byte 5 goes from 0x41 to 0x40.
    if (o.tamper && !body.empty()) body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 1);
    std::string file = body + block + cms;
    // The 24-byte footer lets a reader find the parts from the end: with a block of 100 bytes and
    // a signature of 2000, the body stops 2124 bytes before the end. With neither part, the output
    // is the plain body.
    if (!block.empty() || !cms.empty()) {
        file.append(qvplat::signed_footer_magic, 8);
        put64(file, block.size());
        put64(file, cms.size());
    }
    std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out) die("cannot write " + o.out);
    return 0;
}
