#pragma once
// This folder holds byte encodings and hashes: hex, Base64 (with its vector
// path), CRC-32 and SHA-256 (with its CPU-instruction path).
//
// Lower-case hexadecimal text for byte values (keys, digests, identifiers).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Two lower-case digits per byte, high nibble first; length <= 0 gives "".
std::string hex_lower(const void* bytes, std::ptrdiff_t length);
std::string hex_lower(std::string_view bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The same into buffer, which must hold 2 * length + 1 bytes; zero-terminated.
void hex_lower_to(const void* bytes, std::ptrdiff_t length, char* buffer);

// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c);

// text must be exactly 2 * length hexadecimal digits (either case). Fills
// buffer and answers true; false otherwise (buffer may be partly written).
bool hex_to_bytes(std::string_view text, void* buffer, std::size_t length);

// Exactly n characters, each 0-9 or a-f (upper case is refused).
bool is_hex_of_len(std::string_view text, std::size_t n);
bool is_hex64(std::string_view text);

}  // namespace qv
