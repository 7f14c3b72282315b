// Ed25519 verification and SHA-512 against OpenSSL on the same inputs.
// speed_vs_ref is OpenSSL's time over ours: 1.0 as fast, 0.5 half as fast.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/interleave.h"
#include "update/ed25519.h"
#include "update/sha512.h"

namespace {

// Fixed bytes keep runs comparable: 13, 180, 91 and so on. As 167 is odd, all 256 values occur
// before the pattern repeats.
std::vector<std::uint8_t> make_buffer(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 167 + 13);
    return b;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A feed-sized payload signed once; both sides verify it.
void BM_Ed25519VerifyVsOpenSsl(benchmark::State& state) {
    const auto msg = make_buffer(static_cast<std::size_t>(state.range(0)));
    std::uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // For Ed25519 the raw private key is the 32-byte seed, from which OpenSSL derives the public
    // half read back below.
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32), &EVP_PKEY_free);
    std::uint8_t key[32];
    std::size_t key_len = 32;
    EVP_PKEY_get_raw_public_key(pkey.get(), key, &key_len);
    std::uint8_t sig[64];
    std::size_t sig_len = 64;
    MdCtxPtr sctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own SHA-512 hashing; OpenSSL rejects
    // a named digest here.
    EVP_DigestSignInit(sctx.get(), nullptr, nullptr, nullptr, pkey.get());
    EVP_DigestSign(sctx.get(), sig, &sig_len, msg.data(), msg.size());
    PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32), &EVP_PKEY_free);

    auto ours = [&] {
        bool ok = qvupdate::ed25519_verify(key, msg.data(), msg.size(), sig);
        benchmark::DoNotOptimize(ok);
    };
    auto ref = [&] {
        // A new context per call puts its allocation and setup into the reference time, while
        // parsing the public key stays outside it.
        MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get());
        int ok = EVP_DigestVerify(ctx.get(), sig, sig_len, msg.data(), msg.size());
        benchmark::DoNotOptimize(ok);
    };
    qvbench::report(state, ours, ref);
}

void BM_Sha512VsOpenSsl(benchmark::State& state) {
    const auto buf = make_buffer(static_cast<std::size_t>(state.range(0)));
    std::uint8_t out[64];
    auto ours = [&] {
        qvupdate::sha512(buf.data(), buf.size(), out);
        benchmark::DoNotOptimize(out);
    };
    // Both lambdas write the same out buffer, which works because the batches alternate and never
    // overlap.
    auto ref = [&] {
        unsigned n = 0;
        EVP_Digest(buf.data(), buf.size(), out, &n, EVP_sha512(), nullptr);
        benchmark::DoNotOptimize(out);
    };
    qvbench::report(state, ours, ref);
}

// One iteration is enough, since report() runs a whole interleaved comparison per iteration, with
// its own warm-up, batch sizing and 21 rounds. More iterations would repeat all that and keep just
// the last result. Arg is the message length in bytes.
BENCHMARK(BM_Ed25519VerifyVsOpenSsl)->Arg(1024)->Arg(131072)->Iterations(1);
BENCHMARK(BM_Sha512VsOpenSsl)->Arg(64)->Arg(4096)->Arg(131072)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
