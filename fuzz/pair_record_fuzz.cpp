// Drives the pairing-record parser with arbitrary bytes. Whatever parses must
// carry a secret whose pairing id is the record's, and the text handed in is
// always wiped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/pair_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    qvlink::Pairing p;
    const bool well_formed = qvlink::parse_pair_record(text, p);
    if (!text.empty()) __builtin_trap();
    if (well_formed && p.kid != qvlink::kid_of_secret(p.secret.data())) __builtin_trap();
    if (!well_formed && (p.paired || !p.host.empty())) __builtin_trap();
    if (p.paired && p.host.empty()) __builtin_trap();
    return 0;
}
