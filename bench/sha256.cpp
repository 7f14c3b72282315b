// SHA-256 throughput: our own Sha256 against OpenSSL's EVP on the same buffers.
// BM_Sha256Compare reports both rates and their ratio (own / OpenSSL; 1.0
// means as fast, 0.5 half as fast).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/sha256.h"

namespace {

std::vector<std::uint8_t> make_buffer(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 167 + 13);
    return b;
}

void hash_own(const std::vector<std::uint8_t>& b, std::uint8_t out[32]) {
    qv::Sha256 h;
    h.update(b.data(), b.size());
    h.finish(out);
}

void hash_openssl(const std::vector<std::uint8_t>& b, std::uint8_t out[32]) {
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), out, &n, EVP_sha256(), nullptr);
}

void BM_Sha256Own(benchmark::State& state) {
    const auto buf = make_buffer(static_cast<std::size_t>(state.range(0)));
    std::uint8_t out[32];
    for (auto _ : state) {
        hash_own(buf, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256OpenSsl(benchmark::State& state) {
    const auto buf = make_buffer(static_cast<std::size_t>(state.range(0)));
    std::uint8_t out[32];
    for (auto _ : state) {
        hash_openssl(buf, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256Compare(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto buf = make_buffer(static_cast<std::size_t>(state.range(0)));
    std::uint8_t out[32];
    clock::duration own{}, theirs{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        hash_own(buf, out);
        benchmark::DoNotOptimize(out);
        const auto t1 = clock::now();
        hash_openssl(buf, out);
        benchmark::DoNotOptimize(out);
        const auto t2 = clock::now();
        own += t1 - t0;
        theirs += t2 - t1;
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
    const double own_s = std::chrono::duration<double>(own).count();
    const double theirs_s = std::chrono::duration<double>(theirs).count();
    state.counters["own_MBps"] = own_s > 0 ? bytes / own_s / 1e6 : 0;
    state.counters["openssl_MBps"] = theirs_s > 0 ? bytes / theirs_s / 1e6 : 0;
    state.counters["own_over_openssl"] = own_s > 0 ? theirs_s / own_s : 0;
}

BENCHMARK(BM_Sha256Own)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Sha256Compare)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
