/*
 * Turns bytes into lower-case hexadecimal text and back. The writers share one digit table, and
 * the view and span overloads of hex_lower pass through its pointer form. Reading accepts either
 * case through hex_digit_value, while the is_hex checks accept only the case the writers produce.
 */
#include "common/bytes/hex.h"

namespace qv {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_lower(const void* bytes, std::ptrdiff_t length) {
    // A null pointer gives empty text whatever the length.
    if (length <= 0 || bytes == nullptr) return {};
    std::string out(static_cast<std::size_t>(length) * 2, '\0');
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::ptrdiff_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0F];
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    return hex_lower(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
}

void hex_lower_to(const void* bytes, std::ptrdiff_t length, char* buffer) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::ptrdiff_t i = 0;
    for (; i < length; ++i) {
        buffer[2 * i] = kDigits[p[i] >> 4];
        buffer[2 * i + 1] = kDigits[p[i] & 0x0F];
    }
    // When length is zero or negative the loop never runs and the terminator goes to buffer[0].
    buffer[i > 0 ? 2 * i : 0] = '\0';
}

bool hex_to_bytes(std::string_view text, void* buffer, std::size_t length) {
    // This check keeps index 2 * i + 1 inside text; length 0 accepts only empty text.
    if (text.size() != 2 * length) return false;
    auto* out = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < length; ++i) {
        const int hi = hex_digit_value(text[2 * i]);
        const int lo = hex_digit_value(text[2 * i + 1]);
        // Tested before combining, since -1 would corrupt the byte; "7f" gives (7 << 4) | 15 =
        // 127.
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return true;
}

bool is_hex_of_len(std::string_view text, std::size_t n) {
    if (text.size() != n) return false;
    for (char c : text) {
        // Spelled out because hex_digit_value would also admit A-F.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_hex64(std::string_view text) {
    return is_hex_of_len(text, 64);
}

}  // namespace qv
