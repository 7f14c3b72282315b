// Seal + open of control-link frames (versions 3 and 4) against raw AES-256-GCM
// encrypt + decrypt of the same payload size. The counter "vs_raw" is the
// cost of one sealed round trip divided by the raw cipher's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "link/protocol_constants.h"
#include "link/session.h"

namespace {

using Clock = std::chrono::steady_clock;

void make(qvlink::Sess& s, int version, std::uint8_t own, std::uint8_t peer) {
    std::uint8_t k[32], nr[16] = {1}, ns[16] = {2}, er[64] = {3}, es[64] = {4};
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
    if (version == 4) {
        s.derive_v4(k, k, nr, ns, er, es, own, peer);
    } else {
        for (int i = 0; i < 32; ++i) s.key[i] = k[i];
    }
    s.own_role = own;
    s.peer_role = peer;
    s.v3 = version >= 3;
    s.v4 = version == 4;
}

std::string object_of(std::size_t size) {
    std::string s = "{\"t\":\"x\",\"p\":\"";
    s.append(size - s.size() - 2, 'a');
    return s + "\"}";
}

// Nanoseconds of one raw AES-256-GCM encrypt + decrypt of size bytes.
double raw_gcm_ns(std::size_t size) {
    static const std::uint8_t key[32] = {7};
    std::uint8_t iv[12] = {};
    std::vector<std::uint8_t> in(size, 'a'), ct(size), back(size);
    std::uint8_t tag[16];
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, nullptr);
    constexpr int rounds = 200;
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        iv[11] = static_cast<std::uint8_t>(r);
        int n = 0;
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(enc, ct.data(), &n, in.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(enc, ct.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(dec, back.data(), &n, ct.data(), static_cast<int>(size));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
        EVP_DecryptFinal_ex(dec, back.data() + n, &n);
        benchmark::DoNotOptimize(back.data());
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    return ns;
}

void BM_LinkSealOpen(benchmark::State& state) {
    const int version = static_cast<int>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    qvlink::Sess tx, rx;
    make(tx, version, qvlink::proto::role_sender, qvlink::proto::role_receiver);
    make(rx, version, qvlink::proto::role_receiver, qvlink::proto::role_sender);
    const std::string plain = object_of(size);
    std::string out;
    const double raw = raw_gcm_ns(size);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        const std::string line = qvlink::seal(tx, plain);
        if (!qvlink::open_frame(rx, line, out)) state.SkipWithError("frame did not open");
        benchmark::DoNotOptimize(out.data());
    }
    const double per = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                       static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["vs_raw"] = per / raw;
}

void BM_RawGcm(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(raw_gcm_ns(size));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 200));
}

BENCHMARK(BM_LinkSealOpen)->ArgsProduct({{3, 4}, {1024, 65536}});
BENCHMARK(BM_RawGcm)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
