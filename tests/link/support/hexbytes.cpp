/*
 * Wraps the hex routines for test data, turning malformed input into an immediate abort.
 */
#include "tests/link/support/hexbytes.h"

#include <cstdio>
#include <cstdlib>

#include "common/bytes/hex.h"

namespace qvtest {

std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() / 2);
    // The length check matters because size() / 2 rounds down: "abc" would get a one-byte buffer.
    if (text.size() % 2 != 0 || !qv::hex_to_bytes(text, out.data(), out.size())) {
        std::fprintf(stderr, "bad hex in test data: %.*s\n", static_cast<int>(text.size()), text.data());
        std::abort();
    }
    return out;
}

std::string hex(const std::uint8_t* p, std::size_t n) { return qv::hex_lower(p, static_cast<std::ptrdiff_t>(n)); }

}  // namespace qvtest
