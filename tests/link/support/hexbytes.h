#pragma once
// Hex text <-> bytes for known-answer tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

std::vector<std::uint8_t> unhex(std::string_view text);  // aborts the test program on bad input
std::string hex(const std::uint8_t* p, std::size_t n);
inline std::string hex(const std::vector<std::uint8_t>& v) { return hex(v.data(), v.size()); }

}  // namespace qvtest
