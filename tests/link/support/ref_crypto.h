#pragma once
// Byte strings and HMAC-SHA256 computed with OpenSSL directly, apart from the
// code under test, for checking the protocol's values against their
// definitions.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qvtest::ref {

using Bytes = std::vector<std::uint8_t>;

// The parts one after another.
Bytes cat(std::initializer_list<Bytes> parts);
// The text's bytes.
Bytes text(std::string_view s);
// HMAC-SHA256(key, data).
Bytes hmac(const Bytes& key, const Bytes& data);

}  // namespace qvtest::ref
