// Seal + open of control-link frames against raw AES-256-GCM encrypt +
// decrypt of the same payload (with the same 16 bytes of additional data),
// run interleaved in one process at 200 B, 4 KiB and 64 KiB. speed_vs_ref is
// the raw cipher's time over ours: 1.0 would mean the framing costs nothing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/interleave.h"
#include "link/protocol_constants.h"
#include "link/session.h"

namespace {

// Sets up one end of a link without a handshake, from fixed inputs. Two sessions can talk when
// they are made with the same version and with own and peer swapped.
void make(qvlink::Sess& s, int version, std::uint8_t own, std::uint8_t peer) {
    std::uint8_t k[32], nr[16] = {1}, ns[16] = {2}, er[64] = {3}, es[64] = {4};
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
    // Version 4 derives its keys from the shared bytes, the other inputs and the roles; any other
    // version uses the bytes 0 to 31 directly as the key.
    if (version == 4) {
        s.derive_v4(k, k, nr, ns, er, es, own, peer);
    } else {
        for (int i = 0; i < 32; ++i) s.key[i] = k[i];
    }
    s.own_role = own;
    s.peer_role = peer;
    // Version 4 sets both flags, version 3 only the first.
    s.v3 = version >= 3;
    s.v4 = version == 4;
}

// Builds a JSON object of exactly size bytes. The opening takes 14 and the ending 2, so 200 gives
// 184 filler letters; size must be at least 16, or the unsigned subtraction wraps.
std::string object_of(std::size_t size) {
    std::string s = "{\"t\":\"x\",\"p\":\"";
    s.append(size - s.size() - 2, 'a');
    return s + "\"}";
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One AES-256-GCM encrypt + decrypt with contexts keyed once.
struct RawGcm {
    Ctx enc{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    Ctx dec{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    std::vector<std::uint8_t> in, ct, back;
    std::uint8_t iv[12] = {};
    std::uint8_t ad[16] = {};
    std::uint64_t n = 0;

    explicit RawGcm(std::size_t size) : in(size, 'a'), ct(size), back(size) {
        static const std::uint8_t key[32] = {7};
        // The key is set once, without an IV. Each later call passes only an IV, so the cost of
        // key setup stays out of the measured work.
        EVP_EncryptInit_ex(enc.get(), EVP_aes_256_gcm(), nullptr, key, nullptr);
        EVP_DecryptInit_ex(dec.get(), EVP_aes_256_gcm(), nullptr, key, nullptr);
    }

    bool operator()() {
        ++n;
        // Writes the counter big-endian into the last eight IV bytes: n = 258 gives 1 and 2 in the
        // final two. Counting up before each encryption matters because GCM must not reuse an IV
        // under one key.
        for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
        std::uint8_t tag[16];
        int len = 0;
        const int size = static_cast<int>(in.size());
        // An update with no output buffer feeds the additional data, which must come before the
        // payload. The tag can be read only after the final call.
        bool ok = EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, iv) == 1 &&
                  EVP_EncryptUpdate(enc.get(), nullptr, &len, ad, sizeof ad) == 1 &&
                  EVP_EncryptUpdate(enc.get(), ct.data(), &len, in.data(), size) == 1 &&
                  EVP_EncryptFinal_ex(enc.get(), ct.data() + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
        // The expected tag has to be set before the final call, which is where a mismatch shows up
        // as a failure.
        ok = ok && EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, iv) == 1 &&
             EVP_DecryptUpdate(dec.get(), nullptr, &len, ad, sizeof ad) == 1 &&
             EVP_DecryptUpdate(dec.get(), back.data(), &len, ct.data(), size) == 1 &&
             EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
             EVP_DecryptFinal_ex(dec.get(), back.data() + len, &len) == 1;
        benchmark::DoNotOptimize(back.data());
        return ok;
    }
};

void BM_SealOpenVsRawGcm(benchmark::State& state) {
    const int version = static_cast<int>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    qvlink::Sess tx, rx;
    make(tx, version, qvlink::proto::role_sender, qvlink::proto::role_receiver);
    make(rx, version, qvlink::proto::role_receiver, qvlink::proto::role_sender);
    const std::string plain = object_of(size);
    std::string line, out;
    bool ok = true;
    auto ours = [&] {
        // The old ok comes last so that both calls run even after a failure: the timed work stays
        // the same, and one bad frame still leaves ok false.
        ok = qvlink::seal_into(tx, plain, line) && qvlink::open_frame(rx, line, out) == qvlink::FrameErr::ok && ok;
        benchmark::DoNotOptimize(out.data());
    };
    RawGcm raw(size);
    auto ref = [&] { ok = raw() && ok; };
    qvbench::report(state, ours, ref);
    // Comparing the text here, outside the timed lambdas, checks the last opened frame only; ok
    // covers the status of every frame.
    if (!ok || out != plain) state.SkipWithError("a frame did not round-trip");
}

BENCHMARK(BM_SealOpenVsRawGcm)->ArgsProduct({{4, 3}, {200, 4096, 65536}})->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
