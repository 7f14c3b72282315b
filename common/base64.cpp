/*
 * Encodes bytes to standard or URL-safe base64 and decodes the standard alphabet under three sets
 * of rules. Both encoders share encode and differ in alphabet and padding. The decoders each check
 * the text first, then pass only alphabet characters to decode_chars and move the finished result
 * into out, so a refused text leaves out as it was.
 */
#include "common/base64.h"

#include <algorithm>
#include <array>

namespace qv {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Used for encoding only: the decoders look characters up in the standard table, so text with '-'
// or '_' is refused.
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each standard-alphabet character, -1 for every other byte.
constexpr auto kValues = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<signed char>(i);
    return t;
}();

// The cast keeps bytes above 127 from becoming a negative index where char is signed.
int value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

// Three bytes become four characters. A last single byte gives two and a last pair three, filled
// up to four with '=' when pad is set: "M" becomes "TQ==", or "TQ" without padding.
std::string encode(const unsigned char* p, std::size_t n, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = n - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) {
            out.push_back(alphabet[(v >> 6) & 63]);
        } else if (pad) {
            out.push_back('=');
        }
        if (pad) out.push_back('=');
    }
    return out;
}

// Accumulates 6 bits per character and emits a byte whenever 8 are pending.
// Every character must already be known to be in the alphabet.
template <class Out>
void decode_chars(std::string_view chars, Out& out) {
    out.reserve(out.size() + chars.size() * 3 / 4 + 1);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : chars) {
        acc = (acc << 6) | static_cast<std::uint32_t>(value_of(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xFF));
        }
        // Keeps just the bits not yet emitted. Over a group of four characters 6, 4, 2 and then 0
        // remain; what is left at the end of the text is dropped.
        acc &= (1u << bits) - 1;
    }
}

// Needs whole groups of four, and accepts empty text as empty output. Unused low bits are not
// checked, so "TR==" decodes to "M" just as "TQ==" does.
template <class Out>
bool decode_strict(std::string_view text, Out& out) {
    if (text.size() % 4 != 0) return false;
    std::size_t data_len = text.size();
    const std::size_t first_pad = text.find('=');
    if (first_pad != std::string_view::npos) {
        // For "TQ==" the first '=' is at 2, and 2 + 2 < 4 is false, so it passes; "T===" has it at
        // 1 and is refused.
        if (first_pad + 2 < text.size()) return false;  // '=' only in the last two places
        for (std::size_t i = first_pad; i < text.size(); ++i) {
            if (text[i] != '=') return false;
        }
        data_len = first_pad;
    }
    for (std::size_t i = 0; i < data_len; ++i) {
        if (value_of(text[i]) < 0) return false;
    }
    Out result;
    result.reserve(data_len * 3 / 4);
    decode_chars(text.substr(0, data_len), result);
    out = std::move(result);
    return true;
}

// Unlike decode_strict, refuses empty text and takes one spelling per value. max limits the
// decoded bytes, and the size is worked out from the length and padding before anything is
// allocated: 4 characters with two '=' give 4 / 4 * 3 - 2 = 1.
template <class Out>
bool decode_max(std::string_view text, Out& out, std::size_t max) {
    const std::size_t n = text.size();
    if (n == 0 || n % 4 != 0) return false;
    std::size_t pad = 0;
    // n is at least 4 here, so looking back two or three places stays inside the text.
    if (text[n - 1] == '=') pad = (text[n - 2] == '=') ? 2 : 1;
    const std::size_t size = n / 4 * 3 - pad;
    if (size > max) return false;
    const std::size_t data_len = n - pad;
    for (std::size_t i = 0; i < data_len; ++i) {
        if (value_of(text[i]) < 0) return false;  // also refuses any '=' before the padding
    }
    // Canonical form: the bits beyond the last whole byte must be zero.
    if (pad == 2 && (value_of(text[n - 3]) & 0x0F) != 0) return false;
    // With one '=' the third character carries 2 spare bits: "TWE=" passes as E is 4, "TWF=" fails
    // as F is 5. With two, "TR==" fails because R is 17 and leaves 1 in the low 4 bits.
    if (pad == 1 && (value_of(text[n - 2]) & 0x03) != 0) return false;
    Out result;
    result.reserve(size);
    decode_chars(text.substr(0, data_len), result);
    out = std::move(result);
    return true;
}

// Stops at the first '=' and ignores whatever follows it, even characters outside the alphabet.
// The length is not checked, so unpadded "TQ" gives "M"; a single leftover character adds no byte
// and is still accepted.
template <class Out>
bool decode_lenient(std::string_view text, Out& out) {
    const std::size_t end = std::min(text.find('='), text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (value_of(text[i]) < 0) return false;
    }
    Out result;
    result.reserve(end * 3 / 4);
    decode_chars(text.substr(0, end), result);
    out = std::move(result);
    return true;
}

}  // namespace

std::string base64_encode(const void* bytes, std::size_t length) {
    return encode(static_cast<const unsigned char*>(bytes), length, kStd, true);
}
std::string base64_encode(std::string_view bytes) {
    return base64_encode(bytes.data(), bytes.size());
}
std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

// Leaves the padding out, so the length need not be a multiple of four.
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

}  // namespace qv
