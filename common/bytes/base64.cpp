#include "common/bytes/base64.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "common/bytes/base64_simd.h"

namespace qv {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each standard-alphabet character; 0xFF for every other byte, so
// OR-ing the values of a group shows at once whether any was refused.
constexpr auto kValues = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xFF);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<std::uint8_t>(i);
    return t;
}();

std::uint32_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

// The vector codec while it is switched on; null for the table-driven code
// alone. Decided on first use.
std::atomic<int> g_simd_state{-1};  // -1 undecided, 0 off, 1 on

const base64_detail::SimdCodec* simd() {
    int s = g_simd_state.load(std::memory_order_relaxed);
    if (s < 0) {
        s = base64_detail::simd_codec() != nullptr ? 1 : 0;
        g_simd_state.store(s, std::memory_order_relaxed);
    }
    return s == 1 ? base64_detail::simd_codec() : nullptr;
}

// Writes the encoding of n bytes: 4 characters per whole group of 3, then 2
// or 3 characters for a last part group, with padding when asked.
char* encode_to(const unsigned char* p, std::size_t n, char* out, const char* alphabet, bool pad) {
    std::size_t i = 0;
    if (const auto* v = simd(); v != nullptr && n >= 32) {
        i = v->encode(p, n, out, alphabet == kUrl);
        out += i / 3 * 4;
    }
    for (; i + 3 <= n; i += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out[0] = alphabet[(v >> 18) & 63];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = alphabet[v & 63];
    }
    const std::size_t rest = n - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
        *out++ = alphabet[(v >> 18) & 63];
        *out++ = alphabet[(v >> 12) & 63];
        if (rest == 2) {
            *out++ = alphabet[(v >> 6) & 63];
        } else if (pad) {
            *out++ = '=';
        }
        if (pad) *out++ = '=';
    }
    return out;
}

std::size_t unpadded_size(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

std::string encode(const unsigned char* p, std::size_t n, const char* alphabet, bool pad) {
    std::string out(pad ? base64_encoded_size(n) : unpadded_size(n), '\0');
    encode_to(p, n, out.data(), alphabet, pad);
    return out;
}

// Bytes decoded from n characters: 3 per 4, then 1 for 2 leftover
// characters and 2 for 3 (a single leftover character gives none).
std::size_t decoded_size(std::size_t n) { return n / 4 * 3 + (n % 4 == 3 ? 2 : n % 4 == 2 ? 1 : 0); }

// Decodes n standard-alphabet characters (no padding) to decoded_size(n)
// bytes at out. False when any character is outside the alphabet; out then
// holds partial data.
bool decode_chars_to(const char* s, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    if (const auto* v = simd(); v != nullptr && n >= 32) {
        i = v->decode(s, n, out);
        out += i / 4 * 3;
    }
    std::uint32_t bad = 0;
    for (; i + 4 <= n; i += 4, out += 3) {
        const std::uint32_t a = value_of(s[i]), b = value_of(s[i + 1]), c = value_of(s[i + 2]),
                            d = value_of(s[i + 3]);
        bad |= a | b | c | d;
        const std::uint32_t w = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = static_cast<std::uint8_t>(w >> 16);
        out[1] = static_cast<std::uint8_t>(w >> 8);
        out[2] = static_cast<std::uint8_t>(w);
    }
    std::uint32_t w = 0;
    const std::size_t rest = n - i;
    for (std::size_t k = 0; k < rest; ++k) {
        const std::uint32_t v = value_of(s[i + k]);
        bad |= v;
        w |= v << (18 - 6 * k);
    }
    if (rest >= 2) out[0] = static_cast<std::uint8_t>(w >> 16);
    if (rest == 3) out[1] = static_cast<std::uint8_t>(w >> 8);
    return (bad & 0x80) == 0;
}

// Decodes the characters into out, replacing what it held and keeping its
// storage; on failure out is left empty.
template <class Out>
bool decode_into(std::string_view chars, Out& out) {
    out.resize(decoded_size(chars.size()));
    if (!decode_chars_to(chars.data(), chars.size(), reinterpret_cast<std::uint8_t*>(out.data()))) {
        out.clear();
        return false;
    }
    return true;
}

template <class Out>
bool decode_strict(std::string_view text, Out& out) {
    if (text.size() % 4 != 0) return false;
    std::size_t data_len = text.size();
    // Padding can only sit in the last two places.
    const std::size_t tail = std::min<std::size_t>(2, text.size());
    const void* first_pad = tail == 0 ? nullptr : std::memchr(text.data() + text.size() - tail, '=', tail);
    if (first_pad != nullptr) {
        data_len = static_cast<std::size_t>(static_cast<const char*>(first_pad) - text.data());
        for (std::size_t i = data_len; i < text.size(); ++i) {
            if (text[i] != '=') return false;
        }
    }
    // Any '=' before that is outside the alphabet and refused while decoding.
    return decode_into(text.substr(0, data_len), out);
}

template <class Out>
bool decode_max(std::string_view text, Out& out, std::size_t max) {
    const std::size_t n = text.size();
    if (n == 0 || n % 4 != 0) return false;
    std::size_t pad = 0;
    if (text[n - 1] == '=') pad = (text[n - 2] == '=') ? 2 : 1;
    const std::size_t size = n / 4 * 3 - pad;
    if (size > max) return false;
    const std::size_t data_len = n - pad;
    // Canonical form: the bits beyond the last whole byte must be zero.
    if (pad == 2 && (value_of(text[n - 3]) & 0x0F) != 0) return false;
    if (pad == 1 && (value_of(text[n - 2]) & 0x03) != 0) return false;
    return decode_into(text.substr(0, data_len), out);  // also refuses any '=' before the padding
}

template <class Out>
bool decode_lenient(std::string_view text, Out& out) {
    const std::size_t end = std::min(text.find('='), text.size());
    return decode_into(text.substr(0, end), out);
}

}  // namespace

void base64_encode_to(const void* bytes, std::size_t length, char* out) {
    encode_to(static_cast<const unsigned char*>(bytes), length, out, kStd, true);
}

std::string base64_encode(const void* bytes, std::size_t length) {
    return encode(static_cast<const unsigned char*>(bytes), length, kStd, true);
}
std::string base64_encode(std::string_view bytes) {
    return base64_encode(bytes.data(), bytes.size());
}
std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

std::string base64url_encode(const void* bytes, std::size_t length) {
    return encode(static_cast<const unsigned char*>(bytes), length, kUrl, false);
}
std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(bytes.data(), bytes.size());
}
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return base64url_encode(bytes.data(), bytes.size());
}

bool base64_decode(std::string_view text, std::string& out) { return decode_strict(text, out); }
bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out) { return decode_strict(text, out); }

bool base64_decode_max(std::string_view text, std::string& out, std::size_t max) {
    return decode_max(text, out, max);
}
bool base64_decode_max(std::string_view text, std::vector<std::uint8_t>& out, std::size_t max) {
    return decode_max(text, out, max);
}

bool base64_decode_lenient(std::string_view text, std::string& out) { return decode_lenient(text, out); }
bool base64_decode_lenient(std::string_view text, std::vector<std::uint8_t>& out) {
    return decode_lenient(text, out);
}

bool base64_vectors_available() { return base64_detail::simd_codec() != nullptr; }

bool base64_use_vectors(bool on) {
    const bool ok = !on || base64_vectors_available();
    g_simd_state.store(on && ok ? 1 : 0, std::memory_order_relaxed);
    return ok;
}

bool base64_using_vectors() { return simd() != nullptr; }

}  // namespace qv
