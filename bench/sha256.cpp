// SHA-256: our Sha256 (the engine picked at start, and the portable one)
// against OpenSSL kept warm (the digest fetched once, one reused context),
// at 64 B, 4 KiB and 1 MiB.
// speed_vs_ref is OpenSSL's time over ours: 1.0 as fast, 0.5 half as fast.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/interleave.h"
#include "common/bytes/sha256.h"

namespace {

std::vector<std::uint8_t> make_buffer(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 167 + 13);
    return b;
}

void compare(benchmark::State& state, qv::Sha256Engine engine) {
    if (!qv::sha256_use(engine)) {
        state.SkipWithError("this CPU has no SHA instructions");
        return;
    }
    const auto buf = make_buffer(static_cast<std::size_t>(state.range(0)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Fetched once: EVP_sha256() would look the implementation up on every init.
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
    std::uint8_t out[32];
    qv::Sha256 h;
    auto ours = [&] {
        h.update(buf.data(), buf.size());
        h.finish(out);
        benchmark::DoNotOptimize(out);
    };
    auto ref = [&] {
        unsigned n = 0;
        EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
        EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
        EVP_DigestFinal_ex(ctx.get(), out, &n);
        benchmark::DoNotOptimize(out);
    };
    qvbench::report(state, ours, ref);
    state.counters["ours_MBps"] = static_cast<double>(buf.size()) / state.counters["ours_us"];
    qv::sha256_use(qv::sha256_cpu_available() ? qv::Sha256Engine::cpu : qv::Sha256Engine::portable);
}

void BM_Sha256VsOpenSsl(benchmark::State& state) { compare(state, qv::Sha256Engine::cpu); }
void BM_Sha256PortableVsOpenSsl(benchmark::State& state) { compare(state, qv::Sha256Engine::portable); }

BENCHMARK(BM_Sha256VsOpenSsl)->Arg(64)->Arg(4096)->Arg(1 << 20)->Iterations(1);
BENCHMARK(BM_Sha256PortableVsOpenSsl)->Arg(64)->Arg(4096)->Arg(1 << 20)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
