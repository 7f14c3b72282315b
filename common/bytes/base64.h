#pragma once
// Base64 in the standard alphabet (with '=' padding) and the URL alphabet
// (without padding), RFC 4648 sections 4 and 5.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Characters of the padded standard encoding of length bytes.
constexpr std::size_t base64_encoded_size(std::size_t length) { return (length + 2) / 3 * 4; }
// Writes exactly base64_encoded_size(length) characters at out.
void base64_encode_to(const void* bytes, std::size_t length, char* out);

std::string base64_encode(const void* bytes, std::size_t length);
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

std::string base64url_encode(const void* bytes, std::size_t length);
std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Every decoder replaces out, reusing its storage; on failure out is empty.

// Strict on shape: length a multiple of 4 ("" decodes to nothing), standard
// alphabet, '=' only in the last two places and only '=' after the first.
// Leftover low bits of the last character are not checked.
bool base64_decode(std::string_view text, std::string& out);
bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out);

// Canonical and bounded: non-empty, length a multiple of 4, padding only at
// the very end of the last group, leftover bits zero, and the decoded size
// (known from the length and padding) at most max, checked before decoding.
bool base64_decode_max(std::string_view text, std::string& out, std::size_t max);
bool base64_decode_max(std::string_view text, std::vector<std::uint8_t>& out, std::size_t max);

// Decodes standard-alphabet characters up to the first '=' or the end, at any
// length; any other character fails. Leftover bits are dropped.
bool base64_decode_lenient(std::string_view text, std::string& out);
bool base64_decode_lenient(std::string_view text, std::vector<std::uint8_t>& out);

// Long texts go through 256-bit vector code where the processor has it
// (checked once); the table-driven code does the rest and gives the same
// results. Tests and benchmarks can switch the vector code off for the whole
// process; switching it on where it is missing fails.
bool base64_vectors_available();
bool base64_use_vectors(bool on);
bool base64_using_vectors();

}  // namespace qv
