// SHA-256 blocks on the x86 SHA extensions. The function is compiled for
// those instructions alone and only called after the CPU has reported them.
#include "common/bytes/sha256_blocks.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>

namespace qv::sha256_detail {
namespace {

bool cpu_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// The state is kept as the two registers the instructions expect: ABEF and
// CDGH. Each sha256rnds2 does two rounds; the message schedule advances four
// words at a time with sha256msg1/msg2.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_sha(std::uint32_t state[8], const std::uint8_t* data,
                                                               std::size_t blocks) {
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));          // DCBA
    __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));      // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                              // CDAB
    st1 = _mm_shuffle_epi32(st1, 0x1B);                                              // EFGH
    __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);                                      // ABEF
    st1 = _mm_blend_epi16(st1, tmp, 0xF0);                                           // CDGH
    const auto* k = reinterpret_cast<const __m128i*>(round_constants);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i save0 = st0, save1 = st1;
        __m128i w[4];
        for (int g = 0; g < 16; ++g) {
            __m128i& cur = w[g & 3];
            if (g < 4) {
                cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteswap);
            } else {
                const __m128i prev = w[(g - 1) & 3];
                __m128i t = _mm_sha256msg1_epu32(cur, w[(g - 3) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(prev, w[(g - 2) & 3], 4));
                cur = _mm_sha256msg2_epu32(t, prev);
            }
            __m128i m = _mm_add_epi32(cur, _mm_loadu_si128(k + g));
            st1 = _mm_sha256rnds2_epu32(st1, st0, m);
            m = _mm_shuffle_epi32(m, 0x0E);
            st0 = _mm_sha256rnds2_epu32(st0, st1, m);
        }
        st0 = _mm_add_epi32(st0, save0);
        st1 = _mm_add_epi32(st1, save1);
    }

    tmp = _mm_shuffle_epi32(st0, 0x1B);           // FEBA
    st1 = _mm_shuffle_epi32(st1, 0xB1);           // DCHG
    st0 = _mm_blend_epi16(tmp, st1, 0xF0);        // DCBA
    st1 = _mm_alignr_epi8(st1, tmp, 8);           // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), st0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), st1);
}

}  // namespace

BlocksFn blocks_cpu() {
    static const bool has = cpu_has_sha();
    return has ? &blocks_sha : nullptr;
}

}  // namespace qv::sha256_detail

#else

namespace qv::sha256_detail {
BlocksFn blocks_cpu() { return nullptr; }
}  // namespace qv::sha256_detail

#endif
